// IPCConnection: the extension's service endpoint on the control socket. Answers the provider-
// communication calls (xpc.register, xpc.getListeningPort, xpc.valueForKey) with fixed values and
// hands the tunnel-control operations to the control service.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/linux/system/control_server.h"
#include "platform/linux/system/control_service.h"

class IPCConnection {
public:
    static IPCConnection& shared();

    IPCConnection() = default;
    ~IPCConnection();
    IPCConnection(const IPCConnection&) = delete;
    IPCConnection& operator=(const IPCConnection&) = delete;

    // NetworkExtension / NEMachServiceName of the information file (XML or binary property list);
    // none when the file, the dictionary or the text is missing or of another type.
    static std::optional<std::string> extensionMachServiceName(const std::string& infoPlistPath);

    // Serves the control socket: systemd's when it handed one over, else a new one at socketPath
    // (empty: the path named after the service). Replaces an earlier listener.
    bool startListener(const std::string& serviceName, const std::string& socketPath, std::string& error);
    void stopListener();
    void setTunnelControl(std::shared_ptr<ControlService> control);

    // The request router of the control socket.
    void handle(const Json::Value& request, const std::string& op, int64_t id,
                const std::shared_ptr<ControlServer::Connection>& connection, const ControlServer::Reply& reply);

    bool registerApp();
    std::string getListeningPort();
    std::string valueForKey(const std::string& key);

    std::shared_ptr<ControlServer::Connection> currentConnection() const;
    // The current listener; valid until the next startListener or stopListener.
    ControlServer* listener() const;

private:
    mutable std::mutex mutex_;
    std::unique_ptr<ControlServer> listener_;
    std::shared_ptr<ControlService> control_;
    std::shared_ptr<ControlServer::Connection> currentConnection_;
};
