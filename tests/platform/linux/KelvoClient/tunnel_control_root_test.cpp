// labels: root slow app
// The tunnel control against the real agent program: the namespace harness and an end-to-end
// session (test gateway, servers, the agent on its control socket) are brought up by the shared
// scripts; the application's service then starts the tunnel with the options, follows the status
// events, sends both provider messages and stops the tunnel.
#include <gtest/gtest.h>
#include <unistd.h>

#include <QProcess>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "tests/platform/linux/KelvoClient/tunnel_control_fakes.h"
#include "tests/support/file_text.h"
#include "tests/support/log_capture.h"
#include "tests/support/qt_test_app.h"
#include "tests/support/temp_dir.h"
#include "utils/linux/log_wrapper.h"
#include "vpn_configuration_service.h"

VELMORA_QT_TEST_APPLICATION();

namespace {

// Bash runs this with $1 the source dir and $2 the binary dir. It prints one line on stdout: "SKIP
// reason" when the harness cannot run, or "READY socket dir namespace"; progress goes to stderr.
// It then blocks on `read` until its stdin closes, stops the agent, and the EXIT trap takes the
// session down.
const char* kScript = R"SH(
source "$1/tools/netns/harness.sh"
source "$1/tools/netns/session.sh"
why="$(harness_why_not)"
if [ -n "$why" ]; then echo "SKIP $why"; exit 0; fi
trap session_down EXIT
session_prepare "$2" >&2 || { echo "FAILED session"; exit 1; }
session_start_agent >&2 || { echo "FAILED agent"; exit 1; }
echo "READY $SESSION_SOCKET $SESSION_DIR $HARNESS_NS_CLIENT"
read -r _
session_stop_agent
)SH";

// `SetUp` brings the session up through `kScript` and parses its READY line; `TearDown` ends the
// session by closing the script's stdin.
class TunnelControl : public ::testing::Test {
protected:
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "needs root (network namespaces)";
        const char* src = std::getenv("VELMORA_SOURCE_DIR");
        const char* bin = std::getenv("VELMORA_BINARY_DIR");
        if (!src || !bin) GTEST_SKIP() << "run through ctest (VELMORA_SOURCE_DIR, VELMORA_BINARY_DIR)";
        session_.setProgram("bash");
        // After `-c` the script the next argument becomes $0, which is why "session" is there: it
        // puts `src` and `bin` in $1 and $2.
        session_.setArguments({"-c", kScript, "session", src, bin});
        session_.setProcessChannelMode(QProcess::SeparateChannels);
        session_.start();
        ASSERT_TRUE(session_.waitForStarted(5000));
        std::string line;
        // Reads until the first non-empty line or until the script exits, waiting up to 120 s for
        // each chunk. If the script ends first, `line` stays empty and the READY check below fails
        // with its stderr.
        while (line.empty() && session_.state() != QProcess::NotRunning) {
            if (session_.canReadLine() || session_.waitForReadyRead(120000)) {
                line = QString::fromUtf8(session_.readLine()).trimmed().toStdString();
            }
        }
        if (line.rfind("SKIP", 0) == 0) GTEST_SKIP() << line;
        std::istringstream words(line);
        std::string ready;
        // The READY line is split on whitespace into four words, so none of the three paths may
        // contain spaces.
        words >> ready >> socket_ >> sessionDir_ >> clientNs_;
        ASSERT_EQ(ready, "READY") << line << session_.readAllStandardError().toStdString();
    }

    void TearDown() override {
        if (session_.state() != QProcess::NotRunning) {
            // Closing stdin ends the script's `read`, so it stops the agent and its trap tears the
            // session down. The script is killed only if that takes longer than 120 s.
            session_.closeWriteChannel();
            if (!session_.waitForFinished(120000)) {
                session_.kill();
                session_.waitForFinished(5000);
            }
        }
    }

    // Each session the service makes talks to `socket`. Profiles go to the temp dir, activation
    // does nothing, and the fixture's fakes supply config, tray and status item.
    std::unique_ptr<VPNConfigurationService> makeService(const std::string& socket) {
        VPNConfigurationService::Environment env;
        env.store = std::make_shared<VPNProfileStore>(dir_ / "vpn-profiles.json");
        env.makeSession = [socket](const TunnelProfile&) { return std::make_shared<ControlSocketSession>(socket); };
        env.extensionManager = std::make_shared<NoActivation>();
        env.activateOnCreation = false;
        auto service = std::make_unique<VPNConfigurationService>(env);
        service->setKelvoConfigSource(config_);
        service->setTrayControl(tray_);
        service->setStatusItem(statusItem_);
        return service;
    }

    // Matches whole lines exactly, only among this module's captured lines.
    bool logged(const std::string& text) {
        for (const auto& t : capture_->texts(LogWrapper::kModule))
            if (t == text) return true;
        return false;
    }

    QProcess session_;
    std::string socket_, sessionDir_, clientNs_;
    TempDir dir_;
    std::shared_ptr<FakeConfig> config_ = std::make_shared<FakeConfig>();
    std::shared_ptr<FakeTray> tray_ = std::make_shared<FakeTray>();
    std::shared_ptr<FakeStatusItem> statusItem_ = std::make_shared<FakeStatusItem>();
    // Installed when the fixture is constructed, before `SetUp`, so lines logged from the
    // session's start on are captured.
    std::shared_ptr<LogCapture> capture_ = LogCapture::install(LL_TRACE);
};

}  // namespace

TEST_F(TunnelControl, StartFollowStatusMessageAndStopTheRealAgent) {
    // The session's config file is handed to the service, through the fake, as the Kelvo
    // configuration the agent is started with.
    config_->config = readFileText(sessionDir_ + "/config.json");
    ASSERT_FALSE(config_->config->empty());
    auto service = makeService(socket_);
    // With an update asked for and a user level of "debug", the start options carry that level to
    // the agent.
    tray_->update = true;
    tray_->level = "debug";
    std::vector<int> statuses;
    QObject::connect(service.get(), &VPNConfigurationService::statusDidChange, [&](int s) { statuses.push_back(s); });
    // Starts as an error so the assertion passes only if the completion runs and reports no error.
    std::optional<PlatformError> installed = PlatformError{};
    service->installProfile([&](auto error) { installed = error; });
    ASSERT_FALSE(installed);
    ASSERT_TRUE(service->hasManager());

    // Both provider messages reach the agent, which answers with an empty reply.
    service->sendWakeupMessageToTunnel();
    service->sendMessageToTunnel();
    EXPECT_TRUE(qtWaitFor([&] {
        return logged("VPNConfigurationService: sendWakeupMessageToTunnel: Received a nil response from the provider") &&
               logged("VPNConfigurationService: Received a nil response from the provider");
    }, 10000));
    EXPECT_EQ(service->connectionStatusString(), "Disconnected");

    // Waits up to 30 s for the agent to report the connected status. The statuses are the ints
    // `statusDidChange` emits, so exactly two events must have come before it.
    service->startTunnel();
    ASSERT_TRUE(qtWaitFor([&] { return service->connectionStatus() == 3; }, 30000))
        << service->connectionStatusString();
    EXPECT_EQ(statuses, (std::vector<int>{2, 3}));
    // One start means one IPC start and one connect request to the tray, and no alert.
    EXPECT_EQ(tray_->ipcStarts, 1);
    EXPECT_EQ(tray_->connects, 1);
    EXPECT_TRUE(statusItem_->alerts.empty());
    // The agent took the user's level from the start options.
    const std::string sharedPlist = sessionDir_ + "/root/etc/velmora/com.velmora.config.plist";
    EXPECT_TRUE(qtWaitFor([&] {
        return readFileText(sharedPlist).find("<string>debug</string>") != std::string::npos;
    }, 10000)) << readFileText(sharedPlist);

    // The status must come back to the value it has before any start, and that must be the last
    // event recorded.
    service->stopTunnelIfConnected();
    ASSERT_TRUE(qtWaitFor([&] { return service->connectionStatus() == 1; }, 30000))
        << service->connectionStatusString();
    ASSERT_GE(statuses.size(), 3u);
    EXPECT_EQ(statuses.back(), 1);
    EXPECT_EQ(statuses[2], 5);  // disconnecting first
}
