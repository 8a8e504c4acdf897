/*
 * Keeps every live PowerState in one process-wide list under a registry lock, and fans suspend and
 * resume out to each object's listener. The registry lock is always taken before an object's own
 * lock, never the reverse. Listeners are called with no lock held.
 */
#include "utils/power_state.h"

#include <list>
#include <mutex>
#include <vector>

namespace {

// Built on first use and never destroyed, so objects destroyed late at exit still find it.
struct Registry {
    Mutex powerStateListMutex;
    std::list<PowerState*> powerStateList;
};

Registry& registry() {
    static Registry* r = new Registry();
    return *r;
}

}  // namespace

PowerState::PowerState() {
    Registry& r = registry();
    std::lock_guard<Mutex> lock(r.powerStateListMutex);
    r.powerStateList.push_back(this);
}

PowerState::~PowerState() {
    Registry& r = registry();
    {
        std::lock_guard<Mutex> lock(r.powerStateListMutex);
        // Leaving the list first means no later snapshot can reach this object while its listener
        // is being cleared.
        r.powerStateList.remove(this);
    }
    listener = nullptr;
}

bool PowerState::registerPowerStateChanges(IPowerMessageListener* newListener) {
    CountedPtr<IPowerMessageListener> old;
    {
        std::lock_guard<Mutex> lock(mutex);
        old = listener;
        listener = newListener;
    }
    return true;  // the old listener is released outside the lock
}

CountedPtr<IPowerMessageListener> PowerState::currentListener() {
    std::lock_guard<Mutex> lock(mutex);
    return listener;
}

std::vector<CountedPtr<IPowerMessageListener>> PowerState::snapshotListeners() {
    std::vector<CountedPtr<IPowerMessageListener>> listeners;
    Registry& r = registry();
    std::lock_guard<Mutex> lock(r.powerStateListMutex);
    for (PowerState* p : r.powerStateList) {
        // The counted references keep each listener alive through the calls below, even if its
        // PowerState is destroyed meanwhile.
        if (auto l = p->currentListener()) {
            listeners.push_back(l);
        }
    }
    return listeners;
}

bool PowerState::onSuspend() {
    for (const auto& l : snapshotListeners()) {
        l->onSuspend();
    }
    return true;
}

bool PowerState::onResume() {
    for (const auto& l : snapshotListeners()) {
        l->onResume();
    }
    return true;
}
