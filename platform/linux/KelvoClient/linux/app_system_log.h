// The application's lines for the system log (syslog(3), ident "KelvoClient", facility user).
#pragma once

#include <functional>
#include <string>

enum class AppSystemLogType { Default, Info, Error };

// Writes the text at the type's priority: default LOG_NOTICE, info LOG_INFO, error LOG_ERR.
void writeAppSystemLog(const std::string& text, AppSystemLogType type = AppSystemLogType::Default);

// Tests: where the lines go in place of syslog(3) (priority, text); empty: syslog again.
void setAppSystemLogWriter(std::function<void(int priority, const std::string& text)> writer);
