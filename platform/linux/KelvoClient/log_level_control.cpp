/*
 * Adapts the TrayManager to ILogLevelControl: each method forwards to TrayManager's shared
 * instance, except getLogLevelFromConfigData, which calls TrayManager's static. Each call to
 * trayManagerLogLevels makes a new adapter that holds no state of its own, so every adapter acts
 * on the same TrayManager.
 */
#include "log_level_control.h"

#include "platform/linux/KelvoClient/Source Files/TrayManager.h"

namespace {

class TrayManagerLogLevels : public ILogLevelControl {
public:
    bool shouldUpdateTravoLogLevel() override { return TrayManager::sharedInstance().shouldUpdateTravoLogLevel(); }
    std::optional<std::string> getUserSetLogLevel() override {
        return TrayManager::sharedInstance().getUserSetLogLevel();
    }
    std::string getLogLevelFromConfigData() override { return TrayManager::getLogLevelFromConfigData(); }
    void updateLogCentral(int index) override { TrayManager::sharedInstance().updateLogCentral(index); }
    bool updateTravoLogLevel(const std::string& level) override {
        return TrayManager::sharedInstance().updateTravoLogLevel(level);
    }
};

}  // namespace

std::shared_ptr<ILogLevelControl> trayManagerLogLevels() { return std::make_shared<TrayManagerLogLevels>(); }
