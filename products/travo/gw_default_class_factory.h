// The agent's class factory: makes the IPC server, configuration stores, platform information and
// the route manager, each attached to this factory before it is handed out.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "gateway_class_object.h"

class GWDefaultClassFactory : public IGatewayClassFactory,
                              public virtual virtual_enable_shared_from_this<GWDefaultClassFactory> {
public:
    GWDefaultClassFactory();
    ~GWDefaultClassFactory() override;

    // The route manager made by the first request (RouteManager::create, IPv4 only), shared by
    // every request until reset(). Whatever creating it throws passes on, the cache stays empty.
    bool CreateObject(std::shared_ptr<IRouteManager>& out) override;
    // The requests below need the factory to be owned by a std::shared_ptr: otherwise they throw
    // std::bad_weak_ptr and leave out unchanged.
    bool CreateObject(std::shared_ptr<IPlatformInformation>& out) override;
    // A new ipcServerThread on the port and address; nothing is bound before its Start().
    bool CreateObject(std::shared_ptr<IIpcServer>& out, uint16_t port, std::string address) override;
    // A root view of the shared configuration store (reloads the file): mode 1 for flag true, 3 for false.
    bool CreateObject(std::shared_ptr<IGatewayConfig>& out, bool flag) override;
    // Drops the cached route manager.
    void reset() override;

protected:
    // Makes a route manager; tests substitute their own.
    virtual std::shared_ptr<IRouteManager> makeRouteManager();

private:
    std::shared_ptr<IGatewayClassFactory> self();

    std::mutex routeManagerLock;
    std::shared_ptr<IRouteManager> routeManager;
};
