// The secure gateway's side of the flow wire format, for tests and the test gateway: unwraps
// FlowMetadata and keep-alive blocks with the gateway's private key, builds metadata replies,
// builds and parses UDP datagrams, and converts carried TCP segments both ways.
#pragma once

#include <openssl/evp.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace GatewayCodec {

constexpr uint8_t kMetadataMagic[8] = {0x4A, 0x46, 0x66, 0x59, 0x6E, 0x72, 0x54, 0x35};
constexpr size_t kDigestSize = 32;
constexpr size_t kKeepAliveSize = 46;

// Why a block is refused; the values are the drop reasons the agent understands.
enum Reason : uint8_t {
    OK = 0,
    MAGIC_MISMATCH = 3,
    INVALID_DIGEST_LENGTH = 4,
    INVALID_DIGEST = 5,
    INVALID_TOKEN = 7,
    INVALID_FLOW_TUPLE_LENGTH = 8,
    INVALID_SEQUENCE_NUMBER_LENGTH = 9,
    INVALID_KEEP_ALIVE_LENGTH = 10,
    INVALID_ENCRYPTION_LENGTH = 11,
    INVALID_ENCRYPTION_METHOD = 12,
    INVALID_DECRYPTED_KEY_LENGTH = 13,
    INVALID_DECRYPTED_TLV_LENGTH = 14,
    INVALID_TOTAL_TLV_LENGTH = 15,
    TLV_DECRYPTION_FAILURE = 16,
    VERSION_MISMATCH = 20,
};

// A flow's AES-256 key and the IV at which every counter-mode stream starts.
struct FlowKey {
    std::array<uint8_t, 32> key{};
    std::array<uint8_t, 16> iv{};
};

// What a FlowMetadata block announces. Addresses in network order, ports in host order.
struct FlowAnnouncement {
    FlowKey flowKey;
    std::string token;
    uint32_t agentAddr = 0;
    uint32_t dstAddr = 0;
    uint16_t srcPort = 0;
    uint16_t dstPort = 0;
    uint8_t protocol = 0;
    uint32_t sequence = 0;
    bool encrypt = false;
};

// The gateway's RSA key pair. Tests generate one; no key is ever stored in the tree.
class KeyPair {
public:
    // Throws std::runtime_error when the library fails.
    static KeyPair generate(int bits = 2048);
    explicit KeyPair(const std::string& privatePem);
    KeyPair(KeyPair&& other) noexcept;
    KeyPair& operator=(KeyPair&& other) noexcept;
    KeyPair(const KeyPair&) = delete;
    KeyPair& operator=(const KeyPair&) = delete;
    ~KeyPair();

    std::string publicPem() const;
    std::string privatePem() const;
    size_t modulusSize() const;
    // RSA PKCS#1 v1.5 decryption; false on any failure.
    bool decrypt(const uint8_t* in, size_t len, std::vector<uint8_t>& out) const;

private:
    explicit KeyPair(EVP_PKEY* key) : m_key(key) {}
    EVP_PKEY* m_key = nullptr;
};

bool hasMagic(const uint8_t* data, size_t len);
// AES-256-CTR in place, the stream starting at the flow's IV (both directions).
void crypt(const FlowKey& key, uint8_t* data, size_t len);
inline void crypt(const FlowKey& key, std::vector<uint8_t>& data) { crypt(key, data.data(), data.size()); }

// Unwraps and verifies a FlowMetadata block. OK, or the reason it is refused.
Reason parseFlowMetadata(const KeyPair& keys, const uint8_t* block, size_t len, FlowAnnouncement& out);
// Verifies a keep-alive block of the flow.
Reason parseKeepAlive(const FlowKey& key, const uint8_t* block, size_t len);

// Reply records (plaintext TLVs) and the reply that carries them.
std::vector<uint8_t> ackRecord(uint32_t dstAddr, uint16_t srcPort, uint16_t dstPort, uint8_t protocol);
std::vector<uint8_t> ackRecord(const FlowAnnouncement& flow);
std::vector<uint8_t> dropRecord(uint8_t reason);
// message: the 36-byte ICMP error as it is to reach the tunnel.
std::vector<uint8_t> icmpErrorRecord(uint32_t reporterAddr, const uint8_t* message);
// Magic, the records encrypted under the flow key, and the digest of magic plus plaintext records.
std::vector<uint8_t> buildReply(const FlowKey& key, const std::vector<uint8_t>& records);

// An IPv4 packet behind a 14-byte Ethernet header with zero addresses; header length 20, both
// checksums computed. Addresses in network order.
std::vector<uint8_t> buildIpv4Frame(uint32_t src, uint32_t dst, uint8_t protocol, const std::vector<uint8_t>& l4,
                                    uint16_t id = 4242, uint8_t ttl = 64, uint16_t fragOff = 0);
std::vector<uint8_t> buildDatagram(uint32_t src, uint16_t sport, uint32_t dst, uint16_t dport,
                                   const std::vector<uint8_t>& payload, uint16_t id = 4242, uint8_t ttl = 64);

// A UDP datagram taken from an Ethernet frame.
struct Datagram {
    uint32_t srcAddr = 0;
    uint32_t dstAddr = 0;
    uint16_t srcPort = 0;
    uint16_t dstPort = 0;
    uint16_t id = 0;
    uint16_t fragOff = 0;
    uint8_t ttl = 0;
    uint8_t tos = 0;
    std::vector<uint8_t> payload;
};
// Accepts only IPv4 with a 20-byte header, UDP, lengths that agree with the frame and valid
// IPv4 and UDP checksums; otherwise false with the reason in why.
bool parseDatagram(const uint8_t* frame, size_t len, Datagram& out, std::string* why = nullptr);

// A TCP segment (header, options, data) from its fields; checksum and urgent pointer zero.
std::vector<uint8_t> tcpSegment(uint16_t sport, uint16_t dport, uint32_t seq, uint32_t ack, uint8_t flags,
                                const std::vector<uint8_t>& data, uint16_t window = 65535,
                                const std::vector<uint8_t>& options = {});
// 4 x data offset of a segment, or 0 when the header does not fit.
size_t tcpHeaderLength(const uint8_t* segment, size_t len);
// The carried form of a segment: the UDP payload, that is segment bytes 8 on with the sequence
// number moved to payload offset 8 (segment offset 16). Empty for a segment under 20 bytes.
std::vector<uint8_t> tcpToCarriage(const std::vector<uint8_t>& segment);
// The segment a carriage payload holds, with the given ports, the sequence number restored and
// checksum and urgent pointer zero. Empty for a payload under 12 bytes.
std::vector<uint8_t> tcpFromCarriage(const std::vector<uint8_t>& payload, uint16_t srcPort, uint16_t dstPort);

// The Internet checksum of a segment or datagram with the IPv4 pseudo-header (0 when valid
// over a filled-in checksum field).
uint16_t pseudoHeaderChecksum(uint32_t src, uint32_t dst, uint8_t protocol, const uint8_t* l4, size_t len);
// The Internet checksum of len bytes.
uint16_t internetChecksum(const uint8_t* data, size_t len);

} // namespace GatewayCodec
