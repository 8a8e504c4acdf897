// VPNConfigurationService: the application's single owner of the VPN profile, of the tunnel's
// connection (start, stop, provider messages, status) and of the agent's activation and
// deactivation. Everything runs on the GUI thread; no lock guards the fields.
#pragma once

#include <QObject>
#include <QTimer>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "application_termination.h"
#include "bundle_extension_bundle.h"
#include "kelvo_config_source.h"
#include "linux/system_extension_manager.h"
#include "status_item_actions.h"
#include "tray_tunnel_control.h"
#include "tunnel_provider_session.h"
#include "vpn_profile_store.h"

class VPNConfigurationService : public QObject, public ISystemExtensionRequestDelegate {
    Q_OBJECT
public:
    static constexpr const char* kProviderBundleIdentifier = "com.velmora.skyvane.agent.extension";

    using SessionFactory = std::function<std::shared_ptr<ITunnelProviderSession>(const TunnelProfile& profile)>;
    struct Environment {
        std::shared_ptr<IProfileStore> store;
        // Empty: a control-socket session on the socket named by the extension bundle.
        SessionFactory makeSession;
        std::shared_ptr<ISystemExtensionManager> extensionManager;
        std::string mainBundlePath;
        // Ends the process with the message (a broken application bundle).
        std::function<void(const std::string& message)> fatal;
        // A failed activation is submitted again at most this often, after pauses that double.
        int activationRetryLimit = 5;
        int firstRetryDelayMs = 2000;
        bool activateOnCreation = true;

        // The application's: the profile file, systemd on the system bus, the program's bundle.
        static Environment standard();
    };

    // The profile that is current, with its connection.
    struct TunnelProviderManager {
        TunnelProfile profile;
        std::shared_ptr<ITunnelProviderSession> connection;
    };

    using RefreshCompletion = std::function<void(std::optional<PlatformError> error, bool notInstalled)>;
    using InstallCompletion = std::function<void(std::optional<PlatformError> error)>;

    // The one instance, created on first use with the standard environment (GUI thread only).
    static VPNConfigurationService& shared();
    // Deletes the one instance, if made (the program's end, while the application object exists).
    static void releaseShared();
    static VPNConfigurationService* sharedInstance() { return &shared(); }

    explicit VPNConfigurationService(Environment environment, QObject* parent = nullptr);
    ~VPNConfigurationService() override;

    // The application's other parts, reached through these (each may stay unset).
    void setKelvoConfigSource(std::shared_ptr<IKelvoConfigSource> source) { configSource_ = std::move(source); }
    void setTrayControl(std::shared_ptr<ITrayTunnelControl> tray) { tray_ = std::move(tray); }
    void setStatusItem(std::shared_ptr<IStatusItemActions> statusItem) { statusItem_ = std::move(statusItem); }
    void setApplicationTermination(std::shared_ptr<IApplicationTermination> termination) {
        termination_ = std::move(termination);
    }

    bool hasManager() const { return tunnel_.has_value(); }
    int connectionStatus() const;
    std::string connectionStatusString() const;
    const std::optional<TunnelProviderManager>& tunnel() const { return tunnel_; }
    bool isInstalled() const { return isInstalled_; }
    // False makes the next installProfile create the profile again.
    void setInstalled(bool installed) { isInstalled_ = installed; }
    bool failedToActivate() const { return failedToActivate_; }
    bool deactivating() const { return deactivating_; }

    // The shipped agent bundle, looked up once; a broken application bundle is fatal.
    std::optional<Bundle> extensionBundle();
    void installSystemExtension();
    void deactivateSystemExtension();
    void enableConfiguration();

    void refresh(RefreshCompletion completion);
    void installProfile(InstallCompletion completion);
    static TunnelProfile makeManager();
    bool isOurManager(const TunnelProfile& profile) const;

    // A start that a stop overtakes (a stop issued before the start request went out) is not
    // sent; none is sent once a sign-out has begun.
    void startTunnel();
    // Stops the tunnel, one whose start is on its way included; stopped (optional) is called once
    // the agent has answered, or at once when there is nothing to stop.
    void stopTunnel(ITunnelProviderSession::StopCompletion stopped = nullptr);
    void stopTunnelIfConnected();
    void sendWakeupMessageToTunnel();
    void sendMessageToTunnel();

    // ISystemExtensionRequestDelegate
    ReplacementAction actionForReplacingExtension(const SystemExtensionRequest& request, const ExtensionProperties& existing,
                                                  const ExtensionProperties& replacement) override;
    void requestNeedsUserApproval(const SystemExtensionRequest& request) override;
    void requestDidFinishWithResult(const SystemExtensionRequest& request, int result) override;
    void requestDidFailWithError(const SystemExtensionRequest& request, const PlatformError& error) override;

signals:
    // "SystemExtensionRequestResult": 0 the agent is active and the profile made, 1 after a restart.
    void systemExtensionRequestResult(int result);
    // The current profile's connection changed its status.
    void statusDidChange(int status);

private:
    // False (with the line saying why) when the start of the given stop count is no longer wanted.
    bool startStillWanted(uint64_t stops) const;
    void startTunnelWithOptions(const TunnelStartOptionMap& options, uint64_t stops);
    void showAlert(const std::string& title);
    void sendWakeup(bool mayInstall);
    void scheduleActivationRetry();
    TunnelProviderManager managerFor(const TunnelProfile& profile);
    void followRunningAgent(const TunnelProfile& profile, const std::shared_ptr<ITunnelProviderSession>& session);
    void submit(SystemExtensionRequest::Kind kind, const Bundle& bundle);

    Environment env_;
    bool isInstalled_ = false;
    std::optional<TunnelProviderManager> tunnel_;
    bool failedToActivate_ = false;
    bool deactivating_ = false;
    std::optional<Bundle> extensionBundle_;
    bool extensionBundleLooked_ = false;

    bool terminating_ = false;
    // Stops asked for so far: a start begun under an older count is not wanted.
    uint64_t stops_ = 0;
    int activationRetries_ = 0;
    QTimer retryTimer_;
    std::map<std::string, std::shared_ptr<ITunnelProviderSession>> sessions_;

    std::shared_ptr<IKelvoConfigSource> configSource_;
    std::shared_ptr<ITrayTunnelControl> tray_;
    std::shared_ptr<IStatusItemActions> statusItem_;
    std::shared_ptr<IApplicationTermination> termination_;
};
