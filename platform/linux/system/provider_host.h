// The host that runs a packet-tunnel provider in place of the operating system: it owns the
// packet flow and the settings applier, calls the provider's entry points and keeps the status.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/linux/system/network_settings.h"
#include "platform/linux/system/provider_base.h"
#include "utils/linux/dispatch.h"

enum class TunnelStatus { Invalid, Disconnected, Connecting, Connected, Reasserting, Disconnecting };

// "invalid", "disconnected", "connecting", "connected", "reasserting", "disconnecting".
const char* tunnelStatusName(TunnelStatus status);

class ProviderHost : public IProviderHost, public std::enable_shared_from_this<ProviderHost> {
public:
    // Opens the packet flow of one tunnel run; null with `error` set when it cannot.
    using FlowFactory = std::function<std::shared_ptr<IPacketFlow>(const std::string& device, std::string& error)>;
    using StatusObserver = std::function<void(TunnelStatus)>;

    static const char* const kErrorDomain;  // "com.velmora.skyvane.host"

    // The real host: a TUN device named deviceName and settings over rtnetlink.
    static std::shared_ptr<ProviderHost> create(std::shared_ptr<TunnelProviderBase> provider,
                                                const std::string& deviceName);
    ProviderHost(std::shared_ptr<TunnelProviderBase> provider, FlowFactory flowFactory,
                 std::shared_ptr<INetworkSettingsApplier> settings, std::string deviceName);
    ~ProviderHost() override;

    // Calls the provider's init once; false when it refused.
    bool initProvider();

    // The process ends once a started provider's tunnel has been stopped. From that stop on (or
    // from setEnding) every start is refused with ControlProtocol::kEnding: nothing here would
    // carry it out. Off by default.
    void setEndsAfterStop(bool ends);
    // The process is ending: later starts are refused as above.
    void setEnding();

    // Entry points of the tunnel control. Completions run on a host thread.
    void start(const TunnelStartOptions& options, ProviderCompletion completion);
    void stop(TunnelStopReason reason, std::function<void()> completion);
    void message(const std::string& data, std::function<void(const std::optional<std::string>&)> completion);
    void sleep(std::function<void()> completion);
    void wake();

    TunnelStatus status() const;
    // Observers see every change of status, in order, outside the host's lock.
    void addStatusObserver(StatusObserver observer);
    // The settings last applied successfully (null when none).
    std::shared_ptr<const TunnelNetworkSettings> currentSettings() const;

    // IProviderHost
    std::shared_ptr<IPacketFlow> packetFlow() override;
    void setTunnelNetworkSettings(std::shared_ptr<const TunnelNetworkSettings> settings,
                                  ProviderCompletion completion) override;
    void setReasserting(bool reasserting) override;
    void cancelTunnelWithError(const std::optional<ProviderError>& error) override;

private:
    void setStatus(TunnelStatus status);
    // Closes the flow and removes routes and DNS, then reports Disconnected.
    void teardown();
    void stopProvider(TunnelStopReason reason, std::function<void()> completion);
    // The start has answered: a stop that came meanwhile is carried out now.
    void endStart();
    // A start that threw before its provider answered: what it set up goes (the device when
    // `opened`), and it ends.
    void abandonStart(bool opened);
    // The packet flow of the device, told to report its loss here; null with `error` set.
    std::shared_ptr<IPacketFlow> openFlow(std::string& error);
    void flowLost();
    // Before settings are applied: a lost device is opened afresh. False (completion called with
    // the error) when it cannot be.
    bool reopenLostFlow(const ProviderCompletion& completion);

    std::shared_ptr<TunnelProviderBase> provider_;
    FlowFactory flowFactory_;
    std::shared_ptr<INetworkSettingsApplier> settings_;
    std::string deviceName_;

    mutable std::mutex mutex_;
    TunnelStatus status_ = TunnelStatus::Disconnected;
    std::shared_ptr<IPacketFlow> flow_;
    std::shared_ptr<const TunnelNetworkSettings> applied_;
    std::vector<std::function<void()>> stopWaiters_;
    // From a start's check until its provider has answered; a stop waits for that.
    bool starting_ = false;
    std::vector<std::function<void()>> stopsAfterStart_;
    TunnelStopReason stopAfterStartReason_ = TunnelStopReason::None;
    bool initDone_ = false;
    bool endsAfterStop_ = false;
    bool ending_ = false;

    std::mutex observerMutex_;  // held while observers run, so changes arrive in order
    std::vector<StatusObserver> observers_;

    // Settings are applied one at a time, in the order asked.
    Dispatch::SerialQueue settingsQueue_{"com.velmora.skyvane.host.settings"};
};
