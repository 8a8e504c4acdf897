// labels: asan
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <linux/rtnetlink.h>
#include <net/if.h>

#include "platform/linux/system/network_settings.h"

namespace {

TunnelNetworkSettings tunnelSettings() {
    TunnelNetworkSettings s("172.86.175.254");
    TunnelIPv4Settings v4;
    v4.addresses = {"172.86.175.254"};
    v4.subnetMasks = {"255.255.255.254"};
    v4.includedRoutes = {TunnelIPv4Route::defaultRoute()};
    // The all-ones masks make each exclusion a /32 route, which is expected to go through the
    // physical gateway rather than the tunnel.
    v4.excludedRoutes = std::vector<TunnelIPv4Route>{{"10.0.0.2", "255.255.255.255"}, {"9.0.0.3", "255.255.255.255"}};
    s.ipv4Settings = v4;
    s.dnsSettings = TunnelDNSSettings{{"8.8.4.4"}, {}};
    s.mtu = 1400;
    return s;
}

Netlink::Route physicalDefault() {
    Netlink::Route r;
    r.family = AF_INET;
    r.table = RT_TABLE_MAIN;
    r.gateway = Netlink::IpAddress::parse("192.168.1.1");
    r.oif = 2;
    return r;
}

// Reads the bytes as a netlink message and runs the given parser. EXPECT rather than ASSERT lets a
// failed parse still return a default record, so the test goes on and reports the field
// mismatches.
template <class Record>
Record parseOne(const std::vector<uint8_t>& message, bool (*parser)(const nlmsghdr*, Record&)) {
    Record r;
    EXPECT_TRUE(parser(reinterpret_cast<const nlmsghdr*>(message.data()), r));
    return r;
}

// Reads the message type from the header at the start of the buffer, so the buffer must hold at
// least one nlmsghdr.
uint16_t typeOf(const std::vector<uint8_t>& message) {
    return reinterpret_cast<const nlmsghdr*>(message.data())->nlmsg_type;
}

TEST(NetworkSettings, TunnelSettingsBecomeLinkAddressAndRoutes) {
    Netlink::Route gw = physicalDefault();
    std::vector<std::vector<uint8_t>> requests;
    std::string error;
    ASSERT_TRUE(buildSettingsRequests(tunnelSettings(), 7, &gw, requests, error)) << error;
    ASSERT_EQ(requests.size(), 6u);  // link, address, two halves, two exclusions

    ASSERT_EQ(typeOf(requests[0]), RTM_NEWLINK);
    Netlink::Link link = parseOne(requests[0], Netlink::parseLink);
    EXPECT_EQ(link.index, 7);
    EXPECT_EQ(link.mtu, 1400u);
    EXPECT_TRUE(link.flags & IFF_UP);

    ASSERT_EQ(typeOf(requests[1]), RTM_NEWADDR);
    Netlink::InterfaceAddress addr = parseOne(requests[1], Netlink::parseAddress);
    EXPECT_EQ(addr.address.toString(), "172.86.175.254");
    EXPECT_EQ(addr.prefixLen, 31);
    EXPECT_EQ(addr.index, 7);

    struct Expect {
        const char* dst;
        int len;
        const char* gateway;
        int oif;
    } routes[] = {{"0.0.0.0", 1, "", 7}, {"128.0.0.0", 1, "", 7},
                  {"10.0.0.2", 32, "192.168.1.1", 2}, {"9.0.0.3", 32, "192.168.1.1", 2}};
    for (size_t i = 0; i < 4; ++i) {
        const auto& message = requests[2 + i];
        ASSERT_EQ(typeOf(message), RTM_NEWROUTE);
        // Every route request carries NLM_F_REPLACE, so applying the same settings again
        // overwrites existing routes instead of failing on them.
        EXPECT_TRUE(reinterpret_cast<const nlmsghdr*>(message.data())->nlmsg_flags & NLM_F_REPLACE);
        Netlink::Route r = parseOne(message, Netlink::parseRoute);
        EXPECT_EQ(r.dst.toString(), routes[i].dst) << i;
        EXPECT_EQ(r.dstLen, routes[i].len) << i;
        EXPECT_EQ(r.gateway.toString(), routes[i].gateway) << i;
        EXPECT_EQ(r.oif, routes[i].oif) << i;
        // This protocol value marks the routes as the tunnel's; the removal test relies on it to
        // tell them from other routes.
        EXPECT_EQ(r.protocol, kTunnelRouteProtocol) << i;
        EXPECT_EQ(r.table, static_cast<uint32_t>(RT_TABLE_MAIN)) << i;
    }
}

// With no physical gateway the two exclusions are dropped: 6 requests become the link, the address
// and the two halves.
TEST(NetworkSettings, WithoutPhysicalGatewayExclusionsAreLeftOut) {
    std::vector<std::vector<uint8_t>> requests;
    std::string error;
    ASSERT_TRUE(buildSettingsRequests(tunnelSettings(), 7, nullptr, requests, error));
    EXPECT_EQ(requests.size(), 4u);
}

// Each case breaks one field of otherwise valid settings. The checks include a non-contiguous
// mask, one address with no mask, and MTUs of 67 and 70000, both refused. Each refusal must also
// fill in error.
TEST(NetworkSettings, UnusableSettingsAreRefused) {
    struct Case {
        const char* name;
        void (*change)(TunnelNetworkSettings&);
    } cases[] = {
        {"bad address", [](TunnelNetworkSettings& s) { s.ipv4Settings->addresses = {"172.86.175"}; }},
        {"gappy mask", [](TunnelNetworkSettings& s) { s.ipv4Settings->subnetMasks = {"255.0.255.0"}; }},
        {"count mismatch", [](TunnelNetworkSettings& s) { s.ipv4Settings->subnetMasks.clear(); }},
        {"bad route", [](TunnelNetworkSettings& s) { s.ipv4Settings->includedRoutes = {{"10.1.0.0", "x"}}; }},
        {"bad exclusion",
         [](TunnelNetworkSettings& s) { s.ipv4Settings->excludedRoutes = std::vector<TunnelIPv4Route>{{"a", "b"}}; }},
        {"tiny MTU", [](TunnelNetworkSettings& s) { s.mtu = 67; }},
        {"huge MTU", [](TunnelNetworkSettings& s) { s.mtu = 70000; }},
    };
    for (const Case& c : cases) {
        TunnelNetworkSettings s = tunnelSettings();
        c.change(s);
        std::vector<std::vector<uint8_t>> requests;
        std::string error;
        EXPECT_FALSE(buildSettingsRequests(s, 7, nullptr, requests, error)) << c.name;
        EXPECT_FALSE(error.empty()) << c.name;
    }
    std::vector<std::vector<uint8_t>> requests;
    std::string error;
    // An interface index of 0 is refused even with valid settings.
    EXPECT_FALSE(buildSettingsRequests(tunnelSettings(), 0, nullptr, requests, error));
}

TEST(NetworkSettings, MtuZeroLeavesTheMtuAlone) {
    TunnelNetworkSettings s = tunnelSettings();
    s.mtu = 0;
    std::vector<std::vector<uint8_t>> requests;
    std::string error;
    ASSERT_TRUE(buildSettingsRequests(s, 3, nullptr, requests, error));
    // With an MTU of 0 the link request is still built, and its parsed MTU is 0, so no MTU is set.
    EXPECT_EQ(parseOne(requests[0], Netlink::parseLink).mtu, 0u);
}

TEST(NetworkSettings, OtherIncludedRoutesGoOnTheDeviceByNetwork) {
    TunnelNetworkSettings s = tunnelSettings();
    s.ipv4Settings->includedRoutes = {{"10.20.30.40", "255.255.0.0"}};
    auto routes = desiredRoutes(s, 4, nullptr);
    ASSERT_EQ(routes.size(), 1u);
    EXPECT_EQ(routes[0].dst.toString(), "10.20.0.0");
    EXPECT_EQ(routes[0].dstLen, 16);
    EXPECT_EQ(routes[0].oif, 4);
}

TEST(NetworkSettings, RemovalTakesOnlyOurRoutesNotKept) {
    Netlink::Route gw = physicalDefault();
    std::vector<Netlink::Route> keep = desiredRoutes(tunnelSettings(), 7, &gw);
    std::vector<Netlink::Route> table = keep;
    Netlink::Route stale = keep[2];
    stale.dst = Netlink::IpAddress::parse("10.9.9.9");
    table.push_back(stale);
    Netlink::Route foreign = keep[0];
    foreign.protocol = RTPROT_BOOT;
    table.push_back(foreign);
    table.push_back(physicalDefault());

    auto removals = buildOwnRouteRemovals(table, keep);
    ASSERT_EQ(removals.size(), 1u);
    EXPECT_EQ(typeOf(removals[0]), RTM_DELROUTE);
    EXPECT_EQ(parseOne(removals[0], Netlink::parseRoute).dst.toString(), "10.9.9.9");

    // With no keep list, every route with the tunnel protocol goes: the 4 kept routes plus the
    // stale one make 5. The boot-tagged route and the physical default stay.
    auto all = buildOwnRouteRemovals(table);
    EXPECT_EQ(all.size(), keep.size() + 1);
}

TEST(NetworkSettings, DnsIsRecordedWithoutTheResolverService) {
    // The test is skipped where the resolver service runs, because there apply would not simply
    // record the servers. Otherwise revert must clear what apply recorded.
    if (ResolverDnsConfigurator::resolverServiceRuns()) GTEST_SKIP() << "resolver service runs here";
    ResolverDnsConfigurator dns;
    EXPECT_TRUE(dns.apply("skyvane0", TunnelDNSSettings{{"8.8.4.4"}, {}}));
    EXPECT_EQ(dns.recordedServers(), std::vector<std::string>{"8.8.4.4"});
    dns.revert("skyvane0");
    EXPECT_TRUE(dns.recordedServers().empty());
}

}  // namespace
