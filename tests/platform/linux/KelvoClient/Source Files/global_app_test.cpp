// The application's log start-up: "tray.log" in its data folder at the stored level.
#include "platform/linux/KelvoClient/Source Files/global_app.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "tests/support/tray_link_fixture.h"
#include "utils/log.h"
#include "utils/log_dispatch.h"
#include "utils/log_init.h"
#include "utils/rolling_file_log_sink.h"

namespace {

using namespace traylink;

// Log source through which the test writes one error line and one debug line per case, to see
// which of them reach tray.log.
static LogSource probe("global_app_test", nullptr);

// Reads the whole file into a string, so the checks below can search for the lines just logged.
std::string readFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Loading the program creates the central log dispatcher but no console one.
TEST(GlobalApp, LoadingMakesTheDispatcherWithoutAConsole) {
    EXPECT_TRUE(logCentral);
    EXPECT_FALSE(consoleCentral);
}

TEST(GlobalApp, TrayLogAtTheStoredLevel) {
    // The data home is set inside the test root, so the application support folder and its
    // tray.log stay in this test's tree.
    root();
    ::setenv("XDG_DATA_HOME", (root() + "/data").c_str(), 1);
    const std::string folder = Locations::applicationSupportFolder();
    const std::string log = folder + "tray.log";
    ASSERT_TRUE(logCentral);

    struct Case {
        const char* stored; // null: absent
        int level;
    };
    // An absent LogLevel gives level 3, so the error line is written and the debug line is not;
    // "Debug" gives 7, so both are written; "nonsense" gives -1, so neither check expects a line.
    const Case cases[] = {{nullptr, 3}, {"Debug", 7}, {"nonsense", -1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stored ? c.stored : "(absent)");
        if (c.stored)
            setSharedValue("LogLevel", c.stored);
        else
            removeSharedValue("LogLevel");
        // Removing the folder before each start shows that initGlobalLog creates it again.
        std::filesystem::remove_all(folder);
        GlobalApp::initGlobalLog();
        auto sink = GlobalApp::logSink();
        ASSERT_TRUE(sink);
        EXPECT_TRUE(sink->isEnabled());
        EXPECT_EQ(sink->getMaxSize(), 500000u);
        // Starting the log also moves the working directory into the support folder. The folder
        // string ends in "/", so one is appended for the comparison.
        EXPECT_EQ(std::filesystem::current_path().string() + "/", folder);

        TLOG(probe, LL_ERROR, "error line " << c.level);
        TLOG(probe, LL_DEBUG, "debug line " << c.level);
        const std::string text = readFile(log);
        EXPECT_EQ(text.find("error line " + std::to_string(c.level)) != std::string::npos, c.level >= 3);
        EXPECT_EQ(text.find("debug line " + std::to_string(c.level)) != std::string::npos, c.level >= 7);
        struct stat st {};
        ASSERT_EQ(::stat(log.c_str(), &st), 0);
        // The log file must allow only its owner to read and write it.
        EXPECT_EQ(st.st_mode & 0777, 0600u);
    }
    // The working directory goes back to "/" so later tests do not run inside a folder that a
    // later case removes.
    std::filesystem::current_path("/");
}

TEST(GlobalApp, SecondStartReplacesTheSinkOnTheSamePath) {
    root();
    ::setenv("XDG_DATA_HOME", (root() + "/data2").c_str(), 1);
    removeSharedValue("LogLevel");
    GlobalApp::initGlobalLog();
    auto first = GlobalApp::logSink();
    GlobalApp::initGlobalLog();
    auto second = GlobalApp::logSink();
    // Each start creates a new sink object, even when the path is the same.
    EXPECT_NE(first, second);
    EXPECT_TRUE(second->isEnabled());
    std::filesystem::current_path("/");
}

} // namespace
