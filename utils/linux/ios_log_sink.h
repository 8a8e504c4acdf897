// Log sink that passes records to the system log (syslog(3), ident "com.velmora.skyvane"),
// standing in for the unified system log; it takes the "ios-log" sink slot.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "utils/log_level.h"
#include "utils/log_sink.h"

class IOSLogSink : public ILogSink {
public:
    explicit IOSLogSink(const std::string& category);

    void log(LogMessage* message) override;
    uint64_t getLogCount() override { return logCount.load(); }
    void setLogCount(uint64_t count) override { logCount.store(count); }
    int getLogSinkIndex() override { return LOG_SINK_IOS; }

    const std::string& getCategory() const { return category; }

    // fault (LOG_CRIT) for FATAL and CRITICAL, error (LOG_ERR) for ALERT and ERROR,
    // debug (LOG_DEBUG) for DEBUG and TRACE, default (LOG_NOTICE) for the rest.
    static int priorityFor(LogLevel level);
    // "[0x<thread>] (<module>:<line>) <text>\n"
    static std::string formatText(const LogMessage& message);

protected:
    // Hands one text to the system log when that priority is enabled.
    virtual void write(int priority, const std::string& text);

private:
    std::string category;
    std::atomic<uint64_t> logCount{0};  // kept for the sink interface; the system log counts nothing
};
