/*
 * Renders one log record as a single text line. formatLogLine reserves room and passes the
 * record's fields to appendLogLine, which writes a UTC timestamp with fixed English names, the
 * thread id in hex, the level name, and module:line before the text.
 */
#include "utils/log_line.h"

#include <cstdio>
#include <ctime>

#include "utils/log_message.h"

namespace T {

namespace {

const char* const kDays[7] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
const char* const kMonths[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

}  // namespace

void appendLogLine(std::string& out, std::chrono::system_clock::time_point when, uint64_t threadId,
                   LogLevel level, const std::string& module, int line, const std::string& text) {
    using namespace std::chrono;
    const auto sinceEpoch = duration_cast<microseconds>(when.time_since_epoch());
    auto seconds = duration_cast<std::chrono::seconds>(sinceEpoch);
    auto micros = sinceEpoch - duration_cast<microseconds>(seconds);
    // duration_cast truncates toward zero, so -1.5 s splits into -1 s and -500000 us; borrowing
    // one second gives -2 s and 500000 us, which gmtime_r and the millisecond field can use.
    if (micros.count() < 0) {  // before 1970: keep the fraction positive
        seconds -= std::chrono::seconds(1);
        micros += std::chrono::seconds(1);
    }
    const time_t t = static_cast<time_t>(seconds.count());
    struct tm tm {};
    gmtime_r(&t, &tm);

    char head[128];
    // Milliseconds are micros / 1000, so 51999 us prints as 051. The folds on tm_wday and tm_mon
    // keep each table index inside 0..6 and 0..11.
    const int n = std::snprintf(head, sizeof(head), "%s %s %02d %02d:%02d:%02d.%03d %d UTC [0x%llx] ",
                                kDays[(tm.tm_wday % 7 + 7) % 7], kMonths[(tm.tm_mon % 12 + 12) % 12],
                                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                                static_cast<int>(micros.count() / 1000), tm.tm_year + 1900,
                                static_cast<unsigned long long>(threadId));
    // snprintf returns the length it wanted, which can exceed the buffer, so the append is clipped
    // to the 127 characters actually written.
    if (n > 0) out.append(head, static_cast<size_t>(n) < sizeof(head) ? n : sizeof(head) - 1);
    out += LogLevelToString(level);
    out += " (";
    out += module;
    out += ':';
    out += std::to_string(line);
    out += ") ";
    out += text;
    out += '\n';
}

std::string formatLogLine(const LogMessage& message) {
    std::string out;
    out.reserve(96 + message.module.size() + message.text.size());
    appendLogLine(out, message.timestamp, static_cast<uint64_t>(message.threadId), message.level,
                  message.module, message.line, message.text);
    return out;
}

}  // namespace T
