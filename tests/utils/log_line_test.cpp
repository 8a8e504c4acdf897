// The log line layout and the console sink that writes it.
#include "utils/log_line.h"

#include <gtest/gtest.h>

#include <clocale>
#include <ctime>

#include "utils/console_log_sink.h"
#include "utils/log_message.h"

namespace {

// Builds the time point from UTC fields with timegm, so the expected strings do not depend on the
// host time zone; the microseconds are added afterwards.
std::chrono::system_clock::time_point utc(int year, int month, int day, int h, int m, int s, int micros) {
    struct tm tm {};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = h;
    tm.tm_min = m;
    tm.tm_sec = s;
    return std::chrono::system_clock::from_time_t(timegm(&tm)) + std::chrono::microseconds(micros);
}

// Appends to an empty string, so the result is exactly the one formatted line.
std::string line(std::chrono::system_clock::time_point when, uint64_t thread, LogLevel level,
                 const std::string& module, int lineNo, const std::string& text) {
    std::string out;
    T::appendLogLine(out, when, thread, level, module, lineNo, text);
    return out;
}

}  // namespace

TEST(LogLine, FixedRecordLayout) {
    struct Case {
        std::chrono::system_clock::time_point when;
        uint64_t thread;
        LogLevel level;
        const char* module;
        int line;
        const char* text;
        const char* expected;
    };
    // Thread ids print as lowercase hex without padding, so zero prints as 0x0. 999999 µs gives
    // .999, so the milliseconds are truncated rather than rounded. Negative line numbers and
    // embedded newlines pass through unchanged, and level 42 prints UNKNOWN.
    const Case cases[] = {
        {utc(2023, 3, 7, 14, 3, 22, 51000), 0x7f12ab, LL_INFO, "StateManager", 981, "entering STANDBY",
         "Tue Mar 07 14:03:22.051 2023 UTC [0x7f12ab] INFO (StateManager:981) entering STANDBY\n"},
        // Milliseconds are the microseconds divided by 1000, zero-filled to three digits.
        {utc(2024, 12, 29, 0, 0, 5, 5999), 0x1, LL_ERROR, "m", 1, "x",
         "Sun Dec 29 00:00:05.005 2024 UTC [0x1] ERROR (m:1) x\n"},
        {utc(2000, 1, 1, 23, 59, 59, 999999), 0xdeadbeef, LL_TRACE, "IPC", 0, "",
         "Sat Jan 01 23:59:59.999 2000 UTC [0xdeadbeef] TRACE (IPC:0) \n"},
        {utc(2026, 7, 4, 9, 8, 7, 0), 0, LL_FATAL, "a", -3, "multi\nline",
         "Sat Jul 04 09:08:07.000 2026 UTC [0x0] FATAL (a:-3) multi\nline\n"},
        {utc(2026, 7, 4, 9, 8, 7, 0), 0, 42, "a", 2, "t", "Sat Jul 04 09:08:07.000 2026 UTC [0x0] UNKNOWN (a:2) t\n"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(line(c.when, c.thread, c.level, c.module, c.line, c.text), c.expected);
    }
}

// Sets the first locale the system accepts, formats a line, then restores the saved locale. If
// none can be set, the check still runs in the current one.
TEST(LogLine, DayAndMonthNamesDoNotFollowTheProcessLocale) {
    const char* previous = std::setlocale(LC_ALL, nullptr);
    // setlocale may overwrite the text its pointer refers to on the next call, so the name is
    // copied before the locale is changed.
    const std::string keep = previous ? previous : "C";
    // Whichever of these exists; the names must stay English.
    for (const char* name : {"de_DE.UTF-8", "fr_FR.UTF-8", "C.UTF-8"}) {
        if (std::setlocale(LC_ALL, name)) break;
    }
    EXPECT_EQ(line(utc(2023, 5, 3, 1, 2, 3, 0), 0xa, LL_WARN, "M", 7, "t"),
              "Wed May 03 01:02:03.000 2023 UTC [0xa] WARN (M:7) t\n");
    std::setlocale(LC_ALL, keep.c_str());
}

// The record's file path is set but must not appear; the line carries only the module and line
// number.
TEST(LogLine, FormatsARecordWithoutItsFileName) {
    LogMessage message;
    message.line = 12;
    message.level = LL_NOTICE;
    message.file = "/src/secret/path.cpp";
    message.module = "tTravo";
    message.text = "hello";
    message.timestamp = utc(2023, 3, 7, 14, 3, 22, 0);
    message.threadId = static_cast<pthread_t>(0xbeef);
    EXPECT_EQ(T::formatLogLine(message), "Tue Mar 07 14:03:22.000 2023 UTC [0xbeef] NOTICE (tTravo:12) hello\n");
}

// The console sink reports slot 0 and writes one formatted line per record. A nullptr record
// writes nothing and is not counted, and setLogCount overwrites the count directly.
TEST(ConsoleLogSink, WritesTheLineToStandardOutputAndCounts) {
    ConsoleLogSink sink;
    EXPECT_EQ(sink.getLogSinkIndex(), 0);
    LogMessage message;
    message.line = 3;
    message.level = LL_DEBUG;
    message.module = "c";
    message.text = "to the console";
    message.timestamp = utc(2023, 3, 7, 14, 3, 22, 0);
    message.threadId = static_cast<pthread_t>(0x10);

    testing::internal::CaptureStdout();
    sink.log(&message);
    sink.log(nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Tue Mar 07 14:03:22.000 2023 UTC [0x10] DEBUG (c:3) to the console\n");
    EXPECT_EQ(sink.getLogCount(), 1u);
    sink.setLogCount(7);
    EXPECT_EQ(sink.getLogCount(), 7u);
}
