// The platform layer under the route manager: the processor that learns DNS servers, DHCP
// servers and default gateways and records static routes, and the route-table monitor.
#pragma once

#include <netinet/in.h>

#include <fstream>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include "routemgr/iroute_manager.h"
#include "utils/runnable.h"

// Base of the platform processor. The DNS and excluded-route lists live here so the accessors
// below can hand them out by reference.
class IRouteTableProcessor {
public:
    // Keeps only a weak reference to the owner, so the processor never keeps the manager alive.
    // Users must lock it and handle expiry.
    explicit IRouteTableProcessor(const std::shared_ptr<IRouteManager>& owner) : owner(owner) {}
    virtual ~IRouteTableProcessor() = default;

    virtual bool isIPv4StaticAssigned() = 0;
    virtual bool addStaticRoute(const std::shared_ptr<IRouteManager::base_route>& route, bool flag) = 0;
    virtual bool deleteStaticRoute(const std::shared_ptr<IRouteManager::base_route>& route) = 0;
    virtual bool verifyStaticRoute(const std::shared_ptr<IRouteManager::base_route>& route) = 0;
    virtual bool detectDnsServers(std::unordered_set<in_addr>& v4, std::unordered_set<in6_addr>& v6) = 0;
    virtual bool detectDhcpServers(std::unordered_set<in_addr>& servers) = 0;
    virtual bool detectDefaultGateway(IRouteManager::default_gateway_info& info) = 0;
    virtual bool getGatewayForDestination(const Ipv4Addr& destination, Ipv4Addr& gateway) = 0;
    virtual bool getGatewayForDestination(const Ipv6Addr& destination, Ipv6Addr& gateway) = 0;
    virtual bool setDefaultGatewayOnInterface(const IRouteManager::default_gateway_info& info) = 0;
    virtual bool storeDefaultRoutes(std::ofstream& out) = 0;
    virtual bool loadDefaultRoutes(std::ifstream& in) = 0;
    virtual bool getDeviceIPv4InfoFromIndex(unsigned int index, Ipv4Addr& address, std::string& name) = 0;

    // Return references to the member lists, valid while the processor lives. The Linux processor
    // fills them in detectDnsServers.
    virtual std::vector<in_addr>& getDnsServersV4() { return dnsServersV4; }
    virtual std::vector<in6_addr>& getDnsServersV6() { return dnsServersV6; }
    // Empties the IPv4 list only.
    virtual void clearDnsServers() { dnsServersV4.clear(); }
    // On Linux this holds every route passed to addStaticRoute.
    virtual std::vector<std::shared_ptr<IRouteManager::base_route>>& getExcludedRoutes() { return excludedRoutes; }
    virtual void clearExcludedRoutes() { excludedRoutes.clear(); }

protected:
    // May be expired, so lock() it and check before use.
    std::weak_ptr<IRouteManager> owner;
    std::vector<in_addr> dnsServersV4;
    std::vector<in6_addr> dnsServersV6;
    std::vector<std::shared_ptr<IRouteManager::base_route>> excludedRoutes;
};

// Route-table watcher that runs as a Runnable and is built by the factory with its owning manager.
class IRouteTableMonitor : public Runnable {
public:
    virtual bool ready() = 0;
    virtual void start() = 0;
    virtual void stop() = 0;
};
