// Fakes of the parts of the application that the tunnel control calls: the sign-in side's
// configuration, the agent link, the status item and an activation manager that does nothing.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kelvo_config_source.h"
#include "linux/system_extension_manager.h"
#include "status_item_actions.h"
#include "tray_tunnel_control.h"

struct FakeConfig : IKelvoConfigSource {
    void kelvoConfigString(std::function<void(std::optional<std::string>)> completion) override { completion(config); }
    std::optional<std::string> config;
};

struct FakeTray : ITrayTunnelControl {
    bool shouldUpdateTravoLogLevel() override { return update; }
    std::optional<std::string> getUserSetLogLevel() override { return level; }
    void startClientIPC() override { ++ipcStarts; }
    void sendTravoConnect() override { ++connects; }
    bool update = false;
    std::optional<std::string> level;
    int ipcStarts = 0;
    int connects = 0;
};

struct FakeStatusItem : IStatusItemActions {
    void displayAlert(const std::string& title, const std::string& text) override { alerts.push_back({title, text}); }
    void waitForGateway(bool wake, std::function<void(bool)> completion) override {
        waits.push_back(wake);
        completion(false);
    }
    void handleTravoDisconnect() override { ++disconnects; }
    std::vector<std::pair<std::string, std::string>> alerts;
    std::vector<bool> waits;
    int disconnects = 0;
};

struct NoActivation : ISystemExtensionManager {
    void submitRequest(const SystemExtensionRequest&, ISystemExtensionRequestDelegate*) override {}
};
