// labels: asan
#include "utils/network_helpers.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>
#include <vector>

#include "tests/support/log_capture.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Reference one's-complement sum over big-endian words, written independently of the unit.
uint32_t refSum(const uint8_t* p, size_t n, uint32_t sum = 0) {
  // Adds 16-bit big-endian words into a 32-bit sum without folding, padding an odd final byte with
  // a zero low byte. The optional starting sum lets callers chain ranges, such as pseudo-header
  // and payload.
  for (size_t i = 0; i < n; i += 2)
    sum += (uint32_t(p[i]) << 8) | (i + 1 < n ? p[i + 1] : 0);
  return sum;
}
// Folds carries back in until the sum fits 16 bits. A range that includes a correct checksum folds
// to 0xFFFF.
uint16_t refFold(uint32_t sum) {
  while (sum > 0xFFFF)
    sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<uint16_t>(sum);
}
uint16_t get16(const Bytes& b, size_t at) { return static_cast<uint16_t>(b[at] << 8 | b[at + 1]); }

// True when the packet's IPv4 header checksum verifies.
bool headerValid(const Bytes& p) { return refFold(refSum(p.data(), 4u * (p[0] & 0xF))) == 0xFFFF; }

// True when the transport checksum verifies (with the IPv4 pseudo-header for TCP and UDP).
bool transportValid(const Bytes& p) {
  const size_t h = 4u * (p[0] & 0xF);
  // n is the transport length: total length from bytes 2 and 3 minus the header length from the
  // IHL nibble.
  const size_t n = get16(p, 2) - h;
  uint32_t sum = refSum(p.data() + h, n);
  // Protocol 1 (ICMP) sums only its own bytes. Other protocols also add the source and destination
  // addresses at bytes 12 to 19, the protocol number and the transport length.
  if (p[9] != 1)
    sum = refSum(p.data() + 12, 8, sum) + p[9] + static_cast<uint32_t>(n);
  return refFold(sum) == 0xFFFF;
}

// Builds a 20-byte IPv4 header followed by transportLength bytes. The transport bytes are set to
// fill + i*7 so that they vary, and the total length is written big-endian into bytes 2 and 3.
Bytes ipv4Packet(uint8_t protocol, size_t transportLength, uint8_t fill = 0x5A) {
  Bytes p(20 + transportLength, fill);
  // 0x45 is version 4 with a 5-word header. Bytes 6 and 7 set only the don't-fragment bit, and
  // byte 8 is a TTL of 64.
  p[0] = 0x45;
  p[1] = 0;
  p[2] = static_cast<uint8_t>(p.size() >> 8);
  p[3] = static_cast<uint8_t>(p.size());
  p[4] = 0x12;
  p[5] = 0x34;
  p[6] = 0x40;
  p[7] = 0;
  p[8] = 64;
  p[9] = protocol;
  p[10] = p[11] = 0xEE;  // stale checksum
  const uint8_t addrs[8] = {10, 0, 0, 1, 203, 0, 113, 9};
  std::memcpy(&p[12], addrs, 8);
  for (size_t i = 20; i < p.size(); ++i)
    p[i] = static_cast<uint8_t>(fill + i * 7);
  return p;
}

ipv4_hdr* hdr(Bytes& p) { return reinterpret_cast<ipv4_hdr*>(p.data()); }

// With the second argument true only the header checksum is computed. 0xb861 is the expected value
// for this fixed header.
TEST(Checksums, KnownHeaderValue) {
  Bytes h = {0x45, 0x00, 0x00, 0x73, 0x00, 0x00, 0x40, 0x00, 0x40, 0x11,
             0x00, 0x00, 0xc0, 0xa8, 0x00, 0x01, 0xc0, 0xa8, 0x00, 0xc7};
  CalculateV4Checksum(hdr(h), true);
  EXPECT_EQ(0xb861, get16(h, 10));
}

TEST(Checksums, TransportChecksumsVerify) {
  struct Case {
    uint8_t protocol;
    size_t length;
  };
  // TCP with data, TCP bare, UDP with an odd length, UDP with a one-byte payload, ICMP echo.
  for (const Case& c : std::vector<Case>{{6, 20 + 33}, {6, 20}, {17, 8 + 101}, {17, 9}, {1, 8 + 56}, {1, 9}}) {
    Bytes p = ipv4Packet(c.protocol, c.length);
    // With false the transport checksum is filled in too, which includes odd lengths and a
    // one-byte UDP payload. Both sums are checked against the reference functions above.
    CalculateV4Checksum(hdr(p), false);
    EXPECT_TRUE(headerValid(p)) << int(c.protocol) << "/" << c.length;
    EXPECT_TRUE(transportValid(p)) << int(c.protocol) << "/" << c.length;

    Bytes q = ipv4Packet(c.protocol, c.length);
    // The length-checked form must produce exactly the same bytes as the unchecked one.
    EXPECT_TRUE(CalculateV4ChecksumChecked(hdr(q), q.size(), false));
    EXPECT_EQ(p, q);
  }
}

TEST(Checksums, HeaderOnlyAndUnknownProtocolsLeaveTheRest) {
  for (uint8_t protocol : {uint8_t(6), uint8_t(47)}) {
    Bytes p = ipv4Packet(protocol, 40);
    const Bytes before = p;
    // TCP with the header-only flag, and GRE, which has no transport checksum handled here, must
    // both get a valid header and leave every byte from offset 20 on untouched.
    CalculateV4Checksum(hdr(p), protocol == 6);
    EXPECT_TRUE(headerValid(p));
    EXPECT_TRUE(std::equal(before.begin() + 20, before.end(), p.begin() + 20)) << int(protocol);
  }
}

TEST(Checksums, CheckedFormRefusesBadLengths) {
  struct Case {
    const char* what;
    uint8_t verIhl;
    uint16_t total;
    size_t available;
    uint8_t protocol;
  };
  const std::vector<Case> cases = {
      {"IHL 4", 0x44, 40, 40, 6},
      {"IHL 0", 0x40, 40, 40, 6},
      {"total beyond buffer", 0x45, 41, 40, 6},
      {"total under header", 0x45, 19, 40, 6},
      {"header beyond buffer", 0x4F, 40, 40, 6},
      {"buffer under 20", 0x45, 19, 19, 6},
      {"TCP cut before its checksum", 0x45, 20 + 17, 40, 6},
      {"UDP cut before its checksum", 0x45, 20 + 7, 40, 17},
      {"ICMP cut before its checksum", 0x45, 20 + 3, 40, 1},
  };
  // Each case corrupts IHL or total length, or limits the available bytes. The checked form must
  // return false without writing anything. IHL 15 asks for a 60-byte header in 40 bytes. The
  // transport must reach past its checksum field: offset 16 for TCP, 6 for UDP and 2 for ICMP.
  for (const auto& c : cases) {
    Bytes p = ipv4Packet(c.protocol, 20);
    p[0] = c.verIhl;
    p[2] = static_cast<uint8_t>(c.total >> 8);
    p[3] = static_cast<uint8_t>(c.total);
    const Bytes before = p;
    EXPECT_FALSE(CalculateV4ChecksumChecked(hdr(p), c.available, false)) << c.what;
    EXPECT_EQ(before, p) << c.what;
  }
  EXPECT_FALSE(CalculateV4ChecksumChecked(nullptr, 100, false));

  // A short transport part is fine when only the header is asked for; options are summed.
  Bytes p = ipv4Packet(6, 24);
  // IHL 6 gives a 24-byte header with 4 option bytes and a total length of 24, so there is no
  // transport data. Header-only mode accepts this and includes the options in the sum.
  p[0] = 0x46;
  p[3] = 24;
  EXPECT_TRUE(CalculateV4ChecksumChecked(hdr(p), p.size(), true));
  EXPECT_TRUE(headerValid(p));
}

TEST(Checksums, PseudoHeaderAndPlainForms) {
  Bytes data = {0x01, 0x02, 0x03, 0x04, 0x05};
  uint8_t src6[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  uint8_t dst6[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2};
  // Covers the IPv6 pseudo-header: both 16-byte addresses, protocol and length are added to the 5
  // odd-length data bytes. The result is the complement of the folded sum.
  const uint16_t got = CalculateChecksumWithPseudoHeader(17, AF_INET6, 5, reinterpret_cast<uint16_t*>(src6),
                                                         reinterpret_cast<uint16_t*>(dst6),
                                                         reinterpret_cast<uint16_t*>(data.data()));
  uint32_t sum = refSum(data.data(), 5);
  sum = refSum(src6, 16, sum);
  sum = refSum(dst6, 16, sum);
  sum += 17 + 5;
  const uint16_t want = static_cast<uint16_t>(~refFold(sum));
  uint8_t stored[2];
  std::memcpy(stored, &got, 2);
  // The returned value is laid out in network order in memory, so its raw bytes are compared
  // big-endian.
  EXPECT_EQ(want, uint16_t(stored[0] << 8 | stored[1]));

  // Other families have no address words.
  const uint16_t none = CalculateChecksumWithPseudoHeader(6, 99, 5, nullptr, nullptr,
                                                          reinterpret_cast<uint16_t*>(data.data()));
  // An unknown family (99) adds no address words, so null addresses are accepted and only protocol
  // and length join the data sum.
  std::memcpy(stored, &none, 2);
  EXPECT_EQ(uint16_t(~refFold(refSum(data.data(), 5) + 6 + 5)), uint16_t(stored[0] << 8 | stored[1]));

  // An empty range sums to zero, and its complement is 0xFFFF.
  EXPECT_EQ(0xFFFF, CalcChecksum(nullptr, 0));
  const uint16_t plain = CalcChecksum(reinterpret_cast<uint16_t*>(data.data()), 5);
  std::memcpy(stored, &plain, 2);
  EXPECT_EQ(uint16_t(~refFold(refSum(data.data(), 5))), uint16_t(stored[0] << 8 | stored[1]));
}

TEST(Checksums, UdpOverIPv6) {
  ip6_hdr ip{};
  inet_pton(AF_INET6, "2001:db8::1", &ip.ip6_src);
  inet_pton(AF_INET6, "2001:db8::2", &ip.ip6_dst);
  Bytes payload = {'a', 'b', 'c'};
  udp_hdr udp{htons(5353), htons(53), htons(8 + 3), 0xAAAA};
  std::vector<uint8_t> scratch(53 + payload.size());
  // The caller supplies the scratch buffer. The computed checksum is both returned and stored into
  // udp.checksum, replacing 0xAAAA.
  const uint16_t got = ComputeUdpPseudoHeaderChecksumV6(scratch.data(), &ip, &udp, payload.data(), 3);
  EXPECT_EQ(got, udp.checksum);

  // Verify: pseudo-header (RFC 8200) + UDP header with the checksum + payload sums to FFFF.
  uint32_t sum = refSum(reinterpret_cast<uint8_t*>(&ip.ip6_src), 16);
  sum = refSum(reinterpret_cast<uint8_t*>(&ip.ip6_dst), 16, sum);
  // 11 is the UDP length (8-byte header plus 3 payload bytes) and 17 is the UDP next-header value.
  sum += 11 + 17;
  sum = refSum(reinterpret_cast<uint8_t*>(&udp), 8, sum);
  sum = refSum(payload.data(), 3, sum);
  EXPECT_EQ(0xFFFF, refFold(sum));
}

TEST(Checksums, SetProtocolChecksum) {
  auto capture = LogCapture::install(LL_TRACE);
  // The checksum field sits at offset 2 in ICMP, 6 in UDP and 16 in TCP, counted from the start of
  // the transport header at byte 20.
  for (auto [protocol, offset] : std::vector<std::pair<uint8_t, size_t>>{{1, 2}, {17, 6}, {6, 16}}) {
    Bytes p = ipv4Packet(protocol, 20);
    SetProtocolChecksum(hdr(p), htons(0xBEEF));
    EXPECT_EQ(0xBEEF, get16(p, 20 + offset));
  }
  // The log is cleared first so that only the message from the unknown protocol is compared.
  capture->clear();
  Bytes gre = ipv4Packet(47, 20);
  const Bytes before = gre;
  // Protocol 47 has no known checksum position. The packet stays unchanged and exactly one message
  // is logged under "network_helpers".
  SetProtocolChecksum(hdr(gre), 1);
  EXPECT_EQ(before, gre);
  EXPECT_EQ((std::vector<std::string>{"Checksum not set for unknown protocol: 47"}), capture->texts("network_helpers"));
}

TEST(NetMasks, PrefixLengths) {
  struct Case {
    Bytes mask;
    unsigned prefix;
  };
  // The prefix counts leading one bits and stops at the first zero. For example 0xFF00FF00 gives 8
  // and 0x00FFFFFF gives 0. Any mask length works: 2 bytes give 15, 16 bytes give 128.
  for (const auto& c : std::vector<Case>{{{0xFF, 0xFF, 0xF0, 0x00}, 20},
                                         {{0xFF, 0x00, 0xFF, 0x00}, 8},
                                         {{0xFF, 0xFF, 0xFF, 0xFF}, 32},
                                         {{0x00, 0xFF, 0xFF, 0xFF}, 0},
                                         {Bytes(16, 0xFF), 128},
                                         {{0xFF, 0xFE}, 15}})
    EXPECT_EQ(c.prefix, ComputePrefixFromNetMask(c.mask.data(), static_cast<unsigned>(c.mask.size())));
  // A null mask, a zero length or text that is not an address all give 0.
  EXPECT_EQ(0u, ComputePrefixFromNetMask(nullptr, 4));
  EXPECT_EQ(0u, ComputePrefixFromNetMask(Bytes{0xFF}.data(), 0));
  EXPECT_EQ(25u, ComputePrefixFromNetMask(std::string("255.255.255.128")));
  EXPECT_EQ(0u, ComputePrefixFromNetMask(std::string("not a mask")));
  in_addr m{};
  inet_pton(AF_INET, "255.255.0.0", &m);
  EXPECT_EQ(16u, ComputePrefixFromNetMask(m));
}

TEST(Resolution, NamesAndNumericHosts) {
  // A name without a dot gets ".local" appended, and a dotted name is kept as it is.
  EXPECT_EQ("printer.local", ResolverHostName("printer"));
  EXPECT_EQ("host.example", ResolverHostName("host.example"));

  std::set<Ipv4Addr> v4 = {Ipv4Addr(std::string("9.9.9.9"))};
  EXPECT_TRUE(DoesHostResolveV4("127.0.0.1", v4));
  ASSERT_EQ(1u, v4.size());
  EXPECT_EQ("127.0.0.1", v4.begin()->to_string(true));

  // An over-long label is refused by the resolver without a query.
  const std::string bad = std::string(64, 'q') + ".test";
  // A failed lookup also empties the set.
  EXPECT_FALSE(DoesHostResolveV4(bad, v4));
  EXPECT_TRUE(v4.empty());

  std::set<Ipv6Addr> v6;
  // (Text without a "." would be looked up with ".local" appended.)
  EXPECT_TRUE(DoesHostResolveV6("::ffff:127.0.0.1", v6));
  ASSERT_EQ(1u, v6.size());
  EXPECT_EQ("::ffff:127.0.0.1", v6.begin()->to_string(true));
  EXPECT_FALSE(DoesHostResolveV6(bad, v6));

  EXPECT_TRUE(DoesHostResolveTypeA("127.0.0.1"));
  EXPECT_FALSE(DoesHostResolveTypeA(bad.c_str()));
  EXPECT_FALSE(DoesHostResolveTypeA(nullptr));

  std::string out = "unchanged";
  // The given name does not resolve, and the call is expected to succeed with out set to exactly
  // that name.
  EXPECT_TRUE(GenerateUniqueHostname("127.0.0.1", bad, out));
  EXPECT_EQ(bad, out);

  std::string prefix = "x";
  EXPECT_FALSE(CheckForNat64Dns64Env("127.0.0.1", prefix));
}

TEST(HardwareAddresses, TextForms) {
  IPacket::mac mac = {{0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E}};
  // Output is lower-case with two hex digits per byte, separated by colons.
  EXPECT_EQ("00:1a:2b:3c:4d:5e", mac_to_string(mac));
  NetworkInterfaceInfo info;
  const uint8_t hw[6] = {0x0a, 0x1b, 0x2c, 0x3d, 0x4e, 0x5f};
  std::memcpy(info.hardwareAddress, hw, 6);
  EXPECT_EQ("0a:1b:2c:3d:4e:5f", mac_to_string(info));

  IPacket::mac parsed{};
  // One-digit groups and mixed case are accepted.
  string_to_mac("0:1A:2b:3C:4d:5E", parsed);
  EXPECT_EQ(0, std::memcmp(parsed.addr, mac.addr, 6));
  // An over-wide group is accepted, and the first byte ends up as 0xff.
  string_to_mac("1ff:0:0:0:0:1", parsed);
  EXPECT_EQ(0xff, parsed.addr[0]);

  // Wrong group counts, trailing text, empty input, non-hex digits and other separators all throw
  // runtime_error. The message ends with the input, and the output stays untouched.
  for (const char* bad : {"00:1a:2b:3c:4d", "00:1a:2b:3c:4d:5e ", "", "00:1a:2b:3c:4d:zz", "00-1a-2b-3c-4d-5e",
                          "00:1a:2b:3c:4d:5e:6f"}) {
    IPacket::mac out = mac;
    try {
      string_to_mac(bad, out);
      ADD_FAILURE() << "accepted \"" << bad << "\"";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string("invalid mac address format ") + bad, e.what());
    }
    EXPECT_EQ(0, std::memcmp(out.addr, mac.addr, 6)) << bad;
  }
  // The string is 19 characters long, with a NUL and an 'x' after a valid address. The whole
  // string is checked, not just the part before the NUL.
  std::string embeddedNul("00:1a:2b:3c:4d:5e\0x", 19);
  EXPECT_THROW(string_to_mac(embeddedNul, parsed), std::runtime_error);

  std::string text = "A:b:0C:d:E:f";
  // Returns an expanded copy and leaves the argument unchanged.
  EXPECT_EQ("0a:0b:0c:0d:0e:0f", expandMacAndLower(text));
  EXPECT_EQ("A:b:0C:d:E:f", text);
  std::string v6 = "2001:DB8::1";
  // Every group is padded to four lower-case digits and "::" is expanded to full zero groups. Text
  // that is not IPv6 gives "".
  EXPECT_EQ("2001:0db8:0000:0000:0000:0000:0000:0001", expandv6AndLower(v6));
  std::string notV6 = "10.0.0.1";
  EXPECT_EQ("", expandv6AndLower(notV6));
}

TEST(Names, FlagsAndProtocols) {
  struct FlagCase {
    int flags;
    const char* text;
  };
  // Flag names are listed from low bit to high (FIN, SYN, RST, PSH, ACK, URG). Bit 0x40 and bits
  // above the low six add nothing, so 0x104 gives just "RST".
  for (const auto& c : std::vector<FlagCase>{
           {0x12, "SYN, ACK"}, {0x11, "FIN, ACK"}, {0, ""}, {0x40, ""}, {0x3F, "FIN, SYN, RST, PSH, ACK, URG"}, {0x104, "RST"}})
    EXPECT_EQ(c.text, tcp_flag_str(c.flags)) << c.flags;
  struct ProtoCase {
    uint8_t number;
    const char* name;
  };
  // Numbers not in the table, such as 3 and 255, give "unknown".
  for (const auto& c : std::vector<ProtoCase>{{0, "IP"}, {1, "ICMP"}, {2, "IGMP"}, {3, "unknown"}, {4, "IP-in-IP"},
                                              {6, "TCP"}, {8, "EGP"}, {17, "UDP"}, {41, "IPv6"}, {47, "GRE"},
                                              {50, "IPSecESP"}, {51, "IPSecAH"}, {58, "ICMPv6"}, {59, "IPv6None"},
                                              {89, "OSPF"}, {132, "SCTP"}, {255, "unknown"}})
    EXPECT_EQ(c.name, common_protocol_number_to_string(c.number)) << int(c.number);
}

TEST(ObscureJson, MasksPasswordLikeValues) {
  EXPECT_EQ("", obscure_json_data(""));
  // Only the string values of password, authenticationToken and pkcs12Passphrase keys are
  // replaced, every occurrence of them. Spacing around the colon is kept and other keys pass
  // through.
  EXPECT_EQ(R"({"user": "ann", "password": "*obscured*"})", obscure_json_data(R"({"user": "ann", "password": "s3cret"})"));
  EXPECT_EQ(R"([{"password":"*obscured*"},{"password":"*obscured*"}])",
            obscure_json_data(R"([{"password":"a"},{"password":"bb"}])"));
  EXPECT_EQ(R"({"authenticationToken":"*obscured*","pkcs12Passphrase":"*obscured*","x":"y"})",
            obscure_json_data(R"({"authenticationToken":"t","pkcs12Passphrase":"p","x":"y"})"));
  // An escaped quote inside the value does not end the masking.
  EXPECT_EQ(R"({"password":"*obscured*","u":"v"})", obscure_json_data(R"({"password":"ab\"cd","u":"v"})"));
  // Unterminated values are left as they are.
  EXPECT_EQ(R"({"password":"abc)", obscure_json_data(R"({"password":"abc)"));
  // A key with no value after it is returned unchanged.
  EXPECT_EQ(R"({"password")", obscure_json_data(R"({"password")"));
}

// Prepends a 14-byte Ethernet header with zero addresses and the EtherType written big-endian at
// bytes 12 and 13.
Bytes ether(uint16_t type, const Bytes& l3) {
  Bytes f(14 + l3.size(), 0);
  f[12] = static_cast<uint8_t>(type >> 8);
  f[13] = static_cast<uint8_t>(type);
  std::copy(l3.begin(), l3.end(), f.begin() + 14);
  return f;
}

TEST(InnerPacket, RecognisesTcp) {
  Bytes v4tcp = ipv4Packet(6, 20), v4udp = ipv4Packet(17, 8);
  Bytes v6(40, 0);
  v6[0] = 0x60;
  v6[6] = 6;
  Bytes v6udp = v6;
  v6udp[6] = 17;
  Bytes v4in6 = v6;
  v4in6[6] = 4;
  v4in6.insert(v4in6.end(), v4tcp.begin(), v4tcp.end());
  Bytes v4udpIn6 = v6;
  v4udpIn6[6] = 4;
  v4udpIn6.insert(v4udpIn6.end(), v4udp.begin(), v4udp.end());
  // 59 bytes leave only 19 of the inner IPv4 header after the 40-byte IPv6 header, too few to read
  // its protocol.
  Bytes v4in6Cut(v4in6.begin(), v4in6.begin() + 59);
  Bytes badVersion = v4tcp;
  // The frame says IPv4, but the version nibble is 6, so the packet is not recognised.
  badVersion[0] = 0x65;

  struct Case {
    const char* what;
    Bytes frame;
    bool tcp;
  };
  const std::vector<Case> cases = {
      {"IPv4 TCP", ether(0x0800, v4tcp), true},
      {"IPv4 UDP", ether(0x0800, v4udp), false},
      {"IPv4 cut", ether(0x0800, Bytes(v4tcp.begin(), v4tcp.begin() + 19)), false},
      {"IPv4 version 6", ether(0x0800, badVersion), false},
      {"IPv6 TCP", ether(0x86DD, v6), true},
      {"IPv6 UDP", ether(0x86DD, v6udp), false},
      {"IPv4 TCP in IPv6", ether(0x86DD, v4in6), true},
      {"IPv4 UDP in IPv6", ether(0x86DD, v4udpIn6), false},
      {"IPv4 in IPv6 cut", ether(0x86DD, v4in6Cut), false},
      {"VLAN", ether(0x8100, v4tcp), false},
      {"Ethernet only", ether(0x0800, {}), false},
  };
  // For IPv4 the protocol byte is read, and for IPv6 its next-header byte. IPv4 inside IPv6 is
  // followed one level in. A VLAN tag is not looked into, and any cut header means false. The
  // raw-buffer and Packet forms must agree on every case.
  for (const auto& c : cases) {
    EXPECT_EQ(c.tcp, inner_packet_is_tcp(c.frame.data(), c.frame.size())) << c.what;
    Packet p(c.frame);
    EXPECT_EQ(c.tcp, inner_packet_is_tcp(p)) << c.what;
  }
  // 13 bytes do not even cover the Ethernet header.
  EXPECT_FALSE(inner_packet_is_tcp(v4tcp.data(), 13));
  EXPECT_FALSE(inner_packet_is_tcp(nullptr, 100));
  EXPECT_FALSE(inner_packet_is_tcp(Packet(10)));
}

TEST(PrivateNetworks, Rows) {
  struct Case {
    const char* address;
    int row;
  };
  for (const auto& c : std::vector<Case>{{"10.200.1.1", 0},
                                         {"172.16.0.1", 1},
                                         {"172.31.255.255", 1},
                                         {"172.32.0.1", -1},
                                         {"192.168.4.4", 2},
                                         {"192.169.0.1", -1},
                                         {"8.8.8.8", -1}}) {
    in_addr a{};
    inet_pton(AF_INET, c.address, &a);
    EXPECT_EQ(c.row, isRfc1918Network(a)) << c.address;
    // Rows 0, 1 and 2 are 10/8, 172.16/12 and 192.168/16. toRfc1918NetworkPrefix gives that row's
    // network in network order, and 0xFFFFFFFF for public addresses.
    EXPECT_EQ(c.row < 0 ? 0xFFFFFFFFu : getRfc1918Net(c.row), toRfc1918NetworkPrefix(a)) << c.address;
  }
  EXPECT_EQ(htonl(0x0A000000), getRfc1918Net(0));
  EXPECT_EQ(htonl(0xAC100000), getRfc1918Net(1));
  EXPECT_EQ(htonl(0xC0A80000), getRfc1918Net(2));
  // Any row outside 0 to 2 gives 0xFFFFFFFF.
  EXPECT_EQ(0xFFFFFFFFu, getRfc1918Net(3));
  EXPECT_EQ(0xFFFFFFFFu, getRfc1918Net(-1));

  using HostSet = std::set<std::pair<Ipv4Addr, unsigned>>;
  std::list<std::string> out = {"kept"};
  const HostSet hosts = {{Ipv4Addr(std::string("192.168.1.10")), 24}, {Ipv4Addr(std::string("10.0.0.5")), 8}};
  EXPECT_TRUE(getLocalIps("192.168.1.77", out, hosts));
  EXPECT_EQ((std::list<std::string>{"kept", "192.168.1.10"}), out);
  out.clear();
  EXPECT_TRUE(getLocalIps("10.9.9.9", out, HostSet{{Ipv4Addr(std::string("10.1.1.1")), 16}}));
  EXPECT_EQ((std::list<std::string>{"10.1.1.1"}), out);
  out.clear();
  // A public address, or an empty host set, gives false and appends nothing.
  EXPECT_FALSE(getLocalIps("8.8.8.8", out, hosts));
  EXPECT_FALSE(getLocalIps("10.0.0.1", out, HostSet{}));
  EXPECT_TRUE(out.empty());
}

TEST(Nat64, EmbeddedAddressesAndPrefixes) {
  const Ipv4Addr v4(std::string("192.0.2.33"));
  struct Case {
    const char* v6;
    const char* prefix;
  };
  for (const auto& c : std::vector<Case>{{"64:ff9b::c000:221", "64:ff9b::/96"},
                                         {"2001:db8:c000:221::", "2001:db8::/32"},
                                         {"2001:db8:122:344:c0:2:2100:0", "2001:db8:122:344::/64"},
                                         {"2001:db8:1c0:2:21::", "2001:db8:100::/40"},
                                         {"2001:db8:122:c000:2:2100::", "2001:db8:122::/48"},
                                         {"2001:db8:122:3c0:0:221::", "2001:db8:122:300::/56"},
                                         {"64:ff9b::c000:222", ""},
                                         {"2001:db8:c000:221:100::", ""}}) {
    std::string prefix = "stale";
    EXPECT_EQ(*c.prefix != 0, Ipv4EmbeddedInIpv6(v4, Ipv6Addr(std::string(c.v6)), prefix)) << c.v6;
    EXPECT_EQ(c.prefix, prefix) << c.v6;
  }

  std::string prefix;
  const std::set<Ipv4Addr> v4s = {v4, Ipv4Addr(std::string("198.51.100.1"))};
  // Every IPv6 address must embed one of the IPv4 addresses under the same prefix. Mixed prefixes
  // give false with an empty prefix, and so does an empty list.
  EXPECT_TRUE(ExtractNat64Prefix(v4s, {Ipv6Addr(std::string("64:ff9b::c000:221")), Ipv6Addr(std::string("64:ff9b::c633:6401"))},
                                 prefix));
  EXPECT_EQ("64:ff9b::/96", prefix);
  EXPECT_FALSE(ExtractNat64Prefix(v4s, {Ipv6Addr(std::string("64:ff9b::c000:221")), Ipv6Addr(std::string("2001:db8:c000:221::"))},
                                  prefix));
  EXPECT_EQ("", prefix);
  EXPECT_FALSE(ExtractNat64Prefix(v4s, {}, prefix));

  EXPECT_EQ("64:ff9b::c000:221", Nat64Ipv6("192.0.2.33", "64:ff9b::/96"));
  EXPECT_EQ("2001:db8:122:344:c0:2:2100:0", Nat64Ipv6("192.0.2.33", "2001:db8:122:344::/64"));
  EXPECT_EQ("2001:db8:c000:221::", Nat64Ipv6("192.0.2.33", "2001:db8::/32"));
  // A prefix without "/" or without digits after it gives "". Non-numeric digits throw
  // invalid_argument, and an incomplete IPv4 address throws ISocket::Exception.
  EXPECT_EQ("", Nat64Ipv6("192.0.2.33", "64:ff9b::"));
  EXPECT_EQ("", Nat64Ipv6("192.0.2.33", "64:ff9b::/"));
  EXPECT_THROW(Nat64Ipv6("192.0.2.33", "64:ff9b::/x"), std::invalid_argument);
  EXPECT_THROW(Nat64Ipv6("192.0.2", "64:ff9b::/96"), ISocket::Exception);

  EXPECT_EQ("30.5.0.0", GenerateFullTunnelAddress(5));
}

} // namespace
