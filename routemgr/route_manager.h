// The route manager: works out the routes that must bypass a full tunnel, applies them through
// its route-table processor, keeps them, writes the recovery store and restores the default route.
#pragma once

#include <atomic>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>

#include "routemgr/iroute_manager.h"
#include "routemgr/iroute_table_processor.h"
#include "utils/posix/mutex.h"

// Inherits enable_shared_from_this so it can hand a shared_ptr to itself to the factory and the
// route helpers; instances must therefore be owned by a shared_ptr, as create ensures.
class RouteManager : public std::enable_shared_from_this<RouteManager>, public IRouteManager {
public:
    // A new, initialised manager; an empty factory gives the default parts.
    static std::shared_ptr<RouteManager> create(const std::shared_ptr<IRouteManagerClassFactory>& factory,
                                                IRouteManager::ROUTING_MODE mode);

    // Makes no processor. initialize, which create calls, must run before the public methods, or
    // those methods abort the process.
    RouteManager(const std::shared_ptr<IRouteManagerClassFactory>& factory, IRouteManager::ROUTING_MODE mode);
    ~RouteManager() override;
    RouteManager(const RouteManager&) = delete;
    RouteManager& operator=(const RouteManager&) = delete;

    bool configure(const KelvoConfig& config, bool flag) override;
    void refresh() override;
    void clear(bool force) override;
    bool isIPv4StaticAssigned() override;
    bool isAddressLocalOrLocalNetwork(const Ipv4Addr& address) override;
    bool isAddressLocalOrLocalNetwork(const Ipv6Addr& address) override;
    bool isAddressLocalOrLocalNetwork(const std::string& address) override;
    void setMasterController(const std::string& controller) override;
    void addExceptionAddress(const std::string& address, bool apply) override;
    void removeExceptionAddress(const std::string& address, bool apply) override;
    uint64_t getExceptionAddressCount() override;
    bool loadStoredRoutes(const char* path) override;
    int clearStoredRoutes(const char* path) override;
    bool detectNonPrivateDnsServers(std::unordered_set<in_addr>& out) override;
    in_addr getOriginalDefaultGateway() override;
    void deleteOriginalIpv4DefaultGateway() override;
    route_list& getExceptionRoutes() override;
    route_list& getAppliedRoutes() override;
    std::string& getPrimaryDevice() override;
    std::vector<in_addr>& getDnsServersV4() override;
    std::vector<in6_addr>& getDnsServersV6() override;
    void clearDnsServers() override;
    std::vector<std::shared_ptr<base_route>>& getExcludedRoutes() override;
    void clearExcludedRoutes() override;

    // Set once configure, reapply or deleteOriginalIpv4DefaultGateway has changed the table, and
    // cleared by clearTable; storeRoutes and the default restore depend on it.
    virtual bool routesApplied() const { return routesApplied_.load(); }

    const KelvoConfig& getConfig() const { return config; }

    // A null path writes to storePath.
    bool storeRoutes(const char* path);
    bool isDebian8() const { return false; }

protected:
    void initialize();
    // Takes operationMutex and then routeTableMutex itself.
    void clearTable(bool force);
    void reapply();
    // Every caller here holds routeTableMutex while calling it.
    bool applyRoutes(route_list& done);
    void addUniqueRoute(const std::shared_ptr<base_route>& route);
    void validateAddresses(std::unordered_set<in_addr>& addresses);
    bool monitorRouteTable();
    void unmonitorRouteTable();

private:
    // Stops the process when the manager was never initialised.
    void requireInitialized() const;
    // V4_AND_V6 counts as routing IPv4; V6_ONLY does not.
    bool modeHasV4() const { return routingMode == V4_ONLY || routingMode == V4_AND_V6; }
    bool modeTakes(const base_route& r) const;
    void logRoutes(const char* heading, const route_list& routes);

    std::shared_ptr<IRouteManagerClassFactory> factory;
    std::string storePath;
    route_list exceptionRoutes;
    // The default gateway as found before the manager's changes; its original flag marks it as fit
    // to restore.
    default_gateway_info originalGateway;
    // Routes the manager has put in, or will put in, the table, with no duplicates; storeRoutes
    // saves them and clearTable removes them.
    route_list appliedRoutes;
    std::string primaryDevice;
    // Guarded by exceptionMutex alone.
    std::list<std::string> exceptionAddresses;
    std::mutex exceptionMutex;
    Mutex routeTableMutex;
    // Serialises configure, reapply, clearTable and the applied exception changes; it is always
    // taken before routeTableMutex.
    Mutex operationMutex;
    std::string masterController;
    std::atomic<bool> initialized{false};
    std::atomic<bool> routesApplied_{false};
    // Local IPv4 addresses with their prefix lengths, filled once by initialize.
    std::set<std::pair<Ipv4Addr, unsigned>> localV4Addresses;
    std::set<std::pair<Ipv6Addr, unsigned>> localV6Addresses;
    std::shared_ptr<IRouteTableProcessor> processor;
    std::shared_ptr<IRouteTableMonitor> monitor;
};

// Makes the Linux route-table processor and monitor.
class RouteManagerClassFactory : public IRouteManagerClassFactory {
public:
    void create(std::shared_ptr<IRouteManager>& out) override;
    void create(std::shared_ptr<IRouteTableProcessor>& out, const std::shared_ptr<IRouteManager>& owner) override;
    void create(std::shared_ptr<IRouteTableMonitor>& out, const std::shared_ptr<IRouteManager>& owner) override;
};
