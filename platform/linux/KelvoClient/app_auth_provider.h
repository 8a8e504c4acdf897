// AppAuthProvider: the application's one holder of the user's OAuth authorisation. It runs the
// sign-in through our OAuth client in the setup window, keeps the state in memory and in the
// secret store ("Kelvo Authentication", a JSON record of ours), forces token refreshes, offers
// the refresh token and the agent token, and sends the sign-out request.
#pragma once

#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <QVariantMap>

#include <atomic>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "account_documents.h"
#include "auth_error.h"
#include "linux/https_client.h"
#include "linux/oauth_auth_state.h"
#include "linux/oauth_external_user_agent.h"
#include "linux/secret_store.h"

class QWidget;

namespace KelvoClient {

class AppAuthProvider : public QObject {
    Q_OBJECT
public:
    // The client identifier the account service issued for this application.
    static constexpr const char* kDefaultClientID = "KelvoClientLinuxTest0123456789abcdefghijkl";
    static constexpr const char* kScope = "travo";
    static constexpr int kLogoutTimeoutMs = 60000;

    struct Environment {
        std::shared_ptr<HttpsClient> https;
        std::shared_ptr<SecretStore> secrets;
        // The sign-in manager's discovery document, when it has one.
        std::function<std::optional<DiscoveryResponse>()> discovery;
        QString clientID = QString::fromLatin1(kDefaultClientID);
        // The user agent of one sign-in; by default an ExternalUserAgentMacOS in `window`.
        std::function<std::shared_ptr<OAuthExternalUserAgent>(QWidget* window)> makeUserAgent;
        // Load the saved state and announce it (InitUserIsAuthorized / InitUserNotAuthorized)
        // from the event loop right after creation.
        bool startUpTask = true;
    };

    // Completions get nothing on success, else the error: an AuthError, or for logout the
    // HTTPS layer's HttpsError of a transport failure. Each is called exactly once.
    using Completion = std::function<void(std::exception_ptr error)>;

    explicit AppAuthProvider(Environment environment, QObject* parent = nullptr);
    ~AppAuthProvider() override;

    std::shared_ptr<const OAuthAuthState> authState() const;
    const QString& clientID() const { return env_.clientID; }
    const QStringList& scopes() const { return scopes_; }
    const std::optional<QUrl>& redirectURL() const { return redirectURL_; }
    const std::shared_ptr<OAuthAuthorizationFlowSession>& currentAuthorizationFlow() const { return currentAuthorizationFlow_; }

    void loadSavedAuthState();
    // authenticationData: "organization" (text) and "window" (the setup window, a QWidget).
    void login(const QVariantMap& authenticationData, Completion done);
    void saveAuthState(std::optional<OAuthAuthState> state);
    void refreshAuthentication(Completion done);
    // The sign-out request. From its start on, the sign-in under way is cancelled: what it gets
    // back is not kept, and until completeLogout no sign-in exchanges a code (one still before
    // its exchange ends at once; a redirect that comes later is dropped). While that sign-in's
    // code exchange is at the token endpoint, the request waits for its answer and carries the
    // tokens it brought (so the grant is revoked); the caller bounds the wait.
    void logout(Completion done);
    // Deletes "Kelvo Authentication" and "ConfigData" and forgets the state; the error of each
    // item not deleted, by its name.
    std::map<QString, std::string> completeLogout();
    void authStateChanged(const OAuthAuthState& state);

    std::optional<QString> refreshToken() const;
    std::optional<QString> kelvoToken() const;

    // The sign-out request as sent; nothing when a precondition fails.
    std::optional<HttpsRequest> logoutRequest() const;

signals:
    // "InitUserIsAuthorized" or "InitUserNotAuthorized", after the start-up load.
    void notificationPosted(const QString& name);
    // A sign-out began (logout): the sign-in under way, if any, is cancelled.
    void signOutStarted();

private:
    void startUp();
    void setAuthState(std::optional<OAuthAuthState> state);
    std::optional<HttpsRequest> logoutRequest(const std::shared_ptr<const OAuthAuthState>& state) const;
    void sendLogout(const std::shared_ptr<const OAuthAuthState>& state, Completion done);
    // A sign-in whose code is at the token endpoint.
    bool codeExchangeInFlight() const;
    static std::exception_ptr authError(AuthError::Case which);

    Environment env_;
    QStringList scopes_{QString::fromLatin1(kScope)};
    std::optional<QUrl> redirectURL_;
    mutable std::mutex stateMutex_;
    std::shared_ptr<const OAuthAuthState> authState_;
    std::shared_ptr<OAuthAuthorizationFlowSession> currentAuthorizationFlow_;
    std::atomic<quint64> logouts_{0};  // sign-outs started so far
    bool signingIn_ = false;           // login's completion has not run yet
    bool signingOut_ = false;          // from logout to completeLogout
    // Sign-outs waiting for the code exchange's tokens (none when it failed).
    std::vector<std::function<void(std::shared_ptr<const OAuthAuthState> tokens)>> exchangeWaiters_;
};

}  // namespace KelvoClient
