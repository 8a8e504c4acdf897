// labels: app desktop
// desktop-env: --no-keyring
// The secret store with no Secret Service on the session bus: every call ends with an error,
// and nothing is kept anywhere else instead.
#include "linux/keychain_secret_store.h"

#include "tests/support/qt_test_app.h"

#include <gtest/gtest.h>

#include <QDir>

#include <functional>

using namespace KelvoClient;

TEST(KeychainSecretStoreAbsent, EveryCallFailsAsUnavailable) {
    qtTestApp();
    if (!desktopEnv("VELMORA_DESKTOP_DIR")) GTEST_SKIP() << "needs tests/support/desktop_env.sh --no-keyring";
    KeychainSecretStore store;
    const QString key = QString::fromLatin1(SecretItems::kAuthentication);
    const auto expectUnavailable = [](const std::function<void()>& call) {
        try {
            call();
            ADD_FAILURE() << "no error without a Secret Service";
        } catch (const SecretStoreError& e) {
            EXPECT_EQ(e.kind(), SecretStoreError::Kind::Unavailable) << e.what();
        }
    };
    expectUnavailable([&] { store.save(key, "secret"); });
    expectUnavailable([&] { (void)store.read(key); });
    expectUnavailable([&] { store.remove(key); });
    // No clear-text fallback file appeared.
    EXPECT_TRUE(QDir(qEnvironmentVariable("XDG_CONFIG_HOME")).isEmpty(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden));
}
