/*
 * Converts between level numbers and their names, and maps sink indexes to the fixed names used by
 * rule keys and by source sink lists.
 */
#include "utils/log_level.h"

#include "utils/ttypes.h"

namespace {

const char* const kLevelNames[] = {"OFF", "FATAL", "ALERT", "CRITICAL", "ERROR",
                                   "WARN", "NOTICE", "INFO", "DEBUG", "TRACE"};

const char* const kSinkNames[kLogSinkCount] = {"console", "rolling-file", "gelf",
                                                "syslog", "android-log", "ios-log"};

}  // namespace

std::string LogLevelToString(LogLevel level) {
    if (level < LL_OFF || level > LL_TRACE) return "UNKNOWN";
    // The table starts at LL_OFF, so the index is shifted by one: -1 gives "OFF" at index 0 and 8
    // gives "TRACE" at index 9.
    return kLevelNames[level + 1];
}

LogLevel StringToLogLevel(const std::string& text) {
    const std::string s = T::tolower(text);
    if (s == "off") return LL_OFF;
    if (s == "trace") return LL_TRACE;
    if (s == "debug") return LL_DEBUG;
    if (s == "info" || s == "information") return LL_INFO;
    if (s == "notice") return LL_NOTICE;
    if (s == "warn") return LL_WARN;
    if (s == "error") return LL_ERROR;
    if (s == "critical") return LL_CRITICAL;
    if (s == "alert") return LL_ALERT;
    if (s == "fatal") return LL_FATAL;
    return LL_OFF;
}

const char* LogSinkName(int index) {
    if (index < 0 || index >= kLogSinkCount) return "";
    return kSinkNames[index];
}

bool LogSinkListSelects(const std::string& sinkList, int index) {
    if (sinkList.empty()) return true;
    if (index < 0 || index >= kLogSinkCount) return false;
    // This is a plain substring test: "console,syslog" selects indexes 0 and 3, wherever the names
    // appear in the text.
    return sinkList.find(kSinkNames[index]) != std::string::npos;
}
