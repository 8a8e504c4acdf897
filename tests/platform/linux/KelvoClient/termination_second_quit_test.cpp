// labels: app desktop
// The termination sequence against the real keyring (tests/support/desktop_env.sh) while the
// application is told to quit again during its first deletion, as the session manager's "die"
// does while the program signs out: the quit ends the program's event loop, not the deletion's
// wait, so every item is deleted and the end line says the user is signed out.
#include <gtest/gtest.h>

#include <QTimer>
#include <QWidget>

#include "auth_manager.h"
#include "auth_manager_session.h"
#include "linux/keychain_secret_store.h"
#include "linux/oauth_auth_state.h"
#include "pending_termination.h"
#include "tests/platform/linux/KelvoClient/auth_manager_rig.h"
#include "tests/platform/linux/KelvoClient/sign_in_fakes.h"
#include "tests/support/log_capture.h"
#include "tests/support/qt_widgets_test_application.h"

using namespace KelvoClient;

VELMORA_QT_OFFSCREEN_TEST_APPLICATION();

namespace {

constexpr const char* kBase = "https://accounts.test:8443";
const char* const kItems[] = {SecretItems::kAuthentication, SecretItems::kDiscoveryResponse, SecretItems::kConfigData};

// The keyring; once armed, its next deletion tells the application to quit while it waits.
class QuittingStore : public KeychainSecretStore {
public:
    void remove(const QString& key) override {
        if (armed) {
            armed = false;
            QTimer::singleShot(0, QCoreApplication::instance(), [] { QCoreApplication::quit(); });
        }
        KeychainSecretStore::remove(key);
    }
    bool armed = false;
};

// A signed-in user's items: the authorisation state, the discovery and configuration documents.
void storeSignIn(SecretStore& store) {
    const QString base = QString::fromLatin1(kBase);
    const DiscoveryResponse discovery{base + "/oauth", base + "/oauth/auth", base + "/oauth/token",
                                      base + "/api/v1/kelvo/logout", base + "/api/v1/kelvo/travo_configs/velmora"};
    QString error;
    std::optional<OAuthTokenResponse> tokens = OAuthTokenResponse::parse(
        R"({"access_token":"AT-1","token_type":"Bearer","expires_in":7200,"refresh_token":"RT-1"})",
        QDateTime::currentDateTimeUtc(), &error);
    ASSERT_TRUE(tokens) << error.toStdString();
    const OAuthAuthState state({QUrl(discovery.authorization_endpoint), QUrl(discovery.token_endpoint)},
                               QStringLiteral("client"), *tokens);
    ConfigData config;
    config.data = {QStringLiteral("travo_configs"), QStringLiteral("1"), {QStringLiteral("10.231.2.2"), QStringLiteral("PEM")}};
    store.save(QString::fromLatin1(SecretItems::kAuthentication), state.toRecord());
    store.save(QString::fromLatin1(SecretItems::kDiscoveryResponse), discovery.encode());
    store.save(QString::fromLatin1(SecretItems::kConfigData), config.encode());
}

TEST(TerminationSecondQuit, AQuitDuringTheFirstDeletionCutsNoStepShort) {
    if (!desktopEnv("VELMORA_DESKTOP_DIR")) GTEST_SKIP() << "needs tests/support/desktop_env.sh";
    auto log = LogCapture::install(LL_TRACE);
    auto store = std::make_shared<QuittingStore>();
    storeSignIn(*store);

    auto https = std::make_shared<FakeHttps>();
    https->route = [](const HttpsRequest&) { return HttpsResponse{200, {}, "{}"}; };
    TunnelRig rig;
    AuthManager::Environment env = rigEnvironment(rig);
    env.https = https;
    env.secrets = store;
    env.authorizationHost = [] { return std::string(kBase); };
    AuthManager manager(env, AppAuthProvider::Environment{});
    ASSERT_TRUE(qtWaitFor([&] { return manager.authConfig() && manager.provider().authState() && !manager.hasPendingStoreWork(); }));

    // As the program does: the sequence starts from the event loop, which it ends; once the loop
    // has ended, whatever ended it, the program waits for the sequence.
    int quits = 0;
    PendingTermination termination([&] {
        ++quits;
        QCoreApplication::quit();
    });
    store->armed = true;
    QTimer::singleShot(0, &manager, [&] { termination.start(std::make_shared<AuthManagerSession>([&] { return &manager; })); });
    QCoreApplication::exec();
    ASSERT_TRUE(qtWaitFor([&] { return termination.finished(); }));
    EXPECT_FALSE(store->armed) << "no deletion";
    EXPECT_EQ(quits, 1);

    ASSERT_EQ(https->requests.size(), 1u);
    EXPECT_EQ(https->requests[0].url.path(), QStringLiteral("/api/v1/kelvo/logout"));
    std::vector<LogCapture::Line> ends;
    for (const auto& line : log->lines())
        if (line.text.rfind("AppDelegate: terminating: ", 0) == 0) ends.push_back(line);
    ASSERT_EQ(ends.size(), 1u);
    EXPECT_EQ(ends[0].text, "AppDelegate: terminating: signed out");
    EXPECT_EQ(ends[0].level, LL_INFO);
    KeychainSecretStore keyring;
    for (const char* item : kItems) EXPECT_EQ(keyring.read(QString::fromLatin1(item)), std::nullopt) << item;
}

}  // namespace
