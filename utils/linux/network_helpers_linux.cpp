/*
 * Reads host facts on Linux: the host name from gethostname, the primary and first active
 * interface from rtnetlink route, link and address dumps, and IPv6 name servers from a resolver
 * file. Each netlink routine takes an IDumpSource so its dumps can come from any source; the
 * overloads without one build a DefaultDumpSource and delegate. findPrimaryService is layered on
 * findPrimaryInterface, which turns the chosen route's output index into a name through the link
 * dump.
 */
#include "utils/linux/network_helpers_linux.h"

#include <arpa/inet.h>
#include <linux/if_arp.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

#include "utils/exception.h"
#include "utils/linux/netlink.h"
#include "utils/linux/netlink_socket.h"
#include "utils/log.h"

static LogSource logger("network_helpers_mac", nullptr);

const char* const kTunnelDeviceName = "skyvane0";

bool GetLocalHostName(std::string& name) {
    char buf[HOST_NAME_MAX + 1] = {};
    // Passing one byte less than the zero-filled buffer keeps a terminating NUL even when the name
    // is truncated; an empty name counts as failure.
    if (::gethostname(buf, sizeof buf - 1) != 0 || buf[0] == '\0') {
        TLOG(logger, LL_ERROR, "localHostName is NULL. System call to obtain local host name failed.");
        return false;
    }
    name = buf;
    return true;
}

bool GetMdnsAdvertisedName(std::string& name) { return GetLocalHostName(name); }

bool GetComputerName(char* buffer, size_t size) {
    std::string name;
    char buf[HOST_NAME_MAX + 1] = {};
    if (::gethostname(buf, sizeof buf - 1) != 0 || buf[0] == '\0') {
        TLOG(logger, LL_ERROR, "Computer Name is NULL. System call to obtain local host name failed.");
        return false;
    }
    name = buf;
    // The copy needs name.size() + 1 bytes for the NUL, so a 5-character name needs size of at
    // least 6; otherwise nothing is written.
    if (buffer == nullptr || name.size() >= size) {
        return false;
    }
    std::memcpy(buffer, name.c_str(), name.size() + 1);
    return true;
}

void findPrimaryInterface(std::string& ifname, Netlink::IDumpSource& source) {
    std::vector<Netlink::Route> routes;
    if (!Netlink::dumpRoutes(source, AF_INET, routes)) {
        TLOG(logger, LL_ERROR, "route dump failed: " << getErrnoString(errno));
        return;
    }
    // The route that gives the default gateway, else any default route.
    std::vector<Netlink::Route> gatewayed;
    // Routes with an IPv4 gateway are searched first, so a default route through a gateway wins
    // over one without; the full list is only the fallback.
    for (const Netlink::Route& r : routes) {
        if (r.gateway.family == AF_INET) gatewayed.push_back(r);
    }
    Netlink::Route best;
    if (!Netlink::findDefaultRoute(gatewayed, AF_INET, best) &&
        !Netlink::findDefaultRoute(routes, AF_INET, best)) {
        return;
    }
    // An output index of 0 names no interface, so there is nothing to match in the link dump.
    if (best.oif == 0) {
        return;
    }
    std::vector<Netlink::Link> links;
    if (!Netlink::dumpLinks(source, links)) {
        TLOG(logger, LL_ERROR, "link dump failed: " << getErrnoString(errno));
        return;
    }
    for (const Netlink::Link& l : links) {
        if (l.index == best.oif && !l.name.empty()) {
            ifname = l.name;
            return;
        }
    }
}

void findPrimaryInterface(std::string& ifname) {
    Netlink::DefaultDumpSource source;
    findPrimaryInterface(ifname, source);
}

void findPrimaryService(std::string& name, std::string& serviceId) {
    std::string ifname;
    findPrimaryInterface(ifname);
    if (ifname.empty()) {
        return;
    }
    serviceId = ifname;
    name = ifname;
    TLOG(logger, LL_DEBUG, "Primary Interface Found: " << name);
}

bool findActiveInterface(std::string& ifname, Ipv4Addr& address, Netlink::IDumpSource& source) {
    std::vector<Netlink::Link> links;
    std::vector<Netlink::InterfaceAddress> addresses;
    if (!Netlink::dumpLinks(source, links) ||
        !Netlink::dumpAddresses(source, AF_INET, addresses)) {
        TLOG(logger, LL_ERROR, "interface dump failed: " << getErrnoString(errno));
        return false;
    }
    for (const Netlink::Link& link : links) {
        TLOG(logger, LL_NOTICE, link.name);
        // Down, non-running, loopback and non-Ethernet links and the tunnel device are skipped;
        // the first remaining link with an IPv4 address ends the search.
        if (!link.isUp() || !link.isRunning() || link.isLoopback() ||
            link.type != ARPHRD_ETHER || link.name == kTunnelDeviceName) {
            continue;
        }
        std::vector<const Netlink::InterfaceAddress*> mine;
        for (const Netlink::InterfaceAddress& a : addresses) {
            if (a.index == link.index && a.address.family == AF_INET) {
                mine.push_back(&a);
            }
        }
        if (mine.empty()) {
            continue;
        }
        if (mine.size() > 1) {
            TLOG(logger, LL_WARN, "Interface has multiple IPv4 Addresses.  Using the first one.");
        }
        // Only the first IPv4 address of the link is used, and it gets a /32 prefix, not the
        // interface's own prefix.
        address = Ipv4Addr(mine.front()->address.v4(), 32);
        ifname = link.name;
        TLOG(logger, LL_NOTICE, "Found Address : " << address << " for " << ifname);
        return true;
    }
    return false;
}

bool findActiveInterface(std::string& ifname, Ipv4Addr& address) {
    Netlink::DefaultDumpSource source;
    return findActiveInterface(ifname, address, source);
}

void getIPv6PersistentDNSAddresses(std::string& out, const std::string& resolvConfPath) {
    // A file that cannot be opened leaves out unchanged, since getline fails at once.
    std::ifstream in(resolvConfPath);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        std::string key;
        std::string value;
        if (!(words >> key >> value) || key != "nameserver") {
            continue;
        }
        // A zone index ("fe80::1%eth0") is kept as written.
        std::string bare = value.substr(0, value.find('%'));
        in6_addr a;
        if (value.find(':') != std::string::npos && inet_pton(AF_INET6, bare.c_str(), &a) == 1) {
            out += " ";
            out += value;
        }
    }
}

void getIPv6PersistentDNSAddresses(std::string& out) {
    getIPv6PersistentDNSAddresses(out, "/etc/resolv.conf");
}
