/*
 * Turns frames of the local IPC link into typed public fields and back, for both ends: the agent
 * reads requests and sends reports and commands, and the application does the reverse. On the
 * agent side, processClientMessage reads one frame with receiveClientFrame, then decodeClientFrame
 * hands it to dispatchClientMessage. A process* handler parses the length-prefixed payload into a
 * field such as trayCommand or authConfig, and the request id or a negative result is stored in
 * lastClientMessage. Send methods lay out a 32-bit length or value, then raw text bytes, and pass
 * the frame to sendMessage through sendPayload, which turns IPC::Exception into false.
 * processServerMessage mirrors this for the application, writing into the same fields, so
 * trayCommand, displayMessage and trayCommandResponse are shared by both directions.
 */
#include "products/travo/ipc/travo_ipc_service.h"

#include <stdexcept>
#include <thread>

#include "utils/constants.h"
#include "utils/log.h"

static LogSource logger("TravoIpcService", nullptr);

// The base IPC gets the raw pointer and ownedSocket stays empty, so the socket's lifetime is left
// to the caller.
TravoIpcService::TravoIpcService(std::shared_ptr<IGatewayClassFactory>& factory, ISocket* s)
    : IPC(s), classFactory(factory) {
    init();
}

// The base class is initialised first, so s.get() is read before s is moved into ownedSocket,
// which then keeps the socket alive alongside the service.
TravoIpcService::TravoIpcService(std::shared_ptr<IGatewayClassFactory>& factory, std::shared_ptr<ISocket> s)
    : IPC(s.get()), classFactory(factory), ownedSocket(std::move(s)) {
    init();
}

// Releases the owned socket, if any, before the factory reference; a borrowed socket is not
// touched.
TravoIpcService::~TravoIpcService() {
    ownedSocket.reset();
    classFactory.reset();
}

// Throws std::invalid_argument on an empty factory, so construction fails before any frame moves;
// both last-message markers start at CLIENT_MESSAGE_INVALID (-2).
void TravoIpcService::init() {
    if (!classFactory)
        throw std::invalid_argument("gateway class factory cannot be null");
    lastClientMessage = CLIENT_MESSAGE_INVALID;
    lastServerMessage = CLIENT_MESSAGE_INVALID;
    restartFlag = false;
}

const char* TravoIpcService::gatewayStateName(uint32_t state) {
    // Compared unsigned: every id from 7 up, "negative" ones included, is out of bounds.
    return state < static_cast<uint32_t>(kGatewayStateNameCount) ? __GatewayStateStrings__[state]
                                                                   : "Invalid Out-of-Bounds";
}

// ---- payload helpers

void TravoIpcService::pushU32(std::vector<uint8_t>& payload, uint32_t value) {
    // Hands over the value's four in-memory bytes, so both ends must agree on the layout of a
    // 32-bit integer.
    pushDataToVector(payload, &value, sizeof(value));
}

// Pushes exactly n bytes with no terminator and no length; callers push the length first and never
// pass an n above text.size().
void TravoIpcService::pushText(std::vector<uint8_t>& payload, const std::string& text, size_t n) {
    pushDataToVector(payload, text.data(), n);
}

// v starts at zero, and the offset moves by the count popDataFromVector reports rather than by a
// fixed four.
uint32_t TravoIpcService::popU32(const std::vector<uint8_t>& payload, size_t& offset) {
    uint32_t v = 0;
    offset += popDataFromVector(payload, &v, sizeof(v), offset);
    return v;
}

std::string TravoIpcService::popText(const std::vector<uint8_t>& payload, size_t& offset, uint32_t n) {
    // n+1 zeroed bytes guarantee a terminator even when all n bytes are copied, and the size_t
    // cast keeps n = 0xFFFFFFFF from wrapping to zero; e.g. n = 5 with bytes "ab\0cd" yields "ab".
    std::vector<char> buf(static_cast<size_t>(n) + 1, 0);
    offset += popDataFromVector(payload, buf.data(), n, offset);
    return std::string(buf.data()); // up to the first zero byte
}

// Sends a frame that carries only the type; only IPC::Exception is turned into false (and logged
// under name), so other exceptions reach the caller.
bool TravoIpcService::sendHeaderOnly(int type, const char* name) {
    try {
        sendMessage(type);
        return true;
    } catch (const IPC::Exception&) {
        TLOG(logger, LL_ERROR, "IPC::Exception in " << name);
        return false;
    }
}

// Same as sendHeaderOnly, with a payload; only IPC::Exception is caught.
bool TravoIpcService::sendPayload(int type, std::vector<uint8_t>& payload, const char* name) {
    try {
        sendMessage(type, payload);
        return true;
    } catch (const IPC::Exception&) {
        TLOG(logger, LL_ERROR, "IPC::Exception in " << name);
        return false;
    }
}

// ---- agent side: requests in

int TravoIpcService::processClientMessage() {
    // When the read fails, type already holds the result; on a peer close that result is returned
    // without updating lastClientMessage.
    std::vector<uint8_t> payload;
    int type = 0;
    if (!receiveClientFrame(type, payload))
        return type;
    return decodeClientFrame(type, payload);
}

// A successful read, NO_DATA_RECEIVED included, returns true with the frame type in `type`. A peer
// close yields CLIENT_PEER_CLOSED. T::Exception and std::exception yield CLIENT_MESSAGE_INVALID,
// and IPC and socket exceptions fall through to CLIENT_MESSAGE_FAILURE. The handlers are tried in
// order, so the specific ones are matched first.
bool TravoIpcService::receiveClientFrame(int& type, std::vector<uint8_t>& payload) {
    try {
        TLOG(logger, LL_DEBUG, "processClientMessage() : ENTER");
        int r = receiveMessage(payload);
        if (r == IPC_SOCKET_CLOSED) {
            type = CLIENT_PEER_CLOSED;
            return false;
        }
        type = r;
        return true;
    } catch (const IPC::Exception&) {
        TLOG(logger, LL_ERROR, "IPC::Exception in processClientMessage");
    } catch (const ISocket::Exception&) {
    } catch (const T::Exception& e) {
        TLOG(logger, LL_ERROR, e.toString());
        type = CLIENT_MESSAGE_INVALID;
        lastClientMessage = type;
        return false;
    } catch (const std::exception& e) {
        T::Exception te("TravoIpcService::CLIENT_MESSAGE TravoIpcService::processClientMessage()", __FILE__,
                        __LINE__, e);
        TLOG(logger, LL_ERROR, te.toString());
        type = CLIENT_MESSAGE_INVALID;
        lastClientMessage = type;
        return false;
    }
    // Reached only from the IPC::Exception and ISocket::Exception handlers, neither of which
    // returns.
    type = CLIENT_MESSAGE_FAILURE;
    lastClientMessage = type;
    return false;
}

// result starts as CLIENT_MESSAGE_INVALID, so an exception thrown by a handler ends as INVALID.
// NO_DATA_RECEIVED passes through without dispatch. Every path here updates lastClientMessage.
int TravoIpcService::decodeClientFrame(int type, std::vector<uint8_t>& payload) {
    int result = CLIENT_MESSAGE_INVALID;
    try {
        result = type == NO_DATA_RECEIVED ? int(NO_DATA_RECEIVED) : dispatchClientMessage(type, payload);
    } catch (const T::Exception& e) {
        TLOG(logger, LL_ERROR, e.toString());
    } catch (const std::exception& e) {
        T::Exception te("TravoIpcService::CLIENT_MESSAGE TravoIpcService::processClientMessage()", __FILE__,
                        __LINE__, e);
        TLOG(logger, LL_ERROR, te.toString());
    }
    lastClientMessage = result;
    return result;
}

// A decoded request returns its own id, so the caller knows which field just changed. A length
// error returns CLIENT_MESSAGE_FAILURE, JSON requests go through jsonRejected, and an unknown type
// returns CLIENT_MESSAGE_INVALID. RESTART_CLIENT, GET_DIAGNOSTIC_DATA and LOGOUT_USER read no
// payload, and a frame whose type is -1 is passed on as CLIENT_MESSAGE_FAILURE.
int TravoIpcService::dispatchClientMessage(int type, std::vector<uint8_t>& payload) {
    switch (type) {
    case STATUS:
        TLOG(logger, LL_INFO, "STATUS PROCESSING");
        processStatusRequest();
        return STATUS;
    case RESTART_CLIENT:
        TLOG(logger, LL_DEBUG, "RESTART_CLIENT");
        return RESTART_CLIENT;
    case TRAY_COMMAND:
        TLOG(logger, LL_DEBUG, "TRAY_COMMAND");
        if (!processTrayCommandRequest(payload)) {
            TLOG(logger, LL_ERROR, "Failed to process the tray command request.");
            return CLIENT_MESSAGE_FAILURE;
        }
        return TRAY_COMMAND;
    case TEST_DISPLAY_MESSAGE:
        TLOG(logger, LL_DEBUG, "TEST_DISPLAY_MESSAGE");
        if (!processDisplayMessage(payload)) {
            TLOG(logger, LL_ERROR, "Failed to process test MC message request.");
            return CLIENT_MESSAGE_FAILURE;
        }
        return TEST_DISPLAY_MESSAGE;
    case DISCONNECT_CLIENT:
        TLOG(logger, LL_DEBUG, "DISCONNECT_CLIENT");
        TLOG(logger, LL_INFO, "PROCESS DISCONNECT REQUEST :)");
        processDisconnectClientRequest();
        return DISCONNECT_CLIENT;
    case CONNECT_CLIENT:
        TLOG(logger, LL_DEBUG, "CONNECT_CLIENT");
        TLOG(logger, LL_INFO, "PROCESS CONNECT REQUEST :)");
        processConnectClientRequest();
        return CONNECT_CLIENT;
    case DUMMY_TEXT:
        TLOG(logger, LL_DEBUG, "DUMMY_TEXT");
        if (!processDummyText(payload)) {
            TLOG(logger, LL_ERROR, "Failed to process the dummy text request.");
            return CLIENT_MESSAGE_FAILURE;
        }
        return DUMMY_TEXT;
    case TRAY_COMMAND_RESPONSE:
        TLOG(logger, LL_DEBUG, "TRAY_COMMAND_RESPONSE");
        if (!processTrayCommandResponse(payload)) {
            TLOG(logger, LL_ERROR, "Failed to process the tray command response.");
            return CLIENT_MESSAGE_FAILURE;
        }
        return TRAY_COMMAND_RESPONSE;
    case KELVO_AUTH_CONFIG_IN_JSON:
        TLOG(logger, LL_ERROR, "KELVO_AUTH_CONFIG_IN_JSON");
        if (!processKelvoAuthConfigRequest(payload)) {
            TLOG(logger, LL_ERROR, "Failed to process the KELVO Auth Config request.");
            return jsonRejected();
        }
        return KELVO_AUTH_CONFIG_IN_JSON;
    case SET_DIAGNOSTIC_DATA:
        TLOG(logger, LL_DEBUG, "SET_DIAGNOSTIC_DATA");
        if (!processDiagnosticDataRequest(payload)) {
            TLOG(logger, LL_ERROR, "Failed to process the diagnostic data request.");
            return jsonRejected();
        }
        return SET_DIAGNOSTIC_DATA;
    case GET_DIAGNOSTIC_DATA:
        TLOG(logger, LL_DEBUG, "GET_DIAGNOSTIC_DATA");
        return GET_DIAGNOSTIC_DATA;
    case LOGOUT_USER:
        TLOG(logger, LL_DEBUG, "LOGOUT_USER");
        return LOGOUT_USER;
    case CLIENT_MESSAGE_FAILURE:
        TLOG(logger, LL_DEBUG, "processClientMessage:CLIENT_MESSAGE_FAILURE");
        return CLIENT_MESSAGE_FAILURE;
    default:
        TLOG(logger, LL_ERROR, "Invalid client message (" << type << ") received!");
        return CLIENT_MESSAGE_INVALID;
    }
}

// These read nothing and return true; the dispatcher ignores their result.
bool TravoIpcService::processStatusRequest() { return true; }
bool TravoIpcService::processRestartClientRequest() { return true; }
bool TravoIpcService::processDisconnectClientRequest() { return true; }
bool TravoIpcService::processConnectClientRequest() { return true; }

// Accepts lengths 1..255: a payload of length 5 and "hello" sets trayCommand to "hello", while 0
// or 256 returns false and keeps the old value.
bool TravoIpcService::processTrayCommandRequest(std::vector<uint8_t>& payload) {
    size_t off = 0;
    uint32_t n = popU32(payload, off);
    if (n < 1 || n > MAX_TRAY_COMMAND) {
        TLOG(logger, LL_ERROR, "bad data size for tray command request (" << n << ")");
        return false;
    }
    trayCommand = popText(payload, off, n);
    TLOG(logger, LL_DEBUG, "tray command -- command = " << trayCommand);
    return true;
}

// Layout: title length, body length, type, timeout, then title and body bytes, matching
// sendDisplayMessage and testDisplayMessage. Both lengths must be 1..511. type and timeout are not
// range-checked, and a timeout of 0xFFFFFFFF becomes -1. The fields are assigned only after both
// pops, so a rejected frame leaves displayMessage as it was.
bool TravoIpcService::processDisplayMessage(std::vector<uint8_t>& payload) {
    size_t off = 0;
    uint32_t t = popU32(payload, off);
    uint32_t b = popU32(payload, off);
    uint32_t type = popU32(payload, off);
    uint32_t timeout = popU32(payload, off);
    if (t < 1 || t > MAX_DISPLAY_TEXT) {
        TLOG(logger, LL_ERROR, "bad title string size on IPC display message (" << t << ")");
        return false;
    }
    if (b < 1 || b > MAX_DISPLAY_TEXT) {
        TLOG(logger, LL_ERROR, "bad body string size on IPC display message (" << b << ")");
        return false;
    }
    std::string title = popText(payload, off, t);
    std::string body = popText(payload, off, b);
    displayMessage.title = std::move(title);
    displayMessage.body = std::move(body);
    displayMessage.type = static_cast<IIpcServer::MESSAGE_TYPE>(type);
    displayMessage.timeout = static_cast<int32_t>(timeout);
    TLOG(logger, LL_DEBUG, "display message -- body = " << displayMessage.body);
    return true;
}

// Accepts 1..1023 bytes; on a bad length dummyText keeps its previous value.
bool TravoIpcService::processDummyText(std::vector<uint8_t>& payload) {
    size_t off = 0;
    uint32_t n = popU32(payload, off);
    if (n < 1 || n > MAX_DUMMY_TEXT) {
        TLOG(logger, LL_ERROR, "bad data sizes on dummy text request (" << n << ")");
        return false;
    }
    dummyText = popText(payload, off, n);
    TLOG(logger, LL_DEBUG, "dummy text = " << dummyText);
    return true;
}

// No lower bound, so a length of 0 is accepted and clears trayCommandResponse; the 511 cap equals
// the length that both senders truncate to.
bool TravoIpcService::processTrayCommandResponse(std::vector<uint8_t>& payload) {
    size_t off = 0;
    uint32_t n = popU32(payload, off);
    if (n > MAX_TRAY_COMMAND_RESPONSE) {
        TLOG(logger, LL_ERROR, "bad data size for tray command response (" << n << ")");
        return false;
    }
    trayCommandResponse = popText(payload, off, n);
    TLOG(logger, LL_DEBUG, "tray command response -- response = " << trayCommandResponse);
    return true;
}

// Takes a JSON text of 1..2047 bytes that parses to a value that is neither null nor empty.
// The text itself is never logged: the configuration carries the agent token.
bool TravoIpcService::takeJson(std::vector<uint8_t>& payload, T::JsonWrapper& field, const char* what) {
    // Cleared first so that jsonRejected reflects only this payload; it is set only on a parse
    // failure, so a bad length or an empty value reports CLIENT_MESSAGE_FAILURE.
    jsonUnparsable = false;
    size_t off = 0;
    uint32_t n = popU32(payload, off);
    if (n < 1 || n > MAX_JSON) {
        TLOG(logger, LL_ERROR, "bad data size for " << what << " (" << n << ")");
        return false;
    }
    std::string text = popText(payload, off, n);
    T::JsonWrapper parsed;
    try {
        parsed.parse(text);
    } catch (const T::Exception&) {
        TLOG(logger, LL_ERROR, "failed to parse the JSON of the " << what << " (" << text.size() << " bytes)");
        jsonUnparsable = true;
        return false;
    }
    // A null value or an empty object or array is refused with jsonUnparsable still false, and the
    // field keeps its old content.
    if (parsed.isNull() || parsed.empty())
        return false;
    field = parsed;
    return true;
}

// Nothing is handed on either way; only a bad length or an empty value ends the connection.
int TravoIpcService::jsonRejected() const {
    // For example, the text "{" fails to parse and gives CLIENT_MESSAGE_INVALID, while a length of
    // 0 or 3000 gives CLIENT_MESSAGE_FAILURE.
    return jsonUnparsable ? CLIENT_MESSAGE_INVALID : CLIENT_MESSAGE_FAILURE;
}

// authConfig is replaced only when takeJson accepts the payload.
bool TravoIpcService::processKelvoAuthConfigRequest(std::vector<uint8_t>& payload) {
    return takeJson(payload, authConfig, "KELVO auth config request");
}

bool TravoIpcService::processDiagnosticDataRequest(std::vector<uint8_t>& payload) {
    if (!takeJson(payload, diagnosticData, "diagnostic data request"))
        return false;
    // Unlike the auth configuration, the diagnostic value is logged in full once accepted.
    TLOG(logger, LL_INFO, "PROCESS DIAGNOSTIC DATA REQUEST \n" << diagnosticData.formatAsString());
    return true;
}

// ---- agent side: messages out

bool TravoIpcService::sendFlag(int type, unsigned int value) {
    // Payload is a single 32-bit value under a frame type the caller chooses.
    std::vector<uint8_t> payload;
    pushU32(payload, value);
    return sendPayload(type, payload, "sendFlag");
}

// No length cap on this side; the receiving processExecuteTrayCommand refuses 0 or more than 255
// bytes.
bool TravoIpcService::sendExecuteTrayCommand() {
    std::vector<uint8_t> payload;
    pushU32(payload, static_cast<uint32_t>(trayCommand.size()));
    pushText(payload, trayCommand, trayCommand.size());
    return sendPayload(EXECUTE_TRAY_COMMAND, payload, "sendExecuteTrayCommand");
}

// Not capped here; processSendDiagnosticData accepts only 1..1023 bytes.
bool TravoIpcService::sendExecuteTrayDiagnostics() {
    std::vector<uint8_t> payload;
    pushU32(payload, static_cast<uint32_t>(diagnosticsText.size()));
    pushText(payload, diagnosticsText, diagnosticsText.size());
    return sendPayload(SEND_DIAGNOSTIC_DATA, payload, "sendExecuteTrayDiagnostics");
}

bool TravoIpcService::sendTrayCommandResponse() {
    // Truncates to 511 bytes so the frame passes the receiver's bound: a 600-byte response sends
    // its first 511 bytes, with 511 as the length.
    size_t n = std::min<size_t>(trayCommandResponse.size(), MAX_TRAY_COMMAND_RESPONSE);
    std::vector<uint8_t> payload;
    pushU32(payload, static_cast<uint32_t>(n));
    pushText(payload, trayCommandResponse, n);
    return sendPayload(TRAY_COMMAND_RESPONSE_ECHO, payload, "sendTrayCommandResponse");
}

bool TravoIpcService::sendServerInfo() {
    // A host over 1024 bytes is refused before anything is built. Layout: 32-bit host length,
    // 16-bit port, then host bytes.
    if (serverHost.size() > MAX_SERVER_HOST) {
        TLOG(logger, LL_ERROR,
             "exceeded max item size (" << MAX_SERVER_HOST << ") - host = " << serverHost.size());
        return false;
    }
    std::vector<uint8_t> payload;
    pushU32(payload, static_cast<uint32_t>(serverHost.size()));
    // Copied into a uint16_t local so exactly two bytes of port go on the wire.
    uint16_t port = serverPort;
    pushDataToVector(payload, &port, sizeof(port));
    pushText(payload, serverHost, serverHost.size());
    return sendPayload(REPORT_CONNECTION_INFORMATION, payload, "sendServerInfo");
}

// gatewayState is sent as 32 bits; processReportCurrentState casts it back to int32_t, so -1
// survives the round trip.
bool TravoIpcService::sendStateInfo() {
    TLOG(logger, LL_DEBUG, "sendStateInfo " << gatewayState);
    std::vector<uint8_t> payload;
    pushU32(payload, static_cast<uint32_t>(gatewayState));
    return sendPayload(REPORT_CURRENT_STATE, payload, "sendStateInfo");
}

// No caps here; the receiver refuses a title or body that is empty or longer than 511 bytes.
bool TravoIpcService::sendDisplayMessage() {
    const auto& m = displayMessage;
    std::vector<uint8_t> payload;
    pushU32(payload, static_cast<uint32_t>(m.title.size()));
    pushU32(payload, static_cast<uint32_t>(m.body.size()));
    pushU32(payload, static_cast<uint32_t>(m.type));
    pushU32(payload, static_cast<uint32_t>(m.timeout));
    pushText(payload, m.title, m.title.size());
    pushText(payload, m.body, m.body.size());
    return sendPayload(DISPLAY_MESSAGE, payload, "sendDisplayMessage");
}

// ---- application side: requests out

bool TravoIpcService::getStatus() { return sendHeaderOnly(STATUS, "getStatus"); }
// Each header-only request is mapped by the agent's dispatcher straight to its id, without reading
// a payload.
bool TravoIpcService::doRestartClient() { return sendHeaderOnly(RESTART_CLIENT, "doRestartClient"); }
bool TravoIpcService::disconnectClient() { return sendHeaderOnly(DISCONNECT_CLIENT, "disconnectClient"); }
bool TravoIpcService::connectClient() { return sendHeaderOnly(CONNECT_CLIENT, "connectClient"); }
bool TravoIpcService::getDiagnosticData() { return sendHeaderOnly(GET_DIAGNOSTIC_DATA, "getDiagnosticData"); }
bool TravoIpcService::doLogoutUser() { return sendHeaderOnly(LOGOUT_USER, "doLogoutUser"); }

// Not capped; the agent answers an empty command or one over 255 bytes with
// CLIENT_MESSAGE_FAILURE.
bool TravoIpcService::doTrayCommand(const std::string& command) {
    std::vector<uint8_t> payload;
    pushU32(payload, static_cast<uint32_t>(command.size()));
    pushText(payload, command, command.size());
    return sendPayload(TRAY_COMMAND, payload, "doTrayCommand");
}

// Same layout as the agent's sendDisplayMessage, so processDisplayMessage decodes both.
bool TravoIpcService::testDisplayMessage(const std::string& title, const std::string& body,
                                         IIpcServer::MESSAGE_TYPE type, int timeout) {
    std::vector<uint8_t> payload;
    pushU32(payload, static_cast<uint32_t>(title.size()));
    pushU32(payload, static_cast<uint32_t>(body.size()));
    pushU32(payload, static_cast<uint32_t>(type));
    pushU32(payload, static_cast<uint32_t>(timeout));
    pushText(payload, title, title.size());
    pushText(payload, body, body.size());
    return sendPayload(TEST_DISPLAY_MESSAGE, payload, "testDisplayMessage");
}

// The agent accepts only 1..1023 bytes.
bool TravoIpcService::doDummyText(const std::string& text) {
    std::vector<uint8_t> payload;
    pushU32(payload, static_cast<uint32_t>(text.size()));
    pushText(payload, text, text.size());
    return sendPayload(DUMMY_TEXT, payload, "doDummyText");
}

// Truncated to 511 like sendTrayCommandResponse; an empty response is sent and accepted.
bool TravoIpcService::doTrayCommandResponse(const std::string& response) {
    size_t n = std::min<size_t>(response.size(), MAX_TRAY_COMMAND_RESPONSE);
    std::vector<uint8_t> payload;
    pushU32(payload, static_cast<uint32_t>(n));
    pushText(payload, response, n);
    return sendPayload(TRAY_COMMAND_RESPONSE, payload, "doTrayCommandResponse");
}

// Only after a successful send is authConfig replaced, under authMutex, by an object whose three
// keys hold empty strings, so the text just sent is not kept in the field; after a failed send
// authConfig is unchanged.
bool TravoIpcService::setKelvoAuthConfig(const std::string& json) {
    // The configuration holds the agent token: only its size is logged.
    TLOG(logger, LL_NOTICE, "TravoIpcService::setKelvoAuthConfig: configData: (" << json.size() << " bytes)");
    std::vector<uint8_t> payload;
    pushU32(payload, static_cast<uint32_t>(json.size()));
    pushText(payload, json, json.size());
    if (!sendPayload(KELVO_AUTH_CONFIG_IN_JSON, payload, "setKelvoAuthConfig"))
        return false;
    std::lock_guard<Mutex> lock(authMutex);
    authConfig.parse("{\"kelvo_token\":\"\",\"kvsg_ip\":\"\",\"public_key\":\"\"}");
    return true;
}

// Sends the text as given; nothing is kept locally.
bool TravoIpcService::setDiagnosticData(const std::string& json) {
    std::vector<uint8_t> payload;
    pushU32(payload, static_cast<uint32_t>(json.size()));
    pushText(payload, json, json.size());
    return sendPayload(SET_DIAGNOSTIC_DATA, payload, "setDiagnosticData");
}

// ---- application side: messages in

int TravoIpcService::processServerMessage() {
    // Any exception makes it wait errorPause (1 s by default) and return CLIENT_MESSAGE_FAILURE,
    // so a caller looping on a broken link retries at most about once per pause. A peer close
    // returns IPC_SOCKET_CLOSED without updating lastServerMessage.
    int result = CLIENT_MESSAGE_FAILURE;
    try {
        TLOG(logger, LL_DEBUG, "processServerMessage() : ENTER");
        std::vector<uint8_t> payload;
        int r = receiveMessage(payload);
        TLOG(logger, LL_DEBUG, "TravoIpcService::processServerMessage " << r);
        if (r == IPC_SOCKET_CLOSED) {
            TLOG(logger, LL_ERROR, "IPC::IPC_SOCKET_CLOSED in " << "processServerMessage");
            return IPC_SOCKET_CLOSED;
        }
        result = r == NO_DATA_RECEIVED ? NO_DATA_RECEIVED : dispatchServerMessage(r, payload);
    } catch (...) {
        std::this_thread::sleep_for(errorPause);
        result = CLIENT_MESSAGE_FAILURE;
    }
    lastServerMessage = result;
    return result;
}

// Returns SERVER_MESSAGE ids, whose values 0..8 overlap CLIENT_MESSAGE ids, while failures use
// CLIENT_MESSAGE codes; callers must read the result against this side's enum.
// AUTHENTICATION_STATUS and REPORT_CONNECTION_INFORMATION are acknowledged without decoding.
int TravoIpcService::dispatchServerMessage(int type, std::vector<uint8_t>& payload) {
    switch (type) {
    case SERVER_STATUS:
        TLOG(logger, LL_INFO, "STATUS RESPONSE PROCESSING");
        processStatusResponse(payload);
        return SERVER_STATUS;
    case AUTHENTICATION_STATUS:
        TLOG(logger, LL_DEBUG, "processServerMessage:AUTHENTICATION_STATUS");
        return AUTHENTICATION_STATUS;
    case RESTART_STATUS:
        TLOG(logger, LL_DEBUG, "processServerMessage:RESTART_STATUS");
        processRestartStatusResponse(payload);
        return RESTART_STATUS;
    case EXECUTE_TRAY_COMMAND:
        TLOG(logger, LL_DEBUG, "processServerMessage:EXECUTE_TRAY_COMMAND");
        return processExecuteTrayCommand(payload) ? int(EXECUTE_TRAY_COMMAND) : int(CLIENT_MESSAGE_FAILURE);
    case SEND_DIAGNOSTIC_DATA:
        TLOG(logger, LL_DEBUG, "processServerMessage:SEND_DIAGNOSTIC_DATA");
        return processSendDiagnosticData(payload) ? int(SEND_DIAGNOSTIC_DATA) : int(CLIENT_MESSAGE_FAILURE);
    case DISPLAY_MESSAGE:
        TLOG(logger, LL_DEBUG, "processServerMessage:DISPLAY_MESSAGE");
        return processDisplayMessage(payload) ? int(DISPLAY_MESSAGE) : int(CLIENT_MESSAGE_FAILURE);
    case REPORT_CONNECTION_INFORMATION:
        TLOG(logger, LL_DEBUG, "processServerMessage:REPORT_CONNECTION_INFORMATION");
        return REPORT_CONNECTION_INFORMATION;
    case TRAY_COMMAND_RESPONSE_ECHO:
        TLOG(logger, LL_DEBUG, "processServerMessage:TRAY_COMMAND_RESPONSE_ECHO");
        return processTrayCommandResponseEcho(payload) ? int(TRAY_COMMAND_RESPONSE_ECHO) : int(CLIENT_MESSAGE_FAILURE);
    case REPORT_CURRENT_STATE:
        TLOG(logger, LL_DEBUG, "processServerMessage::REPORT_CURRENT_STATE");
        processReportCurrentState(payload);
        return REPORT_CURRENT_STATE;
    default:
        TLOG(logger, LL_ERROR, "Invalid server IPC message (" << type << ") received!");
        return CLIENT_MESSAGE_INVALID;
    }
}

// Accepts 1..255 bytes into trayCommand, the same field the agent fills from TRAY_COMMAND.
bool TravoIpcService::processExecuteTrayCommand(std::vector<uint8_t>& payload) {
    size_t off = 0;
    uint32_t n = popU32(payload, off);
    if (n < 1 || n > MAX_TRAY_COMMAND) {
        TLOG(logger, LL_ERROR, "bad data size on IPC execute tray command (" << n << ")");
        return false;
    }
    trayCommand = popText(payload, off, n);
    TLOG(logger, LL_DEBUG, "execute tray command -- cmd = " << trayCommand);
    return true;
}

// Accepts 1..1023 bytes into diagnosticsText; otherwise the field keeps its old value.
bool TravoIpcService::processSendDiagnosticData(std::vector<uint8_t>& payload) {
    size_t off = 0;
    uint32_t n = popU32(payload, off);
    if (n < 1 || n > MAX_DIAGNOSTICS_TEXT) {
        TLOG(logger, LL_ERROR, "bad data size on IPC diag data (" << n << ")");
        return false;
    }
    diagnosticsText = popText(payload, off, n);
    TLOG(logger, LL_DEBUG, "Process diag data to send -- data = " << diagnosticsText);
    return true;
}

// Accepts 0..511 bytes, so an empty echo clears trayCommandResponse.
bool TravoIpcService::processTrayCommandResponseEcho(std::vector<uint8_t>& payload) {
    size_t off = 0;
    uint32_t n = popU32(payload, off);
    if (n > MAX_TRAY_COMMAND_RESPONSE) {
        TLOG(logger, LL_ERROR, "bad data size on IPC tray command response echo (" << n << ")");
        return false;
    }
    trayCommandResponse = popText(payload, off, n);
    return true;
}

// Any value is stored; only the log line checks the range, so -1 is kept as -1 and logged as
// "Invalid Out-of-Bounds".
bool TravoIpcService::processReportCurrentState(std::vector<uint8_t>& payload) {
    size_t off = 0;
    gatewayState = static_cast<int32_t>(popU32(payload, off));
    TLOG(logger, LL_INFO,
         "TravoIpcService::processReportCurrentState Entered state: "
             << gatewayStateName(static_cast<uint32_t>(gatewayState)));
    return true;
}

// Ignores the payload and reports success.
bool TravoIpcService::processStatusResponse(std::vector<uint8_t>&) { return true; }

// Any non-zero word sets restartFlag: 2 gives true, 0 gives false.
bool TravoIpcService::processRestartStatusResponse(std::vector<uint8_t>& payload) {
    size_t off = 0;
    restartFlag = popU32(payload, off) != 0;
    return true;
}
