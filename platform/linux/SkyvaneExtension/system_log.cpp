/*
 * Writes each line to syslog at LOG_NOTICE through "%s", so percent signs print as they are;
 * openlog runs once.
 */
#include "platform/linux/SkyvaneExtension/system_log.h"

#include <syslog.h>

#include <mutex>

void writeSystemLog(const std::string& text) {
    static std::once_flag opened;
    std::call_once(opened, [] { ::openlog("com.velmora.skyvane", LOG_PID, LOG_DAEMON); });
    ::syslog(LOG_NOTICE, "%s", text.c_str());
}
