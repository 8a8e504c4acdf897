// The sign-in manager against the test account service (tests/support/desktop_env.sh
// --account-service), the real keyring, the agent's real IPC server in process with the real
// agent link, and the application's "tray.log" at its most verbose level. Every token the test
// sees is remembered, and the log is scanned for all of them at the end of each test.
#pragma once

#include <gtest/gtest.h>

#include <QJsonDocument>
#include <QMetaObject>

#include <fstream>
#include <set>
#include <sstream>

#include "auth_manager.h"
#include "auth_manager_support.h"
#include "linux/keychain_secret_store.h"
#include "linux/network_https_client.h"
#include "platform/linux/KelvoClient/Source Files/TrayManager.h"
#include "tests/platform/linux/KelvoClient/auth_manager_rig.h"
#include "tests/platform/linux/KelvoClient/sign_in_test_util.h"
#include "tests/support/account_service_client.h"
#include "tests/support/tray_link_fixture.h"
#include "utils/linux/locations.h"
#include "utils/log_init.h"

// The status item's side of the agent's "get_config" request: a configuration update.
class ConfigRequestDisplay : public ITrayDisplay {
public:
    KelvoClient::AuthManager* manager = nullptr;  // set on the GUI thread
    void handleUpdateAuthConfigurationData() override {
        // The bridge calls from its own queue; the manager lives on the GUI thread.
        QMetaObject::invokeMethod(QCoreApplication::instance(), [this] {
            if (manager) manager->asyncGetConfigAndUpdate([](std::exception_ptr) {});
        }, Qt::QueuedConnection);
    }
};

// The real keyring, remembering every token of the authorisation states saved through it.
class RememberingSecretStore : public KelvoClient::KeychainSecretStore {
public:
    explicit RememberingSecretStore(std::function<void(const KelvoClient::OAuthAuthState&)> remember)
        : remember_(std::move(remember)) {}
    void save(const QString& key, const QByteArray& data) override {
        if (key == QLatin1String(KelvoClient::SecretItems::kAuthentication))
            if (auto state = KelvoClient::OAuthAuthState::fromRecord(data, nullptr)) remember_(*state);
        KeychainSecretStore::save(key, data);
    }

private:
    std::function<void(const KelvoClient::OAuthAuthState&)> remember_;
};

class AuthManagerServiceFixture : public ::testing::Test {
protected:
    void SetUp() override {
        if (!desktopEnv("VELMORA_ACCOUNT_URL")) GTEST_SKIP() << "needs tests/support/desktop_env.sh --account-service";
        traylink::root();
        traylink::setSharedValue("AuthorizationHost", desktopEnv("VELMORA_ACCOUNT_URL"));
        // The application's log file, as its start-up makes it, at the most verbose level.
        static const bool logStarted = (LogInit::Instance(std::string("macosapp")), true) &&
                                       LogInit::startRollingFile(Locations::applicationSupportFolder(), "tray.log", "500KB", 10, LL_TRACE);
        ASSERT_TRUE(logStarted);
        https_ = std::make_shared<KelvoClient::NetworkHttpsClient>();
        secrets_ = std::make_shared<RememberingSecretStore>([this](const KelvoClient::OAuthAuthState& state) { remember(state); });
        service_ = std::make_unique<AccountServiceClient>(*https_);
        remember(QString::fromUtf8(desktopEnv("VELMORA_ACCOUNT_AGENT_TOKEN")));

        TrayPlatform platform;
        platform.statusBarManager = display_;
        bridge_ = std::make_unique<TrayManager>(platform);
        bridge_->setClientThreadSetup([](TrayIpcClientThread& t) {
            t.setRequiredListenerOwner(::getuid());
            t.setPollSlice(std::chrono::milliseconds(20));
        });
        // The status item's gateway wait: found once a status request reaches the agent.
        rig_.statusItem->gateway = [this] { return bridge_->readStatus(); };
    }

    void TearDown() override {
        if (!service_) return;
        manager_.reset();
        bridge_.reset();
        agent_.stop();
        for (const char* key : {KelvoClient::SecretItems::kAuthentication, KelvoClient::SecretItems::kDiscoveryResponse,
                                KelvoClient::SecretItems::kConfigData}) {
            try {
                secrets_->remove(QString::fromLatin1(key));
            } catch (const KelvoClient::SecretStoreError& e) {
                ADD_FAILURE() << e.what();
            }
        }
        // No token reaches the application log, at its most verbose level.
        std::ifstream in(Locations::applicationSupportFolder() + "tray.log");
        std::stringstream text;
        text << in.rdbuf();
        const std::string log = text.str();
        EXPECT_NE(log.find("AuthManager: getConfigCredentials:"), std::string::npos) << "the log holds the manager's lines";
        for (const QString& token : tokens_) EXPECT_EQ(log.find(token.toStdString()), std::string::npos) << "a token in tray.log";
    }

    KelvoClient::AuthManager& makeManager(int pollIntervalMs = KelvoClient::AuthManager::kPollIntervalMs, qint64 forcedRefreshCount = 12) {
        manager_.reset();
        display_->manager = nullptr;
        KelvoClient::AuthManager::Environment env = rigEnvironment(rig_);
        env.https = https_;
        env.secrets = secrets_;
        env.authorizationHost = [] { return TrayManager::getAuthBaseFromConfigData(); };
        env.updateConfigData = [this](const std::string& json) { return bridge_->updateConfigData(json); };
        env.pollIntervalMs = pollIntervalMs;
        env.forcedRefreshCount = forcedRefreshCount;
        env.retryDelayMs = 200;
        KelvoClient::AppAuthProvider::Environment providerEnv;
        providerEnv.clientID = QString::fromUtf8(desktopEnv("VELMORA_ACCOUNT_CLIENT_ID"));
        providerEnv.makeUserAgent = userAgent_;
        manager_ = std::make_unique<KelvoClient::AuthManager>(env, providerEnv);
        display_->manager = manager_.get();
        notices_ = recordNotifications(*manager_);
        return *manager_;
    }

    // Waits for the start-up announcement; its name.
    QString awaitStartUp() {
        EXPECT_TRUE(qtWaitFor([&] { return !notices_->isEmpty(); }));
        settle();
        return notices_->isEmpty() ? QString() : notices_->front();
    }
    void settle() {
        qtWaitFor([&] { return !manager_->hasPendingStoreWork(); });
    }

    // The discovery document of an organisation, straight from the service.
    KelvoClient::DiscoveryResponse discovery(const QString& org = QStringLiteral("velmora")) {
        const std::optional<QByteArray> body =
            service_->body(QStringLiteral("/api/v1/kelvo/network_aliases/%1/.well-known/oauth-authorization-server").arg(org));
        EXPECT_TRUE(body);
        return KelvoClient::DiscoveryResponse::decode(body.value_or(QByteArray()));
    }

    // A signed-in user as a previous run left it: the authorisation state of a grant of the test
    // account and the discovery document in the keyring (tokens without the browser).
    void saveSignedInState() {
        const KelvoClient::DiscoveryResponse d = discovery();
        QString why;
        const std::optional<KelvoClient::OAuthAuthState> state = service_->newGrant(d, &why);
        ASSERT_TRUE(state) << why.toStdString();
        remember(*state);
        secrets_->save(QString::fromLatin1(KelvoClient::SecretItems::kAuthentication), state->toRecord());
        secrets_->save(QString::fromLatin1(KelvoClient::SecretItems::kDiscoveryResponse), d.encode());
    }

    // Starts the agent's IPC server and the tunnel (which connects), as the connect path does.
    void connectTunnel() {
        if (!agent_.server) agent_.start();
        bool installed = false;
        rig_.vpn->installProfile([&](std::optional<PlatformError> error) {
            EXPECT_FALSE(error);
            installed = true;
        });
        ASSERT_TRUE(qtWaitFor([&] { return installed; }));
        rig_.vpn->startTunnel();
        ASSERT_TRUE(qtWaitFor([&] { return rig_.session() && rig_.session()->status() == NEVPNStatus::Connected; }));
        bridge_->startClientIPC();
        ASSERT_TRUE(qtWaitFor([&] { return bridge_->isClientConnected(); }));
    }

    void remember(const QString& token) {
        if (!token.isEmpty()) tokens_.insert(token);
    }
    void remember(const KelvoClient::OAuthAuthState& state) {
        if (state.refreshToken()) remember(*state.refreshToken());
        if (const auto& last = state.lastTokenResponse()) {
            if (last->accessToken) remember(*last->accessToken);
            if (last->refreshToken) remember(*last->refreshToken);
            if (last->idToken) remember(*last->idToken);
        }
    }
    // The manager's current tokens.
    void rememberTokens() {
        if (manager_ && manager_->provider().authState()) remember(*manager_->provider().authState());
    }
    QString accessToken() {
        rememberTokens();
        const auto state = manager_->provider().authState();
        return state && state->lastTokenResponse() && state->lastTokenResponse()->accessToken ? *state->lastTokenResponse()->accessToken
                                                                                              : QString();
    }
    std::optional<QByteArray> item(const char* key) { return secrets_->read(QString::fromLatin1(key)); }

    // The configuration the agent must receive, from the account service's own documents.
    std::map<std::string, std::string> expectedConfig(const KelvoClient::ConfigData& config, const KelvoClient::DiscoveryResponse& d) {
        return {{"kelvo_token", desktopEnv("VELMORA_ACCOUNT_AGENT_TOKEN")},
                {"public_key", config.data.attributes.fpm_public_key.toStdString()},
                {"kvsg_ip", config.data.attributes.kelvo_ip.toStdString()},
                {"auth_host", QUrl(d.authorization_endpoint).host().toStdString()},
                {"kelvo_domain", QUrl(d.issuer).host().toStdString()}};
    }

    std::shared_ptr<KelvoClient::NetworkHttpsClient> https_;
    std::shared_ptr<RememberingSecretStore> secrets_;
    std::unique_ptr<AccountServiceClient> service_;
    std::function<std::shared_ptr<KelvoClient::OAuthExternalUserAgent>(QWidget*)> userAgent_;
    TunnelRig rig_;
    std::shared_ptr<ConfigRequestDisplay> display_ = std::make_shared<ConfigRequestDisplay>();
    std::unique_ptr<TrayManager> bridge_;
    traylink::Agent agent_;
    std::unique_ptr<KelvoClient::AuthManager> manager_;
    std::shared_ptr<QStringList> notices_;
    std::set<QString> tokens_;
};
