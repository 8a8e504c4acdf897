// Applies the tunnel's network settings to the TUN device over rtnetlink (link, MTU, address,
// the two /1 routes, excluded host routes via the physical gateway) and removes our routes again.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/linux/system/tunnel_network_settings.h"
#include "utils/linux/netlink.h"

namespace Netlink {
class IDumpSource;
}

// rtm_protocol of every route we add; routes carrying it are ours to remove.
constexpr uint8_t kTunnelRouteProtocol = 147;

// The rtnetlink requests that put the settings on device ifindex, in order. physicalDefault is the
// host's default route (excluded routes go via its gateway and device); without one, excluded
// routes are left out. False with `error` set when the settings are not usable.
bool buildSettingsRequests(const TunnelNetworkSettings& settings, int ifindex,
                           const Netlink::Route* physicalDefault,
                           std::vector<std::vector<uint8_t>>& requests, std::string& error);

// The IPv4 routes the settings ask for (included ones on the device, excluded ones via the gateway).
std::vector<Netlink::Route> desiredRoutes(const TunnelNetworkSettings& settings, int ifindex,
                                          const Netlink::Route* physicalDefault);

// Deletion requests for every route in `routes` that carries our protocol and is not in `keep`.
std::vector<std::vector<uint8_t>> buildOwnRouteRemovals(const std::vector<Netlink::Route>& routes,
                                                        const std::vector<Netlink::Route>& keep = {});

// Where DNS settings go: the resolver service's per-link DNS when it runs, otherwise only recorded.
class IDnsConfigurator {
public:
    virtual ~IDnsConfigurator() = default;
    // True when applied or recorded; false when the resolver service refused them.
    virtual bool apply(const std::string& ifname, const TunnelDNSSettings& dns) = 0;
    virtual void revert(const std::string& ifname) = 0;
};

// systemd-resolved through resolvectl (argument vector, routing domain "~." unless match domains
// are given) when it runs; otherwise the servers are logged and kept.
class ResolverDnsConfigurator : public IDnsConfigurator {
public:
    bool apply(const std::string& ifname, const TunnelDNSSettings& dns) override;
    void revert(const std::string& ifname) override;
    // The servers recorded by the last apply (also when the resolver service took them).
    std::vector<std::string> recordedServers() const { return recorded_; }
    static bool resolverServiceRuns();

private:
    std::vector<std::string> recorded_;
    bool appliedToResolver_ = false;
};

// The kernel side of applying settings; the real one talks rtnetlink, tests record.
class INetworkSettingsApplier {
public:
    virtual ~INetworkSettingsApplier() = default;
    // Puts the settings on the device. 0 or the errno of the first refused step.
    virtual int apply(const std::string& ifname, const TunnelNetworkSettings& settings) = 0;
    // Removes every route with our protocol (also those left by a crashed run) and reverts DNS.
    virtual int removeAll(const std::string& ifname) = 0;
};

class NetworkSettings : public INetworkSettingsApplier {
public:
    explicit NetworkSettings(std::shared_ptr<IDnsConfigurator> dns = nullptr);
    int apply(const std::string& ifname, const TunnelNetworkSettings& settings) override;
    int removeAll(const std::string& ifname) override;

private:
    std::shared_ptr<IDnsConfigurator> dns_;
};
