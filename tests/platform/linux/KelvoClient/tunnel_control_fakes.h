// Fakes of the parts of the application that the tunnel control calls: the sign-in side's
// configuration and sign-in manager, the agent link, the status item, an activation manager that
// does nothing and the tunnel's connection.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "auth_session.h"
#include "kelvo_config_source.h"
#include "linux/system_extension_manager.h"
#include "status_item_actions.h"
#include "tray_tunnel_control.h"
#include "tunnel_provider_session.h"

// Each request is answered at once, before the call returns, with `config`, which is empty by
// default; `tunnelMayStart` reports `mayStart`.
struct FakeConfig : IKelvoConfigSource {
    void kelvoConfigString(std::function<void(std::optional<std::string>)> completion) override { completion(config); }
    bool tunnelMayStart() const override { return mayStart; }
    std::optional<std::string> config;
    bool mayStart = true;
};

// Every call counts itself and runs its completion at once with the canned result. Only
// `completeLogout` changes state: it clears `signedIn` and reports an empty list.
struct FakeAuthSession : IAuthSession {
    bool isSignedIn() override { return signedIn; }
    // True while signed in, and still true after `signedIn` is cleared as long as `revoked` is
    // set.
    bool isSignedInUntilRevoked() override { return signedIn || revoked; }
    void forceRefreshAuthAndConfigOnly(std::function<void(bool)> completion) override {
        ++refreshes;
        completion(refreshOk);
    }
    void startAuthPollService() override { ++pollStarts; }
    void stopPollTimer() override { ++pollStops; }
    void logout(std::function<void()> completion) override {
        ++logouts;
        completion();
    }
    void completeLogout(std::function<void(std::vector<std::string>)> completion) override {
        ++completeLogouts;
        signedIn = false;
        completion({});
    }
    void asyncGetConfigAndUpdate(std::function<void(bool)> completion) override {
        ++configUpdates;
        completion(configOk);
    }
    bool signedIn = false;
    bool revoked = false;  // the state keeps a refused refresh
    bool refreshOk = true;
    bool configOk = true;
    int refreshes = 0, pollStarts = 0, pollStops = 0, logouts = 0, completeLogouts = 0, configUpdates = 0;
};

// Records IPC starts and connect requests. The log-level answers come straight from `update` and
// `level`.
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
    // Records each wait's wake flag, then completes at once; with `gateway` unset the completion
    // always gets false.
    void waitForGateway(bool wake, std::function<void(bool)> completion) override {
        waits.push_back(wake);
        completion(gateway ? gateway() : false);
    }
    // Whether the gateway is found (a status request could be sent); none: never.
    std::function<bool()> gateway;
    void handleTravoDisconnect() override { ++disconnects; }
    std::vector<std::pair<std::string, std::string>> alerts;
    std::vector<bool> waits;
    int disconnects = 0;
};

// Accepts every request and never calls the delegate, so no activation ever completes.
struct NoActivation : ISystemExtensionManager {
    void submitRequest(const SystemExtensionRequest&, ISystemExtensionRequestDelegate*) override {}
};

// The status lives in `status_` and changes only through `setStatus`, which also calls the handler
// if one is installed.
class FakeSession : public ITunnelProviderSession {
public:
    NEVPNStatus status() const override { return status_; }
    void startVPNTunnel(const TunnelStartOptionMap& options, StartCompletion completion) override {
        starts.push_back(options);
        // The completion runs before the status change, so the start's callback still sees the old
        // status and the Connected event follows it. A start with an error never changes the
        // status.
        completion(startError);
        if (connectOnStart && !startError) setStatus(NEVPNStatus::Connected);
    }
    void stopVPNTunnel(StopCompletion stopped) override {
        ++stops;
        // With `connectOnStart` the Disconnected event comes before the stop's completion; without
        // it the status is left as it was.
        if (connectOnStart) setStatus(NEVPNStatus::Disconnected);
        if (stopped) stopped();
    }
    void sendProviderMessage(const std::string& data, MessageReply reply) override {
        messages.push_back(data);
        // Every message gets an empty reply and no error, synchronously.
        reply(std::nullopt, std::nullopt);
    }
    void setStatusHandler(StatusHandler handler) override { handler_ = std::move(handler); }
    void setStatus(NEVPNStatus s) {
        status_ = s;
        if (handler_) handler_(s);
    }

    std::vector<TunnelStartOptionMap> starts;
    std::optional<PlatformError> startError;
    int stops = 0;
    std::vector<std::string> messages;
    // Acts as a running agent would: connected after a start, disconnected after a stop.
    bool connectOnStart = false;

private:
    NEVPNStatus status_ = NEVPNStatus::Disconnected;
    StatusHandler handler_;
};
