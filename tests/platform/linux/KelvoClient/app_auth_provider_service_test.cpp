// labels: app desktop slow
// desktop-env: --xvfb --account-service
// A user signs in as a user does, against the test account service: the sign-in page in the web
// view under Xvfb, the credentials typed with xdotool, the code exchanged, "kelvo_token" taken,
// refreshes, sign-out, the state surviving a restart through the real keyring; a refused
// exchange, a forged `state` and a closed window. Screenshots in test-artifacts/.
#include <gtest/gtest.h>

#include <QJsonDocument>
#include <QMainWindow>
#include <QUrlQuery>
#include <QWebEnginePage>
#include <QWebEngineView>

#include "app_auth_provider.h"
#include "external_user_agent_macos.h"
#include "linux/keychain_secret_store.h"
#include "linux/network_https_client.h"
#include "oauth_web_view_controller.h"
#include "tests/support/account_service_client.h"
#include "tests/platform/linux/KelvoClient/sign_in_test_util.h"
#include "tests/support/qt_widgets_test_application.h"

using namespace KelvoClient;

// The redirect scheme is registered in the application set-up hook, before any test creates a web
// view.
VELMORA_QT_WIDGETS_TEST_APPLICATION([] { ExternalUserAgentMacOS::registerRedirectScheme(); });

namespace {

// Hands the real page's redirect on with its `state` replaced.
class ForgingAgent : public OAuthExternalUserAgent {
public:
    // This session wraps the real one. On a redirect it records whether a code came back, replaces
    // every state value with "forged" and passes the URL on. Failures pass through unchanged.
    class Session : public OAuthAuthorizationFlowSession {
    public:
        explicit Session(std::shared_ptr<OAuthAuthorizationFlowSession> real) : real_(std::move(real)) {}
        bool resumeExternalUserAgentFlowWithURL(const QUrl& url) override {
            QUrlQuery query(url);
            seenCode = query.hasQueryItem(QStringLiteral("code"));
            // All state items are removed first, so exactly one state value, the forged one,
            // reaches the real session.
            query.removeAllQueryItems(QStringLiteral("state"));
            query.addQueryItem(QStringLiteral("state"), QStringLiteral("forged"));
            QUrl forged = url;
            forged.setQuery(query);
            return real_->resumeExternalUserAgentFlowWithURL(forged);
        }
        void failExternalUserAgentFlowWithError(const OAuthFailure& error) override { real_->failExternalUserAgentFlowWithError(error); }
        bool seenCode = false;

    private:
        std::shared_ptr<OAuthAuthorizationFlowSession> real_;
    };

    // The real user agent does the work on the same window, so the page shown and typed into is
    // the service's real sign-in page.
    explicit ForgingAgent(QWidget* window) : inner_(std::make_shared<ExternalUserAgentMacOS>(window)) {}
    bool present(const OAuthAuthorizationRequest& request, const std::shared_ptr<OAuthAuthorizationFlowSession>& real) override {
        // The wrapping session is kept so the test can read seenCode after the flow ends.
        session = std::make_shared<Session>(real);
        return inner_->present(request, session);
    }
    void dismiss(bool animated, std::function<void()> completion) override { inner_->dismiss(animated, std::move(completion)); }
    std::shared_ptr<Session> session;

private:
    std::shared_ptr<ExternalUserAgentMacOS> inner_;
};

class AppAuthProviderServiceTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The test needs both a display for the web view and the running account service, and
        // skips without either.
        VELMORA_SKIP_WITHOUT_DISPLAY();
        if (!desktopEnv("VELMORA_ACCOUNT_URL")) GTEST_SKIP() << "needs tests/support/desktop_env.sh --account-service";
        artifacts_ = testArtifactsDir(QStringLiteral("app_auth_provider_service"));
        https_ = std::make_shared<NetworkHttpsClient>();
        secrets_ = std::make_shared<KeychainSecretStore>();
        service_ = std::make_unique<AccountServiceClient>(*https_);
        // Discovery is fetched once from the real service in SetUp and handed to every provider
        // through env.discovery.
        const HttpsResult answer = service_->send(service_->request(QString::fromLatin1(AccountServiceClient::kDiscoveryPath)));
        ASSERT_TRUE(std::holds_alternative<HttpsResponse>(answer));
        discovery_ = DiscoveryResponse::decode(std::get<HttpsResponse>(answer).body);
        window_ = makeSetupWindow();
    }
    void TearDown() override {
        // The window is destroyed and the event loop runs briefly before the keyring item is
        // removed.
        window_.reset();
        qtRunFor(100);
        try {
            // Removing the saved authentication lets each test start signed out. A store error
            // becomes a test failure instead of escaping TearDown.
            if (secrets_) secrets_->remove(QString::fromLatin1(SecretItems::kAuthentication));
        } catch (const SecretStoreError& e) {
            ADD_FAILURE() << e.what();
        }
    }

    // startUp is passed as the environment's startUpTask; the restart step uses it to have the
    // provider post a notification about the saved state. An empty agent factory is passed on as
    // it is.
    std::unique_ptr<AppAuthProvider> makeProvider(bool startUp = false,
                                                  std::function<std::shared_ptr<OAuthExternalUserAgent>(QWidget*)> agent = {}) {
        AppAuthProvider::Environment env;
        env.https = https_;
        env.secrets = secrets_;
        env.discovery = [this] { return discovery_; };
        // The client ID comes from the environment script instead of the provider's default.
        env.clientID = QString::fromUtf8(desktopEnv("VELMORA_ACCOUNT_CLIENT_ID"));
        env.makeUserAgent = std::move(agent);
        env.startUpTask = startUp;
        return std::make_unique<AppAuthProvider>(env);
    }

    void screenshot(const char* step) { screenshotStep(artifacts_, step); }

    // Starts the sign-in and waits for the account service's page.
    OAuthWebViewController* startSignIn(AppAuthProvider& provider) {
        // done_ is reset so that waitDone counts only this sign-in's completion.
        done_ = 0;
        provider.login({{QStringLiteral("organization"), QStringLiteral("velmora")},
                        {QStringLiteral("window"), QVariant::fromValue<QObject*>(window_.get())}},
                       [this](std::exception_ptr e) {
                           ++done_;
                           error_ = e;
                       });
        // The web view controller is found as a child of the window that was passed in the login
        // data.
        auto* controller = window_->findChild<OAuthWebViewController*>();
        EXPECT_TRUE(controller);
        if (!controller) return nullptr;
        // The test waits up to a minute for the page to finish loading, then half a second more
        // for rendering before the screenshot.
        EXPECT_TRUE(qtWaitFor([&] { return !controller->isLoadingIndicatorShown(); }, 60000));
        qtRunFor(500);
        screenshot("1-sign-in-page");
        return controller;
    }

    void typeCredentials(OAuthWebViewController* controller) { typeTestAccountCredentials(controller, window_.get(), artifacts_); }

    // waitDone also checks that the completion ran exactly once, so a duplicate call shows as a
    // count of two.
    bool waitDone() {
        const bool ended = qtWaitFor([&] { return done_ > 0; }, 60000);
        qtRunFor(300);
        screenshot("3-ended");
        EXPECT_EQ(done_, 1);
        return ended;
    }

    // The returned pointer is null when the refresh succeeded, and otherwise holds the
    // completion's error.
    static std::exception_ptr refresh(AppAuthProvider& provider) {
        return awaitCompletion([&](auto done) { provider.refreshAuthentication(done); });
    }

    QString artifacts_;
    std::shared_ptr<NetworkHttpsClient> https_;
    std::shared_ptr<KeychainSecretStore> secrets_;
    std::unique_ptr<AccountServiceClient> service_;
    std::optional<DiscoveryResponse> discovery_;
    std::unique_ptr<QMainWindow> window_;
    int done_ = 0;
    std::exception_ptr error_;
};

TEST_F(AppAuthProviderServiceTest, UserSignsInRefreshesRestartsAndSignsOut) {
    auto provider = makeProvider();
    OAuthWebViewController* page = startSignIn(*provider);
    ASSERT_TRUE(page);
    typeCredentials(page);
    ASSERT_TRUE(waitDone());
    // On failure the message names the AuthError case instead of showing an opaque pointer.
    ASSERT_FALSE(error_) << AuthError::caseName(*authErrorCase(error_));
    ASSERT_TRUE(provider->authState() && provider->authState()->isAuthorized());
    EXPECT_EQ(provider->kelvoToken(), QString::fromUtf8(desktopEnv("VELMORA_ACCOUNT_AGENT_TOKEN")));
    ASSERT_TRUE(provider->refreshToken());
    // The first access token is kept to prove that the forced refresh brings a different one.
    const QString firstAccess = *provider->authState()->lastTokenResponse()->accessToken;
    EXPECT_TRUE(secrets_->read(QString::fromLatin1(SecretItems::kAuthentication)));

    // A forced refresh brings a new access token and the agent token again.
    EXPECT_FALSE(refresh(*provider));
    EXPECT_NE(*provider->authState()->lastTokenResponse()->accessToken, firstAccess);
    EXPECT_EQ(provider->kelvoToken(), QString::fromUtf8(desktopEnv("VELMORA_ACCOUNT_AGENT_TOKEN")));
    // The access token works for the configuration download.
    HttpsRequest configs = service_->request(QString::fromLatin1(AccountServiceClient::kConfigsPath));
    // The refreshed access token is used as the bearer token for the configuration download.
    configs.headers = {{"Authorization", "Bearer " + provider->authState()->lastTokenResponse()->accessToken->toUtf8()}};
    const HttpsResult configAnswer = service_->send(configs);
    ASSERT_TRUE(std::holds_alternative<HttpsResponse>(configAnswer));
    EXPECT_EQ(std::get<HttpsResponse>(configAnswer).status, 200);

    // A restart finds the state in the keyring.
    const std::optional<QString> refreshToken = provider->refreshToken();
    // The first provider is gone before the second is made, so only the keyring carries the state
    // across.
    provider.reset();
    auto restarted = makeProvider(true);
    QString posted;
    QObject::connect(restarted.get(), &AppAuthProvider::notificationPosted, [&](const QString& n) { posted = n; });
    ASSERT_TRUE(qtWaitFor([&] { return !posted.isEmpty(); }, 30000));
    EXPECT_EQ(posted, QStringLiteral("InitUserIsAuthorized"));
    EXPECT_EQ(restarted->refreshToken(), refreshToken);
    EXPECT_FALSE(refresh(*restarted));

    // The token endpoint's invalid_grant ends a refresh as revoked.
    ASSERT_TRUE(service_->fault("refresh-invalid-grant:1"));
    EXPECT_EQ(authErrorCase(refresh(*restarted)), AuthError::Case::AuthorizationRevoked);

    // Sign-out revokes the grant at the service: the refresh token no longer works.
    EXPECT_FALSE(awaitCompletion([&](auto done) { restarted->logout(done); }));
    EXPECT_EQ(authErrorCase(refresh(*restarted)), AuthError::Case::AuthorizationRevoked);
    // Only completeLogout clears the local state and the keyring item; logout alone left both in
    // place.
    restarted->completeLogout();
    EXPECT_FALSE(restarted->authState());
    EXPECT_FALSE(secrets_->read(QString::fromLatin1(SecretItems::kAuthentication)));
}

// The fault makes the service answer the code exchange with 402, which ends the sign-in as
// SignInRefused with no state kept.
TEST_F(AppAuthProviderServiceTest, CodeExchangeRefusedWith402EndsAsSignInRefused) {
    ASSERT_TRUE(service_->fault("token-402:1"));
    auto provider = makeProvider();
    OAuthWebViewController* page = startSignIn(*provider);
    ASSERT_TRUE(page);
    typeCredentials(page);
    ASSERT_TRUE(waitDone());
    EXPECT_EQ(authErrorCase(error_), AuthError::Case::SignInRefused);
    EXPECT_FALSE(provider->authState());
}

// The code does reach the real session (seenCode), but its state no longer matches. So the sign-in
// ends with GeneralError, no exchange is made and nothing is saved.
TEST_F(AppAuthProviderServiceTest, ForgedStateIsRefusedAndTheCodeNotExchanged) {
    std::shared_ptr<ForgingAgent> agent;
    auto provider = makeProvider(false, [&](QWidget* window) {
        agent = std::make_shared<ForgingAgent>(window);
        return agent;
    });
    OAuthWebViewController* page = startSignIn(*provider);
    ASSERT_TRUE(page);
    typeCredentials(page);
    ASSERT_TRUE(waitDone());
    // agent is set by the factory lambda when the provider asks for its user agent during login.
    ASSERT_TRUE(agent && agent->session);
    EXPECT_TRUE(agent->session->seenCode);
    EXPECT_EQ(authErrorCase(error_), AuthError::Case::GeneralError);
    EXPECT_FALSE(provider->authState());
    EXPECT_FALSE(secrets_->read(QString::fromLatin1(SecretItems::kAuthentication)));
}

// Closing the host window while the page is open ends the sign-in once, as UserCanceledLogin.
TEST_F(AppAuthProviderServiceTest, ClosingTheWindowCancelsTheSignIn) {
    auto provider = makeProvider();
    ASSERT_TRUE(startSignIn(*provider));
    window_->close();
    ASSERT_TRUE(waitDone());
    EXPECT_EQ(authErrorCase(error_), AuthError::Case::UserCanceledLogin);
    EXPECT_FALSE(window_->isVisible());
}

}  // namespace
