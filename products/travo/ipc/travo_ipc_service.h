// TravoIpcService: the message layer of the local IPC link, used by the agent (requests in,
// state reports and tray commands out) and by the application (the other way round).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "gateway_class_object.h"
#include "products/travo/ipc/iipc_server.h"
#include "products/travo/ipc/ipc.h"
#include "utils/posix/mutex.h"
#include "utils/tjson.h"

class TravoIpcService : public IPC {
public:
    // Requests, application to agent; also the results of processClientMessage.
    enum CLIENT_MESSAGE : int32_t {
        CLIENT_PEER_CLOSED = -3,
        CLIENT_MESSAGE_INVALID = -2,
        CLIENT_MESSAGE_FAILURE = -1,
        STATUS = 0,
        RESTART_CLIENT = 1,
        TRAY_COMMAND = 2,
        TEST_DISPLAY_MESSAGE = 3,
        DISCONNECT_CLIENT = 4,
        CONNECT_CLIENT = 5,
        DUMMY_TEXT = 6,
        TRAY_COMMAND_RESPONSE = 7,
        KELVO_AUTH_CONFIG_IN_JSON = 8,
        SET_DIAGNOSTIC_DATA = 9,
        GET_DIAGNOSTIC_DATA = 10,
        LOGOUT_USER = 11,
    };

    // Agent to application; also the results of processServerMessage.
    enum SERVER_MESSAGE : int32_t {
        SERVER_STATUS = 0,
        AUTHENTICATION_STATUS = 1,
        RESTART_STATUS = 2,
        EXECUTE_TRAY_COMMAND = 3,
        SEND_DIAGNOSTIC_DATA = 4,
        DISPLAY_MESSAGE = 5,
        REPORT_CONNECTION_INFORMATION = 6,
        TRAY_COMMAND_RESPONSE_ECHO = 7,
        REPORT_CURRENT_STATE = 8,
    };

    // Bounds a receiver accepts (text lengths in bytes).
    static constexpr uint32_t MAX_TRAY_COMMAND = 255;
    static constexpr uint32_t MAX_DISPLAY_TEXT = 511;
    static constexpr uint32_t MAX_DUMMY_TEXT = 1023;
    static constexpr uint32_t MAX_TRAY_COMMAND_RESPONSE = 511;
    static constexpr uint32_t MAX_JSON = 2047;
    static constexpr uint32_t MAX_DIAGNOSTICS_TEXT = 1023;
    static constexpr uint32_t MAX_SERVER_HOST = 1024;

    TravoIpcService(std::shared_ptr<IGatewayClassFactory>& factory, ISocket* socket);
    TravoIpcService(std::shared_ptr<IGatewayClassFactory>& factory, std::shared_ptr<ISocket> socket);
    ~TravoIpcService() override;

    // Name of a gateway state id; "Invalid Out-of-Bounds" from 7 up.
    static const char* gatewayStateName(uint32_t state);

    // ---- agent side: requests in
    // One request read and decoded into the fields: receiveClientFrame then decodeClientFrame.
    int processClientMessage();
    // Reads one frame (no lock taken: the connection's reader only). False when the connection
    // is to be closed, with the result (CLIENT_PEER_CLOSED, CLIENT_MESSAGE_FAILURE) in `type`.
    bool receiveClientFrame(int& type, std::vector<uint8_t>& payload);
    // Decodes a frame read by receiveClientFrame into the fields; the request id or a negative result.
    int decodeClientFrame(int type, std::vector<uint8_t>& payload);
    bool processStatusRequest();
    bool processRestartClientRequest();
    bool processTrayCommandRequest(std::vector<uint8_t>& payload);
    bool processDisplayMessage(std::vector<uint8_t>& payload);
    bool processDisconnectClientRequest();
    bool processConnectClientRequest();
    bool processDummyText(std::vector<uint8_t>& payload);
    bool processTrayCommandResponse(std::vector<uint8_t>& payload);
    bool processKelvoAuthConfigRequest(std::vector<uint8_t>& payload);
    bool processDiagnosticDataRequest(std::vector<uint8_t>& payload);

    // ---- agent side: messages out (each reads the fields its caller has just set)
    bool sendFlag(int type, unsigned int value);
    bool sendExecuteTrayCommand();
    bool sendExecuteTrayDiagnostics();
    bool sendTrayCommandResponse();
    bool sendServerInfo();
    bool sendStateInfo();
    bool sendDisplayMessage();

    // ---- application side: requests out
    bool getStatus();
    bool doRestartClient();
    bool doTrayCommand(const std::string& command);
    bool testDisplayMessage(const std::string& title, const std::string& body, IIpcServer::MESSAGE_TYPE type,
                            int timeout);
    bool disconnectClient();
    bool connectClient();
    bool doDummyText(const std::string& text);
    bool doTrayCommandResponse(const std::string& response);
    bool setKelvoAuthConfig(const std::string& json);
    bool setDiagnosticData(const std::string& json);
    bool getDiagnosticData();
    bool doLogoutUser();

    // ---- application side: messages in
    int processServerMessage();
    bool processExecuteTrayCommand(std::vector<uint8_t>& payload);
    bool processSendDiagnosticData(std::vector<uint8_t>& payload);
    bool processTrayCommandResponseEcho(std::vector<uint8_t>& payload);
    bool processReportCurrentState(std::vector<uint8_t>& payload);
    bool processStatusResponse(std::vector<uint8_t>& payload);
    bool processRestartStatusResponse(std::vector<uint8_t>& payload);

    // Pause after a failed receive on the application side (1 s); tests shorten it.
    void setErrorPause(std::chrono::milliseconds pause) { errorPause = pause; }

    // Fields: the last content of every message kind.
    Mutex serverInfoMutex;
    Mutex authMutex;
    Mutex diagnosticMutex;
    int32_t lastClientMessage = CLIENT_MESSAGE_INVALID;
    int32_t lastServerMessage = CLIENT_MESSAGE_INVALID;
    bool restartFlag = false;
    std::string trayCommand;
    std::string diagnosticsText;
    std::string trayCommandResponse;
    std::string dummyText;
    std::string serverHost;
    uint16_t serverPort = 0;
    T::JsonWrapper authConfig;
    T::JsonWrapper diagnosticData;
    IIpcServer::display_message_s displayMessage;
    int32_t gatewayState = 0;

private:
    void init();
    bool sendHeaderOnly(int type, const char* name);
    bool sendPayload(int type, std::vector<uint8_t>& payload, const char* name);
    static void pushU32(std::vector<uint8_t>& payload, uint32_t value);
    static void pushText(std::vector<uint8_t>& payload, const std::string& text, size_t n);
    static uint32_t popU32(const std::vector<uint8_t>& payload, size_t& offset);
    // Copies n bytes (zero-padded) into a text cut at its first zero byte.
    static std::string popText(const std::vector<uint8_t>& payload, size_t& offset, uint32_t n);
    bool takeJson(std::vector<uint8_t>& payload, T::JsonWrapper& field, const char* what);
    // The result for a JSON request that was not taken: text that does not parse keeps the link.
    int jsonRejected() const;
    int dispatchClientMessage(int type, std::vector<uint8_t>& payload);
    int dispatchServerMessage(int type, std::vector<uint8_t>& payload);

    std::shared_ptr<IGatewayClassFactory> classFactory;
    std::shared_ptr<ISocket> ownedSocket;
    std::chrono::milliseconds errorPause{1000};
    bool jsonUnparsable = false;  // set by takeJson for its last payload
};
