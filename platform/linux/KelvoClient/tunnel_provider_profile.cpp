/*
 * Turns a tunnel profile and its tunnel-provider protocol into the JSON kept in the profile store
 * and back, and maps connection statuses to display names and agent status names to statuses.
 * toJson writes every key each time, using null for an absent protocol, an absent bundle
 * identifier and the on-demand rules. fromJson accepts any object that has a non-empty string
 * identifier. Every other missing or mistyped field is read as its default.
 */
#include "tunnel_provider_profile.h"

namespace {
constexpr const char* kProviderType = "tunnelProvider";
}

// Takes an int so that values outside the enum can still be described; for example, 7 gives
// "Unknown".
std::string describeVPNStatus(int status) {
    switch (status) {
        case 0: return "Invalid";
        case 1: return "Disconnected";
        case 2: return "Connecting";
        case 3: return "Connected";
        case 4: return "Reconnecting";
        case 5: return "Disconnecting";
        default: return "Unknown";
    }
}

// Names match exactly and in lower case only, so "Connected" or an empty name gives Invalid.
NEVPNStatus vpnStatusFromAgentName(const std::string& name) {
    if (name == "disconnected") return NEVPNStatus::Disconnected;
    if (name == "connecting") return NEVPNStatus::Connecting;
    if (name == "connected") return NEVPNStatus::Connected;
    if (name == "reasserting") return NEVPNStatus::Reasserting;
    if (name == "disconnecting") return NEVPNStatus::Disconnecting;
    return NEVPNStatus::Invalid;
}

Json::Value TunnelProfile::toJson() const {
    Json::Value v(Json::objectValue);
    v["identifier"] = identifier;
    v["localizedDescription"] = localizedDescription;
    v["onDemandEnabled"] = onDemandEnabled;
    // Always null, because the profile keeps no on-demand rules.
    v["onDemandRules"] = Json::Value();
    v["enabled"] = enabled;
    if (protocolConfiguration) {
        const TunnelProviderProtocol& p = *protocolConfiguration;
        Json::Value c(Json::objectValue);
        c["type"] = kProviderType;
        // Written as null when absent, so that fromJson, which reads only a string here, leaves it
        // absent again.
        c["providerBundleIdentifier"] = p.providerBundleIdentifier ? Json::Value(*p.providerBundleIdentifier) : Json::Value();
        c["serverAddress"] = p.serverAddress;
        c["includeAllNetworks"] = p.includeAllNetworks;
        c["excludeLocalNetworks"] = p.excludeLocalNetworks;
        c["enforceRoutes"] = p.enforceRoutes;
        c["disconnectOnSleep"] = p.disconnectOnSleep;
        v["protocolConfiguration"] = c;
    } else {
        v["protocolConfiguration"] = Json::Value();
    }
    return v;
}

bool TunnelProfile::fromJson(const Json::Value& value, TunnelProfile& out, std::string& error) {
    // This is the only check that fails the read, and out is left untouched when it fails.
    if (!value.isObject() || !value["identifier"].isString() || value["identifier"].asString().empty()) {
        error = "a profile entry without an identifier";
        return false;
    }
    // flag counts only a JSON true as true; a missing key, "true" or 1 all give false. text turns
    // any non-string into an empty string.
    auto flag = [](const Json::Value& v) { return v.isBool() && v.asBool(); };
    auto text = [](const Json::Value& v) { return v.isString() ? v.asString() : std::string(); };
    TunnelProfile p;
    p.identifier = value["identifier"].asString();
    p.localizedDescription = text(value["localizedDescription"]);
    p.onDemandEnabled = flag(value["onDemandEnabled"]);
    p.enabled = flag(value["enabled"]);
    const Json::Value& c = value["protocolConfiguration"];
    // A protocol of any other type, or none at all, leaves protocolConfiguration empty instead of
    // failing the read.
    if (c.isObject() && c["type"].isString() && c["type"].asString() == kProviderType) {
        TunnelProviderProtocol proto;
        if (c["providerBundleIdentifier"].isString()) proto.providerBundleIdentifier = c["providerBundleIdentifier"].asString();
        proto.serverAddress = text(c["serverAddress"]);
        proto.includeAllNetworks = flag(c["includeAllNetworks"]);
        proto.excludeLocalNetworks = flag(c["excludeLocalNetworks"]);
        proto.enforceRoutes = flag(c["enforceRoutes"]);
        proto.disconnectOnSleep = flag(c["disconnectOnSleep"]);
        p.protocolConfiguration = proto;
    }
    // out is assigned only once the whole profile has been built.
    out = std::move(p);
    return true;
}
