/*
 * Sends every LogWrapper level into one file-static LogSource named by kModule. The forward
 * overloads bring both string forms down to a pointer and a length.
 */
#include "utils/linux/log_wrapper.h"

#include <cstring>

#include "utils/log_source.h"

const char* const LogWrapper::kModule = "LogWrapper";

static LogSource logger(LogWrapper::kModule, nullptr);

namespace {

void forward(LogLevel level, int line, const char* text, size_t length) {
    // The level test comes before the copy, so a text the source would drop costs no allocation.
    if (logger.getLogLevel() < level) return;
    std::string copy(text, length);
    // __FILE__ marks every record with this file, not with the platform-side caller.
    logger.log(level, __FILE__, line, std::move(copy), true);
}

void forward(LogLevel level, int line, const std::string& text) { forward(level, line, text.data(), text.size()); }

void forward(LogLevel level, int line, const char* text) {
    // strlen is called only for a non-null text; a null text goes through as "" with length 0.
    forward(level, line, text ? text : "", text ? std::strlen(text) : 0);
}

}  // namespace

void LogWrapper::LOG4VM_ERROR(const std::string& text) { forward(LL_ERROR, 16, text); }
void LogWrapper::LOG4VM_NOTICE(const std::string& text) { forward(LL_NOTICE, 20, text); }
void LogWrapper::LOG4VM_INFO(const std::string& text) { forward(LL_INFO, 24, text); }
void LogWrapper::LOG4VM_DEBUG(const std::string& text) { forward(LL_DEBUG, 28, text); }

void LogWrapper::LOG4VM_ERROR(const char* text) { forward(LL_ERROR, 16, text); }
void LogWrapper::LOG4VM_NOTICE(const char* text) { forward(LL_NOTICE, 20, text); }
void LogWrapper::LOG4VM_INFO(const char* text) { forward(LL_INFO, 24, text); }
void LogWrapper::LOG4VM_DEBUG(const char* text) { forward(LL_DEBUG, 28, text); }
