// Description of a network adapter as the platform queries fill it (hardware address first).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct NetworkInterfaceInfo {
    std::string name;
    std::string displayName;
    std::string description;
    uint8_t hardwareAddress[6] = {};
    uint32_t index = 0;
    uint32_t mtu = 0;
    uint32_t flags = 0;
    uint32_t type = 0;
    std::vector<std::string> ipv4Addresses;
    std::vector<std::string> ipv6Addresses;
};
