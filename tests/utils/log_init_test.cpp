// labels: tsan
// Logging from start-up to a rolling file: LogInit, the process-wide holders and the line layout.
#include "utils/log_init.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <regex>
#include <thread>
#include <vector>

#include "tests/support/file_text.h"
#include "tests/support/temp_dir.h"
#include "utils/log.h"

namespace {

// This source is constructed at static initialisation, before any test calls LogInit::Instance.
// The rolling-file test still expects its lines in the file, so it must take up levels from a
// dispatcher made afterwards.
LogSource stateLogger("StateManager", nullptr);

}  // namespace

// Eight threads race on Instance, and every one must get the same object; a call with a different
// argument returns it too. Afterwards logCentral is running and consoleCentral is set.
TEST(LogInit, OneInstanceMakesTheDispatcherAndTheConsoleSink) {
    std::vector<LogInit*> seen(8, nullptr);
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) threads.emplace_back([&seen, i] { seen[i] = &LogInit::Instance(true); });
    for (auto& t : threads) t.join();
    for (LogInit* p : seen) EXPECT_EQ(p, seen[0]);
    EXPECT_EQ(&LogInit::Instance("VyTSysExtension"), seen[0]);

    ASSERT_TRUE(logCentral);
    EXPECT_TRUE(logCentral->isRunning());
    ASSERT_TRUE(consoleCentral);

    // A second bootstrap object reuses what is there.
    std::shared_ptr<LogDispatch> dispatcher = logCentral;
    std::shared_ptr<ConsoleLogSink> console = consoleCentral;
    // A LogInit constructed directly keeps the existing dispatcher and console sink, compared here
    // by pointer identity.
    LogInit again(true);
    EXPECT_EQ(logCentral, dispatcher);
    EXPECT_EQ(consoleCentral, console);

    // The console sink takes DEBUG by default.
    LogSource source("LogInitConsole", "console");
    EXPECT_EQ(source.getLogLevel(), LL_DEBUG);
    // Timestamp and thread id vary, so only the level, module and text fragments of the line are
    // matched.
    testing::internal::CaptureStdout();
    TLOG(source, LL_DEBUG, "to the console " << 1);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find(" DEBUG (LogInitConsole:"), std::string::npos) << out;
    EXPECT_NE(out.find(") to the console 1\n"), std::string::npos) << out;
}

// Under umask 022 the folder comes out 0750 and the file 0640, both tighter than the umask alone
// gives. "5000KB" parses to 5000000 bytes (1000 per KB), and at first only ERROR lines reach the
// file.
TEST(LogInit, RollingFileEndToEnd) {
    LogInit::Instance(false);
    TempDir dir;
    const std::string folder = dir / "var/log/velmora";
    const mode_t mask = ::umask(022);
    ASSERT_TRUE(LogInit::startRollingFile(folder, "vy-extension.log", "5000KB", 10, LL_ERROR));
    ::umask(mask);
    ASSERT_TRUE(rollingFileCentral);
    EXPECT_EQ(rollingFileCentral->getMaxSize(), 5000000u);

    struct stat st;
    ASSERT_EQ(::stat(folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0750u);
    const std::string path = folder + "/vy-extension.log";
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);

    testing::internal::CaptureStdout();  // the console sink takes these too
    TLOG(stateLogger, LL_ERROR, "transition " << 3 << " refused");
    // This captures the TLOG's own line number, which the layout regex then expects inside the
    // parentheses.
    const int errorLine = __LINE__ - 1;
    TLOG(stateLogger, LL_INFO, "not for the file");
    testing::internal::GetCapturedStdout();

    const std::string content = readFileText(path);
    // The regex must match the whole file: one Version header, then exactly one ERROR line. This
    // proves the INFO line was filtered out.
    const std::regex layout(
        "Version: [0-9]+\\.[0-9]+\\.[0-9]+\n"
        "(Sun|Mon|Tue|Wed|Thu|Fri|Sat) (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) [0-3][0-9] "
        "[0-2][0-9]:[0-5][0-9]:[0-6][0-9]\\.[0-9]{3} [0-9]{4} UTC \\[0x[0-9a-f]+\\] "
        "ERROR \\(StateManager:" + std::to_string(errorLine) + "\\) transition 3 refused\n");
    EXPECT_TRUE(std::regex_match(content, layout)) << content;
    EXPECT_EQ(rollingFileCentral->getLogCount(), 1u);

    // Raising the file's level lets INFO through.
    ASSERT_TRUE(logCentral->configure(static_cast<ILogSink*>(rollingFileCentral.get()), LL_INFO));
    testing::internal::CaptureStdout();
    TLOG(stateLogger, LL_INFO, "now in the file");
    testing::internal::GetCapturedStdout();
    EXPECT_NE(readFileText(path).find(" INFO (StateManager:"), std::string::npos);
}

// A regular file named plain sits where a folder is needed, so creating plain/logs fails and
// startRollingFile returns false. Stdout is captured to keep any console output out of the test
// log.
TEST(LogInit, RollingFileRefusedWhenTheFolderCannotBeMade) {
    LogInit::Instance(false);
    TempDir dir;
    std::ofstream(dir / "plain") << "x";
    testing::internal::CaptureStdout();
    EXPECT_FALSE(LogInit::startRollingFile(dir / "plain/logs", "a.log", "1KB", 1, LL_ERROR));
    testing::internal::GetCapturedStdout();
}
