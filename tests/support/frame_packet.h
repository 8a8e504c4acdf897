// A frame as the interfaces hand it to the core's packet handlers: the bytes in a Packet with
// room to grow, its Ethernet and IPv4 headers marked.
#pragma once

#include <cstring>
#include <memory>
#include <vector>

#include "utils/packet.h"

namespace travotest {

inline std::shared_ptr<IPacket> packetOf(const std::vector<uint8_t>& frame, size_t capacity = 2048) {
    auto p = std::make_shared<Packet>(capacity);
    p->put(frame.size());
    std::memcpy(p->getRawPacket(), frame.data(), frame.size());
    p->setL2HeaderStart(p->getRawPacket());
    p->setL3HeaderStart(p->getRawPacket() + 14);
    return p;
}

}  // namespace travotest
