// The application's class factories: EmptyGatewayClassFactory answers every request with "not
// available" (platform information aside); VyClientClassFactory adds the shared configuration,
// opened read-only and only from a file that root alone could have written.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "gateway_class_object.h"
#include "utils/igateway_config.h"

class EmptyGatewayClassFactory : public IGatewayClassFactory,
                                 public virtual virtual_enable_shared_from_this<EmptyGatewayClassFactory> {
public:
    ~EmptyGatewayClassFactory() override = default;
    bool CreateObject(std::shared_ptr<IRouteManager>& out) override;
    // Throws std::bad_weak_ptr when no shared pointer owns the factory.
    bool CreateObject(std::shared_ptr<IPlatformInformation>& out) override;
    bool CreateObject(std::shared_ptr<IIpcServer>& out, uint16_t port, std::string address) override;
    bool CreateObject(std::shared_ptr<IGatewayConfig>& out, bool flag) override;
    void reset() override;
};

class VyClientClassFactory : public EmptyGatewayClassFactory,
                             public virtual virtual_enable_shared_from_this<VyClientClassFactory> {
public:
    using EmptyGatewayClassFactory::CreateObject;
    // A new view of the shared configuration (mode 1 for flag true, 3 otherwise); true.
    bool CreateObject(std::shared_ptr<IGatewayConfig>& out, bool flag) override;

    // Reads the shared configuration afresh. A file that fails the trust check is not read:
    // it is logged and throws IGatewayConfig::Exception, as a missing key does.
    static std::shared_ptr<IGatewayConfig> openSharedConfig(IGatewayConfig::ConfigMode mode);
    // Decides whether the file at a path may be believed; the default is PlistReader::isTrustedFile
    // (a regular file owned by root, not writable by group or others). Tests replace it.
    using TrustCheck = std::function<bool(const std::string& path)>;
    static void setTrustCheck(TrustCheck check);
    // Where the refusal of a file that exists goes, once until a file is trusted again: the
    // system log (LOG_ERR) by default. Tests replace it.
    using SystemLogWriter = std::function<void(const std::string& text)>;
    static void setSystemLogWriter(SystemLogWriter writer);
};
