#include "products/travo/network_intf_monitor.h"

#include <mutex>

#include "products/travo/t_travo.h"
#include "utils/log.h"

static LogSource logger("t_travo", nullptr);

// Serialises the change callbacks.
static Mutex changeMutex;

NetworkIntfMonitor::NetworkIntfMonitor() : Thread(nullptr) {}

NetworkIntfMonitor::~NetworkIntfMonitor() {
    try {
        stopObserving();
        if (!isSelf()) Thread::wait();
    } catch (...) {
        // a destructor does not throw; the base joins as a last resort
    }
}

void NetworkIntfMonitor::startObserving(tTravo* owner) {
    if (owner == nullptr) return;
    startObserving(owner->primaryInterface, owner->getPlatform(), [owner]() { owner->networkInterfaceNotActive(); });
}

void NetworkIntfMonitor::startObserving(const std::string& ifname, const std::shared_ptr<ITravoPlatform>& platform,
                                        std::function<void()> onInactive) {
    // A thread that stopped itself from its callback may still be on its way out.
    if (!isSelf()) Thread::wait();

    std::lock_guard<Mutex> guard(monitorMutex);
    if (observing.load()) return;
    interfaceName = ifname;
    inactiveCallback = std::move(onInactive);
    watch.reset();
    try {
        if (platform) watch = platform->createLinkWatch();
    } catch (const std::exception& e) {
        TLOG(logger, LL_DEBUG, "link watch: " << e.what());
    }
    observing.store(true);
    if (!watch) {
        TLOG(logger, LL_NOTICE, "Could not set watcher");
        return;
    }
    start();
    struct timeval fiveSeconds = {5, 0};
    started.wait(&fiveSeconds);
}

void NetworkIntfMonitor::stopObserving() {
    {
        std::lock_guard<Mutex> guard(monitorMutex);
        if (!observing.load() && !isRunning()) return;
        observing.store(false);
        if (watch) watch->interrupt();
        requestStop();
    }
    // Joined outside the lock: the thread's callback may be on its way into this function.
    if (!isSelf()) Thread::wait();
}

void* NetworkIntfMonitor::run() {
    while (observing.load() && !isStopRequested()) {
        int changed = watch->waitForChange(-1);
        if (!observing.load() || isStopRequested()) break;
        if (changed < 0) {
            TLOG(logger, LL_ERROR, "link watch failed; no longer watching " << interfaceName);
            break;
        }
        if (changed > 0) interfaceChangedNotification();
    }
    return nullptr;
}

void NetworkIntfMonitor::interfaceChangedNotification() {
    std::lock_guard<Mutex> guard(changeMutex);
    if (!inactiveCallback) return;
    // A deleted interface (no longer listed) is as inactive as one that went down.
    if (watch->linkState(interfaceName) == ILinkWatch::LINK_ACTIVE) return;
    TLOG(logger, LL_NOTICE, "Primary interface not active");
    inactiveCallback();
}
