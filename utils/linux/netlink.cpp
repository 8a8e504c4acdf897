/*
 * Reads and writes rtnetlink messages for links, addresses, routes and neighbours using libmnl.
 * walkMessages steps through a received buffer, skips messages with other sequence numbers, stops
 * at DONE or ERROR, and passes each data message to a callback. The parse functions check the
 * fixed family header and each attribute's length before filling a plain record. The append
 * functions go the other way: each call builds one message in a Writer and appends its aligned
 * bytes to a stream, so several requests, or a reply ending in DONE or ERROR, can be joined
 * together. Encoders and parsers mirror each other, for example in the 32-bit table and flag
 * fields.
 */
#include "utils/linux/netlink.h"

#include <arpa/inet.h>
#include <libmnl/libmnl.h>
#include <linux/if.h>
#include <linux/if_link.h>
#include <linux/neighbour.h>
#include <linux/rtnetlink.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace Netlink {

namespace {

// Longest link-layer address accepted from IFLA_ADDRESS or NDA_LLADDR; getBytes refuses longer
// payloads.
constexpr size_t kMaxHardwareAddress = 32;

// Calls fn for each attribute in [begin, begin + len). False when an attribute does not fit
// or fn refuses one.
bool forEachAttr(const uint8_t* begin, size_t len, const std::function<bool(const nlattr*)>& fn) {
    size_t pos = 0;
    // pos never exceeds len, because the loop breaks once the aligned step reaches the end;
    // otherwise the unsigned len - pos would wrap. Example: with len 10 and one attribute of
    // length 6, pos steps to 8, and the remaining 2 bytes are fewer than a header and are ignored.
    while (len - pos >= sizeof(nlattr)) {
        const nlattr* attr = reinterpret_cast<const nlattr*>(begin + pos);
        // Rejects lengths below the 4-byte attribute header, which also keeps payloadLen from
        // underflowing, and lengths that run past the buffer.
        if (attr->nla_len < sizeof(nlattr) || attr->nla_len > len - pos) {
            return false;
        }
        if (!fn(attr)) {
            return false;
        }
        pos += MNL_ALIGN(attr->nla_len);
        if (pos >= len) {
            break;
        }
    }
    return true;
}

// Copies the fixed family header that follows the netlink header and walks the attributes
// after it.
template <class Hdr>
bool parseMessage(const nlmsghdr* nlh, Hdr& hdr, const std::function<bool(const nlattr*)>& fn) {
    // Attributes start at the aligned end of the family header: a 12-byte rtmsg after the 16-byte
    // netlink header puts them at offset 28.
    const size_t fixed = NLMSG_HDRLEN + MNL_ALIGN(sizeof(Hdr));
    if (nlh->nlmsg_len < NLMSG_HDRLEN + sizeof(Hdr)) {
        return false;
    }
    const uint8_t* base = reinterpret_cast<const uint8_t*>(nlh);
    // The header is copied out rather than cast, and before the attributes are walked, so the
    // callbacks can already read the family from hdr.
    std::memcpy(&hdr, base + NLMSG_HDRLEN, sizeof(Hdr));
    // A message with the family header and no attributes is valid.
    if (nlh->nlmsg_len <= fixed) {
        return true;
    }
    return forEachAttr(base + fixed, nlh->nlmsg_len - fixed, fn);
}

size_t payloadLen(const nlattr* a) { return a->nla_len - MNL_ATTR_HDRLEN; }
const uint8_t* payload(const nlattr* a) {
    return reinterpret_cast<const uint8_t*>(a) + MNL_ATTR_HDRLEN;
}

bool getU32(const nlattr* a, uint32_t& v) {
    if (payloadLen(a) != sizeof(uint32_t)) {
        return false;
    }
    std::memcpy(&v, payload(a), sizeof v);
    return true;
}

bool getU8(const nlattr* a, uint8_t& v) {
    if (payloadLen(a) < 1) {
        return false;
    }
    v = payload(a)[0];
    return true;
}

std::string getString(const nlattr* a) {
    const char* p = reinterpret_cast<const char*>(payload(a));
    // Stops at the first NUL or at the payload end, so an unterminated name is still bounded.
    return std::string(p, strnlen(p, payloadLen(a)));
}

size_t familyLength(uint8_t family) {
    // Any other family gives 0, which callers treat as unsupported.
    return family == AF_INET ? 4 : family == AF_INET6 ? 16 : 0;
}

// An address attribute of the message's family; false when its size does not match.
bool getAddress(const nlattr* a, uint8_t family, IpAddress& out) {
    const size_t n = familyLength(family);
    if (n == 0 || payloadLen(a) != n) {
        return false;
    }
    // out is reset first, so no bytes of an earlier address survive past the copied length.
    out = IpAddress{};
    out.family = family;
    std::memcpy(out.bytes, payload(a), n);
    return true;
}

bool getBytes(const nlattr* a, std::vector<uint8_t>& out) {
    if (payloadLen(a) > kMaxHardwareAddress) {
        return false;
    }
    out.assign(payload(a), payload(a) + payloadLen(a));
    return true;
}

// First next hop of RTA_MULTIPATH: fills gateway and oif when the route has none of its own.
bool parseMultipath(const nlattr* a, uint8_t family, Route& r) {
    const uint8_t* p = payload(a);
    const size_t len = payloadLen(a);
    // An empty multipath attribute is accepted; a nonzero payload too short for one next hop is
    // not.
    if (len < sizeof(rtnexthop)) {
        return len == 0;
    }
    rtnexthop nh;
    std::memcpy(&nh, p, sizeof nh);
    if (nh.rtnh_len < sizeof(rtnexthop) || nh.rtnh_len > len) {
        return false;
    }
    // Fills only what RTA_OIF and RTA_GATEWAY left unset, which is why parseRoute applies the
    // multipath attribute after its attribute walk.
    if (r.oif == 0) {
        r.oif = nh.rtnh_ifindex;
    }
    // Only the first next hop is read. Its nested attributes follow its own aligned header and are
    // bounded by rtnh_len, not by the whole payload.
    const size_t attrs = RTNH_ALIGN(sizeof(rtnexthop));
    if (nh.rtnh_len <= attrs) {
        return true;
    }
    IpAddress gw;
    bool ok = forEachAttr(p + attrs, nh.rtnh_len - attrs, [&](const nlattr* in) {
        if (mnl_attr_get_type(in) == RTA_GATEWAY) {
            return getAddress(in, family, gw);
        }
        return true;
    });
    // The gateway is copied only when the walk succeeded and the route had none; with no nested
    // RTA_GATEWAY, gw stays unset.
    if (ok && !r.gateway.isSet()) {
        r.gateway = gw;
    }
    return ok;
}

// Builds one message in a local buffer and appends it to the stream.
class Writer {
public:
    // The buffer is made of uint32_t so the message header it holds is suitably aligned; kSize
    // bytes is the most one message can grow to.
    Writer(uint16_t type, uint16_t flags, uint32_t seq) : buf_(kSize / sizeof(uint32_t)) {
        // libmnl zeroes the header and sets nlmsg_len to the header size; each later put grows
        // nlmsg_len.
        nlh_ = mnl_nlmsg_put_header(buf_.data());
        nlh_->nlmsg_type = type;
        nlh_->nlmsg_flags = flags;
        nlh_->nlmsg_seq = seq;
    }
    template <class Hdr>
    Hdr* header() {
        return static_cast<Hdr*>(mnl_nlmsg_put_extra_header(nlh_, sizeof(Hdr)));
    }
    void put(uint16_t type, const void* data, size_t len) {
        // The _check variants add nothing when the attribute would not fit within kSize bytes.
        mnl_attr_put_check(nlh_, kSize, type, len, data);
    }
    void putU32(uint16_t type, uint32_t v) { mnl_attr_put_u32_check(nlh_, kSize, type, v); }
    void putU8(uint16_t type, uint8_t v) { mnl_attr_put_u8_check(nlh_, kSize, type, v); }
    void putAddress(uint16_t type, const IpAddress& a) {
        // An unset address writes no attribute at all.
        if (a.isSet()) {
            put(type, a.bytes, a.length());
        }
    }
    void putString(uint16_t type, const std::string& s) {
        mnl_attr_put_strz_check(nlh_, kSize, type, s.c_str());
    }
    nlmsghdr* nlh() { return nlh_; }
    void appendTo(std::vector<uint8_t>& stream) {
        const uint8_t* p = reinterpret_cast<const uint8_t*>(nlh_);
        // The aligned length is copied, so the next message appended to the stream starts aligned.
        stream.insert(stream.end(), p, p + NLMSG_ALIGN(nlh_->nlmsg_len));
    }

private:
    static constexpr size_t kSize = 4096;
    std::vector<uint32_t> buf_;
    nlmsghdr* nlh_;
};

}  // namespace

// ---- IpAddress ----

IpAddress IpAddress::fromV4(const in_addr& a) {
    IpAddress r;
    r.family = AF_INET;
    std::memcpy(r.bytes, &a, 4);
    return r;
}

IpAddress IpAddress::fromV6(const in6_addr& a) {
    IpAddress r;
    r.family = AF_INET6;
    std::memcpy(r.bytes, &a, 16);
    return r;
}

IpAddress IpAddress::parse(const std::string& text) {
    IpAddress r;
    // IPv4 is tried first. When neither form parses, the bytes are zeroed and family is left as
    // constructed.
    if (inet_pton(AF_INET, text.c_str(), r.bytes) == 1) {
        r.family = AF_INET;
    } else if (inet_pton(AF_INET6, text.c_str(), r.bytes) == 1) {
        r.family = AF_INET6;
    } else {
        std::memset(r.bytes, 0, sizeof r.bytes);
    }
    return r;
}

size_t IpAddress::length() const { return familyLength(family); }

// An unset address is not zero; a set one is zero when every byte of its family length is zero.
bool IpAddress::isZero() const {
    if (!isSet()) {
        return false;
    }
    for (size_t i = 0; i < length(); ++i) {
        if (bytes[i] != 0) {
            return false;
        }
    }
    return true;
}

in_addr IpAddress::v4() const {
    in_addr a{};
    if (family == AF_INET) {
        std::memcpy(&a, bytes, 4);
    }
    return a;
}

in6_addr IpAddress::v6() const {
    in6_addr a{};
    if (family == AF_INET6) {
        std::memcpy(&a, bytes, 16);
    }
    return a;
}

std::string IpAddress::toString() const {
    char text[INET6_ADDRSTRLEN] = {};
    if (!isSet() || inet_ntop(family, bytes, text, sizeof text) == nullptr) {
        return std::string();
    }
    return text;
}

bool IpAddress::operator==(const IpAddress& o) const {
    // Only length() bytes are compared, so for a family other than IPv4 or IPv6, equal family
    // values alone make two addresses equal.
    return family == o.family && std::memcmp(bytes, o.bytes, length()) == 0;
}

// ---- records ----

bool Neighbour::isComplete() const {
    // Needs a link-layer address, and neither the incomplete nor the failed state bit may be set.
    return !lladdr.empty() && (state & (NUD_INCOMPLETE | NUD_FAILED)) == 0;
}

bool Link::isUp() const { return (flags & IFF_UP) != 0; }
bool Link::isRunning() const { return (flags & IFF_RUNNING) != 0; }
bool Link::isLoopback() const { return (flags & IFF_LOOPBACK) != 0; }

// ---- parsers ----

bool parseRoute(const nlmsghdr* nlh, Route& out) {
    if (nlh->nlmsg_type != RTM_NEWROUTE && nlh->nlmsg_type != RTM_DELROUTE) {
        return false;
    }
    rtmsg rtm;
    // out is reset first, so attributes missing from the message leave their fields at the
    // defaults.
    out = Route{};
    // Kept aside and applied last, after RTA_OIF and RTA_GATEWAY have been seen, whatever order
    // the attributes come in.
    const nlattr* multipath = nullptr;
    bool ok = parseMessage(nlh, rtm, [&](const nlattr* a) {
        switch (mnl_attr_get_type(a)) {
        case RTA_DST:
            return getAddress(a, rtm.rtm_family, out.dst);
        case RTA_GATEWAY:
            return getAddress(a, rtm.rtm_family, out.gateway);
        case RTA_PREFSRC:
            return getAddress(a, rtm.rtm_family, out.prefSrc);
        case RTA_OIF: {
            uint32_t v;
            if (!getU32(a, v)) return false;
            out.oif = static_cast<int>(v);
            return true;
        }
        case RTA_PRIORITY:
            return getU32(a, out.priority);
        case RTA_TABLE:
            return getU32(a, out.table);
        case RTA_MULTIPATH:
            multipath = a;
            return true;
        default:
            return true;
        }
    });
    if (!ok) {
        return false;
    }
    // Prefix lengths must fit the family: at most 32 bits for IPv4 and 128 for IPv6. Any other
    // family is rejected here.
    const size_t maxLen = familyLength(rtm.rtm_family) * 8;
    if (maxLen == 0 || rtm.rtm_dst_len > maxLen || rtm.rtm_src_len > maxLen) {
        return false;
    }
    out.family = rtm.rtm_family;
    out.dstLen = rtm.rtm_dst_len;
    out.srcLen = rtm.rtm_src_len;
    out.tos = rtm.rtm_tos;
    // RTA_TABLE carries the full 32-bit table id and wins; the 8-bit header field is used only
    // when the attribute is missing or zero.
    if (out.table == 0) {
        out.table = rtm.rtm_table;
    }
    out.protocol = rtm.rtm_protocol;
    out.scope = rtm.rtm_scope;
    out.type = rtm.rtm_type;
    out.flags = rtm.rtm_flags;
    if (multipath != nullptr && !parseMultipath(multipath, rtm.rtm_family, out)) {
        return false;
    }
    return true;
}

bool parseNeighbour(const nlmsghdr* nlh, Neighbour& out) {
    if (nlh->nlmsg_type != RTM_NEWNEIGH && nlh->nlmsg_type != RTM_DELNEIGH) {
        return false;
    }
    ndmsg ndm;
    out = Neighbour{};
    bool ok = parseMessage(nlh, ndm, [&](const nlattr* a) {
        switch (mnl_attr_get_type(a)) {
        case NDA_DST:
            return getAddress(a, ndm.ndm_family, out.dst);
        case NDA_LLADDR:
            return getBytes(a, out.lladdr);
        default:
            return true;
        }
    });
    if (!ok) {
        return false;
    }
    out.family = ndm.ndm_family;
    out.ifindex = ndm.ndm_ifindex;
    out.state = ndm.ndm_state;
    out.flags = ndm.ndm_flags;
    out.type = ndm.ndm_type;
    return true;
}

bool parseLink(const nlmsghdr* nlh, Link& out) {
    if (nlh->nlmsg_type != RTM_NEWLINK && nlh->nlmsg_type != RTM_DELLINK) {
        return false;
    }
    ifinfomsg ifi;
    out = Link{};
    bool ok = parseMessage(nlh, ifi, [&](const nlattr* a) {
        switch (mnl_attr_get_type(a)) {
        case IFLA_IFNAME:
            out.name = getString(a);
            return true;
        case IFLA_MTU:
            return getU32(a, out.mtu);
        case IFLA_ADDRESS:
            return getBytes(a, out.hwaddr);
        case IFLA_OPERSTATE:
            return getU8(a, out.operState);
        case IFLA_MASTER: {
            uint32_t v;
            if (!getU32(a, v)) return false;
            out.master = static_cast<int>(v);
            return true;
        }
        case IFLA_WIRELESS:
            out.wireless = true;
            return true;
        case IFLA_LINKINFO:
            // The link kind is nested inside IFLA_LINKINFO. Other nested attributes are skipped,
            // but a malformed nested attribute fails the whole message.
            return forEachAttr(payload(a), payloadLen(a), [&](const nlattr* in) {
                if (mnl_attr_get_type(in) == IFLA_INFO_KIND) {
                    out.kind = getString(in);
                }
                return true;
            });
        default:
            return true;
        }
    });
    if (!ok) {
        return false;
    }
    out.index = ifi.ifi_index;
    out.type = ifi.ifi_type;
    out.flags = ifi.ifi_flags;
    out.change = ifi.ifi_change;
    return true;
}

bool parseAddress(const nlmsghdr* nlh, InterfaceAddress& out) {
    if (nlh->nlmsg_type != RTM_NEWADDR && nlh->nlmsg_type != RTM_DELADDR) {
        return false;
    }
    ifaddrmsg ifa;
    out = InterfaceAddress{};
    IpAddress local;
    IpAddress address;
    uint32_t extFlags = 0;
    bool hasExtFlags = false;
    bool ok = parseMessage(nlh, ifa, [&](const nlattr* a) {
        switch (mnl_attr_get_type(a)) {
        case IFA_LOCAL:
            return getAddress(a, ifa.ifa_family, local);
        case IFA_ADDRESS:
            return getAddress(a, ifa.ifa_family, address);
        case IFA_BROADCAST:
            return getAddress(a, ifa.ifa_family, out.broadcast);
        case IFA_LABEL:
            out.label = getString(a);
            return true;
        case IFA_FLAGS:
            // The 32-bit IFA_FLAGS attribute supersedes the 8-bit header flags when present.
            hasExtFlags = true;
            return getU32(a, extFlags);
        default:
            return true;
        }
    });
    if (!ok) {
        return false;
    }
    const size_t maxLen = familyLength(ifa.ifa_family) * 8;
    if (maxLen == 0 || ifa.ifa_prefixlen > maxLen) {
        return false;
    }
    out.family = ifa.ifa_family;
    out.prefixLen = ifa.ifa_prefixlen;
    out.flags = hasExtFlags ? extFlags : ifa.ifa_flags;
    out.scope = ifa.ifa_scope;
    out.index = static_cast<int>(ifa.ifa_index);
    if (local.isSet()) {
        out.address = local;
        if (address.isSet() && address != local) {
            out.peer = address;
        }
    } else {
        out.address = address;
    }
    return true;
}

bool parseEvent(const nlmsghdr* nlh, Event& out) {
    // The type is set before parsing, so a failed parse still reports which kind of message it
    // was; neighbour and other types return false.
    out = Event{};
    switch (nlh->nlmsg_type) {
    case RTM_NEWLINK:
    case RTM_DELLINK:
        out.type = nlh->nlmsg_type == RTM_NEWLINK ? EventType::LinkNew : EventType::LinkDel;
        return parseLink(nlh, out.link);
    case RTM_NEWADDR:
    case RTM_DELADDR:
        out.type = nlh->nlmsg_type == RTM_NEWADDR ? EventType::AddressNew : EventType::AddressDel;
        return parseAddress(nlh, out.address);
    case RTM_NEWROUTE:
    case RTM_DELROUTE:
        out.type = nlh->nlmsg_type == RTM_NEWROUTE ? EventType::RouteNew : EventType::RouteDel;
        return parseRoute(nlh, out.route);
    default:
        return false;
    }
}

// ---- walking ----

WalkStatus walkMessages(const void* data, size_t len, uint32_t seq,
                        const std::function<void(const nlmsghdr*)>& fn) {
    WalkStatus status;
    // Message headers are read in place, so make sure they are aligned.
    std::vector<uint32_t> aligned;
    const uint8_t* p = static_cast<const uint8_t*>(data);
    // A copy is made only for misaligned input; len / 4 + 1 words always hold len bytes.
    if (len > 0 && reinterpret_cast<uintptr_t>(p) % alignof(nlmsghdr) != 0) {
        aligned.resize(len / sizeof(uint32_t) + 1);
        std::memcpy(aligned.data(), p, len);
        p = reinterpret_cast<const uint8_t*>(aligned.data());
    }
    size_t pos = 0;
    while (len - pos >= sizeof(nlmsghdr)) {
        const nlmsghdr* nlh = reinterpret_cast<const nlmsghdr*>(p + pos);
        if (nlh->nlmsg_len < sizeof(nlmsghdr) || nlh->nlmsg_len > len - pos) {
            status.result = WalkResult::Malformed;
            return status;
        }
        // A seq of 0 accepts every message; otherwise only messages that echo it are handled.
        if (seq != 0 && nlh->nlmsg_seq != seq) {
            // A notification, or a late reply to an earlier request on the same socket.
            pos += NLMSG_ALIGN(nlh->nlmsg_len);
            if (pos >= len) break;
            continue;
        }
        // An interrupted dump is flagged while the walk continues, so the caller still gets the
        // partial results.
        if (nlh->nlmsg_flags & NLM_F_DUMP_INTR) {
            status.interrupted = true;
        }
        switch (nlh->nlmsg_type) {
        case NLMSG_NOOP:
            break;
        case NLMSG_DONE:
            status.result = WalkResult::Done;
            return status;
        case NLMSG_ERROR: {
            if (nlh->nlmsg_len < NLMSG_HDRLEN + sizeof(nlmsgerr)) {
                status.result = WalkResult::Malformed;
                return status;
            }
            nlmsgerr err;
            std::memcpy(&err, p + pos + NLMSG_HDRLEN, sizeof err);
            // The kernel sends -errno; a code outside the errno range (INT_MIN cannot even be
            // negated) is reported as a protocol error.
            constexpr int kMaxErrno = 4095;
            // Example: an error field of -19 gives 19, and -5000 gives EPROTO.
            status.error = err.error >= -kMaxErrno && err.error <= kMaxErrno ? std::abs(err.error) : EPROTO;
            // An error message with code 0 is an acknowledgement; the walk ends on either kind.
            status.result = status.error == 0 ? WalkResult::Ack : WalkResult::Error;
            return status;
        }
        default:
            fn(nlh);
            break;
        }
        pos += NLMSG_ALIGN(nlh->nlmsg_len);
        if (pos >= len) {
            break;
        }
    }
    // Reached when the data ends without DONE or ERROR; result then stays as WalkStatus
    // initialises it.
    return status;
}

// ---- encoders ----

void appendRoute(std::vector<uint8_t>& stream, const Route& r, uint16_t type, uint16_t flags,
                 uint32_t seq) {
    Writer w(type, flags, seq);
    rtmsg* rtm = w.header<rtmsg>();
    rtm->rtm_family = r.family;
    rtm->rtm_dst_len = r.dstLen;
    rtm->rtm_src_len = r.srcLen;
    rtm->rtm_tos = r.tos;
    // Tables above 255 do not fit the 8-bit field, so the header gets RT_TABLE_COMPAT and
    // RTA_TABLE, which is always written, carries the real id. Example: table 1000 is sent as
    // RT_TABLE_COMPAT plus RTA_TABLE 1000.
    rtm->rtm_table = r.table < 256 ? static_cast<uint8_t>(r.table) : uint8_t{RT_TABLE_COMPAT};
    rtm->rtm_protocol = r.protocol;
    rtm->rtm_scope = r.scope;
    rtm->rtm_type = r.type;
    rtm->rtm_flags = r.flags;
    w.putU32(RTA_TABLE, r.table);
    w.putAddress(RTA_DST, r.dst);
    w.putAddress(RTA_GATEWAY, r.gateway);
    w.putAddress(RTA_PREFSRC, r.prefSrc);
    // A zero oif or priority means not set and is left out, just as parseRoute leaves them at 0
    // when absent.
    if (r.oif != 0) w.putU32(RTA_OIF, static_cast<uint32_t>(r.oif));
    if (r.priority != 0) w.putU32(RTA_PRIORITY, r.priority);
    w.appendTo(stream);
}

void appendNeighbour(std::vector<uint8_t>& stream, const Neighbour& n, uint16_t type,
                     uint16_t flags, uint32_t seq) {
    Writer w(type, flags, seq);
    ndmsg* ndm = w.header<ndmsg>();
    ndm->ndm_family = n.family;
    ndm->ndm_ifindex = n.ifindex;
    ndm->ndm_state = n.state;
    ndm->ndm_flags = n.flags;
    ndm->ndm_type = n.type;
    w.putAddress(NDA_DST, n.dst);
    if (!n.lladdr.empty()) w.put(NDA_LLADDR, n.lladdr.data(), n.lladdr.size());
    w.appendTo(stream);
}

void appendLink(std::vector<uint8_t>& stream, const Link& l, uint16_t type, uint16_t flags,
                uint32_t seq) {
    Writer w(type, flags, seq);
    ifinfomsg* ifi = w.header<ifinfomsg>();
    // Link messages carry no address family.
    ifi->ifi_family = AF_UNSPEC;
    ifi->ifi_type = l.type;
    ifi->ifi_index = l.index;
    ifi->ifi_flags = l.flags;
    ifi->ifi_change = l.change;
    if (!l.name.empty()) w.putString(IFLA_IFNAME, l.name);
    if (l.mtu != 0) w.putU32(IFLA_MTU, l.mtu);
    if (!l.hwaddr.empty()) w.put(IFLA_ADDRESS, l.hwaddr.data(), l.hwaddr.size());
    if (l.operState != 0) w.putU8(IFLA_OPERSTATE, l.operState);
    if (l.master != 0) w.putU32(IFLA_MASTER, static_cast<uint32_t>(l.master));
    if (!l.kind.empty()) {
        // The kind goes inside an IFLA_LINKINFO nest, mirroring how parseLink reads it.
        nlattr* nest = mnl_attr_nest_start(w.nlh(), IFLA_LINKINFO);
        w.putString(IFLA_INFO_KIND, l.kind);
        mnl_attr_nest_end(w.nlh(), nest);
    }
    w.appendTo(stream);
}

void appendAddress(std::vector<uint8_t>& stream, const InterfaceAddress& a, uint16_t type,
                   uint16_t flags, uint32_t seq) {
    Writer w(type, flags, seq);
    ifaddrmsg* ifa = w.header<ifaddrmsg>();
    ifa->ifa_family = a.family;
    ifa->ifa_prefixlen = a.prefixLen;
    // The header holds only the low 8 flag bits, and IFA_FLAGS is added only when higher bits are
    // set. Example: flags 0x180 send 0x80 in the header and 0x180 in the attribute.
    ifa->ifa_flags = static_cast<uint8_t>(a.flags & 0xff);
    ifa->ifa_scope = a.scope;
    ifa->ifa_index = static_cast<uint32_t>(a.index);
    w.putAddress(IFA_LOCAL, a.address);
    // IFA_ADDRESS carries the peer when there is one and otherwise repeats the local address, the
    // inverse of parseAddress.
    w.putAddress(IFA_ADDRESS, a.peer.isSet() ? a.peer : a.address);
    w.putAddress(IFA_BROADCAST, a.broadcast);
    if (!a.label.empty()) w.putString(IFA_LABEL, a.label);
    if (a.flags > 0xff) w.putU32(IFA_FLAGS, a.flags);
    w.appendTo(stream);
}

void appendDumpRequest(std::vector<uint8_t>& stream, uint16_t type, uint8_t family,
                       uint32_t seq) {
    Writer w(type, NLM_F_REQUEST | NLM_F_DUMP, seq);
    // Each dump type needs its own family header; any other type, such as RTM_GETROUTE, gets an
    // rtmsg.
    switch (type) {
    case RTM_GETLINK:
        w.header<ifinfomsg>()->ifi_family = family;
        break;
    case RTM_GETADDR:
        w.header<ifaddrmsg>()->ifa_family = family;
        break;
    case RTM_GETNEIGH:
        w.header<ndmsg>()->ndm_family = family;
        break;
    default:
        w.header<rtmsg>()->rtm_family = family;
        break;
    }
    w.appendTo(stream);
}

void appendDone(std::vector<uint8_t>& stream, uint32_t seq) {
    Writer w(NLMSG_DONE, NLM_F_MULTI, seq);
    *static_cast<int*>(mnl_nlmsg_put_extra_header(w.nlh(), sizeof(int))) = 0;
    w.appendTo(stream);
}

void appendError(std::vector<uint8_t>& stream, int error, uint32_t seq) {
    Writer w(NLMSG_ERROR, 0, seq);
    nlmsgerr* err = w.header<nlmsgerr>();
    // The error is stored negated, in the kernel's -errno form; an error of 0 produces what
    // walkMessages reports as an Ack.
    err->error = -error;
    w.appendTo(stream);
}

std::string formatHardwareAddress(const std::vector<uint8_t>& bytes) {
    std::string out;
    char part[4];
    for (size_t i = 0; i < bytes.size(); ++i) {
        // part holds ":xx" plus its terminator. Example: bytes {0x00, 0x1a, 0xff} give "00:1a:ff",
        // and an empty vector gives "".
        std::snprintf(part, sizeof part, i == 0 ? "%02x" : ":%02x", bytes[i]);
        out += part;
    }
    return out;
}

}  // namespace Netlink
