// Packet accessors, the checked checksum and the frame test over arbitrary frames.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "utils/network_helpers.h"
#include "utils/packet.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The copy gives the setters below a writable buffer, so the fuzz input itself stays untouched
  // for the last check.
  std::vector<uint8_t> bytes(data, data + size);
  Packet p(bytes.data(), bytes.size(), 0);
  // Summing every result into a volatile keeps the accessor calls from being optimized away.
  volatile uintptr_t sink = 0;
  sink = sink + p.getType() + p.getProtocol() + p.getSrcPort() + p.getDstPort();
  sink = sink + reinterpret_cast<uintptr_t>(p.getSrcV4Addr()) + reinterpret_cast<uintptr_t>(p.getDstV4Addr());
  // The IPv6 address accessors run only on frames typed as IPv6.
  if (p.getType() == IPacket::TYPE_IPV6)
    sink = sink + reinterpret_cast<uintptr_t>(p.getSrcV6Addr()) + reinterpret_cast<uintptr_t>(p.getDstV6Addr());
  if (const uint8_t* a = p.getSrcV4Addr())
    sink = sink + a[0] + a[3];
  ipv4_hdr* ip = p.getIPv4Header();
  sink = sink + reinterpret_cast<uintptr_t>(p.getTcpPayload(ip)) + p.getTcpHdrLength(ip);
  sink = sink + reinterpret_cast<uintptr_t>(p.getUdpPayload()) + reinterpret_cast<uintptr_t>(p.getInnerHeaderStart());
  p.setSrcPort(1);
  p.setDstPort(2);
  // The checksum runs only when an IPv4 header was found; its length leaves out the Ethernet
  // header.
  if (ip != nullptr && p.getType() == IPacket::TYPE_IPV4)
    CalculateV4ChecksumChecked(ip, p.getSize() - IPacket::kEthernetHeaderLength, false);
  // This check reads the original input, not the copy whose ports were rewritten.
  sink = sink + inner_packet_is_tcp(data, size);
  (void)sink;
  return 0;
}
