// Route manager interface: the route records it shares with its route-table processor, its
// operations, and the factory that makes its platform parts.
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <list>
#include <memory>
#include <ostream>
#include <set>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "kelvo_config/kelvo_config.h"
#include "routemgr/address_hash.h"
#include "utils/ip_addr.h"

// Forward declarations are enough here because the factory only passes shared_ptrs of these types.
class IRouteTableProcessor;
class IRouteTableMonitor;

// Abstract route manager. Implementations share the stored config copy and the routing mode.
class IRouteManager {
public:
    enum ADDRESS_TYPE : uint32_t { IPV4 = 1, IPV6 = 2 };
    // V4_AND_V6 is numerically V4_ONLY | V6_ONLY.
    enum ROUTING_MODE : uint32_t { V4_ONLY = 1, V6_ONLY = 2, V4_AND_V6 = 3 };

    // These are the default record tags: every route starts with kRouteRecordTag and every gateway
    // record with kGatewayRecordTag. Route equality compares the tag, so routes with different
    // tags are unequal.
    static constexpr uint32_t kRouteRecordTag = 0x0000C302;
    static constexpr uint32_t kGatewayRecordTag = 0x0000D302;

    // Abstract base of route_v4 and route_v6, held through shared_ptr in route lists. Its copy
    // operations are protected, so outside code cannot slice a route by copying through a base
    // reference.
    class base_route {
    public:
        virtual ~base_route() = default;
        // Zeroes idx, metric and the addresses; recordTag and type stay.
        virtual void clear() = 0;
        // Returns the type field, which the constructor sets from the derived class's template
        // argument.
        virtual ADDRESS_TYPE getType() const { return type; }

        uint32_t recordTag = kRouteRecordTag;
        uint32_t idx = 0;
        uint32_t metric = 0;
        // Has no default value and is set by the protected constructor. operator== and the
        // printers check this tag or cast to the matching class.
        ADDRESS_TYPE type;

    protected:
        explicit base_route(ADDRESS_TYPE t) : type(t) {}
        base_route(const base_route&) = default;
        base_route& operator=(const base_route&) = default;
    };

    // Pairs an address class with its type tag, so route_v4 constructs with IPV4 and route_v6 with
    // IPV6.
    template <class Addr, ADDRESS_TYPE Type>
    class route : public base_route {
    public:
        route() : base_route(Type) {}
        route(const route&) = default;
        route& operator=(const route&) = default;

        void clear() override {
            idx = 0;
            metric = 0;
            dest = Addr();
            mask = Addr();
            gateway = Addr();
        }

        // Compares field by field, including recordTag and type. Comparing a route_v4 with a
        // route_v6 goes through the base-class operator== instead, which returns false.
        bool operator==(const route& o) const {
            return type == o.type && recordTag == o.recordTag && idx == o.idx && metric == o.metric &&
                   dest == o.dest && mask == o.mask && gateway == o.gateway;
        }

        // The addresses default-construct, and clear reassigns them the same way.
        Addr dest;
        Addr mask;
        Addr gateway;
    };

    using route_v4 = route<Ipv4Addr, IPV4>;
    using route_v6 = route<Ipv6Addr, IPV6>;
    using route_list = std::list<std::shared_ptr<base_route>>;

    // Snapshot of both families' default gateways. Its idx and metric are separate from those
    // inside ipv4 and ipv6, and only these outer ones are printed.
    struct default_gateway_info {
        uint32_t recordTag = kGatewayRecordTag;
        route_v4 ipv4;
        route_v6 ipv6;
        uint32_t idx = 0;
        uint32_t metric = 0;
        // Printed as 1 or 0.
        bool original = false;
    };

    // Defaults to IPv4-only routing.
    explicit IRouteManager(ROUTING_MODE mode = V4_ONLY) : routingMode(mode) {}
    virtual ~IRouteManager() = default;

    virtual bool configure(const KelvoConfig& config, bool flag) = 0;
    virtual void refresh() = 0;
    virtual void clear(bool force) = 0;
    virtual bool isIPv4StaticAssigned() = 0;
    virtual bool isAddressLocalOrLocalNetwork(const Ipv4Addr& address) = 0;
    virtual bool isAddressLocalOrLocalNetwork(const Ipv6Addr& address) = 0;
    virtual bool isAddressLocalOrLocalNetwork(const std::string& address) = 0;
    virtual void setMasterController(const std::string& controller) = 0;
    virtual void addExceptionAddress(const std::string& address, bool apply) = 0;
    virtual void removeExceptionAddress(const std::string& address, bool apply) = 0;
    virtual uint64_t getExceptionAddressCount() = 0;
    virtual bool loadStoredRoutes(const char* path) = 0;
    virtual int clearStoredRoutes(const char* path) = 0;
    virtual bool detectNonPrivateDnsServers(std::unordered_set<in_addr>& out) = 0;
    virtual in_addr getOriginalDefaultGateway() = 0;
    virtual void deleteOriginalIpv4DefaultGateway() = 0;
    virtual route_list& getExceptionRoutes() = 0;
    virtual route_list& getAppliedRoutes() = 0;
    virtual std::string& getPrimaryDevice() = 0;
    virtual std::vector<in_addr>& getDnsServersV4() = 0;
    virtual std::vector<in6_addr>& getDnsServersV6() = 0;
    virtual void clearDnsServers() = 0;
    virtual std::vector<std::shared_ptr<base_route>>& getExcludedRoutes() = 0;
    virtual void clearExcludedRoutes() = 0;

protected:
    KelvoConfig config;  // the manager's copy, set by configure
    ROUTING_MODE routingMode;
};

// Equal when the types match and every field is equal.
bool operator==(const IRouteManager::base_route& a, const IRouteManager::base_route& b);

std::ostream& operator<<(std::ostream& os, IRouteManager::ADDRESS_TYPE type);
std::ostream& operator<<(std::ostream& os, IRouteManager::ROUTING_MODE mode);
std::ostream& operator<<(std::ostream& os, const IRouteManager::route_v4& r);
std::ostream& operator<<(std::ostream& os, const IRouteManager::route_v6& r);
std::ostream& operator<<(std::ostream& os, const IRouteManager::base_route& r);
std::ostream& operator<<(std::ostream& os, const std::shared_ptr<IRouteManager::base_route>& r);
std::ostream& operator<<(std::ostream& os, const std::shared_ptr<IRouteManager::route_v4>& r);
std::ostream& operator<<(std::ostream& os, const std::shared_ptr<IRouteManager::route_v6>& r);
std::ostream& operator<<(std::ostream& os, const IRouteManager::default_gateway_info& info);

// Makes the platform parts of a route manager.
class IRouteManagerClassFactory {
public:
    virtual ~IRouteManagerClassFactory() = default;
    // Creates a manager into out. The processor and monitor overloads receive the owning manager,
    // which IRouteTableProcessor keeps only as a weak_ptr.
    virtual void create(std::shared_ptr<IRouteManager>& out) = 0;
    virtual void create(std::shared_ptr<IRouteTableProcessor>& out,
                        const std::shared_ptr<IRouteManager>& owner) = 0;
    virtual void create(std::shared_ptr<IRouteTableMonitor>& out,
                        const std::shared_ptr<IRouteManager>& owner) = 0;
    // The host's own addresses with their prefix lengths; the interface list by default.
    virtual bool getV4HostAddresses(std::set<std::pair<Ipv4Addr, unsigned>>& out);
    // Defaults to GetV6HostAddresses, like the IPv4 variant above.
    virtual bool getV6HostAddresses(std::set<std::pair<Ipv6Addr, unsigned>>& out);
};
