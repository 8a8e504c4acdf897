// Answers the tunnel-control operations (vpn.*) of the control socket by driving the provider host,
// and pushes status events to subscribed connections.
#pragma once

#include <memory>

#include "platform/linux/system/control_server.h"
#include "platform/linux/system/provider_host.h"

class ControlService {
public:
    explicit ControlService(std::shared_ptr<ProviderHost> host);

    // Handles op when it is a tunnel-control operation (then true; reply is called once).
    bool handle(const Json::Value& request, const std::string& op, int64_t id,
                const std::shared_ptr<ControlServer::Connection>& connection, const ControlServer::Reply& reply);

    // Start options from a request's "options": absent or null gives none; member values that are
    // not texts are passed as compact JSON text. False with `error` for a non-object.
    static bool optionsFromRequest(const Json::Value& request, TunnelStartOptions& options, std::string& error);
    static Json::Value errorAnswer(int64_t id, const ProviderError& error);

private:
    std::shared_ptr<ProviderHost> host_;
};
