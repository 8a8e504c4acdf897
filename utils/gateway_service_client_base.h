// How the tray application reaches the agent's local IPC port: the port from the shared
// configuration, a connection to it, and the check that root owns the listener before anything
// is sent over it.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "gateway_class_object.h"
#include "utils/posix/tcp_socket.h"

class GatewayServiceClientBase {
public:
    static constexpr uint16_t DEFAULT_PORT = 47111;

    virtual ~GatewayServiceClientBase() = default;

    // Connects to host and the fixed port 47111 without reading the configuration.
    virtual std::shared_ptr<TCPSocket> readPortFromConfigAndConnect(const std::string& host);
    // Reads "listeningPort" through the factory's configuration object and connects to host at
    // that port. Throws ISocket::Exception when the port is missing or not a port ("Could not
    // read configuration.Listener not ready", "Uninitialize TCPSocket. Listener not ready."),
    // when the connection is refused ("Socket Connect"), and when the listener is not owned by
    // the required owner.
    virtual std::shared_ptr<TCPSocket> readPortFromConfigAndConnect(std::shared_ptr<IGatewayClassFactory> factory,
                                                                    const std::string& host);

    // The port in a "listeningPort" text: decimal digits only, 1 to 65535.
    static std::optional<uint16_t> parsePort(const std::string& text);

    // Who must own the socket listening on the agent's port (root unless a test says otherwise).
    void setRequiredListenerOwner(uid_t uid) { listenerOwner = uid; }
    uid_t getRequiredListenerOwner() const { return listenerOwner; }

private:
    std::shared_ptr<TCPSocket> connectChecked(const std::string& host, uint16_t port, const std::string& portText);

    std::atomic<uid_t> listenerOwner{0};
};
