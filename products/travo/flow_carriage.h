// UdpCarriage: the wire form of every tunnelled packet. Checks of the packets that reach the data
// path, the outbound conversions (TCP and UDP in place, ICMP wrapped in a new datagram) and the
// inbound conversion back to the flow's own packet, with the per-flow payload encryption.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "products/travo/flow_info.h"
#include "utils/packet.h"

namespace FlowCarriage {

constexpr size_t kEth = 14;
constexpr size_t kIp = 20;
constexpr size_t kUdpEnd = kEth + kIp + 8;  // 42: frame offset of a UDP payload

// The flow record of the packet a handler works on: a per-thread record whose key and IV storage
// is reused from packet to packet, so taking a flow's copy allocates nothing; a nested handler on
// the same thread gets a record of its own. The key material is wiped when the packet is done.
class PacketFlow {
public:
    PacketFlow();
    ~PacketFlow();
    PacketFlow(const PacketFlow&) = delete;
    PacketFlow& operator=(const PacketFlow&) = delete;

    FlowInfo& operator*() { return flow_; }
    FlowInfo* operator->() { return &flow_; }

private:
    bool nested_;
    FlowInfo own_;
    FlowInfo& flow_;
};

// The addresses and port of the carriage: network-order address words, host-order port.
struct Endpoints {
    uint32_t physicalAddr = 0;
    uint32_t gatewayAddr = 0;
    uint16_t gatewayPort = 0;
};

// The IPv4 header of a frame the data path may work on: IPv4 by EtherType, a 20-byte header
// (no options), no fragment, a total length that fits the frame, and a transport header that
// fits (TCP: data offset 5 to 15 inside the packet; UDP and ICMP: 8 bytes). A frame longer than
// 14 + total length (Ethernet padding) is cut to it. Null with the reason in why otherwise.
ipv4_hdr* checkFrame(IPacket& packet, const char*& why);

// The checksums of a UDP datagram that checkFrame passed: the IPv4 header's, and the UDP checksum
// over the pseudo-header and the datagram (a UDP length other than the IPv4 payload's fails; a
// checksum of 0 means none was sent). The UDP checksum is not read where the capture says the
// kernel knows better (status): a frame whose checksum a sender on this host left for its device
// to finish (veth and virtual NICs pass those on unfinished; it crossed no wire), or one the
// receiving device verified. False with the reason in why.
bool checksumsValid(const ipv4_hdr* ip, IPacket::ChecksumStatus status, const char*& why);

// Layer-4 start: 20 bytes after the IPv4 header.
inline uint8_t* l4(ipv4_hdr* ip) { return reinterpret_cast<uint8_t*>(ip) + kIp; }
// 4 x the TCP data offset of the segment behind ip.
inline size_t tcpHeaderLength(ipv4_hdr* ip) { return 4u * (l4(ip)[12] >> 4); }

// The sequence-tracking view of the TCP segment behind ip: a checked frame, on the way in only
// once restoreInbound has put its sequence number back.
TcpSegmentView tcpView(const IPacket& packet, ipv4_hdr* ip);

// AES-256-CTR under the flow's key, the stream starting at its IV; the length done (len when
// nothing went wrong, 0 for a flow without key material). Throws T::Exception from the cipher.
int cryptPayload(const FlowInfo& flow, uint8_t* data, size_t len, bool encrypt);

// Outbound, in place: a TCP segment (data already encrypted, or a SYN already carrying its block)
// and a UDP datagram (payload already encrypted) become the flow's carriage datagram.
void tcpToCarriage(IPacket& packet, ipv4_hdr* ip, uint16_t natPort, const Endpoints& ends);
void udpToCarriage(IPacket& packet, ipv4_hdr* ip, uint16_t natPort, const Endpoints& ends);
// Outbound: a new datagram carrying the ICMP message of packet (already encrypted).
std::shared_ptr<IPacket> wrapIcmp(IPacket& packet, ipv4_hdr* ip, uint16_t natPort, const Endpoints& ends);

// Inbound, in place, on a checked datagram from the gateway for flow: restores the protocol (TCP
// sequence number, the ICMP message behind the IPv4 header) and decrypts the payload. False when
// the payload cannot be restored (too short for the flow's protocol, decryption failed): the
// packet must then be dropped, never delivered.
bool restoreInbound(IPacket& packet, ipv4_hdr* ip, const FlowInfo& flow);
// Inbound, last step: source address and ports of the flow's remote end, checksums.
void finishInbound(IPacket& packet, ipv4_hdr* ip, const FlowInfo& flow);

// The metadata datagram: a new frame carrying block from physicalAddr:natPort to the gateway.
std::shared_ptr<IPacket> metadataDatagram(uint16_t natPort, const uint8_t* block, size_t len, const Endpoints& ends);

// A new packet holding a copy of the frame (Ethernet header first).
std::shared_ptr<IPacket> framePacket(const uint8_t* frame, size_t len);
// A copy of the packet's frame bytes.
std::shared_ptr<const std::vector<uint8_t>> frameBytes(const IPacket& packet);

} // namespace FlowCarriage
