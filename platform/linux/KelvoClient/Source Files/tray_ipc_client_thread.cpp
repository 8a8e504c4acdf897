/*
 * Runs the tray's IPC client on its own thread. run connects, builds one TravoIpcService per
 * connection, and publishes it under ipcMutex for other threads. serve polls the socket in slices,
 * resends a kept tray-command response, and passes each server message to act, which turns it into
 * a notification. When serve ends or anything throws, the service is withdrawn, a status
 * notification is posted, and a back-off pause precedes the next attempt. The atomics exitThread,
 * reconnect, connected and retryCount are shared with other threads: reconnect ends the current
 * connection, and exitThread ends the loop.
 */
#include "platform/linux/KelvoClient/Source Files/tray_ipc_client_thread.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <csignal>
#include <thread>

#include "platform/linux/KelvoClient/Source Files/SetupObserver.h"
#include "platform/linux/KelvoClient/Source Files/vy_client_class_factory.h"
#include "utils/log.h"

static LogSource logger("TrayIpcClientThread", nullptr);

namespace {

const char kHost[] = "127.0.0.1";

} // namespace

TrayIpcClientThread::TrayIpcClientThread() : Thread(nullptr) {}

// exitThread also cuts a pause short; the thread is joined unless the destructor runs on it, since
// a thread cannot wait for itself.
TrayIpcClientThread::~TrayIpcClientThread() {
    exitThread = true;
    if (!isSelf())
        wait();
    std::lock_guard<std::mutex> lock(ipcMutex);
    clientIPC.reset();
    socket.reset();
}

// Failures 0 to 5 give 100, 200, 400, 800, 1600 and 3200 ms. Six or more, or a negative count,
// give 4000 ms. The range check keeps the shift small.
std::chrono::milliseconds TrayIpcClientThread::reconnectPause(int failures) {
    long ms = 4000;
    if (failures >= 0 && failures < 6)
        ms = std::min(100L << failures, 4000L);
    return std::chrono::milliseconds(ms);
}

bool TrayIpcClientThread::setUnsentTrayCommandResponse(std::string& response) {
    std::lock_guard<Mutex> lock(unsentMutex);
    unsentTrayCommandResponse = response;
    return true;
}

std::string TrayIpcClientThread::getUnsentTrayCommandResponse() {
    std::lock_guard<Mutex> lock(unsentMutex);
    return unsentTrayCommandResponse;
}

std::shared_ptr<TravoIpcService> TrayIpcClientThread::getClientIPC() {
    std::lock_guard<std::mutex> lock(ipcMutex);
    return clientIPC;
}

// Sleeps in chunks of at most 50 ms, rechecking exitThread. The extra 1 ms makes the last chunk
// reach the deadline instead of looping on a zero wait. For 120 ms, the chunks are 50, 50 and
// about 21 ms.
void TrayIpcClientThread::pause(std::chrono::milliseconds length) {
    if (pauseFn) {
        pauseFn(length);
        return;
    }
    auto until = std::chrono::steady_clock::now() + length;
    while (!exitThread && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::min<std::chrono::milliseconds>(
            std::chrono::milliseconds(50),
            std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()) +
                std::chrono::milliseconds(1)));
}

void TrayIpcClientThread::startThread() {
    exitThread = false;
    Thread::startThread();
}

void* TrayIpcClientThread::run() {
    // Signal dispositions are process-wide, so this affects every thread's writes to closed
    // sockets.
    std::signal(SIGPIPE, SIG_IGN);
    TLOG(logger, LL_DEBUG, "run: enter");

    std::shared_ptr<IGatewayClassFactory> factory = std::make_shared<VyClientClassFactory>();
    NotificationCenter* center = defaultNotificationCenter();
    Notification status("", ID_UPDATE_STATUS);
    retryCount = 0;

    while (!exitThread) {
        try {
            reconnect = false;
            connected = false;
            // An existing socket is reused while it stays valid; anything thrown while connecting
            // lands in the catch below.
            if (!socket || !socket->isValid())
                socket = readPortFromConfigAndConnect(factory, kHost);
            // Linux has no SO_NOSIGPIPE: the socket sends with MSG_NOSIGNAL.
            auto service = std::make_shared<TravoIpcService>(factory, std::shared_ptr<ISocket>(socket));
            // The set-up runs before the service is published, so no sender sees a service that
            // has not been set up.
            if (serviceSetup)
                serviceSetup(*service);
            {
                std::lock_guard<std::mutex> lock(ipcMutex);
                clientIPC = service;
            }
            TLOG(logger, LL_DEBUG, "run: created clientIPC");
            center->postNotification(TTRAY_MESSAGE, status, false);
            connected = true;
            // The back-off restarts from 100 ms only after a connection succeeds.
            retryCount = 0;
            TLOG(logger, LL_INFO, "IPC operational");
            serve(*service, center);
        } catch (...) {
            // Only the first failure of a run of failures is logged.
            if (retryCount == 0)
                TLOG(logger, LL_INFO, "run: IPC not operational");
            reconnect = true;
            connected = false;
        }

        std::shared_ptr<TravoIpcService> gone;
        {
            std::lock_guard<std::mutex> lock(ipcMutex);
            // The service is withdrawn under the lock but released outside it, so releasing it
            // never blocks getClientIPC callers.
            gone = std::move(clientIPC);
            clientIPC.reset();
        }
        if (gone) {
            TLOG(logger, LL_DEBUG, "run: delete clientIPC");
            connected = false;
        }
        // A sender still holding the service keeps the socket open until it lets go.
        gone.reset();

        if (!exitThread) {
            // Dropping the socket forces a fresh connection on the next iteration.
            socket.reset();
            try {
                center->postNotification(TTRAY_MESSAGE, status, false);
            } catch (...) {
                TLOG(logger, LL_ERROR, "run: status notification failed");
            }
            if (reconnect)
                pause(reconnectPause(retryCount++));
        }
    }
    TLOG(logger, LL_INFO, "TrayIpcClientThread exiting: exitThread = " << (exitThread ? "true" : "false"));
    return nullptr;
}

// unsentMutex is held across the send, so a concurrent setUnsentTrayCommandResponse waits. The
// response is cleared only after it is delivered.
bool TrayIpcClientThread::resendUnsent(TravoIpcService& service) {
    std::lock_guard<Mutex> lock(unsentMutex);
    if (unsentTrayCommandResponse.empty())
        return true;
    if (!service.doTrayCommandResponse(unsentTrayCommandResponse))
        return false;
    unsentTrayCommandResponse.clear();
    return true;
}

void TrayIpcClientThread::serve(TravoIpcService& service, NotificationCenter* center) {
    const int fd = socket->getFd();
    while (!exitThread && !reconnect) {
        pollfd p{fd, POLLIN | POLLPRI, 0};
        // The timeout bounds how long stop requests, broken streams and pending resends go
        // unchecked when the agent is silent.
        int ready = ::poll(&p, 1, static_cast<int>(pollSlice.count()));
        // Another thread, such as decipherTrayCommand, may have asked for a reconnect while poll
        // was waiting.
        if (reconnect)
            break;
        // A send (from any thread) that gave up inside a frame has broken the stream.
        if (service.streamBroken()) {
            TLOG(logger, LL_ERROR, "run: a send left a frame unfinished; reconnecting");
            reconnect = true;
            break;
        }
        if (!resendUnsent(service)) {
            reconnect = true;
            break;
        }
        // A timeout (0) and a poll error (negative) both just start the next slice.
        if (ready <= 0)
            continue;
        // A POLLPRI event still lets readable data be processed below; the loop then ends at its
        // next check.
        if (p.revents & POLLPRI) {
            TLOG(logger, LL_DEBUG, "except is set?");
            reconnect = true;
        }
        // Hang-ups and errors are passed to processServerMessage, which reports them as a result
        // code.
        if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
            TLOG(logger, LL_DEBUG, "TravoIpcService: select says we have an IPC message");
            act(service.processServerMessage(), service, center);
        }
    }
}

void TrayIpcClientThread::act(int result, TravoIpcService& service, NotificationCenter* center) {
    using S = TravoIpcService;
    switch (result) {
    case IPC::NO_DATA_RECEIVED:
        break;
    case IPC::IPC_SOCKET_CLOSED:
        // Shut down rather than closed: a sender may still be inside a send on it.
        ::shutdown(socket->getFd(), SHUT_RDWR);
        socket.reset();
        exitThread = true;
        break;
    case S::CLIENT_MESSAGE_FAILURE:
        reconnect = true;
        break;
    case S::SERVER_STATUS: {
        TLOG(logger, LL_DEBUG, "TravoIpcService:STATUS received.");
        Notification n("", ID_UPDATE_STATUS);
        center->postNotification(TTRAY_MESSAGE, n, false);
        break;
    }
    case S::AUTHENTICATION_STATUS:
        TLOG(logger, LL_DEBUG, "TravoIpcService:AUTHENTICATION_STATUS received.");
        break;
    case S::RESTART_STATUS:
        TLOG(logger, LL_DEBUG, "TravoIpcService:RESTART_STATUS received.");
        break;
    case S::EXECUTE_TRAY_COMMAND: {
        TLOG(logger, LL_DEBUG, "TravoIpcService::EXECUTE_TRAY_COMMAND received, command = " << service.trayCommand);
        Notification n(service.trayCommand, ID_TRAY_COMMAND);
        center->postNotification(TTRAY_MESSAGE, n, true);
        break;
    }
    case S::DISPLAY_MESSAGE: {
        // Only alert-type messages are posted with the flag set to true.
        const bool alert = service.displayMessage.type == IIpcServer::MESSAGE_TYPE_ALERT;
        Notification n(service.displayMessage.title, service.displayMessage.body, ID_DISPLAY_MESSAGE, alert);
        center->postNotification(TTRAY_MESSAGE, n, alert);
        break;
    }
    case S::REPORT_CONNECTION_INFORMATION:
        TLOG(logger, LL_DEBUG, "TravoIpcService: REPORT_CONNECTION_INFORMATION not handled in tTray");
        break;
    case S::TRAY_COMMAND_RESPONSE_ECHO:
        TLOG(logger, LL_DEBUG,
             "TravoIpcService::TRAY_COMMAND_RESPONSE_ECHO received, response = " << service.trayCommandResponse);
        break;
    case S::REPORT_CURRENT_STATE: {
        Notification n("", ID_REPORT_CURRENT_STATE);
        n.setState(service.gatewayState);
        center->postNotification(TTRAY_MESSAGE, n, false);
        break;
    }
    default:
        TLOG(logger, LL_ERROR, "TravoIpcService: message not handled: " << result);
        break;
    }
}
