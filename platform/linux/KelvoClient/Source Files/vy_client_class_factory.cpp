#include "platform/linux/KelvoClient/Source Files/vy_client_class_factory.h"

#include <mutex>

#include "utils/constants.h"
#include "utils/linux/gateway_config.h"
#include "utils/linux/plist_reader.h"
#include "utils/log.h"
#include "utils/platform_information.h"

static LogSource logger("vy_client_class_factory", nullptr);

namespace {

std::mutex trustMutex;
VyClientClassFactory::TrustCheck trustCheck;

bool isTrusted(const std::string& path) {
    VyClientClassFactory::TrustCheck check;
    {
        std::lock_guard<std::mutex> lock(trustMutex);
        check = trustCheck;
    }
    return check ? check(path) : PlistReader::isTrustedFile(path);
}

} // namespace

bool EmptyGatewayClassFactory::CreateObject(std::shared_ptr<IRouteManager>&) { return false; }

bool EmptyGatewayClassFactory::CreateObject(std::shared_ptr<IPlatformInformation>& out) {
    std::shared_ptr<IGatewayClassFactory> self = IGatewayClassFactory::shared_from_this();
    out = std::make_shared<Utils::PlatformInformation>(self);
    return out != nullptr;
}

bool EmptyGatewayClassFactory::CreateObject(std::shared_ptr<IIpcServer>&, uint16_t, std::string) { return false; }

bool EmptyGatewayClassFactory::CreateObject(std::shared_ptr<IGatewayConfig>&, bool) { return false; }

void EmptyGatewayClassFactory::reset() {}

bool VyClientClassFactory::CreateObject(std::shared_ptr<IGatewayConfig>& out, bool flag) {
    out = openSharedConfig(flag ? IGatewayConfig::CONFIG_MODE_1 : IGatewayConfig::CONFIG_MODE_3);
    return true;
}

std::shared_ptr<IGatewayConfig> VyClientClassFactory::openSharedConfig(IGatewayConfig::ConfigMode mode) {
    const std::string path = getCommonString(CS_CONFIG_PLIST_PATH);
    if (!isTrusted(path)) {
        TLOG(logger, LL_ERROR, "not reading the shared configuration " << path
                                   << ": it is missing, not owned by root, or writable by others");
        T_THROW(IGatewayConfig::Exception, "Untrusted configuration file");
    }
    return std::make_shared<GatewayConfig>(mode);
}

void VyClientClassFactory::setTrustCheck(TrustCheck check) {
    std::lock_guard<std::mutex> lock(trustMutex);
    trustCheck = std::move(check);
}
