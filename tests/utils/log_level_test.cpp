/*
 * Checks the conversions between level names and numbers, and the sink-name helpers.
 * StringToLogLevel matches whole names in any case, LogLevelToString covers -1 to 8 and reports
 * UNKNOWN outside that range, and LogSinkListSelects decides whether a comma list names a sink
 * index.
 */
#include "utils/log_level.h"

#include <gtest/gtest.h>

namespace {

TEST(LogLevel, NamesToLevels) {
    struct Case {
        const char* text;
        LogLevel level;
    };
    // "Information" also maps to 6, but "warning", a leading space, digits and the empty string
    // all give -1, the same as "off".
    for (const Case& c : {Case{"off", -1}, Case{"FATAL", 0}, Case{"alert", 1}, Case{"Critical", 2}, Case{"error", 3},
                          Case{"WARN", 4}, Case{"notice", 5}, Case{"info", 6}, Case{"Information", 6},
                          Case{"debug", 7}, Case{"TRACE", 8}, Case{"warning", -1}, Case{"", -1}, Case{" info", -1},
                          Case{"7", -1}}) {
        EXPECT_EQ(StringToLogLevel(c.text), c.level) << '"' << c.text << '"';
    }
}

TEST(LogLevel, LevelsToNames) {
    const char* names[] = {"OFF", "FATAL", "ALERT", "CRITICAL", "ERROR", "WARN", "NOTICE", "INFO", "DEBUG", "TRACE"};
    for (int level = -1; level <= 8; ++level) EXPECT_EQ(LogLevelToString(level), names[level + 1]);
    EXPECT_EQ(LogLevelToString(9), "UNKNOWN");
    EXPECT_EQ(LogLevelToString(-2), "UNKNOWN");
}

TEST(LogLevel, SinkNamesAndLists) {
    const char* names[] = {"console", "rolling-file", "gelf", "syslog", "android-log", "ios-log"};
    for (int i = 0; i < kLogSinkCount; ++i) EXPECT_STREQ(LogSinkName(i), names[i]);
    EXPECT_STREQ(LogSinkName(6), "");
    // An empty list selects every sink. An index past the named sinks is never selected.
    for (int i = 0; i < kLogSinkCount; ++i) EXPECT_TRUE(LogSinkListSelects("", i));
    const std::string list = "console,rolling-file";
    EXPECT_TRUE(LogSinkListSelects(list, LOG_SINK_CONSOLE));
    EXPECT_TRUE(LogSinkListSelects(list, LOG_SINK_ROLLING_FILE));
    EXPECT_FALSE(LogSinkListSelects(list, LOG_SINK_SYSLOG));
    EXPECT_FALSE(LogSinkListSelects(list, 7));
}

}  // namespace
