// labels: app
// AuthManager over fakes of the HTTPS layer, the secret store and the user agent, with the real
// tunnel control over a fake connection: the sign-in sequence, discovery checks, the agent
// configuration text and its hand-off gate, the download's answers (one refresh and one retry
// after 401), the poll's schedule, revocation, sign-out and a second organisation, the saved
// documents at start-up, and no token in the log.
#include <gtest/gtest.h>

#include <QMainWindow>
#include <QRegularExpression>
#include <QUrlQuery>

#include "auth_manager.h"
#include "auth_manager_session.h"
#include "auth_manager_support.h"
#include "pending_termination.h"
#include "tests/platform/linux/KelvoClient/auth_manager_rig.h"
#include "tests/platform/linux/KelvoClient/sign_in_fakes.h"
#include "tests/platform/linux/KelvoClient/sign_in_test_util.h"
#include "tests/support/log_capture.h"
#include "tests/support/qt_widgets_test_application.h"

using namespace KelvoClient;

VELMORA_QT_OFFSCREEN_TEST_APPLICATION();

namespace {

// Base URL returned as the authorization host. Every discovery document the fake serves puts its
// endpoints under it, and the partial-store test checks that each request goes to its host,
// "accounts.test".
constexpr const char* kBase = "https://accounts.test:8443";
// Every token answer carries this as "kelvo_token". It must appear verbatim in the agent
// configuration text, and TearDown fails if any captured log line contains it.
constexpr const char* kAgentToken = "a2Vsdm8tYWdlbnQtc2VjcmV0";
// Public key placed in every downloaded document. It is expected back unchanged as the
// "public_key" member of the configuration text.
constexpr const char* kPem = "-----BEGIN PUBLIC KEY-----\nMIIBIjANBgkq+/=\nAQAB\n-----END PUBLIC KEY-----\n";

// Compact output keeps each answer body on one line.
QByteArray json(const QJsonObject& o) { return QJsonDocument(o).toJson(QJsonDocument::Compact); }

// The organisations' account service: discovery, token endpoint and configuration download.
class FakeAccountService {
public:
    // Organisation name to gateway IP. Discovery for a name not listed here answers 404. The
    // download picks its gateway by the last segment of the download URL.
    std::map<QString, QString> gateways{{QStringLiteral("velmora"), QStringLiteral("10.231.2.2")},
                                        {QStringLiteral("acme"), QStringLiteral("10.231.3.3")}};
    // Each download pops one status from the front. For example, {401} makes the first download
    // answer 401 and every later one answer 200.
    std::deque<int> configStatuses;  // next answers of the download; empty: 200
    bool refuseRefresh = false;      // refreshes answered with invalid_grant
    bool dropRefresh = false;        // refreshes get no answer (a transport error)
    int expiresIn = 7200;
    // `tokens` counts only successful token answers, so the n-th issued pair is
    // "AT-secret-n"/"RT-secret-n". `refreshes` counts every refresh attempt, including dropped and
    // refused ones.
    int tokens = 0, refreshes = 0, downloads = 0;
    std::vector<QByteArray> bearers;  // "Authorization" of each download

    // Routes on the path alone. The three known endpoints are answered, and anything else gets 404
    // with an empty JSON object.
    std::optional<HttpsResult> operator()(const HttpsRequest& request) {
        const QString path = request.url.path();
        // The organisation must be exactly one path segment with no slash. It is captured to look
        // up its gateway.
        static const QRegularExpression discovery(
            QStringLiteral("^/api/v1/kelvo/network_aliases/([^/]+)/\\.well-known/oauth-authorization-server$"));
        if (const auto m = discovery.match(path); m.hasMatch()) {
            const QString org = m.captured(1);
            if (!gateways.count(org)) return HttpsResponse{404, {}, "{}"};
            return HttpsResponse{200, {}, discoveryFor(org).encode()};
        }
        if (path == QLatin1String("/oauth/token")) {
            // A refresh is told apart from a code exchange only by its form body.
            const bool refresh = request.body.contains("grant_type=refresh_token");
            if (refresh) ++refreshes;
            // A dropped refresh is checked before a refused one, so with both flags set the caller
            // sees a transport error, not invalid_grant.
            if (refresh && dropRefresh) return HttpsError(HttpsError::Kind::Transport, QStringLiteral("no route"));
            if (refresh && refuseRefresh) return HttpsResponse{400, {}, R"({"error":"invalid_grant"})"};
            // Incremented before the answer is built. The code exchange therefore issues
            // AT-secret-1 and the sign-in's forced refresh AT-secret-2, which is the bearer the
            // first download must carry.
            ++tokens;
            return HttpsResponse{200, {}, json({{"access_token", accessToken(tokens)}, {"token_type", "Bearer"},
                                                {"expires_in", expiresIn}, {"refresh_token", QStringLiteral("RT-secret-%1").arg(tokens)},
                                                {"kelvo_token", kAgentToken}})};
        }
        // Each download is counted and its Authorization header recorded before its status is
        // decided. Refused downloads therefore also show which access token they were sent with.
        if (path.startsWith(QLatin1String("/api/v1/kelvo/travo_configs/"))) {
            ++downloads;
            QByteArray bearer;
            for (const auto& [k, v] : request.headers)
                if (k == "Authorization") bearer = v;
            bearers.push_back(bearer);
            int status = 200;
            if (!configStatuses.empty()) {
                status = configStatuses.front();
                configStatuses.pop_front();
            }
            // Any non-200 status comes with an empty JSON body and no document.
            if (status != 200) return HttpsResponse{status, {}, "{}"};
            ConfigData c;
            c.data = {QStringLiteral("travo_configs"), QStringLiteral("1"), {gateways[path.section(u'/', -1)], QString::fromLatin1(kPem)}};
            return HttpsResponse{200, {}, c.encode()};
        }
        return HttpsResponse{404, {}, "{}"};
    }

    // Token names contain "secret" and a serial number, so TearDown can search the log for each
    // one issued.
    static QString accessToken(int n) { return QStringLiteral("AT-secret-%1").arg(n); }
    // Builds a discovery document whose endpoints all sit under kBase. Only the last one, the
    // configuration download, ends with the organisation name.
    static DiscoveryResponse discoveryFor(const QString& org) {
        const QString base = QString::fromLatin1(kBase);
        return {base + QStringLiteral("/oauth"), base + QStringLiteral("/oauth/auth"), base + QStringLiteral("/oauth/token"),
                base + QStringLiteral("/api/v1/kelvo/logout"), base + QStringLiteral("/api/v1/kelvo/travo_configs/") + org};
    }
};

// Runs AuthManager over the fake HTTPS layer, fake secret store and fake user agent. The log is
// captured for the whole test so that every token can be searched for at the end.
class AuthManagerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Trace is the most verbose level, so TearDown's token scan covers every line the code can
        // write.
        log_ = LogCapture::install(LL_TRACE);
        // Goes through a lambda so that single cases can swap the route and later restore it to
        // the fake service.
        https_->route = [this](const HttpsRequest& r) { return service_(r); };
        window_ = std::make_unique<QMainWindow>();
        window_->setObjectName(QStringLiteral("LoginWindowID"));
    }
    // The manager is destroyed first so that anything it logs while shutting down is scanned too.
    // Then each line is checked for every access and refresh token issued so far and for the agent
    // token.
    void TearDown() override {
        manager_.reset();
        for (const auto& line : log_->lines()) {
            for (int n = 1; n <= service_.tokens; ++n) {
                EXPECT_EQ(line.text.find(FakeAccountService::accessToken(n).toStdString()), std::string::npos) << line.text;
                EXPECT_EQ(line.text.find("RT-secret-" + std::to_string(n)), std::string::npos) << line.text;
            }
            EXPECT_EQ(line.text.find(kAgentToken), std::string::npos) << line.text;
        }
    }

    // Replaces any earlier manager, which acts as a restart over the same fake store. The one-hour
    // poll interval keeps the timer from firing during a test, so ticks only happen through
    // pollTick.
    AuthManager& make(bool startUp = false) {
        manager_.reset();
        AuthManager::Environment env = rigEnvironment(rig_);
        env.https = https_;
        env.secrets = secrets_;
        // Host and organisation are read through lambdas at each call, so a test can change host_
        // or organization_ before building a manager.
        env.authorizationHost = [this] { return host_; };
        env.organization = [this] { return organization_; };
        // Shifts the manager's clock by clockOffset_ seconds. For example, 3 * 3600 = 10800 s
        // makes a 7200 s token expired.
        env.now = [this] { return QDateTime::currentDateTimeUtc().addSecs(clockOffset_); };
        env.pollIntervalMs = 3600 * 1000;
        env.retryDelayMs = 10;
        // Records each configuration text handed to the agent and reports success, so tests can
        // compare the exact bytes.
        env.updateConfigData = [this](const std::string& text) {
            handedOver_.push_back(text);
            return true;
        };
        AppAuthProvider::Environment providerEnv;
        // Keeps each user agent the provider creates in agent_, so answerPage can reach its
        // session and tests can check whether any page was opened.
        providerEnv.makeUserAgent = [this](QWidget*) { return agent_ = std::make_shared<FakeAgent>(); };
        providerEnv.startUpTask = startUp;
        manager_ = std::make_unique<AuthManager>(env, providerEnv);
        // Notifications are recorded only from construction on. The settle afterwards lets
        // start-up store work finish before the test goes on.
        notices_ = recordNotifications(*manager_);
        settle();
        return *manager_;
    }
    // Waits until the manager has no store work pending, then runs the event loop 20 ms more so
    // queued signals are delivered.
    void settle() {
        qtWaitFor([&] { return !manager_->hasPendingStoreWork(); });
        qtRunFor(20);
    }

    // Starts a sign-in to `org`; the page answers with a code once it is shown.
    void startLogin(const QString& org) {
        // Reset so that a sign-in's completion count starts at zero and "exactly one completion"
        // can be asserted.
        loginDone_ = 0;
        manager_->login({{QStringLiteral("organization"), org}, {QStringLiteral("window"), QVariant::fromValue<QObject*>(window_.get())}},
                        [this](std::exception_ptr e) {
                            ++loginDone_;
                            loginError_ = e;
                        });
    }
    // The sign-in page, once shown, redirects with a code.
    void answerPage() {
        // Returns without redirecting if no page session shows up within 5 s, for example when the
        // sign-in failed before opening the page.
        if (!qtWaitFor([&] { return agent_ && agent_->session; }, 5000)) return;
        // The redirect must echo the state the page was opened with. It is taken decoded from the
        // agent's URL and re-encoded into the callback with the fixed code "CODE".
        const QString state = QUrlQuery(agent_->url).queryItemValue(QStringLiteral("state"), QUrl::FullyDecoded);
        agent_->session->resumeExternalUserAgentFlowWithURL(
            QUrl(QStringLiteral("skyvane://oauth-callback?code=CODE&state=") + QString::fromLatin1(QUrl::toPercentEncoding(state))));
    }
    // Full sign-in: start, answer the page, wait for exactly one completion, settle. agent_ is
    // cleared afterwards so a later check can see whether a new page was opened.
    std::exception_ptr signIn(const QString& org = QStringLiteral("velmora")) {
        startLogin(org);
        answerPage();
        EXPECT_TRUE(qtWaitFor([&] { return loginDone_ > 0; }));
        settle();
        EXPECT_EQ(loginDone_, 1);
        agent_.reset();
        return loginError_;
    }
    std::exception_ptr await(const std::function<void(AuthManager::Completion)>& start) {
        return awaitCompletion([&](auto done) { start(done); });
    }
    // Substring search over every captured line since the last clear.
    bool logged(const std::string& text) {
        for (const auto& l : log_->lines())
            if (l.text.find(text) != std::string::npos) return true;
        return false;
    }

    std::shared_ptr<LogCapture> log_;
    FakeAccountService service_;
    std::shared_ptr<FakeHttps> https_ = std::make_shared<FakeHttps>();
    std::shared_ptr<FakeSecrets> secrets_ = std::make_shared<FakeSecrets>();
    std::shared_ptr<FakeAgent> agent_;
    // Reset by one test to check the production fallback when no host is configured.
    std::optional<std::string> host_ = std::string(kBase);
    // Default organisation used by make's environment. The partial-store test sets it per case,
    // including none at all.
    std::optional<QString> organization_ = QStringLiteral("velmora");  // remembered by the login window
    qint64 clockOffset_ = 0;
    TunnelRig rig_;
    std::unique_ptr<QMainWindow> window_;
    std::unique_ptr<AuthManager> manager_;
    std::shared_ptr<QStringList> notices_;
    std::vector<std::string> handedOver_;
    int loginDone_ = 0;
    std::exception_ptr loginError_;
};

// Covers the whole sign-in against the fake service: discovery request, token use, stored
// documents, and the first tunnel start with its configuration text.
TEST_F(AuthManagerTest, SignInDownloadsTheConfigurationAndStartsTheTunnelWithIt) {
    auto& m = make();
    ASSERT_FALSE(signIn()) << errorText(loginError_);

    // The discovery request is the first one the sign-in sends.
    const HttpsRequest& discovery = https_->requests.front();
    EXPECT_EQ(discovery.url.toString(), QString::fromLatin1(kBase) +
                                            "/api/v1/kelvo/network_aliases/velmora/.well-known/oauth-authorization-server");
    EXPECT_EQ(discovery.headers, (HttpHeaders{{"Content-Type", "application/json"}, {"Accept", "application/json"}}));
    // Code exchange, forced refresh, download with the refreshed access token.
    EXPECT_EQ(service_.tokens, 2);
    // Exactly one download took place during the sign-in, and it used the access token of the
    // forced refresh, not the code exchange's.
    EXPECT_EQ(service_.bearers, std::vector<QByteArray>{"Bearer AT-secret-2"});

    // The downloaded document is in memory and in the store, with the discovery document.
    ASSERT_TRUE(m.configData());
    EXPECT_EQ(m.configData()->data.attributes.kelvo_ip, QStringLiteral("10.231.2.2"));
    EXPECT_EQ(secrets_->items.at(SecretItems::kConfigData), m.configData()->encode());
    EXPECT_EQ(secrets_->items.at(SecretItems::kDiscoveryResponse), m.authConfig()->encode());
    EXPECT_EQ(rig_.push->posted, std::vector<std::string>{"Login Success/Attempting to connect."});

    // The tunnel started with the agent configuration, and the poll runs.
    ASSERT_TRUE(rig_.session());
    ASSERT_EQ(rig_.session()->starts.size(), 1u);
    const std::string config = rig_.session()->starts[0].at("kelvoConfig");
    // auth_host and kelvo_domain are both the host of kBase without its port 8443, and kvsg_ip is
    // velmora's gateway.
    const std::map<std::string, std::string> expected{{"kelvo_token", kAgentToken},
                                                      {"public_key", kPem},
                                                      {"kvsg_ip", "10.231.2.2"},
                                                      {"auth_host", "accounts.test"},
                                                      {"kelvo_domain", "accounts.test"}};
    EXPECT_EQ(configMembers(config), expected);
    // The configuration text handed to the tunnel is a single line.
    EXPECT_EQ(config.find('\n'), std::string::npos);
    EXPECT_TRUE(m.isPolling());
}

// Each case must fail the sign-in with one completion and an error case, write its own log line
// plus the manager's failure line, and leave no discovery document and no page.
TEST_F(AuthManagerTest, SignInFailuresKeepTheStoredState) {
    struct Case {
        const char* name;
        QVariant organization;
        std::function<void()> spoil;
        AuthError::Case expected;
        const char* line;
    };
    // An organisation that is not a string (42) fails before any request. An unknown organisation
    // fails on discovery's 404. A valid document with status 201 still fails. A document without
    // logout_endpoint fails its decoding.
    const Case cases[] = {
        {"no organization", QVariant(42), [] {}, AuthError::Case::GeneralError, "⚠️ AppAuthProvider: login: invalid organization"},
        {"unknown organisation", QStringLiteral("nobody"), [] {}, AuthError::Case::GeneralError, "HTTP Request Failed GeneralError"},
        {"discovery 201", QStringLiteral("velmora"), [this] { https_->route = [](const HttpsRequest&) {
             return HttpsResponse{201, {}, FakeAccountService::discoveryFor(QStringLiteral("velmora")).encode()}; }; },
         AuthError::Case::GeneralError, "HTTP Request Failed GeneralError"},
        {"discovery without logout_endpoint", QStringLiteral("velmora"), [this] { https_->route = [](const HttpsRequest&) {
             QJsonObject o = FakeAccountService::discoveryFor(QStringLiteral("velmora")).toJsonObject();
             o.remove(QStringLiteral("logout_endpoint"));
             return HttpsResponse{200, {}, json(o)}; }; },
         AuthError::Case::GeneralError, "Key \"logout_endpoint\" not found: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        make();
        // The route is spoiled after make, so only requests from this login see the replaced
        // answers.
        c.spoil();
        // Cleared so that the check below shows that the failed login never opened a page.
        agent_.reset();
        loginDone_ = 0;
        manager_->login({{QStringLiteral("organization"), c.organization}, {QStringLiteral("window"), QVariant::fromValue<QObject*>(window_.get())}},
                        [this](std::exception_ptr e) {
                            loginError_ = e;
                            ++loginDone_;
                        });
        ASSERT_TRUE(qtWaitFor([&] { return loginDone_ > 0; }));
        EXPECT_EQ(loginDone_, 1);
        EXPECT_EQ(errorCase(loginError_), c.expected);
        EXPECT_TRUE(logged(c.line));
        EXPECT_TRUE(logged("AuthManager: login: provider.login: failure: "));
        EXPECT_FALSE(manager_->authConfig());
        EXPECT_FALSE(agent_);
        // Restores the fake service and clears the log so that the next case's log checks see only
        // its own lines.
        https_->route = [this](const HttpsRequest& r) { return service_(r); };
        log_->clear();
    }
}

// With no host the production URL is used. The organisation is percent-encoded into one path
// segment, so "a/../b?x#y" becomes "a%2F..%2Fb%3Fx%23y" and cannot change the path, query or
// fragment.
TEST_F(AuthManagerTest, TheOrganisationStaysOnePathSegmentAndAMissingHostUsesProduction) {
    host_.reset();
    auto& m = make();
    EXPECT_EQ(m.baseAuthURL(), QString::fromLatin1(AuthManager::kProductionAuthURL));
    // The alert at creation and again at the sign-in.
    EXPECT_EQ(rig_.statusItem->alerts.size(), 1u);
    startLogin(QStringLiteral("a/../b?x#y"));
    ASSERT_TRUE(qtWaitFor([&] { return loginDone_ > 0; }));
    // Only the discovery request goes out. Its failure ends the login and raises a second alert.
    ASSERT_EQ(https_->requests.size(), 1u);
    EXPECT_EQ(https_->requests[0].url.toString(QUrl::FullyEncoded),
              QStringLiteral("https://accounts.velmora.com/api/v1/kelvo/network_aliases/a%2F..%2Fb%3Fx%23y/.well-known/oauth-authorization-server"));
    ASSERT_EQ(rig_.statusItem->alerts.size(), 2u);
    EXPECT_EQ(rig_.statusItem->alerts[1].first, "Invalid Configuation File");
    EXPECT_EQ(rig_.statusItem->alerts[1].second,
              "An error occurred attempting to read the configuration file.  Please reinstall Kelvo Client.");
}

// The configuration text needs every value. auth_host is the host of the authorisation endpoint
// and kelvo_domain the host of the issuer. When either is not a URL with a host, no text is built
// and a line is logged.
TEST_F(AuthManagerTest, TheConfigurationTextNeedsEveryValue) {
    auto& m = make();
    ASSERT_FALSE(signIn());
    EXPECT_TRUE(m.kelvoConfigText());

    // An authorisation endpoint with port and path gives its host alone; a bare host name is no URL.
    struct Case {
        const char* issuer;
        const char* authorization;
        const char* authHost;  // null: no text
    } cases[] = {
        {"https://issuer.test/oauth", "https://login.test:9443/a/b?c=d", "login.test"},
        {"issuer.test", "https://login.test/", nullptr},
        {"https://issuer.test", "login.test", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.issuer);
        // Each case starts from the signed-in discovery document and changes only its issuer and
        // authorisation endpoint.
        DiscoveryResponse d = *m.authConfig();
        d.issuer = QString::fromLatin1(c.issuer);
        d.authorization_endpoint = QString::fromLatin1(c.authorization);
        secrets_->items[SecretItems::kDiscoveryResponse] = d.encode();
        secrets_->items[SecretItems::kConfigData] = m.configData()->encode();
        // The new manager reads the edited store the way a restart would.
        auto& restarted = make();
        // The restored documents and a token of the saved state: no sign-in.
        restarted.provider().loadSavedAuthState();
        // Cleared so that the failure line is looked for in this case's output only.
        log_->clear();
        std::optional<std::string> text;
        restarted.kelvoConfigString([&](std::optional<std::string> t) { text = std::move(t); });
        if (!c.authHost) {
            EXPECT_FALSE(text);
            EXPECT_TRUE(logged("AuthManager: kelvoConfigString failed to build string"));
            continue;
        }
        ASSERT_TRUE(text);
        EXPECT_EQ(configMembers(*text).at("auth_host"), c.authHost);
        EXPECT_EQ(configMembers(*text).at("kelvo_domain"), "issuer.test");
    }
    // Signed out: no token, no text.
    manager_->completeLogout();
    EXPECT_FALSE(manager_->kelvoConfigText());
}

// Covers the hand-off gate to the agent: when it waits for the gateway, when it sends the text,
// and when it logs an error.
TEST_F(AuthManagerTest, TheHandOffWaitsForTheGatewayOnlyWhileConnectingOrConnected) {
    auto& m = make();
    ASSERT_FALSE(signIn());
    const std::string text = *m.kelvoConfigText();
    struct Case {
        NEVPNStatus status;
        bool gateway;
        bool waits;
        bool sent;
    } cases[] = {
        {NEVPNStatus::Invalid, true, false, false},      {NEVPNStatus::Disconnected, true, false, false},
        {NEVPNStatus::Connecting, true, true, true},     {NEVPNStatus::Connected, true, true, true},
        {NEVPNStatus::Reasserting, true, false, false},  {NEVPNStatus::Disconnecting, true, false, false},
        {NEVPNStatus::Connected, false, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(int(c.status));
        rig_.session()->setStatus(c.status);
        rig_.statusItem->waits.clear();
        rig_.statusItem->gateway = [&] { return c.gateway; };
        handedOver_.clear();
        log_->clear();
        m.updateKelvoAuthConfigInTravo();
        // waits records each wait request. One wait asked with true is expected when the gate is
        // open, none otherwise.
        EXPECT_EQ(rig_.statusItem->waits, c.waits ? std::vector<bool>{true} : std::vector<bool>{});
        EXPECT_EQ(handedOver_, c.sent ? std::vector<std::string>{text} : std::vector<std::string>{});
        EXPECT_EQ(logged("ERROR: AuthManager: updateKelvoAuthConfigInTravo: waitForGateway not available"), c.waits && !c.sent);
    }
}

// Covers the download's answers: the error case, whether a document came back, the download and
// refresh counts, and the notices posted.
TEST_F(AuthManagerTest, DownloadAnswers) {
    struct Case {
        const char* name;
        std::deque<int> statuses;
        bool refuseRefresh;
        std::optional<AuthError::Case> expected;
        int downloads;
        int refreshes;
        QStringList notices;
    };
    const QString revoked = QString::fromLatin1(Notifications::kUserAuthorizationWasRevoked);
    const Case cases[] = {
        {"401 then 200", {401}, false, std::nullopt, 2, 1, {}},
        {"401 for ever", {401, 401, 401}, false, AuthError::Case::GeneralError, 2, 1, {}},
        {"401 then 400", {401, 400}, false, AuthError::Case::AuthorizationRevoked, 2, 1, {revoked}},
        {"400", {400}, false, AuthError::Case::AuthorizationRevoked, 1, 0, {revoked}},
        {"204", {204}, false, AuthError::Case::GeneralError, 1, 0, {}},
        {"401, refresh refused", {401}, true, AuthError::Case::AuthorizationRevoked, 1, 1, {revoked}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto& m = make();
        ASSERT_FALSE(signIn());
        // Counters are reset after the sign-in so that only this call's requests are compared.
        service_.downloads = service_.refreshes = 0;
        service_.bearers.clear();
        service_.configStatuses = c.statuses;
        service_.refuseRefresh = c.refuseRefresh;
        notices_->clear();
        std::optional<ConfigData> document;
        const std::exception_ptr error = await([&](AuthManager::Completion done) {
            m.getConfigCredentials([&, done](std::optional<ConfigData> d, std::exception_ptr e) {
                document = std::move(d);
                done(e);
            });
        });
        // Lets queued notifications arrive before they are compared.
        qtRunFor(20);
        EXPECT_EQ(errorCase(error), c.expected);
        EXPECT_EQ(document.has_value(), !c.expected);
        EXPECT_EQ(service_.downloads, c.downloads);
        EXPECT_EQ(service_.refreshes, c.refreshes);
        EXPECT_EQ(*notices_, c.notices);
        // After a refresh the new download carries the new access token.
        if (c.downloads == 2) EXPECT_NE(service_.bearers[0], service_.bearers[1]);
        service_.refuseRefresh = false;
    }
}

// Covers the poll's schedule: twelve downloads between forced refreshes, the refresh counter, and
// a refresh forced by an expired token.
TEST_F(AuthManagerTest, PollSchedule) {
    auto& m = make();
    // Tokens issued with 7200 s of life are more than an hour from expiry, so starting the poll
    // forces no refresh.
    ASSERT_FALSE(signIn());  // tokens live two hours: no forced refresh at the start
    EXPECT_TRUE(m.isPolling());
    EXPECT_EQ(service_.refreshes, 1);  // the sign-in's own
    // A second start changes nothing.
    m.startAuthPollService();
    EXPECT_TRUE(logged("not isAuthenticated or forceRefreshTimer already running"));

    // Twelve downloads, then a forced refresh, then downloads again.
    std::vector<char> ticks;
    // Each tick is classed by which counter moved. For example, the 13th tick refreshes instead of
    // downloading.
    for (int i = 0; i < 14; ++i) {
        const int downloads = service_.downloads, refreshes = service_.refreshes;
        m.pollTick();
        qtWaitFor([&] { return service_.downloads > downloads || service_.refreshes > refreshes; }, 5000);
        settle();
        ticks.push_back(service_.refreshes > refreshes ? 'R' : 'D');
    }
    EXPECT_EQ(std::string(ticks.begin(), ticks.end()), "DDDDDDDDDDDDRD");
    // A forced refresh resets refreshCount, so the single download after the R leaves it at 1.
    EXPECT_EQ(m.refreshCount(), 1);

    // An expired token forces a refresh at the next tick.
    clockOffset_ = 3 * 3600;
    const int refreshes = service_.refreshes;
    m.pollTick();
    EXPECT_TRUE(qtWaitFor([&] { return service_.refreshes > refreshes; }, 5000));
    EXPECT_EQ(m.refreshCount(), 0);
    EXPECT_TRUE(logged(". Force auth now"));
}

TEST_F(AuthManagerTest, PollStartRefreshesWhenTheTokenRunsOutWithinAnHour) {
    // 50 minutes is within the hour the poll start checks, so starting the poll after sign-in
    // forces a second refresh.
    service_.expiresIn = 50 * 60;
    auto& m = make();
    ASSERT_FALSE(signIn());
    qtWaitFor([&] { return service_.refreshes == 2; }, 5000);
    EXPECT_EQ(service_.refreshes, 2);  // the sign-in's and the start's
    EXPECT_TRUE(logged(". Force update now"));
    EXPECT_TRUE(m.isPolling());
}

TEST_F(AuthManagerTest, RevocationAndFailures) {
    // Covers how revocations and failures end things: the tunnel, the poll, the revocation notice
    // and the stored items.
    enum class Path { forcedRefreshRevoked, forcedRefreshNetwork, pollDownloadRevoked, pollDownloadFailsTwice };
    struct Case {
        Path path;
        bool tunnelStopped;
        bool polling;
        bool notice;
        bool signedIn;
    } cases[] = {
        {Path::forcedRefreshRevoked, true, false, true, true},
        {Path::forcedRefreshNetwork, true, true, false, true},
        {Path::pollDownloadRevoked, true, false, true, false},
        {Path::pollDownloadFailsTwice, true, false, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(int(c.path));
        auto& m = make();
        ASSERT_FALSE(signIn());
        ASSERT_EQ(rig_.session()->status(), NEVPNStatus::Connected);
        notices_->clear();
        bool ended = false;
        switch (c.path) {
        case Path::forcedRefreshRevoked:
            service_.refuseRefresh = true;
            m.asyncForcedTokenRefreshAndUpdate([&] { ended = true; });
            break;
        case Path::forcedRefreshNetwork:
            service_.dropRefresh = true;
            m.asyncForcedTokenRefreshAndUpdate([&] { ended = true; });
            break;
        case Path::pollDownloadRevoked:
            service_.configStatuses = {400};
            // `ended` is set only for the expected error case, so a different error makes the wait
            // below time out.
            m.asyncGetConfigAndUpdate([&](std::exception_ptr e) { ended = errorCase(e) == AuthError::Case::AuthorizationRevoked; });
            break;
        case Path::pollDownloadFailsTwice:
            service_.configStatuses = {500, 503};
            m.asyncGetConfigAndUpdate([&](std::exception_ptr e) { ended = errorCase(e) == AuthError::Case::GeneralError; });
            break;
        }
        ASSERT_TRUE(qtWaitFor([&] { return ended; }));
        settle();
        EXPECT_EQ(rig_.session()->status() == NEVPNStatus::Disconnected, c.tunnelStopped);
        EXPECT_EQ(m.isPolling(), c.polling);
        EXPECT_EQ(notices_->contains(QString::fromLatin1(Notifications::kUserAuthorizationWasRevoked)), c.notice);
        EXPECT_EQ(secrets_->items.count(SecretItems::kAuthentication) == 1, c.signedIn);
        EXPECT_EQ(secrets_->items.count(SecretItems::kConfigData) == 1, c.signedIn);
        // The status item's view: a refused refresh leaves the user signed in until signed out.
        AuthManagerSession session([&m] { return &m; });
        EXPECT_EQ(session.isSignedIn(), c.path != Path::forcedRefreshRevoked && c.signedIn);
        EXPECT_EQ(session.isSignedInUntilRevoked(), c.signedIn);
        service_.refuseRefresh = service_.dropRefresh = false;
    }
}

// Covers sign-out: everything is cleared, a running download is cancelled, and a later sign-in to
// another organisation gets its own configuration.
TEST_F(AuthManagerTest, SignOutClearsEverythingAndTheNextOrganisationGetsItsOwnConfiguration) {
    auto& m = make();
    ASSERT_FALSE(signIn());
    // A download under way at sign-out stores nothing when it ends, and ends as cancelled.
    bool ended = false;
    std::exception_ptr outcome;
    // The fake answers through the event loop. completeLogout, called right after, therefore runs
    // before this download's answer, which then ends as cancelled and stores nothing.
    m.getConfigAndUpdate([&](std::exception_ptr error) {
        outcome = error;
        ended = true;
    });
    m.completeLogout();
    ASSERT_TRUE(qtWaitFor([&] { return ended; }));
    EXPECT_TRUE(isCancelled(outcome)) << errorText(outcome);
    settle();
    // No item of any kind is left in the store.
    EXPECT_TRUE(secrets_->items.empty());
    EXPECT_FALSE(m.authConfig());
    EXPECT_FALSE(m.configData());
    EXPECT_FALSE(m.isPolling());
    EXPECT_FALSE(m.provider().authState());

    // The second sign-in's tunnel start carries acme's gateway, 10.231.3.3.
    ASSERT_FALSE(signIn(QStringLiteral("acme")));
    ASSERT_EQ(rig_.session()->starts.size(), 2u);
    EXPECT_EQ(configMembers(rig_.session()->starts[1].at("kelvoConfig")).at("kvsg_ip"), "10.231.3.3");
    EXPECT_EQ(ConfigData::decode(secrets_->items.at(SecretItems::kConfigData)).data.attributes.kelvo_ip, QStringLiteral("10.231.3.3"));
    // A configuration update hands the new organisation's text to the agent.
    rig_.statusItem->gateway = [] { return true; };
    ASSERT_FALSE(await([&](AuthManager::Completion done) { m.getConfigAndUpdate(done); }));
    ASSERT_EQ(handedOver_.size(), 1u);
    EXPECT_EQ(configMembers(handedOver_[0]).at("kvsg_ip"), "10.231.3.3");
}

// The quit's sign-out while the keyring refuses every deletion: the program still ends, and its
// termination line is an error naming each item left behind and why.
TEST_F(AuthManagerTest, QuitWhoseDeletionFailsEndsWithALineNamingWhatIsLeft) {
    auto& m = make();
    ASSERT_FALSE(signIn());
    // Every deletion is refused, so each stored item stays and its failure must be reported in the
    // termination line.
    secrets_->failRemove = true;
    int quits = 0;
    PendingTermination termination([&] { ++quits; });
    termination.start(std::make_shared<AuthManagerSession>([&m] { return &m; }));
    ASSERT_TRUE(qtWaitFor([&] { return quits > 0; }));
    std::vector<LogCapture::Line> lines;
    for (const auto& line : log_->lines())
        if (line.text.rfind("AppDelegate: terminating: ", 0) == 0) lines.push_back(line);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, LL_ERROR);
    // One error line lists each item left behind, in the order ConfigData, DiscoveryResponse,
    // Kelvo Authentication, each with its reason.
    EXPECT_EQ(lines[0].text, "AppDelegate: terminating: stored items not deleted: \"ConfigData\" (AccessDenied: locked); "
                             "\"DiscoveryResponse\" (AccessDenied: locked); \"Kelvo Authentication\" (AccessDenied: locked)");
    EXPECT_EQ(quits, 1);
}

// A sign-out (the quit's or the menu's) that starts while the sign-in waits for an answer
// cancels the sign-in: when the answer comes, nothing is stored, started or announced, and the
// sign-in ends as cancelled. A code exchange under way is waited for: its tokens, never stored,
// go out in the sign-out request so that the account service revokes them. A redirect that
// comes after the sign-out's start starts no code exchange.
TEST_F(AuthManagerTest, ASignOutDuringASignInCancelsIt) {
    // Predicates that choose which request the fake HTTPS layer holds back, by body text or by
    // path.
    const auto body = [](const char* text) { return [text](const HttpsRequest& r) { return r.body.contains(text); }; };
    const auto path = [](const char* text) { return [text](const HttpsRequest& r) { return r.url.path().contains(text); }; };
    const struct {
        const char* name;
        std::function<bool(const HttpsRequest&)> held;  // null: the sign-in page is shown
        bool page;                // the sign-in page comes before the held answer (else after the sign-out)
        bool quit;                // else the menu's sign-out
        const char* signedOutWith;  // the sign-out request's refresh token; null: none sent
    } cases[] = {
        {"discovery", path("/.well-known/"), false, true, nullptr},
        {"redirect", nullptr, false, true, nullptr},
        {"redirect, menu", nullptr, false, false, nullptr},
        {"code exchange", body("grant_type=authorization_code"), true, true, "RT-secret-1"},
        {"code exchange, menu", body("grant_type=authorization_code"), true, false, "RT-secret-1"},
        {"forced refresh", body("grant_type=refresh_token"), true, true, "RT-secret-1"},
        {"configuration download", path("/travo_configs/"), true, true, "RT-secret-2"},
        {"configuration download, menu", path("/travo_configs/"), true, false, "RT-secret-2"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh fake service per case restarts token numbering at 1, which the expected sign-out
        // tokens rely on.
        service_ = FakeAccountService();
        https_->requests.clear();
        rig_.push->posted.clear();
        agent_.reset();
        auto& m = make();
        // The hold is set after make, so start-up requests are never held.
        https_->hold = c.held;
        startLogin(QStringLiteral("velmora"));
        // Answered before the hold only for cases whose held request comes after the page. For a
        // held discovery no page exists yet.
        if (c.page) answerPage();
        // Waits for the held request, or for the page's session when the redirect is the step
        // being delayed.
        if (!qtWaitFor([&] { return c.held ? !https_->held.empty() : agent_ && agent_->session; })) {
            ADD_FAILURE() << "no request held";
            continue;
        }

        int signedOut = 0;
        PendingTermination termination([&] { ++signedOut; });
        auto session = std::make_shared<AuthManagerSession>([&m] { return &m; });
        // The quit's sign-out goes through PendingTermination. The menu's runs logout, then
        // completeLogout, and counts its end the same way.
        if (c.quit) {
            termination.start(session);
        } else {
            session->logout([&, session] { session->completeLogout([&](std::vector<std::string>) { ++signedOut; }); });
        }
        // Gives the sign-out time to start before the held answer or the late redirect arrives.
        qtRunFor(50);
        // The redirect cases answer the page only now, after the sign-out started, so its redirect
        // must be dropped.
        if (!c.held) answerPage();
        // The hold is cleared before release so that neither the released request nor any
        // follow-up is held again.
        https_->hold = nullptr;
        https_->release();
        if (!qtWaitFor([&] { return loginDone_ > 0 && signedOut > 0; })) {
            ADD_FAILURE() << "the sign-in or the sign-out did not end";
            continue;
        }
        settle();

        EXPECT_TRUE(isCancelled(loginError_)) << errorText(loginError_);
        EXPECT_TRUE(secrets_->items.empty());
        EXPECT_FALSE(m.provider().authState());
        EXPECT_FALSE(m.configData());
        EXPECT_FALSE(m.isPolling());
        EXPECT_TRUE(!rig_.session() || rig_.session()->starts.empty());
        EXPECT_TRUE(rig_.push->posted.empty());
        std::vector<QByteArray> signOuts;
        for (const auto& r : https_->requests)
            if (r.url.path() == QLatin1String("/api/v1/kelvo/logout")) signOuts.push_back(r.body);
        EXPECT_EQ(signOuts.size(), c.signedOutWith ? 1u : 0u);
        // The sign-out request's form body must end with the refresh token of the unstored
        // sign-in, so the account service can revoke it.
        if (c.signedOutWith && signOuts.size() == 1)
            EXPECT_TRUE(signOuts[0].endsWith(QByteArray("&token=") + c.signedOutWith)) << signOuts[0].toStdString();
        if (!c.held) {
            for (const auto& r : https_->requests) EXPECT_FALSE(r.body.contains("grant_type=authorization_code"));
            EXPECT_TRUE(logged("its redirect is dropped"));
        }
        log_->clear();
    }
}

// From a sign-out's start until the next sign-in no tunnel starts: a Connect refreshes nothing,
// and a start asked for before (its refresh done) is not sent to the agent.
TEST_F(AuthManagerTest, NoTunnelStartsFromASignOutsStartUntilTheNextSignIn) {
    auto& m = make();
    ASSERT_FALSE(signIn());
    ASSERT_EQ(rig_.session()->starts.size(), 1u);
    // Holding the logout request keeps the sign-out in progress while the test tries to start the
    // tunnel.
    https_->hold = [](const HttpsRequest& r) { return r.url.path() == QLatin1String("/api/v1/kelvo/logout"); };
    int signedOut = 0;
    auto session = std::make_shared<AuthManagerSession>([&m] { return &m; });
    // A start asked for before the sign-out begins. Its configuration must not reach the agent
    // once the sign-out has started.
    rig_.vpn->startTunnel();
    session->logout([&, session] { session->completeLogout([&](std::vector<std::string>) { ++signedOut; }); });
    ASSERT_TRUE(qtWaitFor([&] { return !https_->held.empty(); }));
    EXPECT_FALSE(m.tunnelMayStart());
    const size_t requests = https_->requests.size();
    // A Connect during the sign-out is cancelled and sends no request at all.
    std::exception_ptr refreshed = await([&](AuthManager::Completion done) { m.forceRefreshAuthAndConfigOnly(done); });
    EXPECT_TRUE(isCancelled(refreshed)) << errorText(refreshed);
    EXPECT_EQ(https_->requests.size(), requests);
    rig_.vpn->startTunnel();
    https_->hold = nullptr;
    https_->release();
    ASSERT_TRUE(qtWaitFor([&] { return signedOut > 0; }));
    settle();
    // Neither start asked for around the sign-out produced a new tunnel start.
    EXPECT_EQ(rig_.session()->starts.size(), 1u);

    ASSERT_FALSE(signIn());
    // The next sign-in allows starts again and starts the tunnel once.
    EXPECT_TRUE(m.tunnelMayStart());
    EXPECT_EQ(rig_.session()->starts.size(), 2u);
}

// Covers start-up with a saved sign-in: the documents must be restored before the user is
// announced, including when ConfigData is unreadable.
TEST_F(AuthManagerTest, StartUpRestoresTheDocumentsBeforeAnnouncingTheUser) {
    make();
    ASSERT_FALSE(signIn());
    const auto saved = secrets_->items;
    struct Case {
        const char* name;
        QByteArray config;  // empty: keep the saved one
        bool configRestored;
    } cases[] = {{"both", {}, true}, {"ConfigData not JSON", "not json", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        secrets_->items = saved;
        if (!c.config.isEmpty()) secrets_->items[SecretItems::kConfigData] = c.config;
        log_->clear();
        manager_.reset();
        // Creation returns before the documents are read.
        AuthManager::Environment env = rigEnvironment(rig_);
        env.https = https_;
        env.secrets = secrets_;
        AppAuthProvider::Environment providerEnv;
        manager_ = std::make_unique<AuthManager>(env, providerEnv);
        // Construction returns before the documents are read, so nothing is loaded yet.
        EXPECT_FALSE(manager_->authConfig());
        bool documentsAtNotice = false;
        QStringList names;
        // Records whether the discovery document was present when the notice was posted, which
        // shows that restoring happens first.
        QObject::connect(manager_.get(), &AuthManager::notificationPosted, manager_.get(), [&](const QString& name) {
            names << name;
            documentsAtNotice = manager_->authConfig().has_value();
        });
        ASSERT_TRUE(qtWaitFor([&] { return !names.isEmpty(); }));
        EXPECT_EQ(names, QStringList{QString::fromLatin1(Notifications::kInitUserIsAuthorized)});
        EXPECT_TRUE(documentsAtNotice);
        EXPECT_EQ(manager_->configData().has_value(), c.configRestored);
        EXPECT_EQ(logged("AuthManager: reloadSavedState: failed to load ConfigData"), !c.configRestored);
        // The configuration text needs the restored ConfigData, so it exists exactly when
        // ConfigData was restored.
        EXPECT_EQ(manager_->kelvoConfigText().has_value(), c.configRestored);
    }
}

// A start with a sign-in stored but a document missing (a crash between a sign-in's saves): the
// discovery document is fetched again for the remembered organisation and kept only when it agrees
// with the stored sign-in, else the sign-in goes and the login window is asked for; a discovery
// that got no answer keeps the sign-in and the Connect completes it first. A missing "ConfigData"
// is left to the connect.
TEST_F(AuthManagerTest, StartUpWithAPartialStore) {
    make();
    ASSERT_FALSE(signIn());
    const auto saved = secrets_->items;
    // The discovery's answer; none: the account service's.
    using Answer = std::function<HttpsResult()>;
    // Builds a discovery answer from velmora's document with one change applied, always with
    // status 200.
    const auto document = [](std::function<void(DiscoveryResponse&)> change) -> Answer {
        return [change] {
            DiscoveryResponse d = FakeAccountService::discoveryFor(QStringLiteral("velmora"));
            change(d);
            return HttpsResponse{200, {}, d.encode()};
        };
    };
    const auto elsewhere = [&](QString DiscoveryResponse::*member, const char* origin = "https://elsewhere.test") {
        return document([member, origin](DiscoveryResponse& d) { (d.*member).replace(QLatin1String(kBase), QLatin1String(origin)); });
    };
    const auto failure = [](HttpsError::Kind kind) -> Answer {
        return [kind] { return HttpsError(kind, QStringLiteral("no answer")); };
    };
    const auto status = [](int code, QByteArray body = "{}") -> Answer {
        return [code, body] { return HttpsResponse{code, {}, body}; };
    };
    // kept: the fetched document is stored. keptUntilConnect: the sign-in stays, the document
    // waits for the Connect. deleted: the sign-in is removed.
    enum Outcome { kept, keptUntilConnect, deleted };
    struct Case {
        const char* name;
        bool discoverySaved;
        std::optional<QString> organization;
        Answer atStart;
        Outcome outcome;
        Answer atConnect;  // keptUntilConnect: the answer when the Connect completes the sign-in
        bool connects;
    } cases[] = {
        {"no ConfigData", true, QStringLiteral("velmora"), {}, kept, {}, false},
        {"discovered again", false, QStringLiteral("velmora"), {}, kept, {}, false},
        {"no organisation remembered", false, std::nullopt, {}, deleted, {}, false},
        {"discovery refused", false, QStringLiteral("unknown"), {}, deleted, {}, false},
        {"a document that does not decode", false, QStringLiteral("velmora"), status(200, R"({"issuer":)"), deleted, {}, false},
        {"another token endpoint", false, QStringLiteral("velmora"), elsewhere(&DiscoveryResponse::token_endpoint), deleted, {}, false},
        {"another authorisation endpoint", false, QStringLiteral("velmora"),
         document([](DiscoveryResponse& d) { d.authorization_endpoint += QStringLiteral("2"); }), deleted, {}, false},
        {"another issuer", false, QStringLiteral("velmora"), elsewhere(&DiscoveryResponse::issuer), deleted, {}, false},
        {"the sign-out elsewhere", false, QStringLiteral("velmora"), elsewhere(&DiscoveryResponse::logout_endpoint), deleted, {}, false},
        {"the download elsewhere", false, QStringLiteral("velmora"), elsewhere(&DiscoveryResponse::travo_configs), deleted, {}, false},
        {"the download on another port", false, QStringLiteral("velmora"),
         elsewhere(&DiscoveryResponse::travo_configs, "https://accounts.test:9443"), deleted, {}, false},
        {"no connection, then the document", false, QStringLiteral("velmora"), failure(HttpsError::Kind::Transport),
         keptUntilConnect, {}, true},
        {"a server error, then the document", false, QStringLiteral("velmora"), status(503), keptUntilConnect, {}, true},
        {"a time-out, then the download elsewhere", false, QStringLiteral("velmora"), failure(HttpsError::Kind::TimedOut),
         keptUntilConnect, elsewhere(&DiscoveryResponse::travo_configs), false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        secrets_->items = saved;
        // ConfigData is always missing here. Its absence alone never triggers a discovery, as the
        // "no ConfigData" case shows.
        secrets_->items.erase(SecretItems::kConfigData);
        if (!c.discoverySaved) secrets_->items.erase(SecretItems::kDiscoveryResponse);
        organization_ = c.organization;
        Answer answer = c.atStart;
        // `answer` is captured by reference, so setting it again before the Connect changes what
        // the next discovery gets. Only discovery requests are intercepted.
        https_->route = [this, &answer](const HttpsRequest& r) -> std::optional<HttpsResult> {
            if (answer && r.url.path().endsWith(QLatin1String("oauth-authorization-server"))) return answer();
            return service_(r);
        };
        https_->requests.clear();
        log_->clear();
        const int downloads = service_.downloads;
        // The startUp flag runs the provider's start-up task, which performs the partial-store
        // checks.
        make(true);
        ASSERT_TRUE(qtWaitFor([&] { return !notices_->isEmpty(); }));
        settle();
        const bool signedIn = c.outcome != deleted;
        EXPECT_EQ(*notices_, QStringList{QString::fromLatin1(signedIn ? Notifications::kInitUserIsAuthorized
                                                                      : Notifications::kInitUserNotAuthorized)});
        EXPECT_EQ(secrets_->items.count(SecretItems::kAuthentication), signedIn ? 1u : 0u);
        EXPECT_EQ(secrets_->items.count(SecretItems::kDiscoveryResponse), c.outcome == kept ? 1u : 0u);
        EXPECT_EQ(manager_->authConfig().has_value(), c.outcome == kept);
        EXPECT_EQ(manager_->provider().authState() != nullptr, signedIn);
        // No case downloads a configuration during start-up.
        EXPECT_EQ(service_.downloads, downloads);
        if (!c.discoverySaved) {
            EXPECT_TRUE(logged(c.outcome == kept    ? "AuthManager: start-up: the discovery document was fetched again; the stored sign-in is kept"
                               : c.outcome == deleted ? "; the stored sign-in is deleted"
                                                      : "the stored sign-in is kept and completed before the next download"));
        }
        if (c.outcome == keptUntilConnect) {
            // The Connect: its refresh, then the download after the completion.
            answer = c.atConnect;
            notices_->clear();
            const std::exception_ptr error = await([&](auto done) { manager_->forceRefreshAuthAndConfigOnly(done); });
            settle();
            EXPECT_EQ(!error, c.connects) << errorText(error);
            EXPECT_EQ(service_.downloads, downloads + (c.connects ? 1 : 0));
            EXPECT_EQ(manager_->authConfig().has_value(), c.connects);
            EXPECT_EQ(secrets_->items.count(SecretItems::kDiscoveryResponse), c.connects ? 1u : 0u);
            EXPECT_EQ(secrets_->items.count(SecretItems::kAuthentication), c.connects ? 1u : 0u);
            EXPECT_EQ(*notices_, c.connects ? QStringList{} : QStringList{QString::fromLatin1(Notifications::kInitUserNotAuthorized)});
        }
        // No request, with a token or without, left the stored sign-in's host.
        for (const HttpsRequest& r : https_->requests) EXPECT_EQ(r.url.host(), QStringLiteral("accounts.test")) << r.url.toString().toStdString();
        // Restored before `answer`, which the route captures by reference, goes out of scope at
        // the end of the iteration.
        https_->route = [this](const HttpsRequest& r) { return service_(r); };
    }
}

}  // namespace
