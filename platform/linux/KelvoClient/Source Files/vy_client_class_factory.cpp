/*
 * Opens the shared gateway configuration only after a trust check on its file. openSharedConfig
 * uses the replaceable TrustCheck, defaulting to PlistReader::isTrustedFile. A refused file throws
 * IGatewayConfig::Exception and is reported once to the system log, and a trusted open re-arms
 * that report. trustCheck, systemLogWriter and refusalReported are shared under trustMutex.
 * EmptyGatewayClassFactory supplies platform information and declines the other objects.
 */
#include "platform/linux/KelvoClient/Source Files/vy_client_class_factory.h"

#include <sys/stat.h>
#include <syslog.h>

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
VyClientClassFactory::SystemLogWriter systemLogWriter;
// A refusal reaches the system log once until the file is trusted again.
bool refusalReported = false;

// The log level comes from the refused file itself, so the tray log may not be open yet.
void reportRefusal(const std::string& path) {
    struct stat st {};
    // A missing file leaves refusalReported unchanged, so a file that later exists and is refused
    // is still reported.
    if (::stat(path.c_str(), &st) != 0) return;  // missing: the agent is not installed
    VyClientClassFactory::SystemLogWriter writer;
    {
        std::lock_guard<std::mutex> lock(trustMutex);
        if (refusalReported) return;
        refusalReported = true;
        // The writer is copied under the lock and called outside it; a writer that called
        // setSystemLogWriter while the lock was held would deadlock.
        writer = systemLogWriter;
    }
    const std::string text = "KelvoClient: not reading the shared configuration " + path +
                             ": it is not owned by root, or writable by others";
    if (writer)
        writer(text);
    else
        ::syslog(LOG_ERR, "%s", text.c_str());
}

void trusted() {
    std::lock_guard<std::mutex> lock(trustMutex);
    refusalReported = false;
}

bool isTrusted(const std::string& path) {
    VyClientClassFactory::TrustCheck check;
    {
        std::lock_guard<std::mutex> lock(trustMutex);
        check = trustCheck;
    }
    // The check is copied under the lock and run outside it, as with the writer.
    return check ? check(path) : PlistReader::isTrustedFile(path);
}

} // namespace

bool EmptyGatewayClassFactory::CreateObject(std::shared_ptr<IRouteManager>&) { return false; }

bool EmptyGatewayClassFactory::CreateObject(std::shared_ptr<IPlatformInformation>& out) {
    // shared_from_this requires this factory to be owned by a shared_ptr.
    std::shared_ptr<IGatewayClassFactory> self = IGatewayClassFactory::shared_from_this();
    out = std::make_shared<Utils::PlatformInformation>(self);
    return out != nullptr;
}

bool EmptyGatewayClassFactory::CreateObject(std::shared_ptr<IIpcServer>&, uint16_t, std::string) { return false; }

bool EmptyGatewayClassFactory::CreateObject(std::shared_ptr<IGatewayConfig>&, bool) { return false; }

void EmptyGatewayClassFactory::reset() {}

bool VyClientClassFactory::CreateObject(std::shared_ptr<IGatewayConfig>& out, bool flag) {
    // The flag chooses CONFIG_MODE_1 over CONFIG_MODE_3. The result is always true, because a
    // refused file throws instead of returning false.
    out = openSharedConfig(flag ? IGatewayConfig::CONFIG_MODE_1 : IGatewayConfig::CONFIG_MODE_3);
    return true;
}

std::shared_ptr<IGatewayConfig> VyClientClassFactory::openSharedConfig(IGatewayConfig::ConfigMode mode) {
    const std::string path = getCommonString(CS_CONFIG_PLIST_PATH);
    if (!isTrusted(path)) {
        TLOG(logger, LL_ERROR, "not reading the shared configuration " << path
                                   << ": it is missing, not owned by root, or writable by others");
        reportRefusal(path);
        T_THROW(IGatewayConfig::Exception, "Untrusted configuration file");
    }
    // A successful check re-arms the one-time refusal report.
    trusted();
    return std::make_shared<GatewayConfig>(mode);
}

void VyClientClassFactory::setSystemLogWriter(SystemLogWriter writer) {
    std::lock_guard<std::mutex> lock(trustMutex);
    systemLogWriter = std::move(writer);
}

void VyClientClassFactory::setTrustCheck(TrustCheck check) {
    std::lock_guard<std::mutex> lock(trustMutex);
    trustCheck = std::move(check);
}
