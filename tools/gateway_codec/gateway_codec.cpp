/*
 * Encodes and checks the blocks carried in UDP datagrams between an agent and a gateway: flow
 * metadata whose AES key is wrapped with RSA, fixed-size keep-alives, and encrypted reply blocks
 * built from TLV records. It also builds the Ethernet, IPv4 and UDP framing around them and
 * converts TCP segments to and from a carriage payload. parseFlowMetadata unwraps key material
 * with a KeyPair into a FlowKey, and that FlowKey then drives crypt for parseKeepAlive and
 * buildReply. Every block ends in a SHA-256 digest taken over its plaintext. Reply records from
 * ackRecord, dropRecord and icmpErrorRecord are concatenated before buildReply, and buildDatagram
 * or buildIpv4Frame wrap the result. KeyPair owns one OpenSSL key; the free functions keep no
 * state.
 */
#include "tools/gateway_codec/gateway_codec.h"

#include <arpa/inet.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <cstring>
#include <memory>
#include <stdexcept>

namespace GatewayCodec {

namespace {

// Fixed header sizes: Ethernet without a VLAN tag, IPv4 without options, and UDP.
constexpr size_t kEth = 14;
constexpr size_t kIp = 20;
constexpr size_t kUdp = 8;

// Reads a big-endian 16-bit value; load32 does the same for 32 bits.
uint16_t load16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
uint32_t load32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 | p[3];
}
void store16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}
void append16(std::vector<uint8_t>& v, uint16_t x) {
    v.push_back(static_cast<uint8_t>(x >> 8));
    v.push_back(static_cast<uint8_t>(x));
}

// Adds big-endian 16-bit words onto sum in a 32-bit accumulator, with an odd trailing byte counted
// as a high byte. For example, {0x01, 0x02, 0x03} adds 0x0102 + 0x0300 = 0x0402.
uint32_t sumBytes(const uint8_t* data, size_t len, uint32_t sum) {
    for (size_t i = 0; i + 1 < len; i += 2)
        sum += load16(data + i);
    if (len & 1)
        sum += static_cast<uint32_t>(data[len - 1]) << 8;
    return sum;
}

// Adds the carries back until the sum fits in 16 bits, then returns the complement. For example,
// 0x1FFFE folds to 0xFFFF and returns 0, which is why data that already holds a correct checksum
// folds to zero.
uint16_t fold(uint32_t sum) {
    while (sum >> 16)
        sum = (sum & 0xFFFF) + (sum >> 16);
    return static_cast<uint16_t>(~sum);
}

// Fails unless OpenSSL reports success and a digest exactly kDigestSize bytes long.
bool sha256(const uint8_t* data, size_t len, uint8_t* out) {
    unsigned int n = 0;
    return EVP_Digest(data, len, out, &n, EVP_sha256(), nullptr) == 1 && n == kDigestSize;
}

// Deleters so that unique_ptr releases each OpenSSL object on every return and throw path.
struct BioFree {
    void operator()(BIO* b) const { BIO_free(b); }
};
struct PkeyCtxFree {
    void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
struct CipherCtxFree {
    void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};

// Copies the contents of a memory BIO; there is no result when the BIO holds nothing.
std::string bioText(BIO* bio) {
    char* data = nullptr;
    const long n = BIO_get_mem_data(bio, &data);
    return n > 0 ? std::string(data, static_cast<size_t>(n)) : std::string();
}

} // namespace

// --- Key pair ------------------------------------------------------------------------------------

KeyPair KeyPair::generate(int bits) {
    // Creates an RSA key of the given bit size, and throws instead of returning a KeyPair with no
    // key.
    EVP_PKEY* key = EVP_RSA_gen(static_cast<unsigned>(bits));
    if (key == nullptr)
        throw std::runtime_error("RSA key generation failed");
    return KeyPair(key);
}

// Reads a private key from PEM text held in memory. On failure, OpenSSL's error queue is cleared
// before throwing, so later OpenSSL calls do not see the stale error.
KeyPair::KeyPair(const std::string& privatePem) {
    std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(privatePem.data(), static_cast<int>(privatePem.size())));
    if (bio)
        m_key = PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr);
    if (m_key == nullptr) {
        ERR_clear_error();
        throw std::runtime_error("not a PEM private key");
    }
}

// The source is left null, so its destructor frees nothing and the key has one owner.
KeyPair::KeyPair(KeyPair&& other) noexcept : m_key(other.m_key) { other.m_key = nullptr; }

KeyPair& KeyPair::operator=(KeyPair&& other) noexcept {
    if (this != &other) {
        EVP_PKEY_free(m_key);
        m_key = other.m_key;
        other.m_key = nullptr;
    }
    return *this;
}

KeyPair::~KeyPair() { EVP_PKEY_free(m_key); }

// Returns an empty string if the memory BIO cannot be made or written.
std::string KeyPair::publicPem() const {
    std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_mem()));
    if (!bio || PEM_write_bio_PUBKEY(bio.get(), m_key) != 1)
        return std::string();
    return bioText(bio.get());
}

std::string KeyPair::privatePem() const {
    std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_mem()));
    if (!bio || PEM_write_bio_PrivateKey(bio.get(), m_key, nullptr, nullptr, 0, nullptr, nullptr) != 1)
        return std::string();
    return bioText(bio.get());
}

// For RSA this is the modulus in bytes, 256 for a 2048-bit key, which is also the size of the
// wrapped key in a metadata block; it is 0 with no key.
size_t KeyPair::modulusSize() const { return m_key ? static_cast<size_t>(EVP_PKEY_get_size(m_key)) : 0; }

// Decrypts with PKCS#1 v1.5 padding in two calls: the first, with no output buffer, gives an upper
// bound for the length, and the second writes the data and sets the real length.
bool KeyPair::decrypt(const uint8_t* in, size_t len, std::vector<uint8_t>& out) const {
    std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(EVP_PKEY_CTX_new(m_key, nullptr));
    size_t outLen = 0;
    if (!ctx || EVP_PKEY_decrypt_init(ctx.get()) != 1 ||
        EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1 ||
        EVP_PKEY_decrypt(ctx.get(), nullptr, &outLen, in, len) != 1) {
        ERR_clear_error();
        return false;
    }
    out.assign(outLen, 0);
    if (EVP_PKEY_decrypt(ctx.get(), out.data(), &outLen, in, len) != 1) {
        ERR_clear_error();
        out.clear();
        return false;
    }
    // The plaintext is usually shorter than the bound, so the buffer is cut down to it.
    out.resize(outLen);
    return true;
}

// --- Blocks ----------------------------------------------------------------------------------------

bool hasMagic(const uint8_t* data, size_t len) {
    // The block must be at least as long as the magic and must start with its 8 bytes.
    return data != nullptr && len >= sizeof(kMetadataMagic) && std::memcmp(data, kMetadataMagic, 8) == 0;
}

// AES-256-CTR in place. Because CTR XORs a keystream, the same call both encrypts and decrypts.
// Each call restarts the counter from the FlowKey's IV, so a block's encrypted region must go
// through a single call.
void crypt(const FlowKey& key, uint8_t* data, size_t len) {
    if (len == 0)
        return;
    std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
    int outLen = 0;
    if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_ctr(), nullptr, key.key.data(), key.iv.data()) != 1 ||
        EVP_EncryptUpdate(ctx.get(), data, &outLen, data, static_cast<int>(len)) != 1)
        throw std::runtime_error("AES-CTR failed");
}

// Block layout: 8 magic bytes, a version byte, an encryption-method byte, k bytes of RSA-wrapped
// key material, the AES-encrypted TLV records, then the digest. With a 2048-bit key the minimum
// length is 10 + 256 + 32 = 298 bytes.
Reason parseFlowMetadata(const KeyPair& keys, const uint8_t* block, size_t len, FlowAnnouncement& out) {
    // Reset first, so every early return leaves a default announcement.
    out = FlowAnnouncement();
    const size_t k = keys.modulusSize();
    if (!hasMagic(block, len))
        return MAGIC_MISMATCH;
    if (len < 10 + k + kDigestSize)
        return INVALID_TOTAL_TLV_LENGTH;
    if (block[8] != 1)
        return VERSION_MISMATCH;
    if (block[9] != 1)
        return INVALID_ENCRYPTION_METHOD;
    std::vector<uint8_t> keyMaterial;
    if (!keys.decrypt(block + 10, k, keyMaterial))
        return TLV_DECRYPTION_FAILURE;
    // The 48 bytes are a 32-byte AES key followed by a 16-byte IV.
    if (keyMaterial.size() != 48)
        return INVALID_DECRYPTED_KEY_LENGTH;
    std::memcpy(out.flowKey.key.data(), keyMaterial.data(), 32);
    std::memcpy(out.flowKey.iv.data(), keyMaterial.data() + 32, 16);

    // The digest is taken over the header, the wrapped key and the decrypted records, so the copy
    // excludes the trailing digest and is decrypted before hashing.
    std::vector<uint8_t> plain(block, block + len - kDigestSize);
    crypt(out.flowKey, plain.data() + 10 + k, plain.size() - 10 - k);
    uint8_t digest[kDigestSize];
    if (!sha256(plain.data(), plain.size(), digest) || std::memcmp(digest, block + len - kDigestSize, kDigestSize) != 0)
        return INVALID_DIGEST;

    bool haveToken = false, haveTuple = false, haveSeq = false;
    size_t o = 10 + k;
    // Each record needs a 4-byte header and its full value before anything is read. Both
    // subtractions are safe because o is below the size. A later record of the same type
    // overwrites an earlier one.
    while (o < plain.size()) {
        if (plain.size() - o < 4)
            return INVALID_DECRYPTED_TLV_LENGTH;
        const uint16_t type = load16(&plain[o]);
        const uint16_t vlen = load16(&plain[o + 2]);
        const uint8_t* v = &plain[o + 4];
        if (plain.size() - o - 4 < vlen)
            return INVALID_DECRYPTED_TLV_LENGTH;
        switch (type) {
        case 1:
            if (vlen == 0)
                return INVALID_TOKEN;
            out.token.assign(reinterpret_cast<const char*>(v), vlen);
            haveToken = true;
            break;
        case 2:
            if (vlen != 13)
                return INVALID_FLOW_TUPLE_LENGTH;
            // Addresses are copied raw and stay in network byte order.
            std::memcpy(&out.agentAddr, v, 4);
            std::memcpy(&out.dstAddr, v + 4, 4);
            out.srcPort = load16(v + 8);
            out.dstPort = load16(v + 10);
            out.protocol = v[12];
            haveTuple = true;
            break;
        case 4:
            if (vlen != 4)
                return INVALID_SEQUENCE_NUMBER_LENGTH;
            out.sequence = load32(v);
            haveSeq = true;
            break;
        case 8:
            if (vlen != 0)
                return INVALID_ENCRYPTION_LENGTH;
            out.encrypt = true;
            break;
        default:
            // Any type other than 1, 2, 4 and 8 rejects the whole block.
            return INVALID_DECRYPTED_TLV_LENGTH;
        }
        o += 4 + vlen;
    }
    // A token, a flow tuple and a sequence number are required; the type 8 encrypt flag is
    // optional.
    if (!haveToken)
        return INVALID_TOKEN;
    if (!haveTuple)
        return INVALID_FLOW_TUPLE_LENGTH;
    if (!haveSeq)
        return INVALID_SEQUENCE_NUMBER_LENGTH;
    return OK;
}

// A keep-alive has a fixed size: 8 magic bytes, the version byte, an unchecked byte, a 4-byte
// encrypted record, then the digest at offset 14.
Reason parseKeepAlive(const FlowKey& key, const uint8_t* block, size_t len) {
    if (!hasMagic(block, len))
        return MAGIC_MISMATCH;
    if (len != kKeepAliveSize)
        return INVALID_KEEP_ALIVE_LENGTH;
    if (block[8] != 1)
        return VERSION_MISMATCH;
    // The digest covers the header and the decrypted record, so a copy is decrypted and the
    // received bytes stay untouched.
    uint8_t plain[14];
    std::memcpy(plain, block, sizeof(plain));
    crypt(key, plain + 10, 4);
    uint8_t digest[kDigestSize];
    if (!sha256(plain, sizeof(plain), digest) || std::memcmp(digest, block + 14, kDigestSize) != 0)
        return INVALID_DIGEST;
    // The decrypted record must be type 5 with an empty value.
    if (load16(plain + 10) != 5 || load16(plain + 12) != 0)
        return INVALID_KEEP_ALIVE_LENGTH;
    return OK;
}

// Type 6 with a 9-byte value. dstAddr is copied in memory order, so it must already be in network
// order; the ports are written big-endian.
std::vector<uint8_t> ackRecord(uint32_t dstAddr, uint16_t srcPort, uint16_t dstPort, uint8_t protocol) {
    std::vector<uint8_t> r;
    append16(r, 6);
    append16(r, 9);
    const uint8_t* a = reinterpret_cast<const uint8_t*>(&dstAddr);
    r.insert(r.end(), a, a + 4);
    append16(r, srcPort);
    append16(r, dstPort);
    r.push_back(protocol);
    return r;
}

std::vector<uint8_t> ackRecord(const FlowAnnouncement& flow) {
    return ackRecord(flow.dstAddr, flow.srcPort, flow.dstPort, flow.protocol);
}

// Type 7 with a 1-byte reason.
std::vector<uint8_t> dropRecord(uint8_t reason) { return {0, 7, 0, 1, reason}; }

// Type 3 with a 40-byte value: the reporter's address in memory order, then exactly 36 bytes read
// from message, which must hold that many.
std::vector<uint8_t> icmpErrorRecord(uint32_t reporterAddr, const uint8_t* message) {
    std::vector<uint8_t> r;
    append16(r, 3);
    append16(r, 40);
    const uint8_t* a = reinterpret_cast<const uint8_t*>(&reporterAddr);
    r.insert(r.end(), a, a + 4);
    r.insert(r.end(), message, message + 36);
    return r;
}

// The reply is the magic, then the records, then a digest of that plaintext. The records are
// encrypted after hashing and the magic stays clear.
std::vector<uint8_t> buildReply(const FlowKey& key, const std::vector<uint8_t>& records) {
    std::vector<uint8_t> reply(kMetadataMagic, kMetadataMagic + 8);
    reply.insert(reply.end(), records.begin(), records.end());
    uint8_t digest[kDigestSize] = {};
    sha256(reply.data(), reply.size(), digest);
    crypt(key, reply.data() + 8, records.size());
    reply.insert(reply.end(), digest, digest + kDigestSize);
    return reply;
}

// --- Datagrams --------------------------------------------------------------------------------------

uint16_t internetChecksum(const uint8_t* data, size_t len) { return fold(sumBytes(data, len, 0)); }

// The 12-byte pseudo header (source, destination, zero, protocol, L4 length) seeds the sum over
// the L4 bytes. Addresses are taken raw, in network order.
uint16_t pseudoHeaderChecksum(uint32_t src, uint32_t dst, uint8_t protocol, const uint8_t* l4, size_t len) {
    uint8_t pseudo[12];
    std::memcpy(pseudo, &src, 4);
    std::memcpy(pseudo + 4, &dst, 4);
    pseudo[8] = 0;
    pseudo[9] = protocol;
    store16(pseudo + 10, static_cast<uint16_t>(len));
    return fold(sumBytes(l4, len, sumBytes(pseudo, sizeof(pseudo), 0)));
}

// Builds a zeroed frame with EtherType 0x0800 and both MAC addresses left zero. 0x45 means IPv4
// with a 5-word header, and the type-of-service byte stays 0.
std::vector<uint8_t> buildIpv4Frame(uint32_t src, uint32_t dst, uint8_t protocol, const std::vector<uint8_t>& l4,
                                    uint16_t id, uint8_t ttl, uint16_t fragOff) {
    std::vector<uint8_t> f(kEth + kIp + l4.size(), 0);
    f[12] = 0x08;
    f[13] = 0x00;
    uint8_t* ip = &f[kEth];
    ip[0] = 0x45;
    // A total above 65535 is cut to its low 16 bits.
    store16(ip + 2, static_cast<uint16_t>(kIp + l4.size()));
    store16(ip + 4, id);
    store16(ip + 6, fragOff);
    ip[8] = ttl;
    ip[9] = protocol;
    std::memcpy(ip + 12, &src, 4);
    std::memcpy(ip + 16, &dst, 4);
    // The header checksum field is still zero here, as the sum requires.
    store16(ip + 10, internetChecksum(ip, kIp));
    uint8_t* p = ip + kIp;
    if (!l4.empty())
        std::memcpy(p, l4.data(), l4.size());
    // Offset of the checksum field inside each L4 header. For other protocols, or an L4 too short
    // to hold the field, the payload goes out exactly as given.
    size_t at = 0;
    switch (protocol) {
    case IPPROTO_TCP: at = 16; break;
    case IPPROTO_UDP: at = 6; break;
    case IPPROTO_ICMP: at = 2; break;
    default: return f;
    }
    if (l4.size() < at + 2)
        return f;
    // The field is zeroed before summing so that bytes already in it do not count.
    store16(p + at, 0);
    uint16_t sum = protocol == IPPROTO_ICMP ? internetChecksum(p, l4.size())
                                            : pseudoHeaderChecksum(src, dst, protocol, p, l4.size());
    // For UDP a checksum of 0 means no checksum, so a computed 0 is sent as its equivalent 0xFFFF.
    if (protocol == IPPROTO_UDP && sum == 0)
        sum = 0xFFFF;
    store16(p + at, sum);
    return f;
}

std::vector<uint8_t> buildDatagram(uint32_t src, uint16_t sport, uint32_t dst, uint16_t dport,
                                   const std::vector<uint8_t>& payload, uint16_t id, uint8_t ttl) {
    // The 8-byte UDP header: ports and the length of header plus payload; buildIpv4Frame fills the
    // checksum.
    std::vector<uint8_t> l4(kUdp);
    store16(&l4[0], sport);
    store16(&l4[2], dport);
    store16(&l4[4], static_cast<uint16_t>(kUdp + payload.size()));
    l4.insert(l4.end(), payload.begin(), payload.end());
    return buildIpv4Frame(src, dst, IPPROTO_UDP, l4, id, ttl);
}

// The checks run in order and the first failure names its reason in why, if given. srcAddr and
// dstAddr are filled before the UDP checksum check, so a failure there leaves them set.
bool parseDatagram(const uint8_t* frame, size_t len, Datagram& out, std::string* why) {
    auto fail = [why](const char* text) {
        if (why)
            *why = text;
        return false;
    };
    if (frame == nullptr || len < kEth + kIp + kUdp)
        return fail("frame too short");
    if (load16(frame + 12) != 0x0800)
        return fail("not IPv4");
    const uint8_t* ip = frame + kEth;
    if (ip[0] != 0x45)
        return fail("not a 20-byte IPv4 header");
    const size_t total = load16(ip + 2);
    // The IPv4 total length must account for every byte after the Ethernet header, so a frame with
    // trailing bytes is refused.
    if (total < kIp + kUdp || kEth + total != len)
        return fail("IPv4 total length does not match the frame");
    // Summing a header that holds a correct checksum folds to zero.
    if (internetChecksum(ip, kIp) != 0)
        return fail("bad IPv4 header checksum");
    if (ip[9] != IPPROTO_UDP)
        return fail("not UDP");
    const uint8_t* udp = ip + kIp;
    if (load16(udp + 4) != total - kIp)
        return fail("UDP length does not match");
    std::memcpy(&out.srcAddr, ip + 12, 4);
    std::memcpy(&out.dstAddr, ip + 16, 4);
    // A UDP checksum field of 0 means none was sent, so verification is skipped.
    if (load16(udp + 6) != 0 && pseudoHeaderChecksum(out.srcAddr, out.dstAddr, IPPROTO_UDP, udp, total - kIp) != 0)
        return fail("bad UDP checksum");
    out.srcPort = load16(udp);
    out.dstPort = load16(udp + 2);
    out.id = load16(ip + 4);
    out.fragOff = load16(ip + 6);
    out.ttl = ip[8];
    out.tos = ip[1];
    out.payload.assign(udp + kUdp, frame + len);
    return true;
}

// --- TCP carriage -------------------------------------------------------------------------------------

std::vector<uint8_t> tcpSegment(uint16_t sport, uint16_t dport, uint32_t seq, uint32_t ack, uint8_t flags,
                                const std::vector<uint8_t>& data, uint16_t window,
                                const std::vector<uint8_t>& options) {
    // Options are padded with zeros to a multiple of 4. For example, 3 option bytes give optLen 4,
    // a 24-byte header and 0x60 in byte 12, the data offset in 32-bit words in the high nibble.
    // The checksum stays zero for buildIpv4Frame to fill.
    const size_t optLen = (options.size() + 3) / 4 * 4;
    std::vector<uint8_t> s(20 + optLen, 0);
    store16(&s[0], sport);
    store16(&s[2], dport);
    const uint32_t seqN = htonl(seq), ackN = htonl(ack);
    std::memcpy(&s[4], &seqN, 4);
    std::memcpy(&s[8], &ackN, 4);
    s[12] = static_cast<uint8_t>(((20 + optLen) / 4) << 4);
    s[13] = flags;
    store16(&s[14], window);
    if (!options.empty())
        std::memcpy(&s[20], options.data(), options.size());
    s.insert(s.end(), data.begin(), data.end());
    return s;
}

size_t tcpHeaderLength(const uint8_t* segment, size_t len) {
    if (segment == nullptr || len < 20)
        return 0;
    // The data offset times 4 must lie between 20 and len, or the result is 0.
    const size_t h = 4u * (segment[12] >> 4);
    return h >= 20 && h <= len ? h : 0;
}

// Drops the two ports and the sequence number from the front, then stores the sequence number over
// the checksum and urgent pointer. A 20-byte segment gives 12 bytes: ack, offset, flags and
// window, then the sequence number.
std::vector<uint8_t> tcpToCarriage(const std::vector<uint8_t>& segment) {
    if (segment.size() < 20)
        return {};
    std::vector<uint8_t> payload(segment.begin() + 8, segment.end());
    std::memcpy(&payload[8], &segment[4], 4);
    return payload;
}

// Reverses tcpToCarriage: the caller supplies the ports, and the sequence number is moved back
// from payload offset 8.
std::vector<uint8_t> tcpFromCarriage(const std::vector<uint8_t>& payload, uint16_t srcPort, uint16_t dstPort) {
    if (payload.size() < 12)
        return {};
    std::vector<uint8_t> s(8);
    store16(&s[0], srcPort);
    store16(&s[2], dstPort);
    std::memcpy(&s[4], &payload[8], 4);
    s.insert(s.end(), payload.begin(), payload.end());
    // Offset 16 now holds the checksum and urgent pointer, which were overwritten by the carried
    // sequence number, so both are zeroed.
    std::memset(&s[16], 0, 4);
    return s;
}

} // namespace GatewayCodec
