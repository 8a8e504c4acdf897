// labels: root
// Network queries and netlink events in namespaces the test creates: the agent side has a
// veth link toward a gateway namespace and a second one with a worse default route.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <linux/if.h>
#include <linux/rtnetlink.h>

#include <cstring>
#include <memory>

#include "tests/support/test_netns.h"
#include "utils/linux/netlink.h"
#include "utils/linux/netlink_socket.h"
#include "utils/linux/network_helpers.h"
#include "utils/linux/network_helpers_linux.h"

namespace {

const char* const kAgentMac = "02:00:00:77:00:02";
const char* const kGatewayMac = "02:00:00:77:00:01";

class NetworkQueriesInNamespace : public ::testing::Test {
protected:
    void SetUp() override {
        // The test is skipped rather than failed when the environment cannot create namespaces;
        // the returned text explains why and is empty when the tests can run.
        std::string why = TestNetns::whyNotRunnable();
        if (!why.empty()) GTEST_SKIP() << why;
        agent_ = std::make_unique<TestNetns>("vh8a");
        gateway_ = std::make_unique<TestNetns>("vh8g");
        // If either namespace fails to come up, the test is also skipped, and both error texts are
        // reported.
        if (!agent_->ok() || !gateway_->ok()) GTEST_SKIP() << agent_->error() << gateway_->error();
        const std::string a = agent_->name();
        const std::string g = gateway_->name();
        // One command creates the pair with each end already placed in its namespace and given a
        // fixed MAC, so the MAC checks have known values.
        ASSERT_TRUE(TestNetns::spawn({"ip", "link", "add", "vh8a0", "netns", a, "address", kAgentMac,
                                      "type", "veth", "peer", "name", "vh8g0", "netns", g,
                                      "address", kGatewayMac}) == 0);
        ASSERT_TRUE(agent_->ip({"addr", "add", "10.77.0.2/24", "dev", "vh8a0"}));
        ASSERT_TRUE(agent_->ip({"link", "set", "vh8a0", "up"}));
        ASSERT_TRUE(gateway_->ip({"addr", "add", "10.77.0.1/24", "dev", "vh8g0"}));
        ASSERT_TRUE(gateway_->ip({"link", "set", "vh8g0", "up"}));
        ASSERT_TRUE(TestNetns::spawn({"ip", "link", "add", "vh8d0", "netns", a, "type", "veth",
                                      "peer", "name", "vh8h0", "netns", g}) == 0);
        ASSERT_TRUE(gateway_->ip({"link", "set", "vh8h0", "up"}));
        ASSERT_TRUE(agent_->ip({"addr", "add", "10.88.0.2/24", "dev", "vh8d0"}));
        ASSERT_TRUE(agent_->ip({"link", "set", "vh8d0", "up"}));
        // A lower metric wins, so this worse default only comes into play once vh8a0's route is
        // gone, as the second test checks.
        ASSERT_TRUE(agent_->ip({"route", "add", "default", "via", "10.88.0.1", "dev", "vh8d0",
                                "metric", "600"}));
        ASSERT_TRUE(agent_->ip({"route", "add", "default", "via", "10.77.0.1", "dev", "vh8a0",
                                "metric", "100"}));
        // A non-default route through the same gateway, so the default-route lookups must pick the
        // zero-length destination out of several routes.
        ASSERT_TRUE(agent_->ip({"route", "add", "10.99.0.0/16", "via", "10.77.0.1"}));
        // A permanent neighbour entry supplies the gateway's MAC without any ARP exchange and
        // never ages out, so the MAC lookup for the gateway has a stable answer.
        ASSERT_TRUE(agent_->ip({"neigh", "replace", "10.77.0.1", "lladdr", kGatewayMac, "dev",
                                "vh8a0", "nud", "permanent"}));
    }

    std::unique_ptr<TestNetns> agent_;
    std::unique_ptr<TestNetns> gateway_;
};

}  // namespace

TEST_F(NetworkQueriesInNamespace, FindsWhatWasConfigured) {
    // run executes the lambda inside the agent namespace; a failed ASSERT inside it only returns
    // from the lambda.
    ASSERT_TRUE(agent_->run([&] {
        in_addr gw{};
        // Metric 100 beats 600, so the answer comes from vh8a0's route.
        ASSERT_TRUE(GetCurrentDefaultGateway(gw));
        char text[INET_ADDRSTRLEN];
        EXPECT_STREQ(inet_ntop(AF_INET, &gw, text, sizeof text), "10.77.0.1");

        std::string primary;
        findPrimaryInterface(primary);
        EXPECT_EQ(primary, "vh8a0");
        EXPECT_EQ(GetInterfaceV4Address(primary), Ipv4Addr("10.77.0.2"));
        EXPECT_EQ(GetMacAddressForInterface(primary), kAgentMac);
        EXPECT_EQ(GetMacAddressForAddress(gw), kGatewayMac);

        std::string active;
        Ipv4Addr activeAddress;
        // Both veth links are up and have IPv4 addresses; the expected answer is vh8a0 with its
        // own address.
        ASSERT_TRUE(findActiveInterface(active, activeAddress));
        EXPECT_EQ(active, "vh8a0");
        EXPECT_EQ(activeAddress, Ipv4Addr("10.77.0.2"));

        std::set<std::pair<Ipv4Addr, unsigned>> hosts;
        ASSERT_TRUE(GetV4HostAddresses(hosts));
        EXPECT_EQ(hosts.count({Ipv4Addr("10.77.0.2"), 24}), 1u);
        EXPECT_EQ(hosts.count({Ipv4Addr("10.88.0.2"), 24}), 1u);

        // nodad skips duplicate address detection, so the address is not tentative when it is
        // queried right afterwards.
        ASSERT_TRUE(agent_->ip({"-6", "addr", "add", "fd77::2/64", "dev", "vh8a0", "nodad"}));
        // The seeded entry matches no interface, and the checks below show that the call replaces
        // the set rather than adding to it.
        std::set<std::pair<Ipv6Addr, unsigned>> hosts6{{Ipv6Addr("fd99::9"), 1}};
        ASSERT_TRUE(GetV6HostAddresses(hosts6));
        EXPECT_EQ(hosts6.count({Ipv6Addr("fd77::2"), 64}), 1u);
        EXPECT_EQ(hosts6.count({Ipv6Addr("fd99::9"), 1}), 0u);

        // An address with no neighbour entry.
        in_addr stranger{};
        inet_pton(AF_INET, "10.77.0.9", &stranger);
        // The empty string is the not-found answer.
        EXPECT_EQ(GetMacAddressForAddress(stranger), "");
    }));
}

TEST_F(NetworkQueriesInNamespace, LinkDownAndRouteEventsArrive) {
    ASSERT_TRUE(agent_->run([&] {
        // The monitor is opened before the changes so that their events are not missed.
        Netlink::EventMonitor monitor;
        ASSERT_TRUE(monitor.open());
        // An administrative down is reported as a new-link message with the up flag cleared, which
        // is what the loop looks for.
        ASSERT_TRUE(agent_->ip({"link", "set", "vh8a0", "down"}));
        ASSERT_TRUE(agent_->ip({"route", "add", "10.66.0.0/16", "via", "10.88.0.1"}));
        bool sawDown = false;
        bool sawRoute = false;
        // Events may arrive in any order and mixed with others, so the loop runs up to 20 waits
        // with a timeout of 1000 and stops early once both events have been seen.
        for (int i = 0; i < 20 && !(sawDown && sawRoute); ++i) {
            std::vector<Netlink::Event> events;
            ASSERT_GE(monitor.wait(events, 1000), 0);
            for (const Netlink::Event& ev : events) {
                if (ev.type == Netlink::EventType::LinkNew && ev.link.name == "vh8a0" &&
                    !ev.link.isUp()) {
                    sawDown = true;
                }
                // The route is matched by prefix length and destination text, because other route
                // events arrive as well.
                if (ev.type == Netlink::EventType::RouteNew && ev.route.dstLen == 16 &&
                    ev.route.dst.toString() == "10.66.0.0") {
                    sawRoute = true;
                }
            }
        }
        EXPECT_TRUE(sawDown);
        EXPECT_TRUE(sawRoute);

        // With the better route gone, the second link's default route is the default.
        in_addr gw{};
        ASSERT_TRUE(GetCurrentDefaultGateway(gw));
        char text[INET_ADDRSTRLEN];
        EXPECT_STREQ(inet_ntop(AF_INET, &gw, text, sizeof text), "10.88.0.1");
        std::string primary;
        findPrimaryInterface(primary);
        EXPECT_EQ(primary, "vh8d0");
    }));
}

TEST_F(NetworkQueriesInNamespace, RequestsAreAcknowledged) {
    ASSERT_TRUE(agent_->run([&] {
        Netlink::Socket s;
        ASSERT_TRUE(s.open());
        std::vector<Netlink::Link> links;
        ASSERT_TRUE(Netlink::dumpLinks(s, links));
        // The index stays zero if vh8d0 is missing, since the kernel never gives a link index 0.
        int index = 0;
        for (const auto& l : links) {
            if (l.name == "vh8d0") index = l.index;
        }
        ASSERT_NE(index, 0);

        // A /32 link-scope route with no gateway, going straight out of vh8d0; its protocol value
        // lets the dump below pick out exactly this route.
        Netlink::Route r;
        r.family = AF_INET;
        r.dstLen = 32;
        r.dst = Netlink::IpAddress::parse("10.55.0.1");
        r.table = RT_TABLE_MAIN;
        r.protocol = 0xe7;
        r.scope = RT_SCOPE_LINK;
        r.type = RTN_UNICAST;
        r.oif = index;
        std::vector<uint8_t> msg;
        // With CREATE and EXCL the first request adds the route and the identical second one must
        // fail. request returns 0 for an acknowledgement and the error number otherwise, here
        // EEXIST.
        Netlink::appendRoute(msg, r, RTM_NEWROUTE, NLM_F_CREATE | NLM_F_EXCL);
        EXPECT_EQ(s.request(msg), 0);
        EXPECT_EQ(s.request(msg), EEXIST);

        std::vector<Netlink::Route> routes;
        ASSERT_TRUE(Netlink::dumpRoutes(s, AF_INET, routes));
        bool found = false;
        for (const auto& x : routes) {
            found = found || (x.dst == r.dst && x.dstLen == 32 && x.protocol == 0xe7 && x.oif == index);
        }
        EXPECT_TRUE(found);

        std::vector<uint8_t> del;
        // The same route fields identify the entry to remove; no flags are needed.
        Netlink::appendRoute(del, r, RTM_DELROUTE, 0);
        EXPECT_EQ(s.request(del), 0);

        // Link changes: MTU and the up flag alone.
        Netlink::Link change;
        change.index = index;
        change.mtu = 1400;
        // The kernel only changes the flag bits named in change, so flags 0 with mask IFF_UP
        // clears the up bit and leaves the rest as they were, which the last check confirms.
        change.flags = 0;
        change.change = IFF_UP;
        std::vector<uint8_t> down;
        Netlink::appendLink(down, change, RTM_NEWLINK, 0);
        EXPECT_EQ(s.request(down), 0);
        // A fresh dump reads back the kernel's view after the change.
        ASSERT_TRUE(Netlink::dumpLinks(s, links));
        for (const auto& l : links) {
            if (l.index != index) continue;
            EXPECT_EQ(l.mtu, 1400u);
            EXPECT_FALSE(l.isUp());
            EXPECT_NE(l.flags & IFF_BROADCAST, 0u);  // other flags untouched
        }
    }));
}
