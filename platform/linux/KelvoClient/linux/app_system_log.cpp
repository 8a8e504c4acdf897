#include "linux/app_system_log.h"

#include <syslog.h>

#include <mutex>

void writeAppSystemLog(const std::string& text) {
    static std::once_flag opened;
    std::call_once(opened, [] { ::openlog("KelvoClient", LOG_PID, LOG_USER); });
    ::syslog(LOG_NOTICE, "%s", text.c_str());
}
