// labels: asan
#include "utils/packet.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "tests/support/log_capture.h"

namespace {

// The fixture installs a trace-level log capture and clears it before each test, so lines()
// returns only the texts captured under Packet during that test, in order.
class PacketTest : public ::testing::Test {
protected:
  void SetUp() override {
    capture = LogCapture::install(LL_TRACE);
    capture->clear();
  }
  std::vector<std::string> lines() { return capture->texts("Packet"); }
  std::shared_ptr<LogCapture> capture;
};

// An Ethernet frame of the given type with l3 bytes behind it.
std::vector<uint8_t> frame(uint16_t etherType, const std::vector<uint8_t>& l3) {
  // The MAC bytes stay zero, and only the ethertype at bytes 12-13 is set, big-endian.
  std::vector<uint8_t> f(14 + l3.size(), 0);
  f[12] = etherType >> 8;
  f[13] = etherType & 0xFF;
  std::copy(l3.begin(), l3.end(), f.begin() + 14);
  return f;
}

// A packet owning a copy of an Ethernet frame, with its header pointers set.
struct FramePacket : Packet {
  explicit FramePacket(const std::vector<uint8_t>& bytes) : Packet(bytes) {
    // Both pointers are set by hand because type and protocol lookups need them; the L3 start sits
    // right after the 14-byte Ethernet header.
    setL2HeaderStart(getRawPacket());
    setL3HeaderStart(getRawPacket() + 14);
  }
};

// An option-less IPv4 header followed by a transport part of the given size.
std::vector<uint8_t> ipv4(uint8_t protocol, size_t transportLength) {
  // The total length counts the whole vector, header included, and is stored in network order.
  std::vector<uint8_t> p(20 + transportLength, 0);
  p[0] = 0x45;
  const uint16_t total = htons(static_cast<uint16_t>(p.size()));
  std::memcpy(&p[2], &total, 2);
  p[8] = 64;
  p[9] = protocol;
  const uint8_t src[4] = {10, 0, 0, 1}, dst[4] = {192, 0, 2, 7};
  std::memcpy(&p[12], src, 4);
  std::memcpy(&p[16], dst, 4);
  return p;
}

// Only the version, the next header and the first byte of each address (offsets 8 and 24) are set,
// and the payload length stays 0.
std::vector<uint8_t> ipv6(uint8_t nextHeader, size_t transportLength) {
  std::vector<uint8_t> p(40 + transportLength, 0);
  p[0] = 0x60;
  p[6] = nextHeader;
  p[8] = 0x20;
  p[24] = 0xfe;
  return p;
}

// Writes both ports in network order at the given transport offset inside the frame.
void setPorts(std::vector<uint8_t>& f, size_t transportOffset, uint16_t src, uint16_t dst) {
  const uint16_t s = htons(src), d = htons(dst);
  std::memcpy(&f[transportOffset], &s, 2);
  std::memcpy(&f[transportOffset + 2], &d, 2);
}

TEST_F(PacketTest, HeadroomAndAdjustmentsAtTheirLimits) {
  // A 2048-byte buffer with 14 bytes of headroom: put(2034) fills to the end and push(14) uses all
  // the headroom, so both succeed silently. One more byte either way fails, logs once, and leaves
  // size 2048 and offset 0.
  Packet p(2048, 14);
  EXPECT_EQ(2048u, p.getCapacity());
  EXPECT_EQ(0u, p.getSize());
  EXPECT_EQ(14, p.getOffset(p.getRawPacket()));
  EXPECT_TRUE(p.put(2034));
  EXPECT_EQ(2034u, p.getSize());
  EXPECT_TRUE(p.push(14));
  EXPECT_EQ(0, p.getOffset(p.getRawPacket()));
  EXPECT_TRUE(lines().empty());

  EXPECT_FALSE(p.put(1));
  EXPECT_FALSE(p.push(1));
  EXPECT_EQ(2048u, p.getSize());
  EXPECT_EQ(0, p.getOffset(p.getRawPacket()));
  EXPECT_EQ((std::vector<std::string>{"invalid tail adjustment", "invalid head adjustment"}), lines());
}

// From head offset 10: put(50), then trim to 20, 0 and 30, then pull the 30 bytes. This moves the
// head to 40 with size 0, and nothing is logged.
TEST_F(PacketTest, PullTrimAndReserve) {
  Packet p(100, 10);
  ASSERT_TRUE(p.put(50));
  EXPECT_TRUE(p.trim(20));
  EXPECT_EQ(20u, p.getSize());
  EXPECT_TRUE(p.trim(0));
  EXPECT_EQ(0u, p.getSize());
  EXPECT_TRUE(p.trim(30));
  EXPECT_TRUE(p.pull(p.getSize()));
  EXPECT_EQ(0u, p.getSize());
  EXPECT_TRUE(lines().empty());

  ASSERT_TRUE(p.put(5));
  uint8_t* head = p.getRawPacket();
  // After put(5) the tail is at 45. pull(6) would move the head to 46, past the tail, so it fails
  // and the head stays. pull(61) reaches 101, past both the tail and the 100-byte buffer, and logs
  // twice. trim(61) from head 40 also passes 100.
  EXPECT_FALSE(p.pull(6));
  EXPECT_EQ(head, p.getRawPacket());
  EXPECT_FALSE(p.pull(61));  // beyond the buffer and beyond the tail
  EXPECT_FALSE(p.trim(61));
  EXPECT_EQ(5u, p.getSize());
  EXPECT_EQ((std::vector<std::string>{"head passed tail", "invalid head adjustment", "head passed tail",
                                      "invalid adjustment size"}),
            lines());

  capture->clear();
  Packet q(10);
  // 11 exceeds the 10-byte buffer. After reserve(4) and put(6) the tail sits at 10, so reserving 1
  // more would push it past the end.
  EXPECT_FALSE(q.reserve(11));
  EXPECT_TRUE(q.reserve(4));
  ASSERT_TRUE(q.put(6));
  EXPECT_FALSE(q.reserve(1));  // would move the tail beyond the end
  EXPECT_EQ(6u, q.getSize());
  EXPECT_EQ(4, q.getOffset(q.getRawPacket()));
  EXPECT_EQ((std::vector<std::string>{"invalid headroom offset adjustment", "invalid headroom offset adjustment"}),
            lines());
}

TEST_F(PacketTest, BorrowedBuffers) {
  uint8_t buf[100] = {};
  // The arguments are buffer, buffer length, packet length and headroom. The packet starts at buf
  // + headroom, capacity is the whole buffer, and the L2 and L3 pointers are preset to that start
  // and 14 bytes later.
  Packet p(buf, sizeof(buf), 60, 4);
  EXPECT_EQ(buf + 4, p.getRawPacket());
  EXPECT_EQ(60u, p.getSize());
  EXPECT_EQ(100u, p.getCapacity());
  EXPECT_EQ(buf + 4, p.getL2HeaderStart());
  EXPECT_EQ(buf + 18, p.getL3HeaderStart());

  // With three arguments the packet spans the whole buffer: size 100 here.
  Packet whole(buf, sizeof(buf), 0);
  EXPECT_EQ(buf, whole.getRawPacket());
  EXPECT_EQ(100u, whole.getSize());
  EXPECT_EQ(buf + 14, whole.getL3HeaderStart());
  EXPECT_TRUE(lines().empty());

  struct Case {
    uint8_t* buf;
    size_t bufLen, pktLen, headroom;
    std::vector<std::string> lines;
  };
  // Each row lists its log lines in order. A 15-byte packet passes silently, while 14 bytes, no
  // more than an Ethernet header, is logged as too small. A 60-byte packet after headroom 50 in
  // 100 bytes overruns the tail.
  const std::vector<Case> cases = {
      {buf, 100, 15, 0, {}},
      {buf, 100, 14, 0, {"packet size too small"}},
      {nullptr, 100, 60, 0, {"invalid buffer"}},
      {buf, 0, 60, 0, {"invalid buffer length", "invalid packet size"}},
      {buf, 100, 0, 0, {"invalid packet size", "packet size too small"}},
      {buf, 50, 60, 0, {"invalid packet size"}},
      {buf, 100, 60, 50, {"invalid tail adjustment"}},
  };
  for (const auto& c : cases) {
    capture->clear();
    Packet b(c.buf, c.bufLen, c.pktLen, c.headroom);
    EXPECT_EQ(c.lines, lines()) << c.bufLen << " " << c.pktLen << " " << c.headroom;
    // Any row failing with more than the size warning must leave an empty packet with no L2
    // pointer and type 0.
    if (!c.lines.empty() && c.lines.back() != "packet size too small") {
      EXPECT_EQ(0u, b.getSize());
      EXPECT_EQ(nullptr, b.getL2HeaderStart());
      EXPECT_EQ(0, b.getType());
    }
  }
  capture->clear();
  // A null buffer of length 0 logs both buffer problems but nothing about packet size.
  Packet none(nullptr, 0, 0);
  EXPECT_EQ(0u, none.getSize());
  EXPECT_EQ((std::vector<std::string>{"invalid buffer", "invalid buffer length"}), lines());
}

TEST_F(PacketTest, OffsetsOutsideTheBufferAreReported) {
  uint8_t buf[200] = {};
  // The packet covers 100 of 200 bytes. A pointer just past its end is a silent offset of 100, and
  // one byte further still returns 101 but logs.
  Packet p(buf, 100, 0);
  EXPECT_EQ(100, p.getOffset(buf + 100));
  EXPECT_TRUE(lines().empty());
  EXPECT_EQ(101, p.getOffset(buf + 101));
  EXPECT_EQ((std::vector<std::string>{"pointer not within packet boundary"}), lines());
}

TEST_F(PacketTest, TcpAndUdpOverIPv4) {
  // The 37 transport bytes are a 32-byte TCP header (data offset 8) plus 5 payload bytes. L3
  // starts at frame byte 14, so TCP starts at frame byte 34, which is l3 + 20.
  auto tcp = frame(0x0800, ipv4(6, 32 + 5));
  tcp[14 + 20 + 12] = 8 << 4;  // data offset 8: 32-byte header
  setPorts(tcp, 34, 40000, 443);
  FramePacket p(tcp);
  uint8_t* l3 = p.getL3HeaderStart();
  EXPECT_EQ(1, p.getType());
  EXPECT_EQ(6, p.getProtocol());
  EXPECT_EQ(40000, p.getSrcPort());
  EXPECT_EQ(443, p.getDstPort());
  EXPECT_EQ(l3 + 12, p.getSrcV4Addr());
  EXPECT_EQ(l3 + 16, p.getDstV4Addr());
  ASSERT_EQ(reinterpret_cast<ipv4_hdr*>(l3), p.getIPv4Header());
  // The payload starts at l3 + 20 + 32 = l3 + 52.
  EXPECT_EQ(l3 + 52, p.getTcpPayload(p.getIPv4Header()));
  // 66 = 14 + 20 + 32, counting the Ethernet, IP and TCP headers, and the UDP figure is 14 + 20 +
  // 8 = 42 even on this TCP packet.
  EXPECT_EQ(66u, p.getTcpHdrLength(p.getIPv4Header()));
  EXPECT_EQ(42u, p.getUdpHdrLength());
  p.setSrcPort(1234);
  p.setDstPort(80);
  EXPECT_EQ(1234, p.getSrcPort());
  // 1234 is 0x04D2, written big-endian at the start of the TCP header.
  EXPECT_EQ(0x04, l3[20]);
  EXPECT_EQ(0xD2, l3[21]);
  EXPECT_EQ(80, p.getDstPort());

  auto udp = frame(0x0800, ipv4(17, 8 + 30));
  setPorts(udp, 34, 53, 5353);
  FramePacket u(udp);
  EXPECT_EQ(17, u.getProtocol());
  EXPECT_EQ(53, u.getSrcPort());
  EXPECT_EQ(5353, u.getDstPort());
  // The UDP payload starts at l3 + 28, and the inner header start is at l3 + 40.
  EXPECT_EQ(u.getL3HeaderStart() + 28, u.getUdpPayload());
  EXPECT_EQ(u.getL3HeaderStart() + 40, u.getInnerHeaderStart());

  // IPv6 accessors on an IPv4 packet log but still answer inside the packet.
  EXPECT_TRUE(lines().empty());
  // It logs once but still returns l3 + 8, where an IPv6 source would begin.
  EXPECT_EQ(u.getL3HeaderStart() + 8, u.getSrcV6Addr());
  EXPECT_EQ((std::vector<std::string>{"Invalid IPv6 packet"}), lines());
}

TEST_F(PacketTest, OtherTypesAndProtocolsHaveNoPorts) {
  // ICMP carries protocol 1 and no ports, so both read 0.
  auto icmp = frame(0x0800, ipv4(1, 8));
  FramePacket i(icmp);
  EXPECT_EQ(1, i.getType());
  EXPECT_EQ(1, i.getProtocol());
  EXPECT_EQ(0, i.getSrcPort());
  EXPECT_EQ(0, i.getDstPort());

  // Type 0x8100 yields type 0, no addresses and protocol 0, and the port setters leave every byte
  // as it was.
  auto vlan = frame(0x8100, ipv4(6, 20));
  setPorts(vlan, 34, 1, 2);
  FramePacket v(vlan);
  EXPECT_EQ(0, v.getType());
  EXPECT_EQ(nullptr, v.getSrcV4Addr());
  EXPECT_EQ(nullptr, v.getDstV4Addr());
  EXPECT_EQ(0, v.getProtocol());
  EXPECT_EQ(0, v.getSrcPort());
  const std::vector<uint8_t> before(v.getRawPacket(), v.getRawPacket() + v.getSize());
  v.setSrcPort(99);
  v.setDstPort(99);
  EXPECT_EQ(before, std::vector<uint8_t>(v.getRawPacket(), v.getRawPacket() + v.getSize()));

  // The IPv6 UDP header starts at 14 + 40 = 54. The packet reports type 2, addresses at l3 + 8 and
  // l3 + 24, and null from the IPv4 getter.
  auto udp6 = frame(0x86DD, ipv6(17, 8));
  setPorts(udp6, 54, 546, 547);
  FramePacket u6(udp6);
  EXPECT_EQ(2, u6.getType());
  EXPECT_EQ(17, u6.getProtocol());
  EXPECT_EQ(546, u6.getSrcPort());
  EXPECT_EQ(547, u6.getDstPort());
  EXPECT_EQ(u6.getL3HeaderStart() + 8, u6.getSrcV6Addr());
  EXPECT_EQ(u6.getL3HeaderStart() + 24, u6.getDstV6Addr());
  EXPECT_EQ(nullptr, u6.getSrcV4Addr());
  EXPECT_NE(nullptr, u6.getIPv6Header());
  EXPECT_TRUE(lines().empty());
}

TEST_F(PacketTest, ArpAddresses) {
  std::vector<uint8_t> arp = {0, 1, 8, 0, 6, 4, 0, 1,  // Ethernet, IPv4, request
                              1, 2, 3, 4, 5, 6, 10, 0, 0, 1, 0, 0, 0, 0, 0, 0, 10, 0, 0, 2};
  // ARP is type 3. The sender address is at l3 + 8 + 6 = l3 + 14 and the target at l3 + 14 + 4 + 6
  // = l3 + 24, with protocol 0.
  auto f = frame(0x0806, arp);
  FramePacket p(f);
  uint8_t* l3 = p.getL3HeaderStart();
  EXPECT_EQ(3, p.getType());
  EXPECT_EQ(l3 + 14, p.getSrcV4Addr());
  EXPECT_EQ(l3 + 24, p.getDstV4Addr());
  EXPECT_EQ(0, p.getProtocol());

  // With a hardware length of 8, neither address is returned.
  f[14 + 4] = 8;  // hardware address length 8
  FramePacket bad(f);
  EXPECT_EQ(nullptr, bad.getSrcV4Addr());
  EXPECT_EQ(nullptr, bad.getDstV4Addr());

  // In 20 ARP bytes the sender address (l3 + 14 to 17) fits, but the target (l3 + 24 to 27) does
  // not.
  auto cut = frame(0x0806, std::vector<uint8_t>(arp.begin(), arp.begin() + 20));
  FramePacket shortArp(cut);
  EXPECT_NE(nullptr, shortArp.getSrcV4Addr());
  EXPECT_EQ(nullptr, shortArp.getDstV4Addr());
}

TEST_F(PacketTest, ReadsStayInsideThePacket) {
  // Truncated IPv4 header: no header view, no addresses, no protocol.
  auto truncated = frame(0x0800, std::vector<uint8_t>{0x45, 0, 0, 20, 0, 0, 0, 0, 64, 6});
  FramePacket t(truncated);
  EXPECT_EQ(1, t.getType());
  EXPECT_EQ(nullptr, t.getIPv4Header());
  EXPECT_EQ(nullptr, t.getSrcV4Addr());
  EXPECT_EQ(6, t.getProtocol());
  EXPECT_EQ(0, t.getSrcPort());
  EXPECT_EQ(nullptr, t.getUdpPayload());

  // Complete IPv4 header but a TCP header cut after the source port.
  auto tcp = frame(0x0800, ipv4(6, 4));
  setPorts(tcp, 34, 7, 9);
  tcp.resize(14 + 22);
  FramePacket c(tcp);
  EXPECT_EQ(7, c.getSrcPort());
  EXPECT_EQ(0, c.getDstPort());
  EXPECT_EQ(nullptr, c.getTcpPayload(c.getIPv4Header()));
  EXPECT_EQ(0u, c.getTcpHdrLength(c.getIPv4Header()));
  EXPECT_EQ(nullptr, c.getTcpPayload(nullptr));

  // The bytes beyond the tail are not part of the packet even where the buffer holds them.
  Packet owned(2048, 14);
  owned.put(2034);
  auto ip = ipv4(17, 8);
  setPorts(ip, 20, 5, 6);
  std::memcpy(owned.getRawPacket(), ip.data(), ip.size());
  owned.trim(22);
  owned.setL3HeaderStart(owned.getRawPacket());
  owned.push(14);
  owned.setL2HeaderStart(owned.getRawPacket());
  owned.getRawPacket()[12] = 0x08;
  EXPECT_EQ(1, owned.getType());
  EXPECT_EQ(5, owned.getSrcPort());
  EXPECT_EQ(0, owned.getDstPort());
  EXPECT_EQ(nullptr, owned.getUdpPayload());

  // Without a link-layer pointer the packet has no type.
  Packet bare(64);
  bare.put(64);
  bare.setL3HeaderStart(bare.getRawPacket());
  EXPECT_EQ(0, bare.getType());
  EXPECT_EQ(nullptr, bare.getEthernetHeader());
  EXPECT_EQ(0, bare.getProtocol());
  bare.setL2HeaderStart(bare.getRawPacket() + 60);  // header would run past the tail
  EXPECT_EQ(0, bare.getType());
}

// == compares only size and bytes: headroom, capacity and context all differ, yet a equals b until
// one extra byte is put. Two empty packets of different capacities are equal.
TEST_F(PacketTest, EqualityIsByteContentOnly) {
  const std::vector<uint8_t> bytes = frame(0x0800, ipv4(17, 8));
  Packet a(bytes);
  Packet b(4096, 100);
  b.put(bytes.size());
  std::memcpy(b.getRawPacket(), bytes.data(), bytes.size());
  b.setContext(7);
  EXPECT_TRUE(a == b);
  EXPECT_FALSE(a != b);
  b.put(1);
  EXPECT_FALSE(a == b);
  EXPECT_TRUE(a != b);
  EXPECT_TRUE(Packet(10) == Packet(20));
  EXPECT_EQ(7u, b.getContext());
  EXPECT_EQ(0u, a.getContext());
}

} // namespace
