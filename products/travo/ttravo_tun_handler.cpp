// The tunnel side of the data path: every packet a local program sends into the tunnel is filtered,
// bypassed (DNS for the authorisation host) or tracked as a flow, announced, encrypted, carried to
// the secure gateway and written to the raw interface.
#include <arpa/inet.h>

#include <cstring>
#include <mutex>
#include <exception>
#include <string>

#include "products/travo/dns_bypass_relay.h"
#include "products/travo/flow_carriage.h"
#include "products/travo/flow_info.h"
#include "products/travo/flow_metadata.h"
#include "products/travo/t_travo.h"
#include "products/travo/ttravo_datapath.h"
#include "utils/exception.h"
#include "utils/ip_addr.h"
#include "utils/log.h"
#include "utils/mdns.h"
#include "utils/network_helpers.h"

static LogSource logger("t_travo", nullptr);

namespace {

// These are TCP flag bits as they sit in byte 13 of the TCP header, the byte that the handlers
// below read with l4(ip)[13].
constexpr uint8_t kFin = 0x01;
constexpr uint8_t kSyn = 0x02;
constexpr uint8_t kRst = 0x04;
constexpr uint8_t kAck = 0x10;

// Takes the address in network byte order, as stored in the IP header, and yields dotted text such
// as 10.0.0.1.
std::string ipText(uint32_t addr) {
    char buf[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &addr, buf, sizeof(buf));
    return buf;
}

bool inNet(uint32_t addr, const Ipv4Addr& net) {
    const unsigned prefix = net.getPrefix();
    const uint32_t mask = prefix == 0 ? 0 : htonl(prefix >= 32 ? 0xFFFFFFFFu : ~(0xFFFFFFFFu >> prefix));
    // The network is compared unmasked, so it must be stored with its host bits zero.
    return (addr & mask) == static_cast<unsigned>(net);
}

// The destination filter: true (and logged) when the packet must not leave.
bool filtered(uint32_t dst) {
    const char* text = nullptr;
    // The first matching test picks the log text; every matching branch drops the packet alike.
    if (inNet(dst, LOCAL_MULTICAST_NET))
        text = "Dropping Local Multicast Address : ";
    else if (inNet(dst, LINK_LOCAL_NET))
        text = "Dropping Link Local Address : ";
    else if (dst == static_cast<unsigned>(IPV4_BROADCAST) || dst == static_cast<unsigned>(RESERVED_V4_ADDR))
        text = "Dropping Broadcast Address : ";
    else if (inNet(dst, ADMIN_SCOPED_MULTICAST_NET))
        text = "Dropping Administratively Scoped Multicast Address : ";
    if (text == nullptr)
        return false;
    TLOG(logger, LL_INFO, text << ipText(dst));
    return true;
}

// A standard query that names the authorisation host in one of its questions.
bool queriesAuthHost(const uint8_t* data, size_t len, const std::string& authHost) {
    // An empty host name never matches, and anything shorter than a DNS header is not parsed.
    if (authHost.empty() || len < MdnsMessage::kHeaderSize)
        return false;
    MdnsMessage message(reinterpret_cast<const char*>(data), len);
    // Only queries with opcode zero, the standard query, qualify; responses and other opcodes are
    // tunnelled as usual.
    if (!message.isQuery() || (message.getFlags() & MdnsMessage::kOpcodeMask) != 0)
        return false;
    for (const auto& question : message.questions) {
        // Names are compared with std::string equality, so the match is exact and case-sensitive.
        if (question && question->name == authHost)
            return true;
    }
    return false;
}

void bypassDns(tTravo& core, ipv4_hdr* ip, const IPacket& packet) {
    // The mutex covers only the lazy creation and the read of the member; it is released before
    // relaying, so the send runs without holding it.
    std::unique_lock<std::mutex> lock(core.dnsBypassMutex);
    // The relay is created on the first bypassed query and reused for as long as the member stays
    // set.
    if (!core.dnsBypassRelay) {
        tTravo* c = &core;
        DnsBypassRelay::SocketOpener opener = core.dnsSocketOpener;
        // A configured dnsSocketOpener takes precedence; the default opens a socket on the primary
        // interface from the physical address, outside the tunnel.
        if (!opener) {
            opener = [c](uint32_t server, uint16_t port) {
                return DnsBypassRelay::openPhysicalSocket(c->primaryInterface,
                                                          static_cast<unsigned>(c->physicalAddress), server, port);
            };
        }
        // The answers go to this tunnel interface: the relay thread never reads the core's pointer,
        // which the state machine resets.
        std::weak_ptr<INetworkInterface> tun = core.tunInterface;
        core.dnsBypassRelay = std::make_shared<DnsBypassRelay>(
            [tun](std::shared_ptr<IPacket> answer) {
                if (std::shared_ptr<INetworkInterface> t = tun.lock())
                    t->write(answer);
            },
            std::move(opener));
    }
    // This copy keeps the relay alive through the send even if the member is reset after the
    // unlock.
    std::shared_ptr<DnsBypassRelay> relay = core.dnsBypassRelay;
    lock.unlock();
    // The UDP payload starts 8 bytes after the start of the UDP header; its length is the frame
    // size less kUdpEnd, the offset where the UDP header ends.
    const uint8_t* payload = FlowCarriage::l4(ip) + 8;
    const size_t len = packet.getSize() - FlowCarriage::kUdpEnd;
    // The query's original source and destination travel with the payload. The result is only
    // logged, and the tunnel packet itself is never forwarded.
    const bool sent = relay->relay(payload, len, ip->saddr, packet.getSrcPort(), ip->daddr, packet.getDstPort());
    TLOG(logger, LL_DEBUG, "DNS query for the authorisation host " << (sent ? "sent" : "not sent")
                                                                   << " by the physical interface to "
                                                                   << ipText(ip->daddr));
}

// Makes room for the FlowMetadata block of `length` bytes behind a SYN that carries no data;
// false (logged) when it does not fit. The block is written in when it is numbered.
bool reserveBlock(IPacket& packet, ipv4_hdr* ip, size_t length) {
    const size_t size = packet.getSize();
    // Two limits apply: the frame limit kMaxFrameSize and the buffer's own room, which put checks.
    // Example: a 74-byte SYN with a 40-byte block makes 114 bytes, and that total must not exceed
    // kMaxFrameSize.
    if (size + length > kMaxFrameSize) {
        TLOG(logger, LL_ERROR, "Metadata block of " << length << " bytes would make the SYN frame "
                                                    << size + length << " bytes, over " << kMaxFrameSize
                                                    << ". Dropping.");
        return false;
    }
    if (!packet.put(length)) {
        TLOG(logger, LL_ERROR, "Metadata block of " << length << " bytes does not fit the SYN's buffer. Dropping.");
        return false;
    }
    // After growing the frame, the IP total length is set in network order to the frame size less
    // the Ethernet header.
    ip->tot_len = htons(static_cast<uint16_t>(packet.getSize() - FlowCarriage::kEth));
    return true;
}

void handleTunPacket(tTravo& core, const std::shared_ptr<IPacket>& packet) {
    // Only IPv4 frames go on; anything else is dropped with a debug line.
    if (packet->getType() != IPacket::TYPE_IPV4) {
        TLOG(logger, LL_DEBUG, "tTravo::tunPacketHandler dropping pkt");
        return;
    }
    const char* why = nullptr;
    ipv4_hdr* ip = FlowCarriage::checkFrame(*packet, why);
    if (ip == nullptr) {
        TLOG(logger, LL_DEBUG, "tTravo::tunPacketHandler dropping pkt: " << why);
        return;
    }
    const uint16_t dport = packet->getDstPort();
    const uint16_t sport = packet->getSrcPort();
    const uint32_t dst = ip->daddr;
    const uint32_t src = ip->saddr;

    // The address filter runs before the DNS test, so a query sent to a broadcast or multicast
    // address is dropped, not bypassed.
    if (filtered(dst))
        return;

    // Only UDP to port 53 that names the authorisation host leaves by the physical interface;
    // every other DNS query follows the normal flow path.
    if (ip->protocol == IPPROTO_UDP && dport == 53 &&
        queriesAuthHost(FlowCarriage::l4(ip) + 8, packet->getSize() - FlowCarriage::kUdpEnd, core.authHost)) {
        bypassDns(core, ip, *packet);
        return;
    }

    TLOG(logger, LL_DEBUG, "tTravo::tunPacketHandler pkt_dport : " << dport);

    // TCP must come from the tunnel's own address. Anything else is dropped, and the RST bit only
    // chooses the log wording.
    if (ip->protocol == IPPROTO_TCP && src != static_cast<unsigned>(core.tunnelAddress)) {
        const bool rst = (FlowCarriage::l4(ip)[13] & kRst) != 0;
        TLOG(logger, LL_ERROR, (rst ? "Reset seen for " : "Invalid packet seen for ") << ipText(src) << ":" << sport
                                                                                       << " Dropping Pkt.");
        return;
    }
    // Without a flow table the packet is dropped silently; the filter and the DNS bypass above
    // still work.
    if (!core.flowThread)
        return;
    // Protocols other than ICMP, UDP and TCP fall through here and are dropped.
    switch (ip->protocol) {
    case IPPROTO_ICMP: core.processTunIcmpPacket(packet, ip); break;
    case IPPROTO_UDP: core.processTunUdpPacket(packet, ip); break;
    case IPPROTO_TCP: core.processTunTcpPacket(packet, ip); break;
    default: break;
    }
}

// Takes the flow of the packet when there is one; false (logged) when it is dropped and the
// packet must not be sent. Only a flow that is not dropped is refreshed.
bool takeFlow(flowInfoThread& table, u_char protocol, const Ipv4Addr& src, uint16_t sport, const Ipv4Addr& dst,
              uint16_t dport, FlowInfo& flow, bool refresh, bool& found) {
    // found reports an existing entry even when it is marked dropped; callers use found to tell an
    // existing flow from a new one.
    found = table.find(protocol, src, sport, dst, dport, flow, refresh);
    if (found && flow.dropped) {
        TLOG(logger, LL_WARN, "tTravo::Not processing the packet, As this flow has been already dropped from the SVSG");
        return false;
    }
    return true;
}

// Sends a first UDP or ICMP packet's metadata datagram; false when the packet must be dropped.
bool announce(tTravo& core, const FlowInfo& flow, const char* lengthText) {
    tTravo::MetadataDraft draft;
    // Failure drops the first packet but leaves the newly created flow in the table.
    if (!core.draftMetadata(flow, draft)) {
        TLOG(logger, LL_ERROR, "Error generating metadata buffer");
        return false;
    }
    // The logged length adds 8, the size of the UDP header, to the block size.
    TLOG(logger, LL_DEBUG, lengthText << draft.size() + 8);
    // The draft is moved into the numbered send, and that call's result decides whether the first
    // packet goes on.
    return core.sendNumberedMetadataPacket(flow.natPort, std::move(draft));
}

// A first packet that got no flow: the line is limited, as the port pool's own hold failures are,
// since a host whose ports are all held by others fails every packet.
void logNoFlow(tTravo& core, const char* protocol) {
    uint64_t held = 0;
    // admit lets through at most the allowed lines; held counts the suppressed ones, which are
    // reported in the next line that passes.
    if (!core.noFlowLog.admit(TravoDatapath::now(core), held)) return;
    TLOG(logger, LL_ERROR, "No flow for " << protocol << " First Packet (no NAT port could be held). Dropping."
                                          << heldBackNote(held, "drops"));
}

} // namespace

void tTravo::tunPacketHandler(std::shared_ptr<IPacket> packet, void* context) {
    // context is the core given at registration; a null core or a null packet is ignored.
    tTravo* core = static_cast<tTravo*>(context);
    if (core == nullptr || !packet)
        return;
    // An exception from the handler drops only this packet, through dropOnException.
    TravoDatapath::dropOnException(logger, "tTravo::tunPacketHandler", [&] { handleTunPacket(*core, packet); });
}

void tTravo::tunBatchHandler(bool begin, void* context) {
    tTravo* core = static_cast<tTravo*>(context);
    if (core == nullptr)
        return;
    // Raw-interface writes are held from a batch's begin to its end; the end sends what was held
    // for this core.
    if (begin)
        TravoDatapath::holdRawWrites();
    else
        TravoDatapath::sendHeldRawWrites(*core);
}

void tTravo::processTunTcpPacket(std::shared_ptr<IPacket> packet, ipv4_hdr* ip) {
    const Ipv4Addr src(ip->saddr, 32);
    const Ipv4Addr dst(ip->daddr, 32);
    const uint16_t sport = packet->getSrcPort();
    const uint16_t dport = packet->getDstPort();
    const size_t hdrLen = packet->getTcpHdrLength(ip);
    // dataLen is whatever follows the headers measured by getTcpHdrLength; a nonzero value on a
    // first SYN gets the SYN dropped below.
    const size_t dataLen = packet->getSize() - hdrLen;
    FlowCarriage::PacketFlow slot;
    FlowInfo& flow = *slot;
    // A SYN opens the flow (or finds it again) below; any other segment only takes it.
    const bool syn = (FlowCarriage::l4(ip)[13] & kSyn) != 0;
    tTravo::MetadataDraft draft;  // the block a first SYN carries
    bool found = false;
    // A SYN looks up its flow without refreshing it, so a repeated SYN does not extend an old
    // flow's life; a dropped flow stops the packet here.
    if (!takeFlow(*flowThread, IPPROTO_TCP, src, sport, dst, dport, flow, !syn, found))
        return;

    const TcpSegmentView seg = FlowCarriage::tcpView(*packet, ip);
    // A new connection on the tuple of a closing or earlier connection starts a fresh flow; a
    // repeated SYN of the same connection finds its flow again.
    if (syn && found && (seg.flags & kAck) == 0 && (flow.tcpClosing || flow.localIsn != seg.seq)) {
        TLOG(logger, LL_INFO, "New TCP connection on the tuple of an earlier flow, releasing that flow : "
                                  << flow.natPort);
        flowThread->deleteFlow(IPPROTO_TCP, src, sport, dst, dport);
        found = false;
    }

    // For TCP the table's first-packet test is the SYN flag (it also logs the new flow).
    if (syn && flowThread->firstPacket(packet)) {
        // The metadata block goes right behind the TCP header, so a SYN that already carries data
        // is dropped.
        if (dataLen > 0) {
            TLOG(logger, LL_WARN, "Size of packet GT zero on TCP First Packet.  Dropping.");
            return;
        }
        // update creates the flow and holds a NAT port for it; an empty flow means no port could
        // be held.
        flow = flowThread->update(IPPROTO_TCP, src, sport, dst, dport, physicalAddress, false);
        if (flow.isEmpty()) {
            logNoFlow(*this, "TCP");
            return;
        }
        TLOG(logger, LL_INFO, "TCP First Packet found: Dst = " << dst.to_string(false) << ":" << dport
                                                               << " SRC:SNAT Port = " << sport << ":" << flow.natPort
                                                               << " Packet Len = " << dataLen << "  Size = "
                                                               << packet->getSize() << "  Capacity = "
                                                               << packet->getCapacity());
        if (!draftMetadata(flow, draft)) {
            TLOG(logger, LL_ERROR, "Error generating metadata buffer");
            return;
        }
        // Room for the block is reserved now, before tracking, but the block's bytes are written
        // only once it is numbered.
        if (!reserveBlock(*packet, ip, draft.size()))
            return;
    } else {
        if (!found) {
            TLOG(logger, LL_INFO, "Dropping unknown TCP packet, i.e. neither a SYN/first packet or has a flow : src : "
                                      << src.to_string(false) << ":" << sport << " dst : " << dst.to_string(false)
                                      << ":" << dport);
            return;
        }
        // The payload is encrypted in place; a length mismatch is only logged, and the segment is
        // still sent.
        if (flow.encrypt && dataLen > 0 &&
            FlowCarriage::cryptPayload(flow, packet->getRawPacket() + hdrLen, dataLen, true) !=
                static_cast<int>(dataLen)) {
            TLOG(logger, LL_WARN, "encrypted len does not equal packet len");
        }
    }

    // Every segment that reaches this point, the first SYN included, feeds local sequence tracking
    // before the close checks.
    flowThread->trackLocalTcp(src, sport, dst, dport, seg);

    // Close tracking from the tunnel side: a reset ends the flow in every state; a completed close
    // leaves it lingering in the table.
    if (seg.flags & kRst) {
        TLOG(logger, LL_INFO, "Dropping TCP flow (RST) : " << flow.natPort);
        // A reset removes the flow from the table whatever its state; the segment itself is still
        // carried below.
        flowThread->deleteFlow(IPPROTO_TCP, src, sport, dst, dport);
    } else if (((seg.flags & kFin) || flow.tcpClosing) && flowThread->closeLocalTcp(src, sport, dst, dport, seg)) {
        TLOG(logger, LL_INFO, "Gracefully terminated TCP flow : " << flow.natPort);
    }

    // draft.flow is set only on the first-SYN path; that frame goes to writeNumberedMetadata
    // instead of writeRaw.
    if (draft.flow) {
        // The SYN is finished when its block is numbered, possibly after this handler returns.
        writeNumberedMetadata(std::move(draft), [packet, ip, natPort = flow.natPort,
                                                 ends = TravoDatapath::endpoints(*this)](const std::vector<uint8_t>& block) {
            // The lambda holds the packet's shared_ptr, so the frame and the ip pointer into it
            // stay valid until the block is copied into the tail that reserveBlock made.
            std::memcpy(packet->getRawPacket() + packet->getSize() - block.size(), block.data(), block.size());
            FlowCarriage::tcpToCarriage(*packet, ip, natPort, ends);
            return packet;
        });
        return;
    }
    // Any other segment is converted and written to the raw interface at once.
    FlowCarriage::tcpToCarriage(*packet, ip, flow.natPort, TravoDatapath::endpoints(*this));
    TravoDatapath::writeRaw(*this, packet);
}

void tTravo::processTunUdpPacket(std::shared_ptr<IPacket> packet, ipv4_hdr* ip) {
    const Ipv4Addr src(ip->saddr, 32);
    const Ipv4Addr dst(ip->daddr, 32);
    const uint16_t sport = packet->getSrcPort();
    const uint16_t dport = packet->getDstPort();
    const size_t dataLen = packet->getSize() - FlowCarriage::kUdpEnd;
    FlowCarriage::PacketFlow slot;
    FlowInfo& flow = *slot;
    bool found = false;
    // A UDP lookup always refreshes an existing flow.
    if (!takeFlow(*flowThread, IPPROTO_UDP, src, sport, dst, dport, flow, true, found))
        return;

    bool first = false;
    if (!found) {
        // When firstPacket refuses an unknown tuple, no metadata is sent, and the packet goes
        // straight to the second update.
        if (flowThread->firstPacket(packet)) {
            first = true;
            const FlowInfo created = flowThread->update(IPPROTO_UDP, src, sport, dst, dport, physicalAddress, false);
            if (created.isEmpty()) {
                logNoFlow(*this, "UDP");
                return;
            }
            TLOG(logger, LL_INFO, "UDP First Packet found: Dst = " << dst.to_string(false) << ":" << dport
                                                                   << " SRC:SNAT Port = " << sport << ":"
                                                                   << created.natPort << " Packet Len = " << dataLen
                                                                   << "  Size = " << packet->getSize()
                                                                   << "  Capacity = " << packet->getCapacity());
            // A failed announcement drops this first datagram, while the flow it created stays in
            // the table.
            if (!announce(*this, created, "processTunUdpPacket : setting Metadata UDP length to : "))
                return;
        }
        // update runs again for every unknown tuple, first or not, to fill flow; an empty result
        // drops the packet without a log line.
        flow = flowThread->update(IPPROTO_UDP, src, sport, dst, dport, physicalAddress, false);
        if (flow.isEmpty())
            return;
    }
    // Only the UDP payload behind kUdpEnd is encrypted in place, and an empty payload is skipped.
    if (flow.encrypt && dataLen > 0 &&
        FlowCarriage::cryptPayload(flow, packet->getRawPacket() + FlowCarriage::kUdpEnd, dataLen, true) !=
            static_cast<int>(dataLen)) {
        TLOG(logger, LL_ERROR, "encrypted len does not equal packet len");
    }
    FlowCarriage::udpToCarriage(*packet, ip, flow.natPort, TravoDatapath::endpoints(*this));
    // The table keeps a copy of the first datagram in its carried form, taken after conversion.
    if (first)
        flowThread->keepFirstDatagram(flow.natPort, FlowCarriage::frameBytes(*packet));
    TravoDatapath::writeRaw(*this, packet);
}

void tTravo::processTunIcmpPacket(std::shared_ptr<IPacket> packet, ipv4_hdr* ip) {
    const Ipv4Addr src(ip->saddr, 32);
    const Ipv4Addr dst(ip->daddr, 32);
    const uint8_t* icmp = FlowCarriage::l4(ip);
    // The ICMP identifier comes from bytes 4 and 5 in network order, so bytes 0x12 0x34 give
    // 0x1234. It serves as both ports of the flow key.
    const uint16_t id = static_cast<uint16_t>(icmp[4] << 8 | icmp[5]);
    // msgLen covers the whole ICMP message that follows the fixed Ethernet and IP header sizes.
    const size_t msgLen = packet->getSize() - FlowCarriage::kEth - FlowCarriage::kIp;
    FlowCarriage::PacketFlow slot;
    FlowInfo& flow = *slot;
    bool found = false;
    if (!takeFlow(*flowThread, IPPROTO_ICMP, src, id, dst, id, flow, true, found))
        return;

    bool first = false;
    if (!found) {
        if (flowThread->firstPacket(packet)) {
            first = true;
            const FlowInfo created = flowThread->update(IPPROTO_ICMP, src, id, dst, id, physicalAddress, false);
            if (created.isEmpty()) {
                logNoFlow(*this, "ICMP");
                return;
            }
            TLOG(logger, LL_INFO, "ICMP First Packet found: Dst = " << dst.to_string(false) << " SNAT Port = "
                                                                    << created.natPort << " Packet Len = " << msgLen
                                                                    << "  Size = " << packet->getSize()
                                                                    << "  Capacity = " << packet->getCapacity());
            if (!announce(*this, created, "setting Metadata UDP length to : "))
                return;
        }
        flow = flowThread->update(IPPROTO_ICMP, src, id, dst, id, physicalAddress, false);
        if (flow.isEmpty())
            return;
    }
    // Unlike UDP and TCP, the whole ICMP message is encrypted, header included, with no
    // zero-length check.
    if (flow.encrypt &&
        FlowCarriage::cryptPayload(flow, FlowCarriage::l4(ip), msgLen, true) != static_cast<int>(msgLen)) {
        TLOG(logger, LL_WARN, "encrypted len does not equal packet len");
    }
    // ICMP is wrapped into a new datagram; that datagram, not the original packet, is both kept as
    // the first datagram and written.
    std::shared_ptr<IPacket> datagram =
        FlowCarriage::wrapIcmp(*packet, ip, flow.natPort, TravoDatapath::endpoints(*this));
    if (first)
        flowThread->keepFirstDatagram(flow.natPort, FlowCarriage::frameBytes(*datagram));
    TravoDatapath::writeRaw(*this, datagram);
}
