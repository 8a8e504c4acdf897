// labels: tsan
// The path summary from path updates (a fake source) and from recorded rtnetlink tables.
#include <gtest/gtest.h>
#include <linux/if.h>
#include <linux/if_arp.h>
#include <linux/rtnetlink.h>

#include <atomic>

#include "platform/linux/SkyvaneExtension/net_monitor.h"
#include "utils/linux/netlink.h"
#include "utils/linux/netlink_socket.h"

namespace {

// Keeps the callback the monitor registers so the test can push paths into it synchronously.
// Cancelling drops the callback, so after stopMonitoring nothing can reach the monitor through
// update.
class FakeSource : public IPathSource {
public:
    void start(std::function<void(const NetworkPath&)> u) override { update = std::move(u); }
    void cancel() override { update = nullptr; }
    std::function<void(const NetworkPath&)> update;
};

// Fills only the status and the used types; every other path field keeps its default.
NetworkPath pathOf(PathStatus status, std::vector<InterfaceType> used) {
    NetworkPath p;
    p.status = status;
    p.usedTypes = std::move(used);
    return p;
}

// Before any update, isNetworkReachable is already true while the status is unsatisfied. After the
// first update it follows netOn instead, as the next test shows.
TEST(NetMonitor, InitialSummary) {
    NetMonitor monitor(std::make_shared<FakeSource>());
    EXPECT_FALSE(monitor.isReachableViaWiFi());
    EXPECT_TRUE(monitor.isNetworkReachable());
    EXPECT_EQ(monitor.connType(), ConnectionType::unknown);
    EXPECT_EQ(monitor.connStatus(), PathStatus::unsatisfied);
    EXPECT_FALSE(monitor.isConnected());
    EXPECT_FALSE(monitor.currentConnectionType().has_value());
}

TEST(NetMonitor, UpdatesSetTheSummaryAndPostOncePerUpdate) {
    auto source = std::make_shared<FakeSource>();
    std::atomic<int> posted{0};
    // Every post is counted and must carry this one notification name.
    NetMonitor monitor(source, [&](const std::string& name) {
        EXPECT_EQ(name, "connectivityStatusChanged");
        ++posted;
    });
    monitor.startMonitoring();
    // startMonitoring is what hands the update callback to the source. Before it is called, update
    // is empty.
    ASSERT_TRUE(source->update);

    // connType prefers wifi over wiredEthernet when both are used, and ethernet over other. In the
    // first two cases currentConnectionType is the last used type. requiresConnection counts as
    // connected but not netOn, and an unchanged repeated path is still posted.
    struct Case {
        PathStatus status;
        std::vector<InterfaceType> used;
        ConnectionType conn;
        std::optional<InterfaceType> current;
        bool netOn, connected;
    } cases[] = {
        {PathStatus::satisfied, {InterfaceType::wiredEthernet, InterfaceType::wifi}, ConnectionType::wifi,
         InterfaceType::wifi, true, true},
        {PathStatus::satisfied, {InterfaceType::wiredEthernet, InterfaceType::other}, ConnectionType::ethernet,
         InterfaceType::other, true, true},
        {PathStatus::requiresConnection, {InterfaceType::cellular}, ConnectionType::cellular, InterfaceType::cellular,
         false, true},
        {PathStatus::unsatisfied, {}, ConnectionType::unknown, std::nullopt, false, false},
        {PathStatus::unsatisfied, {}, ConnectionType::unknown, std::nullopt, false, false},  // no change, still posted
    };
    int n = 0;
    for (const Case& c : cases) {
        // The update runs on the test's thread, so the summary read right after it already
        // reflects this path.
        source->update(pathOf(c.status, c.used));
        ++n;
        EXPECT_EQ(monitor.connType(), c.conn) << n;
        EXPECT_EQ(monitor.currentConnectionType(), c.current) << n;
        EXPECT_EQ(monitor.netOn(), c.netOn) << n;
        EXPECT_EQ(monitor.isConnected(), c.connected) << n;
        EXPECT_EQ(monitor.isNetworkReachable(), c.netOn) << n;
        // The count matching the case number after every update shows exactly one post per update,
        // including the repeated one.
        EXPECT_EQ(posted.load(), n);
    }
    monitor.stopMonitoring();
    // After stopMonitoring, a direct pathUpdate neither posts nor changes the summary: Wi-Fi stays
    // unreachable.
    monitor.pathUpdate(pathOf(PathStatus::satisfied, {InterfaceType::wifi}));
    EXPECT_EQ(posted.load(), n);  // nothing after stop
    EXPECT_FALSE(monitor.isReachableViaWiFi());
}

// Recorded tables: a link, a tunnel device and their default routes.
class RecordedTables : public Netlink::IDumpSource {
public:
    // Answers each dump from the recorded vectors and always ends with a done message. A request
    // type other than links or routes gets only the done message.
    bool dump(uint16_t type, uint8_t family, std::vector<uint8_t>& replies) override {
        replies.clear();
        if (type == RTM_GETLINK) {
            for (const auto& l : links) Netlink::appendLink(replies, l, RTM_NEWLINK, NLM_F_MULTI);
        } else if (type == RTM_GETROUTE) {
            for (const auto& r : routes) {
                // Routes are filtered by the requested family, so an IPv6 dump returns none here.
                // This is why supportsIPv6 is false below.
                if (r.family == family) Netlink::appendRoute(replies, r, RTM_NEWROUTE, NLM_F_MULTI);
            }
        }
        Netlink::appendDone(replies);
        return true;
    }
    std::vector<Netlink::Link> links;
    std::vector<Netlink::Route> routes;
};

// Every recorded link is ARPHRD_ETHER, which the path reports as wiredEthernet.
Netlink::Link link(int index, const char* name, uint32_t flags) {
    Netlink::Link l;
    l.index = index;
    l.name = name;
    l.type = ARPHRD_ETHER;
    l.flags = flags;
    return l;
}

Netlink::Route defaultVia(int oif) {
    Netlink::Route r;
    r.family = AF_INET;
    r.table = RT_TABLE_MAIN;
    r.type = RTN_UNICAST;
    r.protocol = RTPROT_BOOT;
    r.oif = oif;
    r.gateway = Netlink::IpAddress::parse("192.0.2.1");
    return r;
}

TEST(NetworkPathFromTables, DefaultRouteOverARunningLinkSatisfies) {
    RecordedTables t;
    t.links = {link(2, "veth-test-a", IFF_UP | IFF_RUNNING), link(3, "skyvane0", IFF_UP | IFF_RUNNING)};
    t.routes = {defaultVia(3)};
    NetworkPath p = currentNetworkPath(t);
    // A default route through skyvane0 alone does not satisfy the path, and skyvane0 is left out
    // of the available interfaces.
    EXPECT_EQ(p.status, PathStatus::unsatisfied);  // only through our own tunnel
    ASSERT_EQ(p.availableInterfaces.size(), 1u);
    EXPECT_EQ(p.availableInterfaces[0].name, "veth-test-a");

    // Once a default route also goes through the ordinary link, the path is satisfied and reports
    // IPv4 only.
    t.routes.push_back(defaultVia(2));
    p = currentNetworkPath(t);
    EXPECT_EQ(p.status, PathStatus::satisfied);
    EXPECT_TRUE(p.supportsIPv4);
    EXPECT_FALSE(p.supportsIPv6);
    EXPECT_TRUE(p.uses(InterfaceType::wiredEthernet));

    // Without IFF_RUNNING the link's default route no longer counts, so the path falls back to
    // unsatisfied.
    t.links[0].flags = IFF_UP;  // no carrier
    EXPECT_EQ(currentNetworkPath(t).status, PathStatus::unsatisfied);
}

}  // namespace
