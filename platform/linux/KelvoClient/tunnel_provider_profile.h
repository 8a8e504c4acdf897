// The VPN profile of the application: the tunnel-provider protocol and the profile that names it,
// their JSON form in the profile store, and the status values of a profile's connection.
#pragma once

#include <jsoncpp/json/json.h>

#include <optional>
#include <string>

// The status of a profile's connection, with the values of the platform type it stands for.
enum class NEVPNStatus : int {
    Invalid = 0,
    Disconnected = 1,
    Connecting = 2,
    Connected = 3,
    Reasserting = 4,
    Disconnecting = 5,
};

// "Invalid", "Disconnected", ..., "Unknown" for any other value.
std::string describeVPNStatus(int status);
// The status for the agent's status name ("connected", ...); Invalid for an unknown name.
NEVPNStatus vpnStatusFromAgentName(const std::string& name);

struct TunnelProviderProtocol {
    std::optional<std::string> providerBundleIdentifier;
    std::string serverAddress;
    bool includeAllNetworks = false;
    bool excludeLocalNetworks = false;
    bool enforceRoutes = false;
    bool disconnectOnSleep = false;
};

struct TunnelProfile {
    std::string identifier;  // given by the store on the first save
    std::string localizedDescription;
    // None when the stored protocol is not a tunnel-provider protocol.
    std::optional<TunnelProviderProtocol> protocolConfiguration;
    bool onDemandEnabled = false;
    bool enabled = false;

    Json::Value toJson() const;
    // False with `error` set when the value is not a profile object.
    static bool fromJson(const Json::Value& value, TunnelProfile& out, std::string& error);
};
