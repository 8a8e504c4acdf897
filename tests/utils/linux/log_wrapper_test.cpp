// The log bridge of the platform code: one level and line number per call, UTF-8 text.
#include "utils/linux/log_wrapper.h"

#include <gtest/gtest.h>


#include "tests/support/file_text.h"
#include "tests/support/temp_dir.h"
#include "utils/log_init.h"

namespace {

// Each test starts a fresh rolling file in its own temporary folder, taking only LL_ERROR and
// above.
class LogWrapperTest : public ::testing::Test {
protected:
    void SetUp() override {
        LogInit::Instance(false);
        ASSERT_TRUE(LogInit::startRollingFile(dir.path, "tray.log", "500KB", 10, LL_ERROR));
        path = dir / "tray.log";
    }
    TempDir dir;
    std::string path;
};

}  // namespace

TEST_F(LogWrapperTest, OnlyLevelsTheFileTakesAreWritten) {
    LogWrapper::LOG4VM_INFO("quiet");
    LogWrapper::LOG4VM_ERROR("loud");
    const std::string content = readFileText(path);
    EXPECT_EQ(countOccurrences(content, "quiet"), 0u);
    // The line number is fixed per level inside the wrapper, 16 for error, as the next test lists
    // for every level.
    EXPECT_EQ(countOccurrences(content, " ERROR (LogWrapper:16) loud\n"), 1u) << content;
}

TEST_F(LogWrapperTest, LineNumberPerLevel) {
    // Lowers the threshold to LL_DEBUG on the same file sink so all four levels reach the file.
    ASSERT_TRUE(logCentral->configure(static_cast<ILogSink*>(rollingFileCentral.get()), LL_DEBUG));
    LogWrapper::LOG4VM_ERROR(std::string("e"));
    LogWrapper::LOG4VM_NOTICE(std::string("n"));
    LogWrapper::LOG4VM_INFO(std::string("i"));
    LogWrapper::LOG4VM_DEBUG(std::string("d"));
    // A null C string is logged as empty text after the prefix.
    LogWrapper::LOG4VM_NOTICE(static_cast<const char*>(nullptr));
    const std::string content = readFileText(path);
    for (const char* expected : {" ERROR (LogWrapper:16) e\n", " NOTICE (LogWrapper:20) n\n",
                                 " INFO (LogWrapper:24) i\n", " DEBUG (LogWrapper:28) d\n",
                                 " NOTICE (LogWrapper:20) \n"}) {
        EXPECT_EQ(countOccurrences(content, expected), 1u) << expected << "\n" << content;
    }
}

TEST_F(LogWrapperTest, NonAsciiTextIsWrittenAsItsUtf8Bytes) {
    // The bytes must reach the file unchanged, with no re-encoding.
    const std::string text = "Verbindung unterbrochen \xC3\xA9\xE2\x82\xAC \xF0\x9F\x94\x92";
    LogWrapper::LOG4VM_ERROR(text);
    EXPECT_EQ(countOccurrences(readFileText(path), "(LogWrapper:16) " + text + "\n"), 1u);
}
