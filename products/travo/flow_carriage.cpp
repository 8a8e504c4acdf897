/*
 * Carries tunnel traffic to the gateway inside UDP and back. checkFrame and checksumsValid vet an
 * outbound IPv4 frame; tcpToCarriage and udpToCarriage rewrite it in place into a UDP datagram
 * from the physical address and NAT port to the gateway, while wrapIcmp builds a new one around an
 * ICMP message. Inbound, restoreInbound undoes the carriage, decrypting with cryptPayload, and
 * finishInbound readdresses the packet to the program. AES-256-CTR runs through one cipher context
 * per thread, and PacketFlow lends each thread a FlowInfo whose key and IV it wipes.
 */
#include "products/travo/flow_carriage.h"

#include <arpa/inet.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cstring>

#include "products/travo/t_travo.h"
#include "utils/encryption_decryption.h"
#include "utils/log.h"
#include "utils/network_helpers.h"

static LogSource logger("t_travo", nullptr);

namespace FlowCarriage {

namespace {

constexpr uint16_t kEtherTypeIPv4 = 0x0800;

// Writes value big-endian through memcpy, so p need not be aligned.
void store16(uint8_t* p, uint16_t value) {
    const uint16_t v = htons(value);
    std::memcpy(p, &v, sizeof(v));
}

// Source and destination, fragment field and identification of an outbound datagram.
void outerHeader(ipv4_hdr* ip, const Endpoints& ends) {
    ip->saddr = ends.physicalAddr;
    ip->daddr = ends.gatewayAddr;
    ip->frag_off = 0;
    // An id already set is kept; only a zero id gets a random one from randIDGen between 1000 and
    // 60000.
    if (ip->id == 0)
        ip->id = htons(randIDGen(1000, 60000));
}

// One AES-256-CTR context per thread, re-keyed only when the flow changes; every call still
// starts the key stream at the flow's IV. The key copy is wiped when the thread ends.
class CtrContext {
public:
    ~CtrContext() {
        EVP_CIPHER_CTX_free(ctx_);
        OPENSSL_cleanse(key_, sizeof(key_));
    }

    int run(const uint8_t* key, const uint8_t* iv, uint8_t* data, int len, int enc) {
        // The cipher is fetched once per process, on the first call from any thread.
        static EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "AES-256-CTR", nullptr);
        if (ctx_ == nullptr)
            ctx_ = EVP_CIPHER_CTX_new();
        if (ctx_ == nullptr || cipher == nullptr)
            T::handleErrors();
        // CRYPTO_memcmp compares in constant time; the same key as the last call lets only the IV
        // be reset.
        const bool sameKey = keyed_ && CRYPTO_memcmp(key_, key, sizeof(key_)) == 0;
        // Cleared before the init so that, if a step fails and handleErrors returns, the next call
        // does a full key init instead of trusting key_.
        keyed_ = false;
        // Once the context holds the cipher a new key only re-keys it: passing the cipher again
        // would free and rebuild the context's cipher state.
        int ok = 0;
        if (sameKey)
            ok = EVP_CipherInit_ex(ctx_, nullptr, nullptr, nullptr, iv, enc);
        else
            ok = EVP_CipherInit_ex2(ctx_, hasCipher_ ? nullptr : cipher, key, iv, enc, nullptr);
        hasCipher_ = hasCipher_ || ok == 1;
        if (ok != 1)
            T::handleErrors();
        int out = 0;
        if (EVP_CipherUpdate(ctx_, data, &out, data, len) != 1)
            T::handleErrors();
        std::memcpy(key_, key, sizeof(key_));
        keyed_ = true;
        return out;
    }

private:
    EVP_CIPHER_CTX* ctx_ = nullptr;
    uint8_t key_[32] = {};
    bool keyed_ = false;
    bool hasCipher_ = false;
};

thread_local CtrContext ctrContext;

// A new zeroed frame of len bytes, its IPv4 header 14 bytes in.
std::shared_ptr<IPacket> newFrame(size_t len) {
    auto out = std::make_shared<Packet>(len);
    out->put(len);
    uint8_t* frame = out->getRawPacket();
    out->setL2HeaderStart(frame);
    out->setL3HeaderStart(frame + kEth);
    return out;
}

bool hasKeyMaterial(const FlowInfo& flow) {
    // AES-256 takes a 32-byte key and CTR a 16-byte IV; any other size means no cipher runs.
    return flow.symmetricKey.size() == 32 && flow.symmetricIV.size() == 16;
}

// Storage for the FlowInfo of the outermost PacketFlow on each thread; threadFlowInUse tells a
// nested PacketFlow to use its own member instead.
thread_local FlowInfo threadFlow;
thread_local bool threadFlowInUse = false;

void wipe(std::vector<uint8_t>& bytes) {
    if (!bytes.empty())
        OPENSSL_cleanse(bytes.data(), bytes.size());
}

} // namespace

// nested_ is read before threadFlowInUse is set, so only the first PacketFlow alive on a thread
// binds flow_ to threadFlow.
PacketFlow::PacketFlow() : nested_(threadFlowInUse), flow_(nested_ ? own_ : threadFlow) {
    threadFlowInUse = true;
}

// Key and IV are wiped in whichever storage flow_ names; the flag is cleared only by the outermost
// PacketFlow, which set it.
PacketFlow::~PacketFlow() {
    wipe(flow_.symmetricKey);
    wipe(flow_.symmetricIV);
    if (!nested_)
        threadFlowInUse = false;
}

// Accepts only an unfragmented IPv4 packet with a 20-byte header, a total length that fits the
// frame and a transport header long enough for TCP, UDP or ICMP; otherwise null, with why naming
// the reason.
ipv4_hdr* checkFrame(IPacket& packet, const char*& why) {
    why = nullptr;
    if (packet.getType() != IPacket::TYPE_IPV4) {
        why = "not IPv4";
        return nullptr;
    }
    const size_t size = packet.getSize();
    ipv4_hdr* ip = packet.getIPv4Header();
    if (ip == nullptr || size < kEth + kIp || packet.getL3HeaderStart() != packet.getRawPacket() + kEth) {
        why = "frame too short for an IPv4 header";
        return nullptr;
    }
    if (ip->ver_ihl != 0x45) {
        why = "IPv4 header with options";
        return nullptr;
    }
    const size_t total = ntohs(ip->tot_len);
    if (total < kIp || kEth + total > size) {
        why = "IPv4 total length does not fit the frame";
        return nullptr;
    }
    // 0x3FFF covers the more-fragments flag and the offset; a set don't-fragment bit still passes.
    if ((ntohs(ip->frag_off) & 0x3FFF) != 0) {
        why = "IPv4 fragment";
        return nullptr;
    }
    // Bytes past the IPv4 total length, such as Ethernet padding, are cut: a 60-byte frame with
    // total length 40 is trimmed to 54.
    if (kEth + total < size)
        packet.trim(kEth + total);
    switch (ip->protocol) {
    case IPPROTO_TCP: {
        if (total < kIp + 20) {
            why = "frame too short for a TCP header";
            return nullptr;
        }
        const size_t hl = tcpHeaderLength(ip);
        if (hl < 20 || kIp + hl > total) {
            why = "bad TCP data offset";
            return nullptr;
        }
        break;
    }
    case IPPROTO_UDP:
    case IPPROTO_ICMP:
        if (total < kIp + 8) {
            why = "frame too short for its transport header";
            return nullptr;
        }
        break;
    default:
        break;
    }
    return ip;
}

namespace {

// Ones' complement sum of len bytes in memory order, folded to 16 bits. Taken four bytes at a
// time (the same sum: 2^16 is 1 modulo 0xFFFF) into four independent sums.
uint16_t sum16(const uint8_t* data, size_t len, uint64_t sum = 0) {
    size_t i = 0;
    uint64_t lanes[4] = {sum, 0, 0, 0};
    for (; i + 16 <= len; i += 16) {
        uint32_t words[4];
        std::memcpy(words, data + i, 16);
        lanes[0] += words[0];
        lanes[1] += words[1];
        lanes[2] += words[2];
        lanes[3] += words[3];
    }
    sum = lanes[0] + lanes[1] + lanes[2] + lanes[3];
    for (; i + 4 <= len; i += 4) {
        uint32_t word;
        std::memcpy(&word, data + i, 4);
        sum += word;
    }
    if (i + 2 <= len) {
        uint16_t word;
        std::memcpy(&word, data + i, 2);
        sum += word;
        i += 2;
    }
    if (i < len) {
        const uint8_t last[2] = {data[i], 0};
        uint16_t word;
        std::memcpy(&word, last, 2);
        sum += word;
    }
    // Folding repeats because one fold can carry again: 0x1FFFF folds to 0x10000, then to 0x0001.
    while (sum >> 16)
        sum = (sum & 0xFFFF) + (sum >> 16);
    return static_cast<uint16_t>(sum);
}

} // namespace

// Relies on checkFrame having ensured tot_len covers the header and, for UDP, 8 more bytes. A sum
// of 0xFFFF over the header, checksum included, means it is right; that value reads the same in
// either byte order.
bool checksumsValid(const ipv4_hdr* ip, IPacket::ChecksumStatus status, const char*& why) {
    why = nullptr;
    const uint8_t* h = reinterpret_cast<const uint8_t*>(ip);
    if (sum16(h, kIp) != 0xFFFF) {
        why = "bad IPv4 header checksum";
        return false;
    }
    if (ip->protocol != IPPROTO_UDP)
        return true;
    const uint8_t* udp = h + kIp;
    const size_t len = ntohs(ip->tot_len) - kIp;
    if (static_cast<size_t>(udp[4] << 8 | udp[5]) != len) {
        why = "UDP length does not match the IPv4 total length";
        return false;
    }
    // The kernel left the checksum for a device of this host to finish, or a device verified it.
    if (status != IPacket::ChecksumStatus::Unmarked)
        return true;
    uint16_t field;
    std::memcpy(&field, udp + 6, 2);
    // A zero UDP checksum means the sender computed none, which IPv4 allows.
    if (field == 0)
        return true;
    // Pseudo-header: source and destination addresses (bytes 12 to 19 of the IPv4 header), a zero
    // byte, the protocol and the UDP length, summed ahead of the datagram.
    const uint8_t pseudoTail[4] = {0, IPPROTO_UDP, static_cast<uint8_t>(len >> 8), static_cast<uint8_t>(len & 0xFF)};
    uint16_t pseudo = sum16(h + 12, 8);
    pseudo = sum16(pseudoTail, sizeof(pseudoTail), pseudo);
    if (sum16(udp, len, pseudo) == 0xFFFF)
        return true;
    why = "bad UDP checksum";
    return false;
}

TcpSegmentView tcpView(const IPacket& packet, ipv4_hdr* ip) {
    const uint8_t* p = l4(ip);
    TcpSegmentView v;
    v.seq = static_cast<uint32_t>(p[4]) << 24 | static_cast<uint32_t>(p[5]) << 16 | p[6] << 8 | p[7];
    v.ack = static_cast<uint32_t>(p[8]) << 24 | static_cast<uint32_t>(p[9]) << 16 | p[10] << 8 | p[11];
    v.flags = p[13];
    v.window = static_cast<uint16_t>(p[14] << 8 | p[15]);
    const size_t hl = tcpHeaderLength(ip);
    const size_t size = packet.getSize();
    // Counts what follows the TCP header in the frame; 0 when the frame ends at or inside it.
    v.dataLen = size > kEth + kIp + hl ? static_cast<uint32_t>(size - (kEth + kIp + hl)) : 0;
    if ((v.flags & 0x02) == 0)
        return v;
    // Options of a SYN: end (0), no-operation (1), window scale (3, length 3).
    for (size_t i = 20; i < hl && kEth + kIp + i < size;) {
        const uint8_t kind = p[i];
        if (kind == 0)
            break;
        if (kind == 1) {
            ++i;
            continue;
        }
        // A length below 2 would not move i forward, so parsing stops, as it does when the length
        // byte lies past the header or frame.
        if (i + 1 >= hl || kEth + kIp + i + 1 >= size || p[i + 1] < 2)
            break;
        if (kind == 3 && p[i + 1] == 3 && i + 2 < hl && kEth + kIp + i + 2 < size)
            v.wscale = static_cast<int8_t>(p[i + 2] > 14 ? 14 : p[i + 2]);
        i += p[i + 1];
    }
    return v;
}

int cryptPayload(const FlowInfo& flow, uint8_t* data, size_t len, bool encrypt) {
    if (len == 0)
        return 0;
    // Without a full key and IV nothing changes and 0 is returned; callers comparing with len
    // treat that as failure for any non-empty payload.
    if (!hasKeyMaterial(flow))
        return 0;
    return ctrContext.run(flow.symmetricKey.data(), flow.symmetricIV.data(), data, static_cast<int>(len),
                          encrypt ? 1 : 0);
}

void tcpToCarriage(IPacket& packet, ipv4_hdr* ip, uint16_t natPort, const Endpoints& ends) {
    uint8_t* p = l4(ip);
    // The sequence number is parked in bytes 16 to 19 (TCP checksum and urgent pointer) because
    // bytes 4 to 7 become the UDP length and checksum; restoreInbound moves it back.
    std::memcpy(p + 16, p + 4, 4);
    ip->protocol = IPPROTO_UDP;
    store16(p, natPort);
    store16(p + 2, ends.gatewayPort);
    const uint16_t udpLength = static_cast<uint16_t>(packet.getSize() - kEth - kIp);
    store16(p + 4, udpLength);
    TLOG(logger, LL_DEBUG, "setting UDP length to : " << udpLength);
    outerHeader(ip, ends);
    CalculateV4Checksum(ip, false);
}

void udpToCarriage(IPacket& packet, ipv4_hdr* ip, uint16_t natPort, const Endpoints& ends) {
    uint8_t* p = l4(ip);
    store16(p, natPort);
    store16(p + 2, ends.gatewayPort);
    const uint16_t udpLength = static_cast<uint16_t>(packet.getSize() - kEth - kIp);
    TLOG(logger, LL_DEBUG, "processTunUdpPacket : setting UDP length to : " << udpLength);
    store16(p + 4, udpLength);
    outerHeader(ip, ends);
    CalculateV4Checksum(ip, false);
}

// Unlike TCP and UDP, ICMP is not rewritten in place: a new frame gets fresh IPv4 and UDP headers,
// keeping the original TTL and id, and the m-byte ICMP message is copied behind them.
std::shared_ptr<IPacket> wrapIcmp(IPacket& packet, ipv4_hdr* ip, uint16_t natPort, const Endpoints& ends) {
    const size_t m = packet.getSize() - kEth - kIp;
    std::shared_ptr<IPacket> out = newFrame(m + kUdpEnd);
    uint8_t* frame = out->getRawPacket();
    store16(frame + 12, kEtherTypeIPv4);
    ipv4_hdr* oip = out->getIPv4Header();
    oip->ver_ihl = 0x45;
    oip->ttl = ip->ttl;
    oip->id = ip->id;
    oip->protocol = IPPROTO_UDP;
    uint8_t* udp = l4(oip);
    store16(udp, natPort);
    store16(udp + 2, ends.gatewayPort);
    outerHeader(oip, ends);
    // Covers the new UDP header: a 64-byte ICMP message gives a total length of 92 and a UDP
    // length of 72.
    oip->tot_len = htons(static_cast<uint16_t>(out->getSize() - kEth));
    const uint16_t udpLength = static_cast<uint16_t>(out->getSize() - kEth - kIp);
    store16(udp + 4, udpLength);
    TLOG(logger, LL_DEBUG, "setting ICMP length to : " << udpLength);
    std::memcpy(frame + kUdpEnd, l4(ip), m);
    CalculateV4Checksum(oip, false);
    return out;
}

// Undoes the carriage according to flow.protocol, decrypting when flow.encrypt is set; false when
// the datagram is too short or decryption does not cover the whole payload.
bool restoreInbound(IPacket& packet, ipv4_hdr* ip, const FlowInfo& flow) {
    const size_t size = packet.getSize();
    uint8_t* p = l4(ip);
    switch (flow.protocol) {
    case IPPROTO_TCP: {
        if (size < kEth + kIp + 20) {
            TLOG(logger, LL_DEBUG, "carried TCP segment too short: " << size << " bytes");
            return false;
        }
        const size_t hl = tcpHeaderLength(ip);
        if (hl < 20 || kEth + kIp + hl > size) {
            TLOG(logger, LL_DEBUG, "carried TCP segment with a bad data offset");
            return false;
        }
        ip->protocol = IPPROTO_TCP;
        // The sequence number comes back from bytes 16 to 19, which are then zeroed.
        std::memcpy(p + 4, p + 16, 4);
        std::memset(p + 16, 0, 4);
        const size_t len = size - (kEth + kIp + hl);
        if (flow.encrypt && len > 0 && cryptPayload(flow, p + hl, len, false) != static_cast<int>(len)) {
            TLOG(logger, LL_ERROR, "decrypted len does not equal packet len");
            return false;
        }
        return true;
    }
    case IPPROTO_UDP: {
        const size_t len = size - kUdpEnd;
        if (flow.encrypt && len > 0 && cryptPayload(flow, p + 8, len, false) != static_cast<int>(len)) {
            TLOG(logger, LL_ERROR, "decrypted len does not equal packet len - UDP");
            return false;
        }
        return true;
    }
    case IPPROTO_ICMP: {
        const size_t m = size - kUdpEnd;
        if (m < 8) {
            TLOG(logger, LL_DEBUG, "carried ICMP message too short: " << m << " bytes");
            return false;
        }
        if (flow.encrypt && cryptPayload(flow, p + 8, m, false) != static_cast<int>(m)) {
            TLOG(logger, LL_ERROR, "decrypted len does not equal packet len - ICMP");
            return false;
        }
        // The UDP header is dropped by sliding the ICMP message down 8 bytes; total length and
        // frame size shrink to match.
        std::memmove(p, p + 8, m);
        ip->protocol = IPPROTO_ICMP;
        ip->tot_len = htons(static_cast<uint16_t>(m + kIp));
        packet.trim(m + kEth + kIp);
        return true;
    }
    default:
        return true;
    }
}

void finishInbound(IPacket& packet, ipv4_hdr* ip, const FlowInfo& flow) {
    // The packet appears to come from the flow's destination and, for TCP and UDP, goes back to
    // the port the program sent from.
    ip->saddr = static_cast<unsigned>(flow.dstAddr);
    if (flow.protocol == IPPROTO_TCP || flow.protocol == IPPROTO_UDP) {
        packet.setSrcPort(flow.dstPort);
        packet.setDstPort(flow.srcPort);
    }
    if (flow.protocol == IPPROTO_UDP)
        store16(l4(ip) + 4, static_cast<uint16_t>(packet.getSize() - kEth - kIp));
    CalculateV4Checksum(ip, false);
}

std::shared_ptr<IPacket> framePacket(const uint8_t* frame, size_t len) {
    std::shared_ptr<IPacket> out = newFrame(len);
    if (len > 0)
        std::memcpy(out->getRawPacket(), frame, len);
    return out;
}

std::shared_ptr<const std::vector<uint8_t>> frameBytes(const IPacket& packet) {
    const uint8_t* frame = packet.getRawPacket();
    return std::make_shared<const std::vector<uint8_t>>(frame, frame + packet.getSize());
}

// Builds a fresh datagram with block as its UDP payload, from the physical address and natPort to
// the gateway; unlike outerHeader it always draws a new id, and it sets TTL 128.
std::shared_ptr<IPacket> metadataDatagram(uint16_t natPort, const uint8_t* block, size_t len, const Endpoints& ends) {
    std::shared_ptr<IPacket> out = newFrame(kUdpEnd + len);
    uint8_t* frame = out->getRawPacket();
    store16(frame + 12, kEtherTypeIPv4);
    if (len > 0)
        std::memcpy(frame + kUdpEnd, block, len);
    ipv4_hdr* ip = out->getIPv4Header();
    ip->ver_ihl = 0x45;
    ip->id = htons(randIDGen(1000, 60000));
    ip->ttl = 128;
    ip->frag_off = 0;
    ip->saddr = ends.physicalAddr;
    ip->daddr = ends.gatewayAddr;
    ip->protocol = IPPROTO_UDP;
    uint8_t* udp = l4(ip);
    store16(udp, natPort);
    store16(udp + 2, ends.gatewayPort);
    ip->tot_len = htons(static_cast<uint16_t>(out->getSize() - kEth));
    store16(udp + 4, static_cast<uint16_t>(out->getSize() - kEth - kIp));
    CalculateV4Checksum(ip, false);
    return out;
}

} // namespace FlowCarriage
