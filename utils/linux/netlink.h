// rtnetlink records (routes, neighbours, links, interface addresses, change events)
// and the parsing and encoding of their messages, kept apart from any socket.
#pragma once

#include <linux/netlink.h>
#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace Netlink {

// An IPv4 or IPv6 address as carried in a netlink attribute. family is 0 when absent.
struct IpAddress {
    uint8_t family = 0;
    uint8_t bytes[16] = {};

    static IpAddress fromV4(const in_addr& a);
    static IpAddress fromV6(const in6_addr& a);
    static IpAddress parse(const std::string& text);  // family 0 when the text is no address

    bool isSet() const { return family != 0; }
    bool isZero() const;  // set and all bytes zero
    size_t length() const;  // 4, 16 or 0
    in_addr v4() const;
    in6_addr v6() const;
    std::string toString() const;  // empty when not set
    bool operator==(const IpAddress& o) const;
    bool operator!=(const IpAddress& o) const { return !(*this == o); }
};

struct Route {
    uint8_t family = 0;
    uint8_t dstLen = 0;
    uint8_t srcLen = 0;
    uint8_t tos = 0;
    uint32_t table = 0;  // RTA_TABLE when present, else rtm_table
    uint8_t protocol = 0;
    uint8_t scope = 0;
    uint8_t type = 0;
    uint32_t flags = 0;
    IpAddress dst;  // unset for a default route
    IpAddress gateway;
    IpAddress prefSrc;
    int oif = 0;
    uint32_t priority = 0;  // the metric

    bool isDefault() const { return dstLen == 0; }
};

struct Neighbour {
    uint8_t family = 0;
    int ifindex = 0;
    uint16_t state = 0;  // NUD_*
    uint8_t flags = 0;
    uint8_t type = 0;
    IpAddress dst;
    std::vector<uint8_t> lladdr;

    // Has a link-layer address and is neither incomplete nor failed.
    bool isComplete() const;
};

struct Link {
    int index = 0;
    uint16_t type = 0;  // ARPHRD_*
    uint32_t flags = 0;  // IFF_*
    uint32_t change = 0;  // ifi_change: in a request, the flags to change (0: all of them)
    std::string name;
    uint32_t mtu = 0;
    std::vector<uint8_t> hwaddr;
    uint8_t operState = 0;  // IF_OPER_*
    int master = 0;
    std::string kind;  // IFLA_INFO_KIND ("veth", "tun", ...), empty when not given
    bool wireless = false;  // IFLA_WIRELESS was present

    bool isUp() const;
    bool isRunning() const;
    bool isLoopback() const;
};

struct InterfaceAddress {
    uint8_t family = 0;
    uint8_t prefixLen = 0;
    uint32_t flags = 0;  // IFA_FLAGS when present, else ifa_flags
    uint8_t scope = 0;
    int index = 0;
    IpAddress address;  // IFA_LOCAL when present, else IFA_ADDRESS
    IpAddress peer;  // IFA_ADDRESS when it differs from IFA_LOCAL (point-to-point)
    IpAddress broadcast;
    std::string label;
};

enum class EventType { LinkNew, LinkDel, AddressNew, AddressDel, RouteNew, RouteDel, Overrun };

// One change notification. Only the record matching the type is filled. Overrun means
// the kernel dropped notifications: the receiver must read the tables again.
struct Event {
    EventType type = EventType::Overrun;
    Link link;
    InterfaceAddress address;
    Route route;
};

// Parsers of one message. False (record left partly filled) when the message is not of the
// kind or is malformed: a header or attribute that does not fit, an address of the wrong size.
// nlh->nlmsg_len must be within the caller's buffer (walkMessages guarantees it).
bool parseRoute(const nlmsghdr* nlh, Route& out);
bool parseNeighbour(const nlmsghdr* nlh, Neighbour& out);
bool parseLink(const nlmsghdr* nlh, Link& out);
bool parseAddress(const nlmsghdr* nlh, InterfaceAddress& out);
bool parseEvent(const nlmsghdr* nlh, Event& out);

enum class WalkResult {
    More,  // every message read, no end of dump seen
    Done,  // NLMSG_DONE seen
    Error,  // NLMSG_ERROR with a non-zero code (error holds the positive errno)
    Ack,  // NLMSG_ERROR with code 0
    Malformed,  // a message header did not fit; the walk stopped there
};

struct WalkStatus {
    WalkResult result = WalkResult::More;
    int error = 0;
    bool interrupted = false;  // a message carried NLM_F_DUMP_INTR
};

// Walks a stream of netlink messages, calling fn for each data message. Control messages
// (NOOP, DONE, ERROR) end or skip as WalkResult says. When seq is not zero, messages of
// another sequence number (notifications, late replies) are skipped.
WalkStatus walkMessages(const void* data, size_t len, uint32_t seq,
                        const std::function<void(const nlmsghdr*)>& fn);

// Parses every message of a recorded dump that the parser accepts; others are skipped.
template <class Record>
std::vector<Record> parseAll(const std::vector<uint8_t>& stream,
                             bool (*parser)(const nlmsghdr*, Record&)) {
    std::vector<Record> out;
    walkMessages(stream.data(), stream.size(), 0, [&](const nlmsghdr* nlh) {
        Record r;
        if (parser(nlh, r)) {
            out.push_back(std::move(r));
        }
    });
    return out;
}

// Encoders: append one message to a stream. Used for requests and for recorded replies.
void appendRoute(std::vector<uint8_t>& stream, const Route& r, uint16_t type, uint16_t flags,
                 uint32_t seq = 0);
void appendNeighbour(std::vector<uint8_t>& stream, const Neighbour& n, uint16_t type,
                     uint16_t flags, uint32_t seq = 0);
void appendLink(std::vector<uint8_t>& stream, const Link& l, uint16_t type, uint16_t flags,
                uint32_t seq = 0);
void appendAddress(std::vector<uint8_t>& stream, const InterfaceAddress& a, uint16_t type,
                   uint16_t flags, uint32_t seq = 0);
// A dump request (NLM_F_REQUEST | NLM_F_DUMP) for RTM_GETROUTE, RTM_GETNEIGH, RTM_GETLINK
// or RTM_GETADDR with the given address family.
void appendDumpRequest(std::vector<uint8_t>& stream, uint16_t type, uint8_t family,
                       uint32_t seq);
void appendDone(std::vector<uint8_t>& stream, uint32_t seq = 0);
void appendError(std::vector<uint8_t>& stream, int error, uint32_t seq = 0);  // error > 0

// "aa:bb:cc:dd:ee:ff" for six bytes; other lengths give the bytes joined the same way.
std::string formatHardwareAddress(const std::vector<uint8_t>& bytes);

}  // namespace Netlink
