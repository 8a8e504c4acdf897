// Test doubles around the agent core: a host platform with fake interfaces and a fake link watch,
// an IPC server and class factory that record what the core sends, and a task queue whose
// delayed tasks wait for a fake clock.
#pragma once

#include <netinet/in.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "gateway_class_object.h"
#include "products/travo/ipc/iipc_server.h"
#include "products/travo/travo_platform.h"
#include "tests/support/fake_network_interface.h"
#include "utils/igateway_config.h"
#include "utils/task_queue.h"

namespace travotest {

// Polls cond every millisecond until it holds or timeout passes.
inline bool waitUntil(const std::function<bool()>& cond, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    // The deadline is fixed once on the steady clock; after it passes, false is returned without
    // checking cond again.
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (!cond()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// ---- link watch and platform -------------------------------------------------------------

class FakeLinkWatch : public ILinkWatch {
public:
    // State shared by the platform and every watch it creates. pendingChanges is one count for all
    // watches, so a change is consumed by whichever waiting watch takes it first: with two live
    // watches and one setLink, only one wait returns 1.
    struct Shared {
        std::mutex mutex;
        std::condition_variable changed;
        std::map<std::string, LinkState> links;
        int pendingChanges = 0;
        int watchesOpened = 0;
        int watchesLive = 0;
    };

    // watchesOpened only grows; watchesLive drops when a watch is destroyed, so tests can tell
    // watches made from watches still open.
    explicit FakeLinkWatch(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {
        std::lock_guard<std::mutex> guard(shared_->mutex);
        ++shared_->watchesOpened;
        ++shared_->watchesLive;
    }
    ~FakeLinkWatch() override {
        std::lock_guard<std::mutex> guard(shared_->mutex);
        --shared_->watchesLive;
    }

    // The timeout is ignored; the call blocks until a change is pending or this watch is
    // interrupted. Interruption is checked first, so an interrupted watch returns 0 even when
    // changes are pending.
    int waitForChange(int) override {
        std::unique_lock<std::mutex> lock(shared_->mutex);
        shared_->changed.wait(lock, [this]() { return interrupted_ || shared_->pendingChanges > 0; });
        if (interrupted_) return 0;
        --shared_->pendingChanges;
        return 1;
    }
    // interrupted_ is never reset, so every later wait on this watch returns 0 at once; it is read
    // and written under the shared mutex.
    void interrupt() override {
        std::lock_guard<std::mutex> guard(shared_->mutex);
        interrupted_ = true;
        shared_->changed.notify_all();
    }
    // An interface that setLink never named reports LINK_UNKNOWN.
    LinkState linkState(const std::string& ifname) override {
        std::lock_guard<std::mutex> guard(shared_->mutex);
        auto it = shared_->links.find(ifname);
        return it == shared_->links.end() ? LINK_UNKNOWN : it->second;
    }

private:
    std::shared_ptr<Shared> shared_;
    bool interrupted_ = false;
};

// A host with one physical interface "eth0" 192.168.1.10 behind 192.168.1.1; the interfaces it
// builds are FakeNetworkInterfaces, kept for the test to inspect.
class FakeTravoPlatform : public ITravoPlatform {
public:
    enum CreateMode { CREATE_OK, CREATE_INTERFACE_ERROR, CREATE_OTHER_ERROR };

    // Starts with eth0 active, matching primaryInterface and addresses.
    FakeTravoPlatform() { linkShared->links["eth0"] = ILinkWatch::LINK_ACTIVE; }

    // gateway is filled from defaultGateway even when hasDefaultGateway is false; only the return
    // value reports the missing gateway.
    bool getDefaultGateway(in_addr& gateway) override {
        std::lock_guard<std::mutex> guard(mutex);
        gateway = Ipv4Addr(defaultGateway);
        return hasDefaultGateway;
    }
    // An empty primaryInterface leaves the caller's ifname unchanged.
    void findPrimaryInterface(std::string& ifname) override {
        std::lock_guard<std::mutex> guard(mutex);
        if (!primaryInterface.empty()) ifname = primaryInterface;
    }
    // An interface with no entry in addresses yields a default-constructed Ipv4Addr.
    Ipv4Addr getInterfaceV4Address(const std::string& ifname) override {
        std::lock_guard<std::mutex> guard(mutex);
        auto it = addresses.find(ifname);
        return it == addresses.end() ? Ipv4Addr() : Ipv4Addr(it->second);
    }
    // activeInterface is empty by default, so this reports no active interface until a test sets
    // one.
    bool findActiveInterface(std::string& ifname, Ipv4Addr& address) override {
        std::lock_guard<std::mutex> guard(mutex);
        if (activeInterface.empty()) return false;
        ifname = activeInterface;
        address = Ipv4Addr(addresses[activeInterface]);
        return true;
    }
    std::unique_ptr<ILinkWatch> createLinkWatch() override { return std::make_unique<FakeLinkWatch>(linkShared); }

    std::shared_ptr<INetworkInterface> createRawInterface(const std::string& ifName, const Ipv4Addr& local,
                                                          const Ipv4Addr& gateway, const Ipv4Addr& kvsg,
                                                          uint16_t port) override {
        // Arguments, hook and mode are taken under the lock, but the hook runs after it is
        // released, so a hook may lock mutex itself. A hook that changes rawMode affects the next
        // call, not this one, because the mode was already copied.
        std::function<void()> hook;
        CreateMode mode;
        {
            std::lock_guard<std::mutex> guard(mutex);
            ++rawCreations;
            // Overwritten on every call, so it holds only the arguments of the last creation,
            // failed ones included.
            rawArgs = ifName + " " + local.to_string(true) + " " + gateway.to_string(true) + " " +
                      kvsg.to_string(true) + " " + std::to_string(port);
            hook = beforeRawCreate;
            mode = rawMode;
        }
        if (hook) hook();
        // A failed creation still counts in rawCreations but adds nothing to raws, so lastRaw
        // keeps returning the previous interface.
        if (mode == CREATE_INTERFACE_ERROR) T_THROW(INetworkInterface::Exception, "Could not create interface!");
        if (mode == CREATE_OTHER_ERROR) throw std::runtime_error("no capture device");
        auto raw = std::make_shared<FakeNetworkInterface>("", rawMtu);
        std::lock_guard<std::mutex> guard(mutex);
        raws.push_back(raw);
        return raw;
    }
    std::shared_ptr<INetworkInterface> createTunInterface(const std::string& name, const Ipv4Addr& address,
                                                          unsigned prefix, unsigned mtu,
                                                          const std::string& authHost) override {
        // Unlike createRawInterface there is no hook, and the whole call runs under the lock.
        std::lock_guard<std::mutex> guard(mutex);
        ++tunCreations;
        tunArgs = name + " " + address.to_string(true) + " " + std::to_string(prefix) + " " + std::to_string(mtu) +
                  " " + authHost;
        if (tunMode == CREATE_INTERFACE_ERROR) T_THROW(INetworkInterface::Exception, "Could not create interface!");
        if (tunMode == CREATE_OTHER_ERROR) throw std::runtime_error("no tunnel device");
        auto tun = std::make_shared<FakeNetworkInterface>(name, 0);
        tuns.push_back(tun);
        return tun;
    }

    // Sets the watched link's state and announces a change to every open watch.
    void setLink(const std::string& ifname, ILinkWatch::LinkState state) {
        // Link state uses the watches' shared mutex, not the platform's mutex.
        std::lock_guard<std::mutex> guard(linkShared->mutex);
        linkShared->links[ifname] = state;
        // One change per call, so one setLink wakes at most one waitForChange into returning 1.
        ++linkShared->pendingChanges;
        linkShared->changed.notify_all();
    }
    int liveWatches() {
        std::lock_guard<std::mutex> guard(linkShared->mutex);
        return linkShared->watchesLive;
    }
    int openedWatches() {
        std::lock_guard<std::mutex> guard(linkShared->mutex);
        return linkShared->watchesOpened;
    }
    // nullptr until a raw interface has been created.
    std::shared_ptr<FakeNetworkInterface> lastRaw() {
        std::lock_guard<std::mutex> guard(mutex);
        return raws.empty() ? nullptr : raws.back();
    }
    std::shared_ptr<FakeNetworkInterface> lastTun() {
        std::lock_guard<std::mutex> guard(mutex);
        return tuns.empty() ? nullptr : tuns.back();
    }

    // The public fields are the test's controls. mutex guards the ones the overrides read; the
    // counters are atomic so tests can read them without the lock.
    std::mutex mutex;
    bool hasDefaultGateway = true;
    std::string defaultGateway = "192.168.1.1";
    std::string primaryInterface = "eth0";
    std::map<std::string, std::string> addresses = {{"eth0", "192.168.1.10"}};
    std::string activeInterface;
    CreateMode rawMode = CREATE_OK;
    CreateMode tunMode = CREATE_OK;
    uint32_t rawMtu = 1500;
    std::function<void()> beforeRawCreate;
    std::atomic<int> rawCreations{0};
    std::atomic<int> tunCreations{0};
    std::string rawArgs;
    std::string tunArgs;
    std::vector<std::shared_ptr<FakeNetworkInterface>> raws;
    std::vector<std::shared_ptr<FakeNetworkInterface>> tuns;
    // Given to every FakeLinkWatch; a watch keeps it alive even after the platform is gone.
    std::shared_ptr<FakeLinkWatch::Shared> linkShared = std::make_shared<FakeLinkWatch::Shared>();
};

// ---- IPC server and class factory ----------------------------------------------------------

// Records what is sent through it, in order: "state:N", "tray:WORD", "response:TEXT", "diag:TEXT",
// "display:TITLE|BODY".
class FakeIpcServer : public IIpcServer {
public:
    // The listener is only stored; nothing here calls it.
    void setIpcListener(IpcListener* l) override { listener = l; }
    bool Start() override {
        running = true;
        ++starts;
        return true;
    }
    bool Stop() override {
        running = false;
        ++stops;
        return true;
    }
    bool Running() override { return running.load(); }
    bool sendTrayCommand(const std::string& command) override { return record("tray:" + command); }
    bool sendTrayCommandResponse(const std::string& response) override { return record("response:" + response); }
    bool sendTrayDiagnostics(const std::string& data) override { return record("diag:" + data); }
    // The address and port are dropped; only the fact of the call is recorded.
    bool sendServerInfo(const char*, unsigned short) override { return record("serverinfo"); }
    bool sendDisplayMessage(const char* title, const char* body, MESSAGE_TYPE, int) override {
        std::lock_guard<std::mutex> guard(mutex);
        // displaySends counts only while displayFailAt is set, because of the short circuit. With
        // displayFailAt 1, the first display is recorded, the second returns false and is not
        // recorded, and the third is recorded again.
        if (displayFailAt >= 0 && displaySends++ == displayFailAt) return false;
        events_.push_back(std::string("display:") + title + "|" + body);
        return true;
    }
    bool sendStateInfo(int state) override { return record("state:" + std::to_string(state)); }
    std::string& getConnectionId() override { return connectionId; }

    // Returns a copy, so callers can iterate while other threads keep recording.
    std::vector<std::string> events() {
        std::lock_guard<std::mutex> guard(mutex);
        return events_;
    }
    // Only the events that start with prefix, with the prefix removed.
    std::vector<std::string> events(const std::string& prefix) {
        std::vector<std::string> out;
        for (const std::string& e : events())
            if (e.compare(0, prefix.size(), prefix) == 0) out.push_back(e.substr(prefix.size()));
        return out;
    }
    // Needs an exact match of the whole event text, prefix included.
    bool has(const std::string& event) {
        auto all = events();
        return std::find(all.begin(), all.end(), event) != all.end();
    }
    void clear() {
        std::lock_guard<std::mutex> guard(mutex);
        events_.clear();
    }

    std::atomic<bool> running{false};
    std::atomic<int> starts{0};
    std::atomic<int> stops{0};
    IpcListener* listener = nullptr;
    int displayFailAt = -1;  // index of the display send that fails; -1: none
    int displaySends = 0;

private:
    bool record(const std::string& event) {
        std::lock_guard<std::mutex> guard(mutex);
        events_.push_back(event);
        return true;
    }
    std::mutex mutex;
    std::vector<std::string> events_;
    std::string connectionId = "fake";
};

// A configuration store that keeps its values in memory, or throws on every write.
class FakeGatewayConfig : public IGatewayConfig {
public:
    // One Values object is shared by every config the factory makes, so a value written through
    // one config is read through another and can be inspected by the test.
    struct Values {
        std::mutex mutex;
        std::map<std::string, std::string> values;
        bool failWrites = false;
    };
    explicit FakeGatewayConfig(std::shared_ptr<Values> values) : values_(std::move(values)) {}
    void getValue(const char* key, std::string& out) override {
        std::lock_guard<std::mutex> guard(values_->mutex);
        auto it = values_->values.find(key);
        // A missing key throws, as the interface's Exception, instead of leaving out unchanged.
        if (it == values_->values.end()) T_THROW(IGatewayConfig::Exception, "Key not found");
        out = it->second;
    }
    void setValue(const char* key, const char* value) override {
        std::lock_guard<std::mutex> guard(values_->mutex);
        // failWrites blocks only setValue; deleteValue still erases.
        if (values_->failWrites) T_THROW(IGatewayConfig::Exception, "store not writable");
        values_->values[key] = value;
    }
    void deleteValue(const char* key) override {
        std::lock_guard<std::mutex> guard(values_->mutex);
        values_->values.erase(key);
    }
    // Every subkey request yields an empty pointer.
    void openSubkey(const char*, std::shared_ptr<IGatewayConfig>& out) override { out.reset(); }
    T::JsonWrapper& toJson(T::JsonWrapper& j) override { return j; }

private:
    std::shared_ptr<Values> values_;
};

// Hands out the one FakeIpcServer for every IPC request and records the port and address of the
// last one. Each config request gets a new FakeGatewayConfig over the shared Values, and its flag
// is appended to configFlags in call order.
class FakeClassFactory : public IGatewayClassFactory {
public:
    bool CreateObject(std::shared_ptr<IRouteManager>&) override { return false; }
    bool CreateObject(std::shared_ptr<IPlatformInformation>&) override { return false; }
    bool CreateObject(std::shared_ptr<IIpcServer>& out, uint16_t port, std::string address) override {
        ipcPort = port;
        ipcAddress = address;
        out = server;
        return true;
    }
    bool CreateObject(std::shared_ptr<IGatewayConfig>& out, bool flag) override {
        configFlags.push_back(flag);
        out = std::make_shared<FakeGatewayConfig>(config);
        return true;
    }
    void reset() override { ++resets; }

    std::shared_ptr<FakeIpcServer> server = std::make_shared<FakeIpcServer>();
    std::shared_ptr<FakeGatewayConfig::Values> config = std::make_shared<FakeGatewayConfig::Values>();
    uint16_t ipcPort = 0;
    std::string ipcAddress;
    std::vector<bool> configFlags;
    std::atomic<int> resets{0};
};

// ---- clock and task queue -------------------------------------------------------------------

// Microseconds that move only when the test says so.
class FakeClock {
public:
    int64_t now() const { return micros.load(); }
    // Milliseconds become microseconds: advanceMs(250) adds 250000.
    void advanceMs(int64_t ms) { micros.fetch_add(ms * 1000); }
    // The function captures this, so the clock must outlive every copy of it.
    std::function<int64_t()> function() {
        return [this]() { return now(); };
    }
    std::atomic<int64_t> micros{1000000000000LL};
};

// Tasks without delay (and short retries of at most 100 ms) run at once on the global queue;
// longer delays wait until the fake clock has passed them and release() is called.
class ManualTaskQueue : public TaskQueue::Queue {
public:
    // inner_ is a real queue that runs the dispatched tasks; clock_ must outlive this queue.
    explicit ManualTaskQueue(FakeClock& clock) : clock_(clock), inner_(TaskQueue::CreateTaskQueue()) {}
    // Waits for the tasks under way; held ones are dropped.
    ~ManualTaskQueue() override {
        // Tasks already dispatched are waited for (up to settle's timeout); held ones are released
        // without running.
        settle();
        std::lock_guard<std::mutex> guard(mutex_);
        held_.clear();
    }

    bool Enqueue(CountedPtr<TaskQueue::Task> task, unsigned int delayMs) override {
        // The delay is ignored up to 100 ms: a task at 100 ms runs now, while one at 101 ms is
        // held until the fake clock passes it.
        if (delayMs <= 100) {
            dispatch(task);
            return true;
        }
        std::lock_guard<std::mutex> guard(mutex_);
        // Due time in fake microseconds: with delayMs 500 it is now + 500000.
        held_.push_back({clock_.now() + static_cast<int64_t>(delayMs) * 1000, task});
        return true;
    }
    // Tasks of this kind are refused.
    bool Enqueue(std::shared_ptr<TaskQueue::TaskNoRef>, unsigned int) override { return false; }
    // Held tasks do not make the queue busy.
    bool isIdle() override { return pending_.load() == 0; }

    // Advances the clock and runs every held task now due, in due order.
    void advanceMs(int64_t ms) {
        // The clock moves first, so the due check uses the new time.
        clock_.advanceMs(ms);
        std::vector<Held> due;
        {
            std::lock_guard<std::mutex> guard(mutex_);
            // stable_sort keeps enqueue order among tasks due at the same time. With tasks held at
            // 150 and 200 ms, advanceMs(180) dispatches only the first, and heldDelaysMs then
            // gives [20].
            std::stable_sort(held_.begin(), held_.end(),
                             [](const Held& a, const Held& b) { return a.due < b.due; });
            auto it = held_.begin();
            while (it != held_.end() && it->due <= clock_.now()) {
                due.push_back(*it);
                it = held_.erase(it);
            }
        }
        // The lock is released before dispatch, so tasks handed to the inner queue can call
        // Enqueue, which takes mutex_.
        for (Held& h : due) dispatch(h.task);
    }
    // Waits until no task runs or waits to run (held ones aside).
    bool settle(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        // Counts only dispatched tasks; held tasks never keep this from returning true.
        return waitUntil([this]() { return pending_.load() == 0; }, timeout);
    }
    // Delays of the held tasks, in milliseconds from now.
    std::vector<int64_t> heldDelaysMs() {
        std::lock_guard<std::mutex> guard(mutex_);
        std::vector<int64_t> out;
        // Integer division truncates: 20500 microseconds left report as 20.
        for (const Held& h : held_) out.push_back((h.due - clock_.now()) / 1000);
        return out;
    }

private:
    struct Held {
        int64_t due;
        CountedPtr<TaskQueue::Task> task;
    };
    // Wraps each dispatched task so pending_ drops after it runs, even when it throws; exceptions
    // are swallowed.
    class Counted : public TaskQueue::Task {
    public:
        Counted(CountedPtr<TaskQueue::Task> task, std::atomic<int>& pending) : task_(task), pending_(pending) {}
        int run() override {
            try {
                task_->run();
            } catch (...) {
            }
            // The wrapped task's reference is dropped before the count falls, so once settle sees
            // zero this wrapper no longer holds the task.
            task_ = nullptr;
            pending_.fetch_sub(1);
            return 0;
        }

    private:
        CountedPtr<TaskQueue::Task> task_;
        std::atomic<int>& pending_;
    };
    void dispatch(const CountedPtr<TaskQueue::Task>& task) {
        // The count rises before the task reaches the inner queue, so isIdle cannot see zero
        // between dispatch and run.
        pending_.fetch_add(1);
        inner_->Enqueue(CountedPtr<TaskQueue::Task>(new Counted(task, pending_)), 0);
    }

    FakeClock& clock_;
    CountedPtr<TaskQueue::Queue> inner_;
    std::mutex mutex_;
    std::vector<Held> held_;
    std::atomic<int> pending_{0};
};

}  // namespace travotest
