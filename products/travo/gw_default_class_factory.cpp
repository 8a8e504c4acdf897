/*
 * Builds the agent's objects behind IGatewayClassFactory. The route manager is created lazily
 * under routeManagerLock and cached until reset(). Platform information, IPC servers and
 * configuration objects are made new on each request. Each of these is given a shared_ptr to this
 * factory obtained through shared_from_this. Every CreateObject reports whether out ended up
 * non-null.
 */
#include "products/travo/gw_default_class_factory.h"

#include "products/travo/ipc/ipc_server_thread.h"
#include "routemgr/route_manager.h"
#include "utils/igateway_config.h"
#include "utils/linux/gateway_config.h"
#include "utils/log.h"
#include "utils/platform_information.h"

static LogSource logger("GatewayClassFactory", nullptr);

GWDefaultClassFactory::GWDefaultClassFactory() {}

GWDefaultClassFactory::~GWDefaultClassFactory() {}

std::shared_ptr<IGatewayClassFactory> GWDefaultClassFactory::self() {
    return virtual_enable_shared_from_this<IGatewayClassFactory>::shared_from_this();
}

std::shared_ptr<IRouteManager> GWDefaultClassFactory::makeRouteManager() {
    // Passes an empty class-factory pointer and limits the manager to IPv4.
    return RouteManager::create(std::shared_ptr<IRouteManagerClassFactory>(), IRouteManager::V4_ONLY);
}

bool GWDefaultClassFactory::CreateObject(std::shared_ptr<IRouteManager>& out) {
    std::shared_ptr<IRouteManager> manager;
    {
        std::lock_guard<std::mutex> lock(routeManagerLock);
        // Creating under the lock means concurrent first requests make one manager; a null result
        // leaves the cache empty, so the next request tries again.
        if (!routeManager) routeManager = makeRouteManager();
        // The copy is taken under the lock, so a concurrent reset() cannot drop the manager
        // between the check and the hand-out.
        manager = routeManager;
    }
    out = manager;
    return out != nullptr;
}

bool GWDefaultClassFactory::CreateObject(std::shared_ptr<IPlatformInformation>& out) {
    // The factory pointer is taken before anything is built, so a factory not owned by a
    // shared_ptr fails before any object exists.
    std::shared_ptr<IGatewayClassFactory> factory = self();
    std::shared_ptr<IPlatformInformation> info = std::make_shared<Utils::PlatformInformation>(factory);
    out = info;
    return out != nullptr;
}

bool GWDefaultClassFactory::CreateObject(std::shared_ptr<IIpcServer>& out, uint16_t port, std::string address) {
    std::shared_ptr<IGatewayClassFactory> factory = self();
    // address is moved into the server, since the parameter is taken by value.
    auto server = std::make_shared<ipcServerThread>(port, std::move(address));
    server->setClassFactory(factory);
    out = server;
    return out != nullptr;
}

bool GWDefaultClassFactory::CreateObject(std::shared_ptr<IGatewayConfig>& out, bool flag) {
    std::shared_ptr<IGatewayClassFactory> factory = self();
    auto config = std::make_shared<GatewayConfig>(flag ? IGatewayConfig::CONFIG_MODE_1 : IGatewayConfig::CONFIG_MODE_3);
    config->setClassFactory(factory);
    out = config;
    return out != nullptr;
}

void GWDefaultClassFactory::reset() {
    std::shared_ptr<IRouteManager> old;
    {
        std::lock_guard<std::mutex> lock(routeManagerLock);
        // The swap empties the cache under the lock, so the next CreateObject builds a fresh
        // manager.
        old.swap(routeManager);
    }
    // Released outside the lock: a route manager's destructor clears its routes.
}
