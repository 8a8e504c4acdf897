// labels: asan
#include "utils/linux/network_helpers.h"
#include "utils/linux/network_helpers_linux.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <linux/if.h>
#include <linux/if_arp.h>
#include <linux/neighbour.h>
#include <linux/rtnetlink.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>

#include "tests/support/log_capture.h"
#include "utils/linux/netlink.h"
#include "utils/linux/netlink_socket.h"

using namespace Netlink;

namespace {

// Replies recorded per request type, as the kernel would send them.
class RecordedTables : public IDumpSource {
public:
    // Tests the Linux network helpers against hand-built netlink tables rather than the live
    // kernel, plus a few calls that run on the real host. RecordedTables acts as the IDumpSource:
    // each helper overload that takes one asks for a dump by request type. It answers by encoding
    // the routes, neighbours, links or addresses stored in it as multipart netlink replies closed
    // by a done message. The small builders below fill only the fields the tests depend on. Each
    // test sets up the tables, calls a helper, and checks both its result and what it leaves in
    // its output arguments on failure.
    std::vector<Route> routes;
    std::vector<Neighbour> neighbours;
    std::vector<Link> links;
    std::vector<InterfaceAddress> addresses;
    // When set, every dump fails with EPERM, so the error paths can be tested.
    bool fail = false;
    // This is counted before the fail check, so refused dumps count too; tests use it to show that
    // no dump was requested.
    int requests = 0;

    bool dump(uint16_t type, uint8_t, std::vector<uint8_t>& replies) override {
        ++requests;
        if (fail) {
            errno = EPERM;
            return false;
        }
        replies.clear();
        // Replies start empty on each call. A request type with no case here yields only the done
        // message, which is an empty dump.
        switch (type) {
        case RTM_GETROUTE:
            // NLM_F_MULTI marks each message as part of a multipart reply, as in a kernel dump,
            // and appendDone ends it.
            for (const Route& r : routes) appendRoute(replies, r, RTM_NEWROUTE, NLM_F_MULTI);
            break;
        case RTM_GETNEIGH:
            for (const Neighbour& n : neighbours) appendNeighbour(replies, n, RTM_NEWNEIGH, NLM_F_MULTI);
            break;
        case RTM_GETLINK:
            for (const Link& l : links) appendLink(replies, l, RTM_NEWLINK, NLM_F_MULTI);
            break;
        case RTM_GETADDR:
            for (const InterfaceAddress& a : addresses) appendAddress(replies, a, RTM_NEWADDR, NLM_F_MULTI);
            break;
        }
        appendDone(replies);
        return true;
    }
};

// A zero length leaves dst unset, which gives a default route. An empty gateway leaves gateway
// unset, which gives a directly connected route. The metric goes into priority, which netlink uses
// for the route metric.
Route route(const std::string& dst, uint8_t len, const std::string& gw, int oif, uint32_t metric) {
    Route r;
    r.family = AF_INET;
    r.dstLen = len;
    r.table = RT_TABLE_MAIN;
    r.type = RTN_UNICAST;
    if (len != 0) r.dst = IpAddress::parse(dst);
    if (!gw.empty()) r.gateway = IpAddress::parse(gw);
    r.oif = oif;
    r.priority = metric;
    return r;
}

// Every entry is on interface 2; only the state, the address and the link-layer address vary
// between cases.
Neighbour neighbour(const std::string& dst, uint16_t state, std::vector<uint8_t> lladdr) {
    Neighbour n;
    n.family = AF_INET;
    n.ifindex = 2;
    n.state = state;
    n.dst = IpAddress::parse(dst);
    n.lladdr = std::move(lladdr);
    return n;
}

// The type defaults to Ethernet; loopback and tunnel entries pass their own.
Link link(int index, const std::string& name, uint32_t flags, uint16_t type = ARPHRD_ETHER) {
    Link l;
    l.index = index;
    l.name = name;
    l.flags = flags;
    l.type = type;
    return l;
}

InterfaceAddress v4(int index, const std::string& text, uint8_t prefix = 24) {
    InterfaceAddress a;
    a.family = AF_INET;
    a.index = index;
    a.prefixLen = prefix;
    a.address = IpAddress::parse(text);
    return a;
}

// Zero-initialized, so text that fails to parse yields 0.0.0.0.
in_addr addr(const char* text) {
    in_addr a{};
    inet_pton(AF_INET, text, &a);
    return a;
}

std::string text(const in_addr& a) {
    char buf[INET_ADDRSTRLEN];
    return inet_ntop(AF_INET, &a, buf, sizeof buf);
}

// Up plus running: the flags a link needs in the active-interface tests.
constexpr uint32_t kUpRunning = IFF_UP | IFF_RUNNING;

}  // namespace

TEST(DefaultGateway, FoundBehindOtherRoutes) {
    RecordedTables t;
    t.routes = {route("10.0.0.0", 8, "192.168.1.254", 2, 0), route("192.168.1.0", 24, "", 2, 0),
                route("", 0, "192.168.1.1", 2, 100), route("", 0, "10.9.9.9", 3, 700)};
    in_addr gw{};
    ASSERT_TRUE(GetCurrentDefaultGateway(gw, t));
    EXPECT_EQ(text(gw), "192.168.1.1");
}

TEST(DefaultGateway, MissingOrUnreadable) {
    RecordedTables t;
    // The only default route has no gateway, so there is nothing to report.
    t.routes = {route("10.0.0.0", 8, "192.168.1.254", 2, 0), route("", 0, "", 5, 0)};
    // The output is seeded with another address to show that the failure path overwrites it with
    // all ones instead of leaving it as it was.
    in_addr gw = addr("1.2.3.4");
    EXPECT_FALSE(GetCurrentDefaultGateway(gw, t));
    EXPECT_EQ(gw.s_addr, INADDR_BROADCAST);

    // A failed dump gives the same answer as a missing route.
    t.fail = true;
    gw = addr("1.2.3.4");
    EXPECT_FALSE(GetCurrentDefaultGateway(gw, t));
    EXPECT_EQ(gw.s_addr, INADDR_BROADCAST);

    // fail is still set, so the IPv6 overload fails too; it resets its output from all 0xff bytes
    // to the unspecified address.
    in6_addr gw6;
    std::memset(&gw6, 0xff, sizeof gw6);
    EXPECT_FALSE(GetCurrentDefaultGateway(gw6, t));
    EXPECT_TRUE(IN6_IS_ADDR_UNSPECIFIED(&gw6));
}

TEST(NeighbourLookup, Cases) {
    const std::vector<uint8_t> macA{0x00, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e};
    const std::vector<uint8_t> macB{0x02, 0, 0, 0, 0, 0x0b};
    // Each case pairs a table with the expected lowercase, colon-separated MAC. In the last-match
    // case, the permanent entry replaces the stale one, and the incomplete entry in between does
    // not clear it.
    struct Case {
        const char* what;
        std::vector<Neighbour> table;
        const char* ask;
        const char* mac;  // nullptr: not found
    } cases[] = {
        {"complete entry", {neighbour("10.0.0.1", NUD_REACHABLE, macA)}, "10.0.0.1",
         "00:1a:2b:3c:4d:5e"},
        {"incomplete entry", {neighbour("10.0.0.1", NUD_INCOMPLETE, {})}, "10.0.0.1", nullptr},
        {"failed entry keeps an old address", {neighbour("10.0.0.1", NUD_FAILED, macA)}, "10.0.0.1",
         nullptr},
        {"other address only", {neighbour("10.0.0.2", NUD_REACHABLE, macA)}, "10.0.0.1", nullptr},
        {"last complete match wins",
         {neighbour("10.0.0.1", NUD_STALE, macA), neighbour("10.0.0.1", NUD_INCOMPLETE, {}),
          neighbour("10.0.0.1", NUD_PERMANENT, macB)},
         "10.0.0.1", "02:00:00:00:00:0b"},
        {"empty table", {}, "10.0.0.1", nullptr},
    };
    // Each case gets a fresh table, and mac is seeded so a failed lookup can be seen to leave it
    // untouched.
    for (const Case& c : cases) {
        RecordedTables t;
        t.neighbours = c.table;
        std::string mac = "unchanged";
        bool found = getMac(addr(c.ask), mac, t);
        EXPECT_EQ(found, c.mac != nullptr) << c.what;
        EXPECT_EQ(mac, c.mac ? c.mac : "unchanged") << c.what;
    }
}

TEST(NeighbourLookup, LogLines) {
    // Captures debug-level log lines so the exact messages from the three lookups can be compared.
    auto capture = LogCapture::install(LL_DEBUG);
    RecordedTables t;
    t.neighbours = {neighbour("10.0.0.1", NUD_INCOMPLETE, {}),
                    neighbour("10.0.0.2", NUD_REACHABLE, {0, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e})};
    std::string mac;
    EXPECT_FALSE(getMac(addr("10.0.0.1"), mac, t));
    EXPECT_TRUE(getMac(addr("10.0.0.2"), mac, t));
    EXPECT_FALSE(getMac(addr("0.0.0.0"), mac, t));
    // Only one "(incomplete)" line appears, so the second lookup passes over the non-matching
    // incomplete entry without logging it.
    const std::vector<std::string> expected{"(incomplete)",
                                            "getMac: loop of macString: 00:1a:2b:3c:4d:5e",
                                            "requested MAC for invalid address, aborting"};
    EXPECT_EQ(capture->texts("network_helpers_macos"), expected);
}

TEST(NeighbourLookup, InvalidAddressesAreRefusedWithoutQuery) {
    RecordedTables t;
    std::string mac;
    EXPECT_FALSE(getMac(addr("0.0.0.0"), mac, t));
    EXPECT_FALSE(getMac(addr("255.255.255.255"), mac, t));
    EXPECT_FALSE(getMac(in6addr_any, mac, t));
    // The unspecified addresses and IPv4 broadcast are refused before any dump is requested.
    EXPECT_EQ(t.requests, 0);
}

TEST(PrimaryInterface, FromLowestMetricDefaultRoute) {
    RecordedTables t;
    t.links = {link(1, "lo", IFF_UP | IFF_LOOPBACK, ARPHRD_LOOPBACK), link(2, "eth0", kUpRunning),
               link(3, "wlan0", kUpRunning)};
    // eth0's default has metric 600 and wlan0's has 100, so wlan0 wins; the route's oif is turned
    // into a name through the link table.
    t.routes = {route("10.0.0.0", 8, "", 2, 0), route("", 0, "10.0.0.1", 2, 600),
                route("", 0, "192.168.1.1", 3, 100)};
    std::string ifname = "before";
    findPrimaryInterface(ifname, t);
    EXPECT_EQ(ifname, "wlan0");
}

TEST(PrimaryInterface, UnchangedWithoutDefaultRouteOrKnownInterface) {
    RecordedTables t;
    t.links = {link(2, "eth0", kUpRunning)};
    t.routes = {route("10.0.0.0", 8, "", 2, 0)};
    std::string ifname = "before";
    // With no default route, the name keeps its old value.
    findPrimaryInterface(ifname, t);
    EXPECT_EQ(ifname, "before");

    t.routes = {route("", 0, "10.0.0.1", 9, 0)};  // an interface the link table does not hold
    findPrimaryInterface(ifname, t);
    EXPECT_EQ(ifname, "before");
}

TEST(ActiveInterface, SkipsWhatDoesNotQualify) {
    RecordedTables t;
    t.links = {link(1, "lo", kUpRunning | IFF_LOOPBACK, ARPHRD_LOOPBACK),
               link(2, "eth0", IFF_UP),  // no carrier
               link(3, kTunnelDeviceName, kUpRunning, ARPHRD_NONE),
               link(4, "eth1", kUpRunning),  // no IPv4 address
               link(5, "eth2", kUpRunning), link(6, "eth3", kUpRunning)};
    t.addresses = {v4(1, "127.0.0.1", 8), v4(2, "10.0.2.5"), v4(3, "172.86.175.254", 31),
                   v4(5, "192.168.7.20"), v4(5, "192.168.8.20"), v4(6, "10.6.6.6")};
    std::string ifname;
    Ipv4Addr address;
    ASSERT_TRUE(findActiveInterface(ifname, address, t));
    EXPECT_EQ(ifname, "eth2");
    EXPECT_EQ(address, Ipv4Addr("192.168.7.20"));
}

TEST(ActiveInterface, NoneLeavesOutputsUnchanged) {
    RecordedTables t;
    t.links = {link(1, "lo", kUpRunning | IFF_LOOPBACK, ARPHRD_LOOPBACK)};
    t.addresses = {v4(1, "127.0.0.1", 8)};
    std::string ifname = "keep";
    Ipv4Addr address("1.2.3.4");
    // Only loopback is present, so the call fails and both outputs are left untouched.
    EXPECT_FALSE(findActiveInterface(ifname, address, t));
    EXPECT_EQ(ifname, "keep");
    EXPECT_EQ(address, Ipv4Addr("1.2.3.4"));
    t.fail = true;
    // A failed dump also returns false.
    EXPECT_FALSE(findActiveInterface(ifname, address, t));
}

TEST(InterfaceQueries, UnknownInterfaces) {
    // These calls query the host's real interfaces. An empty name, and a 40-character name longer
    // than the kernel's interface-name limit, both give the empty string, just like an unknown
    // name.
    EXPECT_EQ(GetMacAddressForInterface("nosuchif0"), "");
    EXPECT_EQ(GetMacAddressForInterface(""), "");
    EXPECT_EQ(GetMacAddressForInterface(std::string(40, 'x')), "");
    Ipv4Addr none = GetInterfaceV4Address("nosuchif0");
    // A missing interface yields a default Ipv4Addr with prefix 0.
    EXPECT_EQ(none, Ipv4Addr());
    EXPECT_EQ(none.getPrefix(), 0u);
}

TEST(InterfaceQueries, Loopback) {
    // Loopback has an all-zero hardware address.
    EXPECT_EQ(GetMacAddressForInterface("lo"), "00:00:00:00:00:00");
    EXPECT_EQ(GetInterfaceV4Address("lo"), Ipv4Addr("127.0.0.1"));
    // The seeded entry shows that the set is replaced, not merged.
    std::set<std::pair<Ipv4Addr, unsigned>> hosts{{Ipv4Addr("9.9.9.9"), 1}};
    ASSERT_TRUE(GetV4HostAddresses(hosts));
    EXPECT_EQ(hosts.count({Ipv4Addr("127.0.0.1"), 8}), 1u);
    EXPECT_EQ(hosts.count({Ipv4Addr("9.9.9.9"), 1}), 0u);
    in6_addr nowhere{};
    nowhere.s6_addr[0] = 0x20;
    nowhere.s6_addr[1] = 0x01;
    nowhere.s6_addr[2] = 0x0d;
    nowhere.s6_addr[3] = 0xb8;
    // No interface holds this address, and a null pointer also gives false.
    EXPECT_FALSE(IsV6AddressLocal(&nowhere));
    EXPECT_FALSE(IsV6AddressLocal(nullptr));
}

TEST(HostNames, LocalAndComputerName) {
    std::string name;
    ASSERT_TRUE(GetLocalHostName(name));
    EXPECT_FALSE(name.empty());
    std::string mdns;
    ASSERT_TRUE(GetMdnsAdvertisedName(mdns));
    // The mDNS name and the computer name both equal the local host name.
    EXPECT_EQ(mdns, name);
    char big[256];
    ASSERT_TRUE(GetComputerName(big, sizeof big));
    EXPECT_EQ(std::string(big), name);
    char small[1];
    // A one-byte buffer cannot hold a non-empty name plus its terminator, so the call fails.
    EXPECT_FALSE(GetComputerName(small, sizeof small));
}

TEST(ResolverConfiguration, OnlyIpv6NameServersAreAppended) {
    char path[] = "/tmp/resolv-XXXXXX";
    // mkstemp creates a file with a unique name; the descriptor is closed here, and the contents
    // are written through an ofstream.
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    // The lines are a comment, an IPv4 server, an IPv6 server, a search line, a malformed address
    // and a bare nameserver; only the valid IPv6 server is used.
    std::ofstream(path) << "# comment\nnameserver 8.8.4.4\nnameserver 2001:4860:4860::8844\n"
                           "search example.test\nnameserver not::an::address\nnameserver\n";
    std::string out = "x";
    getIPv6PersistentDNSAddresses(out, path);
    // The address is appended to the existing text after a space.
    EXPECT_EQ(out, "x 2001:4860:4860::8844");
    std::string none;
    getIPv6PersistentDNSAddresses(none, "/nonexistent/resolv.conf");
    // A missing file leaves the string empty and raises no error.
    EXPECT_EQ(none, "");
    std::remove(path);
}

TEST(FixedStubs, AnswerAsDocumented) {
    // These calls give fixed answers: no protected socket (-1), and success for keepalive and
    // forwarding; the protect calls return nothing to check.
    EXPECT_EQ(GetProtectedSocket(5), -1);
    ProtectSocket(5);
    ProtectSockets(5, nullptr, nullptr);
    EXPECT_TRUE(SetKeepaliveParameters(5));
    EXPECT_TRUE(enableSystemIpv4Forwarding(true));

    NetworkInterfaceInfo info;
    info.name = "keep";
    info.hardwareAddress[0] = 7;
    info.mtu = 1500;
    info.ipv4Addresses = {"10.0.0.1"};
    // The name and the IPv4 list survive, while the hardware address and MTU are zeroed.
    ASSERT_TRUE(GetVirtualInterfaceInfo(info));
    EXPECT_EQ(info.name, "keep");
    EXPECT_EQ(info.hardwareAddress[0], 0);
    EXPECT_EQ(info.mtu, 0u);
    EXPECT_EQ(info.ipv4Addresses.size(), 1u);
}

TEST(ResolverProbes, AddressesInsideTheNetwork) {
    // Numeric names resolve without a name server; an address inside the network needs no
    // random-label lookup.
    bool wildcard = true;
    EXPECT_FALSE(DoesHostResolveToNonTamselAddresses("127.0.0.1", addr("127.0.0.0"),
                                                     addr("255.0.0.0"), wildcard));
    EXPECT_FALSE(wildcard);
    // The same in-network address reports no local conflict either.
    EXPECT_FALSE(DoesHostHaveLocalConflict("127.0.0.1", addr("127.0.0.0"), addr("255.0.0.0")));
    // A null host name is answered false.
    EXPECT_FALSE(DoesHostResolveToNonTamselAddresses(nullptr, addr("127.0.0.0"),
                                                     addr("255.0.0.0"), wildcard));
}
