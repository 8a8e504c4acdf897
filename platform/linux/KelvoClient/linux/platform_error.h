// The error that the application's platform layers hand back: a domain, a code and a readable
// description, as the callers log them ("<domain>, <code>") or show them.
#pragma once

#include <string>

struct PlatformError {
    std::string domain;
    int code = 0;
    std::string localizedDescription;
};
