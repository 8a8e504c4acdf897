// Log sink that writes formatted lines to standard output.
#pragma once

#include <atomic>
#include <cstdint>

#include "utils/log_sink.h"

class ConsoleLogSink : public ILogSink {
public:
    ConsoleLogSink() = default;

    void log(LogMessage* message) override;
    uint64_t getLogCount() override { return logCount.load(); }
    void setLogCount(uint64_t count) override { logCount.store(count); }
    int getLogSinkIndex() override { return LOG_SINK_CONSOLE; }

private:
    // Atomic, so reads and resets through getLogCount and setLogCount do not race with the
    // increment in log; only non-null messages are counted.
    std::atomic<uint64_t> logCount{0};
};
