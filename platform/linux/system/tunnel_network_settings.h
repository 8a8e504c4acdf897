// The tunnel's network settings as the provider hands them over: address and mask, routes into
// and around the tunnel, DNS and MTU (what the platform's packet-tunnel settings object carries).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

struct TunnelIPv4Route {
    std::string destination;  // dotted text; "0.0.0.0" with mask "0.0.0.0" is the default route
    std::string subnetMask;

    static TunnelIPv4Route defaultRoute() { return {"0.0.0.0", "0.0.0.0"}; }
    bool isDefault() const { return destination == "0.0.0.0" && subnetMask == "0.0.0.0"; }
    bool operator==(const TunnelIPv4Route& o) const {
        return destination == o.destination && subnetMask == o.subnetMask;
    }
};

struct TunnelIPv4Settings {
    std::vector<std::string> addresses;
    std::vector<std::string> subnetMasks;
    std::vector<TunnelIPv4Route> includedRoutes;
    // Unset when nothing is excluded.
    std::optional<std::vector<TunnelIPv4Route>> excludedRoutes;
};

struct TunnelDNSSettings {
    std::vector<std::string> servers;
    std::vector<std::string> matchDomains;
};

struct TunnelNetworkSettings {
    explicit TunnelNetworkSettings(std::string remoteAddress = std::string())
        : tunnelRemoteAddress(std::move(remoteAddress)) {}

    std::string tunnelRemoteAddress;
    std::optional<TunnelIPv4Settings> ipv4Settings;
    // Only "none" is supported here: the device gets IPv6 turned off.
    bool hasIPv6Settings = false;
    std::optional<TunnelDNSSettings> dnsSettings;
    std::optional<uint32_t> mtu;
};
