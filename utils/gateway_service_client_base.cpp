/*
 * Opens the local connection to the agent's IPC port. The port is either the fixed default or the
 * listeningPort value read from the shared configuration. Every connection passes through
 * connectChecked, which refuses a listener not owned by the required user before the socket is
 * handed back. Failures surface as ISocket::Exception, with a log line.
 */
#include "utils/gateway_service_client_base.h"

#include <charconv>

#include "products/travo/ipc/ipc_peer_check.h"
#include "utils/constants.h"
#include "utils/igateway_config.h"
#include "utils/log.h"

static LogSource logger("GatewayServiceClientBase", nullptr);

std::optional<uint16_t> GatewayServiceClientBase::parsePort(const std::string& text) {
    unsigned long value = 0;
    const char* end = text.data() + text.size();
    auto [next, ec] = std::from_chars(text.data(), end, value);
    // next != end rejects trailing text. For example, "8080" gives 8080, "80 " and "" give
    // nothing, and "70000" parses but fails the range test below.
    if (ec != std::errc() || next != end || text.empty() || text[0] < '0' || text[0] > '9')
        return std::nullopt;
    if (value < 1 || value > 65535)
        return std::nullopt;
    return static_cast<uint16_t>(value);
}

std::shared_ptr<TCPSocket> GatewayServiceClientBase::connectChecked(const std::string& host, uint16_t port,
                                                                    const std::string& portText) {
    auto socket = std::make_shared<TCPSocket>();
    socket->connect(host, port);
    // The agent gets the user's token over this link: only a listener of the required owner
    // (root) may be the agent.
    std::string why;
    // The owner is loaded at each call, so setRequiredListenerOwner affects the next connection.
    // The check runs after connect, and a failed check closes the socket before throwing.
    if (!isIpcListenerOwnedBy(port, listenerOwner.load(), why)) {
        TLOG(logger, LL_ERROR, "Refusing the IPC listener on port " << portText << ": " << why);
        socket->close();
        T_THROW(ISocket::Exception, "IPC listener not owned by the agent");
    }
    TLOG(logger, LL_INFO, "Successfully connected to : " << host << ", listening on port: " << portText);
    return socket;
}

std::shared_ptr<TCPSocket> GatewayServiceClientBase::readPortFromConfigAndConnect(const std::string& host) {
    return connectChecked(host, DEFAULT_PORT, std::to_string(DEFAULT_PORT));
}

std::shared_ptr<TCPSocket> GatewayServiceClientBase::readPortFromConfigAndConnect(
    std::shared_ptr<IGatewayClassFactory> factory, const std::string& host) {
    std::shared_ptr<TCPSocket> socket;
    if (factory) {
        std::string text;
        // Only configuration errors are caught, including "Key not found" from getValue; they
        // become the "Could not read configuration" throw.
        try {
            std::shared_ptr<IGatewayConfig> config;
            factory->CreateObject(config, true);
            if (config)
                config->getValue(getCommonString(CS_LISTENING_PORT).c_str(), text);
        } catch (const IGatewayConfig::Exception&) {
            TLOG(logger, LL_DEBUG, "Failed to read listening port from config file.");
            T_THROW(ISocket::Exception, "Could not read configuration.Listener not ready");
        }
        // A null factory, a missing config object or an empty value skips the connect and ends in
        // the "Uninitialize TCPSocket" throw below. So does an unparsable port, after its log
        // line.
        if (!text.empty()) {
            TLOG(logger, LL_DEBUG, "Retrieved gateway listening port from config file : " << text);
            std::optional<uint16_t> port = parsePort(text);
            if (port)
                socket = connectChecked(host, *port, text);
            else
                TLOG(logger, LL_ERROR, "Invalid listening port in config file : " << text);
        }
    }
    if (!socket)
        T_THROW(ISocket::Exception, "Uninitialize TCPSocket. Listener not ready.");
    return socket;
}
