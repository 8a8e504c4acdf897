/*
 * Serves one connected application: the object owns the accepted socket and a TravoIpcService that
 * frames messages on it. run announces the connection to the listener. It then polls the socket,
 * reads one client frame at a time in receiveOne, and passes each decoded request to dispatch,
 * which calls the matching IpcListener method. The thread ends on a stop request, a peer close, a
 * message failure, a broken outgoing frame, or silence past firstFrameWait. Other threads send
 * through the send methods. These share sendMutex with the reader's decoding and with closeSocket
 * and requestEnd, so the service's staged fields are filled and sent as one unit and the socket is
 * not closed in the middle of a send.
 */
#include "products/travo/ipc/travo_client_thread.h"

#include <sys/socket.h>

#include <ctime>
#include <mutex>
#include <sstream>

#include "utils/log.h"
#include "utils/posix/fd_selector.h"

static LogSource logger("TravoClientThread", nullptr);

namespace {

std::string buildConnectionId(const TCPSocket& socket) {
    std::ostringstream id;
    auto addr = socket.getAddr();
    if (addr && addr->sin_family == AF_INET) {
        // The values as they sit in the record (network byte order), read as host integers.
        id << "(" << std::hex << static_cast<uint32_t>(addr->sin_addr.s_addr) << ":"
           << static_cast<uint16_t>(addr->sin_port) << ") ";
    } else {
        // Without an IPv4 peer address the id is the current time in hex, so two such connections
        // made in the same second share an id.
        id << "(na-" << std::hex << static_cast<unsigned long>(time(nullptr)) << ") ";
    }
    return id.str();
}

} // namespace

TravoClientThread::TravoClientThread(std::shared_ptr<IGatewayClassFactory> f, TCPSocket* s)
    : Thread("TravoClientIPCThread"), socket(s), factory(std::move(f)) {
    // The service gets the raw socket pointer, which is why the destructor frees the service
    // before the socket.
    service = std::make_unique<TravoIpcService>(factory, socket.get());
    connectionId = buildConnectionId(*socket);
}

TravoClientThread::~TravoClientThread() {
    // Join before anything the body uses (the listener too) is changed or freed.
    if (!isSelf()) {
        requestStop();
        wait();
    }
    // The body has been joined by now, so clearing the listener and freeing the service and socket
    // cannot race with it.
    listener = nullptr;
    service.reset();
    socket.reset();
    factory.reset();
}

void TravoClientThread::setIpcListener(IpcListener* l) {
    listener = l;
    TLOG(logger, LL_DEBUG, "ipcListener is set ...");
}

bool TravoClientThread::Start() {
    Thread::start();
    return true;
}

bool TravoClientThread::Stop() {
    // Safe to call from the client's own thread, because the join is skipped there. requestEnd
    // also wakes a reader that is blocked on the socket.
    requestEnd();
    if (!isSelf())
        wait();
    return true;
}

void TravoClientThread::requestEnd() {
    requestStop();
    // A reader inside a frame sees the end of the stream at once instead of waiting it out.
    std::lock_guard<Mutex> lock(sendMutex);
    // shutdown, unlike close, keeps the descriptor open, so the poll and reads in run still see
    // the same socket, now at end of stream. Holding sendMutex keeps it from cutting a send in
    // progress.
    if (socket && socket->isValid())
        ::shutdown(socket->getFd(), SHUT_RDWR);
}

bool TravoClientThread::Running() { return isRunning(); }

std::string& TravoClientThread::getConnectionId() { return connectionId; }

bool TravoClientThread::waitForStart(unsigned seconds) {
    timeval tv{static_cast<time_t>(seconds), 0};
    return started.wait(&tv);
}

// Called with sendMutex held.
bool TravoClientThread::canSend() { return isRunning() && service && socket && socket->isValid(); }

bool TravoClientThread::sendTrayCommand(const std::string& command) {
    TLOG(logger, LL_DEBUG, connectionId << "attempting to forward tray command: cmd = " << command);
    std::lock_guard<Mutex> lock(sendMutex);
    if (!canSend())
        return false;
    TLOG(logger, LL_NOTICE, connectionId << "forwarding tray command request");
    // The command is staged in the service and sent under one hold of sendMutex, so concurrent
    // senders cannot overwrite each other's staged value.
    service->trayCommand = command;
    return service->sendExecuteTrayCommand();
}

bool TravoClientThread::sendTrayDiagnostics(const std::string& data) {
    TLOG(logger, LL_DEBUG, connectionId << "attempting to send tray diagnostics: data = " << data);
    std::lock_guard<Mutex> lock(sendMutex);
    if (!canSend())
        return false;
    TLOG(logger, LL_NOTICE, connectionId << "sending tray diagnostics request");
    service->diagnosticsText = data;
    return service->sendExecuteTrayDiagnostics();
}

bool TravoClientThread::sendTrayCommandResponse(const std::string& response) {
    std::lock_guard<Mutex> lock(sendMutex);
    if (!canSend())
        return false;
    TLOG(logger, LL_NOTICE, connectionId << "forwarding tray command response: " << response);
    service->trayCommandResponse = response;
    return service->sendTrayCommandResponse();
}

bool TravoClientThread::sendServerInfo(const char* host, unsigned short port) {
    TLOG(logger, LL_DEBUG, "forwarding server info ... ");
    std::lock_guard<Mutex> lock(sendMutex);
    if (!canSend())
        return false;
    TLOG(logger, LL_DEBUG, connectionId << "clientThread && ipc are true ...");
    {
        // The host and port also sit under the service's own serverInfoMutex, taken inside
        // sendMutex. A null host is stored as an empty string.
        std::lock_guard<Mutex> info(service->serverInfoMutex);
        service->serverHost = host != nullptr ? host : "";
        service->serverPort = port;
    }
    return service->sendServerInfo();
}

bool TravoClientThread::sendStateInfo(int state) {
    TLOG(logger, LL_NOTICE, "TravoClientThread::sendStateInfo: state " << state);
    std::lock_guard<Mutex> lock(sendMutex);
    if (!canSend())
        return false;
    TLOG(logger, LL_DEBUG, connectionId << "clientThread && ipc are true ...");
    service->gatewayState = state;
    return service->sendStateInfo();
}

bool TravoClientThread::sendDisplayMessage(const char* title, const char* body, MESSAGE_TYPE type, int timeout) {
    // A null title or body becomes an empty string, both in the log line and in the message sent.
    const char* t = title != nullptr ? title : "";
    const char* b = body != nullptr ? body : "";
    TLOG(logger, LL_DEBUG,
         connectionId << "attempting to forward display message (type " << static_cast<int32_t>(type) << "/timeout "
                      << timeout << "): title = " << t << ", body = " << b);
    std::lock_guard<Mutex> lock(sendMutex);
    if (!canSend())
        return false;
    TLOG(logger, LL_DEBUG, connectionId << "forwarding display message");
    service->displayMessage.body = b;
    service->displayMessage.title = t;
    service->displayMessage.type = type;
    service->displayMessage.timeout = timeout;
    return service->sendDisplayMessage();
}

void TravoClientThread::closeSocket() {
    std::lock_guard<Mutex> lock(sendMutex);
    if (socket)
        socket->close();
}

// The frame is read without sendMutex, so a slow read does not hold up senders. When no frame
// arrives, `type` carries the receive status straight into result, and dispatch acts on it.
bool TravoClientThread::receiveOne(Request& request) {
    std::vector<uint8_t> payload;
    int type = 0;
    bool got = service->receiveClientFrame(type, payload);
    if (got)
        sentFrame = true;
    // Decoding writes the same service fields that the send methods stage into. Copying them into
    // `request` under the lock lets dispatch run callbacks on the copy with no lock held.
    std::lock_guard<Mutex> lock(sendMutex);
    request.result = got ? service->decodeClientFrame(type, payload) : type;
    switch (request.result) {
    case TravoIpcService::TRAY_COMMAND:
        request.text = service->trayCommand;
        break;
    case TravoIpcService::TEST_DISPLAY_MESSAGE:
        request.message = service->displayMessage;
        break;
    case TravoIpcService::DUMMY_TEXT:
        request.text = service->dummyText;
        break;
    case TravoIpcService::TRAY_COMMAND_RESPONSE:
        request.text = service->trayCommandResponse;
        break;
    case TravoIpcService::KELVO_AUTH_CONFIG_IN_JSON: {
        // Auth and diagnostic data each have their own mutex in the service. Here they are taken
        // only while sendMutex is held.
        std::lock_guard<Mutex> auth(service->authMutex);
        request.json = service->authConfig;
        break;
    }
    case TravoIpcService::SET_DIAGNOSTIC_DATA: {
        std::lock_guard<Mutex> diag(service->diagnosticMutex);
        request.json = service->diagnosticData;
        break;
    }
    default:
        break;
    }
    return true;
}

// Returns false only on a message failure or a peer close, each after closing the socket, and run
// then leaves its loop. The listener is read once into `l`, and callbacks run with no lock of this
// object held.
bool TravoClientThread::dispatch(const Request& req) {
    const std::string& id = connectionId;
    IpcListener* l = listener;
    switch (req.result) {
    case TravoIpcService::STATUS:
        TLOG(logger, LL_DEBUG, id << "status requested ...");
        break;
    case TravoIpcService::RESTART_CLIENT: {
        TLOG(logger, LL_DEBUG, id << "restart client requested ...");
        if (l)
            l->onRestartApplications();
        // The restart status goes out after the listener's callback returns, and only if the
        // connection can still send.
        std::lock_guard<Mutex> lock(sendMutex);
        if (canSend())
            service->sendFlag(TravoIpcService::RESTART_STATUS, 1);
        break;
    }
    case TravoIpcService::TRAY_COMMAND:
        TLOG(logger, LL_DEBUG, id << "tray command request received, cmd = " << req.text);
        if (l)
            l->onTrayCommand(req.text);
        break;
    case TravoIpcService::TEST_DISPLAY_MESSAGE:
        TLOG(logger, LL_DEBUG, id << "test display message request received, body = " << req.message.body);
        if (l)
            l->onTestDisplayMessage(req.message);
        break;
    case TravoIpcService::DISCONNECT_CLIENT:
        TLOG(logger, LL_DEBUG, "TravoIpcService::DISCONNECT_CLIENT");
        if (l)
            l->onDisconnect();
        break;
    case TravoIpcService::CONNECT_CLIENT:
        TLOG(logger, LL_DEBUG, "TravoIpcService::CONNECT_CLIENT");
        if (l)
            l->onConnect();
        break;
    case TravoIpcService::DUMMY_TEXT:
        TLOG(logger, LL_DEBUG, id << "dummy text action received ...");
        if (l)
            l->onDummyText(req.text.c_str());
        break;
    case TravoIpcService::TRAY_COMMAND_RESPONSE:
        TLOG(logger, LL_DEBUG, id << "tray command response received, response = " << req.text);
        if (l)
            l->onTrayCommandResponse(req.text);
        break;
    case TravoIpcService::KELVO_AUTH_CONFIG_IN_JSON:
        TLOG(logger, LL_DEBUG, "TravoIpcService::KELVO_AUTH_CONFIG_IN_JSON");
        if (l)
            l->onSetKelvoAuthConfig(req.json);
        break;
    case TravoIpcService::SET_DIAGNOSTIC_DATA:
        if (l)
            l->onSetDiagnosticData(req.json);
        break;
    case TravoIpcService::GET_DIAGNOSTIC_DATA:
        if (l)
            l->onGetDiagnosticData();
        break;
    case TravoIpcService::LOGOUT_USER:
        TLOG(logger, LL_DEBUG, id << "logout user action received ...");
        if (l)
            l->onLogoutUser();
        break;
    case TravoIpcService::CLIENT_MESSAGE_FAILURE:
        TLOG(logger, LL_ERROR, id << "client IPC messaging error ... closing connection");
        closeSocket();
        return false;
    case TravoIpcService::CLIENT_MESSAGE_INVALID:
        TLOG(logger, LL_DEBUG,
             id << "invalid client message received ... (" << int(TravoIpcService::CLIENT_MESSAGE_INVALID) << ")");
        // An invalid message is only logged, and the connection stays open.
        break;
    case TravoIpcService::CLIENT_PEER_CLOSED:
    case IPC::IPC_SOCKET_CLOSED:
        TLOG(logger, LL_INFO, id << "client IPC peer closed connection ... closing connection");
        closeSocket();
        return false;
    default:
        break;
    }
    return true;
}

void* TravoClientThread::run() {
    try {
        TLOG(logger, LL_INFO, connectionId << "client connection established ...");
        TLOG(logger, LL_DEBUG, "checking if ipcListener is ture ...");
        if (listener != nullptr) {
            TLOG(logger, LL_DEBUG, "calling onNewIpcConnection() ...");
            // An exception from onNewIpcConnection is logged and does not end the connection.
            try {
                listener->onNewIpcConnection(this);
            } catch (const std::exception& e) {
                TLOG(logger, LL_ERROR, connectionId << "exception in onNewIpcConnection: " << e.what());
            }
        }
        // The first-frame deadline counts from the start of this thread's body, not from the
        // accept.
        const auto begun = std::chrono::steady_clock::now();
        while (!isStopRequested()) {
            // A send that stopped partway leaves the stream out of frame, so nothing after it
            // could be parsed.
            if (service->streamBroken()) {
                TLOG(logger, LL_ERROR, connectionId << "a send left a frame unfinished ... closing connection");
                closeSocket();
                break;
            }
            // A place held without a word would keep the application out.
            if (!sentFrame && std::chrono::steady_clock::now() - begun > firstFrameWait) {
                TLOG(logger, LL_WARN,
                     connectionId << "no request within " << firstFrameWait.count() << " ms ... closing connection");
                closeSocket();
                break;
            }
            FDFastSelect sel;
            sel.reader = socket.get();
            sel.usePoll = true; // poll(): no limit on the descriptor number
            // receiveWait bounds each poll, so the stop request and the two checks above are
            // re-run regularly. A timeout or a poll error just loops.
            timeval tv = receiveWait;
            if (!sel.select(&tv) || !sel.isReadReady())
                continue;
            TLOG(logger, LL_DEBUG, "message is received ...");
            Request request;
            receiveOne(request);
            bool keep = true;
            // An exception from a listener callback is logged and the connection kept. keep stays
            // true.
            try {
                keep = dispatch(request);
            } catch (const T::Exception& e) {
                TLOG(logger, LL_ERROR, connectionId << "exception in IPC listener callback: " << e.toString());
            } catch (const std::exception& e) {
                TLOG(logger, LL_ERROR, connectionId << "exception in IPC listener callback: " << e.what());
            }
            if (!keep)
                break;
        }
    } catch (const T::Exception& e) {
        // Any other failure in the body closes the socket and ends the thread.
        TLOG(logger, LL_ERROR, connectionId << "client IPC thread failed ... closing connection: " << e.toString());
        closeSocket();
    } catch (const std::exception& e) {
        TLOG(logger, LL_ERROR, connectionId << "client IPC thread failed ... closing connection: " << e.what());
        closeSocket();
    } catch (...) {
        TLOG(logger, LL_ERROR, connectionId << "client IPC thread failed ... closing connection");
        closeSocket();
    }
    // Set on every way out of the body, after the socket has been closed in the paths that close
    // it.
    finished = true;
    return nullptr;
}
