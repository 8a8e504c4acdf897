/*
 * Holds the out-of-class operators of the route-manager interface. Equality of two base_route
 * objects dispatches on the type tag and then on the concrete route class. Text output covers the
 * enums, single routes, shared pointers to routes and the default-gateway record. The factory's
 * default host-address lookups forward to the network helpers.
 */
#include "routemgr/iroute_manager.h"

#include "utils/linux/network_helpers.h"

namespace {

// Both route types print through this. idx and metric are left out when zero, so a route with
// neither prints only destination, mask and gateway.
template <class Route>
std::ostream& writeRoute(std::ostream& os, const Route& r) {
    os << r.dest.to_string(false) << " mask: " << r.mask.to_string(false) << " via "
       << r.gateway.to_string(false);
    if (r.idx != 0) os << " idx: " << r.idx;
    if (r.metric != 0) os << " metric: " << r.metric;
    return os;
}

}  // namespace

// The tag is checked before the casts, and both casts must succeed, because type is a public field
// that could differ from the dynamic class. A tag other than IPV4 or IPV6 compares unequal.
bool operator==(const IRouteManager::base_route& a, const IRouteManager::base_route& b) {
    if (a.type != b.type) return false;
    if (a.type == IRouteManager::IPV4) {
        auto* x = dynamic_cast<const IRouteManager::route_v4*>(&a);
        auto* y = dynamic_cast<const IRouteManager::route_v4*>(&b);
        return x && y && *x == *y;
    }
    if (a.type == IRouteManager::IPV6) {
        auto* x = dynamic_cast<const IRouteManager::route_v6*>(&a);
        auto* y = dynamic_cast<const IRouteManager::route_v6*>(&b);
        return x && y && *x == *y;
    }
    return false;
}

// Values outside the enumerators, such as a cast from 0, fall through the switch and print
// Invalid.
std::ostream& operator<<(std::ostream& os, IRouteManager::ADDRESS_TYPE type) {
    switch (type) {
        case IRouteManager::IPV4: return os << "IPV4";
        case IRouteManager::IPV6: return os << "IPV6";
    }
    return os << "Invalid";
}

std::ostream& operator<<(std::ostream& os, IRouteManager::ROUTING_MODE mode) {
    switch (mode) {
        case IRouteManager::V4_ONLY: return os << "V4_ONLY";
        case IRouteManager::V6_ONLY: return os << "V6_ONLY";
        case IRouteManager::V4_AND_V6: return os << "V4_AND_V6";
    }
    return os << "Invalid";
}

std::ostream& operator<<(std::ostream& os, const IRouteManager::route_v4& r) { return writeRoute(os, r); }

std::ostream& operator<<(std::ostream& os, const IRouteManager::route_v6& r) { return writeRoute(os, r); }

// Any other derived class prints nothing.
std::ostream& operator<<(std::ostream& os, const IRouteManager::base_route& r) {
    if (auto* v4 = dynamic_cast<const IRouteManager::route_v4*>(&r)) return os << *v4;
    if (auto* v6 = dynamic_cast<const IRouteManager::route_v6*>(&r)) return os << *v6;
    return os;
}

// A null pointer writes nothing, and the same holds for the two overloads below.
std::ostream& operator<<(std::ostream& os, const std::shared_ptr<IRouteManager::base_route>& r) {
    return r ? os << *r : os;
}

std::ostream& operator<<(std::ostream& os, const std::shared_ptr<IRouteManager::route_v4>& r) {
    return r ? os << *r : os;
}

std::ostream& operator<<(std::ostream& os, const std::shared_ptr<IRouteManager::route_v6>& r) {
    return r ? os << *r : os;
}

// Writes two lines. The idx and metric shown are the record's own outer fields, not those of its
// ipv4 or ipv6 route, and original prints as 1 or 0.
std::ostream& operator<<(std::ostream& os, const IRouteManager::default_gateway_info& info) {
    os << "v4 gw: " << info.ipv4.gateway.to_string(false) << " addr: " << info.ipv4.dest.to_string(false)
       << " mask: " << info.ipv4.mask.to_string(false) << std::endl;
    os << "v6 gw: " << info.ipv6.gateway.to_string(false) << " addr: " << info.ipv6.dest.to_string(false)
       << " mask: " << info.ipv6.mask.to_string(false) << " idx: " << info.idx << " metric: " << info.metric
       << " original: " << (info.original ? 1 : 0);
    return os;
}

// Forwards to GetV4HostAddresses and returns its result unchanged. Subclasses may override it.
bool IRouteManagerClassFactory::getV4HostAddresses(std::set<std::pair<Ipv4Addr, unsigned>>& out) {
    return GetV4HostAddresses(out);
}

bool IRouteManagerClassFactory::getV6HostAddresses(std::set<std::pair<Ipv6Addr, unsigned>>& out) {
    return GetV6HostAddresses(out);
}
