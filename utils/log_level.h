// Log levels, their names, and the fixed table of the six sink indexes.
#pragma once

#include <string>

typedef int LogLevel;

// Named LL_* so that they do not clash with syslog.h's LOG_* macros.
enum : int {
    LL_OFF = -1,
    LL_FATAL = 0,
    LL_ALERT = 1,
    LL_CRITICAL = 2,
    LL_ERROR = 3,
    LL_WARN = 4,
    LL_NOTICE = 5,
    LL_INFO = 6,
    LL_DEBUG = 7,
    LL_TRACE = 8,
};

// "OFF" .. "TRACE"; "UNKNOWN" outside -1..8.
std::string LogLevelToString(LogLevel level);

// Case-insensitive level name to level; -1 for anything unknown ("warning" included).
LogLevel StringToLogLevel(const std::string& text);

// Sink slots of the dispatcher: console 0, rolling-file 1, gelf 2, syslog 3, android-log 4, ios-log 5.
constexpr int kLogSinkCount = 6;
enum : int {
    LOG_SINK_CONSOLE = 0,
    LOG_SINK_ROLLING_FILE = 1,
    LOG_SINK_GELF = 2,
    LOG_SINK_SYSLOG = 3,
    LOG_SINK_ANDROID = 4,
    LOG_SINK_IOS = 5,
};

// The fixed name of a sink index ("console", "rolling-file", ...); empty outside 0..5.
const char* LogSinkName(int index);

// True when a source's sink list selects the sink: an empty list selects every sink, otherwise the
// sink's name must occur anywhere in the list.
bool LogSinkListSelects(const std::string& sinkList, int index);
