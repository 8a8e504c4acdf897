// The raw side of the data path: datagrams from the secure gateway are checked, matched to their
// flow by NAT port, given to the metadata-reply logic, restored to the flow's own packets and
// written into the tunnel.
#include <arpa/inet.h>

#include <cstdint>
#include <cstring>
#include <exception>
#include <string>

#include "products/travo/flow_carriage.h"
#include "products/travo/flow_info.h"
#include "products/travo/flow_metadata.h"
#include "products/travo/t_travo.h"
#include "products/travo/ttravo_datapath.h"
#include "utils/exception.h"
#include "utils/log.h"
#include "utils/network_helpers.h"

static LogSource logger("t_travo", nullptr);

namespace {

constexpr uint8_t kFin = 0x01;
constexpr uint8_t kRst = 0x04;

std::string ipText(uint32_t addr) {
    char buf[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &addr, buf, sizeof(buf));
    return buf;
}

// Close tracking of the remote end's segment. An accepted reset ends the flow in every state; a
// completed close leaves the flow lingering in the table.
void trackRemoteClose(tTravo& core, const FlowInfo& flow, const TcpSegmentView& seg, uint16_t natPort) {
    flowInfoThread& table = *core.flowThread;
    if (seg.flags & kRst) {
        TLOG(logger, LL_INFO, "Dropping TCP flow (RST) : " << flow.natPort);
        table.deleteFlow(natPort);
        return;
    }
    if (((seg.flags & kFin) || flow.tcpClosing) && table.closeRemoteTcp(natPort, seg))
        TLOG(logger, LL_INFO, "Gracefully terminated TCP flow : " << flow.natPort);
}

// Sequence tracking of a carried TCP segment; false when the segment is a reset that must not
// reach the program. Only a reset with the expected sequence number acts on the flow.
bool checkRemoteTcp(tTravo& core, const IPacket& packet, ipv4_hdr* ip, const FlowInfo& flow, uint16_t natPort) {
    const TcpSegmentView seg = FlowCarriage::tcpView(packet, ip);
    uint64_t held = 0;
    switch (core.flowThread->trackRemoteTcp(natPort, seg)) {
    case TCP_RESET_OUTSIDE:
        if (core.outsideResetLog.admit(TravoDatapath::now(core), held))
            TLOG(logger, LL_INFO, "Dropping TCP reset outside the window of flow : " << natPort << " seq : " << seg.seq
                                                                                     << heldBackNote(held, "drops"));
        return false;
    case TCP_RESET_IN_WINDOW:
        // The program's stack answers it with a challenge ACK; the flow stays.
        TLOG(logger, LL_INFO, "TCP reset with an unexpected sequence number passed on, flow kept : " << natPort);
        return true;
    case TCP_RESET_ACCEPTED:
        break;
    }
    trackRemoteClose(core, flow, seg, natPort);
    return true;
}

// Counts a datagram dropped for a bad checksum; one line a second at most.
void dropDamaged(tTravo& core, const char* why) {
    const uint64_t count = core.damagedDatagrams.fetch_add(1) + 1;
    uint64_t held = 0;
    if (!core.damagedLog.admit(TravoDatapath::now(core), held))
        return;
    TLOG(logger, LL_WARN, "tTravo::rawPacketHandler dropping damaged datagram from the gateway (" << why << "), "
                                                                                                 << count
                                                                                                 << " dropped so far");
}

void handleRawPacket(tTravo& core, const std::shared_ptr<IPacket>& packet) {
    const char* why = nullptr;
    ipv4_hdr* ip = FlowCarriage::checkFrame(*packet, why);
    if (ip == nullptr || ip->protocol != IPPROTO_UDP) {
        TLOG(logger, LL_DEBUG, "tTravo::rawPacketHandler dropping frame: " << (why ? why : "not a UDP datagram"));
        return;
    }
    // The capture sees the datagram before the host's checks: damage must not reach the flow.
    if (!FlowCarriage::checksumsValid(ip, packet->getChecksumStatus(), why)) {
        dropDamaged(core, why);
        return;
    }
    const uint16_t natPort = packet->getDstPort();
    const uint16_t srcPort = packet->getSrcPort();
    // The level is asked once per packet for the per-packet lines.
    const bool debug = logger.getLogLevel() >= LL_DEBUG;
    if (debug) {
        TLOG(logger, LL_DEBUG, "rawPackethandler dport : " << natPort);
        TLOG(logger, LL_DEBUG, "rawPacketHandler ipHdr dst : " << ipText(ip->daddr));
        TLOG(logger, LL_DEBUG, "rawPackethandler sport : " << srcPort);
    }

    if (srcPort == 53) {
        ip->daddr = static_cast<unsigned>(core.tunnelAddress);
        CalculateV4Checksum(ip, false);
        TravoDatapath::writeTun(core, packet);
        return;
    }
    if (!core.flowThread)
        return;
    FlowCarriage::PacketFlow slot;
    FlowInfo& flow = *slot;
    // A metadata reply (a keep-alive's acknowledgement among them) shows the gateway alive, not
    // traffic of the flow: it refreshes the flow only when it is delivered as the flow's packet.
    const bool reply = packet->getSize() >= FlowCarriage::kUdpEnd + kMetadataMagicSize &&
                       std::memcmp(packet->getRawPacket() + FlowCarriage::kUdpEnd, METADATA_MAGIC,
                                   kMetadataMagicSize) == 0;
    if (!core.flowThread->find(natPort, flow, !reply))
        flow = FlowInfo();
    core.lastIngressTime.store(TravoDatapath::now(core));

    bool dropPacket = false;
    bool icmpRewritten = false;
    tTravo::validateMetadata(&core, packet, ip, &flow, dropPacket, icmpRewritten);
    if (icmpRewritten) {
        TLOG(logger, LL_ERROR, "got ICMP Error");
        TravoDatapath::writeTun(core, packet);
    }
    if (dropPacket) {
        TLOG(logger, LL_DEBUG, "dropping packet after validateMetadata");
        return;
    }
    if (ip->daddr != static_cast<unsigned>(core.physicalAddress) || flow.dstAddr == Ipv4Addr()) {
        TLOG(logger, LL_DEBUG, "tTravo::rawPacketHandler flow info NOT found dropping pkt for dstPort : "
                                   << natPort << "  dstAddr : " << ipText(ip->daddr));
        return;
    }
    ip->daddr = static_cast<unsigned>(flow.srcAddr);
    if (debug)
        TLOG(logger, LL_DEBUG, "FlowInfo dstPort : " << flow.dstPort << "  dstAddr : " << flow.dstAddr.to_string(false));
    if (flow.dstPort == 0) {
        TLOG(logger, LL_INFO, "tTravo::rawPacketHandler flow info NOT found dropping pkt for dstPort : "
                                  << natPort << "  dstAddr : " << ipText(ip->daddr));
        return;
    }
    if (debug)
        TLOG(logger, LL_DEBUG, "tTravo::rawPacketHandler flow info found for " << natPort);

    bool restored = false;
    try {
        restored = FlowCarriage::restoreInbound(*packet, ip, flow);
    } catch (const T::Exception& e) {
        TLOG(logger, LL_ERROR, static_cast<std::string>(e));
        TLOG(logger, LL_ERROR, "Exception trying to decryptCTR");
        TLOG(logger, LL_ERROR, "Symmetric Key : " << flow.symmetricKey.size() << " bytes (not shown)");
        TLOG(logger, LL_ERROR, "Symmetric IV  : " << flow.symmetricIV.size() << " bytes (not shown)");
    }
    if (!restored) {
        TLOG(logger, LL_DEBUG, "tTravo::rawPacketHandler dropping pkt for NAT port " << natPort
                                                                                   << ": payload not restored");
        return;
    }
    if (flow.protocol == IPPROTO_TCP && !checkRemoteTcp(core, *packet, ip, flow, natPort))
        return;
    if (reply)
        core.flowThread->touch(natPort);
    FlowCarriage::finishInbound(*packet, ip, flow);
    TravoDatapath::writeTun(core, packet);
}

} // namespace

void tTravo::rawPacketHandler(std::shared_ptr<IPacket> packet, void* context) {
    tTravo* core = static_cast<tTravo*>(context);
    if (core == nullptr || !packet)
        return;
    TravoDatapath::dropOnException(logger, "tTravo::rawPacketHandler", [&] { handleRawPacket(*core, packet); });
}
