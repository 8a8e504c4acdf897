// labels: app desktop
// desktop-env: --xvfb
// The status item under Xvfb with an X11 tray (trayer): the icon appears with our image, the menu
// opens with the items of the state (screenshots kept under the build folder), alerts are
// plain-text dialogs, and the menu's actions, the agent's events and the observers.
#include <gtest/gtest.h>

#include <QAction>
#include <QComboBox>
#include <QLineEdit>
#include <QPointer>
#include <QLabel>
#include <QMessageBox>
#include <QProcess>
#include <QPushButton>
#include <QScreen>

#include <filesystem>
#include <thread>

#include "app_notification_center.h"
#include "auth_error.h"
#include "log_level_control.h"
#include "login_view_controller.h"
#include "setup_window_controller.h"
#include "window_factory.h"
#include "tests/platform/linux/KelvoClient/status_item_fixture.h"

namespace {

// Each test skips unless the desktop script has set VELMORA_DESKTOP_DIR and DISPLAY. The fixture
// constructor still runs first.
class StatusItemTest : public ::testing::Test, public StatusItemFixture {
protected:
    // Starts one trayer per suite, and only on a desktop. Whether it started is checked by the
    // first test, which waits for a system tray.
    static void SetUpTestSuite() {
        if (!desktopEnv("VELMORA_DESKTOP_DIR") || !desktopEnv("DISPLAY")) return;
        tray_ = new QProcess;
        tray_->start("trayer", {"--edge", "top", "--align", "right", "--widthtype", "request", "--height", "32",
                                "--SetDockType", "true", "--transparent", "false"});
        tray_->waitForStarted(5000);
    }
    // tray_ stays null when the suite skipped its setup, and then there is nothing to stop.
    static void TearDownTestSuite() {
        if (tray_) {
            tray_->terminate();
            tray_->waitForFinished(5000);
            delete tray_;
            tray_ = nullptr;
        }
    }

    void SetUp() override {
        if (!desktopEnv("VELMORA_DESKTOP_DIR") || !desktopEnv("DISPLAY"))
            GTEST_SKIP() << "needs tests/support/desktop_env.sh --xvfb";
        // sleepBus gets the session bus of the desktop the test runs on.
        environment.sleepBus = QDBusConnection::sessionBus();
    }

    // Grabs the whole root window with the import tool into the binary directory's screenshots
    // folder, or ./screenshots when VELMORA_BINARY_DIR is unset. The tool's exit status is not
    // checked.
    static std::string screenshot(const std::string& name) {
        const char* build = desktopEnv("VELMORA_BINARY_DIR");
        std::string folder = std::string(build ? build : ".") + "/screenshots";
        std::filesystem::create_directories(folder);
        std::string path = folder + "/" + name;
        QProcess::execute("import", {"-window", "root", QString::fromStdString(path)});
        return path;
    }

    // The visible message box of that object name.
    static QMessageBox* waitForBox(const char* objectName) {
        // Polls for up to 5 s and returns the last match in the top-level list. On timeout it
        // returns nullptr, which tests use to assert that no box appeared.
        QMessageBox* found = nullptr;
        qtWaitFor([&] {
            for (QWidget* w : QApplication::topLevelWidgets()) {
                auto* box = qobject_cast<QMessageBox*>(w);
                if (box && box->isVisible() && box->objectName() == objectName) found = box;
            }
            return found != nullptr;
        }, 5000);
        return found;
    }

    // Matches the button text exactly and returns nullptr when no button has that text.
    static QPushButton* button(QMessageBox* box, const QString& text) {
        for (QAbstractButton* b : box->buttons())
            if (b->text() == text) return qobject_cast<QPushButton*>(b);
        return nullptr;
    }

    // Opens the menu as a user does (a right click on the icon), or at the icon's place.
    void openMenu() {
        // An empty geometry means the icon is not embedded, so no click is sent. If the right
        // click has not opened the menu within 2 s, the menu is popped up directly at the icon's
        // bottom-left corner and then given 200 ms to paint.
        QRect place = manager->statusItem()->geometry();
        if (!place.isEmpty()) {
            QProcess::execute("xdotool", {"mousemove", QString::number(place.center().x()),
                                          QString::number(place.center().y()), "click", "3"});
        }
        if (!qtWaitFor([&] { return manager->menu()->isVisible(); }, 2000)) manager->menu()->popup(place.bottomLeft());
        ASSERT_TRUE(qtWaitFor([&] { return manager->menu()->isVisible(); }, 5000));
        qtRunFor(200);
    }

    void closeMenu() {
        // Hides the menu without a click, then lets 100 ms of events run so the next openMenu
        // starts from a closed menu.
        manager->menu()->hide();
        qtRunFor(100);
    }

    // Shared by every test of the suite, and set and cleared only by the suite hooks.
    static inline QProcess* tray_ = nullptr;
};

}  // namespace

TEST_F(StatusItemTest, IconAppearsAndTheMenuFollowsTheState) {
    // Allows up to 10 s for trayer to register as the system tray.
    ASSERT_TRUE(qtWaitFor([] { return QSystemTrayIcon::isSystemTrayAvailable(); }, 10000)) << "trayer did not start";
    auth->signedIn = true;
    make();
    connectTunnel(NEVPNStatus::Connected);
    // The agent state arrives from a worker thread, so the image changes only once the GUI loop
    // handles it. That is why the next line waits.
    std::thread([this] { manager->updateTravoState(140); }).join();
    ASSERT_TRUE(qtWaitFor([&] { return manager->statusImage() == "Active"; }, 5000));
    // The geometry stays empty until the tray embeds the icon.
    ASSERT_TRUE(qtWaitFor([&] { return !manager->statusItem()->geometry().isEmpty(); }, 10000))
        << "the icon was not embedded in the tray";
    qtRunFor(300);
    // Our green image is on the screen where the icon is.
    QRect place = manager->statusItem()->geometry();
    QImage shown = QGuiApplication::primaryScreen()->grabWindow(0, place.x(), place.y(), place.width(), place.height())
                       .toImage();
    // A point 3 pixels up and left of the centre must be clearly green. For example, (40, 180, 60)
    // passes because 180 > 40 + 40.
    QColor centre = shown.pixelColor(shown.width() / 2 - 3, shown.height() / 2 - 3);
    EXPECT_GT(centre.green(), centre.red() + 40) << centre.name().toStdString();

    openMenu();
    EXPECT_EQ(manager->connectStatusMenuItem()->text(), "Disconnect");
    EXPECT_TRUE(manager->connectStatusMenuItem()->isEnabled());
    EXPECT_EQ(manager->loginMenuItem()->text(), "Logout");
    screenshot("status_menu_connected.png");
    closeMenu();

    // Signed out with a warning from the agent: connect disabled whatever the tunnel says.
    auth->signedIn = false;
    manager->updateTravoState(32515);
    ASSERT_TRUE(qtWaitFor([&] { return manager->statusImage() == "warning"; }, 5000));
    openMenu();
    EXPECT_FALSE(manager->connectStatusMenuItem()->isEnabled());
    // The login item's title follows the fake's signedIn flag, switching between Logout and
    // Login....
    EXPECT_EQ(manager->loginMenuItem()->text(), "Login...");
    screenshot("status_menu_signed_out.png");
    closeMenu();
}

TEST_F(StatusItemTest, OpeningTheMenuWithoutAProfileInstallsIt) {
    auth->signedIn = true;
    make();
    EXPECT_EQ(manager->statusImage(), "Disconnected");
    EXPECT_EQ(manager->statusItem()->toolTip(), "Velmora");
    // With no tunnel, menuNeedsUpdate logs the reinstall and installs the profile asynchronously,
    // which is why the flag and the title are awaited.
    manager->menuNeedsUpdate();
    EXPECT_TRUE(logged("StatusItemManager: menuWillOpen: tunnel invalid. Attempt to reinstall profile"));
    ASSERT_TRUE(qtWaitFor([&] { return manager->extensionInstalledFlag(); }, 5000));
    EXPECT_TRUE(vpn->tunnel().has_value());
    // The installation's status notification brings a display update.
    ASSERT_TRUE(qtWaitFor([&] { return manager->connectStatusMenuItem()->text() == "Connect"; }, 5000));
    EXPECT_TRUE(manager->connectStatusMenuItem()->isEnabled());
}

TEST_F(StatusItemTest, AlertIsAPlainTextDialogFromAnyThread) {
    make();
    // Both strings carry markup and an ampersand. As plain text they must appear literally.
    const std::string text = "<b>Gateway</b> said: <a href='x'>click</a> & go";
    // Posted from a worker thread, yet the box must still show up among the GUI's top-level
    // widgets for waitForBox to find it.
    std::thread([&] { manager->displayAlert("Agent <i>message</i>", text); }).join();
    QMessageBox* box = waitForBox("alert");
    ASSERT_NE(box, nullptr);
    EXPECT_EQ(box->textFormat(), Qt::PlainText);
    EXPECT_EQ(box->text(), "Agent <i>message</i>");
    EXPECT_EQ(box->informativeText().toStdString(), text);
    // Exactly one label shows the informative text, and it is plain text, so the markup is
    // rendered nowhere in the box.
    int informative = 0;
    for (QLabel* label : box->findChildren<QLabel*>()) {
        if (!label->text().contains("Gateway")) continue;
        ++informative;
        EXPECT_EQ(label->textFormat(), Qt::PlainText);
    }
    EXPECT_EQ(informative, 1);
    EXPECT_FALSE(box->iconPixmap().isNull());
    ASSERT_EQ(box->buttons().size(), 1);
    EXPECT_EQ(box->buttons().front()->text(), "OK");
    EXPECT_TRUE(box->isModal());
    qtRunFor(300);
    screenshot("status_alert.png");
    box->buttons().front()->click();
    // The dismissal is logged asynchronously, so the log is polled rather than checked once.
    ASSERT_TRUE(qtWaitFor([&] { return logged("first button"); }, 5000));
}

TEST_F(StatusItemTest, RevocationWhileSignedInShowsSessionExpiredThenTheLoginWindow) {
    auth->signedIn = true;
    make();
    connectTunnel(NEVPNStatus::Connected);
    // The refused refresh that found the revocation has marked the state: no longer authorised.
    auth->signedIn = false;
    auth->revoked = true;
    std::thread([] { AppNotificationCenter::defaultCenter().post("UserAuthorizationWasRevoked"); }).join();
    QMessageBox* box = waitForBox("alert");
    ASSERT_NE(box, nullptr);
    // The tunnel is already stopped while the alert is open, and the login window is made only
    // after the alert is dismissed.
    EXPECT_EQ(session().stops, 1);
    EXPECT_EQ(box->text(), "Session Expired");
    EXPECT_EQ(box->informativeText(), "Your session has expired.  You will be logged out.");
    EXPECT_TRUE(windows->made.empty());
    box->buttons().front()->click();
    ASSERT_TRUE(qtWaitFor([&] { return manager->setupWindowController() != nullptr; }, 5000));
    EXPECT_EQ(windows->made, std::vector<std::string>{"LoginWindowID"});

    // Signed out: the tunnel stops, nothing is shown.
    auth->revoked = false;
    // With revoked cleared, the same notification only stops the tunnel. waitForBox then runs its
    // full 5 s and returns nullptr.
    AppNotificationCenter::defaultCenter().post("UserAuthorizationWasRevoked");
    qtRunFor(300);
    EXPECT_EQ(session().stops, 2);
    EXPECT_EQ(waitForBox("alert"), nullptr);
    EXPECT_EQ(windows->made.size(), 1u);
}

TEST_F(StatusItemTest, AgentEventsNotifyAlertAndStopTheTunnel) {
    auth->signedIn = true;
    make();
    connectTunnel(NEVPNStatus::Connected);
    // These handlers act synchronously, so the notification and the stop are checked without
    // waiting.
    manager->handleSVSGUnreachable();
    ASSERT_EQ(notifier->posted.size(), 1u);
    EXPECT_EQ(notifier->posted[0].title, "Service Gateway Unreachable");
    EXPECT_EQ(session().stops, 1);

    // The driver error shows an alert instead of a notification and stops the tunnel once more.
    manager->handleSVSGDriverError();
    QMessageBox* box = waitForBox("alert");
    ASSERT_NE(box, nullptr);
    EXPECT_TRUE(box->informativeText().endsWith("support@velmora.com."));
    EXPECT_EQ(session().stops, 2);
    box->buttons().front()->click();

    manager->handleTravoDisconnect();
    ASSERT_EQ(notifier->posted.size(), 2u);
    // The disconnect notification asks for sound and alerting. The disconnect also stops the
    // authorisation poll.
    EXPECT_EQ(notifier->posted[1], (UserMessage{"Velmora Skyvane Exchange Client", "Disconnected", true, true}));
    EXPECT_EQ(session().stops, 3);
    EXPECT_EQ(auth->pollStops, 1);

    // Reasserting: the notification on every display update while it lasts.
    session().setStatus(NEVPNStatus::Reasserting);
    manager->updateStatusMenu();
    // Expects two more notifications after the two earlier ones, with the last one read at index
    // 3, while the item's title stays Reasserting.
    ASSERT_TRUE(qtWaitFor([&] { return notifier->posted.size() == 4; }, 5000));
    EXPECT_EQ(notifier->posted[3].text, "Reconnecting to Service Gateway");
    EXPECT_EQ(manager->connectStatusMenuItem()->text(), "Reasserting");

    // Each call forwards to the sign-in manager. With configOk false, the failure is only logged.
    manager->handleUpdateAuthConfigurationData();
    EXPECT_EQ(auth->configUpdates, 1);
    auth->configOk = false;
    manager->handleUpdateAuthConfigurationData();
    EXPECT_TRUE(logged("StatusItemManager: handleUpdateAuthConfigurationData: failed"));
}

TEST_F(StatusItemTest, ConnectAndDisconnectByTheStoredStatus) {
    auth->signedIn = true;
    make();
    connectTunnel(NEVPNStatus::Connected);
    // The stored status is Connected, so this call disconnects: the session and the poll each stop
    // once.
    manager->connectDisconnect();
    EXPECT_EQ(session().stops, 1);
    EXPECT_EQ(auth->pollStops, 1);

    // Connecting counts as not connected: the connect sequence runs again.
    session().setStatus(NEVPNStatus::Connecting);
    manager->updateStatusMenu();
    manager->connectDisconnect();
    // The connect sequence starts the poll and refreshes, and it completes asynchronously, so the
    // poll start is awaited.
    ASSERT_TRUE(qtWaitFor([&] { return auth->pollStarts == 1; }, 5000));
    EXPECT_EQ(auth->refreshes, 1);
    // startTunnel runs on the next turn of the loop.
    ASSERT_TRUE(qtWaitFor([&] { return session().starts.size() == 1; }, 5000));

    // A failed refresh shows the startup alert and does not start the poll again, so pollStarts
    // stays at one.
    auth->refreshOk = false;
    manager->connectDisconnect();
    QMessageBox* box = waitForBox("alert");
    ASSERT_NE(box, nullptr);
    EXPECT_EQ(box->text(), "Kelvo Client Startup Failed");
    EXPECT_EQ(box->informativeText(), "Check your network connection and try again..");
    EXPECT_EQ(auth->pollStarts, 1);
    box->buttons().front()->click();
}

TEST_F(StatusItemTest, LogoutAsksFirstAndDisconnectsBeforeSigningOut) {
    auth->signedIn = true;
    make();
    connectTunnel(NEVPNStatus::Connected);
    manager->loginLogoutAction();
    // Logout asks first. Cancel changes nothing and is only logged.
    QMessageBox* box = waitForBox("logoutConfirmation");
    ASSERT_NE(box, nullptr);
    button(box, "Cancel")->click();
    qtRunFor(200);
    EXPECT_EQ(auth->logouts, 0);
    EXPECT_EQ(session().stops, 0);
    EXPECT_TRUE(logged("StatusItemManager: User cancelled logout"));

    manager->loginLogoutAction();
    box = waitForBox("logoutConfirmation");
    ASSERT_NE(box, nullptr);
    // Confirming stops the tunnel and the poll before signing out. The menu then shows Login...
    // with connect disabled.
    button(box, "Logout")->click();
    ASSERT_TRUE(qtWaitFor([&] { return manager->loginMenuItem()->text() == "Login..."; }, 5000));
    EXPECT_EQ(session().stops, 1);
    EXPECT_EQ(auth->pollStops, 1);
    EXPECT_EQ(auth->logouts, 1);
    EXPECT_EQ(auth->completeLogouts, 1);
    EXPECT_FALSE(manager->connectStatusMenuItem()->isEnabled());

    // Signed out, the same item opens the login window.
    manager->loginLogoutAction();
    ASSERT_TRUE(qtWaitFor([&] { return manager->setupWindowController() != nullptr; }, 5000));
}

// The sign-in as far as the status item sees it: the page takes the window's place, then the
// sign-in fails.
struct PageThenFailure : IAuthLogin {
    // Puts a page into the window when there is one, then fails synchronously through the
    // completion, so the caller sees the failure before login() returns.
    void login(const QString&, SetupWindowController* window, Completion completion) override {
        ++logins;
        if (window) {
            auto* page = new QLabel("the sign-in page");
            page->setObjectName("signInPage");
            window->setContentViewController(page);
        }
        completion(std::make_exception_ptr(KelvoClient::AuthError(KelvoClient::AuthError::Case::GeneralError)));
    }
    int logins = 0;
};

// Only the configured level varies. It is read through getLogLevelFromConfigData, so changing
// configured changes what a newly made diagnostics window shows.
struct ChangingLevels : ILogLevelControl {
    bool shouldUpdateTravoLogLevel() override { return false; }
    std::optional<std::string> getUserSetLogLevel() override { return std::nullopt; }
    std::string getLogLevelFromConfigData() override { return configured; }
    void updateLogCentral(int) override {}
    bool updateTravoLogLevel(const std::string&) override { return true; }
    std::string configured = "Info";
};

TEST_F(StatusItemTest, ClosedWindowsAreReleasedAndTheNextActionMakesANewOne) {
    auto login = std::make_shared<PageThenFailure>();
    auto levels = std::make_shared<ChangingLevels>();
    AppWindowFactory::Environment windowEnvironment;
    windowEnvironment.authManager = login;
    // The real window factory reaches the manager through this lambda, so it sees the manager that
    // make() creates next.
    windowEnvironment.statusItem = [this] { return manager; };
    windowEnvironment.logLevels = [levels] { return levels; };
    environment.windows = std::make_shared<AppWindowFactory>(windowEnvironment);
    make();

    // About: the same window until it closes, then a new one.
    manager->showAbout();
    // The QPointer turns null when the window is deleted, which shows that closing it destroyed
    // it.
    QPointer<QWidget> about = manager->aboutBoxWindowController();
    ASSERT_NE(about, nullptr);
    // A second showAbout reuses the window that is still open.
    manager->showAbout();
    EXPECT_EQ(manager->aboutBoxWindowController(), about.data());
    about->findChild<QPushButton*>("closeButton")->click();
    ASSERT_TRUE(qtWaitFor([&] { return about.isNull(); }, 5000));
    EXPECT_EQ(manager->aboutBoxWindowController(), nullptr);
    manager->showAbout();
    ASSERT_NE(manager->aboutBoxWindowController(), nullptr);
    // Closed so that it does not linger into the diagnostics part.
    manager->aboutBoxWindowController()->close();

    // Diagnostics: a new window reads the level afresh.
    manager->showDiagnostics();
    QPointer<QWidget> diagnostics = manager->diagnosticsWindowController();
    ASSERT_NE(diagnostics, nullptr);
    auto* menu = diagnostics->findChild<QComboBox*>("debugLogLevelMenu");
    // The level menu is enabled only once the level has been read, so the test waits for it.
    ASSERT_TRUE(qtWaitFor([&] { return menu->isEnabled(); }, 5000));
    EXPECT_EQ(menu->currentText(), "Info");
    diagnostics->findChild<QPushButton*>("cancelButton")->click();
    ASSERT_TRUE(qtWaitFor([&] { return diagnostics.isNull(); }, 5000));
    EXPECT_EQ(manager->diagnosticsWindowController(), nullptr);
    // Only a newly made window sees the new level, since the old one is gone.
    levels->configured = "Debug";
    manager->showDiagnostics();
    ASSERT_NE(manager->diagnosticsWindowController(), nullptr);
    menu = manager->diagnosticsWindowController()->findChild<QComboBox*>("debugLogLevelMenu");
    ASSERT_TRUE(qtWaitFor([&] { return menu->isEnabled(); }, 5000));
    EXPECT_EQ(menu->currentText(), "Debug");
    manager->diagnosticsWindowController()->close();

    // Login: a sign-in that reached its page and failed closes the window; "Login..." then shows
    // the organisation field again, not the finished page.
    manager->showLoginWindow();
    ASSERT_TRUE(qtWaitFor([&] { return manager->setupWindowController() != nullptr; }, 5000));
    QPointer<QWidget> setup = manager->setupWindowController();
    auto* field = setup->findChild<QLineEdit*>("organizationText");
    ASSERT_NE(field, nullptr);
    field->setText("acme");
    // setText does not emit textEdited, which Qt fires only for user edits, so the edit is
    // signalled by hand.
    emit field->textEdited("acme");
    setup->findChild<QPushButton*>("loginButton")->click();
    // The failed sign-in closes and deletes the window and clears the manager's pointer. The error
    // then arrives as an alert.
    ASSERT_TRUE(qtWaitFor([&] { return setup.isNull(); }, 5000));
    EXPECT_EQ(login->logins, 1);
    EXPECT_EQ(manager->setupWindowController(), nullptr);
    QMessageBox* alert = waitForBox("alert");
    ASSERT_NE(alert, nullptr);
    alert->accept();
    manager->loginLogoutAction();
    ASSERT_TRUE(qtWaitFor([&] { return manager->setupWindowController() != nullptr; }, 5000));
    QPointer<QWidget> again = manager->setupWindowController();
    // A fresh window that holds the login view, not the page the failed sign-in left behind.
    EXPECT_NE(again.data(), setup.data());
    EXPECT_NE(again->findChild<LoginViewController*>(), nullptr);
    EXPECT_EQ(again->findChild<QLabel*>("signInPage"), nullptr);
    EXPECT_TRUE(again->findChild<QLineEdit*>("organizationText")->isVisible());
    // Closing this window also clears the manager's pointer.
    again->close();
    ASSERT_TRUE(qtWaitFor([&] { return again.isNull(); }, 5000));
    EXPECT_EQ(manager->setupWindowController(), nullptr);
}

TEST_F(StatusItemTest, AFactoryWithoutTheWindowLeavesNone) {
    make();
    // Set after make(), so only the diagnostics request is refused. The factory is still asked
    // once, but the manager keeps nothing.
    windows->refuse = true;
    manager->showDiagnostics();
    EXPECT_EQ(manager->diagnosticsWindowController(), nullptr);
    EXPECT_EQ(windows->made, std::vector<std::string>{"DiagnosticsControllerID"});
}

TEST_F(StatusItemTest, StartUpObserversAndTheErrorStateReinstallOnce) {
    make();
    // The start-up notifications drive the sign-in state. Not authorised opens the login window
    // and disables connect; authorised enables connect and titles the item Logout.
    AppNotificationCenter::defaultCenter().post("InitUserNotAuthorized");
    ASSERT_TRUE(qtWaitFor([&] { return manager->setupWindowController() != nullptr; }, 5000));
    EXPECT_FALSE(manager->connectStatusMenuItem()->isEnabled());
    EXPECT_EQ(manager->loginMenuItem()->text(), "Login...");
    AppNotificationCenter::defaultCenter().post("InitUserIsAuthorized");
    qtRunFor(50);
    EXPECT_TRUE(manager->connectStatusMenuItem()->isEnabled());
    EXPECT_EQ(manager->loginMenuItem()->text(), "Logout");

    auth->signedIn = true;
    connectTunnel(NEVPNStatus::Connected);
    // A result of 0 sets the extension installed flag.
    AppNotificationCenter::defaultCenter().post("SystemExtensionRequestResult", 0);
    qtRunFor(50);
    ASSERT_TRUE(manager->extensionInstalledFlag());
    vpn->setInstalled(true);
    // This status puts the item in the error state: red image, Invalid title, and both installed
    // flags cleared so the extension is reinstalled.
    manager->showStatusBarIcon(32513);
    EXPECT_EQ(manager->statusImage(), "red_error");
    EXPECT_EQ(manager->connectStatusMenuItem()->text(), "Invalid");
    EXPECT_FALSE(manager->extensionInstalledFlag());
    EXPECT_FALSE(vpn->isInstalled());
    // Repeating the same status does not prepare the reinstall again, so the log line appears only
    // once.
    manager->showStatusBarIcon(32513);
    EXPECT_EQ(count("StatusItemManager: prepareToReinstallNetworkExtension: "), 1);

    // setDisconnected changes only the title.
    manager->setDisconnected();
    // Awaited because the title change arrives through the loop. Connect stays disabled from the
    // error state.
    ASSERT_TRUE(qtWaitFor([&] { return manager->connectStatusMenuItem()->text() == "Connect"; }, 5000));
    EXPECT_FALSE(manager->connectStatusMenuItem()->isEnabled());
}
