// labels: asan
// Default-route count and table dump over recorded rtnetlink route dumps.
#include "platform/linux/SkyvaneExtension/dump_route_table.h"

#include <gtest/gtest.h>
#include <linux/rtnetlink.h>

#include <cerrno>
#include <cstring>

#include "tests/support/log_capture.h"
#include "utils/linux/netlink.h"
#include "utils/linux/netlink_socket.h"

namespace {

// Dump source that replays the bytes built by add and addMalformed instead of asking the kernel,
// records the family it was asked for, and fails with EPERM when fail is set.
class RecordedRoutes : public Netlink::IDumpSource {
public:
    std::vector<uint8_t> bytes;
    bool fail = false;
    // 0xFF is no address family, so a test can tell the dump ran and with which family, e.g.
    // AF_UNSPEC (0).
    uint8_t askedFamily = 0xFF;
    bool dump(uint16_t, uint8_t family, std::vector<uint8_t>& replies) override {
        askedFamily = family;
        if (fail) {
            // errno is set because the count reports the failure as minus errno.
            errno = EPERM;
            return false;
        }
        // Every call hands back the whole recording, so repeated dumps see the same routes.
        replies = bytes;
        return true;
    }
    // A null dst leaves the destination unset, as for a default route; oif 2 and the main table
    // are the defaults.
    void add(uint8_t family, const char* dst, uint8_t len, const char* gw, int oif = 2,
             uint32_t table = RT_TABLE_MAIN) {
        Netlink::Route r;
        r.family = family;
        r.dstLen = len;
        r.table = table;
        r.type = RTN_UNICAST;
        if (dst) r.dst = Netlink::IpAddress::parse(dst);
        if (gw) r.gateway = Netlink::IpAddress::parse(gw);
        r.oif = oif;
        // NLM_F_MULTI marks each message as part of a multipart dump, as the kernel's replies are.
        Netlink::appendRoute(bytes, r, RTM_NEWROUTE, NLM_F_MULTI);
    }
    // A route message too short to hold its header.
    void addMalformed() {
        // The header claims NLMSG_HDRLEN + 4 bytes and four zero bytes follow, fewer than struct
        // rtmsg needs.
        nlmsghdr h{};
        h.nlmsg_len = NLMSG_HDRLEN + 4;
        h.nlmsg_type = RTM_NEWROUTE;
        h.nlmsg_flags = NLM_F_MULTI;
        const auto* p = reinterpret_cast<const uint8_t*>(&h);
        bytes.insert(bytes.end(), p, p + sizeof(h));
        bytes.insert(bytes.end(), 4, 0);
    }
};

class DumpRouteTable : public ::testing::Test {
protected:
    void SetUp() override { capture = LogCapture::install(LL_TRACE); }
    std::vector<std::string> lines() { return capture->texts("dump_route_table"); }
    std::shared_ptr<LogCapture> capture;
    RecordedRoutes routes;
};

}  // namespace

TEST_F(DumpRouteTable, CountsAllZeroDestinations) {
    routes.add(AF_INET, nullptr, 0, "192.168.1.1");
    routes.add(AF_INET, "0.0.0.0", 1, nullptr);      // the tunnel's half of the default
    routes.add(AF_INET, "128.0.0.0", 1, nullptr);    // the other half is not all-zero
    routes.add(AF_INET, "10.0.0.0", 8, "192.168.1.254");
    routes.add(AF_INET6, nullptr, 0, "fe80::1");
    routes.add(AF_INET, nullptr, 0, "10.9.0.1", 2, 100);  // another table
    EXPECT_EQ(countIpv4AndIpv6DefaultRoutes(routes), 3u);
    // One dump with AF_UNSPEC serves both families.
    EXPECT_EQ(routes.askedFamily, AF_UNSPEC);
}

TEST_F(DumpRouteTable, MalformedMessageEndsTheWalk) {
    routes.add(AF_INET, nullptr, 0, "192.168.1.1");
    routes.addMalformed();
    routes.add(AF_INET6, nullptr, 0, "fe80::1");
    // The walk stops at the short message, so the IPv6 default after it is never counted.
    EXPECT_EQ(countIpv4AndIpv6DefaultRoutes(routes), 1u);
}

TEST_F(DumpRouteTable, UnreadableTableCountsNothing) {
    routes.add(AF_INET, nullptr, 0, "192.168.1.1");
    routes.fail = true;
    EXPECT_EQ(countIpv4AndIpv6DefaultRoutes(routes), 0u);
    // The count logs minus errno, while the dump below logs -1 and writes no end line.
    EXPECT_EQ(lines().back(), "failed to obtain the routing table (-" + std::to_string(EPERM) + ")");

    capture->clear();
    dump_route_table(routes);
    EXPECT_EQ(lines(), (std::vector<std::string>{"-------------- Route Table (begin) ----------------------",
                                                 "failed to obtain the routing table (-1)"}));
}

TEST_F(DumpRouteTable, DumpLines) {
    routes.add(AF_INET, nullptr, 0, "192.168.1.1");
    routes.add(AF_INET, "192.168.1.0", 24, nullptr, 3);
    routes.add(AF_INET6, "2001:db8::5", 128, "fe80::1");
    dump_route_table(routes);
    // Each entry: label, one space, the value padded to its width, two spaces.
    const auto entry = [](const std::string& label, const std::string& value, size_t width) {
        return label + " " + value + std::string(width - value.size(), ' ') + "  ";
    };
    EXPECT_EQ(lines(), (std::vector<std::string>{
                           "-------------- Route Table (begin) ----------------------",
                           "INET - " + entry("", "0.0.0.0", 16) + entry("gw", "192.168.1.1", 16) +
                               entry("mask", "0.0.0.0", 16),
                           "INET - " + entry("", "192.168.1.0", 16) + entry("gw", "link#3", 32) +
                               entry("mask", "255.255.255.0", 16),
                           "INET6 - " + entry("", "2001:db8::5", 46) + entry("gw", "fe80::1", 46),
                           "-------------- Route Table  (end)  ----------------------",
                       }));
}

TEST_F(DumpRouteTable, QuietBelowInfo) {
    routes.add(AF_INET, nullptr, 0, "192.168.1.1");
    std::shared_ptr<ILogSink> sink = capture;
    // At NOTICE the table lines are dropped, but the failure line below still appears, so it is
    // logged above that level.
    logCentral->configure(sink, LL_NOTICE);
    dump_route_table(routes);
    EXPECT_TRUE(lines().empty());
    routes.fail = true;
    dump_route_table(routes);
    EXPECT_EQ(lines().size(), 1u);
    // The log configuration is restored to trace level so later tests capture everything again.
    logCentral->configure(sink, LL_TRACE);
}
