// AuthManager: the application's sign-in manager. It holds the account service's address, the
// discovery and agent-configuration documents (kept in the secret store across restarts) and
// the authorisation poll; it signs the user in, downloads the agent configuration, hands the
// agent its configuration text, refreshes the tokens, reacts to a revoked authorisation and
// clears the stored state on sign-out. Everything runs on the GUI thread.
#pragma once

#include <QDateTime>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>
#include <QVariantMap>

#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "account_documents.h"
#include "app_auth_provider.h"
#include "kelvo_config_source.h"
#include "linux/https_client.h"
#include "linux/secret_store.h"
#include "platform/linux/KelvoClient/Source Files/iuser_notifier.h"
#include "status_item_actions.h"

class VPNConfigurationService;

namespace KelvoClient {

class AuthManager : public QObject, public IKelvoConfigSource {
    Q_OBJECT
public:
    // Replaces a missing "AuthorizationHost".
    static constexpr const char* kProductionAuthURL = "https://accounts.velmora.com";
    static constexpr const char* kDiscoveryPath =
        "/api/v1/kelvo/network_aliases/{HOSTNAME}/.well-known/oauth-authorization-server";
    static constexpr int kRequestTimeoutMs = 60000;
    static constexpr int kPollIntervalMs = 300000;
    // Remaining token lifetimes (s) below which the poll's start and its ticks force a refresh.
    static constexpr double kStartThreshold = 3600.0;
    static constexpr double kTickThreshold = 300.0;
    // Ticks that download before a tick forces a refresh.
    static constexpr qint64 kForcedRefreshCount = 12;
    // Pause before the one new download after a 401 answered by a refresh.
    static constexpr int kRetryDelayMs = 3000;

    struct Environment {
        std::shared_ptr<HttpsClient> https;
        std::shared_ptr<SecretStore> secrets;
        // The tunnel control: profile, tunnel start and stop, connection status.
        VPNConfigurationService* vpn = nullptr;
        // "AuthorizationHost" of the shared configuration; none when absent or empty.
        std::function<std::optional<std::string>()> authorizationHost;
        // Hands the agent configuration text to the agent over the IPC link; false when the
        // link is not usable.
        std::function<bool(const std::string&)> updateConfigData;
        // The application delegate's status item and user-notification manager, looked up at
        // each use; empty or null while there is none.
        std::function<std::shared_ptr<IStatusItemActions>()> statusItem;
        std::function<std::shared_ptr<IUserNotifier>()> pushManager;
        // The organisation the user last typed in the login window; none when not remembered.
        std::function<std::optional<QString>()> organization;
        std::function<QDateTime()> now = [] { return QDateTime::currentDateTimeUtc(); };
        int pollIntervalMs = kPollIntervalMs;
        qint64 forcedRefreshCount = kForcedRefreshCount;
        int retryDelayMs = kRetryDelayMs;

        // The application's: HTTPS over QtNetwork, the Secret Service, the shared tunnel control
        // and agent link.
        static Environment standard();
    };

    using Completion = std::function<void(std::exception_ptr error)>;
    using DiscoveryCompletion = std::function<void(std::optional<DiscoveryResponse> document, std::exception_ptr error)>;
    using ConfigCompletion = std::function<void(std::optional<ConfigData> document, std::exception_ptr error)>;

    // The one instance, made on first use on the GUI thread with the standard environment.
    static AuthManager& shared();
    // Deletes the one instance, if made (the program's end, while the application object exists).
    static void releaseShared();

    // Makes the provider from `providerEnvironment` (its HTTPS layer and secret store default
    // to the manager's; its discovery document is the manager's), becomes the tunnel control's
    // source of the agent configuration, chooses the base URL and reloads the saved documents
    // from the event loop.
    AuthManager(Environment environment, AppAuthProvider::Environment providerEnvironment, QObject* parent = nullptr);
    ~AuthManager() override;

    AppAuthProvider& provider() { return *provider_; }
    qint64 refreshCount() const { return refreshCount_; }
    const std::optional<DiscoveryResponse>& authConfig() const { return authConfig_; }
    const std::optional<ConfigData>& configData() const { return configData_; }
    bool isPolling() const { return pollTimer_ != nullptr; }
    const QString& baseAuthURL() const { return baseAuthURL_; }
    // Secret-store work queued or running (saves, reload, sign-out's deletions).
    bool hasPendingStoreWork() const { return storeBusy_ || !storeQueue_.empty(); }

    // ---- sign-in (the login window)
    // authenticationData: "organization" (text) and "window" (the setup window).
    void login(const QVariantMap& authenticationData, Completion done);
    void discoverAuthEndpoints(const QString& organization, DiscoveryCompletion done);
    void saveDiscoverAuthEndpointsToKeychain(std::optional<DiscoveryResponse> document);
    void saveConfigDataToKeychain(std::optional<ConfigData> document);

    // ---- agent configuration
    // Answers at once with the agent configuration JSON, or none while a value is missing.
    void kelvoConfigString(std::function<void(std::optional<std::string>)> completion) override;
    bool tunnelMayStart() const override { return !signingOut_; }
    std::optional<std::string> kelvoConfigText();
    // Hands a fresh text to the agent while the tunnel is connecting or connected.
    void updateKelvoAuthConfigInTravo();

    // ---- configuration download
    void getConfigCredentials(ConfigCompletion done);

    // ---- poll, refresh, revocation, sign-out
    void startAuthPollService();
    // Stops the poll timer (also for the status item: disconnect, sign-out, sleep).
    void stopPollTimer();
    // The poll timer's work.
    void pollTick();
    void forceRefreshAuthAndConfigOnly(Completion done);
    void asyncForcedTokenRefreshAndUpdate(std::function<void()> done = {});
    void asyncGetConfigAndUpdate(Completion done);
    void getConfigAndUpdate(Completion done);
    void authErrorHandler(int status, Completion done);
    // Stops polling and clears the authorisation state, both documents and their items.
    void completeLogout();
    // Each item the last completeLogout could not delete, named with its error ("NAME" (ERROR)),
    // once its secret-store work has run (hasPendingStoreWork false).
    std::vector<std::string> itemsNotDeleted() const;

signals:
    // Application-wide notifications: "InitUserIsAuthorized" / "InitUserNotAuthorized" (once,
    // after the start-up load of the documents and the authorisation state, and the discovery of
    // a missing document) and
    // "UserAuthorizationWasRevoked".
    void notificationPosted(const QString& name);

private:
    void chooseBaseURL();
    void reloadSavedState();
    // The start-up notice, once the documents are loaded. A sign-in stored without the discovery
    // document is completed first (completeStoredSignIn).
    void announceStartUp(const QString& name);
    // Gets the discovery document of a sign-in stored without it, for the remembered organisation.
    // done(nullptr) once a document that agrees with the stored sign-in is kept; the sign-in is
    // deleted (signInAgain) when the document disagrees or the account service refuses; a
    // discovery that got no answer (gotNoAnswer) keeps the sign-in for the next try and passes its
    // error on. Calls while one runs share its outcome.
    void completeStoredSignIn(const char* when, Completion done);
    void signInAgain(const char* when, const std::string& why);
    void finishLogin(Completion done);
    // True, after the NOTICE `line` and `done` with OperationCancelled, when the manager is gone
    // or a sign-out or another sign-in started since `generation`.
    static bool endIfCancelled(const QPointer<AuthManager>& self, quint64 generation, const Completion& done, const char* line);
    // Runs `work` on the secret store after the work queued before it.
    void queueStoreWork(std::function<void()> work);
    void runStoreWork();
    void downloadOnce(bool retried, ConfigCompletion done);
    void postRevocationNotice(bool wait);
    std::shared_ptr<IStatusItemActions> statusItem() const;
    // Forced token refreshes asked for while one runs share its outcome.
    void refreshTokens(Completion done);
    void saveDocument(const char* key, const char* operation, const char* name, std::optional<QByteArray> bytes,
                      const QString& description);
    std::optional<double> remainingTokenLifetime() const;

    Environment env_;
    QPointer<AppAuthProvider> provider_;

    qint64 refreshCount_ = 0;
    std::optional<DiscoveryResponse> authConfig_;
    std::optional<ConfigData> configData_;
    QTimer* pollTimer_ = nullptr;
    QString baseAuthURL_;

    // Grows at every sign-in, at a sign-out's start and at its end: a sign-in or download begun
    // before one is not kept after it.
    quint64 signInGeneration_ = 0;
    // From a sign-out's start until the next sign-in: no refresh for a Connect, no tunnel start.
    bool signingOut_ = false;
    std::map<QString, std::string> notDeleted_;
    std::deque<std::function<void()>> storeQueue_;
    bool storeBusy_ = false;
    bool reloaded_ = false;
    std::optional<QString> heldStartUpNotice_;
    std::vector<Completion> refreshWaiters_;
    std::vector<Completion> completionWaiters_;
};

}  // namespace KelvoClient
