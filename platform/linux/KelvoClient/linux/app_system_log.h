// The application's lines for the system log (syslog(3), ident "KelvoClient", facility user).
#pragma once

#include <string>

// Writes the text at the default type (LOG_NOTICE).
void writeAppSystemLog(const std::string& text);
