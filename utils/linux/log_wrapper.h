// Bridge through which platform-side code logs into the core's log channel, one call per level.
#pragma once

#include <string>

class LogWrapper {
public:
    // Each writes the UTF-8 text at its level (ERROR, NOTICE, INFO, DEBUG) and returns once
    // every sink has written it; nothing is copied when no sink takes that level.
    static void LOG4VM_ERROR(const std::string& text);
    static void LOG4VM_NOTICE(const std::string& text);
    static void LOG4VM_INFO(const std::string& text);
    static void LOG4VM_DEBUG(const std::string& text);

    // A null text is logged as an empty one.
    static void LOG4VM_ERROR(const char* text);
    static void LOG4VM_NOTICE(const char* text);
    static void LOG4VM_INFO(const char* text);
    static void LOG4VM_DEBUG(const char* text);

    // The module name that marks the bridge's lines.
    static const char* const kModule;
};
