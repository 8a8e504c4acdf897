// Requests from the application: the core's IpcListener callbacks. Nothing a client sends
// escapes a callback as an exception; the agent token and the key are never logged.
#include <chrono>
#include <string>
#include <vector>

#include "gateway_class_object.h"
#include "products/travo/t_travo.h"
#include "utils/constants.h"
#include "utils/hash.h"
#include "utils/igateway_config.h"
#include "utils/log.h"
#include "utils/log_dispatch.h"

static LogSource logger("t_travo", nullptr);

using std::chrono::milliseconds;

namespace {

// Runs one callback; whatever it throws is logged and goes no further.
template <class Fn>
void guardCallback(const char* name, Fn fn) {
    // Every callback below except onRestartApplications and onDummyText runs its body through
    // here, so a throw from the config store, the state manager or the IPC server ends only that
    // one request. The catch-all arm also covers throws that do not derive from std::exception.
    try {
        fn();
    } catch (const std::exception& e) {
        TLOG(logger, LL_ERROR, name << ": request failed: " << e.what());
    } catch (...) {
        TLOG(logger, LL_ERROR, name << ": request failed");
    }
}

// The member as text: absent or null is empty, strings themselves, numbers and booleans their
// text form. False for arrays and objects.
bool memberText(const Json::Value& object, const char* key, std::string& out) {
    // The const operator[] yields a null value for a missing key instead of inserting one, so an
    // absent key and an explicit null both come out as an empty string. For example, 5 gives "5"
    // and true gives "true".
    const Json::Value& value = object[key];
    if (value.isNull()) {
        out.clear();
        return true;
    }
    if (value.isArray() || value.isObject()) return false;
    out = value.asString();
    return true;
}

// Builds the set of source states a transition accepts. Each id sets one bit, and a repeated id
// changes nothing.
StateSet states(std::initializer_list<int> ids) {
    StateSet set;
    for (int id : ids) set.set(id);
    return set;
}

}  // namespace

void tTravo::onNewIpcConnection(IIpcServer* client) {
    // This check runs outside guardCallback, so a null client is only logged and nothing is sent.
    if (client == nullptr) {
        TLOG(logger, LL_ERROR, "Client Thread is not running");
        return;
    }
    guardCallback("onNewIpcConnection", [&]() {
        TLOG(logger, LL_DEBUG, "New IPC incoming IPC connection ...");
        client->sendTrayCommand(getCommonString(CS_TRAY_KELVO));
        // A gateway in standby also asks the tray for its configuration. The log level is sent
        // only when one is stored.
        if (getGatewayState() == GATEWAY_STANDBY) client->sendTrayCommand(getCommonString(CS_TRAY_GET_CONFIG));
        const std::string level = getAgentConfig()->log_level;
        if (!level.empty()) client->sendTrayDiagnostics(level);

        // Queued display messages are flushed under the mutex that guards the queue. If a send
        // fails, the method returns at once and the whole queue stays, including messages this
        // client already got. Only a full pass clears it.
        std::lock_guard<std::mutex> guard(displayMessagesMutex);
        if (displayMessages.empty()) return;
        TLOG(logger, LL_DEBUG, "this->displayMessages.size() > 0 ...");
        for (const IIpcServer::display_message_s& m : displayMessages) {
            if (!client->sendDisplayMessage(m.title.c_str(), m.body.c_str(), m.type, m.timeout)) return;
        }
        displayMessages.clear();
    });
}

// Accepts the request and does nothing.
void tTravo::onRestartApplications() {}

void tTravo::onLogoutUser() {
    guardCallback("onLogoutUser", [&]() {
        // Token, key and gateway address are wiped before the state moves, so draftMetadata later
        // finds an empty key and token and builds no block. auth_host and the log level are kept.
        updateAgentConfig([](KelvoConfig& config) {
            config.kelvo_token.clear();
            config.public_key.clear();
            config.kvsg_ip.clear();
        });
        TLOG(logger, LL_INFO, "logout request received via IPC");
        // Each of the four listed states is moved to standby with no delay.
        stateManager->unpause_transition(states({GATEWAY_INACTIVE, GATEWAY_ACTIVE, GATEWAY_REPAIRING, GATEWAY_IDLED}),
                                         GATEWAY_STANDBY, milliseconds(0));
    });
}

void tTravo::onTrayCommand(const std::string& command) {
    guardCallback("onTrayCommand", [&]() {
        // The member is copied into a local shared_ptr so the server object lives through this
        // call even if the member is replaced meanwhile. With no server, or one that is not
        // running, the command is dropped.
        std::shared_ptr<IIpcServer> server = ipcServer;
        if (server && server->Running()) server->sendTrayCommand(command);
    });
}

void tTravo::onTrayCommandResponse(const std::string& response) {
    guardCallback("onTrayCommandResponse", [&]() {
        std::shared_ptr<IIpcServer> server = ipcServer;
        if (server && server->Running()) server->sendTrayCommandResponse(response);
    });
}

void tTravo::onDisconnect() {
    guardCallback("onDisconnect", [&]() {
        TLOG(logger, LL_INFO, "Disconnect request received via IPC");
        // Disconnect idles the gateway from inactive, active or repairing. onConnect below moves
        // on only from idled, so the two pair up.
        stateManager->unpause_transition(states({GATEWAY_INACTIVE, GATEWAY_ACTIVE, GATEWAY_REPAIRING}), GATEWAY_IDLED,
                                         milliseconds(0));
    });
}

void tTravo::onConnect() {
    guardCallback("onConnect", [&]() {
        TLOG(logger, LL_INFO, "Connect request received via IPC");
        // next() is given idled as its only accepted source state, with no delay.
        stateManager->next(states({GATEWAY_IDLED}), milliseconds(0));
    });
}

void tTravo::onSetKelvoAuthConfig(T::JsonWrapper config) {
    guardCallback("onSetKelvoAuthConfig", [&]() {
        TLOG(logger, LL_INFO, "onSetKelvoAuthConfig: KELVO Auth Config request received via IPC");
        // A payload that is not an object is rejected before any member is read.
        if (!config.isObject()) {
            TLOG(logger, LL_ERROR, "onSetKelvoAuthConfig: the configuration is not a JSON object; ignored");
            return;
        }
        std::string token, key, gateway, host;
        // All four members must be text, so an array or object in any one of them rejects the
        // whole request. Absent members become empty strings.
        if (!memberText(config, "kelvo_token", token) || !memberText(config, "public_key", key) ||
            !memberText(config, "kvsg_ip", gateway) || !memberText(config, "auth_host", host)) {
            TLOG(logger, LL_ERROR, "onSetKelvoAuthConfig: a member is not text; configuration ignored");
            return;
        }
        // Only the lengths of the token and key are logged. The gateway address and the host are
        // logged in full.
        TLOG(logger, LL_NOTICE, "onSetKelvoAuthConfig: KELVO Auth ConfigData kelvo_token : (" << token.size()
                                                                                        << " characters)");
        TLOG(logger, LL_NOTICE, "onSetKelvoAuthConfig: KELVO Auth ConfigData public_key: (" << key.size()
                                                                                       << " characters)");
        TLOG(logger, LL_NOTICE, "onSetKelvoAuthConfig: KELVO Auth ConfigData kvsg_ip:" << gateway);
        TLOG(logger, LL_NOTICE, "onSetKelvoAuthConfig: KELVO Auth ConfigData auth_host:" << host);

        // Everything is checked before anything is stored.
        std::vector<uint8_t> tokenBytes;
        // The token is stored decoded, as raw bytes from the base64 text. The public key is stored
        // exactly as received.
        try {
            base64Decode(token, tokenBytes);
        } catch (const std::exception&) {
            TLOG(logger, LL_ERROR, "onSetKelvoAuthConfig: kelvo_token is not valid base64; configuration ignored");
            return;
        }
        std::string gatewayText;
        // An empty kvsg_ip is allowed and stored empty. Otherwise Ipv4Addr parses it and
        // to_string(true) gives the stored text, and a parse failure rejects the request before
        // anything is written.
        if (!gateway.empty()) {
            try {
                gatewayText = Ipv4Addr(gateway).to_string(true);
            } catch (const std::exception& e) {
                TLOG(logger, LL_ERROR, "onSetKelvoAuthConfig: kvsg_ip is not usable (" << e.what()
                                                                                       << "); configuration ignored");
                return;
            }
        }
        // The four fields are replaced in one update. auth_host is stored without any check.
        updateAgentConfig([&](KelvoConfig& stored) {
            stored.kelvo_token.assign(tokenBytes.begin(), tokenBytes.end());
            stored.public_key = key;
            stored.kvsg_ip = gatewayText;
            stored.auth_host = host;
        });
        // With credentials stored, the state manager is moved on from standby.
        stateManager->next(states({GATEWAY_STANDBY}), milliseconds(0));
    });
}

void tTravo::onSetDiagnosticData(T::JsonWrapper data) {
    guardCallback("onSetDiagnosticData", [&]() {
        TLOG(logger, LL_INFO, "Diagnostic data received via IPC");
        std::string level;
        // A null payload is accepted and reads as an empty level, which the next check rejects.
        // Any other non-object, or a logLevel that is not text, is rejected here.
        if (!(data.isObject() || data.isNull()) || !memberText(data, "logLevel", level)) {
            TLOG(logger, LL_ERROR, "onSetDiagnosticData: logLevel is not text; ignored");
            return;
        }
        // No level is not the level "off": the current one stays.
        if (level.empty()) {
            TLOG(logger, LL_ERROR, "onSetDiagnosticData: logLevel is missing or empty; ignored");
            return;
        }
        std::shared_ptr<IGatewayConfig> store;
        // Without a class factory, or when it gives no config store, the request ends without a
        // log line.
        if (classFactory) classFactory->CreateObject(store, false);
        if (!store) return;
        // The level goes to the config file first. If setValue throws, the in-memory config and
        // the live log level both stay unchanged. The text reaches StringToLogLevel as received.
        try {
            store->setValue(getCommonString(CS_LOG_LEVEL).c_str(), level.c_str());
            updateAgentConfig([&](KelvoConfig& stored) { stored.log_level = level; });
            std::shared_ptr<LogDispatch> dispatcher = logCentral;
            if (dispatcher) {
                dispatcher->configure(StringToLogLevel(level));
            } else {
                TLOG(logger, LL_INFO, "Error getting LogCentral, log level not set.");
            }
        } catch (const IGatewayConfig::Exception&) {
            TLOG(logger, LL_ERROR, "Failed to set log level to config file.");
        }
    });
}

void tTravo::onGetDiagnosticData() {
    guardCallback("onGetDiagnosticData", [&]() {
        TLOG(logger, LL_INFO, "Diagnostic data request received via IPC");
        std::shared_ptr<IIpcServer> server = ipcServer;
        // The server is not checked for Running here, and the stored level may be empty.
        if (server) server->sendTrayDiagnostics(getAgentConfig()->log_level);
    });
}

void tTravo::onTestDisplayMessage(const IIpcServer::display_message_s& message) {
    guardCallback("onTestDisplayMessage", [&]() {
        std::shared_ptr<IIpcServer> server = ipcServer;
        if (server && server->Running()) {
            server->sendDisplayMessage(message.title.c_str(), message.body.c_str(), message.type, message.timeout);
        }
    });
}

void tTravo::onDummyText(const char* text) {
    // Not wrapped in guardCallback. A null pointer is logged as empty text.
    TLOG(logger, LL_INFO, "Dummy text received via IPC: " << (text != nullptr ? text : ""));
}
