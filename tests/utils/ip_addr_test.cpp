// labels: asan
#include "utils/ip_addr.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <vector>

namespace {

// Tests the Ipv4Addr and Ipv6Addr value types and the shared address constants. The areas covered
// are parsing text with an optional "/prefix", host-name lookup, masking, ordering and equality,
// building from platform structs and byte buffers, arithmetic, and converting between masks and
// prefixes. Parsing keeps only the network part: bits past the prefix are cleared, and a missing
// prefix means the full width. errorText runs a callable and returns the message of the
// ISocket::Exception it throws, or a marker when nothing is thrown. Other exception types pass
// through errorText, so the std::invalid_argument cases are checked with EXPECT_THROW.
std::string errorText(const std::function<void()>& f) {
  try {
    f();
  } catch (const ISocket::Exception& e) {
    return e.what();
  }
  return "<no ISocket::Exception>";
}

TEST(Ipv4Addr, ParsesTextWithAndWithoutPrefix) {
  struct Case {
    const char* text;
    const char* plain;
    const char* withPrefix;
    unsigned prefix;
  };
  const std::vector<Case> cases = {
      {"10.1.2.3/24", "10.1.2.0", "10.1.2.0/24", 24},
      {"10.1.2.3", "10.1.2.3", "10.1.2.3", 32},
      {"10.1.2.3/32", "10.1.2.3", "10.1.2.3", 32},
      {"10.255.2.3/9", "10.128.0.0", "10.128.0.0/9", 9},
      {"10.1.2.3/0", "0.0.0.0", "0.0.0.0/0", 0},
      {"255.255.255.255", "255.255.255.255", "255.255.255.255", 32},
  };
  for (const auto& c : cases) {
    Ipv4Addr a(std::string(c.text));
    EXPECT_EQ(c.plain, a.to_string(false)) << c.text;
    EXPECT_EQ(c.withPrefix, a.to_string(true)) << c.text;
    EXPECT_EQ(c.prefix, a.getPrefix()) << c.text;
    EXPECT_EQ(AF_INET, a.getFamily());
  }
}

TEST(Ipv4Addr, RefusesBadText) {
  struct Case {
    const char* text;
    const char* message;
  };
  // Each message quotes the part at fault: the text after the slash for prefix errors, and the
  // text before it (or the whole text) for address errors. An empty part leaves nothing after the
  // colon.
  const std::vector<Case> cases = {
      {"10.1.2.3/33", "Invalid network prefix: 33"},
      {"10.1.2.3/-1", "Invalid network prefix: -1"},
      {"10.1.2.3/", "Invalid network prefix:"},
      {"10.1.2", "Invalid IPv4 address: 10.1.2"},
      {"", "Invalid IPv4 address:"},
      {"10.1.2.3.4/8", "Invalid IPv4 address: 10.1.2.3.4"},
      {"/8", "Invalid IPv4 address:"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(c.message, errorText([&] { Ipv4Addr a{std::string(c.text)}; })) << c.text;
  // A prefix that is not a number fails in the standard conversion.
  EXPECT_THROW(Ipv4Addr(std::string("10.1.2.3/./")), std::invalid_argument);
  EXPECT_THROW(Ipv4Addr(std::string("10.1.2.3/abc")), std::invalid_argument);
}

TEST(Ipv4Addr, ResolvesHostNames) {
  Ipv4Addr local(std::string("localhost"));
  EXPECT_EQ("127.0.0.1", local.to_string(true));
  EXPECT_EQ(32u, local.getPrefix());
  // A label over 63 characters cannot be asked for: the resolver refuses it without a query.
  const std::string bad(64, 'a');
  const std::string text = errorText([&] { Ipv4Addr a(bad + ".test"); });
  // Only the start of the message is compared; the retval number that follows is not checked.
  EXPECT_EQ(0u, text.find("IPv4 address or host name cannot be resolved (\"" + bad + ".test\"), retval = ")) << text;
}

TEST(Ipv4Addr, OrdersByLastOctetFirst) {
  std::set<Ipv4Addr> s;
  for (const char* t : {"10.0.0.2", "9.0.0.3", "10.0.0.1"})
    s.insert(Ipv4Addr(std::string(t)));
  std::vector<std::string> order;
  for (const auto& a : s)
    order.push_back(a.to_string(false));
  EXPECT_EQ((std::vector<std::string>{"10.0.0.1", "10.0.0.2", "9.0.0.3"}), order);

  // Last octets 4 and 5 decide this, even though the first octets point the other way.
  EXPECT_TRUE(Ipv4Addr(std::string("1.2.3.4")) < Ipv4Addr(std::string("4.3.2.5")));
  // The last octets tie at 1 and the third octets tie at 0, so the second octets decide it: 0
  // against 1.
  EXPECT_TRUE(Ipv4Addr(std::string("1.0.0.1")) < Ipv4Addr(std::string("0.1.0.1")));

  // Prefix is ignored by the order but not by equality.
  const Ipv4Addr a8(std::string("10.0.0.0/8")), a16(std::string("10.0.0.0/16"));
  EXPECT_FALSE(a8 < a16);
  EXPECT_FALSE(a16 < a8);
  EXPECT_FALSE(a8 == a16);
  // Neither is less than the other, so the set treats them as equivalent and keeps only the first
  // one inserted, the /8.
  std::set<Ipv4Addr> nets{a8, a16};
  ASSERT_EQ(1u, nets.size());
  EXPECT_EQ(8u, nets.begin()->getPrefix());
}

TEST(Ipv4Addr, MaskAndClear) {
  Ipv4Addr a(std::string("10.1.2.3"));
  // A prefix out of range returns false and leaves both the address and its prefix untouched.
  EXPECT_FALSE(a.mask(33));
  EXPECT_FALSE(a.mask(-1));
  EXPECT_EQ("10.1.2.3", a.to_string(true));
  EXPECT_TRUE(a.mask(32));
  EXPECT_EQ("10.1.2.3", a.to_string(true));
  EXPECT_TRUE(a.mask(12));
  EXPECT_EQ("10.0.0.0/12", a.to_string(true));
  EXPECT_FALSE(a.empty());
  EXPECT_TRUE(a.mask(0));
  EXPECT_EQ("0.0.0.0/0", a.to_string(true));
  // In every empty case here the address is zero and the prefix is 0: after mask(0), after
  // clear(), and after default construction.
  EXPECT_TRUE(a.empty());

  Ipv4Addr b(std::string("1.2.3.4"));
  b.clear();
  EXPECT_EQ(0u, b.getPrefix());
  EXPECT_TRUE(b.empty());
  EXPECT_TRUE(Ipv4Addr().empty());
  EXPECT_EQ(0u, Ipv4Addr().getPrefix());
}

TEST(Ipv4Addr, BuildsFromPlatformValues) {
  in_addr raw{};
  inet_pton(AF_INET, "192.168.7.9", &raw);
  // A prefix given with a platform value masks the address the same way text does.
  EXPECT_EQ("192.168.0.0/16", Ipv4Addr(raw, 16).to_string(true));
  EXPECT_EQ("192.168.7.9", Ipv4Addr(&raw, 32).to_string(true));
  EXPECT_EQ("192.168.7.9", Ipv4Addr(static_cast<unsigned>(raw.s_addr), 32).to_string(true));
  const uint8_t bytes[] = {172, 16, 5, 4, 99};
  // Only the first four bytes of the longer buffer are used. With 22 bits the third octet 5
  // (00000101) keeps its top six bits, 000001, which gives 4.
  EXPECT_EQ("172.16.4.0/22", Ipv4Addr(bytes, sizeof(bytes), 22).to_string(true));

  EXPECT_EQ("Invalid network prefix: 33", errorText([&] { Ipv4Addr a(raw, 33); }));
  try {
    // A short buffer is refused with T::Exception, not ISocket::Exception, and with the message
    // "invalid buffer size".
    Ipv4Addr a(bytes, 3, 32);
    FAIL() << "short buffer accepted";
  } catch (const T::Exception& e) {
    EXPECT_STREQ("invalid buffer size", e.what());
  }
  // A null buffer is refused with the same exception type.
  EXPECT_THROW(Ipv4Addr(static_cast<const uint8_t*>(nullptr), 4, 32), T::Exception);

  Ipv4Addr a(raw, 32);
  // Converting back to the raw word or to an in_addr gives the s_addr value unchanged, in network
  // byte order.
  EXPECT_EQ(raw.s_addr, static_cast<unsigned>(a));
  EXPECT_EQ(raw.s_addr, static_cast<in_addr>(a).s_addr);
  EXPECT_TRUE(a == static_cast<const in_addr*>(a));
  EXPECT_TRUE(a == &raw);
  EXPECT_TRUE(a == static_cast<unsigned>(raw.s_addr));
  // Pointer and word comparisons ignore the prefix.
  EXPECT_TRUE(Ipv4Addr(std::string("10.0.0.0/8")) == static_cast<unsigned>(htonl(0x0A000000)));
}

TEST(Ipv4Addr, ArithmeticAndWideText) {
  // Addition treats the whole address as one number and carries: 250 + 10 = 260 = 1*256 + 4, so
  // the third octet becomes 1 and the fourth becomes 4.
  const Ipv4Addr sum = Ipv4Addr(std::string("10.0.0.250")) + Ipv4Addr(std::string("0.0.0.10"));
  EXPECT_EQ("10.0.1.4", sum.to_string(true));
  EXPECT_EQ(32u, sum.getPrefix());
  EXPECT_EQ(260u, Ipv4Addr(std::string("10.0.1.4")) - Ipv4Addr(std::string("10.0.0.0")));
  // Subtraction returns an unsigned count that wraps, so 0 minus 1 is 0xFFFFFFFF. Addition wraps
  // the same way past 255.255.255.255.
  EXPECT_EQ(0xFFFFFFFFu, Ipv4Addr(std::string("0.0.0.0")) - Ipv4Addr(std::string("0.0.0.1")));
  EXPECT_EQ("0.0.0.0", (Ipv4Addr(std::string("255.255.255.255")) + Ipv4Addr(std::string("0.0.0.1"))).to_string(true));
  // Wide text is parsed and masked the same way as narrow text.
  EXPECT_EQ("10.9.8.0/24", Ipv4Addr(std::wstring(L"10.9.8.7/24")).to_string(true));

  std::ostringstream os;
  os << Ipv4Addr(std::string("10.1.2.3/24"));
  EXPECT_EQ("10.1.2.0/24", os.str());
}

TEST(Ipv4Addr, MaskPrefixConversions) {
  for (unsigned n = 0; n <= 32; ++n) {
    // prefix_to_mask returns the mask as a full /32 address, and mask_to_prefix turns it back into
    // n for every n from 0 to 32.
    const Ipv4Addr m = Ipv4Addr::prefix_to_mask(n);
    EXPECT_EQ(32u, m.getPrefix());
    EXPECT_EQ(n, Ipv4Addr::mask_to_prefix(m)) << n;
  }
  EXPECT_EQ("255.255.255.0", Ipv4Addr::prefix_to_mask(24).to_string(true));
  EXPECT_EQ("0.0.0.0", Ipv4Addr::prefix_to_mask(0).to_string(true));
  EXPECT_EQ("255.255.255.255", Ipv4Addr::prefix_to_mask(32).to_string(true));
  EXPECT_EQ(20u, Ipv4Addr::mask_to_prefix(std::string("255.255.240.0")));
  // The result is 16, the number of one bits, even though the ones are not contiguous.
  EXPECT_EQ(16u, Ipv4Addr::mask_to_prefix(std::string("255.0.255.0")));
  // A dotted text with only three parts throws ISocket::Exception.
  EXPECT_THROW(Ipv4Addr::mask_to_prefix(std::string("255.0.255")), ISocket::Exception);
}

TEST(Ipv6Addr, ParsesText) {
  struct Case {
    const char* text;
    const char* withPrefix;
    unsigned prefix;
  };
  // In the /36 case the third group ffff keeps 36 - 32 = 4 bits, which leaves f000.
  const std::vector<Case> cases = {
      {"2001:db8::1/64", "2001:db8::/64", 64},
      {"fe80::1", "fe80::1", 128},
      {"2001:db8:ffff::1/36", "2001:db8:f000::/36", 36},
      {"::/0", "::/0", 0},
      {"::1/128", "::1", 128},
  };
  for (const auto& c : cases) {
    Ipv6Addr a(std::string(c.text));
    EXPECT_EQ(c.withPrefix, a.to_string(true)) << c.text;
    EXPECT_EQ(c.prefix, a.getPrefix()) << c.text;
    EXPECT_EQ(AF_INET6, a.getFamily());
  }
  // to_string(false) drops the prefix but still prints the masked network part.
  EXPECT_EQ("2001:db8::", Ipv6Addr(std::string("2001:db8::1/64")).to_string(false));
}

TEST(Ipv6Addr, RefusesBadText) {
  struct Case {
    const char* text;
    const char* message;
  };
  // A dotted IPv4 address is refused as IPv6 text and quoted in the message.
  const std::vector<Case> cases = {
      {"2001:db8::/129", "Invalid network prefix: 129"},
      {"2001:db8::/-3", "Invalid network prefix: -3"},
      {"2001:db8::/", "Invalid network prefix:"},
      {"x/64", "Invalid IPv6 address: x"},
      {"10.0.0.1/64", "Invalid IPv6 address: 10.0.0.1"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(c.message, errorText([&] { Ipv6Addr a{std::string(c.text)}; })) << c.text;
  // A prefix that is not a number fails in the standard conversion, as it does for IPv4.
  EXPECT_THROW(Ipv6Addr(std::string("::/x")), std::invalid_argument);
  // Text without "/" goes to the resolver; an over-long label is refused without a query.
  const std::string bad(64, 'b');
  // Unlike the IPv4 message, this one ends after the quoted text with no retval.
  EXPECT_EQ("IPv6 address or host name cannot be resolved (\"" + bad + "\")", errorText([&] { Ipv6Addr a(bad); }));
}

TEST(Ipv6Addr, ComparisonsFollowThePrefix) {
  const Ipv6Addr net(std::string("2001:db8:1:2::/64"));
  in6_addr inside{}, outside{};
  inet_pton(AF_INET6, "2001:db8:1:2:aa::5", &inside);
  inet_pton(AF_INET6, "2001:db8:1:3::5", &outside);
  // Equality with an in6_addr value compares all 128 bits, so the /64 differs from a host inside
  // it. Equality with a pointer compares only the first 64 bits, so inside matches and outside,
  // whose fourth group is 3, does not.
  EXPECT_FALSE(net == inside);
  EXPECT_TRUE(net == &inside);
  EXPECT_FALSE(net == &outside);
  EXPECT_TRUE(net == static_cast<const in6_addr*>(net));
  // A /0 compares no bits through a pointer, so it matches any address.
  EXPECT_TRUE(Ipv6Addr(std::string("::/0")) == &outside);

  // With prefix 128, value equality holds only for the exact same address.
  const Ipv6Addr host(inside, 128);
  EXPECT_TRUE(host == inside);
  EXPECT_FALSE(host == outside);
  EXPECT_TRUE(Ipv6Addr(std::string("2001:db8:1:2::/64")) == net);
  // Masking to 63 bits leaves the same address, because the lowest bit of the fourth group 2 is
  // already zero, yet the values are unequal because their prefixes differ.
  EXPECT_FALSE(Ipv6Addr(std::string("2001:db8:1:2::/63")) == net);

  EXPECT_TRUE(Ipv6Addr(std::string("::1")) < Ipv6Addr(std::string("::2")));
  // Bytes are compared from the first one: ::ffff starts with zero groups, so it is below 1::.
  EXPECT_TRUE(Ipv6Addr(std::string("::ffff")) < Ipv6Addr(std::string("1::")));
  // The same address with a shorter prefix is not ordered below the full one.
  EXPECT_FALSE(Ipv6Addr(std::string("1::/16")) < Ipv6Addr(std::string("1::")));

  EXPECT_TRUE(Ipv6Addr().empty());
  // mask(0) reports success on a parsed network address.
  EXPECT_TRUE(Ipv6Addr(std::string("2001:db8::1/64")).mask(0));
  EXPECT_FALSE(Ipv6Addr(std::string("2001:db8::1")).empty());
  Ipv6Addr m(std::string("2001:db8::1"));
  EXPECT_FALSE(m.mask(129));
  EXPECT_FALSE(m.mask(-1));
  EXPECT_EQ("2001:db8::1", m.to_string(true));
  m.clear();
  EXPECT_TRUE(m.empty());
}

TEST(IpAddr, PairsCompareByValue) {
  // Sets of (address, prefix) pairs as the host-address queries fill them.
  std::set<std::pair<Ipv6Addr, unsigned>> v6;
  v6.emplace(Ipv6Addr(std::string("fd77::2")), 64);
  v6.emplace(Ipv6Addr(std::string("fd77::2")), 64);
  v6.emplace(Ipv6Addr(std::string("::1")), 128);
  // The duplicate pair collapses, and ::1 sorts before fd77::2.
  ASSERT_EQ(2u, v6.size());
  EXPECT_EQ("::1", v6.begin()->first.to_string(false));
  EXPECT_EQ(1u, v6.count({Ipv6Addr(std::string("fd77::2")), 64}));
  // The prefix is part of the set key, so the same address with 48 is not found.
  EXPECT_EQ(0u, v6.count({Ipv6Addr(std::string("fd77::2")), 48}));

  std::set<std::pair<Ipv4Addr, unsigned>> v4;
  v4.emplace(Ipv4Addr(std::string("10.0.0.2")), 24);
  v4.emplace(Ipv4Addr(std::string("10.0.0.2")), 24);
  v4.emplace(Ipv4Addr(std::string("9.0.0.3")), 8);
  ASSERT_EQ(2u, v4.size());
  EXPECT_EQ("10.0.0.2", v4.begin()->first.to_string(false));
  EXPECT_EQ(1u, v4.count({Ipv4Addr(std::string("10.0.0.2")), 24}));
}

TEST(Ipv6Addr, ArithmeticAndMasks) {
  // (glibc prints ::1:0 in its IPv4-compatible form, so compare values.)
  EXPECT_TRUE(Ipv6Addr(std::string("::1:0")) == Ipv6Addr(std::string("::ffff")) + Ipv6Addr(std::string("::1")));
  // All ones plus one wraps around to ::.
  EXPECT_EQ("::", (Ipv6Addr(std::string("ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff")) + Ipv6Addr(std::string("::1")))
                      .to_string(true));

  // ffff:ff00:: has 16 plus 8 leading ones, so the result is 24.
  EXPECT_EQ(24u, Ipv6Addr::mask_to_prefix(Ipv6Addr(std::string("ffff:ff00::"))));
  // ff0f has twelve one bits but only eight leading ones, and the result is 8. Here only the
  // leading run counts, unlike the IPv4 case 255.0.255.0.
  EXPECT_EQ(8u, Ipv6Addr::mask_to_prefix(Ipv6Addr(std::string("ff0f::"))));
  // Ten leading ones are ffc0, that is 1111111111000000.
  EXPECT_EQ("ffc0::", Ipv6Addr::prefix_to_mask(10).to_string(true));
  EXPECT_EQ("ffff::", Ipv6Addr::prefix_to_mask(16).to_string(true));
  EXPECT_EQ("ffff:ffff:ffff:ffff:ffff:ffff:ffff:ff00", Ipv6Addr::prefix_to_mask(120).to_string(true));
  EXPECT_EQ("::", Ipv6Addr::prefix_to_mask(0).to_string(true));
  for (unsigned n = 0; n <= 128; ++n) {
    EXPECT_EQ(128u, Ipv6Addr::prefix_to_mask(n).getPrefix());
    EXPECT_EQ(n, Ipv6Addr::mask_to_prefix(Ipv6Addr::prefix_to_mask(n))) << n;
  }

  const uint8_t bytes[16] = {0x20, 0x01, 0x0d, 0xb8, 0xff};
  // With prefix 24 the bytes 20 01 0d are kept and b8 and ff are cleared, printed as
  // 2001:d00::/24.
  EXPECT_EQ("2001:d00::/24", Ipv6Addr(bytes, 16, 24).to_string(true));
  // Fifteen bytes are too few for IPv6, so construction throws T::Exception.
  EXPECT_THROW(Ipv6Addr(bytes, 15, 24), T::Exception);
  EXPECT_EQ("Invalid network prefix: 129", errorText([&] { Ipv6Addr a(bytes, 16, 129); }));
}

TEST(AddressConstants, HoldTheirValues) {
  EXPECT_EQ("::", IPV6_ANY.to_string(true));
  EXPECT_EQ("0.0.0.0", IPV4_ANY.to_string(true));
  EXPECT_EQ(32u, IPV4_ANY.getPrefix());
  EXPECT_EQ("64:ff9b::/96", NAT64_PREFIX.to_string(true));
  // Pointer equality compares only the /96 bits, which NAT64_PREFIX_ADDR shares.
  EXPECT_TRUE(NAT64_PREFIX == &NAT64_PREFIX_ADDR);
  EXPECT_EQ("224.0.0.0/24", LOCAL_MULTICAST_NET.to_string(true));
  EXPECT_EQ("169.254.0.0/16", LINK_LOCAL_NET.to_string(true));
  EXPECT_EQ("255.255.255.255", IPV4_BROADCAST.to_string(true));
  EXPECT_EQ("172.86.175.255", RESERVED_V4_ADDR.to_string(true));
  EXPECT_EQ("239.0.0.0/8", ADMIN_SCOPED_MULTICAST_NET.to_string(true));

  // A destination built with a constant's prefix length compares equal to it.
  in_addr dst{};
  inet_pton(AF_INET, "224.0.0.5", &dst);
  EXPECT_TRUE(Ipv4Addr(dst, LOCAL_MULTICAST_NET.getPrefix()) == LOCAL_MULTICAST_NET);
  inet_pton(AF_INET, "224.0.1.5", &dst);
  EXPECT_FALSE(Ipv4Addr(dst, LOCAL_MULTICAST_NET.getPrefix()) == LOCAL_MULTICAST_NET);
}

} // namespace
