// Debug text for packets: a hex table followed by a field-by-field decoding of
// the Ethernet, IPv6, IPv4, UDP and TCP headers. Never reads past the buffer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "utils/packet.h"
#include "utils/ttun_header.h"

namespace T {

// The packet's bytes from its head.
std::string hexDumpPacket(const IPacket& pkt);
// The first size bytes (at most bytes.size()) as a table, then their decoding.
std::string hexDumpPacket(const std::vector<uint8_t>& bytes, size_t size);
// Header plus payload of a tunnel packet; hdr must point to the whole packet.
// "Not a valid Tamsel packet: " and the header's table for another magic; throws
// T::Exception for a valid magic with an unknown version.
std::string hexDumpPacket(const TunnelHeader1* hdr);
// As above for a packet of which only available bytes are present.
std::string hexDumpPacket(const TunnelHeader1* hdr, size_t available);

// Decodes the Ethernet frame at offset of the first len bytes (at most
// bytes.size()) and advances offset past the headers it decoded (14 for
// Ethernet, 40 for IPv6). Nothing unless offset + 14 < len.
std::string pktL2L3Dump(const std::vector<uint8_t>& bytes, size_t len, size_t& offset);
// Decodes the IPv4 header at data + offset and the UDP or TCP header behind it;
// offset is not changed. data must hold the whole IPv4 and transport headers.
std::string pktL3IPv4Dump(const uint8_t* data, size_t& offset);
// As above, reading nothing at or beyond data + len.
std::string pktL3IPv4Dump(const uint8_t* data, size_t len, size_t& offset);

} // namespace T
