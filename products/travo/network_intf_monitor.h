// NetworkIntfMonitor: watches the link of the core's primary interface on a thread of its own
// and asks the core for a repair when that link becomes inactive.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "products/travo/travo_platform.h"
#include "utils/posix/mutex.h"
#include "utils/posix/thread.h"

class tTravo;

class NetworkIntfMonitor : public Thread {
public:
    NetworkIntfMonitor();
    // Stops and joins the thread.
    ~NetworkIntfMonitor() override;

    // Watches the owner's primary interface (its name is taken now) and calls the owner's
    // networkInterfaceNotActive when the link goes down.
    void startObserving(tTravo* owner);
    // The same with the parts given: onInactive runs on the monitor thread.
    void startObserving(const std::string& ifname, const std::shared_ptr<ITravoPlatform>& platform,
                        std::function<void()> onInactive);
    // Ends the watch and joins the thread, unless called on the monitor thread itself (the
    // thread then ends when the callback returns).
    void stopObserving();

    bool isObserving() const { return observing.load(); }
    const std::string& getInterfaceName() const { return interfaceName; }

    void* run() override;

private:
    // One link change: reads the watched link's state and reports an inactive link.
    void interfaceChangedNotification();

    Mutex monitorMutex;  // guards the fields below and the start and stop steps
    std::atomic<bool> observing{false};
    std::unique_ptr<ILinkWatch> watch;
    std::string interfaceName;
    std::function<void()> inactiveCallback;
};
