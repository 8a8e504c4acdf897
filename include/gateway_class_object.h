// Class factory interface of the core and the common base of the objects it makes
// (IPC server, configuration stores, platform information).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

class IRouteManager;
class IPlatformInformation;
class IIpcServer;
class IGatewayConfig;

// One weak self-reference, shared by every base that asks for it.
class virtual_enable_shared_from_this_base
    : public std::enable_shared_from_this<virtual_enable_shared_from_this_base> {
public:
    virtual ~virtual_enable_shared_from_this_base() = default;
};

template <class T>
class virtual_enable_shared_from_this : public virtual virtual_enable_shared_from_this_base {
public:
    // Throws std::bad_weak_ptr when the object is not owned by a shared pointer.
    std::shared_ptr<T> shared_from_this() {
        return std::dynamic_pointer_cast<T>(
            virtual_enable_shared_from_this_base::shared_from_this());
    }
};

class IGatewayClassFactory : public virtual virtual_enable_shared_from_this<IGatewayClassFactory> {
public:
    virtual ~IGatewayClassFactory() = default;
    virtual bool CreateObject(std::shared_ptr<IRouteManager>& out) = 0;
    virtual bool CreateObject(std::shared_ptr<IPlatformInformation>& out) = 0;
    virtual bool CreateObject(std::shared_ptr<IIpcServer>& out, uint16_t port, std::string address) = 0;
    virtual bool CreateObject(std::shared_ptr<IGatewayConfig>& out, bool flag) = 0;
    virtual void reset() = 0;
};

// Holds the factory that made the object; empty when it was constructed directly.
class GatewayClassObjectNoRefCount {
public:
    GatewayClassObjectNoRefCount() = default;
    virtual ~GatewayClassObjectNoRefCount() = default;

    void setClassFactory(const std::shared_ptr<IGatewayClassFactory>& factory) { classFactory = factory; }
    const std::shared_ptr<IGatewayClassFactory>& getClassFactory() const { return classFactory; }

protected:
    std::shared_ptr<IGatewayClassFactory> classFactory;
};
