// labels: app
// One program per user session: the first connection to ask gets the well-known name, a second
// is told it is taken, and the name is free again once its holder's connection has gone (as when
// the program crashed). A private bus (a dbus-daemon started for the test) stands in for the
// session bus.
#include "linux/session_instance.h"

#include <gtest/gtest.h>

#include <QDBusConnectionInterface>

#include "tests/support/private_dbus.h"
#include "tests/support/qt_test_app.h"

VELMORA_QT_TEST_APPLICATION();

TEST(SessionInstance, OneHolderAtATimeAndNoneOnceItsConnectionHasGone) {
    PrivateDBus bus;
    if (!bus.start()) GTEST_SKIP() << "needs dbus-daemon";
    const QString firstName = "session-instance-first";
    QDBusConnection first = QDBusConnection::connectToBus(bus.address(), firstName);
    QDBusConnection second = bus.connect("second");
    ASSERT_TRUE(first.isConnected());
    ASSERT_TRUE(second.isConnected());

    EXPECT_EQ(SessionInstance::claim(first), SessionInstance::Claim::Owned);
    EXPECT_EQ(SessionInstance::claim(second), SessionInstance::Claim::AlreadyRunning);
    EXPECT_EQ(SessionInstance::claim(second), SessionInstance::Claim::AlreadyRunning);

    QDBusConnection::disconnectFromBus(firstName);
    first = QDBusConnection(QString());
    ASSERT_TRUE(qtWaitFor([&] {
        return second.interface()->isServiceRegistered(SessionInstance::kServiceName).value() == false;
    }, 10000));
    EXPECT_EQ(SessionInstance::claim(second), SessionInstance::Claim::Owned);

    // No bus: nothing can be told.
    EXPECT_EQ(SessionInstance::claim(QDBusConnection(QString("session-instance-none"))), SessionInstance::Claim::Unknown);
}
