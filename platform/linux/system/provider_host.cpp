/*
 * Runs a tunnel provider's lifecycle. start opens the TUN packet flow, clears leftover routes and
 * asks the provider to start. stop asks it to stop, and teardown closes the flow, removes routes
 * and settles waiting stop completions. Status, start and stop state and flow_ live under mutex_.
 * Status changes go through setStatus, which serializes observers. A stop that arrives during a
 * start is queued and replayed by endStart. Settings are applied on settingsQueue_, where a lost
 * device is reopened before new settings. Callbacks hold weak pointers, so once the host is gone
 * they do nothing or report an error.
 */
#include "platform/linux/system/provider_host.h"

#include <atomic>
#include <cerrno>
#include <exception>

#include "platform/linux/system/control_protocol.h"
#include "utils/exception.h"
#include "utils/log.h"

static LogSource logger("ProviderHost", nullptr);

const char* const ProviderHost::kErrorDomain = "com.velmora.skyvane.host";

// An out-of-range value falls through the switch to "invalid".
const char* tunnelStatusName(TunnelStatus status) {
    switch (status) {
        case TunnelStatus::Invalid: return "invalid";
        case TunnelStatus::Disconnected: return "disconnected";
        case TunnelStatus::Connecting: return "connecting";
        case TunnelStatus::Connected: return "connected";
        case TunnelStatus::Reasserting: return "reasserting";
        case TunnelStatus::Disconnecting: return "disconnecting";
    }
    return "invalid";
}

namespace {

// Errors the host raises itself carry kErrorDomain, an errno-style code and a "reason" entry.
ProviderError hostError(int code, const std::string& reason) {
    return ProviderError{ProviderHost::kErrorDomain, code, {{"reason", reason}}};
}

// Runs `fn` when the scope ends, or with OnThrow only when a throw ends it; in a scope a throw
// ends, a throw of `fn` is dropped.
class ScopeGuard {
public:
    enum When { Always, OnThrow };
    ScopeGuard(When when, std::function<void()> fn) : when_(when), fn_(std::move(fn)) {}
    // noexcept(false) lets fn_ throw out of a normal scope exit. Comparing uncaught_exceptions
    // with the count at construction tells a normal exit from unwinding. During unwinding a second
    // escaping exception would call std::terminate, hence the catch-all.
    ~ScopeGuard() noexcept(false) {
        if (std::uncaught_exceptions() == exceptions_) {
            if (when_ == Always) fn_();
            return;
        }
        try {
            fn_();
        } catch (...) {
        }
    }
    ScopeGuard(const ScopeGuard&) = delete;
    ScopeGuard& operator=(const ScopeGuard&) = delete;

private:
    When when_;
    std::function<void()> fn_;
    // Only the change in count matters, so a guard built while another exception is in flight
    // still works.
    int exceptions_ = std::uncaught_exceptions();
};

}  // namespace

std::shared_ptr<ProviderHost> ProviderHost::create(std::shared_ptr<TunnelProviderBase> provider,
                                                   const std::string& deviceName) {
    // Constructor exceptions become a null flow plus text, with the errno the exception carries
    // appended. start and reopenLostFlow then report the failure through their completions.
    FlowFactory factory = [](const std::string& device, std::string& error) -> std::shared_ptr<IPacketFlow> {
        try {
            return std::make_shared<TunPacketFlow>(device, TunPacketFlow::queuesForThisHost());
        } catch (const T::Exception& e) {
            error = e.what();
            if (e.getPreviousErrno() != 0) error += ": " + getErrnoString(e.getPreviousErrno());
        }
        return nullptr;
    };
    return std::make_shared<ProviderHost>(std::move(provider), factory, std::make_shared<NetworkSettings>(),
                                          deviceName);
}

ProviderHost::ProviderHost(std::shared_ptr<TunnelProviderBase> provider, FlowFactory flowFactory,
                           std::shared_ptr<INetworkSettingsApplier> settings, std::string deviceName)
    : provider_(std::move(provider)),
      flowFactory_(std::move(flowFactory)),
      settings_(std::move(settings)),
      deviceName_(std::move(deviceName)) {
    // The provider now forwards packetFlow, settings, reasserting and cancel calls here; the
    // destructor clears this again first.
    if (provider_) provider_->setHost(this);
}

ProviderHost::~ProviderHost() {
    if (provider_) provider_->setHost(nullptr);
    std::shared_ptr<IPacketFlow> flow;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Copied under the lock and closed outside it, since close joins reader threads.
        flow = flow_;
    }
    if (flow) flow->close();
}

bool ProviderHost::initProvider() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (initDone_) return true;
        // Set before init runs, so init runs at most once and later calls return true.
        initDone_ = true;
    }
    return provider_ && provider_->init();
}

void ProviderHost::setEndsAfterStop(bool ends) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Read by stopProvider: when set, the next stop also sets ending_, after which start refuses.
    endsAfterStop_ = ends;
}

void ProviderHost::setEnding() {
    std::lock_guard<std::mutex> lock(mutex_);
    ending_ = true;
}

TunnelStatus ProviderHost::status() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return status_;
}

void ProviderHost::addStatusObserver(StatusObserver observer) {
    std::lock_guard<std::mutex> guard(observerMutex_);
    observers_.push_back(std::move(observer));
}

std::shared_ptr<const TunnelNetworkSettings> ProviderHost::currentSettings() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return applied_;
}

void ProviderHost::setStatus(TunnelStatus status) {
    // observerMutex_ is taken before mutex_ and held through the callbacks. Two concurrent changes
    // therefore reach observers in the order they were stored, and a repeated status is never
    // reported. An observer must not call setStatus or addStatusObserver, which would lock
    // observerMutex_ again.
    std::lock_guard<std::mutex> guard(observerMutex_);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (status_ == status) return;
        status_ = status;
    }
    TLOG(logger, LL_INFO, "tunnel status: " << tunnelStatusName(status));
    for (const StatusObserver& observer : observers_) {
        try {
            observer(status);
        } catch (const std::exception& e) {
            TLOG(logger, LL_ERROR, "status observer threw: " << e.what());
        }
    }
}

// Only a host that is Disconnected or Invalid, with no start under way, may start; ending_ refuses
// with the control protocol's ending error. starting_ stays set until endStart, which each way of
// ending the start calls.
void ProviderHost::start(const TunnelStartOptions& options, ProviderCompletion completion) {
    if (!provider_) {
        if (completion) completion(hostError(ENOENT, "no provider"));
        return;
    }
    // Decided under the lock, answered after it: the tunnel's packets take the same lock.
    std::optional<ProviderError> refusal;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (ending_) {
            refusal = ProviderError{ControlProtocol::kErrorDomain, ControlProtocol::kEnding,
                                    {{"reason", "the agent is ending"}}};
        } else if (starting_ || (status_ != TunnelStatus::Disconnected && status_ != TunnelStatus::Invalid)) {
            refusal = hostError(EALREADY, "tunnel already started");
        } else {
            starting_ = true;
        }
    }
    if (refusal) {
        if (completion) completion(*refusal);
        return;
    }
    // Whoever ends the start first: the provider's answer, or a throw before it.
    auto ended = std::make_shared<std::atomic<bool>>(false);
    bool opened = false;
    // Fires only when a throw leaves start, for example from removeAll or the provider's start
    // call. opened is captured by reference, so it tells abandonStart whether flow_ had been set.
    // After a normal return the guard does nothing and the provider's completion finishes the
    // start.
    ScopeGuard failed(ScopeGuard::OnThrow, [this, ended, &opened] {
        if (!ended->exchange(true)) abandonStart(opened);
    });
    setStatus(TunnelStatus::Connecting);
    // The device first: while another agent holds it, its routes are not ours to remove.
    std::string error;
    std::shared_ptr<IPacketFlow> flow = openFlow(error);
    if (!flow) {
        // Set first, so a throw from setStatus or the completion below cannot also run
        // abandonStart; the guard still runs endStart.
        ended->store(true);
        TLOG(logger, LL_ERROR, "cannot open the packet flow: " << error);
        ScopeGuard end(ScopeGuard::Always, [this] { endStart(); });
        setStatus(TunnelStatus::Disconnected);
        if (completion) completion(hostError(EIO, "cannot open the tunnel device: " + error));
        return;
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        flow_ = flow;
    }
    opened = true;
    // Routes of a run that did not end cleanly go before anything else is set up.
    settings_->removeAll(deviceName_);
    std::weak_ptr<ProviderHost> weak = weak_from_this();
    provider_->startTunnelWithOptions(options, [weak, completion, ended](const std::optional<ProviderError>& err) {
        // If a throw already abandoned the start, a late answer is ignored, the caller's
        // completion included.
        if (ended->exchange(true)) return;  // the start has already failed
        auto self = weak.lock();
        ScopeGuard end(ScopeGuard::Always, [self] {
            if (self) self->endStart();
        });
        if (self) {
            if (err) {
                TLOG(logger, LL_ERROR, "provider refused the start: " << err->domain << " " << err->code);
                self->teardown();
            } else {
                bool connecting;
                {
                    std::lock_guard<std::mutex> lock(self->mutex_);
                    connecting = self->status_ == TunnelStatus::Connecting;
                }
                // Only Connecting becomes Connected. Status changed meanwhile, for example to
                // Disconnecting by a cancel, is kept.
                if (connecting) self->setStatus(TunnelStatus::Connected);
            }
        }
        if (completion) completion(err);
    });
}

void ProviderHost::abandonStart(bool opened) {
    // teardown also runs any stop waiters and sets Disconnected; the guard then replays stops
    // queued during the start.
    ScopeGuard end(ScopeGuard::Always, [this] { endStart(); });
    TLOG(logger, LL_ERROR, "the tunnel's start failed before the provider answered");
    // A device never opened is perhaps another agent's: its routes stay.
    if (opened) {
        teardown();
    } else {
        setStatus(TunnelStatus::Disconnected);
    }
}

// Clears starting_ and takes the stops queued during the start. They are replayed as one stop with
// the first queued reason, and its completion calls every queued completion. They are taken under
// the lock and stop is called after it, because stop takes mutex_ itself.
void ProviderHost::endStart() {
    std::vector<std::function<void()>> stops;
    TunnelStopReason reason;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        starting_ = false;
        stops.swap(stopsAfterStart_);
        reason = stopAfterStartReason_;
    }
    if (stops.empty()) return;
    TLOG(logger, LL_NOTICE, "a stop came while the tunnel was starting; stopping it now");
    stop(reason, [stops] {
        for (const auto& stopped : stops) {
            if (stopped) stopped();
        }
    });
}

std::shared_ptr<IPacketFlow> ProviderHost::openFlow(std::string& error) {
    std::shared_ptr<IPacketFlow> flow = flowFactory_(deviceName_, error);
    if (!flow) return nullptr;
    std::weak_ptr<ProviderHost> weak = weak_from_this();
    // Set before the flow is returned, so before any read starts, as IPacketFlow asks. It holds a
    // weak pointer so the flow does not keep the host alive.
    flow->setLostHandler([weak] {
        if (auto self = weak.lock()) self->flowLost();
    });
    return flow;
}

void ProviderHost::flowLost() {
    TLOG(logger, LL_ERROR, "tunnel device " << deviceName_ << " lost");
    // Traffic no longer passes the tunnel: no longer "connected" until the settings are applied
    // again on a fresh device (the provider's repair) or the tunnel stops.
    bool connected;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        connected = status_ == TunnelStatus::Connected;
    }
    // Only Connected moves to Reasserting; a loss while Connecting or Disconnecting leaves the
    // status alone.
    if (connected) setStatus(TunnelStatus::Reasserting);
}

// Stops during a start are queued for endStart, and an idle tunnel completes at once. A stop while
// Disconnecting only adds its completion to the waiters that teardown calls. The idle completion
// runs after the lock is released.
void ProviderHost::stop(TunnelStopReason reason, std::function<void()> completion) {
    bool idle = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // A start under way ends first: its provider must not be stopped before it has started.
        if (starting_) {
            if (stopsAfterStart_.empty()) stopAfterStartReason_ = reason;
            stopsAfterStart_.push_back(std::move(completion));
            return;
        }
        if (status_ == TunnelStatus::Disconnected || status_ == TunnelStatus::Invalid) {
            idle = true;
        } else if (status_ == TunnelStatus::Disconnecting) {
            if (completion) stopWaiters_.push_back(std::move(completion));
            return;
        }
    }
    if (idle) {
        if (completion) completion();
        return;
    }
    stopProvider(reason, std::move(completion));
}

// Also reached from cancelTunnelWithError, so it checks the state again itself. The first caller
// sets Disconnecting and asks the provider to stop; later callers before teardown only add their
// completions to stopWaiters_.
void ProviderHost::stopProvider(TunnelStopReason reason, std::function<void()> completion) {
    bool idle = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (status_ == TunnelStatus::Disconnected || status_ == TunnelStatus::Invalid) {
            idle = true;
        } else {
            if (completion) stopWaiters_.push_back(std::move(completion));
            if (status_ == TunnelStatus::Disconnecting) return;
            if (endsAfterStop_) ending_ = true;
        }
    }
    if (idle) {
        if (completion) completion();
        return;
    }
    setStatus(TunnelStatus::Disconnecting);
    std::weak_ptr<ProviderHost> weak = weak_from_this();
    provider_->stopTunnelWithReason(reason, [weak] {
        if (auto self = weak.lock()) self->teardown();
    });
}

// applied_ is cleared and the flow copied under mutex_, then the flow is closed outside it. close
// joins reader threads, and a reader running the lost handler takes mutex_ in flowLost. Waiters
// are collected after the routes are gone and run after status becomes Disconnected, so a stop
// completion sees the finished state.
void ProviderHost::teardown() {
    std::shared_ptr<IPacketFlow> flow;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        flow = flow_;
        applied_.reset();
    }
    if (flow) flow->close();
    int rc = settings_->removeAll(deviceName_);
    // A failed route removal only logs; the tunnel is still reported Disconnected.
    if (rc != 0) TLOG(logger, LL_WARN, "removing tunnel routes: " << getErrnoString(rc));
    std::vector<std::function<void()>> waiters;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        waiters.swap(stopWaiters_);
    }
    setStatus(TunnelStatus::Disconnected);
    for (auto& waiter : waiters) waiter();
}

void ProviderHost::message(const std::string& data,
                           std::function<void(const std::optional<std::string>&)> completion) {
    if (!provider_) {
        if (completion) completion(std::nullopt);
        return;
    }
    provider_->handleAppMessage(data, std::move(completion));
}

void ProviderHost::sleep(std::function<void()> completion) {
    if (!provider_) {
        if (completion) completion();
        return;
    }
    provider_->sleepWithCompletionHandler(std::move(completion));
}

void ProviderHost::wake() {
    if (provider_) provider_->wake();
}

std::shared_ptr<IPacketFlow> ProviderHost::packetFlow() {
    std::lock_guard<std::mutex> lock(mutex_);
    return flow_;
}

// Runs on settingsQueue_, and the completion is called from there. Settings are accepted only
// while a flow exists and status is Connecting, Connected or Reasserting. Non-null settings first
// replace a lost flow, while null removes every route of the device. applied_ records the settings
// only after a 0 result. If the queue refuses the task, the completion fails at once with
// ESHUTDOWN.
void ProviderHost::setTunnelNetworkSettings(std::shared_ptr<const TunnelNetworkSettings> settings,
                                            ProviderCompletion completion) {
    std::weak_ptr<ProviderHost> weak = weak_from_this();
    bool queued = settingsQueue_.async([weak, settings, completion] {
        auto self = weak.lock();
        if (!self) {
            if (completion) completion(hostError(ESHUTDOWN, "host gone"));
            return;
        }
        bool running;
        {
            std::lock_guard<std::mutex> lock(self->mutex_);
            running = self->flow_ && (self->status_ == TunnelStatus::Connecting ||
                                      self->status_ == TunnelStatus::Connected ||
                                      self->status_ == TunnelStatus::Reasserting);
        }
        if (!running) {
            if (completion) completion(hostError(ENOTCONN, "tunnel not running"));
            return;
        }
        // A failed reopen has already called the completion, so it returns without another call.
        if (settings && !self->reopenLostFlow(completion)) return;
        int rc = settings ? self->settings_->apply(self->deviceName_, *settings)
                          : self->settings_->removeAll(self->deviceName_);
        if (rc != 0) {
            if (completion) completion(hostError(rc, "network settings not applied: " + getErrnoString(rc)));
            return;
        }
        {
            std::lock_guard<std::mutex> lock(self->mutex_);
            self->applied_ = settings;
        }
        if (completion) completion(std::nullopt);
    });
    if (!queued && completion) completion(hostError(ESHUTDOWN, "host stopping"));
}

// Returns true when no flow was lost or the device opened again. The fresh flow replaces flow_
// before the lost one is closed outside mutex_. Status is not touched here; Reasserting lasts
// until setReasserting(false) or a stop.
bool ProviderHost::reopenLostFlow(const ProviderCompletion& completion) {
    std::shared_ptr<IPacketFlow> lost;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (flow_ && flow_->lost()) lost = flow_;
    }
    if (!lost) return true;
    std::string error;
    std::shared_ptr<IPacketFlow> fresh = openFlow(error);
    if (!fresh) {
        TLOG(logger, LL_ERROR, "cannot reopen the tunnel device: " << error);
        if (completion) completion(hostError(ENODEV, "cannot reopen the tunnel device: " + error));
        return false;
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        flow_ = fresh;
    }
    lost->close();
    TLOG(logger, LL_NOTICE, "tunnel device " << deviceName_ << " opened again");
    return true;
}

void ProviderHost::setReasserting(bool reasserting) {
    TunnelStatus next;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Only Connected and Reasserting switch into each other; any other status, or a repeated
        // call, changes nothing.
        if (reasserting && status_ == TunnelStatus::Connected) {
            next = TunnelStatus::Reasserting;
        } else if (!reasserting && status_ == TunnelStatus::Reasserting) {
            next = TunnelStatus::Connected;
        } else {
            return;
        }
    }
    setStatus(next);
}

void ProviderHost::cancelTunnelWithError(const std::optional<ProviderError>& error) {
    if (error) {
        TLOG(logger, LL_ERROR, "provider cancelled the tunnel: " << error->domain << " code " << error->code);
    } else {
        TLOG(logger, LL_NOTICE, "provider cancelled the tunnel");
    }
    std::weak_ptr<ProviderHost> weak = weak_from_this();
    // Posting the stop keeps stopProvider, and the provider's stopTunnelWithReason it calls, from
    // running inside the provider's own call. The reason is ProviderFailed, and no completion
    // waits.
    Dispatch::globalQueue().async([weak] {
        if (auto self = weak.lock()) self->stopProvider(TunnelStopReason::ProviderFailed, nullptr);
    });
}
