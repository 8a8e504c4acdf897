// TrayIpcClientThread: the application's end of the agent's local IPC link. Finds the agent's
// port, connects, runs one TravoIpcService per connection, posts every agent message as a
// "TTRAY_MESSAGE" notification, reconnects after failures with a capped back-off, and resends a
// tray-command response that could not be delivered.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "products/travo/ipc/travo_ipc_service.h"
#include "utils/gateway_service_client_base.h"
#include "utils/linux/notification_center.h"
#include "utils/posix/mutex.h"
#include "utils/posix/tcp_socket.h"
#include "utils/posix/thread.h"

class TrayIpcClientThread : public Thread, public GatewayServiceClientBase {
public:
    using Pause = std::function<void(std::chrono::milliseconds)>;

    TrayIpcClientThread();
    // Stops the run when the owner has not, then frees the connection.
    ~TrayIpcClientThread() override;

    // Clears the stop request, then starts the thread: a stop asked for once it has started is
    // never lost.
    void startThread() override;
    void* run() override;

    // Keeps a response to be resent at the next poll slice (replacing an older one); true.
    bool setUnsentTrayCommandResponse(std::string& response);
    std::string getUnsentTrayCommandResponse();

    // The message service of the current connection, or null between connections. Senders keep
    // the service (and its socket) alive for as long as they hold the pointer. Its sends never
    // wait on this thread's receive, nor on the agent beyond a short bound (IpcTiming::send).
    std::shared_ptr<TravoIpcService> getClientIPC();

    std::atomic<bool> connected{false};
    std::atomic<bool> exitThread{false};
    std::atomic<bool> reconnect{false};
    std::atomic<int> retryCount{0};

    // The pause before a reconnection: 100 ms doubled per failure, at most 4000 ms.
    static std::chrono::milliseconds reconnectPause(int failures);

    // Test hooks: the poll slice (1 s), what a pause does (sleeps, ending early on a stop
    // request), and a set-up applied to each new service.
    void setPollSlice(std::chrono::milliseconds slice) { pollSlice = slice; }
    void setPause(Pause pause) { pauseFn = std::move(pause); }
    void setServiceSetup(std::function<void(TravoIpcService&)> setup) { serviceSetup = std::move(setup); }

private:
    void serve(TravoIpcService& service, NotificationCenter* center);
    // Resends a kept response; false when it could not be sent.
    bool resendUnsent(TravoIpcService& service);
    void act(int result, TravoIpcService& service, NotificationCenter* center);
    void pause(std::chrono::milliseconds length);

    std::shared_ptr<TCPSocket> socket;
    std::mutex ipcMutex; // guards clientIPC
    std::shared_ptr<TravoIpcService> clientIPC;
    std::string unsentTrayCommandResponse;
    Mutex unsentMutex;

    std::chrono::milliseconds pollSlice{1000};
    Pause pauseFn;
    std::function<void(TravoIpcService&)> serviceSetup;
};
