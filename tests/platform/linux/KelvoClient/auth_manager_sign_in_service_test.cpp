// labels: app desktop slow
// desktop-env: --xvfb --account-service --service-arg --org --service-arg velmora --service-arg --org --service-arg acme=10.231.3.3
// A user signs in through the sign-in manager as a user does (the page in the web view under
// Xvfb, the credentials typed with xdotool): the tunnel starts with the downloaded configuration,
// the agent's own "get_config" request brings it over the IPC link byte for byte, a restart
// keeps it without a new sign-in; after sign-out a sign-in to another organisation hands over
// that organisation's configuration and never the old one. No token reaches "tray.log".
#include "tests/platform/linux/KelvoClient/auth_manager_service_fixture.h"

#include "external_user_agent_macos.h"
#include "oauth_web_view_controller.h"
#include "tests/support/qt_widgets_test_application.h"

using namespace KelvoClient;

VELMORA_QT_WIDGETS_TEST_APPLICATION([] { ExternalUserAgentMacOS::registerRedirectScheme(); });

namespace {

class AuthManagerSignInTest : public AuthManagerServiceFixture {
protected:
    void SetUp() override {
        VELMORA_SKIP_WITHOUT_DISPLAY();
        AuthManagerServiceFixture::SetUp();
        artifacts_ = testArtifactsDir(QStringLiteral("auth_manager_sign_in_service"));
    }
    void TearDown() override {
        window_.reset();
        qtRunFor(100);
        AuthManagerServiceFixture::TearDown();
    }

    // Signs in to `org` through the login's sequence, typing the credentials into the page.
    std::exception_ptr signIn(AuthManager& m, const QString& org) {
        window_ = makeSetupWindow();
        int done = 0;
        std::exception_ptr error;
        m.login({{QStringLiteral("organization"), org}, {QStringLiteral("window"), QVariant::fromValue<QObject*>(window_.get())}},
                [&](std::exception_ptr e) {
                    ++done;
                    error = e;
                });
        OAuthWebViewController* page = nullptr;
        EXPECT_TRUE(qtWaitFor([&] { return done > 0 || (page = window_->findChild<OAuthWebViewController*>()); }, 30000));
        if (page) {
            EXPECT_TRUE(qtWaitFor([&] { return !page->isLoadingIndicatorShown(); }, 60000));
            qtRunFor(500);
            screenshotStep(artifacts_, (org + QStringLiteral("-1-page")).toUtf8().constData());
            typeTestAccountCredentials(page, window_.get(), artifacts_);
        }
        EXPECT_TRUE(qtWaitFor([&] { return done > 0; }, 90000));
        settle();
        EXPECT_EQ(done, 1);
        return error;
    }

    QString artifacts_;
    std::unique_ptr<QMainWindow> window_;
};

TEST_F(AuthManagerSignInTest, SignInHandsTheAgentItsConfigurationAndAnotherOrganisationReplacesIt) {
    // The agent asks for its configuration on every new link, as its "get_config" command.
    agent_.listener.greeting = "get_config";
    agent_.start();
    AuthManager& m = makeManager();
    EXPECT_EQ(awaitStartUp(), QString::fromLatin1(Notifications::kInitUserNotAuthorized));

    ASSERT_FALSE(signIn(m, QStringLiteral("velmora")));
    ASSERT_TRUE(m.configData() && m.authConfig());
    const auto velmora = expectedConfig(*m.configData(), *m.authConfig());
    EXPECT_EQ(velmora.at("kvsg_ip"), desktopEnv("VELMORA_ACCOUNT_GATEWAY_IP"));
    EXPECT_EQ(velmora.at("auth_host"), "accounts.velmora.test");
    // The tunnel starts with it and the poll runs.
    ASSERT_TRUE(qtWaitFor([&] { return rig_.session() && rig_.session()->starts.size() == 1; }));
    EXPECT_EQ(configMembers(rig_.session()->starts[0].at("kelvoConfig")), velmora);
    EXPECT_TRUE(m.isPolling());
    EXPECT_EQ(rig_.push->posted, std::vector<std::string>{"Login Success/Attempting to connect."});

    // The link comes up; the agent's request brings the configuration over it, byte for byte.
    bridge_->startClientIPC();
    ASSERT_TRUE(qtWaitFor([&] { return !agent_.listener.authConfigs().empty(); }, 60000));
    qtRunFor(500);
    for (const std::string& received : agent_.listener.authConfigs()) EXPECT_EQ(configMembers(received), velmora);

    // A restart keeps the sign-in: no page, the same configuration.
    makeManager();
    EXPECT_EQ(awaitStartUp(), QString::fromLatin1(Notifications::kInitUserIsAuthorized));
    ASSERT_TRUE(manager_->kelvoConfigText());
    EXPECT_EQ(configMembers(*manager_->kelvoConfigText()), velmora);

    // Sign-out, then a sign-in to another organisation with a gateway of its own.
    EXPECT_FALSE(awaitCompletion([&](auto done) { manager_->provider().logout(done); }));
    manager_->completeLogout();
    settle();
    EXPECT_FALSE(item(SecretItems::kConfigData));
    const size_t before = agent_.listener.authConfigs().size();
    ASSERT_FALSE(signIn(*manager_, QStringLiteral("acme")));
    const auto acme = expectedConfig(*manager_->configData(), *manager_->authConfig());
    EXPECT_EQ(acme.at("kvsg_ip"), "10.231.3.3");
    EXPECT_NE(acme.at("public_key"), velmora.at("public_key"));
    ASSERT_TRUE(qtWaitFor([&] { return rig_.session()->starts.size() == 2; }));
    EXPECT_EQ(configMembers(rig_.session()->starts[1].at("kelvoConfig")), acme);
    // The next configuration update hands the agent the new organisation's configuration.
    bool updated = false;
    manager_->asyncGetConfigAndUpdate([&](std::exception_ptr e) {
        EXPECT_FALSE(e) << errorText(e);
        updated = true;
    });
    ASSERT_TRUE(qtWaitFor([&] { return updated && agent_.listener.authConfigs().size() > before; }, 60000));
    const auto received = agent_.listener.authConfigs();
    for (size_t i = before; i < received.size(); ++i) EXPECT_EQ(configMembers(received[i]), acme);
    EXPECT_EQ(ConfigData::decode(*item(SecretItems::kConfigData)).data.attributes.kelvo_ip, QStringLiteral("10.231.3.3"));
}

}  // namespace
