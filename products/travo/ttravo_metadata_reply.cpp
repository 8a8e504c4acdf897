// Metadata replies from the secure gateway: recognition, verification under the flow key, and
// the acknowledge, drop and ICMP-error verdicts. Never logs a flow's key or IV.
#include <arpa/inet.h>

#include <cstring>
#include <string>
#include <vector>

#include "products/travo/flow_carriage.h"
#include "products/travo/flow_info.h"
#include "products/travo/flow_metadata.h"
#include "products/travo/t_travo.h"
#include "products/travo/ttravo_datapath.h"
#include "utils/encryption_decryption.h"
#include "utils/exception.h"
#include "utils/log.h"
#include "utils/network_helpers.h"
#include "utils/packet_dump.h"
#include "utils/tjson.h"
#include "utils/tlv.h"
#include "utils/ttypes.h"

static LogSource logger("t_travo", nullptr);

namespace {

// The index is the drop reason minus one, so DropReasonToString maps reason 1 to the first entry
// and 21 to the last.
const char* const kDropReasonTexts[21] = {
    "Policy Match",
    "Unknown",
    "Magic Number Mismatch",
    "Invalid Digest Length",
    "Invalid Digest",
    "Invalid Token For Sequence Number",
    "Invalid Token",
    "Invalid Flow Tuple Length",
    "Invalid Sequence Number Length",
    "Invalid Keep Alive Length",
    "Invalid Encryption Length",
    "Invalid Encryption Method",
    "Invalid Decrypted Key Length",
    "Invalid Decrypted TLV Length",
    "Invalid Total TLV Length",
    "TLV Decryption Failure",
    "Keep Alive Packet",
    "IP Length Insufficient",
    "IP Length Mismatch",
    "Version Mismatch",
    "Internal",
};

constexpr size_t kEth = 14;
constexpr size_t kIp = 20;
// Ethernet, IPv4 and an 8-byte UDP header together make 14 + 20 + 8 = 42, the offset where a reply
// carried behind a UDP header begins.
constexpr size_t kUdpPosition = 42;
constexpr size_t kMinReply = 45;

bool isMagic(const uint8_t* p) { return std::memcmp(p, METADATA_MAGIC, kMetadataMagicSize) == 0; }

// Dotted text to a network-order word; false for anything else (never resolves names).
bool parseAddress(const std::string& text, uint32_t& out) { return inet_pton(AF_INET, text.c_str(), &out) == 1; }

std::string ipText(uint32_t addr) {
    char buf[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &addr, buf, sizeof(buf));
    return buf;
}

unsigned member(const Json::Value& object, const char* name) {
    const Json::Value& v = object[name];
    // A missing, negative or non-integer member reads as 0.
    return v.isUInt() ? v.asUInt() : 0;
}

// Turns the frame into the ICMP error for the tunnel; false (nothing changed) when the record
// or the frame cannot hold it.
bool rewriteIcmpError(tTravo& core, IPacket& packet, ipv4_hdr* ip, const Json::Value& record) {
    // Fields that are not strings read as empty, which then fail the size and address checks
    // below.
    const std::string message = record["icmp_err"].isString() ? record["icmp_err"].asString() : std::string();
    const std::string srcText = record["src_ip"].isString() ? record["src_ip"].asString() : std::string();
    uint32_t srcAddr = 0;
    TLOG(logger, LL_DEBUG, "Got ICMP ERROR Org Src : " << srcText);
    if (message.size() != kIcmpErrorMessageSize || !parseAddress(srcText, srcAddr)) {
        TLOG(logger, LL_ERROR, "ICMP error record of " << message.size() << " bytes from '" << srcText
                                                       << "' is malformed: ignored");
        return false;
    }
    // The frame must hold the Ethernet and IPv4 headers plus the whole message, since the message
    // is copied in right after the IPv4 header.
    if (packet.getSize() < kEth + kIp + kIcmpErrorMessageSize)
        return false;
    // The copy is 4-byte aligned because the checksum routine reads it as 16-bit words.
    alignas(4) uint8_t msg[kIcmpErrorMessageSize];
    std::memcpy(msg, message.data(), sizeof(msg));
    TLOG(logger, LL_DEBUG, "Got ICMP ERROR : " << T::hexDump(msg, sizeof(msg), 0));

    // In the outer header, the error now goes to the tunnel address and comes from the original
    // source named in the record.
    const uint32_t tunnel = static_cast<unsigned>(core.tunnelAddress);
    ip->protocol = IPPROTO_ICMP;
    ip->daddr = tunnel;
    ip->saddr = srcAddr;
    ip->tot_len = htons(static_cast<uint16_t>(kIcmpErrorMessageSize + kIp));
    // Message bytes 20 to 23 are the quoted IPv4 header's source field (8 ICMP bytes plus offset
    // 12). They are set to the tunnel address.
    std::memcpy(msg + 20, &tunnel, 4);
    // The quoted header's checksum only; a quoted header that does not fit its 28 bytes stays as sent.
    uint8_t* quoted = msg + 8;
    // The IHL nibble times four gives the header length; for example, 0x45 gives 20. The quoted
    // checksum is redone over that length after the source change.
    const size_t quotedLength = 4u * (quoted[0] & 0x0F);
    if (quotedLength >= kIp && quotedLength <= 28) {
        std::memset(quoted + 10, 0, 2);
        const uint16_t sum = CalcChecksum(reinterpret_cast<uint16_t*>(quoted), static_cast<int>(quotedLength));
        std::memcpy(quoted + 10, &sum, 2);
    }
    uint32_t quotedDst;
    // Offset 24 holds the quoted destination, which is read only for the log.
    std::memcpy(&quotedDst, msg + 24, 4);
    TLOG(logger, LL_DEBUG, "ICMP Error Type : " << unsigned(msg[0]) << " Code : " << unsigned(msg[1]));
    TLOG(logger, LL_DEBUG, "           IPv4 protocol : " << unsigned(msg[17]) << " Src : " << ipText(tunnel)
                                                         << " Dst : " << ipText(quotedDst));
    // The frame keeps its received length: the IPv4 total length alone bounds the message.
    std::memcpy(reinterpret_cast<uint8_t*>(ip) + kIp, msg, sizeof(msg));
    // The outer checksum is redone last, after every header field is set.
    CalculateV4Checksum(ip, false);
    TLOG(logger, LL_INFO, "Rewritten ICMP Error Pkt : " << T::hexDumpPacket(packet));
    return true;
}

} // namespace

const char* DropReasonToString(unsigned char reason) {
    // Unsigned wrap turns reason 0 into index 255, so it and any reason above 21 read as Unknown.
    const unsigned char index = static_cast<unsigned char>(reason - 1);
    return index > 20 ? "Unknown" : kDropReasonTexts[index];
}

void tTravo::validateMetadata(tTravo* core, std::shared_ptr<IPacket> packet, ipv4_hdr* ip, FlowInfo* flow,
                              bool& dropPacket, bool& icmpRewritten) {
    // If any argument is missing, both flags are left untouched.
    if (core == nullptr || !packet || ip == nullptr || flow == nullptr)
        return;
    const size_t size = packet->getSize();
    uint8_t* frame = packet->getRawPacket();

    // 1. Find the reply: behind the UDP header, or (TCP flows) as the carried segment's payload.
    size_t start = 0;
    bool atUdpPosition = false;
    // This check runs first for every protocol. The TCP search runs only when no magic sits at
    // offset 42.
    if (size >= kUdpPosition + kMetadataMagicSize && isMagic(frame + kUdpPosition)) {
        start = kUdpPosition;
        atUdpPosition = true;
    } else if (flow->protocol == IPPROTO_TCP) {
        if (size < kEth + kIp + 20)
            return;
        // The TCP data-offset nibble times four gives the header length. For example, 0x50 gives
        // 20, which puts the reply at 14 + 20 + 20 = 54. A header with nothing after it returns.
        const size_t hl = 4u * (frame[kEth + kIp + 12] >> 4);
        if (hl < 20 || kEth + kIp + hl >= size)
            return;
        start = kEth + kIp + hl;
        if (size - start < kMetadataMagicSize || !isMagic(frame + start))
            return;
    } else {
        return;
    }
    const size_t length = size - start;
    uint64_t held = 0;
    // Short replies are logged through a rate limiter, and held counts the log lines it held back.
    if (length < kMinReply) {
        if (core->shortReplyLog.admit(TravoDatapath::now(*core), held))
            TLOG(logger, LL_WARN, "Found Magic Num but no Metadata : " << T::hexDump(frame + start, length, 0)
                                                                       << heldBackNote(held, "drops"));
        return;
    }
    // A NAT port without a flow has no key: such a reply is never verified.
    if (flow->symmetricKey.size() != T::kAesCtrKeySize || flow->symmetricIV.size() != T::kAesCtrIvSize) {
        if (core->keylessReplyLog.admit(TravoDatapath::now(*core), held))
            TLOG(logger, LL_ERROR, "Metadata reply not verified: no flow key for NAT port "
                                       << ntohs(reinterpret_cast<const udp_hdr*>(frame + kEth + kIp)->dst_port)
                                       << heldBackNote(held, "drops"));
        return;
    }

    // 2. Decrypt and verify.
    std::vector<uint8_t> tlvs(frame + start + kMetadataMagicSize, frame + size - kMetadataDigestSize);
    const uint8_t* received = frame + size - kMetadataDigestSize;
    try {
        T::decryptCTR(tlvs.data(), static_cast<int>(tlvs.size()), flow->symmetricKey.data(), flow->symmetricIV.data());
    } catch (const T::Exception& e) {
        TLOG(logger, LL_ERROR, static_cast<std::string>(e));
        TLOG(logger, LL_ERROR, "Exception trying to decryptCTR");
        TLOG(logger, LL_ERROR, "Symmetric Key : " << flow->symmetricKey.size() << " bytes (not shown)");
        TLOG(logger, LL_ERROR, "Symmetric IV  : " << flow->symmetricIV.size() << " bytes (not shown)");
        TLOG(logger, LL_ERROR, "Type 6 tlvMetadata buffer is: " << tlvs.size() << " bytes");
        return;
    }
    // The digest is recomputed over the magic followed by the decrypted TLVs.
    std::vector<uint8_t> signedPart(kMetadataMagicSize + tlvs.size());
    std::memcpy(signedPart.data(), METADATA_MAGIC, kMetadataMagicSize);
    std::memcpy(signedPart.data() + kMetadataMagicSize, tlvs.data(), tlvs.size());
    std::vector<uint8_t> digest(kMetadataDigestSize);
    if (!T::SHA256Digest(signedPart, digest)) {
        TLOG(logger, LL_ERROR, "SHA256 Digest failed");
        return;
    }
    // A mismatch leaves the packet and both flags untouched.
    if (std::memcmp(digest.data(), received, kMetadataDigestSize) != 0) {
        if (core->digestLog.admit(TravoDatapath::now(*core), held))
            TLOG(logger, LL_ERROR, "Digests are not equal!" << heldBackNote(held, "drops"));
        return;
    }

    // 3. The records.
    T::JsonWrapper json;
    // Records come back keyed by their type number as text. Below, 6 is read as the
    // acknowledgement, 7 as a drop and 3 as an ICMP error.
    T::Tlv::ParseTLV(tlvs, json);
    TLOG(logger, LL_DEBUG, "Parsed TLV's Json: " << json.formatAsString());
    if (!json.isObject())
        return;

    std::string ackDest;
    unsigned ackSrcPort = 0, ackDstPort = 0, ackProtocol = 0;
    // The ack fields are read up front but used only when neither a drop nor an ICMP rewrite
    // applies.
    const bool haveAck = json.isMember("6");
    if (haveAck) {
        const Json::Value& ack = json["6"];
        ackDest = ack["dest_ip"].isString() ? ack["dest_ip"].asString() : std::string();
        ackSrcPort = member(ack, "source_port");
        ackDstPort = member(ack, "dest_port");
        ackProtocol = member(ack, "protocol");
    }

    const u_char proto = static_cast<u_char>(flow->protocol & 0xFF);
    if (json.isMember("7")) {
        const unsigned reason = member(json["7"], "drop_reason");
        // A drop record always drops the packet, whether or not the flow thread found the tuple.
        const bool found = core->flowThread && core->flowThread->dropFlow(proto, flow->srcAddr, flow->srcPort,
                                                                          flow->dstAddr, flow->dstPort);
        if (!found)
            TLOG(logger, LL_ERROR, "droping the flow As tuple is not found in the flow table");
        else
            TLOG(logger, LL_WARN, "KVSG has dropped the flow request due to policy or error : "
                                      << DropReasonToString(static_cast<unsigned char>(reason & 0xFF)));
        dropPacket = true;
    }

    // A malformed ICMP record changes nothing and lets the ack check run.
    if (json.isMember("3") && rewriteIcmpError(*core, *packet, ip, json["3"])) {
        dropPacket = true;
        icmpRewritten = true;
    }

    // An acknowledgement is ignored once the packet has been dropped or rewritten.
    if (dropPacket || icmpRewritten || !haveAck)
        return;
    const uint16_t ownSrcPort = flow->srcPort;
    // This is draftMetadata's ICMP port swap, applied only for the comparison and undone right
    // after.
    if (flow->protocol == IPPROTO_ICMP)
        flow->srcPort = flow->dstPort;
    uint32_t ackAddr = 0;
    // Every ack field must match the flow, and a dest_ip that does not parse fails the match.
    const bool match = parseAddress(ackDest, ackAddr) && ackAddr == static_cast<unsigned>(flow->dstAddr) &&
                       ackSrcPort == flow->srcPort && ackDstPort == flow->dstPort && ackProtocol == flow->protocol;
    flow->srcPort = ownSrcPort;
    if (!match)
        return;
    std::shared_ptr<const std::vector<uint8_t>> firstDatagram;
    // ackFlow may hand back the flow's first datagram so it can be sent again.
    if (core->flowThread &&
        core->flowThread->ackFlow(proto, flow->srcAddr, flow->srcPort, flow->dstAddr, flow->dstPort, firstDatagram)) {
        TLOG(logger, LL_DEBUG, "Ack flow has been update for Proto : " << flow->protocol << " src "
                                                                        << flow->srcAddr.to_string(false) << ":"
                                                                        << flow->srcPort << " dst "
                                                                        << flow->dstAddr.to_string(false) << " : "
                                                                        << flow->dstPort);
    }
    if (firstDatagram && !firstDatagram->empty()) {
        // The flow was announced again: the gateway may have dropped its first datagram.
        TLOG(logger, LL_INFO, "Resending the first datagram of NATed port: " << flow->natPort);
        TravoDatapath::writeRaw(*core, FlowCarriage::framePacket(firstDatagram->data(), firstDatagram->size()));
    }
    // Once acknowledged, a reply on a UDP or ICMP flow is dropped instead of going on to the
    // tunnel.
    if (flow->protocol == IPPROTO_UDP || flow->protocol == IPPROTO_ICMP) {
        TLOG(logger, LL_DEBUG, "dropping the " << (flow->protocol == IPPROTO_UDP ? "UDP" : "ICMP") << " packet");
        dropPacket = true;
    } else if (flow->protocol == IPPROTO_TCP) {
        if (atUdpPosition) {
            // The reply took the place of the carried TCP header: nothing of a segment is left.
            TLOG(logger, LL_DEBUG, "dropping the acknowledgement of a TCP flow carried without a segment");
            dropPacket = true;
            return;
        }
        // size - length equals start, the reply's offset. The IPv4 total length is then recomputed
        // from the trimmed size minus the Ethernet header.
        packet->trim(size - length);
        ip->tot_len = htons(static_cast<uint16_t>(packet->getSize() - kEth));
    }
}
