/*
 * Builds route records from address sets, host texts and gateways, and appends each new shared
 * route to the caller's list without touching entries already there. Every destination first goes
 * through the manager's isAddressLocalOrLocalNetwork, and addresses it counts as local are logged
 * and skipped. A host text is either parsed as an address literal, where an optional prefix sets
 * the mask, or resolved through getaddrinfo for one family, with repeated results dropped.
 * createRoute picks the family from the text and can fall back from IPv4 to IPv6. The
 * default-route builders add a catch-all entry through a given gateway.
 */
#include "routemgr/route_manager_utils.h"

#include <netdb.h>
#include <sys/socket.h>

#include <cstring>
#include <exception>
#include <vector>

#include "utils/log.h"

static LogSource logger("route_manager_utils", nullptr);

namespace {

using route_v4 = IRouteManager::route_v4;
using route_v6 = IRouteManager::route_v6;

// All-ones 32-bit mask at prefix 32. Every single-address IPv4 route here uses it, and the literal
// path starts from it before applying a text's prefix.
const Ipv4Addr kHostMaskV4(0xFFFFFFFFu, 32);
// The 128-bit counterpart, built once from prefix length 128.
const Ipv6Addr kHostMaskV6 = Ipv6Addr::prefix_to_mask(128);

// Appends a host route unless the manager counts the address as local.
bool appendHostRoute(const std::shared_ptr<IRouteManager>& manager, const in_addr& address, const Ipv4Addr& gateway,
                     IRouteManager::route_list& routes, std::shared_ptr<route_v4>& made) {
    Ipv4Addr dest(address, 32);
    if (manager->isAddressLocalOrLocalNetwork(dest)) {
        TLOG(logger, LL_WARN, "Not creating route for local entry: " << dest.to_string(false));
        return false;
    }
    // made is set only after the local check passes, so on false the caller's pointer stays empty
    // (as every caller here passes it) and is never logged.
    made = std::make_shared<route_v4>();
    made->dest = dest;
    made->mask = kHostMaskV4;
    made->gateway = gateway;
    routes.push_back(made);
    return true;
}

// IPv6 twin of the overload above, with a /128 destination and kHostMaskV6.
bool appendHostRoute(const std::shared_ptr<IRouteManager>& manager, const in6_addr& address, const Ipv6Addr& gateway,
                     IRouteManager::route_list& routes, std::shared_ptr<route_v6>& made) {
    Ipv6Addr dest(address, 128);
    if (manager->isAddressLocalOrLocalNetwork(dest)) {
        TLOG(logger, LL_WARN, "Not creating route for local entry: " << dest.to_string(false));
        return false;
    }
    made = std::make_shared<route_v6>();
    made->dest = dest;
    made->mask = kHostMaskV6;
    made->gateway = gateway;
    routes.push_back(made);
    return true;
}

bool allOf(const std::string& text, const char* chars) {
    return text.find_first_not_of(chars) == std::string::npos;
}

// Resolves host for one family; the distinct addresses in resolver order. False with the
// resolver's code on failure.
template <class Addr>
bool resolve(const std::string& host, int family, std::vector<Addr>& out, int& error) {
    // Only the family is set. Socket type and protocol stay zero, so the resolver can report the
    // same address once per socket type, and the loop below folds those repeats.
    addrinfo hints{};
    hints.ai_family = family;
    addrinfo* result = nullptr;
    error = ::getaddrinfo(host.c_str(), nullptr, &hints, &result);
    // On failure, error keeps the getaddrinfo code for the caller to log, and out is left
    // unchanged.
    if (error != 0) return false;
    // Entries whose address length does not match the family's socket address are skipped before
    // the casts below read them.
    const socklen_t wanted = family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
    for (addrinfo* ai = result; ai != nullptr; ai = ai->ai_next) {
        if (ai->ai_addrlen != wanted || ai->ai_addr == nullptr) continue;
        Addr a;
        // in_addr is 4 bytes and in6_addr is 16, so the size picks the matching sockaddr member at
        // compile time.
        if constexpr (sizeof(Addr) == sizeof(in_addr))
            a = reinterpret_cast<const sockaddr_in*>(ai->ai_addr)->sin_addr;
        else
            a = reinterpret_cast<const sockaddr_in6*>(ai->ai_addr)->sin6_addr;
        // One entry per socket type comes back for each address; keep each address once.
        bool seen = false;
        for (const Addr& b : out) seen = seen || std::memcmp(&a, &b, sizeof(a)) == 0;
        if (!seen) out.push_back(a);
    }
    ::freeaddrinfo(result);
    // Returns true even when no entry survives the filter; callers then simply add no routes.
    return true;
}

}  // namespace

// Routes are appended in the unordered_set's iteration order, which is unspecified. Returns true
// even when every address was skipped as local.
bool createRoutes(const std::shared_ptr<IRouteManager>& manager, const std::unordered_set<in_addr>& addresses,
                  const Ipv4Addr& gateway, IRouteManager::route_list& routes) {
    for (const in_addr& a : addresses) {
        std::shared_ptr<route_v4> made;
        if (appendHostRoute(manager, a, gateway, routes, made))
            TLOG(logger, LL_INFO, "createRoutes -- added: " << *made);
    }
    return true;
}

bool createRoutes(const std::shared_ptr<IRouteManager>& manager, const std::unordered_set<in_addr>& addresses,
                  const IRouteManager::default_gateway_info& info, IRouteManager::route_list& routes) {
    // Only the IPv4 gateway of info is used.
    return createRoutes(manager, addresses, info.ipv4.gateway, routes);
}

// Same as the IPv4 loop, using info.ipv6.gateway and /128 host routes.
bool createRoutes(const std::shared_ptr<IRouteManager>& manager, const std::unordered_set<in6_addr>& addresses,
                  const IRouteManager::default_gateway_info& info, IRouteManager::route_list& routes) {
    for (const in6_addr& a : addresses) {
        std::shared_ptr<route_v6> made;
        if (appendHostRoute(manager, a, info.ipv6.gateway, routes, made))
            TLOG(logger, LL_INFO, "createRoutes -- added: " << *made);
    }
    return true;
}

bool createRoutes(const std::shared_ptr<IRouteManager>& manager, const std::unordered_set<in_addr>& v4,
                  const std::unordered_set<in6_addr>& v6, const IRouteManager::default_gateway_info& info,
                  IRouteManager::route_list& routes) {
    // Both families append to the same list, IPv4 first. The IPv4 result is not checked, and both
    // overloads always return true, so this one does too.
    createRoutes(manager, v4, info, routes);
    return createRoutes(manager, v6, info, routes);
}

bool createIpv4Route(const std::shared_ptr<IRouteManager>& manager, const std::string& host,
                     const IRouteManager::default_gateway_info& info, IRouteManager::route_list& routes) {
    if (host.empty()) {
        TLOG(logger, LL_DEBUG, "Host empty, not creating a route");
        return false;
    }
    try {
        // A text made only of digits, dots and slashes is treated as an IPv4 literal with an
        // optional prefix. Anything else goes to the resolver.
        if (allOf(host, "0123456789./")) {
            Ipv4Addr parsed(host);
            // The destination keeps the parsed address at prefix 32, so a prefix in the text only
            // affects the mask below.
            Ipv4Addr dest(static_cast<unsigned>(parsed), 32);
            if (manager->isAddressLocalOrLocalNetwork(dest)) {
                TLOG(logger, LL_WARN, "Not creating route for local entry: " << dest.to_string(false));
                // A local literal counts as success, so createRoute does not go on to try IPv6 for
                // it.
                return true;
            }
            auto r = std::make_shared<route_v4>();
            r->dest = dest;
            // Without a slash this is a host route. With one, the all-ones mask is narrowed by
            // mask() using the text's prefix, then stored at prefix 32 like kHostMaskV4.
            if (host.find('/') != std::string::npos) {
                Ipv4Addr m = kHostMaskV4;
                m.mask(static_cast<int>(parsed.getPrefix()));
                r->mask = Ipv4Addr(static_cast<unsigned>(m), 32);
            } else {
                r->mask = kHostMaskV4;
            }
            r->gateway = info.ipv4.gateway;
            routes.push_back(r);
            TLOG(logger, LL_INFO, "createIpv4Route: " << *r);
            return true;
        }
        std::vector<in_addr> found;
        int error = 0;
        // A resolver failure returns false, which lets createRoute fall back to IPv6 for the same
        // name.
        if (!resolve(host, AF_INET, found, error)) {
            TLOG(logger, LL_ERROR, "Could not create route for " << host << " error from getaddrinfo: " << error);
            return false;
        }
        for (const in_addr& a : found) {
            std::shared_ptr<route_v4> made;
            if (appendHostRoute(manager, a, info.ipv4.gateway, routes, made))
                TLOG(logger, LL_INFO, "createRoute: " << *made);
        }
        return true;
    } catch (const std::exception& e) {
        TLOG(logger, LL_WARN, "exception: " << e.what());
        return false;
    }
}

bool createIpv6Route(const std::shared_ptr<IRouteManager>& manager, const std::string& host,
                     const IRouteManager::default_gateway_info& info, IRouteManager::route_list& routes) {
    if (host.empty()) {
        TLOG(logger, LL_DEBUG, "Host empty, not creating a route");
        return false;
    }
    try {
        // Any colon means an IPv6 literal with an optional prefix. Otherwise the text is resolved
        // for AF_INET6.
        if (host.find(':') != std::string::npos) {
            Ipv6Addr parsed(host);
            // As in the IPv4 path, the destination is a /128 host address, the prefix only shapes
            // the mask, and a local literal still returns true.
            Ipv6Addr dest(static_cast<in6_addr>(parsed), 128);
            if (manager->isAddressLocalOrLocalNetwork(dest)) {
                TLOG(logger, LL_WARN, "Not creating route for local entry: " << dest.to_string(false));
                return true;
            }
            auto r = std::make_shared<route_v6>();
            r->dest = dest;
            if (host.find('/') != std::string::npos) {
                Ipv6Addr m = kHostMaskV6;
                m.mask(static_cast<int>(parsed.getPrefix()));
                r->mask = Ipv6Addr(static_cast<in6_addr>(m), 128);
            } else {
                r->mask = kHostMaskV6;
            }
            r->gateway = info.ipv6.gateway;
            routes.push_back(r);
            TLOG(logger, LL_DEBUG, "createRoute: " << *r);
            return true;
        }
        std::vector<in6_addr> found;
        int error = 0;
        if (!resolve(host, AF_INET6, found, error)) {
            TLOG(logger, LL_ERROR, "Could not create route for " << host << " error from getaddrinfo: " << error);
            return false;
        }
        for (const in6_addr& a : found) {
            std::shared_ptr<route_v6> made;
            if (appendHostRoute(manager, a, info.ipv6.gateway, routes, made))
                TLOG(logger, LL_DEBUG, "createIpv6Route: " << *made);
        }
        return true;
    } catch (const std::exception& e) {
        TLOG(logger, LL_WARN, "exception: " << e.what());
        return false;
    }
}

bool createRoute(const std::shared_ptr<IRouteManager>& manager, const std::string& host,
                 const IRouteManager::default_gateway_info& info, IRouteManager::route_list& routes) {
    if (host.empty()) {
        TLOG(logger, LL_DEBUG, "Host empty, not creating a route");
        return false;
    }
    // "2001:db8::1" goes straight to IPv6. A name with only IPv6 addresses fails the AF_INET
    // lookup, so createIpv4Route returns false and the IPv6 path resolves it. A name whose IPv4
    // addresses are all local still gets true from the IPv4 path, so IPv6 is never tried.
    if (host.find(':') != std::string::npos) return createIpv6Route(manager, host, info, routes);
    if (createIpv4Route(manager, host, info, routes)) return true;
    return createIpv6Route(manager, host, info, routes);
}

bool createDefaultRoute(const in_addr& gateway, IRouteManager::route_list& routes) {
    auto r = std::make_shared<route_v4>();
    r->dest = Ipv4Addr(0u, 0);
    r->mask = Ipv4Addr(0u, 0);
    r->gateway = Ipv4Addr(gateway, 32);
    routes.push_back(r);
    TLOG(logger, LL_DEBUG, "createDefaultRoute: " << *r);
    return true;
}

bool createDefaultRoute(const in6_addr& gateway, IRouteManager::route_list& routes) {
    auto r = std::make_shared<route_v6>();
    // Only the gateway is set; destination and mask stay as route_v6 default-constructs them.
    r->gateway = Ipv6Addr(gateway, 128);
    routes.push_back(r);
    TLOG(logger, LL_DEBUG, "createDefaultRoute: " << *r);
    return true;
}
