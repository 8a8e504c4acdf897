// The logging call site: tests the source's level before formatting anything.
//   TLOG(logger, LL_ERROR, "Key not found : " << key);
#pragma once

#include <sstream>
#include <string>

#include "utils/log_level.h"
#include "utils/log_source.h"

// level is evaluated once. streamexpr is evaluated and formatted only when the source's level is
// at least the message's level, so any side effects in it are skipped otherwise. The do/while(0)
// makes the macro a single statement inside if/else.
#define TLOG(source, level, streamexpr)                                                  \
    do {                                                                                 \
        const LogLevel tlogLevel_ = (level);                                             \
        if ((source).getLogLevel() >= tlogLevel_) {                                      \
            std::ostringstream tlogStream_;                                              \
            tlogStream_ << streamexpr;                                                   \
            (source).log(tlogLevel_, __FILE__, __LINE__, tlogStream_.str(), true);       \
        }                                                                                \
    } while (0)
