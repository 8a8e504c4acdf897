// labels: root
// The default-route count, the table dump, the route-table processor and the route manager
// against real routes in a namespace of the test's own.
#include <gtest/gtest.h>

#include <memory>

#include "platform/linux/SkyvaneExtension/dump_route_table.h"
#include "routemgr/linux/route_table_processor.h"
#include "routemgr/route_manager.h"
#include "tests/support/log_capture.h"
#include "tests/support/test_netns.h"

namespace {

class RoutesInNamespace : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string why = TestNetns::whyNotRunnable();
        if (!why.empty()) GTEST_SKIP() << why;
        ns_ = std::make_unique<TestNetns>("vh10r");
        if (!ns_->ok()) GTEST_SKIP() << ns_->error();
        ASSERT_TRUE(ns_->ip({"link", "add", "vh10d0", "type", "veth", "peer", "name", "vh10p0"}));
        // A veth end reports carrier only while its peer is up, so the peer is raised before the
        // addressed end.
        ASSERT_TRUE(ns_->ip({"link", "set", "vh10p0", "up"}));
        ASSERT_TRUE(ns_->ip({"addr", "add", "10.61.0.2/24", "dev", "vh10d0"}));
        // nodad keeps the address out of duplicate address detection, so it is usable at once
        // instead of staying tentative.
        ASSERT_TRUE(ns_->ip({"-6", "addr", "add", "2001:db8:61::2/64", "dev", "vh10d0", "nodad"}));
        ASSERT_TRUE(ns_->ip({"link", "set", "vh10d0", "up"}));
        ASSERT_TRUE(ns_->ip({"route", "add", "default", "via", "10.61.0.1", "dev", "vh10d0"}));
        ASSERT_TRUE(ns_->ip({"route", "add", "10.62.0.0/16", "via", "10.61.0.1"}));
        ASSERT_TRUE(ns_->ip({"-6", "route", "add", "default", "via", "2001:db8:61::1", "dev", "vh10d0"}));
        // Trace level, so every line the dump logs is captured whatever its level.
        capture_ = LogCapture::install(LL_TRACE);
    }

    std::unique_ptr<TestNetns> ns_;
    std::shared_ptr<LogCapture> capture_;
};

}  // namespace

TEST_F(RoutesInNamespace, CountsDefaultRoutesAndTheTunnelHalf) {
    // The count runs inside the test's namespace; run returning false fails the test.
    ASSERT_TRUE(ns_->run([&] { EXPECT_EQ(countIpv4AndIpv6DefaultRoutes(), 2u); }));
    ASSERT_TRUE(ns_->ip({"route", "add", "0.0.0.0/1", "dev", "vh10d0"}));
    ASSERT_TRUE(ns_->ip({"route", "add", "128.0.0.0/1", "dev", "vh10d0"}));
    ASSERT_TRUE(ns_->run([&] { EXPECT_EQ(countIpv4AndIpv6DefaultRoutes(), 3u); }));
}

TEST_F(RoutesInNamespace, DumpShowsTheRoutes) {
    ASSERT_TRUE(ns_->run([&] { dump_route_table(); }));
    const auto lines = capture_->texts("dump_route_table");
    ASSERT_GE(lines.size(), 4u);
    EXPECT_EQ(lines.front(), "-------------- Route Table (begin) ----------------------");
    EXPECT_EQ(lines.back(), "-------------- Route Table  (end)  ----------------------");
    bool sawDefault = false, sawNetwork = false;
    for (const auto& l : lines) {
        // rfind with position 0 is a starts-with test; the /16 route's mask must print as
        // 255.255.0.0.
        sawDefault = sawDefault || (l.rfind("INET -  0.0.0.0 ", 0) == 0 && l.find("gw 10.61.0.1 ") != std::string::npos);
        sawNetwork = sawNetwork || (l.rfind("INET -  10.62.0.0 ", 0) == 0 && l.find("mask 255.255.0.0 ") != std::string::npos);
    }
    EXPECT_TRUE(sawDefault);
    EXPECT_TRUE(sawNetwork);
}

TEST_F(RoutesInNamespace, ProcessorAndManagerSeeTheHost) {
    ASSERT_TRUE(ns_->run([&] {
        auto manager = RouteManager::create(nullptr, IRouteManager::V4_ONLY);
        RouteTableProcessor processor(manager);
        IRouteManager::default_gateway_info info;
        // The IPv6 gateway is expected even though the manager was created V4_ONLY.
        ASSERT_TRUE(processor.detectDefaultGateway(info));
        EXPECT_EQ(info.ipv4.gateway, Ipv4Addr("10.61.0.1"));
        EXPECT_EQ(info.ipv6.gateway, Ipv6Addr("2001:db8:61::1"));
        Ipv4Addr gw;
        EXPECT_TRUE(processor.getGatewayForDestination(Ipv4Addr("10.62.0.0"), gw));
        EXPECT_FALSE(processor.getGatewayForDestination(Ipv4Addr("10.62.1.1"), gw));

        NetlinkDynamicStore store;
        DynamicStoreValue order = store.getValue("Setup:/Network/Global/IPv4", "ServiceOrder");
        // Only vh10d0 carries routes; the peer end has none.
        EXPECT_EQ(order.strings, std::vector<std::string>{"vh10d0"});

        EXPECT_EQ(manager->getOriginalDefaultGateway().s_addr, static_cast<in_addr>(Ipv4Addr("10.61.0.1")).s_addr);
        EXPECT_TRUE(manager->isAddressLocalOrLocalNetwork(std::string("10.61.0.77")));
        EXPECT_FALSE(manager->isAddressLocalOrLocalNetwork(std::string("10.62.0.77")));
        manager->clear(true);  // nothing changed: the default route stays
    }));
}
