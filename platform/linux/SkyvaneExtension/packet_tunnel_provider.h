// PacketTunnelProvider: the agent's packet-tunnel provider. Sets up logging and the working folder,
// runs the agent core on its own queue, feeds it the start options, stops it with the tunnel.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "platform/linux/system/provider_base.h"
#include "utils/linux/dispatch.h"
#include "utils/tjson.h"

class NetMonitor;

// The agent core as the provider drives it; the real one is service_main and getTravoObject.
class IProviderCore {
public:
    virtual ~IProviderCore() = default;
    // Runs the core until it has stopped (service_main with a null argument).
    virtual int serviceMain() = 0;
    virtual bool exists() = 0;
    // Each returns false when no core exists.
    virtual bool stop() = 0;
    virtual bool setKelvoAuthConfig(const T::JsonWrapper& config) = 0;
    virtual bool setDiagnosticData(const T::JsonWrapper& data) = 0;
    virtual bool trayCommand(const std::string& command) = 0;
};
std::shared_ptr<IProviderCore> defaultProviderCore();

// Ends the process with the status once the log has handed its sinks every line queued so far,
// waiting at most 2 s for them.
[[noreturn]] void exitProcessWithLog(int status);

// What the provider does to the process and how long it waits; tests shorten and observe.
struct ProviderEnvironment {
    // Ends the process once the core has stopped (exit status 0).
    std::function<void(int status)> exitProcess;
    // The agent's working folder (log folder, made current by init).
    std::string logFolder;
    // init attaches the rolling file log.
    bool manageLogging = true;
    unsigned optionsDelayMs = 1000;
    unsigned messageDelayMs = 2000;
    unsigned wifiCheckDelayMs = 30000;
    // How long options and a stop wait for a core that does not exist yet, and how often they look.
    unsigned coreWaitMs = 30000;
    unsigned corePollMs = 200;
    // Where the provider-message values are kept (a property list); empty: not kept.
    std::string defaultsPath;
    std::function<unsigned()> countDefaultRoutes;

    static ProviderEnvironment standard();
};

class PacketTunnelProvider : public TunnelProviderBase, public std::enable_shared_from_this<PacketTunnelProvider> {
public:
    static const char* const kErrorDomain;  // "com.velmora.skyvane.agent.extension"

    explicit PacketTunnelProvider(std::shared_ptr<IProviderCore> core = defaultProviderCore(),
                                  ProviderEnvironment environment = ProviderEnvironment::standard());
    // dealloc: clears reachability and ptp.
    ~PacketTunnelProvider() override;

    bool init() override;
    void startTunnelWithOptions(const TunnelStartOptions& options, ProviderCompletion completion) override;
    void stopTunnelWithReason(TunnelStopReason reason, std::function<void()> completion) override;
    void handleAppMessage(const std::string& message,
                          std::function<void(const std::optional<std::string>&)> completion) override;
    void sleepWithCompletionHandler(std::function<void()> completion) override;
    void wake() override;

    // Wi-Fi checking, used by the tunnel interface after it applied its settings.
    virtual bool isPrimaryInterfaceWiFi();
    virtual void startWiFiInternetChecking();
    void queueWiFiCheck();
    void stopWiFiInternetChecking();

    std::shared_ptr<NetMonitor> reachability() const;
    void setReachability(std::shared_ptr<NetMonitor> monitor);
    int defaultRoutesCount() const { return defaultRoutesCount_.load(); }
    bool wifiCheck() const { return wifiCheck_.load(); }
    // A stop that arrived before the core existed and waits for it.
    bool stopPending() const { return stopPending_.load(); }

private:
    void applyOptions(std::shared_ptr<const TunnelStartOptions> options, unsigned waitedMs);
    void deliverStop(unsigned waitedMs);
    void processMessage(const std::string& message);
    void storeDefaults(const std::string& username, const std::string& userDirectory);
    void runWiFiCheck(uint64_t chain);

    std::shared_ptr<IProviderCore> core_;
    ProviderEnvironment env_;
    std::unique_ptr<Dispatch::SerialQueue> queue_;
    std::atomic<bool> wifiCheck_{false};
    std::atomic<int> defaultRoutesCount_{0};
    std::atomic<uint64_t> wifiChain_{0};
    std::atomic<bool> stopPending_{false};
    mutable std::mutex reachabilityMutex_;
    std::shared_ptr<NetMonitor> reachability_;
};

// The running provider; set by startTunnelWithOptions, cleared when the provider goes.
extern std::atomic<PacketTunnelProvider*> ptp;

// Logs the callback's signature at DEBUG; returns no data. Never registered.
void* callback(void* port, int32_t messageId, const void* data, void* info);
