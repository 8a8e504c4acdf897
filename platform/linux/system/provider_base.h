// The packet-tunnel provider base: what the provider may ask of its host (packet flow, network
// settings, reasserting, cancel) and the entry points the host calls on it.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "platform/linux/system/packet_flow.h"
#include "platform/linux/system/tunnel_network_settings.h"

// An error as the tunnel machinery reports it: domain, code and a text dictionary.
struct ProviderError {
    std::string domain;
    int code = 0;
    std::map<std::string, std::string> userInfo;
};

using ProviderCompletion = std::function<void(const std::optional<ProviderError>& error)>;
// Tunnel start options: absent (nil) or a dictionary of texts.
using TunnelStartOptions = std::optional<std::map<std::string, std::string>>;

// Reasons the host gives to stopTunnelWithReason.
enum class TunnelStopReason : int { None = 0, UserInitiated = 1, ProviderFailed = 2, ProviderDisabled = 5 };

// The host side, as the provider sees it.
class IProviderHost {
public:
    virtual ~IProviderHost() = default;
    virtual std::shared_ptr<IPacketFlow> packetFlow() = 0;
    // Applies (or, given null, removes) the settings; the completion runs later on a host queue.
    virtual void setTunnelNetworkSettings(std::shared_ptr<const TunnelNetworkSettings> settings,
                                          ProviderCompletion completion) = 0;
    virtual void setReasserting(bool reasserting) = 0;
    // Ends the tunnel from the provider's side; the host then stops the provider.
    virtual void cancelTunnelWithError(const std::optional<ProviderError>& error) = 0;
};

class TunnelProviderBase {
public:
    virtual ~TunnelProviderBase() = default;

    // Entry points called by the host.
    virtual bool init() { return true; }
    virtual void startTunnelWithOptions(const TunnelStartOptions& options, ProviderCompletion completion) = 0;
    virtual void stopTunnelWithReason(TunnelStopReason reason, std::function<void()> completion) = 0;
    // The completion gets the response data, or none.
    virtual void handleAppMessage(const std::string& message,
                                  std::function<void(const std::optional<std::string>&)> completion) {
        (void)message;
        if (completion) completion(std::nullopt);
    }
    virtual void sleepWithCompletionHandler(std::function<void()> completion) {
        if (completion) completion();
    }
    virtual void wake() {}

    // What the provider asks of its host; harmless (null flow, error completion) without one.
    std::shared_ptr<IPacketFlow> packetFlow() const;
    void setTunnelNetworkSettings(std::shared_ptr<const TunnelNetworkSettings> settings,
                                  ProviderCompletion completion);
    void setReasserting(bool reasserting);
    bool isReasserting() const { return reasserting_.load(); }
    void cancelTunnelWithError(const std::optional<ProviderError>& error);

    // Set by the host before it calls any entry point, cleared when it lets the provider go.
    void setHost(IProviderHost* host) { host_.store(host); }

private:
    std::atomic<IProviderHost*> host_{nullptr};
    std::atomic<bool> reasserting_{false};
};
