// For tests of the application's windows: one QApplication for the test program (made by a global
// test environment, after a hook that must run before it, such as registering URL schemes), the
// display checks and the desktop helpers (xdotool, screenshots) of tests run under Xvfb.
#pragma once

#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QKeyEvent>
#include <QProcess>
#include <QStringList>

#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <unistd.h>

#include "tests/support/qt_test_app.h"

class QtWidgetsTestApplication : public ::testing::Environment {
public:
    // offscreen: without a display, windows are made on Qt's offscreen platform (for tests that
    // show no web page).
    explicit QtWidgetsTestApplication(std::function<void()> beforeCreation = {}, bool offscreen = false)
        : before_(std::move(beforeCreation)), offscreen_(offscreen) {}

    void SetUp() override {
        if (QCoreApplication::instance() != nullptr) return;
        if (!hasDisplay()) {
            if (!offscreen_) return;
            qputenv("QT_QPA_PLATFORM", "offscreen");
        }
        // The web engine's sandbox does not run as root; only the tests turn it off.
        if (geteuid() == 0) qputenv("QTWEBENGINE_DISABLE_SANDBOX", "1");
        if (qEnvironmentVariableIsEmpty("QTWEBENGINE_CHROMIUM_FLAGS")) qputenv("QTWEBENGINE_CHROMIUM_FLAGS", "--disable-gpu");
        QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
        if (before_) before_();
        static int argc = 1;
        static char name[] = "velmora_app_test";
        static char* argv[] = {name, nullptr};
        app_ = std::make_unique<QApplication>(argc, argv);
    }

    void TearDown() override { app_.reset(); }

    static bool hasDisplay() {
        const char* display = std::getenv("DISPLAY");
        return display != nullptr && *display != '\0';
    }

private:
    std::function<void()> before_;
    bool offscreen_;
    std::unique_ptr<QApplication> app_;
};

#define VELMORA_QT_WIDGETS_TEST_APPLICATION(beforeCreation)                 \
    static ::testing::Environment* const qtWidgetsTestApplication_ = \
        ::testing::AddGlobalTestEnvironment(new QtWidgetsTestApplication(beforeCreation))

#define VELMORA_QT_OFFSCREEN_TEST_APPLICATION()                      \
    static ::testing::Environment* const qtWidgetsTestApplication_ = \
        ::testing::AddGlobalTestEnvironment(new QtWidgetsTestApplication({}, true))

#define VELMORA_SKIP_WITHOUT_DISPLAY() \
    if (!QtWidgetsTestApplication::hasDisplay()) GTEST_SKIP() << "needs a display (runs under Xvfb in its desktop environment)"

// Runs a desktop tool while the event loop goes on; true when it exited with 0.
inline bool runDesktopTool(const QString& program, const QStringList& arguments, int ms = 20000) {
    QProcess process;
    process.setProcessChannelMode(QProcess::ForwardedChannels);
    process.start(program, arguments);
    if (!process.waitForStarted(5000)) return false;
    qtWaitFor([&] { return process.state() == QProcess::NotRunning; }, ms);
    if (process.state() != QProcess::NotRunning) {
        process.kill();
        process.waitForFinished(2000);
        return false;
    }
    return process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
}

// The folder for a test's screenshots and logs: $VELMORA_BINARY_DIR/test-artifacts/NAME.
inline QString testArtifactsDir(const QString& name) {
    const QString base = qEnvironmentVariableIsEmpty("VELMORA_BINARY_DIR") ? QDir::tempPath()
                                                                            : qEnvironmentVariable("VELMORA_BINARY_DIR");
    const QString dir = base + QStringLiteral("/test-artifacts/") + name;
    QDir().mkpath(dir);
    return dir;
}

// A screenshot of the whole screen (ImageMagick's import).
inline bool takeScreenshot(const QString& path) {
    return runDesktopTool(QStringLiteral("import"), {QStringLiteral("-window"), QStringLiteral("root"), path});
}

// The screen as <test artifacts>/screenshots/NAME.png, after the windows had time to paint; the
// path, or empty when there is no display or the screenshot failed.
inline std::string saveScreenshot(const std::string& name) {
    if (!QtWidgetsTestApplication::hasDisplay()) return {};
    qtRunFor(300);
    const QString path = testArtifactsDir(QStringLiteral("screenshots")) + "/" + QString::fromStdString(name) + ".png";
    return takeScreenshot(path) ? path.toStdString() : std::string();
}

// One key press and release on the widget; text empty for keys such as Backspace.
inline void pressKey(QWidget* widget, int key, const QString& text = {}) {
    QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier, text);
    QCoreApplication::sendEvent(widget, &press);
    QKeyEvent release(QEvent::KeyRelease, key, Qt::NoModifier, text);
    QCoreApplication::sendEvent(widget, &release);
}

inline void typeText(QWidget* widget, const QString& text) {
    for (QChar c : text) pressKey(widget, 0, QString(c));
}
