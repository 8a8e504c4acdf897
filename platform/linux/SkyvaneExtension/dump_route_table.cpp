/*
 * Reads the routing table through an IDumpSource and keeps only main-table IPv4 and IPv6 routes.
 * It either counts those whose destination is zero or unset, or logs each one as a padded text
 * line between begin and end markers. Each public operation has an overload that builds a
 * DefaultDumpSource, so a caller can pass its own source instead.
 */
#include "platform/linux/SkyvaneExtension/dump_route_table.h"

#include <linux/rtnetlink.h>
#include <sys/socket.h>

#include <cerrno>
#include <iomanip>
#include <sstream>
#include <string>
#include <vector>

#include "utils/ip_addr.h"
#include "utils/linux/netlink.h"
#include "utils/linux/netlink_socket.h"
#include "utils/log.h"

static LogSource logger("dump_route_table", nullptr);

namespace {

// The main-table IPv4 and IPv6 routes in dump order. A message that does not parse ends the
// walk; the routes before it are kept. False when the table cannot be read.
bool readTable(Netlink::IDumpSource& source, std::vector<Netlink::Route>& out) {
    std::vector<uint8_t> replies;
    if (!source.dump(RTM_GETROUTE, AF_UNSPEC, replies)) {
        const int error = errno;
        TLOG(logger, LL_ERROR, "failed to obtain the routing table (" << -error << ")");
        return false;
    }
    bool ended = false;
    // The callback cannot end the walk itself, so ended turns every message after a malformed one
    // into a no-op.
    Netlink::walkMessages(replies.data(), replies.size(), 0, [&](const nlmsghdr* nlh) {
        if (ended) return;
        Netlink::Route r;
        if (!Netlink::parseRoute(nlh, r)) {
            TLOG(logger, LL_WARN, "malformed routing message, the rest of the table is skipped");
            ended = true;
            return;
        }
        if ((r.family == AF_INET || r.family == AF_INET6) && r.table == RT_TABLE_MAIN) out.push_back(r);
    });
    return true;
}

// A route with no destination set counts as a default route, just like an explicit all-zero
// address.
bool destinationIsZero(const Netlink::Route& r) { return !r.dst.isSet() || r.dst.isZero(); }

std::string padded(const std::string& text, int width) {
    std::ostringstream os;
    os << std::left << std::setw(width) << text;
    return os.str();
}

std::string formatAddress(uint8_t family, const uint8_t* bytes) {
    if (family == AF_INET) return padded(Ipv4Addr(bytes, 4, 32).to_string(false), 16);
    return padded(Ipv6Addr(bytes, 16, 128).to_string(false), 46);
}

std::string formatLine(const Netlink::Route& r) {
    const size_t len = r.family == AF_INET ? 4 : 16;
    const unsigned full = r.family == AF_INET ? 32 : 128;
    // dst stays all zeros when the destination is unset or of the other family, so a default route
    // prints as the zero address of its family.
    uint8_t dst[16] = {};
    if (r.dst.isSet() && r.dst.family == r.family) std::copy(r.dst.bytes, r.dst.bytes + len, dst);

    std::string line = r.family == AF_INET ? "INET" : "INET6";
    line += " - ";
    line += " " + formatAddress(r.family, dst) + "  ";
    // With no same-family gateway, the column falls back to the output interface index (oif 3
    // gives "link#3"). With neither, the column is left out.
    if (r.gateway.isSet() && r.gateway.family == r.family)
        line += "gw " + formatAddress(r.family, r.gateway.bytes) + "  ";
    else if (r.oif > 0)
        line += "gw " + padded("link#" + std::to_string(r.oif), 32) + "  ";
    // The mask column appears only for prefixes shorter than the full length: an IPv4 route with
    // dstLen 24 gets one, and a /32 host route does not.
    if (r.dstLen < full) {
        std::string mask = r.family == AF_INET ? Ipv4Addr::prefix_to_mask(r.dstLen).to_string(false)
                                               : Ipv6Addr::prefix_to_mask(r.dstLen).to_string(false);
        line += "mask " + padded(mask, r.family == AF_INET ? 16 : 46) + "  ";
    }
    return line;
}

}  // namespace

unsigned countIpv4AndIpv6DefaultRoutes(Netlink::IDumpSource& source) {
    std::vector<Netlink::Route> routes;
    // A read failure gives 0, the same as a readable table with no default routes.
    if (!readTable(source, routes)) return 0;
    unsigned count = 0;
    for (const auto& r : routes)
        if (destinationIsZero(r)) ++count;
    return count;
}

unsigned countIpv4AndIpv6DefaultRoutes() {
    Netlink::DefaultDumpSource source;
    return countIpv4AndIpv6DefaultRoutes(source);
}

void dump_route_table(Netlink::IDumpSource& source) {
    TLOG(logger, LL_INFO, "-------------- Route Table (begin) ----------------------");
    std::vector<Netlink::Route> routes;
    if (!readTable(source, routes)) return;
    // The level check skips formatting every route when INFO lines would not be written anyway.
    if (logger.getLogLevel() >= LL_INFO) {
        for (const auto& r : routes) TLOG(logger, LL_INFO, formatLine(r));
    }
    TLOG(logger, LL_INFO, "-------------- Route Table  (end)  ----------------------");
}

void dump_route_table() {
    Netlink::DefaultDumpSource source;
    dump_route_table(source);
}
