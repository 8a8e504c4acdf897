// labels: app desktop slow
// desktop-env: --xvfb --account-service
// The real KelvoClient program with its own HOME: its tray icon appears in an X11 tray (trayer),
// the agent's activation fails without systemd and neither crashes nor hangs it, and SIGTERM
// quits it as the menu's Quit does, with a clean exit. Quitting while signed in (a grant of the
// test account in the session's keyring, the agent's systemd a fake on the program's system bus):
// with the deactivation answering first, with a slow sign-out, with a failing deactivation and
// with a sign-out request that never answers, the program exits cleanly only after the sign-out
// (or its time-out), and no item of it is left in the keyring. Quitting while the sign-in page is
// open releases the page before its profile. Each ordinary way to quit (windows closed as a window
// manager closes them, the menu's Quit or SIGTERM) ends with status 0.
#include <gtest/gtest.h>

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QImage>
#include <QMap>
#include <QProcess>
#include <QTcpServer>

#include <algorithm>
#include <csignal>
#include <unistd.h>

#include "account_documents.h"
#include "linux/keychain_secret_store.h"
#include "linux/network_https_client.h"
#include "pending_termination.h"
#include "tests/support/account_service_client.h"
#include "tests/support/fake_systemd.h"
#include "tests/support/private_dbus.h"
#include "tests/support/qt_test_app.h"

VELMORA_QT_TEST_APPLICATION();

namespace {

constexpr const char* kAgentService = "com.velmora.skyvane.agent.extension.service";
constexpr const char* kLogoutLine = "POST /api/v1/kelvo/logout -> 200";

// The tray's corner of the screen (trayer at the top right).
QImage trayCorner(const QString& path) {
    QProcess::execute("import", {"-window", "root", path});
    QImage screen(path);
    if (screen.isNull()) return {};
    return screen.copy(screen.width() - 96, 0, 96, 40);
}

QString fileText(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

// xdotool's output, waiting on the event loop (the test's fakes answer meanwhile); empty when it
// failed.
QString xdotool(const QStringList& arguments) {
    QProcess tool;
    tool.start("xdotool", arguments);
    if (!tool.waitForStarted(5000)) return {};
    qtWaitFor([&] { return tool.state() == QProcess::NotRunning; }, 20000);
    if (tool.state() != QProcess::NotRunning) {
        tool.kill();
        tool.waitForFinished(2000);
        return {};
    }
    return tool.exitCode() == 0 ? QString::fromUtf8(tool.readAllStandardOutput()).trimmed() : QString();
}

// The program in the desktop environment: the application's bundle (with the agent's information
// file it ships) under the environment's folder, output to `log`.
class Program {
public:
    static bool available() {
        return desktopEnv("VELMORA_DESKTOP_DIR") && desktopEnv("DISPLAY") && desktopEnv("VELMORA_BINARY_DIR") &&
               desktopEnv("VELMORA_SOURCE_DIR");
    }
    static QString folder() { return QString::fromUtf8(desktopEnv("VELMORA_DESKTOP_DIR")); }

    // False when the bundle could not be made or the program did not start.
    bool start(const QString& log, const QProcessEnvironment& extra = {}) {
        const QString bundle = folder() + "/bundle";
        const QString extension = bundle + "/Library/SystemExtensions/com.velmora.skyvane.agent.extension";
        if (!QFile::exists(extension + "/Info.plist") &&
            (!QDir().mkpath(extension) ||
             !QFile::copy(QString::fromUtf8(desktopEnv("VELMORA_SOURCE_DIR")) + "/packaging/Info.plist", extension + "/Info.plist")))
            return false;
        process.setProcessChannelMode(QProcess::MergedChannels);
        process.setStandardOutputFile(log);
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert("VELMORA_APP_BUNDLE", bundle);
        for (const QString& key : extra.keys()) environment.insert(key, extra.value(key));
        process.setProcessEnvironment(environment);
        process.start(QString::fromUtf8(desktopEnv("VELMORA_BINARY_DIR")) + "/platform/linux/KelvoClient/KelvoClient", {});
        return process.waitForStarted(5000);
    }
    bool running() const { return process.state() != QProcess::NotRunning; }
    void terminate() { ::kill(static_cast<pid_t>(process.processId()), SIGTERM); }
    // Waits on the event loop (fakes of the test answer meanwhile); true once it has ended.
    bool waitForExit(int ms) { return qtWaitFor([&] { return !running(); }, ms); }

    QProcess process;
};

TEST(KelvoClientProgram, TrayIconAppearsAndSigtermQuitsCleanly) {
    if (!Program::available()) GTEST_SKIP() << "needs tests/support/desktop_env.sh --xvfb";
    const QString dir = Program::folder();
    const QString shots = QString::fromUtf8(desktopEnv("VELMORA_BINARY_DIR")) + "/screenshots";
    QDir().mkpath(shots);

    QProcess tray;
    tray.start("trayer", {"--edge", "top", "--align", "right", "--widthtype", "request", "--height", "32",
                          "--SetDockType", "true", "--transparent", "false"});
    ASSERT_TRUE(tray.waitForStarted(5000));
    qtRunFor(1500);
    const QImage before = trayCorner(dir + "/before.png");
    ASSERT_FALSE(before.isNull());

    Program program;
    ASSERT_TRUE(program.start(dir + "/program.log"));

    // The icon is embedded: the tray's corner changes.
    bool shown = qtWaitFor([&] {
        QImage now = trayCorner(dir + "/after.png");
        return !now.isNull() && now != before;
    }, 20000);
    QProcess::execute("import", {"-window", "root", shots + "/kelvo_client_program.png"});
    EXPECT_TRUE(shown) << "no tray icon; see " << shots.toStdString();

    // Still running after the failed activation and its first retries.
    qtRunFor(5000);
    ASSERT_TRUE(program.running()) << "the program ended on its own";

    program.terminate();
    ASSERT_TRUE(program.waitForExit(30000)) << "the program did not quit";
    EXPECT_EQ(program.process.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(program.process.exitCode(), 0);

    tray.terminate();
    tray.waitForFinished(5000);
}

// Quitting while signed in. The program's system bus is a private one where the test's fake
// systemd answers the agent's activation and deactivation; its shared configuration (a
// $VELMORA_ROOT of its own) names the test account service and asks for a debug log.
class KelvoClientQuit : public ::testing::Test {
protected:
    void SetUp() override {
        if (!Program::available() || !desktopEnv("VELMORA_ACCOUNT_URL"))
            GTEST_SKIP() << "needs tests/support/desktop_env.sh --xvfb --account-service";
        ASSERT_TRUE(bus_.start()) << "needs dbus-daemon";
        const QString error = systemd_.publish(bus_.connect("systemd"));
        ASSERT_TRUE(error.isEmpty()) << error.toStdString();
        https_ = std::make_shared<KelvoClient::NetworkHttpsClient>();
        service_ = std::make_unique<AccountServiceClient>(*https_);
    }

    // The program's own root with its shared configuration; its tray.log there.
    QString makeRoot(const QString& name) {
        const QString root = Program::folder() + "/" + name;
        const QString config = root + "/etc/velmora";
        EXPECT_TRUE(QDir().mkpath(config));
        QFile plist(config + "/com.velmora.config.plist");
        EXPECT_TRUE(plist.open(QIODevice::WriteOnly));
        plist.write("<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>AuthorizationHost</key><string>" +
                    QByteArray(desktopEnv("VELMORA_ACCOUNT_URL")) +
                    "</string><key>LogLevel</key><string>Debug</string></dict></plist>");
        plist.close();
        plist.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup | QFile::ReadOther);
        return root;
    }
    static QString trayLog(const QString& root) {
        return root + qEnvironmentVariable("XDG_DATA_HOME") + "/com.velmora.kelvoclient/tray.log";
    }

    // A signed-in user as the program leaves one: the authorisation state of a new grant, the
    // discovery document and the agent configuration in the keyring. A `logoutEndpoint` replaces
    // the service's.
    void saveSignedInState(const QString& logoutEndpoint = {}) {
        const std::optional<QByteArray> discovery = service_->body(AccountServiceClient::kDiscoveryPath);
        ASSERT_TRUE(discovery);
        KelvoClient::DiscoveryResponse d = KelvoClient::DiscoveryResponse::decode(*discovery);
        if (!logoutEndpoint.isEmpty()) d.logout_endpoint = logoutEndpoint;
        QString why;
        const std::optional<KelvoClient::OAuthAuthState> state = service_->newGrant(d, &why);
        ASSERT_TRUE(state) << why.toStdString();
        const std::optional<QByteArray> config =
            service_->body(AccountServiceClient::kConfigsPath,
                           {{"Authorization", "Bearer " + state->lastTokenResponse()->accessToken->toUtf8()}});
        ASSERT_TRUE(config);
        secrets_.save(QString::fromLatin1(KelvoClient::SecretItems::kAuthentication), state->toRecord());
        secrets_.save(QString::fromLatin1(KelvoClient::SecretItems::kDiscoveryResponse), d.encode());
        secrets_.save(QString::fromLatin1(KelvoClient::SecretItems::kConfigData),
                      KelvoClient::ConfigData::decode(*config).encode());
    }

    // Every item of the application's service in the session's Secret Service, locked or not
    // (-1 when the search failed).
    static int storedItems() {
        using Attributes = QMap<QString, QString>;
        qDBusRegisterMetaType<Attributes>();
        QDBusMessage search = QDBusMessage::createMethodCall("org.freedesktop.secrets", "/org/freedesktop/secrets",
                                                             "org.freedesktop.Secret.Service", "SearchItems");
        search << QVariant::fromValue(Attributes{{"server", QString::fromLatin1(KelvoClient::kSecretServiceName)}});
        const QDBusMessage reply = QDBusConnection::sessionBus().call(search, QDBus::Block, 10000);
        if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().size() != 2) return -1;
        return static_cast<int>(qdbus_cast<QList<QDBusObjectPath>>(reply.arguments().at(0)).size() +
                                qdbus_cast<QList<QDBusObjectPath>>(reply.arguments().at(1)).size());
    }

    static int signOuts() { return static_cast<int>(fileText(qEnvironmentVariable("VELMORA_ACCOUNT_LOG")).count(kLogoutLine)); }

    bool deactivationAnswered() const {
        return std::count(systemd_.finishedJobs.begin(), systemd_.finishedJobs.end(), QString(kAgentService)) > 0;
    }

    PrivateDBus bus_;
    FakeSystemd systemd_;
    KelvoClient::KeychainSecretStore secrets_;
    std::shared_ptr<KelvoClient::NetworkHttpsClient> https_;
    std::unique_ptr<AccountServiceClient> service_;
};

TEST_F(KelvoClientQuit, SignedInQuitDeletesEveryStoredItemAndExitsAfterTheSignOut) {
    struct Case {
        const char* name;
        bool slowSignOut;         // the account service's "slow" fault on the sign-out request
        bool deactivationFails;   // systemd refuses to stop the agent
        bool signOutUnanswered;   // the sign-out request goes where nothing ever answers
    };
    const Case cases[] = {
        {"deactivation-first", false, false, false},
        {"slow-sign-out", true, false, false},
        {"deactivation-fails", false, true, false},
        {"sign-out-unanswered", false, false, true},
    };
    const int slowMs = qEnvironmentVariableIntValue("VELMORA_ACCOUNT_SLOW_MS");
    // Takes connections and never answers (not even the TLS handshake).
    QTcpServer silent;
    ASSERT_TRUE(silent.listen(QHostAddress::LocalHost));
    const QString silentEndpoint = QStringLiteral("https://127.0.0.1:%1/api/v1/kelvo/logout").arg(silent.serverPort());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        systemd_.calls.clear();
        systemd_.failures.clear();
        systemd_.finishedJobs.clear();
        if (c.deactivationFails) systemd_.failures["StopUnit"] = "org.freedesktop.DBus.Error.AccessDenied";
        ASSERT_NO_FATAL_FAILURE(saveSignedInState(c.signOutUnanswered ? silentEndpoint : QString()));
        ASSERT_EQ(storedItems(), 3);

        const QString root = makeRoot(c.name);
        QProcessEnvironment extra;
        extra.insert("VELMORA_ROOT", root);
        extra.insert("DBUS_SYSTEM_BUS_ADDRESS", bus_.address());
        Program program;
        ASSERT_TRUE(program.start(Program::folder() + "/" + c.name + ".log", extra));
        // Signed in from the keyring, and the agent activated.
        ASSERT_TRUE(qtWaitFor([&] {
            return fileText(trayLog(root)).contains("StatusItemManager: InitUserAuthorizedState:") &&
                   systemd_.count("StartUnit") > 0;
        }, 30000)) << "not signed in; see " << trayLog(root).toStdString();
        if (c.slowSignOut) ASSERT_TRUE(service_->fault("slow:1"));
        const int signOutsBefore = signOuts();

        QElapsedTimer quitting;
        quitting.start();
        program.terminate();
        ASSERT_TRUE(qtWaitFor([&] { return systemd_.count("StopUnit") > 0; }, 20000)) << "no deactivation";
        if (!c.deactivationFails) EXPECT_TRUE(qtWaitFor([&] { return deactivationAnswered(); }, 20000));
        ASSERT_TRUE(program.waitForExit(40000)) << "the program did not quit";
        // Not before the slow sign-out had ended (or the time-out of an unanswered one, a coarse
        // timer that may fire 5 % early), though the deactivation answered long before.
        if (c.slowSignOut) EXPECT_GE(quitting.elapsed(), slowMs);
        if (c.signOutUnanswered) EXPECT_GE(quitting.elapsed(), PendingTermination::kSignOutLimit.count() * 9 / 10);
        EXPECT_EQ(program.process.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(program.process.exitCode(), 0);

        EXPECT_EQ(storedItems(), 0) << "items of the program left in the keyring";
        if (c.signOutUnanswered) {
            EXPECT_EQ(signOuts(), signOutsBefore);
        } else {
            EXPECT_TRUE(qtWaitFor([&] { return signOuts() == signOutsBefore + 1; }, 5000)) << "the grant was not signed out";
        }
        const QString log = fileText(trayLog(root));
        const qsizetype terminated = log.indexOf("AppDelegate: terminating: signed out");
        EXPECT_GE(terminated, 0) << "see " << trayLog(root).toStdString();
        EXPECT_EQ(log.contains("the sign-out request did not answer in time"), c.signOutUnanswered);
        const qsizetype deactivated = log.indexOf("VPNConfigurationService: deactivation request succeeded");
        if (c.deactivationFails) {
            EXPECT_LT(deactivated, 0);
        } else {
            EXPECT_GE(deactivated, 0);
            if (c.slowSignOut || c.signOutUnanswered) EXPECT_LT(deactivated, terminated) << "the deactivation answers first";
        }
    }
}

// The sign-in window with the account service's page still open at SIGTERM: the program ends
// cleanly, and the page went before its profile (the web engine warns otherwise).
TEST_F(KelvoClientQuit, QuitWithTheSignInPageOpenReleasesThePageBeforeItsProfile) {
    ASSERT_EQ(storedItems(), 0) << "not signed out";
    const QString root = makeRoot("sign-in-page-open");
    QProcessEnvironment extra;
    extra.insert("VELMORA_ROOT", root);
    extra.insert("DBUS_SYSTEM_BUS_ADDRESS", bus_.address());
    // The web engine's sandbox refuses root.
    if (::geteuid() == 0) extra.insert("QTWEBENGINE_DISABLE_SANDBOX", "1");
    const QString output = Program::folder() + "/sign-in-page-open.log";
    Program program;
    ASSERT_TRUE(program.start(output, extra));

    // Signed out: the program opens the sign-in window; the organisation goes in, and the
    // account service's page comes up in the window.
    QString window;
    ASSERT_TRUE(qtWaitFor([&] {
        window = xdotool({"search", "--onlyvisible", "--name", "Velmora Skyvane Exchange"}).section('\n', 0, 0);
        return !window.isEmpty();
    }, 40000)) << "no sign-in window; see " << trayLog(root).toStdString();
    qtRunFor(1000);
    xdotool({"windowfocus", "--sync", window});
    xdotool({"type", "--delay", "30", "velmora"});
    xdotool({"key", "Return"});
    ASSERT_TRUE(qtWaitFor([&] { return fileText(trayLog(root)).contains("OAuthWebViewController: webView:didFinish:"); },
                          40000))
        << "the sign-in page did not load; see " << trayLog(root).toStdString();
    ASSERT_TRUE(program.running());

    program.terminate();
    ASSERT_TRUE(program.waitForExit(40000)) << "the program did not quit";
    EXPECT_EQ(program.process.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(program.process.exitCode(), 0);
    EXPECT_GE(fileText(trayLog(root)).indexOf("AppDelegate: terminating: signed out"), 0);
    EXPECT_EQ(storedItems(), 0) << "items of the program left in the keyring";
    EXPECT_FALSE(fileText(output).contains("Release of profile requested but WebEnginePage still not deleted"))
        << "see " << output.toStdString();
}

// The ordinary ways to quit, each ending with status 0 and no signal: the program's windows closed
// as a window manager's close button does (WM_DELETE_WINDOW), the tray menu's items chosen with
// the keyboard.
class KelvoClientQuitPaths : public KelvoClientQuit {
protected:
    static QString visibleWindow(const QString& title) {
        return xdotool({"search", "--onlyvisible", "--name", "^" + title + "$"}).section('\n', 0, 0);
    }
    // Waits for the window, asks it to close (tools/wm_close) and waits until it is gone.
    static ::testing::AssertionResult closeWindow(const QString& title) {
        QString window;
        if (!qtWaitFor([&] { return !(window = visibleWindow(title)).isEmpty(); }, 40000))
            return ::testing::AssertionFailure() << "no window \"" << title.toStdString() << "\"";
        qtRunFor(500);
        QProcess tool;
        tool.setProcessChannelMode(QProcess::ForwardedChannels);
        tool.start(QString::fromUtf8(desktopEnv("VELMORA_BINARY_DIR")) + "/tools/wm_close/wm_close", {window});
        if (!tool.waitForFinished(5000) || tool.exitStatus() != QProcess::NormalExit || tool.exitCode() != 0)
            return ::testing::AssertionFailure() << "wm_close failed on \"" << title.toStdString() << "\"";
        if (!qtWaitFor([&] { return visibleWindow(title).isEmpty(); }, 10000))
            return ::testing::AssertionFailure() << "\"" << title.toStdString() << "\" did not close";
        return ::testing::AssertionSuccess();
    }
    // Opens the tray menu (the icon at the right end of trayer's panel, clicked again while the
    // icon may not be embedded yet) and waits until it shows.
    static ::testing::AssertionResult openMenu(const QString& log) {
        const char* opened = "StatusItemManager: menuWillOpen: ";
        const qsizetype before = fileText(log).count(opened);
        for (int attempt = 0; attempt < 3; ++attempt) {
            xdotool({"mousemove", "1268", "16", "click", "3"});
            if (qtWaitFor([&] { return fileText(log).count(opened) > before; }, 4000)) {
                qtRunFor(700);
                return ::testing::AssertionSuccess();
            }
        }
        return ::testing::AssertionFailure() << "the tray menu did not open";
    }
    // The open menu's item `fromEnd` places from its end (1: Quit, 2: Send Test Message, 3: About,
    // 4: Diagnostics; none of these is ever disabled).
    static void choose(int fromEnd) {
        QStringList keys{"key", "--delay", "100"};
        for (int i = 0; i < fromEnd; ++i) keys << "Up";
        xdotool(keys << "Return");
    }
};

TEST_F(KelvoClientQuitPaths, EachOrdinaryQuitExitsWithStatusZero) {
    // MenuUsed: the menu opened and closed (Escape), then opened again and an item chosen that
    // changes nothing (Send Test Message).
    enum class Before { Nothing, CloseLoginWindow, CancelSignIn, About, Diagnostics, MenuUsed };
    enum class End { MenuQuit, Sigterm };
    struct Case {
        const char* name;
        bool signedIn;
        Before before;  // About, Diagnostics: once the login window is closed
        End end;
    };
    const Case cases[] = {
        {"login-window-closed", false, Before::CloseLoginWindow, End::MenuQuit},
        {"sign-in-cancelled", false, Before::CancelSignIn, End::MenuQuit},
        {"about-closed", false, Before::About, End::MenuQuit},
        {"diagnostics-closed", false, Before::Diagnostics, End::MenuQuit},
        {"signed-in-menu-sigterm", true, Before::MenuUsed, End::Sigterm},
        {"login-window-open", false, Before::Nothing, End::MenuQuit},
    };
    const QString loginWindow = "Velmora Skyvane Exchange";
    QProcess tray;
    tray.start("trayer", {"--edge", "top", "--align", "right", "--widthtype", "request", "--height", "32",
                          "--SetDockType", "true", "--transparent", "false"});
    ASSERT_TRUE(tray.waitForStarted(5000));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.signedIn) {
            ASSERT_NO_FATAL_FAILURE(saveSignedInState());
        }
        const QString root = makeRoot(c.name);
        const QString log = trayLog(root);
        const QString output = Program::folder() + "/" + c.name + ".log";
        QProcessEnvironment extra;
        extra.insert("VELMORA_ROOT", root);
        extra.insert("DBUS_SYSTEM_BUS_ADDRESS", bus_.address());
        // The web engine's sandbox refuses root.
        if (::geteuid() == 0) extra.insert("QTWEBENGINE_DISABLE_SANDBOX", "1");
        Program program;
        ASSERT_TRUE(program.start(output, extra));
        if (c.signedIn) {
            ASSERT_TRUE(qtWaitFor([&] { return fileText(log).contains("StatusItemManager: InitUserAuthorizedState:"); },
                                  30000))
                << "not signed in; see " << log.toStdString();
        } else {
            ASSERT_TRUE(qtWaitFor([&] { return !visibleWindow(loginWindow).isEmpty(); }, 40000))
                << "no login window; see " << log.toStdString();
        }
        qtRunFor(1000);

        switch (c.before) {
        case Before::Nothing:
            break;
        case Before::CloseLoginWindow:
        case Before::About:
        case Before::Diagnostics:
            ASSERT_TRUE(closeWindow(loginWindow));
            break;
        case Before::CancelSignIn:
            xdotool({"windowfocus", "--sync", visibleWindow(loginWindow)});
            xdotool({"type", "--delay", "30", "velmora"});
            xdotool({"key", "Return"});
            ASSERT_TRUE(qtWaitFor([&] { return fileText(log).contains("OAuthWebViewController: webView:didFinish:"); },
                                  40000))
                << "the sign-in page did not load; see " << log.toStdString();
            ASSERT_TRUE(closeWindow(loginWindow));
            ASSERT_TRUE(closeWindow("Unable to Login"));
            break;
        case Before::MenuUsed:
            ASSERT_TRUE(openMenu(log));
            xdotool({"key", "Escape"});
            qtRunFor(500);
            ASSERT_TRUE(openMenu(log));
            choose(2);
            ASSERT_TRUE(qtWaitFor([&] { return fileText(log).contains("VPNConfigurationService: sendMessageToTunnel:"); },
                                  10000));
            break;
        }
        if (c.before == Before::About || c.before == Before::Diagnostics) {
            const bool about = c.before == Before::About;
            ASSERT_TRUE(openMenu(log));
            choose(about ? 3 : 4);
            ASSERT_TRUE(closeWindow(about ? "About KelvoClient" : "Diagnostics"));
        }
        ASSERT_TRUE(program.running()) << "the program ended early; see " << output.toStdString();

        if (c.end == End::MenuQuit) {
            ASSERT_TRUE(openMenu(log));
            choose(1);
        } else {
            program.terminate();
        }
        ASSERT_TRUE(program.waitForExit(40000)) << "the program did not quit";
        EXPECT_EQ(program.process.exitStatus(), QProcess::NormalExit) << "see " << output.toStdString();
        EXPECT_EQ(program.process.exitCode(), 0) << "see " << output.toStdString();
        const QString lines = fileText(log);
        EXPECT_GE(lines.indexOf("AppDelegate: terminating: "), 0) << "see " << log.toStdString();
        EXPECT_FALSE(lines.contains("still held after the release")) << "see " << log.toStdString();
        EXPECT_EQ(storedItems(), 0) << "items of the program left in the keyring";
    }
    tray.terminate();
    tray.waitForFinished(5000);
}

}  // namespace
