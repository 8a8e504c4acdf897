// The tunnel's connection status as text (VPNConfigurationService); empty here.
#pragma once

#include <string>

class IVpnStatusSource {
public:
    virtual ~IVpnStatusSource() = default;
    virtual std::string connectionStatusString() { return ""; }
};
