/*
 * Turns tunnel network settings into rtnetlink requests and removes the routes tagged with
 * kTunnelRouteProtocol again. NetworkSettings::apply finds the device index and the host's default
 * route. buildSettingsRequests checks every setting and builds link, address and route messages in
 * that order. apply then removes addresses the settings no longer keep, sends link and addresses,
 * deletes our stale routes (buildOwnRouteRemovals against desiredRoutes), adds the new routes and
 * hands DNS to the configurator. ResolverDnsConfigurator drives resolvectl when systemd-resolved
 * serves this network namespace, and otherwise only records the servers.
 */
#include "platform/linux/system/network_settings.h"

#include <arpa/inet.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>

#include "utils/exec.h"
#include "utils/ip_addr.h"
#include "utils/log.h"
#include "utils/linux/netlink_socket.h"

static LogSource logger("NetworkSettings", nullptr);

namespace {

// Dotted address and mask text to address and prefix length; false for anything else,
// including a mask whose bits are not contiguous.
bool parseAddressAndMask(const std::string& address, const std::string& mask, in_addr& out,
                         uint8_t& prefix) {
    in_addr m{};
    if (inet_pton(AF_INET, address.c_str(), &out) != 1) return false;
    if (inet_pton(AF_INET, mask.c_str(), &m) != 1) return false;
    uint32_t bits = ntohl(m.s_addr);
    uint8_t n = 0;
    while (n < 32 && (bits & (0x80000000u >> n)) != 0) ++n;
    // The n < 32 test keeps the shift defined, since shifting a 32-bit value by 32 is undefined;
    // an all-ones mask gives prefix 32.
    if (n < 32 && (bits << n) != 0) return false;
    prefix = n;
    return true;
}

in_addr networkOf(in_addr address, uint8_t prefix) {
    uint32_t maskBits = prefix == 0 ? 0 : (0xffffffffu << (32 - prefix));
    in_addr r{};
    r.s_addr = htonl(ntohl(address.s_addr) & maskBits);
    return r;
}

// A main-table unicast route to dst's network, tagged with kTunnelRouteProtocol so later runs find
// it as one of theirs to remove.
Netlink::Route ownRoute(in_addr dst, uint8_t prefix) {
    Netlink::Route r;
    r.family = AF_INET;
    r.dstLen = prefix;
    r.table = RT_TABLE_MAIN;
    r.protocol = kTunnelRouteProtocol;
    r.type = RTN_UNICAST;
    r.dst = Netlink::IpAddress::fromV4(networkOf(dst, prefix));
    return r;
}

Netlink::Route deviceRoute(in_addr dst, uint8_t prefix, int ifindex) {
    Netlink::Route r = ownRoute(dst, prefix);
    r.scope = RT_SCOPE_LINK;
    r.oif = ifindex;
    return r;
}

// Protocol, scope, type and priority are not compared, and the destination is ignored when dstLen
// is 0.
bool sameRoute(const Netlink::Route& a, const Netlink::Route& b) {
    return a.family == b.family && a.dstLen == b.dstLen && a.table == b.table && a.oif == b.oif &&
           a.gateway == b.gateway && (a.dstLen == 0 || a.dst == b.dst);
}

// desiredRoutes silently skips routes that do not parse, so this check is what turns such a route
// into a refusal.
bool routesValid(const std::vector<TunnelIPv4Route>& routes, std::string& error) {
    for (const TunnelIPv4Route& route : routes) {
        in_addr a{};
        uint8_t p = 0;
        if (!parseAddressAndMask(route.destination, route.subnetMask, a, p)) {
            error = "route " + route.destination + "/" + route.subnetMask + " is not an IPv4 route";
            return false;
        }
    }
    return true;
}

// Whether this thread is in the network namespace of PID 1 (the one the resolver service serves).
bool inHostNamespace() {
    // Two namespace files name the same namespace when both inode and device match; a failed stat
    // counts as a different namespace.
    struct stat self {}, host {};
    if (stat("/proc/thread-self/ns/net", &self) != 0) return false;
    if (stat("/proc/1/ns/net", &host) != 0) return false;
    return self.st_ino == host.st_ino && self.st_dev == host.st_dev;
}

std::string joined(const std::vector<std::string>& items) {
    std::string out;
    for (const std::string& s : items) {
        if (!out.empty()) out += " ";
        out += s;
    }
    return out;
}

}  // namespace

// Included routes go on the tunnel device with link scope, and routes that do not parse are
// skipped. Without IPv4 settings the list is empty.
std::vector<Netlink::Route> desiredRoutes(const TunnelNetworkSettings& settings, int ifindex,
                                          const Netlink::Route* physicalDefault) {
    std::vector<Netlink::Route> routes;
    if (!settings.ipv4Settings) return routes;
    const TunnelIPv4Settings& v4 = *settings.ipv4Settings;
    for (const TunnelIPv4Route& route : v4.includedRoutes) {
        in_addr dst{};
        uint8_t prefix = 0;
        if (!parseAddressAndMask(route.destination, route.subnetMask, dst, prefix)) continue;
        if (prefix == 0) {
            // The default route as two halves, so the physical default route stays in place.
            in_addr low{}, high{};
            // Each /1 is more specific than a /0, so lookups take the tunnel while the physical
            // default is still there for excluded routes.
            low.s_addr = htonl(0x00000000u);
            high.s_addr = htonl(0x80000000u);
            routes.push_back(deviceRoute(low, 1, ifindex));
            routes.push_back(deviceRoute(high, 1, ifindex));
        } else {
            routes.push_back(deviceRoute(dst, prefix, ifindex));
        }
    }
    // Excluded routes need the physical default's device; without it they are dropped, and apply
    // logs a warning for that.
    if (v4.excludedRoutes && physicalDefault != nullptr) {
        for (const TunnelIPv4Route& route : *v4.excludedRoutes) {
            in_addr dst{};
            uint8_t prefix = 0;
            if (!parseAddressAndMask(route.destination, route.subnetMask, dst, prefix)) continue;
            Netlink::Route r = ownRoute(dst, prefix);
            r.oif = physicalDefault->oif;
            // With a non-zero gateway the route goes through it at universe scope; without one, it
            // is a link-scope route on that device.
            if (physicalDefault->gateway.isSet() && !physicalDefault->gateway.isZero()) {
                r.gateway = physicalDefault->gateway;
                r.scope = RT_SCOPE_UNIVERSE;
            } else {
                r.scope = RT_SCOPE_LINK;
            }
            routes.push_back(r);
        }
    }
    return routes;
}

// Every check runs before the first message is built, so on false requests stays empty. On true it
// holds one link request, then one per IPv4 address, then one per desired route.
// NetworkSettings::apply relies on that layout when it computes firstRoute.
bool buildSettingsRequests(const TunnelNetworkSettings& settings, int ifindex,
                           const Netlink::Route* physicalDefault,
                           std::vector<std::vector<uint8_t>>& requests, std::string& error) {
    requests.clear();
    if (ifindex <= 0) {
        error = "no tunnel device";
        return false;
    }
    Netlink::Link link;
    link.index = ifindex;
    link.flags = IFF_UP;
    link.change = IFF_UP;
    // An absent or zero MTU leaves the device's MTU as it is; otherwise it must lie in 68..65535.
    if (settings.mtu && *settings.mtu != 0) {
        if (*settings.mtu < 68 || *settings.mtu > 65535) {
            error = "MTU " + std::to_string(*settings.mtu) + " is out of range";
            return false;
        }
        link.mtu = *settings.mtu;
    }
    std::vector<Netlink::InterfaceAddress> addresses;
    if (settings.ipv4Settings) {
        const TunnelIPv4Settings& v4 = *settings.ipv4Settings;
        // Addresses and masks pair up by index, so unequal lengths are refused rather than
        // truncated.
        if (v4.addresses.size() != v4.subnetMasks.size()) {
            error = "IPv4 addresses and subnet masks differ in number";
            return false;
        }
        for (size_t i = 0; i < v4.addresses.size(); ++i) {
            in_addr a{};
            uint8_t prefix = 0;
            if (!parseAddressAndMask(v4.addresses[i], v4.subnetMasks[i], a, prefix)) {
                error = "IPv4 address " + v4.addresses[i] + " mask " + v4.subnetMasks[i] + " is not usable";
                return false;
            }
            Netlink::InterfaceAddress ia;
            ia.family = AF_INET;
            ia.prefixLen = prefix;
            ia.index = ifindex;
            ia.address = Netlink::IpAddress::fromV4(a);
            addresses.push_back(ia);
        }
        if (!routesValid(v4.includedRoutes, error)) return false;
        if (v4.excludedRoutes && !routesValid(*v4.excludedRoutes, error)) return false;
    }
    std::vector<uint8_t> message;
    Netlink::appendLink(message, link, RTM_NEWLINK, NLM_F_REQUEST);
    requests.push_back(std::move(message));
    for (const Netlink::InterfaceAddress& ia : addresses) {
        message.clear();
        // CREATE with REPLACE lets a repeated apply overwrite an existing entry instead of
        // failing.
        Netlink::appendAddress(message, ia, RTM_NEWADDR, NLM_F_REQUEST | NLM_F_CREATE | NLM_F_REPLACE);
        requests.push_back(std::move(message));
    }
    for (const Netlink::Route& r : desiredRoutes(settings, ifindex, physicalDefault)) {
        message.clear();
        Netlink::appendRoute(message, r, RTM_NEWROUTE, NLM_F_REQUEST | NLM_F_CREATE | NLM_F_REPLACE);
        requests.push_back(std::move(message));
    }
    return true;
}

std::vector<std::vector<uint8_t>> buildOwnRouteRemovals(const std::vector<Netlink::Route>& routes,
                                                        const std::vector<Netlink::Route>& keep) {
    std::vector<std::vector<uint8_t>> out;
    for (const Netlink::Route& r : routes) {
        if (r.protocol != kTunnelRouteProtocol) continue;
        bool kept = false;
        for (const Netlink::Route& k : keep) {
            if (sameRoute(r, k)) {
                kept = true;
                break;
            }
        }
        if (kept) continue;
        // The deletion copies the dumped route's fields, including priority and gateway, but its
        // scope is RT_SCOPE_NOWHERE rather than the dumped one.
        Netlink::Route del;
        del.family = r.family;
        del.dstLen = r.dstLen;
        del.table = r.table;
        del.protocol = r.protocol;
        del.scope = RT_SCOPE_NOWHERE;
        del.type = r.type;
        del.dst = r.dst;
        del.gateway = r.gateway;
        del.oif = r.oif;
        del.priority = r.priority;
        std::vector<uint8_t> message;
        Netlink::appendRoute(message, del, RTM_DELROUTE, NLM_F_REQUEST);
        out.push_back(std::move(message));
    }
    return out;
}

// ---- ResolverDnsConfigurator ----

bool ResolverDnsConfigurator::resolverServiceRuns() {
    // The socket file can exist while this thread is in another network namespace, so both
    // conditions are required.
    return access("/run/systemd/resolve/io.systemd.Resolve", F_OK) == 0 && inHostNamespace();
}

bool ResolverDnsConfigurator::apply(const std::string& ifname, const TunnelDNSSettings& dns) {
    // The servers are recorded and the flag cleared first, so after a resolvectl failure the flag
    // stays false and revert makes no resolvectl call.
    recorded_ = dns.servers;
    appliedToResolver_ = false;
    if (!resolverServiceRuns()) {
        TLOG(logger, LL_NOTICE, "no resolver service: DNS servers for " << ifname << " recorded: "
                                                                         << joined(dns.servers));
        return true;
    }
    std::vector<std::string> args = {"resolvectl", "dns", ifname};
    args.insert(args.end(), dns.servers.begin(), dns.servers.end());
    std::string output;
    if (execArgv(args, output) != 0) {
        TLOG(logger, LL_ERROR, "resolvectl dns failed: " << output);
        return false;
    }
    std::vector<std::string> domains = {"resolvectl", "domain", ifname};
    // An empty match list gives "~.", so this link takes every lookup; otherwise each domain
    // becomes a routing-only "~domain".
    if (dns.matchDomains.empty()) {
        domains.push_back("~.");
    } else {
        for (const std::string& d : dns.matchDomains) domains.push_back("~" + d);
    }
    if (execArgv(domains, output) != 0) {
        TLOG(logger, LL_ERROR, "resolvectl domain failed: " << output);
        return false;
    }
    appliedToResolver_ = true;
    TLOG(logger, LL_INFO, "DNS servers for " << ifname << " given to the resolver service: " << joined(dns.servers));
    return true;
}

void ResolverDnsConfigurator::revert(const std::string& ifname) {
    // Skipped when nothing was given to the resolver or it no longer runs; the exit status of
    // resolvectl revert is not checked.
    if (appliedToResolver_ && resolverServiceRuns()) {
        std::string output;
        execArgv({"resolvectl", "revert", ifname}, output);
    }
    appliedToResolver_ = false;
    recorded_.clear();
}

// ---- NetworkSettings ----

NetworkSettings::NetworkSettings(std::shared_ptr<IDnsConfigurator> dns)
    : dns_(dns ? std::move(dns) : std::make_shared<ResolverDnsConfigurator>()) {}

int NetworkSettings::apply(const std::string& ifname, const TunnelNetworkSettings& settings) {
    // if_nametoindex gives 0 for an unknown name, which is returned as ENODEV before any socket is
    // opened.
    int ifindex = static_cast<int>(if_nametoindex(ifname.c_str()));
    if (ifindex == 0) {
        TLOG(logger, LL_ERROR, "tunnel device " << ifname << " does not exist");
        return ENODEV;
    }
    Netlink::Socket socket;
    // When errno is 0 after a failure, EIO is returned, so a failure is never reported as 0.
    if (!socket.open()) return errno ? errno : EIO;
    std::vector<Netlink::Route> routes;
    if (!Netlink::dumpRoutes(socket, AF_INET, routes)) return errno ? errno : EIO;
    Netlink::Route physical;
    bool havePhysical = false;
    {
        std::vector<Netlink::Route> candidates;
        // Routes already on the tunnel device are left out, so none of them can be taken for the
        // physical default.
        for (const Netlink::Route& r : routes) {
            if (r.oif != ifindex) candidates.push_back(r);
        }
        havePhysical = Netlink::findDefaultRoute(candidates, AF_INET, physical);
    }
    if (!havePhysical && settings.ipv4Settings && settings.ipv4Settings->excludedRoutes) {
        TLOG(logger, LL_WARN, "no physical default route: excluded routes not added");
    }
    std::vector<std::vector<uint8_t>> requests;
    std::string error;
    if (!buildSettingsRequests(settings, ifindex, havePhysical ? &physical : nullptr, requests, error)) {
        TLOG(logger, LL_ERROR, "tunnel settings refused: " << error);
        return EINVAL;
    }
    // Addresses of the device that the new settings do not keep go first.
    std::vector<Netlink::InterfaceAddress> current;
    // An address is kept only when it equals one of the new addresses with the same prefix. The
    // masks can be indexed safely because buildSettingsRequests has already refused unequal
    // lengths. With no IPv4 settings, or when the dump fails, no address is removed.
    if (Netlink::dumpAddresses(socket, AF_INET, current) && settings.ipv4Settings) {
        for (const Netlink::InterfaceAddress& ia : current) {
            if (ia.index != ifindex) continue;
            bool keep = false;
            const TunnelIPv4Settings& v4 = *settings.ipv4Settings;
            for (size_t i = 0; i < v4.addresses.size(); ++i) {
                if (ia.address == Netlink::IpAddress::parse(v4.addresses[i]) &&
                    ia.prefixLen == Ipv4Addr::mask_to_prefix(v4.subnetMasks[i])) {
                    keep = true;
                }
            }
            if (keep) continue;
            std::vector<uint8_t> del;
            Netlink::appendAddress(del, ia, RTM_DELADDR, NLM_F_REQUEST);
            int rc = socket.request(del);
            // EADDRNOTAVAIL means the address is already gone; other failures are logged but do
            // not stop the apply.
            if (rc != 0 && rc != EADDRNOTAVAIL) {
                TLOG(logger, LL_ERROR, "removing address " << ia.address.toString() << " failed: " << getErrnoString(rc));
            }
        }
    }
    // Link, addresses, then our stale routes out, then the routes in.
    size_t firstRoute = 1 + (settings.ipv4Settings ? settings.ipv4Settings->addresses.size() : 0);
    // Request 0 is the link and the next addresses.size() are addresses. With two addresses
    // firstRoute is 3, so requests 0..2 are sent here and routes start at index 3.
    for (size_t i = 0; i < requests.size() && i < firstRoute; ++i) {
        int rc = socket.request(requests[i]);
        if (rc != 0) {
            TLOG(logger, LL_ERROR, "tunnel device set-up step " << i << " failed: " << getErrnoString(rc));
            return rc;
        }
    }
    if (!settings.hasIPv6Settings) {
        // If the sysctl file cannot be opened, nothing is written and the apply goes on.
        std::ofstream disable("/proc/sys/net/ipv6/conf/" + ifname + "/disable_ipv6");
        if (disable) disable << "1\n";
    }
    // Our stale routes go before the new ones are added, and routes the new settings keep are not
    // deleted. ESRCH (already gone) is ignored, and other failures only warn.
    for (auto& del : buildOwnRouteRemovals(routes, desiredRoutes(settings, ifindex, havePhysical ? &physical : nullptr))) {
        int rc = socket.request(del);
        if (rc != 0 && rc != ESRCH) {
            TLOG(logger, LL_WARN, "removing a stale tunnel route failed: " << getErrnoString(rc));
        }
    }
    // The first refused route stops the apply with its errno; routes added before it stay in
    // place.
    for (size_t i = firstRoute; i < requests.size(); ++i) {
        int rc = socket.request(requests[i]);
        if (rc != 0) {
            TLOG(logger, LL_ERROR, "adding tunnel route " << (i - firstRoute) << " failed: " << getErrnoString(rc));
            return rc;
        }
    }
    // A DNS refusal only warns: the routes stay in place and 0 is still returned.
    if (settings.dnsSettings && !dns_->apply(ifname, *settings.dnsSettings)) {
        TLOG(logger, LL_WARN, "DNS settings not taken by the resolver service");
    }
    TLOG(logger, LL_INFO, "tunnel settings applied to " << ifname);
    return 0;
}

int NetworkSettings::removeAll(const std::string& ifname) {
    dns_->revert(ifname);
    Netlink::Socket socket;
    if (!socket.open()) return errno ? errno : EIO;
    std::vector<Netlink::Route> routes;
    if (!Netlink::dumpRoutes(socket, AF_INET, routes)) return errno ? errno : EIO;
    int result = 0;
    size_t removed = 0;
    // With an empty keep list every route tagged with our protocol is deleted. result keeps the
    // first error other than ESRCH, while the loop still tries the remaining routes.
    for (auto& del : buildOwnRouteRemovals(routes)) {
        int rc = socket.request(del);
        if (rc == 0) {
            ++removed;
        } else if (rc != ESRCH && result == 0) {
            result = rc;
        }
    }
    TLOG(logger, LL_INFO, "removed " << removed << " tunnel routes");
    return result;
}
