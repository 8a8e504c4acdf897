// labels: app desktop
// The secret store against a real gnome-keyring on the test's own session bus: save, read,
// replace and delete, items kept apart by service, nothing in the clear under HOME, and a
// locked keyring giving an error instead of a hang or a crash.
#include "linux/keychain_secret_store.h"

#include "tests/support/qt_test_app.h"

#include <gtest/gtest.h>

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDateTime>
#include <QDirIterator>
#include <QFile>

#include <string_view>

using namespace KelvoClient;

namespace {

class KeychainSecretStoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        qtTestApp();
        if (!desktopEnv("VELMORA_DESKTOP_DIR")) GTEST_SKIP() << "needs tests/support/desktop_env.sh";
    }
    KeychainSecretStore store_;
};

// Bytes that are no UTF-8 text, with NUL and line breaks in them.
QByteArray secretBytes(char tag) {
    QByteArray b("\x00\xff\xfe secret\n\r\"'", 14);
    b += QByteArray(300, tag);
    return b;
}

bool homeContains(const QByteArray& needle) {
    QDirIterator it(qEnvironmentVariable("HOME"), QDir::Files | QDir::Hidden | QDir::System,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        QFile f(it.next());
        if (f.open(QIODevice::ReadOnly) && f.readAll().contains(needle)) return true;
    }
    return false;
}

}  // namespace

TEST_F(KeychainSecretStoreTest, SaveReadReplaceDelete) {
    const QString key = QString::fromLatin1(SecretItems::kAuthentication);
    EXPECT_EQ(store_.read(key), std::nullopt);
    EXPECT_NO_THROW(store_.remove(key));  // no such item

    store_.save(key, secretBytes('a'));
    EXPECT_EQ(store_.read(key), secretBytes('a'));
    store_.save(key, secretBytes('b'));
    EXPECT_EQ(store_.read(key), secretBytes('b'));
    store_.save(key, QByteArray());
    EXPECT_EQ(store_.read(key), QByteArray());

    store_.save(QString::fromLatin1(SecretItems::kConfigData), "{\"data\":{}}");
    store_.remove(key);
    EXPECT_EQ(store_.read(key), std::nullopt);
    EXPECT_EQ(store_.read(QString::fromLatin1(SecretItems::kConfigData)), QByteArray("{\"data\":{}}"));
    store_.remove(QString::fromLatin1(SecretItems::kConfigData));
}

TEST_F(KeychainSecretStoreTest, ServicesKeepTheirItemsApartAndNothingIsInTheClear) {
    KeychainSecretStore other(QStringLiteral("com.velmora.other"));
    const QString key = QString::fromLatin1(SecretItems::kDiscoveryResponse);
    const QByteArray marker = "clear-text-marker-" + QByteArray::number(QDateTime::currentMSecsSinceEpoch());
    store_.save(key, marker);
    EXPECT_EQ(other.read(key), std::nullopt);
    other.save(key, "other");
    EXPECT_EQ(store_.read(key), marker);
    other.remove(key);
    EXPECT_EQ(store_.read(key), marker);
    EXPECT_FALSE(homeContains(marker));
    store_.remove(key);
}

// Declared last: it leaves the keyring locked.
TEST_F(KeychainSecretStoreTest, LockedKeyringGivesAnError) {
    const QString key = QString::fromLatin1(SecretItems::kConfigData);
    store_.save(key, "before the lock");
    QDBusMessage lock = QDBusMessage::createMethodCall(
        "org.freedesktop.secrets", "/org/freedesktop/secrets", "org.freedesktop.Secret.Service", "Lock");
    lock << QVariant::fromValue(QList<QDBusObjectPath>{QDBusObjectPath("/org/freedesktop/secrets/aliases/default")});
    const QDBusMessage reply = QDBusConnection::sessionBus().call(lock);
    ASSERT_EQ(reply.type(), QDBusMessage::ReplyMessage) << reply.errorMessage().toStdString();

    KeychainSecretStore store(QString::fromLatin1(kSecretServiceName), 20000);
    for (const char* op : {"save", "read", "delete"}) {
        SCOPED_TRACE(op);
        try {
            // The item is there, locked: reading or deleting it is no "no such item".
            if (op == std::string_view("save")) store.save(key, "while locked");
            else if (op == std::string_view("read")) (void)store.read(key);
            else store.remove(key);
            ADD_FAILURE() << "no error from a locked keyring";
        } catch (const SecretStoreError& e) {
            EXPECT_NE(e.kind(), SecretStoreError::Kind::Unavailable) << e.what();
        }
    }
}
