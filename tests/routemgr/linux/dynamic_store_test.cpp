// labels: asan
// The synthesised dynamic store: services from recorded route and link dumps, DNS and DHCP
// servers from resolver, networkd and dhclient files under a test folder.
#include "routemgr/linux/dynamic_store.h"

#include <gtest/gtest.h>
#include <linux/if_arp.h>
#include <linux/rtnetlink.h>

#include <filesystem>
#include <fstream>

#include "tests/support/temp_dir.h"
#include "utils/linux/netlink.h"
#include "utils/linux/netlink_socket.h"

namespace {

// Serves prebuilt netlink dumps: route requests get the route buffer, any other type gets the link
// buffer, and every dump succeeds.
class RecordedTables : public Netlink::IDumpSource {
public:
    std::vector<uint8_t> routes;
    std::vector<uint8_t> links;
    bool dump(uint16_t type, uint8_t, std::vector<uint8_t>& replies) override {
        replies = type == RTM_GETROUTE ? routes : links;
        return true;
    }
    void link(int index, const char* name) {
        Netlink::Link l;
        l.index = index;
        l.type = ARPHRD_ETHER;
        l.name = name;
        // Each call appends one ethernet link message, so links are listed in the order they are
        // added.
        Netlink::appendLink(links, l, RTM_NEWLINK, NLM_F_MULTI);
    }
    // A route with a gateway and output interface; the metric goes in the priority, and the table
    // defaults to main.
    void defaultRoute(int oif, const char* gw, uint32_t metric, uint32_t table = RT_TABLE_MAIN) {
        Netlink::Route r;
        r.family = AF_INET;
        r.table = table;
        r.type = RTN_UNICAST;
        r.gateway = Netlink::IpAddress::parse(gw);
        r.oif = oif;
        r.priority = metric;
        Netlink::appendRoute(routes, r, RTM_NEWROUTE, NLM_F_MULTI);
    }
};

void write(const std::string& path, const std::string& text) {
    // Creates parent folders first so nested resolver and lease paths can be written into an empty
    // test folder.
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path) << text;
}

class DynamicStoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        tables = std::make_shared<RecordedTables>();
        tables->link(2, "eth0");
        tables->link(3, "wlan0");
        tables->link(4, "skyvane0");
        tables->link(5, "eth1");
        // Routes are added out of metric order, so the service order must come from the metrics
        // and not from dump order.
        tables->defaultRoute(3, "10.3.0.1", 600);
        tables->defaultRoute(2, "10.2.0.1", 100);
        tables->defaultRoute(4, "172.86.175.254", 1);  // our tunnel is never a service
        // Table 100 keeps eth1 out of the services, even though its metric of 50 is the lowest.
        tables->defaultRoute(5, "10.5.0.1", 50, 100);  // not the main table
        store = std::make_unique<NetlinkDynamicStore>(dir.path, tables);
    }
    std::vector<std::string> strings(const std::string& key, const std::string& property) {
        DynamicStoreValue v = store->getValue(key, property);
        // Fails the test unless the value is an array; the strings are returned either way.
        EXPECT_EQ(v.kind, DynamicStoreValue::Array) << key;
        return v.strings;
    }

    TempDir dir;
    std::shared_ptr<RecordedTables> tables;
    std::unique_ptr<NetlinkDynamicStore> store;
};

}  // namespace

TEST_F(DynamicStoreTest, ServiceOrderFollowsTheDefaultRouteMetrics) {
    // eth0 (metric 100) comes before wlan0 (600). The tunnel and eth1 are left out.
    EXPECT_EQ(strings("Setup:/Network/Global/IPv4", "ServiceOrder"), (std::vector<std::string>{"eth0", "wlan0"}));
    EXPECT_EQ(store->getValue("Setup:/Network/Global/IPv4", "Other").kind, DynamicStoreValue::None);
    // eth1 is not a service, so it has no DNS key. A service key without the DNS suffix also gives
    // nothing.
    EXPECT_EQ(store->getValue("State:/Network/Service/eth1/DNS", "ServerAddresses").kind, DynamicStoreValue::None);
    EXPECT_EQ(store->getValue("State:/Network/Service/eth0", "ServerAddresses").kind, DynamicStoreValue::None);
}

TEST_F(DynamicStoreTest, DnsServers) {
    write(dir / "etc/resolv.conf", "# generated\nnameserver 127.0.0.53\noptions edns0\n");
    write(dir / "run/systemd/resolve/resolv.conf", "nameserver 192.0.2.53\nnameserver 2001:db8::53\n");
    // File 3 is wlan0's link index. The expected list drops the "%3" scope and the "#dns.example"
    // name.
    write(dir / "run/systemd/netif/links/3", "ADMIN_STATE=configured\nDNS=198.51.100.1 fe80::1%3 203.0.113.5#dns.example\n");

    EXPECT_EQ(strings("State:/Network/Global/DNS", "ServerAddresses"),
              (std::vector<std::string>{"192.0.2.53", "2001:db8::53"}));
    // The first service without servers of its own gets the resolver's.
    EXPECT_EQ(strings("State:/Network/Service/eth0/DNS", "ServerAddresses"),
              (std::vector<std::string>{"192.0.2.53", "2001:db8::53"}));
    // wlan0 keeps its own link servers, so the resolver's servers go only to eth0.
    EXPECT_EQ(strings("State:/Network/Service/wlan0/DNS", "ServerAddresses"),
              (std::vector<std::string>{"198.51.100.1", "fe80::1", "203.0.113.5"}));
}

TEST_F(DynamicStoreTest, PlainResolverConfiguration) {
    write(dir / "etc/resolv.conf", "nameserver 10.2.0.53\n");
    // Without the systemd file, /etc/resolv.conf is read as it stands.
    EXPECT_EQ(strings("State:/Network/Global/DNS", "ServerAddresses"), (std::vector<std::string>{"10.2.0.53"}));
    // wlan0 has no link file here, so it gets nothing; the resolver's servers are not copied to
    // it.
    EXPECT_EQ(store->getValue("State:/Network/Service/wlan0/DNS", "ServerAddresses").kind, DynamicStoreValue::None);
}

TEST_F(DynamicStoreTest, DhcpServerFromLeases) {
    // Lease file 2 belongs to eth0 by link index; its SERVER_ADDRESS is the server.
    write(dir / "run/systemd/netif/leases/2", "ADDRESS=10.2.0.9\nSERVER_ADDRESS=10.2.0.1\n");
    // Two wlan0 leases: the expected server is the later one. The eth9 lease matches no link.
    write(dir / "var/lib/dhcp/dhclient.leases",
          "lease {\n  interface \"wlan0\";\n  option dhcp-server-identifier 10.3.0.7;\n}\n"
          "lease {\n  interface \"wlan0\";\n  option dhcp-server-identifier 10.3.0.1;\n}\n"
          "lease {\n  interface \"eth9\";\n  option dhcp-server-identifier 10.9.0.1;\n}\n");
    DynamicStoreValue eth0 = store->getValue("State:/Network/Service/eth0/DHCP", "Option_54");
    ASSERT_EQ(eth0.kind, DynamicStoreValue::Data);
    // Option 54 is returned as the four address bytes.
    EXPECT_EQ(eth0.data, (std::vector<uint8_t>{10, 2, 0, 1}));
    DynamicStoreValue wlan0 = store->getValue("State:/Network/Service/wlan0/DHCP", "Option_54");
    ASSERT_EQ(wlan0.kind, DynamicStoreValue::Data);
    EXPECT_EQ(wlan0.data, (std::vector<uint8_t>{10, 3, 0, 1}));
}

TEST_F(DynamicStoreTest, MissingFilesGiveNothing) {
    EXPECT_EQ(store->getValue("State:/Network/Global/DNS", "ServerAddresses").kind, DynamicStoreValue::None);
    EXPECT_EQ(store->getValue("State:/Network/Service/eth0/DHCP", "Option_54").kind, DynamicStoreValue::None);
    write(dir / "run/systemd/netif/leases/2", "SERVER_ADDRESS=not-an-address\n");
    // A server address that cannot be parsed gives nothing rather than bad data.
    EXPECT_EQ(store->getValue("State:/Network/Service/eth0/DHCP", "Option_54").kind, DynamicStoreValue::None);
}
