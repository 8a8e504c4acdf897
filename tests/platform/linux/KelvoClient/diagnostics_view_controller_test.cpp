// labels: app desktop
// desktop-env: --xvfb --no-keyring
// The diagnostics window under Xvfb against a fake of the agent link's log-level calls: the
// level it opens on, a chosen level reaching both calls on Submit (also by Return), Cancel
// changing nothing, and every close reported.
#include "diagnostics_view_controller.h"

#include <gtest/gtest.h>

#include <QComboBox>
#include <QPushButton>

#include "app_notification_center.h"
#include "tests/support/qt_widgets_test_application.h"

VELMORA_QT_WIDGETS_TEST_APPLICATION(nullptr);

namespace {

// Each override appends its name and argument to calls, so tests can compare the exact order of
// both calls; updateTravoLogLevel answers with agentReachable. The defaults mean nothing is
// pending, there is no user-set level, the configured level is "Error" and the agent answers.
struct FakeLevels : ILogLevelControl {
    bool shouldUpdateTravoLogLevel() override { return pending; }
    std::optional<std::string> getUserSetLogLevel() override { return userSet; }
    std::string getLogLevelFromConfigData() override { return configured; }
    void updateLogCentral(int index) override { calls.push_back("updateLogCentral " + std::to_string(index)); }
    bool updateTravoLogLevel(const std::string& level) override {
        calls.push_back("updateTravoLogLevel " + level);
        return agentReachable;
    }
    bool pending = false;
    std::optional<std::string> userSet;
    std::string configured = "Error";
    bool agentReachable = true;
    std::vector<std::string> calls;
};

class DiagnosticsWindow : public ::testing::Test {
protected:
    void SetUp() override {
        // Skips rather than fails when no display is reported for the window to appear on.
        if (!desktopEnv("DISPLAY")) GTEST_SKIP() << "needs tests/support/desktop_env.sh --xvfb";
    }
    void TearDown() override { delete window_; }

    void open() {
        // Each open() starts from a fresh window, so a test can open, close and reopen within one
        // case.
        delete window_;
        window_ = new DiagnosticsViewController(levels_);
        // closed_ belongs to the fixture, so it keeps counting across opens in one test: 1 after
        // the first close, 2 after the second.
        AppNotificationCenter::defaultCenter().addObserver("DiagnosticsWindowClosed", window_,
                                                           [this](const QVariant&) { ++closed_; });
        window_->move(200, 150);
        window_->show();
        // The menu is only enabled once the deferred selection has arrived, so this waits for both
        // conditions, up to 5000 ms.
        ASSERT_TRUE(qtWaitFor([&] { return window_->isVisible() && window_->debugLogLevelMenu()->isEnabled(); }, 5000));
    }

    std::shared_ptr<FakeLevels> levels_ = std::make_shared<FakeLevels>();
    DiagnosticsViewController* window_ = nullptr;
    int closed_ = 0;
};

}  // namespace

TEST_F(DiagnosticsWindow, OpensOnTheUndeliveredOrTheConfiguredLevel) {
    // index follows the menu order Error 0, Notice 1, Info 2, Debug 3. With pending true the
    // user-set level wins, otherwise the configured one does. "debug" in lower case still lands on
    // Debug.
    const struct {
        bool pending;
        std::optional<std::string> userSet;
        std::string configured;
        int index;
        bool enabled;
    } cases[] = {
        {false, std::nullopt, "debug", 3, true},
        {false, "info", "Notice", 1, true},  // delivered: the configured level
        {true, "info", "debug", 2, true},    // not yet delivered: the submitted one
        {true, std::nullopt, "Notice", 1, true},
        {false, std::nullopt, "verbose", 0, false},  // not one of the four
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.configured);
        levels_->pending = c.pending;
        levels_->userSet = c.userSet;
        levels_->configured = c.configured;
        // The window is built without open(), so it is never shown and no close is counted.
        window_ = new DiagnosticsViewController(levels_);
        // The selection comes after the window is made.
        EXPECT_EQ(window_->debugLogLevelMenu()->currentIndex(), 0);
        EXPECT_FALSE(window_->debugLogLevelMenu()->isEnabled());
        // Runs the event loop briefly so the deferred selection can land.
        qtRunFor(50);
        EXPECT_EQ(window_->debugLogLevelMenu()->currentIndex(), c.index);
        EXPECT_EQ(window_->debugLogLevelMenu()->isEnabled(), c.enabled);
        // The enum value of loggingLevel equals the menu index.
        EXPECT_EQ(int(window_->loggingLevel()), c.index);
        delete window_;
        window_ = nullptr;
    }
}

TEST_F(DiagnosticsWindow, ChosenLevelReachesTheApplicationAndTheAgent) {
    levels_->configured = "Notice";
    open();
    EXPECT_EQ(window_->objectName(), "DiagnosticsControllerID");
    QStringList items;
    for (int i = 0; i < window_->debugLogLevelMenu()->count(); ++i) items << window_->debugLogLevelMenu()->itemText(i);
    EXPECT_EQ(items, QStringList({"Error", "Notice", "Info", "Debug"}));
    // A key press fires the same change a user would make, unlike setting the index directly;
    // Notice at 1 becomes Info at 2.
    pressKey(window_->debugLogLevelMenu(), Qt::Key_Down);  // Notice -> Info, as a user picks it
    EXPECT_EQ(window_->loggingLevel(), DiagnosticLogLevel::Info);
    saveScreenshot("diagnostics_window");
    window_->submitButton()->click();
    // The application's level is set first, by index, then the agent's, by item text.
    EXPECT_EQ(levels_->calls, (std::vector<std::string>{"updateLogCentral 2", "updateTravoLogLevel Info"}));
    EXPECT_FALSE(window_->isVisible());
    EXPECT_EQ(closed_, 1);

    // The agent unreachable: the application's level still changes and the window closes.
    levels_->calls.clear();
    // updateTravoLogLevel now returns false, yet the window is still expected to close.
    levels_->agentReachable = false;
    levels_->configured = "Error";
    open();
    // End jumps to the last item, Debug at index 3.
    pressKey(window_->debugLogLevelMenu(), Qt::Key_End);
    window_->submitButton()->click();
    EXPECT_EQ(levels_->calls, (std::vector<std::string>{"updateLogCentral 3", "updateTravoLogLevel Debug"}));
    EXPECT_FALSE(window_->isVisible());
    EXPECT_EQ(closed_, 2);
}

TEST_F(DiagnosticsWindow, ReturnSubmitsAndCancelChangesNothing) {
    levels_->configured = "Info";
    open();
    // Cancel makes neither call but is still reported as a close.
    window_->cancelButton()->click();
    EXPECT_TRUE(levels_->calls.empty());
    EXPECT_FALSE(window_->isVisible());
    EXPECT_EQ(closed_, 1);

    open();
    // xdotool sends a real X key event to whichever window has focus, so the window must be active
    // first.
    window_->activateWindow();
    ASSERT_TRUE(qtWaitFor([&] { return window_->isActiveWindow(); }, 5000)) << "the window never got the focus";
    ASSERT_EQ(QProcess::execute("xdotool", {"key", "Return"}), 0);
    ASSERT_TRUE(qtWaitFor([&] { return !window_->isVisible(); }, 5000));
    // Return submits even with the level unchanged: Info stays at 2 and both calls are still made.
    EXPECT_EQ(levels_->calls, (std::vector<std::string>{"updateLogCentral 2", "updateTravoLogLevel Info"}));
    EXPECT_EQ(closed_, 2);
}
