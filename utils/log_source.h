// A module's handle on logging: its registration with the dispatcher, its level, and log().
// As a rule one file-static object per module: static LogSource logger("Module", nullptr);
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "utils/log_level.h"

class LogDispatch;

// A source's registration record.
class LogSourceInfo {
public:
    LogSourceInfo() = default;
    virtual ~LogSourceInfo() {}

    std::string module;
    // Empty: every sink; otherwise the sinks whose names occur in it.
    std::string sinks;
    // Highest of the six sink levels; -1 when none.
    int level = LL_OFF;
    int sinkLevels[6] = {LL_OFF, LL_OFF, LL_OFF, LL_OFF, LL_OFF, LL_OFF};
};

class LogSource {
public:
    LogSource(const char* module, const char* sinks);
    virtual ~LogSource();
    LogSource(const LogSource&) = delete;
    LogSource& operator=(const LogSource&) = delete;

    // Records this source has queued.
    virtual uint64_t getLogCount();
    virtual void setLogCount(uint64_t count);
    // The source's level (highest over its sinks); registers first; -1 without a dispatcher.
    virtual LogLevel getLogLevel();
    // Queues one record. With wait, returns once every sink has written it (or the dispatcher
    // stops); on the dispatch thread itself it never waits.
    virtual void log(LogLevel level, const char* file, int line, std::string&& text, bool wait);
    // Registers with logCentral; false without a dispatcher (retried on the next call).
    virtual bool registerSource();
    virtual void setModule(const std::string& module);
    virtual void setModule(const char* module);
    virtual void setSinks(const std::string& sinks);
    virtual void setSinks(const char* sinks);

    bool isRegistered() const { return registered_.load(); }
    int getIndex() const { return index_; }
    std::string getModule();

private:
    std::atomic<bool> registered_{false};
    std::atomic<uint64_t> queued_{0};
    std::recursive_mutex mutex_;
    int index_ = -1;
    LogSourceInfo info_;
    std::shared_ptr<LogDispatch> dispatch_;
};
