// The system log (syslog(3), ident "com.velmora.skyvane") for the lines the extension writes only there.
#pragma once

#include <string>

// Writes the text at the default type (LOG_NOTICE).
void writeSystemLog(const std::string& text);
