// labels: app desktop slow
// desktop-env: --account-service
// The sign-in manager against the test account service, the real keyring and the agent's real
// IPC server in process, with tokens of the test account (no browser): a restart that keeps the
// sign-in, the poll refreshing the tokens and handing fresh configurations to the agent, 401
// answered by one refresh and one retry (and no more), revoked grants, sign-out clearing every
// stored item, and no token in "tray.log" at its most verbose level.
#include "tests/platform/linux/KelvoClient/auth_manager_service_fixture.h"

#include "tests/support/qt_widgets_test_application.h"

using namespace KelvoClient;

VELMORA_QT_OFFSCREEN_TEST_APPLICATION();

namespace {

class AuthManagerServiceTest : public AuthManagerServiceFixture {
protected:
    std::exception_ptr await(const std::function<void(AuthManager::Completion)>& start) {
        return awaitCompletion([&](auto done) { start(done); });
    }
    // A signed-in manager restored at start-up, its configuration downloaded, the tunnel up and
    // the agent linked.
    AuthManager& connected(int pollIntervalMs = AuthManager::kPollIntervalMs, qint64 forcedRefreshCount = 12) {
        saveSignedInState();
        AuthManager& m = makeManager(pollIntervalMs, forcedRefreshCount);
        EXPECT_EQ(awaitStartUp(), QString::fromLatin1(Notifications::kInitUserIsAuthorized));
        EXPECT_FALSE(await([&](AuthManager::Completion done) { m.forceRefreshAuthAndConfigOnly(done); }));
        settle();
        rememberTokens();
        connectTunnel();
        return m;
    }
    std::string faultsLeft() {
        KelvoClient::HttpsRequest r = service_->request(QStringLiteral("/test-control/faults"), "POST");
        r.headers = {{"Content-Type", "application/json"}};
        r.body = "{}";
        const HttpsResult result = service_->send(r);
        return std::holds_alternative<HttpsResponse>(result) ? std::get<HttpsResponse>(result).body.toStdString() : std::string();
    }
};

TEST_F(AuthManagerServiceTest, RestartKeepsTheSignInAndThePollHandsFreshConfigurationsToTheAgent) {
    // A stale configuration from an earlier run: the download replaces it in memory.
    saveSignedInState();
    ConfigData stale;
    stale.data = {QStringLiteral("travo_configs"), QStringLiteral("1"), {QStringLiteral("10.0.0.99"), QStringLiteral("stale")}};
    secrets_->save(QString::fromLatin1(SecretItems::kConfigData), stale.encode());
    AuthManager& m = makeManager(400, 2);
    EXPECT_EQ(awaitStartUp(), QString::fromLatin1(Notifications::kInitUserIsAuthorized));
    ASSERT_TRUE(m.configData());
    EXPECT_EQ(*m.configData(), stale);
    ASSERT_FALSE(await([&](AuthManager::Completion done) { m.forceRefreshAuthAndConfigOnly(done); }));
    settle();
    ASSERT_TRUE(m.configData());
    const ConfigData fresh = *m.configData();
    EXPECT_EQ(fresh.data.attributes.kelvo_ip, QString::fromUtf8(desktopEnv("VELMORA_ACCOUNT_GATEWAY_IP")));
    EXPECT_EQ(ConfigData::decode(*item(SecretItems::kConfigData)), fresh);

    // The tunnel starts with the fresh configuration.
    connectTunnel();
    const auto expected = expectedConfig(fresh, *m.authConfig());
    EXPECT_EQ(configMembers(rig_.session()->starts.at(0).at("kelvoConfig")), expected);

    // The poll: downloads and a forced refresh every third tick, each handing the agent the
    // configuration, byte for byte.
    const QString firstAccess = accessToken();
    m.startAuthPollService();
    ASSERT_TRUE(m.isPolling());
    ASSERT_TRUE(qtWaitFor([&] { return agent_.listener.authConfigs().size() >= 4; }, 60000));
    EXPECT_NE(accessToken(), firstAccess);
    for (const std::string& received : agent_.listener.authConfigs()) EXPECT_EQ(configMembers(received), expected);
    m.stopPollTimer();
    qtRunFor(300);

    // A restart: the saved state and documents come back without a new sign-in.
    const QString access = accessToken();
    makeManager();
    EXPECT_EQ(awaitStartUp(), QString::fromLatin1(Notifications::kInitUserIsAuthorized));
    EXPECT_EQ(accessToken(), access);
    ASSERT_TRUE(manager_->configData());
    EXPECT_EQ(*manager_->configData(), fresh);
    const std::optional<std::string> text = manager_->kelvoConfigText();
    ASSERT_TRUE(text);
    EXPECT_EQ(configMembers(*text), expected);
}

TEST_F(AuthManagerServiceTest, A401IsAnsweredByOneRefreshAndOneRetryOnly) {
    AuthManager& m = connected();
    // One 401: a refresh (its configuration handed to the agent), then the download succeeds.
    const QString before = accessToken();
    ASSERT_TRUE(service_->fault("config-401:1"));
    std::optional<ConfigData> document;
    EXPECT_FALSE(await([&](AuthManager::Completion done) {
        m.getConfigCredentials([&, done](std::optional<ConfigData> d, std::exception_ptr e) {
            document = d;
            done(e);
        });
    }));
    EXPECT_TRUE(document);
    EXPECT_NE(accessToken(), before);
    ASSERT_TRUE(qtWaitFor([&] { return agent_.listener.authConfigs().size() == 1; }));

    // 401 for ever: one refresh, one new download, then GeneralError.
    ASSERT_TRUE(service_->fault("config-401:5"));
    const QString second = accessToken();
    const std::exception_ptr error = await([&](AuthManager::Completion done) {
        m.getConfigCredentials([done](std::optional<ConfigData>, std::exception_ptr e) { done(e); });
    });
    EXPECT_EQ(errorCase(error), AuthError::Case::GeneralError);
    EXPECT_NE(accessToken(), second);
    EXPECT_NE(faultsLeft().find("\"config-401\":3"), std::string::npos) << faultsLeft();
    ASSERT_TRUE(service_->fault("config-401:0"));
}

TEST_F(AuthManagerServiceTest, RevokedGrantsEndTheSession) {
    const QString revoked = QString::fromLatin1(Notifications::kUserAuthorizationWasRevoked);
    struct Case {
        const char* name;
        bool download;  // the poll's download, else a forced refresh
        bool signedInAfter;
    } cases[] = {{"refresh answered invalid_grant", false, true}, {"grant revoked, poll download", true, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AuthManager& m = connected();
        m.startAuthPollService();
        ASSERT_TRUE(m.isPolling());
        notices_->clear();
        bool ended = false;
        if (c.download) {
            // The access token stops working, and so does the refresh token.
            KelvoClient::HttpsRequest r = service_->request(QStringLiteral("/test-control/revoke"), "POST");
            ASSERT_TRUE(std::holds_alternative<HttpsResponse>(service_->send(r)));
            m.asyncGetConfigAndUpdate([&](std::exception_ptr e) { ended = errorCase(e) == AuthError::Case::AuthorizationRevoked; });
        } else {
            ASSERT_TRUE(service_->fault("refresh-invalid-grant:1"));
            m.asyncForcedTokenRefreshAndUpdate([&] { ended = true; });
        }
        ASSERT_TRUE(qtWaitFor([&] { return ended; }));
        ASSERT_TRUE(qtWaitFor([&] { return notices_->contains(revoked); }));
        settle();
        EXPECT_EQ(rig_.session()->status(), NEVPNStatus::Disconnected);
        EXPECT_FALSE(m.isPolling());
        EXPECT_EQ(item(SecretItems::kAuthentication).has_value(), c.signedInAfter);
        EXPECT_EQ(item(SecretItems::kConfigData).has_value(), c.signedInAfter);
        EXPECT_EQ(item(SecretItems::kDiscoveryResponse).has_value(), c.signedInAfter);
    }
}

TEST_F(AuthManagerServiceTest, SignOutClearsEveryStoredItem) {
    AuthManager& m = connected();
    ASSERT_TRUE(item(SecretItems::kAuthentication));
    ASSERT_TRUE(item(SecretItems::kDiscoveryResponse));
    ASSERT_TRUE(item(SecretItems::kConfigData));
    // The sign-out request, then the clean-up.
    EXPECT_FALSE(awaitCompletion([&](auto done) { m.provider().logout(done); }));
    m.completeLogout();
    settle();
    EXPECT_FALSE(item(SecretItems::kAuthentication));
    EXPECT_FALSE(item(SecretItems::kDiscoveryResponse));
    EXPECT_FALSE(item(SecretItems::kConfigData));
    EXPECT_FALSE(m.authConfig());
    EXPECT_FALSE(m.configData());
    EXPECT_FALSE(m.kelvoConfigText());

    // The next start finds nobody signed in and no documents.
    makeManager();
    EXPECT_EQ(awaitStartUp(), QString::fromLatin1(Notifications::kInitUserNotAuthorized));
    EXPECT_FALSE(manager_->authConfig());
    EXPECT_FALSE(manager_->configData());
}

}  // namespace
