// The route-table processor and monitor on Linux: DNS and DHCP servers from the synthesised
// dynamic store, gateways from rtnetlink route dumps; static routes are only recorded.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "routemgr/iroute_table_processor.h"
#include "routemgr/linux/dynamic_store.h"

namespace Netlink {
class IDumpSource;
}

class RouteTableProcessor : public IRouteTableProcessor {
public:
    explicit RouteTableProcessor(const std::shared_ptr<IRouteManager>& owner);
    // With the store sessions and the route dumps given (tests).
    RouteTableProcessor(const std::shared_ptr<IRouteManager>& owner, DynamicStoreOpener openStore,
                        std::shared_ptr<Netlink::IDumpSource> routes);

    bool isIPv4StaticAssigned() override;
    bool addStaticRoute(const std::shared_ptr<IRouteManager::base_route>& route, bool flag) override;
    bool deleteStaticRoute(const std::shared_ptr<IRouteManager::base_route>& route) override;
    bool verifyStaticRoute(const std::shared_ptr<IRouteManager::base_route>& route) override;
    bool detectDnsServers(std::unordered_set<in_addr>& v4, std::unordered_set<in6_addr>& v6) override;
    bool detectDhcpServers(std::unordered_set<in_addr>& servers) override;
    bool detectDefaultGateway(IRouteManager::default_gateway_info& info) override;
    bool getGatewayForDestination(const Ipv4Addr& destination, Ipv4Addr& gateway) override;
    bool getGatewayForDestination(const Ipv6Addr& destination, Ipv6Addr& gateway) override;
    bool setDefaultGatewayOnInterface(const IRouteManager::default_gateway_info& info) override;
    bool storeDefaultRoutes(std::ofstream& out) override;
    bool loadDefaultRoutes(std::ifstream& in) override;
    bool getDeviceIPv4InfoFromIndex(unsigned int index, Ipv4Addr& address, std::string& name) override;

private:
    // Appends the IPv4 addresses of the property of every service's key suffix, in service
    // order; true when any was appended.
    bool gatherV4(std::vector<in_addr>& out, const std::string& suffix, const std::string& property);
    bool gatherV6DnsServers();
    bool gatherGlobalDnsServers();
    std::shared_ptr<IDynamicStore> openSession();
    // The gateway of the best main-table route with a gateway to exactly this destination.
    bool findGateway(int family, const uint8_t* destination, uint8_t* gateway);

    std::vector<in_addr> dhcpServers;
    DynamicStoreOpener openStore_;
    std::shared_ptr<Netlink::IDumpSource> routes_;
};

// Always ready; watches nothing.
class RouteTableMonitor : public IRouteTableMonitor {
public:
    explicit RouteTableMonitor(const std::shared_ptr<IRouteManager>& owner);
    ~RouteTableMonitor() override;

    void run() override {}
    bool ready() override { return true; }
    void start() override {}
    void stop() override {}

private:
    std::weak_ptr<IRouteManager> owner;
};
