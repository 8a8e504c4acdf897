/*
 * Formats each record as one text line and passes it to syslog at a priority chosen from the
 * record's level. The constructor opens the process's syslog connection straight away. Each record
 * then goes through log, priorityFor, formatText and write, in that order.
 */
#include "utils/linux/ios_log_sink.h"

#include <syslog.h>

#include <cstdio>

#include "utils/log_message.h"

IOSLogSink::IOSLogSink(const std::string& cat) : category(cat) {
    ::openlog("com.velmora.skyvane", LOG_PID | LOG_NDELAY, LOG_USER);
}

int IOSLogSink::priorityFor(LogLevel level) {
    switch (level) {
        case LL_FATAL:
        case LL_CRITICAL: return LOG_CRIT;
        case LL_ALERT:
        case LL_ERROR: return LOG_ERR;
        case LL_DEBUG:
        case LL_TRACE: return LOG_DEBUG;
        default: return LOG_NOTICE;
    }
}

std::string IOSLogSink::formatText(const LogMessage& message) {
    char thread[32];
    std::snprintf(thread, sizeof(thread), "[0x%llx] (",
                  static_cast<unsigned long long>(message.threadId));
    std::string text(thread);
    text += message.module;
    text += ':';
    text += std::to_string(message.line);
    text += ") ";
    text += message.text;
    text += '\n';
    return text;
}

void IOSLogSink::write(int priority, const std::string& text) {
    const int mask = ::setlogmask(0);
    // setlogmask(0) only reads the current mask and changes nothing, so a disabled priority never
    // reaches syslog at all.
    if (!(mask & LOG_MASK(priority))) return;
    ::syslog(priority, "%s", text.c_str());
}

void IOSLogSink::log(LogMessage* message) {
    if (!message) return;
    write(priorityFor(message->level), formatText(*message));
}
