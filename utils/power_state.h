// Process-wide registry through which sleep and wake events reach registered listeners.
#pragma once

#include <vector>

#include "counted_ptr.h"
#include "utils/posix/mutex.h"

class IPowerMessageListener : public RefCount {
public:
    ~IPowerMessageListener() override {}
    virtual void onSuspend() = 0;
    virtual void onResume() = 0;
};

class IPowerState : public RefCount {
public:
    ~IPowerState() override {}
    virtual bool registerPowerStateChanges(IPowerMessageListener* listener) = 0;
};

// Enters itself in the registry when made and leaves it when destroyed; holds at most one listener.
class PowerState : public IPowerState {
public:
    PowerState();
    ~PowerState() override;

    // Replaces the listener (null clears it); true.
    bool registerPowerStateChanges(IPowerMessageListener* listener) override;

    // Call the listener of every registered object, in order of construction; true. Listeners
    // are called from a snapshot taken under the registry lock, so a listener may make, destroy
    // or re-register power-state objects.
    static bool onSuspend();
    static bool onResume();

private:
    CountedPtr<IPowerMessageListener> currentListener();
    static std::vector<CountedPtr<IPowerMessageListener>> snapshotListeners();

    Mutex mutex;
    CountedPtr<IPowerMessageListener> listener;
};
