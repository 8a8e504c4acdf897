// labels: asan
// Route-table processor over a fake dynamic store and recorded route dumps; the monitor.
#include "routemgr/linux/route_table_processor.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <linux/rtnetlink.h>

#include <filesystem>
#include <map>
#include <set>

#include "routemgr/route_manager.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"
#include "utils/linux/netlink.h"
#include "utils/linux/netlink_socket.h"

namespace {

// Serves dynamic-store lookups from an in-memory map keyed by (key, property); a pair that was
// never set yields a default-constructed value, which is how these tests model a missing entry.
class FakeStore : public IDynamicStore {
public:
    std::map<std::pair<std::string, std::string>, DynamicStoreValue> values;
    DynamicStoreValue getValue(const std::string& key, const std::string& property) override {
        auto it = values.find({key, property});
        return it == values.end() ? DynamicStoreValue{} : it->second;
    }
    // Stores an array-of-strings value and replaces whatever the pair held before, so a test can
    // reshape the store between calls.
    void array(const std::string& key, const std::string& property, std::vector<std::string> strings) {
        DynamicStoreValue v;
        v.kind = DynamicStoreValue::Array;
        v.strings = std::move(strings);
        values[{key, property}] = v;
    }
    // Stores a raw-bytes value for the pair, the form used here for binary addresses such as a
    // 4-byte IPv4 server.
    void data(const std::string& key, const std::string& property, std::vector<uint8_t> bytes) {
        DynamicStoreValue v;
        v.kind = DynamicStoreValue::Data;
        v.data = std::move(bytes);
        values[{key, property}] = v;
    }
};

// Answers netlink route dumps: every request gets the same recorded byte stream, whatever its
// message type and flags, and setting fail makes the dump report failure instead.
class RecordedRoutes : public Netlink::IDumpSource {
public:
    std::vector<uint8_t> bytes;
    bool fail = false;
    bool dump(uint16_t, uint8_t, std::vector<uint8_t>& replies) override {
        if (fail) return false;
        replies = bytes;
        return true;
    }
    // Appends one unicast route message to the recording, marked as part of a multipart reply. A
    // null dst leaves the destination unset and a null gw leaves the route without a gateway,
    // which is how default routes and device routes are written.
    void add(uint8_t family, const char* dst, uint8_t len, const char* gw, uint32_t metric,
             uint32_t table = RT_TABLE_MAIN) {
        Netlink::Route r;
        r.family = family;
        r.dstLen = len;
        r.table = table;
        r.type = RTN_UNICAST;
        if (dst) r.dst = Netlink::IpAddress::parse(dst);
        if (gw) r.gateway = Netlink::IpAddress::parse(gw);
        // Every recorded route uses output interface 2. The metric goes into the route priority,
        // which default-gateway selection compares.
        r.oif = 2;
        r.priority = metric;
        Netlink::appendRoute(bytes, r, RTM_NEWROUTE, NLM_F_MULTI);
    }
};

// Formats an address at full host prefix length so it can be compared with plain text.
std::string text(const in_addr& a) { return Ipv4Addr(a, 32).to_string(false); }
std::string text(const in6_addr& a) { return Ipv6Addr(a, 128).to_string(false); }

class ProcessorTest : public ::testing::Test {
public:
    void SetUp() override {
        capture = LogCapture::install(LL_TRACE);
        store = std::make_shared<FakeStore>();
        routes = std::make_shared<RecordedRoutes>();
        store->array("Setup:/Network/Global/IPv4", "ServiceOrder", {"eth0", "wlan0"});
        // The default processor has no owning manager; tests that need an owner build another one
        // with makeProcessor.
        processor = makeProcessor(nullptr);
    }
    // Builds a processor whose store factory records each requested session name and hands back
    // the one shared fake. Changes made through store after creation are therefore still seen.
    std::shared_ptr<RouteTableProcessor> makeProcessor(const std::shared_ptr<IRouteManager>& owner) {
        auto s = store;
        return std::make_shared<RouteTableProcessor>(
            owner, [s, this](const std::string& name) {
                sessions.push_back(name);
                return s;
            },
            routes);
    }
    // Looks for an exact line among the messages logged under the processor's category.
    bool logged(const std::string& t) {
        for (const auto& line : capture->texts("route_table_processor"))
            if (line == t) return true;
        return false;
    }

    std::shared_ptr<LogCapture> capture;
    std::shared_ptr<FakeStore> store;
    std::shared_ptr<RecordedRoutes> routes;
    std::shared_ptr<RouteTableProcessor> processor;
    std::vector<std::string> sessions;
    // Output sets filled by detectDnsServers. They live in the fixture, so repeated calls reuse
    // them.
    std::unordered_set<in_addr> v4;
    std::unordered_set<in6_addr> v6;
};

}  // namespace

TEST_F(ProcessorTest, DnsServersPerFamilyAndRepeatedCalls) {
    // The eth0 entry mixes both families with a string that is not an address; only the two
    // parsable ones should come out.
    store->array("State:/Network/Service/eth0/DNS", "ServerAddresses", {"192.0.2.53", "2001:db8::53", "bogus"});
    // The wlan0 entry is the 4-byte data form of an IPv4 server.
    store->data("State:/Network/Service/wlan0/DNS", "ServerAddresses", {198, 51, 100, 53});
    ASSERT_TRUE(processor->detectDnsServers(v4, v6));
    EXPECT_EQ(v4.size(), 2u);
    EXPECT_EQ(v4.count(Ipv4Addr("192.0.2.53")), 1u);
    EXPECT_EQ(v4.count(Ipv4Addr("198.51.100.53")), 1u);
    ASSERT_EQ(v6.size(), 1u);
    EXPECT_EQ(text(*v6.begin()), "2001:db8::53");
    EXPECT_EQ(processor->getDnsServersV4().size(), 2u);
    EXPECT_TRUE(logged("DNS server: 2001:db8::53"));
    EXPECT_EQ(sessions.front(), "com.velmora.skyvane.agent.extension");

    // Iteration order of an unordered_set is unspecified, so the sets are compared as ordered sets
    // of their raw words.
    const auto words = [](const std::unordered_set<in_addr>& set) {
        std::set<uint32_t> out;
        for (const in_addr& a : set) out.insert(a.s_addr);
        return out;
    };
    const auto first = words(v4);
    ASSERT_TRUE(processor->detectDnsServers(v4, v6));
    // After a second call the output set holds the same addresses, while the processor's own list
    // has doubled.
    EXPECT_EQ(words(v4), first);
    EXPECT_EQ(processor->getDnsServersV4().size(), 4u);  // the list grows on each call
    // Only the IPv4 list is cleared; the IPv6 list still holds one entry from each of the two
    // calls.
    processor->clearDnsServers();
    EXPECT_TRUE(processor->getDnsServersV4().empty());
    EXPECT_EQ(processor->getDnsServersV6().size(), 2u);
}

TEST_F(ProcessorTest, GlobalServersNeedAPerServiceServerOfTheirFamily) {
    store->array("State:/Network/Global/DNS", "ServerAddresses", {"192.0.2.1", "2001:db8::1"});
    EXPECT_TRUE(processor->detectDnsServers(v4, v6));
    EXPECT_TRUE(v4.empty());
    EXPECT_TRUE(v6.empty());
    EXPECT_TRUE(processor->getDnsServersV4().empty());

    // A 16-byte data value is read as one IPv6 server for eth0, and that makes the global IPv6
    // server count as well.
    store->data("State:/Network/Service/eth0/DNS", "ServerAddresses",
                {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x99});
    EXPECT_TRUE(processor->detectDnsServers(v4, v6));
    EXPECT_TRUE(v4.empty());
    EXPECT_EQ(v6.size(), 2u);  // the service's and the global one
}

TEST_F(ProcessorTest, NothingToReadIsNotAnError) {
    store->values.clear();
    // An empty store yields no DNS servers and a false result. DHCP detection still succeeds and
    // empties the set it was given.
    EXPECT_FALSE(processor->detectDnsServers(v4, v6));
    std::unordered_set<in_addr> dhcp{Ipv4Addr("1.2.3.4")};
    EXPECT_TRUE(processor->detectDhcpServers(dhcp));
    EXPECT_TRUE(dhcp.empty());

    // A factory that returns no store session makes DNS detection fail.
    RouteTableProcessor closed(nullptr, [](const std::string&) { return std::shared_ptr<IDynamicStore>(); }, routes);
    EXPECT_FALSE(closed.detectDnsServers(v4, v6));
}

TEST_F(ProcessorTest, DhcpServers) {
    store->data("State:/Network/Service/eth0/DHCP", "Option_54", {192, 168, 1, 1});
    store->data("State:/Network/Service/wlan0/DHCP", "Option_54", {1, 2, 3});  // wrong size
    std::unordered_set<in_addr> dhcp;
    // Only a 4-byte Option_54 value counts, so just the eth0 server is reported.
    EXPECT_TRUE(processor->detectDhcpServers(dhcp));
    ASSERT_EQ(dhcp.size(), 1u);
    EXPECT_EQ(text(*dhcp.begin()), "192.168.1.1");
    EXPECT_TRUE(logged("DHCP server: 192.168.1.1"));
}

TEST_F(ProcessorTest, GatewayForDestination) {
    // The first route is a network route. The rest exercise default-route selection: a route in
    // another table, two metrics, a gateway-less route with a one-bit prefix, and an IPv6 default.
    routes->add(AF_INET, "10.0.0.0", 8, "192.168.1.254", 0);
    routes->add(AF_INET, nullptr, 0, "192.168.9.1", 0, 100);  // another table
    routes->add(AF_INET, nullptr, 0, "192.168.2.1", 600);
    routes->add(AF_INET, nullptr, 0, "192.168.1.1", 100);
    routes->add(AF_INET, "0.0.0.0", 1, nullptr, 0);  // a device route: no gateway
    routes->add(AF_INET6, nullptr, 0, "fe80::1", 1024);

    Ipv4Addr gw;
    EXPECT_FALSE(processor->getGatewayForDestination(Ipv4Addr("10.1.2.3"), gw));  // only covered by a network
    EXPECT_TRUE(processor->getGatewayForDestination(Ipv4Addr("10.0.0.0"), gw));
    EXPECT_EQ(gw, Ipv4Addr("192.168.1.254"));

    IRouteManager::default_gateway_info info;
    // Of the main-table IPv4 defaults, metric 100 wins over 600. The table-100 route and the
    // gateway-less /1 route are not chosen, and the IPv6 default gives fe80::1.
    ASSERT_TRUE(processor->detectDefaultGateway(info));
    EXPECT_EQ(info.ipv4.gateway, Ipv4Addr("192.168.1.1"));
    EXPECT_EQ(info.ipv6.gateway, Ipv6Addr("fe80::1"));
    // A freshly detected gateway is not marked as the original one.
    EXPECT_FALSE(info.original);

    // A failing dump leaves nothing to select, so detection returns false.
    routes->fail = true;
    IRouteManager::default_gateway_info none;
    EXPECT_FALSE(processor->detectDefaultGateway(none));
    EXPECT_TRUE(logged("sysctl: net.route.0.af_inet.rt_flags.rtf_gateway"));
}

TEST_F(ProcessorTest, StaticRoutesAreOnlyRecorded) {
    auto r = std::make_shared<IRouteManager::route_v4>();
    // Adding a route records it in the excluded list. Deleting reports success but leaves the
    // record in place, so the list holds one entry until it is cleared.
    EXPECT_TRUE(processor->addStaticRoute(r, false));
    EXPECT_TRUE(processor->deleteStaticRoute(r));
    ASSERT_EQ(processor->getExcludedRoutes().size(), 1u);
    EXPECT_EQ(processor->getExcludedRoutes().front(), r);
    processor->clearExcludedRoutes();
    EXPECT_TRUE(processor->getExcludedRoutes().empty());

    IRouteManager::default_gateway_info info;
    // The interface-level calls do nothing here. The default-gateway call succeeds, no static IPv4
    // address is reported, and the device lookup fails without touching its output name.
    EXPECT_TRUE(processor->setDefaultGatewayOnInterface(info));
    EXPECT_FALSE(processor->isIPv4StaticAssigned());
    Ipv4Addr a("1.2.3.4");
    std::string name = "keep";
    EXPECT_FALSE(processor->getDeviceIPv4InfoFromIndex(1, a, name));
    EXPECT_EQ(name, "keep");
}

TEST_F(ProcessorTest, VerifyFollowsTheManager) {
    // configure writes its route store under a relative path, so the test switches into a
    // temporary folder and switches back at the end.
    TempDir dir;
    const auto previous = std::filesystem::current_path();
    std::filesystem::current_path(dir.path);
    routes->add(AF_INET, nullptr, 0, "192.168.1.1", 100);

    // A factory that hands the manager a processor built by the fixture and keeps a pointer to it,
    // so the test can call it directly. The using-declaration keeps the base class's other create
    // overloads visible.
    struct Parts : RouteManagerClassFactory {
        ProcessorTest* test;
        std::shared_ptr<RouteTableProcessor> made;
        void create(std::shared_ptr<IRouteTableProcessor>& out, const std::shared_ptr<IRouteManager>& owner) override {
            made = test->makeProcessor(owner);
            out = made;
        }
        using RouteManagerClassFactory::create;
    };
    auto parts = std::make_shared<Parts>();
    parts->test = this;
    auto manager = RouteManager::create(parts, IRouteManager::V4_ONLY);
    auto r = std::make_shared<IRouteManager::route_v4>();
    // Before configure has applied any routes, verification reports false.
    EXPECT_FALSE(parts->made->verifyStaticRoute(r));

    KelvoConfig config;
    config.kvsg_ip = "198.51.100.7";
    store->array("State:/Network/Service/eth0/DNS", "ServerAddresses", {"192.0.2.53"});
    ASSERT_TRUE(manager->configure(config, true));
    // After a successful configure the owning manager has applied routes, so verification passes.
    EXPECT_TRUE(parts->made->verifyStaticRoute(r));

    auto processorOnly = parts->made;
    // With the manager gone, the processor can no longer reach its owner. It logs that and still
    // reports true.
    manager.reset();
    EXPECT_TRUE(processorOnly->verifyStaticRoute(r));
    EXPECT_TRUE(logged("unable to access the RouteManager object"));
    std::filesystem::current_path(previous);
}

TEST(RouteTableMonitorTest, AlwaysReadyAndIdle) {
    // The monitor has nothing to do: it is ready at once, and start, run and stop return without
    // leaving it running.
    RouteTableMonitor monitor(nullptr);
    EXPECT_TRUE(monitor.ready());
    monitor.start();
    monitor.run();
    monitor.stop();
    EXPECT_FALSE(monitor.isRunning());
}
