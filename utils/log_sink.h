// Interface of a log sink: writes the dispatcher's records, one at a time, on the dispatch thread.
#pragma once

#include <cstdint>

#include "utils/log_level.h"
#include "utils/log_message.h"

class ILogSink {
public:
    virtual ~ILogSink() {}
    // Lines written.
    virtual uint64_t getLogCount() = 0;
    virtual void setLogCount(uint64_t count) = 0;
    // Its fixed slot, 0..5 (see log_level.h).
    virtual int getLogSinkIndex() = 0;
    // Writes one record; called only on the dispatch thread.
    virtual void log(LogMessage* message) = 0;
};
