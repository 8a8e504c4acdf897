// labels: app desktop
// desktop-env: --xvfb --no-keyring
// The setup window under Xvfb: identifiers validated (a refused one shakes the window, shows its
// message and is not remembered), an accepted one remembered lower-cased in the user's settings
// and signed in with, the prefill, and every sign-in outcome closing the window.
#include "login_view_controller.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include "app_notification_center.h"
#include "auth_error.h"
#include "authentication_defaults.h"
#include "linux/https_client.h"
#include "setup_window_controller.h"
#include "tests/platform/linux/KelvoClient/tunnel_control_fakes.h"
#include "tests/support/qt_widgets_test_application.h"

VELMORA_QT_WIDGETS_TEST_APPLICATION(nullptr);

using KelvoClient::AuthError;

namespace {

// Stands in for the sign-in. Each login call records its organization and window, and keeps the
// completion so a test decides when the sign-in ends and with what error, and may call it more
// than once.
struct FakeAuth : IAuthLogin {
    void login(const QString& organization, SetupWindowController* window, Completion completion) override {
        calls.push_back({organization, window});
        // A later login replaces the kept completion, so the counts in `calls` are what show the
        // controller asked only once.
        pending = std::move(completion);
    }
    std::vector<std::pair<QString, SetupWindowController*>> calls;
    Completion pending;
};

// Each test starts from empty authentication settings and gets its window from open(), which
// shares the fixture's fake sign-in, settings and status item.
class LoginWindow : public ::testing::Test {
protected:
    void SetUp() override {
        // Skips rather than fails where no display was set up.
        if (!desktopEnv("DISPLAY")) GTEST_SKIP() << "needs tests/support/desktop_env.sh --xvfb";
        defaults_ = authenticationDefaults();
        ASSERT_TRUE(defaults_);
        // Cleared and synced so a name remembered by an earlier test neither prefills this window
        // nor lingers in the file that storedFileText reads.
        defaults_->clear();
        defaults_->sync();
    }
    // A test that deleted the window itself sets window_ to null, which makes this delete do
    // nothing.
    void TearDown() override { delete window_; }

    void open() {
        // A test may open a second window; the first is deleted before it, so one window at a time
        // observes the close notification.
        delete window_;
        window_ = makeSetupWindow({auth_, defaults_, statusItem_});
        // qobject_cast gives null when the content controller is not a LoginViewController, and
        // the assertion then ends the test.
        view_ = qobject_cast<LoginViewController*>(window_->contentViewController());
        ASSERT_NE(view_, nullptr);
        // The window is the observer context; tests reset closedSignals_ themselves and check for
        // at least one post.
        AppNotificationCenter::defaultCenter().addObserver("SetupWindowClosed", window_,
                                                           [this](const QVariant&) { ++closedSignals_; });
        // A fixed position gives the shake test a known start to compare pos() against.
        window_->move(200, 150);
        window_->show();
        ASSERT_TRUE(qtWaitFor([&] { return window_->isVisible(); }, 5000));
    }

    // Reads the settings file from disk, so tests see what was written and not only what QSettings
    // holds in memory; an empty string when the file cannot be opened.
    QString storedFileText() const {
        QFile file(defaults_->fileName());
        return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
    }

    std::shared_ptr<FakeAuth> auth_ = std::make_shared<FakeAuth>();
    // The fake status item collects the alerts shown; one test drops this reference to see whether
    // anything else keeps it.
    std::shared_ptr<FakeStatusItem> statusItem_ = std::make_shared<FakeStatusItem>();
    std::shared_ptr<QSettings> defaults_;
    SetupWindowController* window_ = nullptr;
    LoginViewController* view_ = nullptr;
    int closedSignals_ = 0;
};

}  // namespace

// Runs without a window. Each case gives the expected message, or nullopt when accepted. Rules
// apply in order: length, then lower case, then allowed characters. So 25 copies of 'A' break both
// of the first two rules but get only the length message. The empty text passes here; the window
// disables its button for it instead.
TEST(LoginValidation, RulesInOrder) {
    const QString length = "The Zero Trust Network Identifier entered must be less than 24 characters.";
    const QString lower = "The Zero Trust Network Identifier entered must contain all lower case letters.";
    const QString invalid =
        "The Zero Trust Network Identifier entered is invalid. Please check the entry and try again.";
    const struct {
        QString text;
        std::optional<QString> message;
    } cases[] = {
        {"acme", std::nullopt},
        {"a-b_c9", std::nullopt},
        {QString(24, 'a'), std::nullopt},
        {QString(25, 'a'), length},
        {QString(25, 'A'), length},  // length is checked first
        {"Acme", lower},
        {" acme", invalid},
        {"ac.me", invalid},
        {QString::fromUtf8("acmé"), invalid},
        {"acme\n", invalid},  // a line break is no part of an identifier
        {"", std::nullopt},
    };
    // The case's text is streamed after the check so a failure names the input.
    for (const auto& c : cases) EXPECT_EQ(LoginViewController::validateOrganization(c.text), c.message) << c.text.toStdString();
    // 24 user-perceived characters, 48 code units: accepted by the length rule, refused as not ASCII.
    QString composed;
    for (int i = 0; i < 24; ++i) composed += QString::fromUtf8("e\xCC\x81");
    EXPECT_EQ(LoginViewController::validateOrganization(composed), invalid);

    // Only trailing space characters go: a leading space and a trailing tab both stay.
    EXPECT_EQ(LoginViewController::trimTrailingSpaces("acme  "), "acme");
    EXPECT_EQ(LoginViewController::trimTrailingSpaces(" acme"), " acme");
    EXPECT_EQ(LoginViewController::trimTrailingSpaces("acme\t"), "acme\t");
}

TEST_F(LoginWindow, RefusedNameShakesShowsItsMessageAndIsNotRemembered) {
    open();
    EXPECT_EQ(window_->objectName(), "LoginWindowID");
    EXPECT_EQ(window_->windowTitle(), "Velmora Skyvane Exchange");
    EXPECT_TRUE(view_->organizationText()->text().isEmpty());
    EXPECT_EQ(window_->focusWidget(), view_->organizationText());

    // Nothing typed: only the shake.
    const QPoint start = window_->pos();
    view_->loginButton()->click();
    ASSERT_NE(window_->shakeAnimation(), nullptr);
    EXPECT_EQ(window_->shakeAnimation()->state(), QAbstractAnimation::Running);
    EXPECT_FALSE(view_->errorMessageLabel()->isVisible());
    // Waits for the first shake to finish, so the second one starts from the same position.
    ASSERT_TRUE(qtWaitFor([&] { return window_->shakeAnimation()->state() == QAbstractAnimation::Stopped; }, 5000));

    typeText(view_->organizationText(), "my.org");
    bool moved = false;
    view_->loginButton()->click();
    // Polls the position while the animation runs, noting any move away from the start.
    while (window_->shakeAnimation()->state() == QAbstractAnimation::Running) {
        moved |= window_->pos() != start;
        qtRunFor(20);
    }
    EXPECT_TRUE(moved) << "the window did not move";
    EXPECT_EQ(window_->pos(), start) << "the shake ends where it began";
    EXPECT_TRUE(view_->errorMessageLabel()->isVisible());
    EXPECT_EQ(view_->errorMessageLabel()->text(),
              "The Zero Trust Network Identifier entered is invalid. Please check the entry and try again.");
    EXPECT_TRUE(window_->isVisible());
    // A refused name reaches neither the sign-in, the settings nor the file.
    EXPECT_TRUE(auth_->calls.empty());
    EXPECT_FALSE(defaults_->contains("OrganizationIDKey"));
    EXPECT_FALSE(storedFileText().contains("my.org"));
    saveScreenshot("setup_window_refused");

    // Deleting everything disables the button and hides the message; the last name stays.
    for (int i = 0; i < 6; ++i) pressKey(view_->organizationText(), Qt::Key_Backspace);
    EXPECT_FALSE(view_->loginButton()->isEnabled());
    EXPECT_FALSE(view_->errorMessageLabel()->isVisible());
    EXPECT_EQ(view_->organization(), "m");  // the last text that was not empty
}

TEST_F(LoginWindow, AcceptedNameIsRememberedLowerCasedAndSignedInWith) {
    open();
    // Trailing spaces are trimmed for the name the controller uses; a test below checks the text
    // field itself.
    typeText(view_->organizationText(), "Acme-Corp  ");
    EXPECT_EQ(view_->organization(), "Acme-Corp");
    EXPECT_EQ(view_->organizationText()->text(), "Acme-Corp  ");  // the field is not rewritten
    view_->loginButton()->click();
    ASSERT_EQ(auth_->calls.size(), 1u);
    // The name is lower-cased before it is signed in with, and it goes together with this window.
    EXPECT_EQ(auth_->calls[0].first, "acme-corp");
    EXPECT_EQ(auth_->calls[0].second, window_);
    // Remembered before the sign-in ends, in the user's settings file.
    EXPECT_EQ(defaults_->value("OrganizationIDKey").toString(), "acme-corp");
    EXPECT_TRUE(storedFileText().contains("OrganizationIDKey=acme-corp")) << storedFileText().toStdString();
    // The settings file lies under the XDG_CONFIG_HOME set for the test environment.
    EXPECT_TRUE(defaults_->fileName().startsWith(QString::fromUtf8(desktopEnv("XDG_CONFIG_HOME"))));

    // One sign-in at a time.
    view_->loginButton()->click();
    EXPECT_EQ(auth_->calls.size(), 1u);

    // A null exception_ptr is a successful sign-in: the window closes and no alert is shown.
    auth_->pending(nullptr);
    ASSERT_TRUE(qtWaitFor([&] { return !window_->isVisible(); }, 5000));
    EXPECT_GE(closedSignals_, 1);
    EXPECT_TRUE(statusItem_->alerts.empty());

    // The next window starts with it.
    open();
    // The second open() builds a new window, which reads the remembered name from the settings.
    EXPECT_EQ(view_->organizationText()->text(), "acme-corp");
    EXPECT_EQ(view_->organization(), "acme-corp");
    EXPECT_TRUE(view_->loginButton()->isEnabled());
    saveScreenshot("setup_window_prefilled");
}

// Each case checks for exactly one alert. A refusal gets its own alert, not the generic pair; a
// user cancellation and a transport error both get "Unable to Login" / "Try again later".
TEST_F(LoginWindow, EverySignInOutcomeClosesTheWindowWithAtMostOneAlert) {
    const std::pair<std::string, std::string> unable{"Unable to Login", "Try again later."};
    const struct {
        const char* name;
        std::exception_ptr error;
        bool refusal;
    } cases[] = {
        {"refused", std::make_exception_ptr(AuthError(AuthError::Case::SignInRefused)), true},
        {"cancelled", std::make_exception_ptr(AuthError(AuthError::Case::UserCanceledLogin)), false},
        {"transport", std::make_exception_ptr(KelvoClient::HttpsError(KelvoClient::HttpsError::Kind::Transport, "down")),
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Counters are reset for each case; open() deletes the previous case's window.
        statusItem_->alerts.clear();
        closedSignals_ = 0;
        open();
        typeText(view_->organizationText(), "acme");
        view_->loginButton()->click();
        ASSERT_TRUE(auth_->pending);
        auth_->pending(c.error);
        auth_->pending(c.error);  // a second answer is ignored
        ASSERT_TRUE(qtWaitFor([&] { return !window_->isVisible(); }, 5000));
        // Gives a late second alert time to appear before the count.
        qtRunFor(50);
        ASSERT_EQ(statusItem_->alerts.size(), 1u);
        if (c.refusal)
            EXPECT_NE(statusItem_->alerts[0], unable);
        else
            EXPECT_EQ(statusItem_->alerts[0], unable);
        EXPECT_GE(closedSignals_, 1);
    }
}

// The window is deleted while its sign-in is still pending. The completion must still reach the
// status item and show an alert.
TEST_F(LoginWindow, SignInEndingAfterTheWindowWentAwayStillAlerts) {
    open();
    typeText(view_->organizationText(), "acme");
    view_->loginButton()->click();
    delete window_;
    // Nulled so TearDown does not delete the window again.
    window_ = nullptr;
    auth_->pending(std::make_exception_ptr(AuthError(AuthError::Case::GeneralError)));
    ASSERT_TRUE(qtWaitFor([&] { return !statusItem_->alerts.empty(); }, 5000));
}

// A sign-in cut short by a sign-out or the program's end closes the window without an alert.
TEST_F(LoginWindow, ACancelledSignInClosesTheWindowWithoutAlert) {
    open();
    typeText(view_->organizationText(), "acme");
    view_->loginButton()->click();
    ASSERT_TRUE(auth_->pending);
    // OperationCancelled is not an AuthError, and unlike the user's own cancellation it leads to
    // no alert.
    auth_->pending(std::make_exception_ptr(KelvoClient::OperationCancelled()));
    ASSERT_TRUE(qtWaitFor([&] { return !window_->isVisible(); }, 5000));
    // Leaves time for any late alert before checking that none came.
    qtRunFor(50);
    EXPECT_TRUE(statusItem_->alerts.empty());
    EXPECT_GE(closedSignals_, 1);
}

// Neither the window nor its sign-in under way keeps the status item once the program has let
// go of it; a sign-in failing afterwards shows nothing.
TEST_F(LoginWindow, ASignInUnderWayDoesNotHoldTheStatusItem) {
    open();
    typeText(view_->organizationText(), "acme");
    view_->loginButton()->click();
    ASSERT_TRUE(auth_->pending);
    // std::exchange takes the fixture's reference and leaves a weak one. It is expired at once, so
    // neither the window nor the pending completion holds the status item.
    std::weak_ptr<FakeStatusItem> statusItem = std::exchange(statusItem_, nullptr);
    EXPECT_TRUE(statusItem.expired());
    // The completion still runs after the status item is gone, and the window still closes.
    auth_->pending(std::make_exception_ptr(AuthError(AuthError::Case::GeneralError)));
    ASSERT_TRUE(qtWaitFor([&] { return !window_->isVisible(); }, 5000));
}
