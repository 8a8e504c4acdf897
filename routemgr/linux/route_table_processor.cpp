/*
 * Linux route-table processor. DNS and DHCP servers are read through a dynamic-store session
 * opened for each query, by default a fresh NetlinkDynamicStore. Default gateways come from
 * rtnetlink route dumps through routes_. The static-route calls do not change the kernel table:
 * add records the route in excludedRoutes, delete reports success, and verify asks the owning
 * RouteManager. The second constructor lets tests inject the store opener and the dump source.
 */
#include "routemgr/linux/route_table_processor.h"

#include <arpa/inet.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>

#include <cstring>
#include <type_traits>

#include "routemgr/route_manager.h"
#include "utils/linux/netlink_socket.h"
#include "utils/log.h"

static LogSource logger("route_table_processor", nullptr);
static LogSource monitorLogger("route_table_monitor", nullptr);

namespace {

// Passed to the opener for every session. The default opener ignores it.
const char* const kSessionName = "com.velmora.skyvane.agent.extension";
const char* const kServiceOrderKey = "Setup:/Network/Global/IPv4";
const char* const kServiceOrderProperty = "ServiceOrder";
const char* const kServicePrefix = "State:/Network/Service/";
const char* const kGlobalDnsKey = "State:/Network/Global/DNS";
const char* const kServerAddresses = "ServerAddresses";

// Returns empty when the store has no order array, which turns every per-service lookup into a
// no-op.
std::vector<std::string> serviceOrder(IDynamicStore& store) {
    DynamicStoreValue order = store.getValue(kServiceOrderKey, kServiceOrderProperty);
    if (order.kind != DynamicStoreValue::Array) return {};
    return order.strings;
}

// Serves as the family test for address text: any text with a colon is treated as IPv6.
bool hasColon(const std::string& s) { return s.find(':') != std::string::npos; }

// Appends the addresses of one family that the services, in service order, hold under
// suffix/property: raw bytes of the address's size, or texts of the family (only IPv6 texts
// have a colon). True when any was appended.
template <class Addr>
bool appendServiceAddresses(IDynamicStore& store, const std::string& suffix, const std::string& property,
                            std::vector<Addr>& out) {
    constexpr bool isV6 = std::is_same_v<Addr, in6_addr>;
    constexpr int family = isV6 ? AF_INET6 : AF_INET;
    bool appended = false;
    for (const std::string& id : serviceOrder(store)) {
        DynamicStoreValue v = store.getValue(kServicePrefix + id + suffix, property);
        // Raw data counts only when its length is exactly the address size, e.g. 4 bytes for
        // in_addr; other lengths are ignored.
        if (v.kind == DynamicStoreValue::Data && v.data.size() == sizeof(Addr)) {
            Addr a;
            std::memcpy(&a, v.data.data(), sizeof(a));
            out.push_back(a);
            appended = true;
        } else if (v.kind == DynamicStoreValue::Array) {
            for (const std::string& text : v.strings) {
                Addr a;
                if (hasColon(text) != isV6 || inet_pton(family, text.c_str(), &a) != 1) continue;
                out.push_back(a);
                appended = true;
            }
        }
    }
    return appended;
}

}  // namespace

// Each session gets a new NetlinkDynamicStore with an empty root, so the service list is re-read
// for every session. Gateway lookups use a separate default dump source.
RouteTableProcessor::RouteTableProcessor(const std::shared_ptr<IRouteManager>& owner)
    : RouteTableProcessor(
          owner, [](const std::string&) { return std::make_shared<NetlinkDynamicStore>(); },
          std::make_shared<Netlink::DefaultDumpSource>()) {}

// With a null opener every session query returns false. With a null routes source every gateway
// lookup returns false.
RouteTableProcessor::RouteTableProcessor(const std::shared_ptr<IRouteManager>& owner, DynamicStoreOpener openStore,
                                         std::shared_ptr<Netlink::IDumpSource> routes)
    : IRouteTableProcessor(owner), openStore_(std::move(openStore)), routes_(std::move(routes)) {}

std::shared_ptr<IDynamicStore> RouteTableProcessor::openSession() {
    return openStore_ ? openStore_(kSessionName) : nullptr;
}

// Always false on this platform.
bool RouteTableProcessor::isIPv4StaticAssigned() { return false; }

// Leaves the kernel table alone: records the route in excludedRoutes and reports success, ignoring
// the flag.
bool RouteTableProcessor::addStaticRoute(const std::shared_ptr<IRouteManager::base_route>& route, bool) {
    excludedRoutes.push_back(route);
    return true;
}

// Reports success without removing anything from excludedRoutes.
bool RouteTableProcessor::deleteStaticRoute(const std::shared_ptr<IRouteManager::base_route>&) { return true; }

// Answers from the owner's routesApplied. Returns true when the owner is gone and false when it is
// not a RouteManager.
bool RouteTableProcessor::verifyStaticRoute(const std::shared_ptr<IRouteManager::base_route>&) {
    std::shared_ptr<IRouteManager> manager = owner.lock();
    if (!manager) {
        TLOG(logger, LL_ERROR, "unable to access the RouteManager object");
        return true;
    }
    auto routeManager = std::dynamic_pointer_cast<RouteManager>(manager);
    return routeManager ? routeManager->routesApplied() : false;
}

// Opens a fresh session per call. Returns false when no session opens or nothing was appended.
bool RouteTableProcessor::gatherV4(std::vector<in_addr>& out, const std::string& suffix, const std::string& property) {
    std::shared_ptr<IDynamicStore> store = openSession();
    if (!store) return false;
    return appendServiceAddresses(*store, suffix, property, out);
}

bool RouteTableProcessor::gatherV6DnsServers() {
    std::shared_ptr<IDynamicStore> store = openSession();
    if (!store) return false;
    return appendServiceAddresses(*store, "/DNS", kServerAddresses, dnsServersV6);
}

bool RouteTableProcessor::gatherGlobalDnsServers() {
    std::shared_ptr<IDynamicStore> store = openSession();
    if (!store) return false;
    DynamicStoreValue v = store->getValue(kGlobalDnsKey, kServerAddresses);
    if (v.kind != DynamicStoreValue::Array) return false;
    bool appended = false;
    for (const std::string& text : v.strings) {
        if (hasColon(text)) {
            in6_addr a;
            if (inet_pton(AF_INET6, text.c_str(), &a) != 1) continue;
            dnsServersV6.push_back(a);
        } else {
            in_addr a;
            if (inet_pton(AF_INET, text.c_str(), &a) != 1) continue;
            dnsServersV4.push_back(a);
        }
        appended = true;
    }
    return appended;
}

// Appends to the member lists, then clears a list only when its per-service gather found nothing.
// The global gather runs before these clears, so global entries survive only for a family whose
// per-service gather succeeded. The result is still true when only the global gather found
// something.
bool RouteTableProcessor::detectDnsServers(std::unordered_set<in_addr>& v4, std::unordered_set<in6_addr>& v6) {
    const bool perServiceV4 = gatherV4(dnsServersV4, "/DNS", kServerAddresses);
    const bool perServiceV6 = gatherV6DnsServers();
    const bool global = gatherGlobalDnsServers();
    if (!perServiceV4) dnsServersV4.clear();
    if (!perServiceV6) dnsServersV6.clear();
    // The sets are rebuilt from the lists, so an address held twice in a list appears once.
    v4.clear();
    v4.insert(dnsServersV4.begin(), dnsServersV4.end());
    v6.clear();
    v6.insert(dnsServersV6.begin(), dnsServersV6.end());
    for (const in_addr& a : v4) TLOG(logger, LL_INFO, "DNS server: " << Ipv4Addr(a, 32).to_string(false));
    for (const in6_addr& a : v6) TLOG(logger, LL_INFO, "DNS server: " << Ipv6Addr(a, 128).to_string(false));
    return perServiceV4 || perServiceV6 || global;
}

bool RouteTableProcessor::detectDhcpServers(std::unordered_set<in_addr>& servers) {
    // dhcpServers is cleared when no service has an Option_54 value. The method returns true even
    // when the set ends up empty.
    if (!gatherV4(dhcpServers, "/DHCP", "Option_54")) dhcpServers.clear();
    servers.clear();
    servers.insert(dhcpServers.begin(), dhcpServers.end());
    for (const in_addr& a : servers) TLOG(logger, LL_INFO, "DHCP server: " << Ipv4Addr(a, 32).to_string(false));
    return true;
}

bool RouteTableProcessor::findGateway(int family, const uint8_t* destination, uint8_t* gateway) {
    std::vector<Netlink::Route> routes;
    if (!routes_ || !Netlink::dumpRoutes(*routes_, static_cast<uint8_t>(family), routes)) {
        TLOG(logger, LL_ERROR, "sysctl: net.route.0.af_inet.rt_flags.rtf_gateway");
        return false;
    }
    // Byte length of the family's addresses; both destination and gateway must hold at least this
    // many bytes.
    const size_t len = family == AF_INET ? 4 : 16;
    const Netlink::Route* best = nullptr;
    for (const auto& r : routes) {
        if (r.family != family || r.table != RT_TABLE_MAIN || r.gateway.family != family) continue;
        uint8_t dst[16] = {};
        if (r.dst.isSet()) {
            if (r.dst.family != family) continue;
            std::memcpy(dst, r.dst.bytes, len);
        }
        if (std::memcmp(dst, destination, len) != 0) continue;
        if (best == nullptr || r.priority < best->priority) best = &r;
    }
    if (best == nullptr) return false;
    std::memcpy(gateway, best->gateway.bytes, len);
    return true;
}

bool RouteTableProcessor::getGatewayForDestination(const Ipv4Addr& destination, Ipv4Addr& gateway) {
    // Converted to in_addr so its bytes can be compared with the dumped routes.
    const in_addr dst = destination;
    in_addr gw{};
    if (!findGateway(AF_INET, reinterpret_cast<const uint8_t*>(&dst), reinterpret_cast<uint8_t*>(&gw))) return false;
    gateway = Ipv4Addr(gw, 32);
    return true;
}

bool RouteTableProcessor::getGatewayForDestination(const Ipv6Addr& destination, Ipv6Addr& gateway) {
    const in6_addr dst = destination;
    in6_addr gw{};
    if (!findGateway(AF_INET6, dst.s6_addr, gw.s6_addr)) return false;
    gateway = Ipv6Addr(gw, 128);
    return true;
}

// Fills only the gateway fields of info; its other fields keep their values. A family with no
// default route leaves its gateway untouched. Returns true when either family was found.
bool RouteTableProcessor::detectDefaultGateway(IRouteManager::default_gateway_info& info) {
    bool found = false;
    Ipv4Addr gw4;
    if (getGatewayForDestination(Ipv4Addr(0u, 32), gw4)) {
        info.ipv4.gateway = gw4;
        TLOG(logger, LL_INFO, "GW: " << gw4.to_string(false));
        found = true;
    }
    Ipv6Addr gw6;
    if (getGatewayForDestination(Ipv6Addr(in6addr_any, 128), gw6)) {
        info.ipv6.gateway = gw6;
        TLOG(logger, LL_INFO, "GW: " << gw6.to_string(false));
        found = true;
    }
    return found;
}

// No-op that reports success.
bool RouteTableProcessor::setDefaultGatewayOnInterface(const IRouteManager::default_gateway_info&) { return true; }

// No-op that reports success and writes nothing.
bool RouteTableProcessor::storeDefaultRoutes(std::ofstream&) { return true; }

// No-op that reports success and reads nothing.
bool RouteTableProcessor::loadDefaultRoutes(std::ifstream&) { return true; }

// Always false and leaves the outputs unchanged.
bool RouteTableProcessor::getDeviceIPv4InfoFromIndex(unsigned int, Ipv4Addr&, std::string&) { return false; }

RouteTableMonitor::RouteTableMonitor(const std::shared_ptr<IRouteManager>& owner) : owner(owner) {}

// Stops a still-running monitor first, then calls stopThread if the thread is still joinable.
RouteTableMonitor::~RouteTableMonitor() {
    if (isRunning()) stop();
    if (thread.joinable()) stopThread();
}
