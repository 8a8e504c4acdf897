/*
 * Sends application lines to syslog at the priority of their type, unless a writer set through
 * setAppSystemLogWriter takes them instead. The writer is swapped under a mutex, and syslog is
 * opened once on first use.
 */
#include "linux/app_system_log.h"

#include <syslog.h>

#include <mutex>

namespace {

std::mutex writerMutex;
std::function<void(int, const std::string&)> writerOverride;

int priorityOf(AppSystemLogType type) {
    switch (type) {
    case AppSystemLogType::Info:
        return LOG_INFO;
    case AppSystemLogType::Error:
        return LOG_ERR;
    case AppSystemLogType::Default:
        break;
    }
    return LOG_NOTICE;
}

}  // namespace

void writeAppSystemLog(const std::string& text, AppSystemLogType type) {
    const int priority = priorityOf(type);
    std::function<void(int, const std::string&)> writer;
    {
        std::lock_guard<std::mutex> hold(writerMutex);
        // The writer is copied out and called after the lock is released, so it may log again or
        // replace itself without deadlocking.
        writer = writerOverride;
    }
    if (writer) {
        writer(priority, text);
        return;
    }
    static std::once_flag opened;
    std::call_once(opened, [] { ::openlog("KelvoClient", LOG_PID, LOG_USER); });
    ::syslog(priority, "%s", text.c_str());
}

void setAppSystemLogWriter(std::function<void(int priority, const std::string& text)> writer) {
    std::lock_guard<std::mutex> hold(writerMutex);
    writerOverride = std::move(writer);
}
