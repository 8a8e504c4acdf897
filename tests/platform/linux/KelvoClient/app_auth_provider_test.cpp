// labels: app
// AppAuthProvider over fakes of the HTTPS layer, the secret store and the user agent: the
// sign-in's checks, request and outcomes by the error table, the refused `state`, the forced
// refresh, the sign-out request, the saved state at start-up, and no secret in the log.
#include <gtest/gtest.h>

#include <QMainWindow>
#include <QTimer>
#include <QUrlQuery>

#include <deque>
#include <map>

#include <syslog.h>

#include "app_auth_provider.h"
#include "external_user_agent_macos.h"
#include "linux/app_system_log.h"
#include "linux/oauth_authorization_service.h"
#include "tests/platform/linux/KelvoClient/sign_in_fakes.h"
#include "tests/platform/linux/KelvoClient/sign_in_test_util.h"
#include "tests/support/log_capture.h"
#include "utils/linux/log_wrapper.h"
#include "tests/support/qt_widgets_test_application.h"

using namespace KelvoClient;

// The offscreen platform lets these tests create windows without any display.
VELMORA_QT_OFFSCREEN_TEST_APPLICATION();

namespace {

// These four values are searched for in every log line in TearDown. The refresh token contains '+'
// and '/', which the sign-out test expects percent-encoded.
constexpr const char* kAccessToken = "AT-secret-1";
constexpr const char* kRefreshToken = "RT-secret+/1";
constexpr const char* kAgentToken = "a2Vsdm8tYWdlbnQ=";
constexpr const char* kCode = "CODE-secret";

// The logout endpoint carries a query ("?v=2"), which the sign-out request must keep in its URL.
DiscoveryResponse discoveryDocument() {
    DiscoveryResponse d;
    d.issuer = QStringLiteral("https://accounts.test");
    d.authorization_endpoint = QStringLiteral("https://accounts.test/oauth/auth");
    d.token_endpoint = QStringLiteral("https://accounts.test/oauth/token");
    d.logout_endpoint = QStringLiteral("https://accounts.test/api/v1/kelvo/logout?v=2");
    d.travo_configs = QStringLiteral("https://accounts.test/api/v1/kelvo/travo_configs");
    return d;
}

// The token answer always carries the refresh token. kelvo_token is added unless kelvo is null, so
// a test can produce an answer without it.
QByteArray tokenBody(const char* access, const char* kelvo = kAgentToken) {
    QByteArray body = QByteArray("{\"access_token\":\"") + access + "\",\"token_type\":\"Bearer\",\"expires_in\":3600," +
                      "\"refresh_token\":\"" + kRefreshToken + "\"";
    if (kelvo) body += QByteArray(",\"kelvo_token\":\"") + kelvo + "\"";
    return body + "}";
}

// Header names are matched case-insensitively; a missing header gives an empty array.
QByteArray header(const HttpsRequest& request, const QByteArray& name) {
    for (const auto& [key, value] : request.headers)
        if (key.compare(name, Qt::CaseInsensitive) == 0) return value;
    return {};
}

class AppAuthProviderTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The log capture is installed first, so every provider line of the test is seen by the
        // check in TearDown.
        log_ = LogCapture::install();
        https_ = std::make_shared<FakeHttps>();
        secrets_ = std::make_shared<FakeSecrets>();
        window_ = std::make_unique<QMainWindow>();
    }
    // This check also runs after failed tests, and includes "AT-secret-2", the access token from
    // the refresh test.
    void TearDown() override {
        // Nothing secret reaches the log on any path.
        for (const auto& line : log_->lines())
            for (const char* secret : {kAccessToken, kRefreshToken, kAgentToken, kCode, "AT-secret-2"})
                EXPECT_EQ(line.text.find(secret), std::string::npos) << line.text;
    }

    // The agent factory counts its calls and returns whatever agent_ holds at that moment, so
    // tests that replace agent_ before login get the new fake.
    std::unique_ptr<AppAuthProvider> makeProvider(bool startUp = false) {
        AppAuthProvider::Environment env;
        env.https = https_;
        env.secrets = secrets_;
        // The lambda returns discovery_ as it is when called, so spoiling discovery_ before the
        // provider is made takes effect.
        env.discovery = [this] { return discovery_; };
        env.makeUserAgent = [this](QWidget*) {
            ++agentsMade_;
            return agent_;
        };
        env.startUpTask = startUp;
        return std::make_unique<AppAuthProvider>(env);
    }

    // The organization becomes the login_hint of the authorization request, and the window hosts
    // the user agent.
    QVariantMap authData() {
        return {{QStringLiteral("organization"), QStringLiteral("velmora")},
                {QStringLiteral("window"), QVariant::fromValue<QObject*>(window_.get())}};
    }

    // Starts a sign-in; the completion's error lands in `result`.
    void startLogin(AppAuthProvider& provider, QVariantMap data) {
        // finished_ is reset so each login's completion count starts at zero.
        finished_ = 0;
        provider.login(data, [this](std::exception_ptr e) {
            ++finished_;
            result_ = e;
        });
    }

    // The redirect for the presented request, with its own state unless `state` is given.
    QUrl redirect(const QString& state = {}) {
        // By default the state is read back from the URL the provider presented, fully decoded, so
        // the redirect echoes it exactly. Passing a state replaces it.
        const QString s = state.isEmpty() ? QUrlQuery(agent_->url).queryItemValue(QStringLiteral("state"), QUrl::FullyDecoded) : state;
        // The scheme and path match the redirect_uri the provider sends in its request.
        QUrl url(QStringLiteral("skyvane://oauth-callback"));
        QUrlQuery q;
        q.addQueryItem(QStringLiteral("code"), QString::fromLatin1(kCode));
        q.addQueryItem(QStringLiteral("state"), s);
        url.setQuery(q);
        return url;
    }

    // A signed-in provider, its state saved.
    std::unique_ptr<AppAuthProvider> signedIn() {
        // The token answer is queued before the redirect, because the exchange is sent when the
        // session resumes. The requests are then cleared so later steps count only their own.
        auto provider = makeProvider();
        startLogin(*provider, authData());
        https_->answer(200, tokenBody(kAccessToken));
        agent_->session->resumeExternalUserAgentFlowWithURL(redirect());
        qtWaitFor([&] { return finished_ > 0; });
        EXPECT_EQ(finished_, 1);
        EXPECT_FALSE(result_);
        https_->requests.clear();
        return provider;
    }

    std::shared_ptr<LogCapture> log_;
    std::shared_ptr<FakeHttps> https_;
    std::shared_ptr<FakeSecrets> secrets_;
    std::shared_ptr<FakeAgent> agent_ = std::make_shared<FakeAgent>();
    std::optional<DiscoveryResponse> discovery_ = discoveryDocument();
    std::unique_ptr<QMainWindow> window_;
    int agentsMade_ = 0;
    int finished_ = 0;
    std::exception_ptr result_;
};

TEST_F(AppAuthProviderTest, SignInExchangesTheCodeWithTheVerifierAndSavesTheState) {
    auto provider = makeProvider();
    startLogin(*provider, authData());
    // Exactly one user agent is made for one login.
    ASSERT_EQ(agentsMade_, 1);
    const QUrlQuery sent(agent_->url);
    EXPECT_EQ(sent.queryItemValue(QStringLiteral("login_hint")), QStringLiteral("velmora"));
    EXPECT_EQ(sent.queryItemValue(QStringLiteral("scope")), QStringLiteral("travo"));
    EXPECT_EQ(sent.queryItemValue(QStringLiteral("client_id")), QString::fromLatin1(AppAuthProvider::kDefaultClientID));
    EXPECT_EQ(sent.queryItemValue(QStringLiteral("redirect_uri"), QUrl::FullyDecoded), QStringLiteral("skyvane://oauth-callback"));
    EXPECT_EQ(sent.queryItemValue(QStringLiteral("response_type")), QStringLiteral("code"));
    EXPECT_EQ(sent.queryItemValue(QStringLiteral("code_challenge_method")), QStringLiteral("S256"));
    // The provider's current flow is the very session it handed to the agent.
    EXPECT_EQ(provider->currentAuthorizationFlow(), agent_->session);

    https_->answer(200, tokenBody(kAccessToken));
    EXPECT_TRUE(agent_->session->resumeExternalUserAgentFlowWithURL(redirect()));
    // After the completion the loop runs 50 ms more, so a second completion or a late dismiss
    // would still be counted.
    ASSERT_TRUE(qtWaitFor([&] { return finished_ > 0; }));
    qtRunFor(50);
    EXPECT_EQ(finished_, 1);
    EXPECT_FALSE(result_);
    EXPECT_EQ(agent_->dismissed, 1);

    ASSERT_EQ(https_->requests.size(), 1u);
    const HttpsRequest& exchange = https_->requests[0];
    EXPECT_EQ(exchange.method, "POST");
    EXPECT_EQ(exchange.url, QUrl(QStringLiteral("https://accounts.test/oauth/token")));
    const QUrlQuery form(QString::fromLatin1(exchange.body));
    EXPECT_EQ(form.queryItemValue(QStringLiteral("grant_type")), QStringLiteral("authorization_code"));
    EXPECT_EQ(form.queryItemValue(QStringLiteral("code")), QString::fromLatin1(kCode));
    const QString verifier = form.queryItemValue(QStringLiteral("code_verifier"));
    // This is the PKCE check: the S256 challenge of the verifier sent in the exchange must equal
    // the code_challenge from the authorization URL.
    EXPECT_EQ(OAuthAuthorizationRequest::codeChallengeS256(verifier), sent.queryItemValue(QStringLiteral("code_challenge")));

    ASSERT_TRUE(provider->authState());
    EXPECT_TRUE(provider->authState()->isAuthorized());
    EXPECT_EQ(provider->kelvoToken(), QString::fromLatin1(kAgentToken));
    EXPECT_EQ(provider->refreshToken(), QString::fromLatin1(kRefreshToken));
    ASSERT_TRUE(secrets_->items.count(QStringLiteral("Kelvo Authentication")));

    // A later redirect or cancel changes nothing: the flow has ended.
    EXPECT_FALSE(agent_->session->resumeExternalUserAgentFlowWithURL(redirect()));
    // The flow has ended, so a cancel that arrives now calls no completion and sends no request.
    agent_->session->failExternalUserAgentFlowWithError(oauthFlowError(OAuthFailure::kUserCanceled, QStringLiteral("User Cancelled")));
    qtRunFor(50);
    EXPECT_EQ(finished_, 1);
    EXPECT_EQ(https_->requests.size(), 1u);
}

// For each step, the case gives the AuthError it must end with and how many requests reach the
// token endpoint. Steps that fail before the exchange send none; exchange failures send exactly
// one.
TEST_F(AppAuthProviderTest, SignInOutcomesFollowTheErrorTable) {
    enum class Step { forgedState, cancel, token402, token400, token401, network, garbage, refusedByAgent, authError };
    struct Case {
        Step step;
        AuthError::Case expected;
        size_t requests;
    } cases[] = {
        {Step::forgedState, AuthError::Case::GeneralError, 0},
        {Step::cancel, AuthError::Case::UserCanceledLogin, 0},
        {Step::token402, AuthError::Case::SignInRefused, 1},
        {Step::token400, AuthError::Case::GeneralError, 1},
        {Step::token401, AuthError::Case::GeneralError, 1},
        {Step::network, AuthError::Case::SignInRefused, 1},
        {Step::garbage, AuthError::Case::GeneralError, 1},
        {Step::refusedByAgent, AuthError::Case::GeneralError, 0},
        {Step::authError, AuthError::Case::GeneralError, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(int(c.step));
        agent_ = std::make_shared<FakeAgent>();
        // With accept false, the fake refuses to present, so the sign-in ends before any redirect
        // or request.
        agent_->accept = c.step != Step::refusedByAgent;
        https_->requests.clear();
        auto provider = makeProvider();
        startLogin(*provider, authData());
        // 400, 401 and 402 share this body, so the outcome is chosen by the status alone: only 402
        // becomes SignInRefused.
        const QByteArray oauthError = R"({"error":"invalid_grant","error_description":"refused"})";
        switch (c.step) {
        case Step::forgedState:
            agent_->session->resumeExternalUserAgentFlowWithURL(redirect(QStringLiteral("forged")));
            break;
        case Step::cancel:
            agent_->session->failExternalUserAgentFlowWithError(oauthFlowError(OAuthFailure::kUserCanceled, QStringLiteral("User Cancelled")));
            break;
        case Step::token402: https_->answer(402, oauthError); break;
        case Step::token400: https_->answer(400, oauthError); break;
        case Step::token401: https_->answer(401, oauthError); break;
        case Step::network: break;  // no answer queued: a transport error
        case Step::garbage: https_->answer(200, "<html>"); break;
        case Step::refusedByAgent: break;
        case Step::authError: {
            // The error redirect carries the correct state, so it is the error parameter alone
            // that fails the sign-in.
            const QString state = QUrlQuery(agent_->url).queryItemValue(QStringLiteral("state"), QUrl::FullyDecoded);
            agent_->session->resumeExternalUserAgentFlowWithURL(QUrl(
                QStringLiteral("skyvane://oauth-callback?error=access_denied&state=") + QString::fromLatin1(QUrl::toPercentEncoding(state))));
            break;
        }
        }
        // This relies on the enum order: token402 through garbage are the exchange steps. They
        // resume with the real state after their answer, or with none queued.
        if (c.step >= Step::token402 && c.step <= Step::garbage) agent_->session->resumeExternalUserAgentFlowWithURL(redirect());
        ASSERT_TRUE(qtWaitFor([&] { return finished_ > 0; }));
        qtRunFor(20);
        EXPECT_EQ(finished_, 1);
        EXPECT_EQ(authErrorCase(result_), c.expected);
        EXPECT_EQ(https_->requests.size(), c.requests);
        EXPECT_FALSE(provider->authState());
        // No failed sign-in leaves a state in memory or an item in the store.
        EXPECT_TRUE(secrets_->items.empty());
    }
}

// From a sign-out's start to its end no code goes to the token endpoint: a sign-in shown before
// it ends at once and the redirect that comes afterwards is dropped with a notice, as is the
// redirect of a sign-in begun meanwhile; after the sign-out's end a sign-in exchanges again.
TEST_F(AppAuthProviderTest, NoCodeIsExchangedFromASignOutsStartToItsEnd) {
    enum Op { signIn, signOut, complete, redirectNow };
    const struct {
        const char* name;
        std::vector<Op> ops;
        bool exchanged;
    } cases[] = {
        {"page shown, then the sign-out", {signIn, signOut, redirectNow}, false},
        {"page shown, then the sign-out and its end", {signIn, signOut, complete, redirectNow}, false},
        {"sign-in begun during the sign-out", {signOut, signIn, redirectNow}, false},
        {"sign-in begun during the sign-out, redirect after its end", {signOut, signIn, complete, redirectNow}, false},
        {"sign-in after the sign-out's end", {signOut, complete, signIn, redirectNow}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        agent_ = std::make_shared<FakeAgent>();
        // One good token answer is queued in every case, so any exchange that slipped through
        // would succeed and show up as a state.
        https_->requests.clear();
        https_->answers.clear();
        https_->answer(200, tokenBody(kAccessToken));
        log_->clear();
        auto provider = makeProvider();
        for (Op op : c.ops) {
            switch (op) {
            case signIn: startLogin(*provider, authData()); break;
            // The sign-out's completion is ignored; finished_ counts only the sign-in's.
            case signOut: provider->logout([](std::exception_ptr) {}); break;
            case complete: provider->completeLogout(); break;
            case redirectNow: agent_->session->resumeExternalUserAgentFlowWithURL(redirect()); break;
            }
        }
        ASSERT_TRUE(qtWaitFor([&] { return finished_ > 0; }));
        qtRunFor(20);
        EXPECT_EQ(finished_, 1);
        size_t exchanges = 0;
        // Only authorization-code exchanges are counted, because the sign-out's own request also
        // goes through the fake.
        for (const auto& r : https_->requests) exchanges += r.body.contains("grant_type=authorization_code");
        EXPECT_EQ(exchanges, c.exchanged ? 1u : 0u);
        EXPECT_EQ(bool(provider->authState()), c.exchanged);
        if (c.exchanged) continue;
        // Each blocked case ends as cancelled, leaves the store empty, and logs the drop at notice
        // level.
        EXPECT_TRUE(isCancelled(result_));
        EXPECT_TRUE(secrets_->items.empty());
        bool noticed = false;
        for (const auto& line : log_->lines())
            noticed |= line.level == LL_NOTICE && line.text.find("its redirect is dropped") != std::string::npos;
        EXPECT_TRUE(noticed);
    }
}

// Each spoiled input fails the login with GeneralError and logs its own warning line, before any
// agent is made or request sent.
TEST_F(AppAuthProviderTest, SignInPreconditionsFailBeforeAnythingIsShownOrSent) {
    struct Case {
        const char* line;
        std::function<void()> spoil;
        bool badData;
    };
    const Case cases[] = {
        {"⚠️ AppAuthProvider: login: invalid authorizationURL", [this] { discovery_.reset(); }, false},
        {"⚠️ AppAuthProvider: login: invalid authorizationURL", [this] { discovery_->authorization_endpoint = QStringLiteral("::"); }, false},
        {"⚠️ AppAuthProvider: login: invalid tokenURL", [this] { discovery_->token_endpoint = QStringLiteral("not a url"); }, false},
        {"⚠️ AppAuthProvider: login: invalid organizationName", [] {}, true},
    };
    for (const auto& c : cases) {
        // Discovery is restored before each case, so only that case's spoil applies.
        discovery_ = discoveryDocument();
        c.spoil();
        log_->clear();
        auto provider = makeProvider();
        QVariantMap data = authData();
        // A number in place of the organization text is refused as an invalid organizationName.
        if (c.badData) data[QStringLiteral("organization")] = 5;
        startLogin(*provider, data);
        // This is checked right after login returns, with no waiting, so these failures call the
        // completion before login returns.
        EXPECT_EQ(finished_, 1) << c.line;
        EXPECT_EQ(authErrorCase(result_), AuthError::Case::GeneralError);
        const auto texts = log_->texts(LogWrapper::kModule);
        EXPECT_NE(std::find(texts.begin(), texts.end(), c.line), texts.end()) << c.line;
    }
    discovery_ = discoveryDocument();
    auto provider = makeProvider();
    QVariantMap noWindow = authData();
    noWindow.remove(QStringLiteral("window"));
    startLogin(*provider, noWindow);
    EXPECT_EQ(authErrorCase(result_), AuthError::Case::GeneralError);
    // Without a window, no user agent is made and nothing goes out.
    EXPECT_EQ(agentsMade_, 0);
    EXPECT_TRUE(https_->requests.empty());
}

TEST_F(AppAuthProviderTest, ForcedRefreshOutcomes) {
    auto provider = makeProvider();
    std::exception_ptr error;
    auto refresh = [&] { error = awaitCompletion([&](auto done) { provider->refreshAuthentication(done); }); };
    // With no saved or signed-in state, a refresh fails with GeneralError.
    refresh();  // no state
    EXPECT_EQ(authErrorCase(error), AuthError::Case::GeneralError);

    provider = signedIn();
    // The same access token again still succeeds; a new one is saved with its agent token.
    https_->answer(200, tokenBody(kAccessToken, nullptr));
    refresh();
    EXPECT_FALSE(error);
    EXPECT_FALSE(provider->kelvoToken());  // that answer had none
    // This answer has no refresh_token, and its kelvo_token is a number. The old refresh token
    // stays, while the agent token is dropped because it is not text.
    https_->answer(200, R"({"access_token":"AT-secret-2","kelvo_token":7})");
    refresh();
    EXPECT_FALSE(error);
    // Exactly two requests were made, one per refresh since signedIn cleared the list.
    ASSERT_EQ(https_->requests.size(), 2u);
    const QUrlQuery form(QString::fromLatin1(https_->requests[1].body));
    EXPECT_EQ(form.queryItemValue(QStringLiteral("grant_type")), QStringLiteral("refresh_token"));
    // The refresh token is sent form-encoded and decodes back to the exact value, '+' and '/'
    // included.
    EXPECT_EQ(form.queryItemValue(QStringLiteral("refresh_token"), QUrl::FullyDecoded), QString::fromLatin1(kRefreshToken));
    EXPECT_EQ(provider->authState()->lastTokenResponse()->accessToken, QStringLiteral("AT-secret-2"));
    EXPECT_FALSE(provider->kelvoToken());  // not text
    EXPECT_EQ(provider->refreshToken(), QString::fromLatin1(kRefreshToken));
    // The saved record is read back through fromRecord, so the store holds the newest access
    // token.
    auto saved = OAuthAuthState::fromRecord(secrets_->items[QStringLiteral("Kelvo Authentication")], nullptr);
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->lastTokenResponse()->accessToken, QStringLiteral("AT-secret-2"));

    // Only invalid_grant and invalid_scope mean revoked. Any other error, an unreadable body or a
    // 5xx status is a GeneralError.
    struct Case {
        int status;
        QByteArray body;
        AuthError::Case expected;
    } cases[] = {
        {401, R"({"error":"invalid_client"})", AuthError::Case::GeneralError},
        {400, "not json", AuthError::Case::GeneralError},
        {500, R"({"error":"server_error"})", AuthError::Case::GeneralError},
        {400, R"({"error":"invalid_scope"})", AuthError::Case::AuthorizationRevoked},
        {400, R"({"error":"invalid_grant"})", AuthError::Case::AuthorizationRevoked},
    };
    for (const auto& c : cases) {
        https_->answer(c.status, c.body);
        refresh();
        EXPECT_EQ(authErrorCase(error), c.expected) << c.status << " " << c.body.toStdString();
    }
    // The refused grant is kept: the user is no longer authorised, also after a restart.
    EXPECT_FALSE(provider->authState()->isAuthorized());
    EXPECT_FALSE(OAuthAuthState::fromRecord(secrets_->items[QStringLiteral("Kelvo Authentication")], nullptr)->isAuthorized());
}

TEST_F(AppAuthProviderTest, SignOutRequest) {
    auto provider = makeProvider();
    // Without a refresh token there is nothing to revoke, so no request is built.
    EXPECT_FALSE(provider->logoutRequest());  // no refresh token
    provider = signedIn();
    auto request = provider->logoutRequest();
    ASSERT_TRUE(request);
    EXPECT_EQ(request->method, "POST");
    EXPECT_EQ(request->url, QUrl(QStringLiteral("https://accounts.test/api/v1/kelvo/logout?v=2")));
    EXPECT_EQ(request->timeoutMs, 60000);
    // The body is form-encoded with client_id and the refresh token: "RT-secret+/1" is sent as
    // "RT-secret%2B%2F1".
    EXPECT_EQ(request->body, QByteArray("client_id=") + AppAuthProvider::kDefaultClientID + "&token=RT-secret%2B%2F1");
    EXPECT_EQ(header(*request, "Authorization"), QByteArray("Bearer ") + kAccessToken);
    const QByteArray type = header(*request, "Content-Type");
    // Content-Type is checked only by its length and its final three bytes.
    EXPECT_EQ(type.size(), 36);
    EXPECT_TRUE(type.endsWith("\xE2\x80\x8B"));

    // The outcomes: 200, another status, a transport error passed on as it is.
    std::exception_ptr error;
    auto logout = [&] { error = awaitCompletion([&](auto done) { provider->logout(done); }); };
    https_->answer(200, "{}");
    logout();
    EXPECT_FALSE(error);
    https_->answer(500, "{}");
    logout();
    EXPECT_EQ(authErrorCase(error), AuthError::Case::GeneralError);
    // A transport error is pushed straight onto the fake's answers. logout passes it on as an
    // HttpsError instead of mapping it to an AuthError.
    https_->answers.push_back(HttpsError(HttpsError::Kind::TimedOut, QStringLiteral("timed out")));
    logout();
    ASSERT_TRUE(error);
    EXPECT_THROW(std::rethrow_exception(error), HttpsError);
    // None of the three logout outcomes touches the signed-in state.
    EXPECT_TRUE(provider->authState());  // logout changes no state

    // completeLogout forgets the state even when the store refuses, and keeps the discovery item.
    secrets_->items[QStringLiteral("DiscoveryResponse")] = "{}";
    secrets_->items[QStringLiteral("ConfigData")] = "{}";
    // With removal failing, completeLogout still tries the authentication item and then
    // ConfigData, in that order, and clears the state anyway. It never touches DiscoveryResponse.
    secrets_->failRemove = true;
    provider->completeLogout();
    EXPECT_FALSE(provider->authState());
    EXPECT_EQ(secrets_->removed, (std::vector<QString>{QStringLiteral("Kelvo Authentication"), QStringLiteral("ConfigData")}));
    secrets_->failRemove = false;
    // A second completeLogout with a working store removes the two items.
    provider->completeLogout();
    EXPECT_TRUE(secrets_->items.count(QStringLiteral("DiscoveryResponse")));
    EXPECT_FALSE(secrets_->items.count(QStringLiteral("Kelvo Authentication")));
    EXPECT_FALSE(secrets_->items.count(QStringLiteral("ConfigData")));
    // After completeLogout there is no refresh token, so no sign-out request is built.
    EXPECT_FALSE(provider->logoutRequest());
}

TEST_F(AppAuthProviderTest, SignOutWithoutAccessTokenHasNoAuthorizationHeader) {
    OAuthTokenResponse response;
    response.refreshToken = QString::fromLatin1(kRefreshToken);
    // The saved state has a refresh token but no access token. loadSavedAuthState reads it from
    // the store under the same item name.
    secrets_->items[QStringLiteral("Kelvo Authentication")] =
        OAuthAuthState({QUrl(QStringLiteral("https://a.test/a")), QUrl(QStringLiteral("https://a.test/t"))}, QStringLiteral("c"), response).toRecord();
    auto provider = makeProvider();
    provider->loadSavedAuthState();
    auto request = provider->logoutRequest();
    ASSERT_TRUE(request);
    EXPECT_TRUE(header(*request, "Authorization").isEmpty());
}

TEST_F(AppAuthProviderTest, StartUpAnnouncesTheSavedState) {
    struct Case {
        std::optional<QByteArray> item;
        const char* notice;
        const char* errorLine;  // null: none
    };
    // This line is expected both for an absent item and for readable records that are not an
    // authorisation state.
    constexpr const char* kNotFound = "AppAuthProvider: loadSavedAuthState AuthState not found in KeyChain";
    std::optional<QByteArray> authorised;
    {
        // The signed-in provider lives only in this block, long enough for its saved record to be
        // copied.
        auto provider = signedIn();
        authorised = secrets_->items[QStringLiteral("Kelvo Authentication")];
    }
    const Case cases[] = {
        {std::nullopt, "InitUserNotAuthorized", kNotFound},
        {authorised, "InitUserIsAuthorized", nullptr},
        {QByteArray("bplist00 something else"), "InitUserNotAuthorized",
         "AppAuthProvider: loadSavedAuthState failed to load AuthState from KeyChain error: record is not a JSON object"},
        // Readable, but not an authorisation state.
        {QByteArray(R"({"kind":"com.example.other","version":1})"), "InitUserNotAuthorized", kNotFound},
        {QByteArray("[1,2]"), "InitUserNotAuthorized", kNotFound},
    };
    std::vector<std::pair<int, std::string>> systemLog;
    // System-log lines are captured for the whole loop, and the writer is set back to nullptr at
    // the end.
    setAppSystemLogWriter([&](int priority, const std::string& text) { systemLog.emplace_back(priority, text); });
    for (const auto& c : cases) {
        secrets_->items.clear();
        systemLog.clear();
        if (c.item) secrets_->items[QStringLiteral("Kelvo Authentication")] = *c.item;
        log_->clear();
        auto provider = makeProvider(true);
        QString posted;
        QObject::connect(provider.get(), &AppAuthProvider::notificationPosted, [&](const QString& n) { posted = n; });
        // Start-up posts a notification asynchronously, so the test waits for it.
        ASSERT_TRUE(qtWaitFor([&] { return !posted.isEmpty(); }));
        EXPECT_EQ(posted, QString::fromLatin1(c.notice));
        EXPECT_EQ(bool(provider->authState()), c.notice == std::string("InitUserIsAuthorized"));
        // An unreadable item stays.
        EXPECT_EQ(secrets_->items.count(QStringLiteral("Kelvo Authentication")), c.item ? 1u : 0u);
        std::vector<std::string> errors;
        auto collect = [&] {
            errors.clear();
            for (const auto& line : log_->lines())
                if (line.level == LL_ERROR && line.text.rfind("AppAuthProvider: loadSavedAuthState", 0) == 0)
                    errors.push_back(line.text);
            return !errors.empty();
        };
        // When an error line is expected the test waits up to five seconds for it; otherwise 100
        // ms gives a stray line time to appear.
        qtWaitFor(collect, c.errorLine ? 5000 : 100);
        if (c.errorLine)
            EXPECT_EQ(errors, std::vector<std::string>{c.errorLine}) << c.notice;
        else
            EXPECT_TRUE(errors.empty()) << errors.front();
        // The start-up line reaches the system log at info level.
        const std::string startLine = c.notice == std::string("InitUserIsAuthorized")
                                          ? "AppAuthProvider: loadSavedAuthState: user is Authenticated."
                                          : "AppAuthProvider: loadSavedAuthState: user is not Authenticated.";
        // Exactly one system-log line is written at start-up, at LOG_INFO, whether or not the user
        // is authenticated.
        EXPECT_EQ(systemLog, (std::vector<std::pair<int, std::string>>{{LOG_INFO, startLine}}));
    }
    setAppSystemLogWriter(nullptr);
}

// The agent is used directly, without a provider. With no window, or with empty URLs, present
// returns false and no flow is in progress. dismiss with nothing shown calls its completion before
// returning.
TEST(ExternalUserAgentMacOSTest, WithoutWindowOrUrlNothingIsPresented) {
    const OAuthAuthorizationRequest request({QUrl(QStringLiteral("https://a.test/auth")), QUrl(QStringLiteral("https://a.test/token"))},
                                            QStringLiteral("c"), {}, QUrl(QStringLiteral("skyvane://oauth-callback")),
                                            QStringLiteral("code"), {});
    auto noWindow = std::make_shared<ExternalUserAgentMacOS>(nullptr);
    EXPECT_FALSE(noWindow->present(request, nullptr));
    EXPECT_FALSE(noWindow->externalUserAgentFlowInProgress());
    QWidget window;
    auto noUrl = std::make_shared<ExternalUserAgentMacOS>(&window);
    const OAuthAuthorizationRequest broken({QUrl(), QUrl()}, QStringLiteral("c"), {}, QUrl(), QStringLiteral("code"), {});
    EXPECT_FALSE(noUrl->present(broken, nullptr));
    EXPECT_FALSE(noUrl->externalUserAgentFlowInProgress());
    bool completed = false;
    noUrl->dismiss(true, [&] { completed = true; });
    EXPECT_TRUE(completed);
}

}  // namespace
