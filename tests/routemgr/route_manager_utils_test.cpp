// labels: asan
// Route records (fields, equality, text forms) and the builders that make them.
#include "routemgr/route_manager_utils.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <sstream>

#include "tests/support/fake_route_parts.h"
#include "tests/support/log_capture.h"

namespace {

using route_v4 = IRouteManager::route_v4;
using route_v6 = IRouteManager::route_v6;

// Renders any value through its stream operator, giving the text form the tests compare.
template <class T>
std::string str(const T& v) {
    std::ostringstream os;
    os << v;
    return os.str();
}

in_addr v4(const char* text) {
    in_addr a{};
    inet_pton(AF_INET, text, &a);
    return a;
}

in6_addr v6(const char* text) {
    in6_addr a{};
    inet_pton(AF_INET6, text, &a);
    return a;
}

class RouteBuilders : public ::testing::Test {
protected:
    void SetUp() override {
        capture = LogCapture::install(LL_TRACE);
        parts = std::make_shared<FakeRouteParts>();
        manager = RouteManager::create(parts, IRouteManager::V4_ONLY);
        info.ipv4.gateway = Ipv4Addr("192.168.1.1");
        info.ipv6.gateway = Ipv6Addr("fe80::1");
    }
    // Matches by prefix, since some messages carry trailing detail.
    bool logged(const std::string& prefix) {
        for (const auto& t : capture->texts("route_manager_utils"))
            if (t.rfind(prefix, 0) == 0) return true;
        return false;
    }

    std::shared_ptr<LogCapture> capture;
    std::shared_ptr<FakeRouteParts> parts;
    std::shared_ptr<IRouteManager> manager;
    IRouteManager::default_gateway_info info;
    IRouteManager::route_list routes;
};

}  // namespace

TEST(RouteRecords, FreshRecordsClearAndCompare) {
    route_v4 a;
    // A fresh IPv4 record carries its tag and type, with index 0 and an all-zero destination.
    EXPECT_EQ(a.recordTag, 0x0000C302u);
    EXPECT_EQ(a.getType(), IRouteManager::IPV4);
    EXPECT_EQ(route_v6().getType(), IRouteManager::IPV6);
    EXPECT_EQ(a.idx, 0u);
    EXPECT_EQ(a.dest, Ipv4Addr());

    a.dest = Ipv4Addr("10.1.2.3");
    a.mask = Ipv4Addr("255.255.255.255");
    a.gateway = Ipv4Addr("192.168.1.1");
    a.idx = 4;
    a.metric = 9;
    route_v4 b = a;
    // Equality through the base reference compares the fields, metric included.
    EXPECT_TRUE(static_cast<const IRouteManager::base_route&>(a) == b);
    b.metric = 10;
    EXPECT_FALSE(static_cast<const IRouteManager::base_route&>(a) == b);
    b = a;
    // The gateway keeps its address but gets prefix 24, and that alone makes the records unequal.
    b.gateway = Ipv4Addr(static_cast<unsigned>(a.gateway), 24);  // same address, other prefix
    EXPECT_FALSE(a == b);
    route_v6 six;
    // Records of different families never compare equal.
    EXPECT_FALSE(static_cast<const IRouteManager::base_route&>(a) == six);

    // clear zeroes the data fields but keeps the tag and the type.
    a.clear();
    EXPECT_EQ(a.recordTag, 0x0000C302u);
    EXPECT_EQ(a.type, IRouteManager::IPV4);
    EXPECT_EQ(a.idx, 0u);
    EXPECT_EQ(a.metric, 0u);
    EXPECT_EQ(a.gateway, Ipv4Addr());

    IRouteManager::default_gateway_info g;
    EXPECT_EQ(g.recordTag, 0x0000D302u);
    EXPECT_EQ(g.ipv4.type, IRouteManager::IPV4);
    EXPECT_EQ(g.ipv6.type, IRouteManager::IPV6);
    EXPECT_FALSE(g.original);
}

TEST(RouteRecords, TextForms) {
    auto r = std::make_shared<route_v4>();
    r->dest = Ipv4Addr("10.1.2.3");
    r->mask = Ipv4Addr("255.255.255.255");
    r->gateway = Ipv4Addr("192.168.1.1");
    // With index and metric at zero, the text has only destination, mask and gateway.
    EXPECT_EQ(str(r), "10.1.2.3 mask: 255.255.255.255 via 192.168.1.1");
    std::shared_ptr<IRouteManager::base_route> base = r;
    r->idx = 3;
    r->metric = 20;
    // Printed through the base pointer after both are set, index and metric are appended.
    EXPECT_EQ(str(base), "10.1.2.3 mask: 255.255.255.255 via 192.168.1.1 idx: 3 metric: 20");

    IRouteManager::default_gateway_info g;
    g.ipv4.gateway = Ipv4Addr("192.168.1.1");
    g.original = true;
    // Gateway info prints both records on two lines, followed by index, metric and the original
    // flag.
    EXPECT_EQ(str(g), "v4 gw: 192.168.1.1 addr: 0.0.0.0 mask: 0.0.0.0\nv6 gw: :: addr: :: mask: :: idx: 0 metric: 0 original: 1");

    EXPECT_EQ(str(IRouteManager::IPV4), "IPV4");
    EXPECT_EQ(str(IRouteManager::IPV6), "IPV6");
    // Values outside the enumerations print as Invalid, routing mode 0 included.
    EXPECT_EQ(str(static_cast<IRouteManager::ADDRESS_TYPE>(7)), "Invalid");
    EXPECT_EQ(str(IRouteManager::V4_ONLY), "V4_ONLY");
    EXPECT_EQ(str(IRouteManager::V6_ONLY), "V6_ONLY");
    EXPECT_EQ(str(IRouteManager::V4_AND_V6), "V4_AND_V6");
    EXPECT_EQ(str(static_cast<IRouteManager::ROUTING_MODE>(0)), "Invalid");
}

TEST_F(RouteBuilders, Ipv4Literals) {
    struct Case {
        const char* text;
        bool result;
        const char* dest;  // null: nothing appended
        const char* mask;
    };
    const Case cases[] = {
        {"10.0.0.0/8", true, "10.0.0.0", "255.0.0.0"},
        {"192.168.5.7/24", true, "192.168.5.0", "255.255.255.0"},
        {"10.1.2.3", true, "10.1.2.3", "255.255.255.255"},
        {"127.0.0.5", true, nullptr, nullptr},     // loopback
        {"192.168.1.40", true, nullptr, nullptr},  // on the local network
        {"300.1.1.1", false, nullptr, nullptr},
        {"", false, nullptr, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        routes.clear();
        EXPECT_EQ(createIpv4Route(manager, c.text, info, routes), c.result);
        if (c.dest == nullptr) {
            EXPECT_TRUE(routes.empty());
            continue;
        }
        ASSERT_EQ(routes.size(), 1u);
        auto r = std::dynamic_pointer_cast<route_v4>(routes.front());
        ASSERT_TRUE(r);
        // The stored destination and mask carry prefix 32, so the expected values are rebuilt with
        // that prefix.
        EXPECT_EQ(r->dest, Ipv4Addr(static_cast<unsigned>(Ipv4Addr(c.dest)), 32));
        EXPECT_EQ(r->mask, Ipv4Addr(static_cast<unsigned>(Ipv4Addr(c.mask)), 32));
        EXPECT_EQ(r->gateway, info.ipv4.gateway);
        EXPECT_EQ(str(r), std::string(c.dest) + " mask: " + c.mask + " via 192.168.1.1");
    }
    EXPECT_TRUE(logged("exception: "));
    EXPECT_TRUE(logged("Not creating route for local entry: 127.0.0.5"));
    EXPECT_TRUE(logged("Host empty, not creating a route"));
}

TEST_F(RouteBuilders, CreateRouteDispatches) {
    // Empty text fails. ::1 is loopback, so it succeeds without adding a route.
    EXPECT_FALSE(createRoute(manager, "", info, routes));
    EXPECT_TRUE(routes.empty());

    EXPECT_TRUE(createRoute(manager, "::1", info, routes));
    EXPECT_TRUE(routes.empty());

    // An IPv6 host gets a 128-bit mask and the IPv6 gateway. The /32 network is then appended
    // after it with mask ffff:ffff::.
    EXPECT_TRUE(createRoute(manager, "2001:db8::5", info, routes));
    ASSERT_EQ(routes.size(), 1u);
    auto r = std::dynamic_pointer_cast<route_v6>(routes.front());
    ASSERT_TRUE(r);
    EXPECT_EQ(r->dest, Ipv6Addr("2001:db8::5"));
    EXPECT_EQ(r->mask, Ipv6Addr::prefix_to_mask(128));
    EXPECT_EQ(r->gateway, info.ipv6.gateway);

    EXPECT_TRUE(createRoute(manager, "2001:db8::/32", info, routes));
    ASSERT_EQ(routes.size(), 2u);
    r = std::dynamic_pointer_cast<route_v6>(routes.back());
    EXPECT_EQ(r->mask.to_string(false), "ffff:ffff::");

    // A host name that resolves locally only to the host itself gives no route.
    routes.clear();
    EXPECT_TRUE(createIpv4Route(manager, "localhost", info, routes));
    EXPECT_TRUE(routes.empty());
}

TEST_F(RouteBuilders, AddressSetsSkipLocalAddresses) {
    // An empty set is accepted and adds nothing.
    EXPECT_TRUE(createRoutes(manager, std::unordered_set<in_addr>{}, info, routes));
    EXPECT_TRUE(routes.empty());

    std::unordered_set<in_addr> set4{v4("8.8.8.8"), v4("192.168.1.5"), v4("127.0.0.1")};
    std::unordered_set<in6_addr> set6{v6("2001:db8::53"), v6("::1")};
    // Local and loopback members are skipped, and the IPv4 route comes before the IPv6 one.
    EXPECT_TRUE(createRoutes(manager, set4, set6, info, routes));
    ASSERT_EQ(routes.size(), 2u);
    EXPECT_EQ(str(routes.front()), "8.8.8.8 mask: 255.255.255.255 via 192.168.1.1");
    EXPECT_EQ(str(routes.back()), "2001:db8::53 mask: ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff via fe80::1");

    routes.clear();
    // This overload sends every route through the given gateway instead of the one in info.
    EXPECT_TRUE(createRoutes(manager, set4, Ipv4Addr("172.86.175.254"), routes));
    ASSERT_EQ(routes.size(), 1u);
    EXPECT_EQ(str(routes.front()), "8.8.8.8 mask: 255.255.255.255 via 172.86.175.254");
    EXPECT_TRUE(logged("createRoutes -- added: 8.8.8.8"));
}

TEST_F(RouteBuilders, DefaultRoutes) {
    // Each default route has an all-zero destination and mask with the given gateway, one per
    // family, appended in call order.
    EXPECT_TRUE(createDefaultRoute(v4("192.168.1.1"), routes));
    EXPECT_TRUE(createDefaultRoute(v6("fe80::1"), routes));
    ASSERT_EQ(routes.size(), 2u);
    auto r4 = std::dynamic_pointer_cast<route_v4>(routes.front());
    EXPECT_EQ(r4->dest, Ipv4Addr(0u, 0));
    EXPECT_EQ(r4->gateway, Ipv4Addr("192.168.1.1"));
    EXPECT_EQ(str(routes.back()), ":: mask: :: via fe80::1");
}
