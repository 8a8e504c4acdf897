// labels: app desktop
// desktop-env: --xvfb --no-keyring
// The About window: the version texts from the information values, the build's own values
// shown under Xvfb, and closing by the button or the window reported.
#include "about_box_controller.h"

#include <gtest/gtest.h>

#include <QLabel>
#include <QPushButton>
#include <QRegularExpression>

#include "app_notification_center.h"
#include "tests/support/qt_widgets_test_application.h"

// The widgets test application is set up with no extra start-up hook.
VELMORA_QT_WIDGETS_TEST_APPLICATION(nullptr);

// The tray form "major.minor.patch build" is used only when all four tray keys are present.
// Otherwise the text is "Version: " followed by the bundle short version and bundle version joined
// by dots, each replaced by "?" when absent. With no keys at all that gives "?.?", and with only
// the short version "2.1" it gives "2.1.?".
TEST(AboutVersionText, FromTheInformationValues) {
    const InfoDictionary tray{{"TRAY_MAJOR_VER", "1"}, {"TRAY_MINOR_VER", "4"}, {"TRAY_PATCH_VER", "0"},
                              {"BUILD_NUMBER", "23"}};
    InfoDictionary all = tray;
    all.insert({{"CFBundleShortVersionString", "2.1"}, {"CFBundleVersion", "7"}});
    InfoDictionary threeTray = all;
    // Removing BUILD_NUMBER leaves three of the four tray keys, which is not enough, so this case
    // drops back to the bundle form.
    threeTray.erase("BUILD_NUMBER");
    const struct {
        const char* name;
        InfoDictionary info;
        QString text;
    } cases[] = {
        {"bundle keys", {{"CFBundleShortVersionString", "2.1"}, {"CFBundleVersion", "7"}}, "Version: 2.1.7"},
        {"no bundle version", {{"CFBundleShortVersionString", "2.1"}}, "Version: 2.1.?"},
        {"nothing", {}, "Version: ?.?"},
        {"all four tray keys", all, "1.4.0 23"},
        {"only the tray keys", tray, "1.4.0 23"},
        {"three tray keys", threeTray, "Version: 2.1.7"},
    };
    for (const auto& c : cases) EXPECT_EQ(AboutBoxController::versionText(c.info), c.text) << c.name;
}

// Each pass builds a fresh window and closes it one way, first by its button and then by the
// window close. Each close posts "AboutWindowClosed", so the counter must end at two.
TEST(AboutWindow, ShowsTheBuildsValuesAndReportsEveryClose) {
    // The window must really be shown, so the test skips unless an X display from the Xvfb setup
    // is available.
    if (!desktopEnv("DISPLAY")) GTEST_SKIP() << "needs tests/support/desktop_env.sh --xvfb";
    int closed = 0;
    for (bool byButton : {true, false}) {
        AboutBoxController window;
        // The observer is registered against this window object, so only its own close
        // notifications are counted.
        AppNotificationCenter::defaultCenter().addObserver("AboutWindowClosed", &window, [&](const QVariant&) { ++closed; });
        EXPECT_EQ(window.objectName(), "AboutBoxControllerID");
        window.move(200, 150);
        window.show();
        ASSERT_TRUE(qtWaitFor([&] { return window.isVisible(); }, 5000));
        const QString version = window.statusbarAppVersion()->text();
        // The window shows the build's real values, so the test checks only the shape: three
        // dot-separated numbers, a space and a build number.
        EXPECT_TRUE(QRegularExpression("^\\d+\\.\\d+\\.\\d+ \\d+$").match(version).hasMatch()) << version.toStdString();
        EXPECT_TRUE(window.copyrightLabel()->text().startsWith("Copyright")) << window.copyrightLabel()->text().toStdString();
        if (byButton) {
            // The screenshot is taken only in the button pass, while the window is still visible.
            saveScreenshot("about_window");
            window.closeButton()->click();
        } else {
            window.close();
        }
        EXPECT_FALSE(window.isVisible());
    }
    EXPECT_EQ(closed, 2);
}
