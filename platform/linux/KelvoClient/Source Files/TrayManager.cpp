/*
 * Bridges the tray application and the agent. It makes the IPC client thread on demand, sends
 * header-only requests, turns gateway state reports from SetupObserver into icon codes and user
 * notifications, and hands main-thread work to the platform's run loop. Three locks divide the
 * state: sharedMutex guards the process-wide instance and platform, threadMutex guards making the
 * client thread, and fieldsMutex guards the platform objects and the status timer. Each platform
 * slot is refilled with a default object whenever it would be empty, so display(), notifier() and
 * getVpnManager() are used without null checks. releasePlatform swaps in inert objects, so later
 * reports and ticks reach nothing of the application's.
 */
#include "platform/linux/KelvoClient/Source Files/TrayManager.h"

#include <utility>

#include "platform/linux/KelvoClient/Source Files/tray_run_loop.h"
#include "utils/log.h"

static LogSource logger("TrayManager", nullptr);

namespace {

const char kNotificationTitle[] = "Velmora Skyvane Exchange Client";

std::mutex sharedMutex;
TrayPlatform sharedPlatform;
TrayManager* sharedManager = nullptr; // lives until the process ends

// The main thread of a bridge whose platform was released: nothing runs any more.
class ReleasedRunLoop : public ITrayRunLoop {
public:
    // This timer reports itself invalid, so a later startClientIPC schedules again and gets
    // another inert timer; invalidate has nothing to stop.
    class Timer : public ITrayTimer {
    public:
        bool isValid() override { return false; }
        void invalidate() override {}
    };
    // Work posted after a release is discarded without running. Queued lambdas therefore hold
    // platform objects weakly rather than relying on this loop.
    void post(std::function<void()>) override {}
    std::shared_ptr<ITrayTimer> scheduleRepeating(std::chrono::milliseconds, std::function<void()>) override {
        return std::make_shared<Timer>();
    }
};

} // namespace

// The first call copies whatever platform setSharedPlatform stored by then; a later
// setSharedPlatform does not reach an instance that already exists.
TrayManager& TrayManager::sharedInstance() {
    std::lock_guard<std::mutex> lock(sharedMutex);
    if (!sharedManager)
        sharedManager = new TrayManager(sharedPlatform);
    return *sharedManager;
}

void TrayManager::setSharedPlatform(TrayPlatform p) {
    std::lock_guard<std::mutex> lock(sharedMutex);
    sharedPlatform = std::move(p);
}

// The old platform is moved into a local, so its objects are destroyed after sharedMutex is
// released, and releasePlatform also runs outside that lock. If no instance was made yet, none is
// made.
void TrayManager::releaseSharedPlatform() {
    TrayManager* manager = nullptr;
    TrayPlatform released; // let go of outside the lock
    {
        std::lock_guard<std::mutex> lock(sharedMutex);
        released = std::exchange(sharedPlatform, {});
        manager = sharedManager;
    }
    if (manager)
        manager->releasePlatform();
}

TrayManager::TrayManager(TrayPlatform p)
    : classFactory(std::make_shared<VyClientClassFactory>()), platform(std::move(p)),
      timerGuard(std::make_shared<TimerGuard>()) {
    // timerGuard can outlive the manager while a timer lambda holds it; owner is the pointer that
    // lambda checks under the guard's mutex.
    timerGuard->owner = this;
    // Empty slots get the interface's own default object, which keeps the rest of this file free
    // of null checks.
    if (!platform.statusBarManager)
        platform.statusBarManager = std::make_shared<ITrayDisplay>();
    if (!platform.pushManager)
        platform.pushManager = std::make_shared<IUserNotifier>();
    if (!platform.vpnManager)
        platform.vpnManager = std::make_shared<IVpnStatusSource>();
    if (!platform.mainQueue)
        platform.mainQueue = std::make_shared<TrayRunLoop>();
    // The platform is complete before the observer is registered, because a report delivered
    // synchronously may call display() or onMain at once.
    observer = std::make_unique<SetupObserver>(*this);
    defaultNotificationCenter()->addObserver(observer.get(), TTRAY_MESSAGE);
}

TrayManager::~TrayManager() {
    // The client thread is told to exit and waited for first, so no new report arrives while the
    // rest is torn down.
    if (TrayIpcClientThread* t = getClientThread()) {
        t->exitThread = true;
        t->wait();
    }
    {
        // Clearing owner under the guard's mutex makes a tick already inside readStatus finish
        // before teardown continues; any later tick finds null and does nothing.
        std::lock_guard<std::mutex> lock(timerGuard->mutex);
        timerGuard->owner = nullptr;
    }
    std::shared_ptr<ITrayTimer> timer;
    {
        std::lock_guard<std::mutex> lock(fieldsMutex);
        // The timer is taken out under fieldsMutex and invalidated after the lock is released.
        timer = std::move(statusCheck);
    }
    if (timer)
        timer->invalidate();
    removeNotificationCenter();
    // Runs the notifications still queued for this bridge.
    observer.reset();
    clientThread.reset();
    classFactory.reset();
}

void TrayManager::releasePlatform() {
    // The client thread first: it is what hands the agent's reports to the platform objects.
    if (TrayIpcClientThread* t = getClientThread()) {
        t->exitThread = true;
        t->wait();
    }
    std::shared_ptr<ITrayTimer> timer;
    TrayPlatform released; // let go of outside the lock
    {
        std::lock_guard<std::mutex> lock(fieldsMutex);
        timer = std::move(statusCheck);
        // exchange leaves platform empty, and the four defaults put back keep every accessor
        // non-null. ReleasedRunLoop makes later onMain work a no-op.
        released = std::exchange(platform, {});
        platform.statusBarManager = std::make_shared<ITrayDisplay>();
        platform.pushManager = std::make_shared<IUserNotifier>();
        platform.vpnManager = std::make_shared<IVpnStatusSource>();
        platform.mainQueue = std::make_shared<ReleasedRunLoop>();
    }
    if (timer)
        timer->invalidate();
    // A report still on the observer's queue may hold a released object: it runs to its end now.
    observer->stop();
}

// ---- platform objects

std::shared_ptr<ITrayDisplay> TrayManager::display() {
    // Returns a copy of the pointer taken under the lock, so the caller keeps the object alive
    // even if the platform is released meanwhile.
    std::lock_guard<std::mutex> lock(fieldsMutex);
    return platform.statusBarManager;
}

std::shared_ptr<IUserNotifier> TrayManager::notifier() {
    std::lock_guard<std::mutex> lock(fieldsMutex);
    return platform.pushManager;
}

void TrayManager::onMain(std::function<void()> work) {
    std::shared_ptr<ITrayRunLoop> loop;
    {
        std::lock_guard<std::mutex> lock(fieldsMutex);
        loop = platform.mainQueue;
    }
    // post is called outside fieldsMutex; the local pointer keeps the run loop alive through the
    // call.
    loop->post(std::move(work));
}

std::shared_ptr<ITrayDisplay> TrayManager::getStatusBarManager() { return display(); }

void TrayManager::setStatusBarManager(std::shared_ptr<ITrayDisplay> manager) {
    std::lock_guard<std::mutex> lock(fieldsMutex);
    // A null argument installs a do-nothing default instead, keeping the slot non-null.
    platform.statusBarManager = manager ? std::move(manager) : std::make_shared<ITrayDisplay>();
}

std::shared_ptr<IVpnStatusSource> TrayManager::getVpnManager() {
    std::lock_guard<std::mutex> lock(fieldsMutex);
    return platform.vpnManager;
}

void TrayManager::setVpnManager(std::shared_ptr<IVpnStatusSource> manager) {
    std::lock_guard<std::mutex> lock(fieldsMutex);
    platform.vpnManager = manager ? std::move(manager) : std::make_shared<IVpnStatusSource>();
}

std::shared_ptr<ITrayTimer> TrayManager::getStatusCheck() {
    std::lock_guard<std::mutex> lock(fieldsMutex);
    return statusCheck;
}

TrayIpcClientThread* TrayManager::getClientThread() {
    std::lock_guard<std::mutex> lock(threadMutex);
    return clientThread.get();
}

void TrayManager::setClientThreadSetup(std::function<void(TrayIpcClientThread&)> setup) {
    std::lock_guard<std::mutex> lock(threadMutex);
    clientThreadSetup = std::move(setup);
}

// ---- IPC control

TrayIpcClientThread* TrayManager::ensureClientThread(bool start, const char* failureText) {
    // Making the thread and running its setup both happen under threadMutex, so two racing callers
    // make only one thread. A setup hook that throws std::exception leaves clientThread null, and
    // the call returns null.
    std::lock_guard<std::mutex> lock(threadMutex);
    if (clientThread)
        return clientThread.get();
    try {
        auto made = std::make_unique<TrayIpcClientThread>();
        if (clientThreadSetup)
            clientThreadSetup(*made);
        clientThread = std::move(made);
    } catch (const std::exception& e) {
        TLOG(logger, LL_ERROR, failureText << e.what());
        return nullptr;
    }
    // A failure to start is only logged; the thread that was made is kept and returned anyway.
    if (start) {
        try {
            clientThread->start();
        } catch (const std::exception& e) {
            TLOG(logger, LL_ERROR, failureText << e.what());
        }
    }
    return clientThread.get();
}

void TrayManager::startClientIPC() {
    TLOG(logger, LL_DEBUG, "startClientIPC:");
    // isClientConnected logs an ERROR when no thread exists yet, which is the usual case on the
    // first call.
    if (isClientConnected()) {
        TLOG(logger, LL_DEBUG, "startClientIPC: already running. exit");
        return;
    }
    if (!getClientThread())
        TLOG(logger, LL_DEBUG, "startClientIPC: make TrayIpcClientThread");
    // The thread is made here without being started, then started just below under threadMutex. A
    // start failure is logged, and the timer is still set up.
    TrayIpcClientThread* thread = ensureClientThread(false, "startClientIPC: Failed to create the TrayIpcClientThread ...");
    if (!thread)
        return;
    try {
        std::lock_guard<std::mutex> lock(threadMutex);
        thread->start();
    } catch (const std::exception&) {
        TLOG(logger, LL_ERROR, "startClientIPC: Failed to start the IPC client thread");
    }
    // thread stays valid outside the lock because clientThread is reset only in the destructor.
    TLOG(logger, LL_DEBUG, "startClientIPC: Extension active: " << (thread->getClientIPC() ? "true" : "false"));

    std::lock_guard<std::mutex> lock(fieldsMutex);
    // fieldsMutex is held across scheduleRepeating, so two callers cannot both schedule a timer.
    if (!statusCheck || !statusCheck->isValid()) {
        TLOG(logger, LL_DEBUG, "startClientIPC: starting _statusCheck timer");
        // The lambda captures a weak TimerGuard rather than this. After destruction either lock
        // fails or owner is null, so a late tick never reaches a freed manager. Each tick, every
        // 30 seconds, calls readStatus.
        std::weak_ptr<TimerGuard> guard = timerGuard;
        statusCheck = platform.mainQueue->scheduleRepeating(STATUS_CHECK_INTERVAL, [guard] {
            auto g = guard.lock();
            if (!g)
                return;
            std::lock_guard<std::mutex> lock(g->mutex);
            if (g->owner)
                g->owner->readStatus();
        });
    } else {
        TLOG(logger, LL_DEBUG, "startClientIPC: _statusCheck already active");
    }
}

void TrayManager::stopClientIPC() {
    TLOG(logger, LL_DEBUG, "stopClientIPC:");
    // Only flags the thread to exit, without waiting. The thread object stays, so getClientThread
    // still returns it.
    if (TrayIpcClientThread* t = getClientThread())
        t->exitThread = true;
    std::shared_ptr<ITrayTimer> timer;
    {
        std::lock_guard<std::mutex> lock(fieldsMutex);
        // An invalid timer is dropped without invalidate. A valid one is moved out and invalidated
        // after the lock is released.
        if (statusCheck && statusCheck->isValid())
            timer = std::move(statusCheck);
        statusCheck.reset();
    }
    if (timer) {
        TLOG(logger, LL_INFO, "stopClientIPC: statusCheck valid");
        timer->invalidate();
    }
}

std::shared_ptr<TravoIpcService> TrayManager::getClientIPC() {
    if (!getClientThread())
        TLOG(logger, LL_DEBUG, "getClientIPC: clientThread == nullptr");
    // With start true, a thread is made and started when none exists; an existing thread is
    // returned as it is, whether or not it is running.
    TrayIpcClientThread* thread = ensureClientThread(true, "getClientIPC: Failed to create the IPC client thread ...");
    if (!thread)
        return nullptr;
    std::shared_ptr<TravoIpcService> service = thread->getClientIPC();
    TLOG(logger, LL_DEBUG, (service ? "getClientIPC: has clientIPC" : "getClientIPC: clientIPC is null"));
    return service;
}

bool TrayManager::preflightIPCCommand() {
    TLOG(logger, LL_DEBUG, "preflightIPCCommand:");
    try {
        // getClientIPC can throw from making or querying the thread; both a throw and a null
        // service count as not ready.
        if (!getClientIPC())
            return false;
    } catch (const std::exception& e) {
        TLOG(logger, LL_ERROR, "preflightIPCCommand: " << e.what());
        return false;
    }
    TLOG(logger, LL_DEBUG, "preflightIPCCommand: exit");
    return true;
}

bool TrayManager::isClientConnected() {
    TrayIpcClientThread* thread = getClientThread();
    if (!thread) {
        TLOG(logger, LL_ERROR, "isClientConnected: Failed to get the IPC client thread ...");
        return false;
    }
    // connected is read atomically, without threadMutex.
    return thread->connected.load();
}

// ---- requests to the agent

bool TrayManager::sendRequest(const char* name, bool (TravoIpcService::*send)(), bool updateMenu) {
    // send points to a TravoIpcService member that takes no arguments, for example
    // &TravoIpcService::getStatus for readStatus.
    TLOG(logger, LL_DEBUG, name << ":");
    bool sent = false;
    try {
        auto service = getClientIPC();
        if (!service) {
            TLOG(logger, LL_DEBUG, name << ": no client IPC");
            return false;
        }
        // A thrown std::exception leaves sent false, yet the menu is still refreshed. Only the
        // no-service early return skips the refresh.
        sent = (service.get()->*send)();
    } catch (const std::exception& e) {
        TLOG(logger, LL_ERROR, name << ": " << e.what());
    }
    if (updateMenu)
        display()->updateMenu();
    TLOG(logger, LL_DEBUG, name << ": " << sent);
    return sent;
}

bool TrayManager::readStatus() { return sendRequest("readStatus", &TravoIpcService::getStatus, false); }

bool TrayManager::sendTravoConnect() { return sendRequest("sendTravoConnect", &TravoIpcService::connectClient, true); }

bool TrayManager::sendTravoDisconnect() {
    return sendRequest("sendTravoDisconnect", &TravoIpcService::disconnectClient, true);
}

// ---- agent reports

void TrayManager::onUpdateStatus() {
    TLOG(logger, LL_DEBUG, "onUpdateStatus: ");
    TrayIpcClientThread* thread = getClientThread();
    bool has = thread && thread->getClientIPC();
    TLOG(logger, LL_DEBUG, (has ? "onUpdateStatus: has clientIPC" : "onUpdateStatus: no clientIPC"));
    // ipcConnected_ reflects only whether the client thread currently has a service, not the
    // gateway state.
    ipcConnected_ = has;
}

void TrayManager::onUpdateState(int state) {
    TLOG(logger, LL_DEBUG, "onUpdateState: " << state);
    TrayIpcClientThread* thread = getClientThread();
    // Without a service the state is ignored, so lastGatewayState and the icon stay as they were.
    if (!thread || !thread->getClientIPC()) {
        ipcConnected_ = false;
        return;
    }
    ipcConnected_ = true;
    setConnectedState(state);
}

void TrayManager::setConnectedState(int state) {
    TLOG(logger, LL_DEBUG, "setConnectedState:");
    // exchange stores the new state and returns the previous one, so a repeated report such as 3
    // then 3 changes nothing. The first report compares against the initial 0.
    if (lastGatewayState.exchange(state) == state) {
        TLOG(logger, LL_DEBUG, "setConnectedState: exit not change");
        return;
    }
    // States 1 and any unknown value keep the waiting icon.
    int code = TRAY_ICON_WAITING;
    switch (state) {
    case 1:
        TLOG(logger, LL_DEBUG, "setConnectedState: GATEWAY_STANDBY");
        break;
    case 2:
        TLOG(logger, LL_DEBUG, "setConnectedState: GATEWAY_INACTIVE");
        // exchange(false) returns true only on the edge from connected to not connected, so the
        // disconnect notification fires once per transition; state 3 does the same for connect.
        if (travoConnected_.exchange(false))
            handleTravoStateDisconnected();
        break;
    case 3:
        TLOG(logger, LL_DEBUG, "setConnectedState: GATEWAY_ACTIVE");
        if (!travoConnected_.exchange(true))
            handleTravoStateConnected();
        code = TRAY_ICON_CONNECTED;
        break;
    case 4:
        TLOG(logger, LL_DEBUG, "setConnectedState: GATEWAY_REPAIRING");
        code = TRAY_ICON_WARNING;
        break;
    case 5:
        TLOG(logger, LL_DEBUG, "setConnectedState: GATEWAY_IDLED");
        // Calls the display's setDisconnected before the icon code is applied at the end.
        display()->setDisconnected();
        code = TRAY_ICON_DISCONNECTED;
        break;
    case 6:
        TLOG(logger, LL_DEBUG, "setConnectedState: GATEWAY_TERMINATED");
        // Clears the flag without posting a notification, so a later state 2 posts no disconnect
        // message.
        travoConnected_ = false;
        code = TRAY_ICON_WARNING;
        break;
    default:
        TLOG(logger, LL_DEBUG, "setConnectedState: default state:" << state);
        break;
    }
    // Each changed state, known or not, ends with exactly one icon update.
    display()->updateTravoState(code);
}

void TrayManager::handleTravoStateConnected() {
    TLOG(logger, LL_INFO, "handleTravoStateConnected:");
    postNotification(kNotificationTitle, "Connected to Service Gateway");
}

void TrayManager::handleTravoStateDisconnected() {
    TLOG(logger, LL_INFO, "handleTravoStateDisconnected:");
    postNotification(kNotificationTitle, "Disconnected from Service Gateway");
}

// Work queued for the main thread holds the platform objects weakly: released, they are skipped.
void TrayManager::postNotification(const std::string& title, const std::string& body) {
    // notifier() is read now, while the post happens later on the main thread; title and body are
    // copied into the lambda.
    onMain([weak = std::weak_ptr<IUserNotifier>(notifier()), title, body] {
        if (auto push = weak.lock()) push->postUserNotification(title, body, false, false);
    });
}

void TrayManager::displayMessage(const std::string& message, const std::string& title, bool alert) {
    if (alert) {
        auto status = display();
        // The warning icon is set immediately on this thread; only the alert dialog waits for the
        // main thread.
        status->updateTravoState(TRAY_ICON_WARNING);
        onMain([weak = std::weak_ptr<ITrayDisplay>(status), title, message] {
            if (auto status = weak.lock()) status->displayAlert(title, message);
        });
        return;
    }
    postNotification(title, message);
}

std::string TrayManager::gatewayState() {
    TLOG(logger, LL_DEBUG, "gatewayState: ");
    static const char* const names[] = {"Standby",      "Inactive", "Active", "Attempting to repair its services",
                                        "Disconnected", "Terminated"};
    int state = lastGatewayState.load();
    // State 3 gives names[2], "Active". State 0 (no report yet) or any value outside 1 to 6 falls
    // back to the VPN source's status string.
    if (state >= 1 && state <= 6)
        return names[state - 1];
    return getVpnManager()->connectionStatusString();
}
