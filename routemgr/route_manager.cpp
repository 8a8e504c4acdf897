/*
 * Builds and keeps the set of static routes that let chosen traffic bypass a full tunnel, and
 * moves the system default route to the tunnel address and back. RouteManager::create constructs
 * the manager and runs initialize, which gets a route-table processor from the factory and records
 * the default gateway in place before any change; all later table reads and writes go through that
 * processor. configure works out the routes, applies them, points the default route at the tunnel,
 * writes a binary recovery store and starts a monitor. refresh re-checks and re-adds the routes,
 * while clear or destruction deletes them and restores the recorded default. Route-changing calls
 * take operationMutex before routeTableMutex, and exceptionMutex guards the exception address list
 * on its own.
 */
#include "routemgr/route_manager.h"

#include <arpa/inet.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <fstream>

#include "routemgr/linux/route_table_processor.h"
#include "routemgr/route_manager_utils.h"
#include "utils/constants.h"
#include "utils/log.h"


static LogSource logger("routemgr", nullptr);

namespace {

// Private IPv4 blocks, each a network address with a prefix length; when exclude_private_networks
// is set, configure routes each one through the original gateway.
const Ipv4Addr kPrivateRanges[] = {Ipv4Addr("10.0.0.0/8"), Ipv4Addr("172.16.0.0/12"), Ipv4Addr("192.168.0.0/16")};
const Ipv4Addr kMulticastDestination("224.0.0.0");
// All-ones address with prefix 32. configure cuts it down to a range's prefix to form a mask, and
// clearTable uses it to mean a tunnel address that did not parse.
const Ipv4Addr kAllOnes(0xFFFFFFFFu, 32);
const char* const kNotRestored = "Default not restored ...";

// Route store images: integers in host order, addresses in network order, reserved and
// padding bytes zero.
void putU32(std::string& b, uint32_t v) { b.append(reinterpret_cast<const char*>(&v), sizeof(v)); }
// Writes the route count and, before each route image, that image's byte length.
void putU64(std::string& b, uint64_t v) { b.append(reinterpret_cast<const char*>(&v), sizeof(v)); }

// An IPv4 address takes 16 bytes: 8 reserved, the 4 address bytes, then the prefix length.
void putAddress(std::string& b, const Ipv4Addr& a) {
    b.append(8, '\0');
    const in_addr raw = a;
    b.append(reinterpret_cast<const char*>(&raw), sizeof(raw));
    putU32(b, a.getPrefix());
}

// An IPv6 address takes 32 bytes: 8 reserved, the 16 address bytes, the prefix length and 4
// padding bytes.
void putAddress(std::string& b, const Ipv6Addr& a) {
    b.append(8, '\0');
    const in6_addr raw = a;
    b.append(reinterpret_cast<const char*>(&raw), sizeof(raw));
    putU32(b, a.getPrefix());
    b.append(4, '\0');
}

// Fixed route layout: 8 reserved bytes, tag, index, metric and type as 32-bit values, then
// destination, mask and gateway; an IPv4 route is 8 + 16 + 3 × 16 = 72 bytes.
template <class Route>
void putRoute(std::string& b, const Route& r) {
    b.append(8, '\0');
    putU32(b, r.recordTag);
    putU32(b, r.idx);
    putU32(b, r.metric);
    putU32(b, r.type);
    putAddress(b, r.dest);
    putAddress(b, r.mask);
    putAddress(b, r.gateway);
}

// Default-gateway record: tag, 4 padding bytes, the IPv4 and then the IPv6 route, index, metric,
// the original flag as one byte and 7 padding bytes.
void putGatewayInfo(std::string& b, const IRouteManager::default_gateway_info& g) {
    putU32(b, g.recordTag);
    b.append(4, '\0');
    putRoute(b, g.ipv4);
    putRoute(b, g.ipv6);
    putU32(b, g.idx);
    putU32(b, g.metric);
    b.push_back(g.original ? 1 : 0);
    b.append(7, '\0');
}

// Only the gateway is set, and every other field keeps its default value. clearTable and
// deleteOriginalIpv4DefaultGateway use this route to verify and delete the default route through
// that gateway.
std::shared_ptr<IRouteManager::route_v4> defaultRouteVia(const Ipv4Addr& gateway) {
    auto r = std::make_shared<IRouteManager::route_v4>();
    r->gateway = gateway;
    return r;
}

}  // namespace

// initialize runs here rather than in the constructor because it calls shared_from_this, which
// needs the manager to be owned by a shared_ptr already.
std::shared_ptr<RouteManager> RouteManager::create(const std::shared_ptr<IRouteManagerClassFactory>& factory,
                                                   IRouteManager::ROUTING_MODE mode) {
    auto manager = std::make_shared<RouteManager>(factory, mode);
    manager->initialize();
    return manager;
}

// A null factory is replaced by a RouteManagerClassFactory; the store path comes from the common
// string table.
RouteManager::RouteManager(const std::shared_ptr<IRouteManagerClassFactory>& parts, IRouteManager::ROUTING_MODE mode)
    : IRouteManager(mode),
      factory(parts ? parts : std::make_shared<RouteManagerClassFactory>()),
      storePath(getCommonString(CS_ROUTE_STORE_FILE)) {}

RouteManager::~RouteManager() {
    // initialize sets the flag before it makes the processor, so the flag can be true with no
    // processor; hence both checks.
    if (!initialized.load() || !processor) return;
    // Exceptions from clearing are logged here so none leaves the destructor.
    try {
        clearTable(false);
    } catch (const std::exception& e) {
        TLOG(logger, LL_ERROR, "clearing routes at destruction failed: " << e.what());
    }
}

void RouteManager::requireInitialized() const {
    if (initialized.load()) return;
    TLOG(logger, LL_FATAL, "Assertion failed: this->initialized == true");
    std::fprintf(stderr, "RouteManager: Assertion failed: this->initialized == true\n");
    std::abort();
}

void RouteManager::initialize() {
    TLOG(logger, LL_DEBUG, "initialize()");
    // exchange makes any second call a no-op, but a throw further down leaves the flag set.
    if (initialized.exchange(true)) return;
    factory->create(processor, shared_from_this());
    if (!processor) T_THROW(T::Exception, std::string("no route-table processor"));
    // This is the gateway in place before any change. If detection fails here, configure tries
    // again.
    if (processor->detectDefaultGateway(originalGateway)) originalGateway.original = true;
    // The local IPv4 ranges feed isAddressLocalOrLocalNetwork; without them, DNS servers and
    // exception addresses on the local network still get bypass routes.
    if (!factory->getV4HostAddresses(localV4Addresses))
        TLOG(logger, LL_WARN, "unable to get local v4 addresses, some nuisance static routes may be created");
    if (!factory->getV6HostAddresses(localV6Addresses))
        TLOG(logger, LL_WARN, "unable to get local v6 addresses, some nuisance static routes may be created");
}

bool RouteManager::modeTakes(const base_route& r) const {
    // V4_ONLY takes only IPv4 routes and V6_ONLY only IPv6 routes; any other mode takes both.
    if (routingMode == V4_ONLY) return r.getType() == IPV4;
    if (routingMode == V6_ONLY) return r.getType() == IPV6;
    return true;
}

void RouteManager::logRoutes(const char* heading, const route_list& routes) {
    TLOG(logger, LL_DEBUG, heading);
    for (const auto& r : routes) TLOG(logger, LL_DEBUG, "ROUTE: " << r);
}

// The second parameter is ignored. The method returns true without touching routes when full
// tunnel is off. Otherwise it returns false on any failure of detection, parsing, applying, the
// default-route change, the store or the monitor, and it reverts through clearTable for the last
// two.
bool RouteManager::configure(const KelvoConfig& newConfig, bool) {
    TLOG(logger, LL_INFO, "RouteManager::configure()");
    requireInitialized();
    std::lock_guard<Mutex> operation(operationMutex);

    // The original gateway must be known before the table changes, because clearTable restores it.
    if (!originalGateway.original) {
        if (!processor->detectDefaultGateway(originalGateway)) {
            TLOG(logger, LL_ERROR, "No original default gateway available, routes not applied");
            return false;
        }
        originalGateway.original = true;
    }
    // config is kept even when a check below returns early; reapply, clearTable and the exception
    // methods read full_tunnel and tunnel_ip from it.
    config = newConfig;
    if (!config.full_tunnel) {
        TLOG(logger, LL_INFO, "Full Tunnel NOT enabled, skipping route table");
        return true;
    }
    if (config.kvsg_ip.empty()) {
        TLOG(logger, LL_ERROR, "No Kelvo server addr provided, routes not applied");
        return false;
    }
    default_gateway_info current;
    if (!processor->detectDefaultGateway(current)) {
        TLOG(logger, LL_ERROR, "Detection of default gateway failed, routes not applied");
        return false;
    }
    TLOG(logger, LL_DEBUG, "Default gateway info:" << std::endl << current);
    TLOG(logger, LL_INFO, "applying route changes for Full Tunnel");
    if (routingMode == V4_ONLY)
        TLOG(logger, LL_INFO, "... operating in V4 only routing mode");
    else if (routingMode == V6_ONLY)
        TLOG(logger, LL_INFO, "... operating in V6 only routing mode");
    else
        TLOG(logger, LL_INFO, "... operating in mixed routing mode");

    Ipv4Addr tunnel;
    try {
        tunnel = Ipv4Addr(config.tunnel_ip);
    } catch (const std::exception& e) {
        TLOG(logger, LL_ERROR, "invalid tunnel address (" << config.tunnel_ip << "), routes not applied: " << e.what());
        return false;
    }
    // If the default already points at the tunnel, as after an earlier configure, the current
    // gateway is the manager's own, so the saved original is used instead; otherwise the current
    // gateway becomes the new original.
    if (tunnel == current.ipv4.gateway) {
        TLOG(logger, LL_INFO, "Default route already set to our address; using original default route ...");
        current = originalGateway;
    } else {
        current.original = true;
        originalGateway = current;
    }

    route_list routes;
    std::unordered_set<in_addr> dns4;
    std::unordered_set<in6_addr> dns6;
    if (!processor->detectDnsServers(dns4, dns6)) {
        TLOG(logger, LL_ERROR, "detection of DNS servers failed");
        return false;
    }
    // Drops loopback and local-network DNS servers before routes are built from the rest.
    validateAddresses(dns4);
    const std::shared_ptr<IRouteManager> self = shared_from_this();
    createRoutes(self, dns4, tunnel, routes);

    auto multicast = std::make_shared<route_v4>();
    multicast->dest = kMulticastDestination;
    multicast->mask = Ipv4Addr(htonl(0xFF000000u), 32);
    multicast->gateway = current.ipv4.gateway;
    routes.push_back(multicast);

    if (config.exclude_private_networks) {
        for (const Ipv4Addr& range : kPrivateRanges) {
            auto r = std::make_shared<route_v4>();
            r->dest = Ipv4Addr(static_cast<unsigned>(range), 32);
            r->mask = kAllOnes;
            r->mask.mask(static_cast<int>(range.getPrefix()));
            r->gateway = current.ipv4.gateway;
            routes.push_back(r);
        }
    }

    TLOG(logger, LL_DEBUG, "Adding split-route for Kelvo Auth service : " << config.auth_host);
    // The auth host is only listed here (apply is false), so the loop below builds its route. A
    // local address is refused and gets no route.
    addExceptionAddress(config.auth_host, false);
    {
        std::lock_guard<std::mutex> exceptions(exceptionMutex);
        for (const std::string& address : exceptionAddresses) {
            TLOG(logger, LL_DEBUG, "exception route : " << address);
            createRoute(self, address, current, routes);
        }
    }

    // Routes left from an earlier configure are deleted first, so the new list replaces them.
    // addUniqueRoute drops duplicates by value, for example a DNS server that is also an exception
    // address.
    std::lock_guard<Mutex> table(routeTableMutex);
    for (const auto& r : appliedRoutes) processor->deleteStaticRoute(r);
    appliedRoutes.clear();
    for (const auto& r : routes) addUniqueRoute(r);

    // Deleting the original default route also sets routesApplied_, so a later clear restores the
    // default even when no other route went in.
    deleteOriginalIpv4DefaultGateway();

    route_list done;
    // The second pass retries only the routes still missing, because applyRoutes skips any route
    // it can verify; done collects the routes added by both passes.
    if (!applyRoutes(done)) {
        TLOG(logger, LL_ERROR, "Failed to add all routes! Trying reapply...");
        if (!applyRoutes(done)) {
            TLOG(logger, LL_ERROR, "Cannot add all routes! bailing");
            // If some routes went in, routesApplied_ is set anyway, so clear removes them and
            // restores the default.
            if (!done.empty()) routesApplied_ = true;
            return false;
        }
    }
    routesApplied_ = true;

    // In V6_ONLY mode the IPv4 default route is left alone.
    if (modeHasV4()) {
        default_gateway_info target;
        target.ipv4.gateway = tunnel;
        if (!processor->setDefaultGatewayOnInterface(target)) {
            TLOG(logger, LL_ERROR, "failed to set the default route");
            return false;
        }
    }
    logRoutes("---- ROUTES AFTER APPLY ------", done);

    // The recovery store is written first, then the monitor starts; if either fails, clearTable
    // undoes all changes.
    if (storeRoutes(nullptr)) {
        if (!monitorRouteTable()) {
            TLOG(logger, LL_ERROR, "failed to install the route table monitor, reverting changes");
            clearTable(false);
            return false;
        }
        return true;
    }
    TLOG(logger, LL_ERROR, "failed to store the routes for recovery, reverting changes");
    clearTable(false);
    return false;
}

void RouteManager::refresh() {
    requireInitialized();
    TLOG(logger, LL_DEBUG, "RouteManager::refresh()");
    reapply();
}

void RouteManager::reapply() {
    // try_lock skips the reapply instead of waiting when another route operation holds
    // operationMutex, and an exception from the attempt counts as not acquired.
    std::unique_lock<Mutex> operation(operationMutex, std::defer_lock);
    bool locked = false;
    try {
        locked = operation.try_lock();
    } catch (const std::exception&) {
        locked = false;
    }
    if (!locked) {
        TLOG(logger, LL_INFO, "Route operation in progress, skipping reapply");
        return;
    }
    if (!config.full_tunnel) {
        TLOG(logger, LL_INFO, "Full tunnel NOT enabled, skipping route table");
        return;
    }
    default_gateway_info current;
    // If no default gateway is detected, nothing is changed.
    if (!processor->detectDefaultGateway(current)) return;

    Ipv4Addr tunnel;
    try {
        tunnel = Ipv4Addr(config.tunnel_ip);
    } catch (const std::exception& e) {
        TLOG(logger, LL_ERROR, "invalid tunnel address (" << config.tunnel_ip << "), routes not reapplied: " << e.what());
        return;
    }
    // The default is in place when IPv4 is routed and the default already goes through the tunnel.
    // Then each applied route in the mode is verified and re-added if missing, and the full pass
    // below runs only if a re-add or its check failed.
    const bool inPlace = modeHasV4() && tunnel == current.ipv4.gateway;
    if (inPlace) {
        TLOG(logger, LL_INFO, "default route in place, verifying routes");
        if (appliedRoutes.empty()) return;
        bool ok = true;
        for (const auto& r : appliedRoutes) {
            if (!modeTakes(*r) || processor->verifyStaticRoute(r)) continue;
            TLOG(logger, LL_INFO, "missing static route: " << r << " ; reapplying");
            if (!processor->addStaticRoute(r, true) || !processor->verifyStaticRoute(r)) ok = false;
        }
        if (ok) return;
    }

    // routesApplied_ reads false while the table is being rebuilt.
    routesApplied_ = false;
    std::lock_guard<Mutex> table(routeTableMutex);
    route_list done;
    if (!applyRoutes(done)) {
        TLOG(logger, LL_WARN, "Failed to some routes, trying again");
        if (!applyRoutes(done)) TLOG(logger, LL_WARN, "Cannot add all routes!!");
    }
    TLOG(logger, LL_INFO, "routes reapplied");
    logRoutes("---- ROUTES AFTER REAPPLY ------", done);
    // The default is moved to the tunnel only when it was not there already; failures here are
    // logged but not reported to the caller.
    if (!inPlace) {
        default_gateway_info target;
        target.ipv4.gateway = tunnel;
        if (!processor->setDefaultGatewayOnInterface(target)) TLOG(logger, LL_ERROR, "failed to set the default route");
    }
    routesApplied_ = true;
}

void RouteManager::clear(bool force) {
    requireInitialized();
    clearTable(force);
}

// force restores the original default even when routesApplied_ is false; the applied routes are
// deleted in every case.
void RouteManager::clearTable(bool force) {
    TLOG(logger, LL_DEBUG, "clearTable()");
    std::lock_guard<Mutex> operation(operationMutex);
    std::lock_guard<Mutex> table(routeTableMutex);
    // The monitor is stopped before any change to the table.
    unmonitorRouteTable();

    if (!routesApplied_ && !force) {
        TLOG(logger, LL_DEBUG, "Default route not restored");
    } else {
        default_gateway_info current;
        if (!processor->detectDefaultGateway(current)) {
            TLOG(logger, LL_WARN, "failed to detect default gateway, preventing default gateway change");
            TLOG(logger, LL_DEBUG, kNotRestored);
        } else {
            bool restore = true;
            if (modeHasV4()) {
                // An unparseable tunnel address stays all ones, which skips the tunnel-route
                // branch below.
                Ipv4Addr tunnel = kAllOnes;
                try {
                    tunnel = Ipv4Addr(config.tunnel_ip);
                } catch (const std::exception&) {
                }
                // A default through the tunnel is deleted and the original is restored below. A
                // default that already matches the original gateway and interface index is left
                // alone. Any other default is replaced by the original.
                if (static_cast<unsigned>(tunnel) != 0xFFFFFFFFu && current.ipv4.gateway == tunnel) {
                    auto ours = defaultRouteVia(tunnel);
                    if (processor->verifyStaticRoute(ours)) processor->deleteStaticRoute(ours);
                } else if (current.ipv4.gateway == originalGateway.ipv4.gateway && current.idx == originalGateway.idx) {
                    TLOG(logger, LL_DEBUG, kNotRestored);
                    restore = false;
                }
            }
            // In V6_ONLY mode the restore is tried whenever a recorded original exists.
            if (restore) {
                if (!originalGateway.original) {
                    TLOG(logger, LL_DEBUG, kNotRestored);
                } else {
                    TLOG(logger, LL_DEBUG, "Restoring default route ...");
                    if (!processor->setDefaultGatewayOnInterface(originalGateway))
                        TLOG(logger, LL_WARN, "failed to restore default route");
                }
            }
        }
    }

    routesApplied_ = false;
    TLOG(logger, LL_DEBUG, "Deleting route table size " << appliedRoutes.size());
    logRoutes("---- ROUTES BEFORE CLEAR ------", appliedRoutes);
    TLOG(logger, LL_DEBUG, std::string(31, '-'));
    // Only routes still present are deleted; routes already gone from the table cause no delete
    // call.
    for (const auto& r : appliedRoutes)
        if (processor->verifyStaticRoute(r)) processor->deleteStaticRoute(r);
    appliedRoutes.clear();
}

// Adds each applied route that the mode takes and the processor cannot verify; routes already
// present are not re-added and are not put in done. It keeps going after a failed add and returns
// false at the end.
bool RouteManager::applyRoutes(route_list& done) {
    bool ok = true;
    for (const auto& r : appliedRoutes) {
        if (!modeTakes(*r) || processor->verifyStaticRoute(r)) continue;
        if (processor->addStaticRoute(r, false)) {
            done.push_back(r);
            TLOG(logger, LL_INFO, "Applied route: " << r);
        } else {
            TLOG(logger, LL_ERROR, "Failed to apply route: " << r);
            ok = false;
        }
    }
    return ok;
}

void RouteManager::addUniqueRoute(const std::shared_ptr<base_route>& route) {
    // A linear search that compares routes by value, so appliedRoutes keeps insertion order and
    // holds no duplicates.
    for (const auto& existing : appliedRoutes) {
        if (*existing == *route) {
            TLOG(logger, route->getType() == IPV4 ? LL_INFO : LL_DEBUG, "NOT adding duplicate route " << route);
            return;
        }
    }
    appliedRoutes.push_back(route);
}

void RouteManager::validateAddresses(std::unordered_set<in_addr>& addresses) {
    TLOG(logger, LL_INFO, "validating " << addresses.size() << " addresses");
    for (auto it = addresses.begin(); it != addresses.end();) {
        const Ipv4Addr a(*it, 32);
        if (isAddressLocalOrLocalNetwork(a)) {
            TLOG(logger, LL_INFO, "removing address (" << a.to_string(false) << ") from list");
            it = addresses.erase(it);
        } else {
            ++it;
        }
    }
}

bool RouteManager::isIPv4StaticAssigned() {
    requireInitialized();
    return processor ? processor->isIPv4StaticAssigned() : false;
}

bool RouteManager::isAddressLocalOrLocalNetwork(const Ipv4Addr& address) {
    requireInitialized();
    const in_addr a = address;
    const std::string text = address.to_string(false);
    // s_addr is in network order, so byte 0 is the first octet; any 127.x.x.x address counts as
    // loopback.
    if (reinterpret_cast<const uint8_t*>(&a.s_addr)[0] == 127) {
        TLOG(logger, LL_DEBUG, "loopback address found (" << text << ")");
        return true;
    }
    for (const auto& [local, prefix] : localV4Addresses) {
        const uint32_t bits = prefix == 0 || prefix >= 32 ? 0xFFFFFFFFu : htonl(0xFFFFFFFFu << (32 - prefix));
        const in_addr l = local;
        if ((a.s_addr & bits) == (l.s_addr & bits)) {
            TLOG(logger, LL_DEBUG, "local address found (" << text << ")");
            return true;
        }
    }
    TLOG(logger, LL_DEBUG, "non-local address (" << text << ")");
    return false;
}

bool RouteManager::isAddressLocalOrLocalNetwork(const Ipv6Addr& address) {
    requireInitialized();
    const in6_addr a = address;
    // For IPv6, only the loopback address counts as local.
    if (IN6_IS_ADDR_LOOPBACK(&a)) {
        TLOG(logger, LL_DEBUG, "loopback address found (" << address.to_string(false) << ")");
        return true;
    }
    TLOG(logger, LL_DEBUG, "non-local address (" << address.to_string(false) << ")");
    return false;
}

bool RouteManager::isAddressLocalOrLocalNetwork(const std::string& address) {
    requireInitialized();
    try {
        // Any colon means IPv6. Text that fails to parse is logged and reported as not local.
        if (address.find(':') != std::string::npos) return isAddressLocalOrLocalNetwork(Ipv6Addr(address));
        return isAddressLocalOrLocalNetwork(Ipv4Addr(address));
    } catch (const std::exception& e) {
        TLOG(logger, LL_ERROR, e.what());
        return false;
    }
}

void RouteManager::setMasterController(const std::string& controller) {
    requireInitialized();
    masterController = controller;
}

void RouteManager::addExceptionAddress(const std::string& address, bool apply) {
    requireInitialized();
    // Empty and local addresses are refused. Duplicates are not checked, so the same address can
    // be listed twice.
    if (address.empty()) return;
    if (isAddressLocalOrLocalNetwork(address)) {
        TLOG(logger, LL_DEBUG, "not adding local address (" << address << ") to exception list");
        return;
    }
    {
        std::lock_guard<std::mutex> exceptions(exceptionMutex);
        exceptionAddresses.push_back(address);
    }
    // Routes are built and changed at once only when apply is set and full tunnel is on; otherwise
    // the address is picked up by the next configure.
    if (!apply || !config.full_tunnel) return;
    std::lock_guard<Mutex> operation(operationMutex);
    route_list made;
    // Exception routes go through the original gateway rather than the tunnel.
    createRoute(shared_from_this(), address, originalGateway, made);
    std::lock_guard<Mutex> table(routeTableMutex);
    for (const auto& r : made) {
        addUniqueRoute(r);
        if (processor->verifyStaticRoute(r)) processor->addStaticRoute(r, true);
    }
}

void RouteManager::removeExceptionAddress(const std::string& address, bool apply) {
    requireInitialized();
    if (address.empty()) return;
    {
        std::lock_guard<std::mutex> exceptions(exceptionMutex);
        // Only the first matching entry is removed.
        for (auto it = exceptionAddresses.begin(); it != exceptionAddresses.end(); ++it) {
            if (*it == address) {
                exceptionAddresses.erase(it);
                break;
            }
        }
    }
    if (!apply || !config.full_tunnel) return;
    std::lock_guard<Mutex> operation(operationMutex);
    route_list made;
    // The routes for this address are rebuilt the same way as when it was added, and any that are
    // present in the table are deleted.
    createRoute(shared_from_this(), address, originalGateway, made);
    for (const auto& r : made)
        if (processor->verifyStaticRoute(r)) processor->deleteStaticRoute(r);
}

uint64_t RouteManager::getExceptionAddressCount() {
    requireInitialized();
    std::lock_guard<std::mutex> exceptions(exceptionMutex);
    return exceptionAddresses.size();
}

bool RouteManager::loadStoredRoutes(const char*) {
    requireInitialized();
    return true;
}

int RouteManager::clearStoredRoutes(const char* path) {
    requireInitialized();
    // A null path means the default store. The method returns 0 when the file was removed and -1
    // otherwise, including when the file does not exist.
    return std::remove(path ? path : storePath.c_str()) == 0 ? 0 : -1;
}

bool RouteManager::detectNonPrivateDnsServers(std::unordered_set<in_addr>& out) {
    requireInitialized();
    std::unordered_set<in6_addr> v6;
    // Both address families are detected; the IPv6 set is discarded.
    if (!processor->detectDnsServers(out, v6)) return false;
    TLOG(logger, LL_DEBUG, "filtered " << out.size() << " current DNS servers down to " << out.size()
                                       << " non-tamsel entries");
    return true;
}

in_addr RouteManager::getOriginalDefaultGateway() { return originalGateway.ipv4.gateway; }

void RouteManager::deleteOriginalIpv4DefaultGateway() {
    auto original = defaultRouteVia(originalGateway.ipv4.gateway);
    if (!processor->verifyStaticRoute(original)) return;
    if (processor->deleteStaticRoute(original)) {
        TLOG(logger, LL_INFO, "deleted original default route -- " << originalGateway.ipv4.gateway.to_string(false));
        routesApplied_ = true;
    } else {
        TLOG(logger, LL_WARN, "could not delete original default route...");
    }
}

// These getters return references to the manager's own containers or the processor's, so callers
// change that state directly.
IRouteManager::route_list& RouteManager::getExceptionRoutes() { return exceptionRoutes; }
IRouteManager::route_list& RouteManager::getAppliedRoutes() { return appliedRoutes; }
std::string& RouteManager::getPrimaryDevice() { return primaryDevice; }
std::vector<in_addr>& RouteManager::getDnsServersV4() { return processor->getDnsServersV4(); }
std::vector<in6_addr>& RouteManager::getDnsServersV6() { return processor->getDnsServersV6(); }
void RouteManager::clearDnsServers() { processor->clearDnsServers(); }
std::vector<std::shared_ptr<IRouteManager::base_route>>& RouteManager::getExcludedRoutes() {
    return processor->getExcludedRoutes();
}
void RouteManager::clearExcludedRoutes() { processor->clearExcludedRoutes(); }

// Any existing monitor is stopped and replaced. A monitor that is missing or not ready counts as
// failure and is never started.
bool RouteManager::monitorRouteTable() {
    if (monitor) {
        monitor->stop();
        monitor.reset();
    }
    factory->create(monitor, shared_from_this());
    if (monitor && monitor->ready()) {
        monitor->start();
        return true;
    }
    TLOG(logger, LL_ERROR, "The route table monitor failed to reach a ready state.");
    return false;
}

void RouteManager::unmonitorRouteTable() {
    if (!monitor) return;
    monitor->stop();
    monitor.reset();
}

bool RouteManager::storeRoutes(const char* path) {
    // Nothing is written until routes have been applied.
    if (!routesApplied_) {
        TLOG(logger, LL_INFO, "routing has not changed or there are no routes to store (" << (routesApplied_ ? 1 : 0)
                                                                                           << ", " << appliedRoutes.size());
        return false;
    }
    std::lock_guard<Mutex> table(routeTableMutex);
    TLOG(logger, LL_DEBUG, "storing route information ...");
    // The file is truncated and gets the original gateway record, the route count as 8 bytes, then
    // each route's byte length and image; the processor then appends its default routes to the
    // same stream.
    std::ofstream out(path ? path : storePath.c_str(), std::ios::binary | std::ios::out | std::ios::trunc);
    if (!out.is_open()) {
        TLOG(logger, LL_ERROR, "failed to open the store for writing");
        return false;
    }
    std::string image;
    putGatewayInfo(image, originalGateway);
    putU64(image, appliedRoutes.size());
    for (const auto& r : appliedRoutes) {
        std::string entry;
        // A route of neither type is stored as a zero-length entry.
        if (auto* v4 = dynamic_cast<const route_v4*>(r.get()))
            putRoute(entry, *v4);
        else if (auto* v6 = dynamic_cast<const route_v6*>(r.get()))
            putRoute(entry, *v6);
        putU64(image, entry.size());
        image += entry;
    }
    out.write(image.data(), static_cast<std::streamsize>(image.size()));
    if (!out) {
        TLOG(logger, LL_ERROR, "failed to write the route store");
        return false;
    }
    const bool stored = processor->storeDefaultRoutes(out);
    if (!stored) TLOG(logger, LL_WARN, "Could not store default routes");
    out.close();
    // True only if the processor stored its part and the stream had no error through close.
    return stored && !out.fail();
}

void RouteManagerClassFactory::create(std::shared_ptr<IRouteManager>& out) {
    // Managers made through this factory are IPv4-only; the null factory gives them the default
    // parts.
    out = RouteManager::create(nullptr, IRouteManager::V4_ONLY);
}

void RouteManagerClassFactory::create(std::shared_ptr<IRouteTableProcessor>& out,
                                      const std::shared_ptr<IRouteManager>& owner) {
    out = std::make_shared<RouteTableProcessor>(owner);
}

void RouteManagerClassFactory::create(std::shared_ptr<IRouteTableMonitor>& out,
                                      const std::shared_ptr<IRouteManager>& owner) {
    out = std::make_shared<RouteTableMonitor>(owner);
}
