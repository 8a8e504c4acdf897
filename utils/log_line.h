// The text layout of one log line, shared by the console and rolling-file sinks.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "utils/log_level.h"

class LogMessage;

namespace T {

// Appends "Tue Mar 07 14:03:22.051 2023 UTC [0x7f..] INFO (Module:981) text\n" (UTC, English
// day and month names whatever the process locale).
void appendLogLine(std::string& out, std::chrono::system_clock::time_point when, uint64_t threadId,
                   LogLevel level, const std::string& module, int line, const std::string& text);

// The line for one record.
std::string formatLogLine(const LogMessage& message);

}  // namespace T
