// labels: asan
// The rolling log file: size texts, the header line, the roll chain and failures.
#include "utils/rolling_file_log_sink.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>

#include "tests/support/file_text.h"
#include "tests/support/temp_dir.h"
#include "utils/log_message.h"

namespace {

bool exists(const std::string& path) { return std::filesystem::exists(path); }

class RollingFileTest : public ::testing::Test {
protected:
    void logText(RollingFileLogSink& sink, const std::string& text) {
        LogMessage message;
        message.line = 1;
        message.level = LL_INFO;
        message.module = "roll";
        message.text = text;
        message.timestamp = std::chrono::system_clock::now();
        // A fixed thread id keeps the formatted lines the same width from one run to the next.
        message.threadId = static_cast<pthread_t>(1);
        sink.log(&message);
    }
    std::string header() const { return RollingFileLogSink::headerLine(); }
    TempDir dir;
};

}  // namespace

// Per this table, units are decimal (K is 1000) and case-insensitive, and a space may come before
// the unit. Text with no leading digits, or with a leading space, gives 0. Only the first number
// counts, yet a later unit still scales it ("7 7K" gives 7000). A value too large saturates to
// UINT64_MAX.
TEST(RollingFileLogSinkSize, DecimalUnits) {
    const std::pair<const char*, uint64_t> table[] = {
        {"5000KB", 5000000},  {"500KB", 500000}, {"500kb", 500000}, {"2M", 2000000}, {"2 m", 2000000},
        {"3G", 3000000000ULL}, {"1234", 1234},    {"12B", 12},        {"KB", 0},        {"", 0},
        {" 5K", 0},            {"7 7K", 7000},   {"99999999999999999999999K", UINT64_MAX},
    };
    for (const auto& [text, bytes] : table) EXPECT_EQ(RollingFileLogSink::parseSize(text), bytes) << text;
    EXPECT_EQ(RollingFileLogSink::parseSize(nullptr), 0u);
}

// The sink reports index 1 and is disabled until configure succeeds.
TEST_F(RollingFileTest, ConfigureOpensTheFileWithItsVersionLine) {
    RollingFileLogSink sink;
    EXPECT_EQ(sink.getLogSinkIndex(), 1);
    EXPECT_FALSE(sink.isEnabled());
    const std::string path = dir / "vy-extension.log";
    // The umask is pinned to 022 so that the 0640 checked below does not depend on the umask the
    // test runner inherits. It is restored right after configure.
    const mode_t mask = ::umask(022);
    ASSERT_TRUE(sink.configure(path, "5000KB", 10));
    ::umask(mask);
    EXPECT_TRUE(sink.isEnabled());
    EXPECT_EQ(sink.getMaxSize(), 5000000u);
    EXPECT_EQ(header(), "Version: 1.0.0\n");
    EXPECT_EQ(readFileText(path), header());
    struct stat st;
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);

    // The file keeps its leading version line, and the message is formatted as "INFO (roll:1)
    // first".
    logText(sink, "first");
    EXPECT_EQ(sink.getLogCount(), 1u);
    const std::string content = readFileText(path);
    EXPECT_EQ(content.rfind(header(), 0), 0u);
    EXPECT_NE(content.find("INFO (roll:1) first\n"), std::string::npos);

    // The same path again appends a new version line and keeps what was there; nothing rolls.
    ASSERT_TRUE(sink.configure(path, "5000KB", 10));
    EXPECT_EQ(readFileText(path), content + header());
    EXPECT_FALSE(exists(path + ".1"));
}

// A path in a missing folder makes configure print "File not found." on stdout and fail. The sink
// stays disabled, and later lines are neither written nor counted.
TEST_F(RollingFileTest, MissingFolderRefusesConfigure) {
    RollingFileLogSink sink;
    testing::internal::CaptureStdout();
    EXPECT_FALSE(sink.configure(dir / "missing/x.log", "5000KB", 10));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "File not found.\n");
    EXPECT_FALSE(sink.isEnabled());
    logText(sink, "dropped");
    EXPECT_EQ(sink.getLogCount(), 0u);
}

// Before configure, both a real message and a null one are dropped without counting.
TEST_F(RollingFileTest, LinesBeforeConfigureAreDropped) {
    RollingFileLogSink sink;
    logText(sink, "dropped");
    sink.log(nullptr);
    EXPECT_EQ(sink.getLogCount(), 0u);
}

TEST_F(RollingFileTest, RollChainKeepsTenBackupsNewestFirst) {
    RollingFileLogSink sink;
    const std::string path = dir / "a.log";
    // No number: a limit of 0, so every line rolls and each file holds one line.
    ASSERT_TRUE(sink.configure(path, "KB", 10));
    EXPECT_EQ(sink.getMaxSize(), 0u);
    for (int i = 1; i <= 12; ++i) logText(sink, "line " + std::to_string(i));
    EXPECT_EQ(sink.getLogCount(), 12u);

    // Each file must start with the version line and hold exactly one log line, the expected one.
    auto holds = [&](const std::string& file, int n) {
        const std::string content = readFileText(file);
        EXPECT_EQ(content.rfind(header(), 0), 0u) << file;
        EXPECT_EQ(countOccurrences(content, "(roll:1)"), 1u) << file;
        EXPECT_NE(content.find("line " + std::to_string(n) + "\n"), std::string::npos) << file;
    };
    holds(path, 12);
    for (int i = 1; i <= 10; ++i) holds(path + "." + std::to_string(i), 12 - i);
    EXPECT_FALSE(exists(path + ".11"));
}

// Forty lines of 40 characters go into files of at most 300 bytes with 3 backups. No file, header
// included, may exceed 300 bytes, so the sink must roll before a line would cross the limit, not
// after.
TEST_F(RollingFileTest, FilesNeverPassTheLimit) {
    RollingFileLogSink sink;
    const std::string path = dir / "b.log";
    ASSERT_TRUE(sink.configure(path, "300", 3));
    for (int i = 0; i < 40; ++i) logText(sink, std::string(40, 'a' + i % 26));
    EXPECT_EQ(sink.getLogCount(), 40u);
    for (const char* suffix : {"", ".1", ".2", ".3"}) {
        const std::string file = path + suffix;
        ASSERT_TRUE(exists(file)) << file;
        EXPECT_LE(std::filesystem::file_size(file), 300u) << file;
        EXPECT_EQ(readFileText(file).rfind(header(), 0), 0u) << file;
    }
    EXPECT_FALSE(exists(path + ".4"));
}

// The configure header alone already reaches the 0 limit. With no backups, the sink writes a fresh
// version line before each of the three lines instead of rolling, giving 1 + 3 = 4 version lines
// and no .1 file.
TEST_F(RollingFileTest, NoBackupsMeansAHeaderBeforeEveryLineOnceFull) {
    RollingFileLogSink sink;
    const std::string path = dir / "c.log";
    ASSERT_TRUE(sink.configure(path, "KB", 0));
    for (int i = 0; i < 3; ++i) logText(sink, "x");
    EXPECT_FALSE(exists(path + ".1"));
    const std::string content = readFileText(path);
    EXPECT_EQ(countOccurrences(content, "Version: "), 4u);
    EXPECT_EQ(countOccurrences(content, "(roll:1) x\n"), 3u);
}

// After a second configure, lines go only to new.log, and old.log keeps the one line it had.
TEST_F(RollingFileTest, ConfigureWithANewPathLeavesTheOldFile) {
    RollingFileLogSink sink;
    ASSERT_TRUE(sink.configure(dir / "old.log", "5000KB", 2));
    logText(sink, "to old");
    ASSERT_TRUE(sink.configure(dir / "new.log", "5000KB", 2));
    logText(sink, "to new");
    EXPECT_EQ(countOccurrences(readFileText(dir / "old.log"), "(roll:1)"), 1u);
    EXPECT_EQ(countOccurrences(readFileText(dir / "old.log"), "to new"), 0u);
    EXPECT_EQ(countOccurrences(readFileText(dir / "new.log"), "to new"), 1u);
}

// The limit is 0 ("KB"), so the first line must reopen the file. The folder is gone by then, so
// the sink disables itself and does not count the line.
TEST_F(RollingFileTest, DisablesItselfWhenTheFileCannotBeReopened) {
    RollingFileLogSink sink;
    const std::string folder = dir / "logs";
    ASSERT_TRUE(std::filesystem::create_directory(folder));
    ASSERT_TRUE(sink.configure(folder + "/d.log", "KB", 2));
    std::filesystem::remove_all(folder);
    logText(sink, "lost");
    EXPECT_FALSE(sink.isEnabled());
    EXPECT_EQ(sink.getLogCount(), 0u);

    // A later configure brings it back.
    ASSERT_TRUE(std::filesystem::create_directory(folder));
    EXPECT_TRUE(sink.configure(folder + "/d.log", "5000KB", 2));
    logText(sink, "back");
    EXPECT_EQ(sink.getLogCount(), 1u);
}

// The disk fills up in the middle of a line: that line is not written at all, and the next one,
// once there is room again, stands on its own.
TEST_F(RollingFileTest, ALineCutOffByAFullDiskLeavesNothingBehind) {
    // RLIMIT_FSIZE allows the file to grow by only 10 more bytes, so the next line can only partly
    // fit. SIGXFSZ is ignored so that crossing the limit makes the write fail instead of killing
    // the process. Both are restored after the one line.
    RollingFileLogSink sink;
    const std::string path = dir / "cut.log";
    ASSERT_TRUE(sink.configure(path, "5000KB", 10));
    logText(sink, "kept");
    const std::string history = readFileText(path);

    rlimit old{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
    rlimit full = old;
    full.rlim_cur = static_cast<rlim_t>(history.size() + 10);  // room for part of the next line
    auto previous = ::signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &full), 0);
    logText(sink, "lost in the middle");
    ::setrlimit(RLIMIT_FSIZE, &old);
    ::signal(SIGXFSZ, previous);
    // No bytes of the cut-off line may remain in the file.
    EXPECT_EQ(readFileText(path), history);

    // Exactly one new line is added, and it ends in "after\n" ("after" plus the newline is 6
    // characters). The added part is one character longer than the "kept" line because "after" is
    // one character longer than "kept", so nothing else can come before it.
    logText(sink, "after");
    const std::string text = readFileText(path);
    ASSERT_EQ(text.rfind(history, 0), 0u);
    const std::string added = text.substr(history.size());
    EXPECT_EQ(std::count(added.begin(), added.end(), '\n'), 1) << added;
    EXPECT_EQ(added.find("after"), added.size() - 6) << added;
    // The same line as "kept" but for its text: nothing of the cut-off line before it.
    const std::string keptLine = history.substr(header().size());
    EXPECT_EQ(added.size(), keptLine.size() + 1) << added;
    // The cut-off line is not counted.
    EXPECT_EQ(sink.getLogCount(), 2u);
}

TEST_F(RollingFileTest, FailedWritesNeitherRollNorStopTheLog) {
    RollingFileLogSink sink;
    const std::string path = dir / "full.log";
    ASSERT_TRUE(sink.configure(path, "5000KB", 10));
    for (int i = 0; i < 5; ++i) logText(sink, "kept " + std::to_string(i));
    const std::string history = readFileText(path);

    // The file may not grow any more: every write fails as on a full disk.
    rlimit old{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
    rlimit full = old;
    // The limit equals the current size, so every one of the 20 writes fails.
    full.rlim_cur = static_cast<rlim_t>(history.size());
    auto previous = ::signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &full), 0);
    for (int i = 0; i < 20; ++i) logText(sink, "lost " + std::to_string(i));
    ::setrlimit(RLIMIT_FSIZE, &old);
    ::signal(SIGXFSZ, previous);

    // Failed writes do not roll the file, do not change it, are not counted and do not disable the
    // sink.
    EXPECT_FALSE(exists(path + ".1"));
    EXPECT_EQ(readFileText(path), history);
    EXPECT_EQ(sink.getLogCount(), 5u);
    EXPECT_TRUE(sink.isEnabled());
    // Once there is room again, the next line is written to the same file.
    logText(sink, "after");
    EXPECT_EQ(readFileText(path).rfind(history, 0), 0u);
    EXPECT_EQ(countOccurrences(readFileText(path), "after"), 1u);
    EXPECT_EQ(sink.getLogCount(), 6u);
}
