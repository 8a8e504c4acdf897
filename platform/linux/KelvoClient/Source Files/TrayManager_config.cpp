// TrayManager's configuration and log-level pass-through between the application, the shared
// configuration and the agent.
#include "platform/linux/KelvoClient/Source Files/TrayManager.h"

#include <algorithm>
#include <cctype>

#include "utils/constants.h"
#include "utils/log.h"
#include "utils/log_dispatch.h"
#include "utils/tjson.h"

static LogSource logger("TrayManager", nullptr);

namespace {

// The text under key, or none when the key is missing, empty or the file is not trusted.
std::optional<std::string> readSharedValue(int keyIndex, const char* missingText, const char* foundText) {
    // Opens the shared configuration afresh on each call. A refused file throws
    // IGatewayConfig::Exception, which openSharedConfig has already logged, so it is handled
    // silently here. Any other std::exception is logged. In every case the value is left empty,
    // and an empty stored value looks the same as a missing key.
    std::string value;
    try {
        auto config = VyClientClassFactory::openSharedConfig(IGatewayConfig::CONFIG_MODE_3);
        config->getValue(getCommonString(keyIndex).c_str(), value);
    } catch (const IGatewayConfig::Exception&) {
        value.clear();
    } catch (const std::exception& e) {
        TLOG(logger, LL_ERROR, "reading the shared configuration failed: " << e.what());
        value.clear();
    }
    if (value.empty()) {
        TLOG(logger, LL_DEBUG, missingText);
        return std::nullopt;
    }
    TLOG(logger, LL_DEBUG, foundText << value);
    return value;
}

} // namespace

// Pushes the authorization configuration to the agent. It returns false when the preflight fails,
// when there is no client thread or service, or on an exception. Unlike updateTravoLogLevel, it
// sets no retry flag.
bool TrayManager::updateConfigData(const std::string& json) {
    try {
        if (!preflightIPCCommand())
            return false;
        TrayIpcClientThread* thread = getClientThread();
        if (!thread) {
            TLOG(logger, LL_DEBUG, "updateConfigData: no clientIPC thread");
            return false;
        }
        auto service = thread->getClientIPC();
        if (!service) {
            TLOG(logger, LL_WARN, "updateConfigData: no clientIPC");
            return false;
        }
        // The service logs only the size: the configuration holds the agent token.
        return service->setKelvoAuthConfig(json);
    } catch (const std::exception& e) {
        TLOG(logger, LL_ERROR, "updateConfigData: " << e.what());
        return false;
    }
}

std::optional<std::string> TrayManager::getAuthBaseFromConfigData() {
    return readSharedValue(CS_AUTHORIZATION_HOST, "Failed to read Oauth host endpoint from config file .",
                           "Account Origin endpoint from config file : ");
}

// Falls back to "Error" when the key is missing or unreadable; initGlobalLog converts the result
// with StringToLogLevel.
std::string TrayManager::getLogLevelFromConfigData() {
    return readSharedValue(CS_LOG_LEVEL, "Failed to read Log Level from config file.", "Log Level from config file : ")
        .value_or("Error");
}

// The flag and the text are read together under fieldsMutex, so a concurrent updateTravoLogLevel
// is never seen half-written. The result stays empty until the first updateTravoLogLevel call.
std::optional<std::string> TrayManager::getUserSetLogLevel() {
    std::optional<std::string> level;
    {
        std::lock_guard<std::mutex> lock(fieldsMutex);
        if (hasUserSetLogLevel)
            level = userSetLogLevel;
    }
    TLOG(logger, LL_DEBUG, "getUserSetLogLevel: " << level.value_or("(null)"));
    return level;
}

// True after the last updateTravoLogLevel failed to reach the agent, and false once a send
// succeeds.
bool TrayManager::shouldUpdateTravoLogLevel() {
    bool needed = logLevelNeedsUpdated.load();
    TLOG(logger, LL_DEBUG, "shouldUpdateTravoLogLevel: " << (needed ? "YES" : "NO"));
    return needed;
}

// Indexes 1, 2 and 3 give NOTICE, INFO and DEBUG; any other value, including 0 or a negative,
// gives ERROR. For example, 2 gives LL_INFO.
int TrayManager::logLevelForIndex(int index) {
    switch (index) {
    case 1:
        return LL_NOTICE;
    case 2:
        return LL_INFO;
    case 3:
        return LL_DEBUG;
    default:
        return LL_ERROR;
    }
}

// Does nothing when there is no logCentral.
void TrayManager::updateLogCentral(int index) {
    TLOG(logger, LL_ERROR, "updateLogCentral: " << index);
    if (logCentral)
        logCentral->configure(static_cast<LogLevel>(logLevelForIndex(index)));
}

bool TrayManager::updateTravoLogLevel(const std::string& level) {
    TLOG(logger, LL_DEBUG, "updateTravoLogLevel: " << level);
    // The level is lowercased ("Debug" becomes "debug") and recorded before any send, so
    // getUserSetLogLevel reports it even when delivery fails.
    std::string lower = level;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    {
        std::lock_guard<std::mutex> lock(fieldsMutex);
        userSetLogLevel = lower;
        hasUserSetLogLevel = true;
    }
    try {
        if (!preflightIPCCommand()) {
            TLOG(logger, LL_ERROR, "updateTravoLogLevel: preflightIPCCommand failed");
            // Every failure path below sets the flag, so shouldUpdateTravoLogLevel asks for
            // another attempt.
            logLevelNeedsUpdated = true;
            return false;
        }
        TrayIpcClientThread* thread = getClientThread();
        auto service = thread ? thread->getClientIPC() : nullptr;
        if (!service) {
            if (thread)
                TLOG(logger, LL_WARN, "updateTravoLogLevel: no clientIPC");
            else
                TLOG(logger, LL_DEBUG, "updateTravoLogLevel: no clientIPC thread");
            logLevelNeedsUpdated = true;
            return false;
        }
        // The message sent is the object {"logLevel":"<lowercased level>"}.
        T::JsonWrapper document{Json::Value(Json::objectValue)};
        document["logLevel"] = lower;
        std::string json;
        try {
            json = document.formatAsString();
        } catch (const std::exception& e) {
            TLOG(logger, LL_ERROR, "updateTravoLogLevel:Got an error: " << e.what());
            logLevelNeedsUpdated = true;
            return false;
        }
        TLOG(logger, LL_DEBUG, "updateTravoLogLevel: json:" << json);
        bool sent = service->setDiagnosticData(json);
        // The flag is cleared only on a successful send.
        logLevelNeedsUpdated = !sent;
        return sent;
    } catch (const std::exception& e) {
        TLOG(logger, LL_ERROR, "updateTravoLogLevel: " << e.what());
        logLevelNeedsUpdated = true;
        return false;
    }
}
