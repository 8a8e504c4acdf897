// labels: app desktop slow
// desktop-env: --xvfb --account-service
// The real KelvoClient program with its own HOME: its tray icon appears in an X11 tray (trayer),
// the agent's activation fails without systemd and neither crashes nor hangs it, and SIGTERM
// quits it as the menu's Quit does, with a clean exit.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QImage>
#include <QProcess>

#include <csignal>
#include <filesystem>

#include "tests/support/qt_test_app.h"

VELMORA_QT_TEST_APPLICATION();

namespace {

// The tray's corner of the screen (trayer at the top right).
QImage trayCorner(const QString& path) {
    QProcess::execute("import", {"-window", "root", path});
    QImage screen(path);
    if (screen.isNull()) return {};
    return screen.copy(screen.width() - 96, 0, 96, 40);
}

TEST(KelvoClientProgram, TrayIconAppearsAndSigtermQuitsCleanly) {
    const char* folder = desktopEnv("VELMORA_DESKTOP_DIR");
    const char* build = desktopEnv("VELMORA_BINARY_DIR");
    const char* source = desktopEnv("VELMORA_SOURCE_DIR");
    if (!folder || !desktopEnv("DISPLAY") || !build || !source)
        GTEST_SKIP() << "needs tests/support/desktop_env.sh --xvfb";
    const QString dir = QString::fromUtf8(folder);
    const QString shots = QString::fromUtf8(build) + "/screenshots";
    QDir().mkpath(shots);

    // The application's bundle with the agent's information file it ships.
    const QString bundle = dir + "/bundle";
    const QString extension = bundle + "/Library/SystemExtensions/com.velmora.skyvane.agent.extension";
    ASSERT_TRUE(QDir().mkpath(extension));
    ASSERT_TRUE(QFile::copy(QString::fromUtf8(source) + "/packaging/Info.plist", extension + "/Info.plist"));

    QProcess tray;
    tray.start("trayer", {"--edge", "top", "--align", "right", "--widthtype", "request", "--height", "32",
                          "--SetDockType", "true", "--transparent", "false"});
    ASSERT_TRUE(tray.waitForStarted(5000));
    qtRunFor(1500);
    const QImage before = trayCorner(dir + "/before.png");
    ASSERT_FALSE(before.isNull());

    QProcess program;
    program.setProcessChannelMode(QProcess::MergedChannels);
    program.setStandardOutputFile(dir + "/program.log");
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("VELMORA_APP_BUNDLE", bundle);
    program.setProcessEnvironment(environment);
    program.start(QString::fromUtf8(build) + "/platform/linux/KelvoClient/KelvoClient", {});
    ASSERT_TRUE(program.waitForStarted(5000));

    // The icon is embedded: the tray's corner changes.
    bool shown = qtWaitFor([&] {
        QImage now = trayCorner(dir + "/after.png");
        return !now.isNull() && now != before;
    }, 20000);
    QProcess::execute("import", {"-window", "root", shots + "/kelvo_client_program.png"});
    EXPECT_TRUE(shown) << "no tray icon; see " << shots.toStdString();

    // Still running after the failed activation and its first retries.
    qtRunFor(5000);
    ASSERT_EQ(program.state(), QProcess::Running) << "the program ended on its own";

    ::kill(static_cast<pid_t>(program.processId()), SIGTERM);
    ASSERT_TRUE(program.waitForFinished(30000)) << "the program did not quit";
    EXPECT_EQ(program.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(program.exitCode(), 0);

    tray.terminate();
    tray.waitForFinished(5000);
}

}  // namespace
