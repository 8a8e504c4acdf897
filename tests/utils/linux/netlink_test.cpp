// labels: asan tsan
#include "utils/linux/netlink.h"
#include "utils/linux/netlink_socket.h"

#include <gtest/gtest.h>
#include <libmnl/libmnl.h>
#include <linux/if.h>
#include <linux/if_arp.h>
#include <linux/neighbour.h>
#include <linux/rtnetlink.h>

#include <climits>
#include <cstring>
#include <thread>

using namespace Netlink;

namespace {

// Builds an IPv4 unicast route in the given table. An empty gateway gives a link-scope route, and
// a zero length leaves dst unset, which is how these tests spell a default route.
Route makeRoute(const std::string& dst, uint8_t len, const std::string& gw, int oif,
                uint32_t metric, uint32_t table = RT_TABLE_MAIN) {
    Route r;
    r.family = AF_INET;
    r.dstLen = len;
    r.table = table;
    r.protocol = RTPROT_BOOT;
    r.scope = gw.empty() ? RT_SCOPE_LINK : RT_SCOPE_UNIVERSE;
    r.type = RTN_UNICAST;
    if (len != 0) r.dst = IpAddress::parse(dst);
    if (!gw.empty()) r.gateway = IpAddress::parse(gw);
    r.oif = oif;
    r.priority = metric;
    return r;
}

// Stands in for a netlink socket: it returns the recorded bytes as the dump reply and remembers
// which message type was asked for.
class RecordedDump : public IDumpSource {
public:
    std::vector<uint8_t> bytes;
    bool fail = false;
    uint16_t askedType = 0;
    bool dump(uint16_t type, uint8_t, std::vector<uint8_t>& replies) override {
        askedType = type;
        // Failure sets errno to EPERM, so callers that report errno see a real code.
        if (fail) {
            errno = EPERM;
            return false;
        }
        replies = bytes;
        return true;
    }
};

}  // namespace

// One record of each kind goes into a single stream that ends in a done message. Each parseAll
// call must pick out only its own kind, hence exactly one result per vector.
TEST(NetlinkParse, RecordsSurviveEncodeAndParse) {
    std::vector<uint8_t> s;
    Route r = makeRoute("10.1.0.0", 16, "192.168.1.1", 3, 100, 1000);
    r.prefSrc = IpAddress::parse("192.168.1.5");
    appendRoute(s, r, RTM_NEWROUTE, NLM_F_MULTI);

    Neighbour n;
    n.family = AF_INET6;
    n.ifindex = 2;
    n.state = NUD_REACHABLE;
    n.dst = IpAddress::parse("fe80::1");
    n.lladdr = {0x02, 0x00, 0x5e, 0x10, 0x20, 0x30};
    appendNeighbour(s, n, RTM_NEWNEIGH, NLM_F_MULTI);

    Link l;
    l.index = 7;
    l.type = ARPHRD_ETHER;
    l.flags = IFF_UP | IFF_RUNNING;
    l.name = "veth0";
    l.mtu = 1500;
    l.hwaddr = {0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};
    l.operState = IF_OPER_UP;
    l.kind = "veth";
    appendLink(s, l, RTM_NEWLINK, NLM_F_MULTI);

    InterfaceAddress a;
    a.family = AF_INET;
    a.prefixLen = 24;
    a.index = 7;
    a.address = IpAddress::parse("192.168.1.5");
    a.broadcast = IpAddress::parse("192.168.1.255");
    a.label = "veth0";
    appendAddress(s, a, RTM_NEWADDR, NLM_F_MULTI);
    appendDone(s);

    auto routes = parseAll(s, parseRoute);
    ASSERT_EQ(routes.size(), 1u);
    EXPECT_EQ(routes[0].dst.toString(), "10.1.0.0");
    EXPECT_EQ(routes[0].dstLen, 16);
    EXPECT_EQ(routes[0].gateway.toString(), "192.168.1.1");
    EXPECT_EQ(routes[0].prefSrc.toString(), "192.168.1.5");
    EXPECT_EQ(routes[0].oif, 3);
    EXPECT_EQ(routes[0].priority, 100u);
    EXPECT_EQ(routes[0].table, 1000u);
    // A destination with a 16-bit prefix is not a default route.
    EXPECT_FALSE(routes[0].isDefault());

    auto neighbours = parseAll(s, parseNeighbour);
    ASSERT_EQ(neighbours.size(), 1u);
    EXPECT_EQ(neighbours[0].dst.toString(), "fe80::1");
    // Hardware addresses format as lowercase hex pairs joined by colons.
    EXPECT_EQ(formatHardwareAddress(neighbours[0].lladdr), "02:00:5e:10:20:30");
    EXPECT_TRUE(neighbours[0].isComplete());

    auto links = parseAll(s, parseLink);
    ASSERT_EQ(links.size(), 1u);
    EXPECT_EQ(links[0].name, "veth0");
    EXPECT_EQ(links[0].index, 7);
    EXPECT_EQ(links[0].mtu, 1500u);
    EXPECT_EQ(links[0].kind, "veth");
    EXPECT_EQ(links[0].operState, IF_OPER_UP);
    EXPECT_TRUE(links[0].isUp() && links[0].isRunning());
    EXPECT_FALSE(links[0].isLoopback());
    EXPECT_EQ(links[0].hwaddr, l.hwaddr);

    auto addrs = parseAll(s, parseAddress);
    ASSERT_EQ(addrs.size(), 1u);
    EXPECT_EQ(addrs[0].address.toString(), "192.168.1.5");
    // No peer was set, so the parsed peer stays unset.
    EXPECT_FALSE(addrs[0].peer.isSet());
    EXPECT_EQ(addrs[0].broadcast.toString(), "192.168.1.255");
    EXPECT_EQ(addrs[0].prefixLen, 24);
    EXPECT_EQ(addrs[0].label, "veth0");
}

TEST(NetlinkParse, NeighbourCompleteness) {
    struct Case {
        uint16_t state;
        bool withAddress;
        bool complete;
    } cases[] = {
        {NUD_REACHABLE, true, true}, {NUD_STALE, true, true},   {NUD_PERMANENT, true, true},
        {NUD_INCOMPLETE, false, false}, {NUD_FAILED, true, false}, {NUD_INCOMPLETE, true, false},
        {NUD_REACHABLE, false, false},
    };
    // Per the table, a neighbour is complete only with a link-layer address and a state such as
    // reachable, stale or permanent; incomplete and failed states never count.
    for (const Case& c : cases) {
        Neighbour n;
        n.state = c.state;
        if (c.withAddress) n.lladdr = {1, 2, 3, 4, 5, 6};
        EXPECT_EQ(n.isComplete(), c.complete) << "state " << c.state;
    }
}

TEST(NetlinkParse, MalformedMessagesAreRejected) {
    // An IPv4 route whose destination attribute has IPv6 length.
    std::vector<uint32_t> buf(256);
    nlmsghdr* nlh = mnl_nlmsg_put_header(buf.data());
    nlh->nlmsg_type = RTM_NEWROUTE;
    rtmsg* rtm = static_cast<rtmsg*>(mnl_nlmsg_put_extra_header(nlh, sizeof(rtmsg)));
    rtm->rtm_family = AF_INET;
    rtm->rtm_dst_len = 24;
    // Sixteen bytes for an IPv4 family must make the parse fail.
    uint8_t six[16] = {10};
    mnl_attr_put(nlh, RTA_DST, sizeof six, six);
    Route r;
    EXPECT_FALSE(parseRoute(nlh, r));

    // A prefix length beyond the family's.
    nlh = mnl_nlmsg_put_header(buf.data());
    nlh->nlmsg_type = RTM_NEWROUTE;
    rtm = static_cast<rtmsg*>(mnl_nlmsg_put_extra_header(nlh, sizeof(rtmsg)));
    rtm->rtm_family = AF_INET;
    // 33 exceeds the 32 bits of an IPv4 address.
    rtm->rtm_dst_len = 33;
    EXPECT_FALSE(parseRoute(nlh, r));

    // An attribute whose length runs past the message.
    nlh = mnl_nlmsg_put_header(buf.data());
    nlh->nlmsg_type = RTM_NEWLINK;
    mnl_nlmsg_put_extra_header(nlh, sizeof(ifinfomsg));
    mnl_attr_put_strz(nlh, IFLA_IFNAME, "eth0");
    // Points at the first attribute, right after the aligned ifinfomsg header, and makes it claim
    // 200 bytes, far past the message end.
    nlattr* last = reinterpret_cast<nlattr*>(reinterpret_cast<uint8_t*>(nlh) +
                                             NLMSG_HDRLEN + NLMSG_ALIGN(sizeof(ifinfomsg)));
    last->nla_len = 200;
    Link l;
    EXPECT_FALSE(parseLink(nlh, l));

    // A header too short for its family header, and a message of another kind.
    nlh = mnl_nlmsg_put_header(buf.data());
    nlh->nlmsg_type = RTM_NEWADDR;
    // Only 2 bytes follow the header, fewer than the address family header needs.
    nlh->nlmsg_len = NLMSG_HDRLEN + 2;
    InterfaceAddress a;
    EXPECT_FALSE(parseAddress(nlh, a));
    // A link message is refused by the address parser whatever its content.
    nlh->nlmsg_type = RTM_NEWLINK;
    EXPECT_FALSE(parseAddress(nlh, a));
}

TEST(NetlinkParse, InterfaceNameWithoutTerminatorStaysInsideAttribute) {
    std::vector<uint32_t> buf(64);
    nlmsghdr* nlh = mnl_nlmsg_put_header(buf.data());
    nlh->nlmsg_type = RTM_NEWLINK;
    mnl_nlmsg_put_extra_header(nlh, sizeof(ifinfomsg));
    // The name is bounded by the payload length, so it reads "abcd" without running past the
    // attribute.
    mnl_attr_put(nlh, IFLA_IFNAME, 4, "abcd");  // no NUL inside the payload
    Link l;
    ASSERT_TRUE(parseLink(nlh, l));
    EXPECT_EQ(l.name, "abcd");
}

TEST(NetlinkParse, MultipathRouteTakesFirstNextHop) {
    std::vector<uint32_t> buf(256);
    nlmsghdr* nlh = mnl_nlmsg_put_header(buf.data());
    nlh->nlmsg_type = RTM_NEWROUTE;
    rtmsg* rtm = static_cast<rtmsg*>(mnl_nlmsg_put_extra_header(nlh, sizeof(rtmsg)));
    rtm->rtm_family = AF_INET;
    rtm->rtm_table = RT_TABLE_MAIN;
    rtm->rtm_type = RTN_UNICAST;
    // Builds an RTA_MULTIPATH nest by hand: each rtnexthop header is written at the tail and
    // followed by its own gateway attribute.
    nlattr* mp = mnl_attr_nest_start(nlh, RTA_MULTIPATH);
    for (int i = 0; i < 2; ++i) {
        rtnexthop* nh = static_cast<rtnexthop*>(mnl_nlmsg_get_payload_tail(nlh));
        nh->rtnh_ifindex = 4 + i;
        nh->rtnh_flags = 0;
        nh->rtnh_hops = 0;
        // Moves the message length past the next-hop header so the gateway attribute lands after
        // it.
        nlh->nlmsg_len += RTNH_ALIGN(sizeof(rtnexthop));
        in_addr gw{};
        gw.s_addr = htonl(0x0a000001 + i);
        mnl_attr_put(nlh, RTA_GATEWAY, sizeof gw, &gw);
        // The hop length covers its header plus its gateway attribute, measured from the header to
        // the new tail.
        nh->rtnh_len = static_cast<unsigned short>(
            static_cast<uint8_t*>(mnl_nlmsg_get_payload_tail(nlh)) -
            reinterpret_cast<uint8_t*>(nh));
    }
    mnl_attr_nest_end(nlh, mp);
    Route r;
    ASSERT_TRUE(parseRoute(nlh, r));
    EXPECT_EQ(r.oif, 4);
    EXPECT_EQ(r.gateway.toString(), "10.0.0.1");
    // No RTA_DST and a zero destination length make this a default route.
    EXPECT_TRUE(r.isDefault());
}

TEST(NetlinkWalk, ControlMessagesAndBrokenStreams) {
    std::vector<uint8_t> s;
    appendRoute(s, makeRoute("10.0.0.0", 8, "", 2, 0), RTM_NEWROUTE, NLM_F_MULTI, 5);
    appendRoute(s, makeRoute("10.9.0.0", 16, "", 2, 0), RTM_NEWROUTE, NLM_F_MULTI, 4);  // stale seq
    appendRoute(s, makeRoute("10.8.0.0", 16, "", 2, 0), RTM_NEWROUTE, 0, 0);  // a notification
    // The done message ends the walk, so the route appended after it is never visited.
    appendDone(s, 5);
    appendRoute(s, makeRoute("10.1.0.0", 16, "", 2, 0), RTM_NEWROUTE, NLM_F_MULTI, 5);

    int seen = 0;
    WalkStatus st = walkMessages(s.data(), s.size(), 5, [&](const nlmsghdr*) { ++seen; });
    EXPECT_EQ(st.result, WalkResult::Done);
    // Only the first route carries sequence 5 and the multi flag, so the callback runs once.
    EXPECT_EQ(seen, 1);

    std::vector<uint8_t> err;
    // An error message carrying EPERM for sequence 9 ends the walk with that error.
    appendError(err, EPERM, 9);
    st = walkMessages(err.data(), err.size(), 9, [](const nlmsghdr*) {});
    EXPECT_EQ(st.result, WalkResult::Error);
    EXPECT_EQ(st.error, EPERM);
    // Codes outside the errno range, INT_MIN among them, are protocol errors.
    for (int code : {INT_MIN, INT_MAX, -4096}) {
        std::vector<uint8_t> odd;
        appendError(odd, EPERM, 9);
        // Overwrites the error code, which sits right after the netlink header, with each
        // out-of-range value.
        std::memcpy(odd.data() + NLMSG_HDRLEN, &code, sizeof code);
        st = walkMessages(odd.data(), odd.size(), 9, [](const nlmsghdr*) {});
        EXPECT_EQ(st.result, WalkResult::Error) << code;
        EXPECT_EQ(st.error, EPROTO) << code;
    }
    std::vector<uint8_t> ack;
    // An error message with code 0 is an acknowledgement.
    appendError(ack, 0, 9);
    EXPECT_EQ(walkMessages(ack.data(), ack.size(), 9, [](const nlmsghdr*) {}).result,
              WalkResult::Ack);

    // A header claiming more than the buffer holds.
    std::vector<uint8_t> cut(s.begin(), s.begin() + 20);
    EXPECT_EQ(walkMessages(cut.data(), cut.size(), 0, [](const nlmsghdr*) {}).result,
              WalkResult::Malformed);

    // An unaligned copy of the stream walks the same.
    std::vector<uint8_t> shifted(s.size() + 1);
    // Starts the stream one byte into the buffer so every header is misaligned.
    std::memcpy(shifted.data() + 1, s.data(), s.size());
    seen = 0;
    st = walkMessages(shifted.data() + 1, s.size(), 0, [&](const nlmsghdr*) { ++seen; });
    EXPECT_EQ(st.result, WalkResult::Done);
    // With expected sequence 0, none of the three routes before the done message is filtered out.
    EXPECT_EQ(seen, 3);
}

TEST(NetlinkWalk, EveryTruncationIsSafe) {
    std::vector<uint8_t> s;
    Link l;
    l.index = 1;
    l.name = "eth0";
    l.kind = "veth";
    l.hwaddr = {1, 2, 3, 4, 5, 6};
    appendLink(s, l, RTM_NEWLINK, 0);
    appendRoute(s, makeRoute("10.0.0.0", 8, "10.0.0.1", 2, 5), RTM_NEWROUTE, 0);
    // Walks every prefix of the stream, from empty to whole. The results are ignored; only staying
    // within memory counts.
    for (size_t n = 0; n <= s.size(); ++n) {
        std::vector<uint8_t> part(s.begin(), s.begin() + n);
        walkMessages(part.data(), part.size(), 0, [](const nlmsghdr* nlh) {
            Event ev;
            parseEvent(nlh, ev);
        });
    }
    // Corrupt every byte in turn; parsing must stay inside the buffer (checked under ASan).
    for (size_t i = 0; i < s.size(); ++i) {
        std::vector<uint8_t> bad = s;
        // Flipping all bits of one byte at a time breaks lengths, types and payloads in turn.
        bad[i] ^= 0xff;
        walkMessages(bad.data(), bad.size(), 0, [](const nlmsghdr* nlh) {
            Event ev;
            parseEvent(nlh, ev);
        });
    }
}

TEST(NetlinkEvents, EventTypesFollowMessageTypes) {
    struct Case {
        uint16_t msgType;
        EventType type;
    } cases[] = {{RTM_NEWLINK, EventType::LinkNew},     {RTM_DELLINK, EventType::LinkDel},
                 {RTM_NEWADDR, EventType::AddressNew},  {RTM_DELADDR, EventType::AddressDel},
                 {RTM_NEWROUTE, EventType::RouteNew},   {RTM_DELROUTE, EventType::RouteDel}};
    for (const Case& c : cases) {
        std::vector<uint8_t> s;
        // Builds the smallest record of the kind that matches each message type.
        if (c.msgType == RTM_NEWLINK || c.msgType == RTM_DELLINK) {
            Link l;
            l.index = 3;
            l.name = "eth1";
            appendLink(s, l, c.msgType, 0);
        } else if (c.msgType == RTM_NEWADDR || c.msgType == RTM_DELADDR) {
            InterfaceAddress a;
            a.family = AF_INET;
            a.prefixLen = 24;
            a.index = 3;
            a.address = IpAddress::parse("10.0.0.2");
            appendAddress(s, a, c.msgType, 0);
        } else {
            appendRoute(s, makeRoute("10.0.0.0", 24, "", 3, 0), c.msgType, 0);
        }
        Event ev;
        // The stream holds one message, so its start is the header to parse.
        ASSERT_TRUE(parseEvent(reinterpret_cast<const nlmsghdr*>(s.data()), ev));
        EXPECT_EQ(ev.type, c.type);
    }
}

TEST(NetlinkDump, DefaultRouteChoice) {
    // Each case lists routes in dump order and the gateway of the route that should be picked.
    struct Case {
        const char* what;
        std::vector<Route> routes;
        const char* gateway;  // nullptr: none found
    } cases[] = {
        {"default behind other routes",
         {makeRoute("10.0.0.0", 8, "192.168.1.254", 2, 0), makeRoute("192.168.1.0", 24, "", 2, 0),
          makeRoute("", 0, "192.168.1.1", 2, 100)},
         "192.168.1.1"},
        {"lowest metric wins",
         {makeRoute("", 0, "10.0.0.1", 3, 600), makeRoute("", 0, "192.168.1.1", 2, 100)},
         "192.168.1.1"},
        {"other tables are ignored",
         {makeRoute("", 0, "10.0.0.1", 3, 0, 200), makeRoute("", 0, "192.168.1.1", 2, 50)},
         "192.168.1.1"},
        {"split default routes are not default",
         {makeRoute("0.0.0.0", 1, "", 9, 0), makeRoute("128.0.0.0", 1, "", 9, 0)}, nullptr},
        {"no default route", {makeRoute("10.0.0.0", 8, "10.0.0.1", 2, 0)}, nullptr},
    };
    for (const Case& c : cases) {
        RecordedDump src;
        // Each route goes in as part of a multi-part reply, closed by a done message.
        for (const Route& r : c.routes) appendRoute(src.bytes, r, RTM_NEWROUTE, NLM_F_MULTI);
        appendDone(src.bytes);
        std::vector<Route> routes;
        ASSERT_TRUE(dumpRoutes(src, AF_INET, routes)) << c.what;
        // Route dumps must request RTM_GETROUTE.
        EXPECT_EQ(src.askedType, RTM_GETROUTE);
        Route best;
        // Per the cases, routes from other tables are ignored, the lowest metric wins among
        // default routes, and two /1 halves do not count as a default.
        bool found = findDefaultRoute(routes, AF_INET, best);
        EXPECT_EQ(found, c.gateway != nullptr) << c.what;
        if (found && c.gateway) {
            EXPECT_EQ(best.gateway.toString(), c.gateway) << c.what;
        }
    }
}

TEST(NetlinkDump, FailureAndFamilyFilter) {
    RecordedDump src;
    src.fail = true;
    // Seeded with one entry so the test can see that a failed dump clears the output.
    std::vector<InterfaceAddress> addrs{InterfaceAddress{}};
    EXPECT_FALSE(dumpAddresses(src, AF_INET, addrs));
    EXPECT_TRUE(addrs.empty());

    src.fail = false;
    InterfaceAddress a4;
    a4.family = AF_INET;
    a4.prefixLen = 8;
    a4.address = IpAddress::parse("127.0.0.1");
    InterfaceAddress a6;
    a6.family = AF_INET6;
    a6.prefixLen = 128;
    a6.address = IpAddress::parse("::1");
    // No done message follows, and the dump still succeeds on the records alone.
    appendAddress(src.bytes, a4, RTM_NEWADDR, NLM_F_MULTI);
    appendAddress(src.bytes, a6, RTM_NEWADDR, NLM_F_MULTI);
    // Asking for IPv6 keeps only the ::1 entry.
    ASSERT_TRUE(dumpAddresses(src, AF_INET6, addrs));
    ASSERT_EQ(addrs.size(), 1u);
    EXPECT_EQ(addrs[0].address.toString(), "::1");
}

TEST(NetlinkSocket, DumpsTheLoopbackLink) {
    // Dumps need no privilege.
    Socket s;
    // Opens a real netlink socket; strerror shows why opening failed.
    ASSERT_TRUE(s.open()) << strerror(errno);
    std::vector<Link> links;
    ASSERT_TRUE(dumpLinks(s, links));
    bool lo = false;
    // The loopback interface must be flagged as loopback and named lo.
    for (const Link& l : links) lo = lo || (l.isLoopback() && l.name == "lo");
    EXPECT_TRUE(lo);
    // The same socket serves a second dump.
    std::vector<Route> routes;
    EXPECT_TRUE(dumpRoutes(s, AF_INET, routes));
}

TEST(NetlinkSocket, EventMonitorInterrupt) {
    EventMonitor m;
    ASSERT_TRUE(m.open());
    std::vector<Event> events;
    // A zero timeout returns at once with no events.
    EXPECT_EQ(m.wait(events, 0), 0);
    EXPECT_FALSE(m.interrupted());
    // The interrupt persists, so later waits keep returning 0.
    m.interrupt();
    EXPECT_TRUE(m.interrupted());
    EXPECT_EQ(m.wait(events, -1), 0);  // returns at once once interrupted
}

TEST(NetlinkSocket, EventMonitorInterruptFromAnotherThread) {
    EventMonitor m;
    ASSERT_TRUE(m.open());
    int result = -2;
    std::thread waiter([&] {
        std::vector<Event> events;
        // Link events may arrive from elsewhere; only the interrupt ends the loop.
        while ((result = m.wait(events, -1)) > 0) {
            events.clear();
        }
    });
    // The interrupt may come before the waiter enters wait. Either way the loop ends with 0, since
    // the interrupted state stays set.
    m.interrupt();
    waiter.join();
    // 0 rather than -2 shows that the waiter ran and ended through the interrupt.
    EXPECT_EQ(result, 0);
}
