// labels: app
// Sleep and wake against a fake logind: a service of this test that owns org.freedesktop.login1 on
// a private bus (a dbus-daemon started for the test) emits PrepareForSleep; the poll pauses over
// sleep and starts again once after the wake delay. Also the wait for the agent's IPC link, which
// ends when the program does.
#include <gtest/gtest.h>

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusUnixFileDescriptor>
#include <QElapsedTimer>
#include <QThread>

#include <poll.h>
#include <unistd.h>

#include <atomic>

#include "linux/login_sleep_monitor.h"
#include "tests/platform/linux/KelvoClient/status_item_fixture.h"
#include "tests/support/private_dbus.h"

namespace {

class FakeLogin : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.login1.Manager")
public:
    ~FakeLogin() override {
        for (int fd : readEnds) ::close(fd);
    }
    // The lock handed out last is still held by someone (its pipe has a writer).
    bool lastLockHeld() const {
        if (readEnds.empty()) return false;
        pollfd p{readEnds.back(), POLLIN, 0};
        return ::poll(&p, 1, 0) == 0;
    }
    std::vector<QString> inhibits;
    std::vector<int> readEnds;

public slots:
    QDBusUnixFileDescriptor Inhibit(const QString& what, const QString& who, const QString& why, const QString& mode) {
        inhibits.push_back(what + " " + who + " " + mode + (why.isEmpty() ? " (no reason)" : ""));
        int fds[2];
        if (::pipe(fds) != 0) return {};
        readEnds.push_back(fds[0]);
        QDBusUnixFileDescriptor lock(fds[1]);  // a copy of its own
        ::close(fds[1]);
        return lock;
    }

signals:
    void PrepareForSleep(bool start);
};

class SleepWake : public ::testing::Test, public StatusItemFixture {
protected:
    static void SetUpTestSuite() { qputenv("QT_QPA_PLATFORM", "offscreen"); }

    void SetUp() override {
        if (!bus_.start()) GTEST_SKIP() << "needs dbus-daemon";
        QDBusConnection login = bus_.connect("login1");
        ASSERT_TRUE(login.isConnected());
        ASSERT_TRUE(login.registerObject(LoginSleepMonitor::kPath, &login_,
                                         QDBusConnection::ExportAllSignals | QDBusConnection::ExportAllSlots));
        ASSERT_TRUE(login.registerService(LoginSleepMonitor::kService));
        environment.sleepBus = bus_.connect("app");
        environment.wakeDelay = std::chrono::milliseconds(1000);
        environment.gatewayPause = std::chrono::milliseconds(100);
        environment.gatewayLimit = std::chrono::milliseconds(500);
    }

    void TearDown() override {
        manager.reset();
        bus_.stop();
    }

    void prepareForSleep(bool start) {
        emit login_.PrepareForSleep(start);
        qtRunFor(100);
    }

    PrivateDBus bus_;
    FakeLogin login_;
};

}  // namespace

TEST_F(SleepWake, ConnectedSleepStopsThePollAndOneWakeStartsItAfterTheDelay) {
    make();
    connectTunnel(NEVPNStatus::Connected);
    // A delay lock is held while awake, let go once the sleep was handled, taken again on wake.
    ASSERT_TRUE(qtWaitFor([&] { return login_.lastLockHeld(); }, 5000));
    EXPECT_EQ(login_.inhibits, std::vector<QString>{"sleep KelvoClient delay"});
    prepareForSleep(true);
    EXPECT_EQ(auth->pollStops, 1);
    EXPECT_FALSE(login_.lastLockHeld());
    EXPECT_TRUE(logged("StatusItemManager: systemSleep: tunnel connected"));

    QElapsedTimer clock;
    clock.start();
    prepareForSleep(false);
    EXPECT_TRUE(manager->callingWake());
    prepareForSleep(false);  // a second wake while the first is pending
    EXPECT_EQ(count("StatusItemManager: wakeUpProcedure: exit early. already pending"), 1);
    ASSERT_TRUE(qtWaitFor([&] { return login_.lastLockHeld(); }, 5000));
    EXPECT_EQ(login_.inhibits.size(), 2u);
    EXPECT_EQ(auth->pollStarts, 0);
    ASSERT_TRUE(qtWaitFor([&] { return auth->pollStarts > 0; }, 5000));
    EXPECT_GE(clock.elapsed(), 990);
    qtRunFor(400);
    EXPECT_EQ(auth->pollStarts, 1);
    EXPECT_FALSE(manager->callingWake());

    // The guard is released: the next wake runs the procedure again.
    prepareForSleep(false);
    ASSERT_TRUE(qtWaitFor([&] { return auth->pollStarts == 2; }, 5000));
}

TEST_F(SleepWake, DisconnectedSleepKeepsThePollAndWakeReleasesTheGuardAtOnce) {
    make();
    connectTunnel(NEVPNStatus::Disconnected);
    prepareForSleep(true);
    EXPECT_EQ(auth->pollStops, 0);
    EXPECT_TRUE(logged("StatusItemManager: systemSleep: tunnel disconnected"));
    prepareForSleep(false);
    EXPECT_FALSE(manager->callingWake());
    EXPECT_TRUE(logged("StatusItemManager: wakeUpProcedure: tunnel disconnected"));
    qtRunFor(1300);
    EXPECT_EQ(auth->pollStarts, 0);
}

TEST_F(SleepWake, TheSignalFromAnotherSenderIsIgnored) {
    make();
    connectTunnel(NEVPNStatus::Connected);
    QDBusConnection impostor = bus_.connect("impostor");
    ASSERT_TRUE(impostor.isConnected());
    QDBusMessage fake = QDBusMessage::createSignal(LoginSleepMonitor::kPath, LoginSleepMonitor::kInterface,
                                                   "PrepareForSleep");
    fake << true;
    ASSERT_TRUE(impostor.send(fake));
    qtRunFor(300);
    EXPECT_EQ(auth->pollStops, 0);
    prepareForSleep(true);
    EXPECT_EQ(auth->pollStops, 1);
}

TEST_F(SleepWake, GatewayWaitWakesTheAgentFirstAndReportsOnTheGuiThread) {
    std::atomic<int> reads{0};
    environment.readStatus = [&] { return ++reads >= 2; };
    make();
    connectTunnel(NEVPNStatus::Connected);
    std::optional<bool> found;
    bool onGui = false;
    QElapsedTimer clock;
    clock.start();
    manager->waitForGateway(true, [&](bool f) {
        found = f;
        onGui = QThread::currentThread() == qApp->thread();
    });
    EXPECT_EQ(session().messages, std::vector<std::string>{"Wakeup"});
    ASSERT_TRUE(qtWaitFor([&] { return found.has_value(); }, 5000));
    EXPECT_TRUE(*found);
    EXPECT_TRUE(onGui);
    EXPECT_EQ(reads.load(), 2);
    // The pause comes before the exit: two attempts, two pauses.
    EXPECT_GE(clock.elapsed(), 190);
}

TEST_F(SleepWake, GatewayWaitGivesUpAtTheLimit) {
    std::atomic<int> reads{0};
    environment.readStatus = [&] {
        ++reads;
        return false;
    };
    environment.vpnManager = nullptr;  // no VPN service: no wake message, the wait runs as usual
    make();
    std::optional<bool> found;
    QElapsedTimer clock;
    clock.start();
    manager->waitForGateway(true, [&](bool f) { found = f; });
    ASSERT_TRUE(qtWaitFor([&] { return found.has_value(); }, 5000));
    EXPECT_FALSE(*found);
    EXPECT_GE(clock.elapsed(), 500);
    EXPECT_GE(reads.load(), 5);
    EXPECT_TRUE(logged("waitForGateway: timeout. leaving"));
    EXPECT_TRUE(logged("waitForGateway: exit failed"));

    // Without a reader every attempt fails the same way.
    environment.readStatus = nullptr;
    make();
    found.reset();
    manager->waitForGateway(false, [&](bool f) { found = f; });
    ASSERT_TRUE(qtWaitFor([&] { return found.has_value(); }, 5000));
    EXPECT_FALSE(*found);
}

TEST_F(SleepWake, GatewayWaitEndsBeforeTheProgramGoesOn) {
    for (bool destroy : {false, true}) {
        SCOPED_TRACE(destroy ? "status item destroyed" : "waits ended");
        auto reads = std::make_shared<std::atomic<int>>(0);
        environment.readStatus = [reads] {
            ++*reads;
            return false;
        };
        environment.gatewayPause = std::chrono::minutes(10);
        environment.gatewayLimit = std::chrono::hours(1);
        make();
        environment.readStatus = nullptr;
        bool completed = false;
        manager->waitForGateway(false, [&](bool) { completed = true; });
        ASSERT_TRUE(qtWaitFor([&] { return reads->load() == 1; }, 5000));
        if (destroy) {
            manager.reset();
        } else {
            manager->endGatewayWaits();
        }
        // On return the loop has left its pause and let go of what it held (the status item's
        // own copy of the reader aside).
        EXPECT_EQ(reads.use_count(), destroy ? 1 : 2);
        EXPECT_TRUE(logged("waitForGateway: ended. leaving"));
        if (!destroy) manager->waitForGateway(false, [&](bool) { completed = true; });
        qtRunFor(200);
        EXPECT_FALSE(completed);
        EXPECT_EQ(reads->load(), 1);
    }
}

#include "status_item_sleep_test.moc"
