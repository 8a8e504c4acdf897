// The pooled log record handed from a LogSource to the dispatcher, and LogThreadKey, a scoped
// per-thread tag copied into every record the thread logs.
#pragma once

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <string>

#include "utils/log_level.h"

class LogMessage {
public:
    LogMessage();
    virtual ~LogMessage();

    // Empties the record for reuse, with fresh completion objects so that a producer still
    // holding the old pair is not disturbed.
    virtual void reset();

    // Marks the record delivered and wakes its producer.
    void markDone();

    int line = 0;
    int sourceIndex = -1;
    LogLevel level = LL_OFF;
    std::string file;
    std::string text;
    std::string module;
    std::shared_ptr<std::condition_variable> completion;
    std::shared_ptr<std::atomic<bool>> done;
    std::chrono::system_clock::time_point timestamp;
    std::map<std::string, std::string> threadKeys;
    pthread_t threadId = 0;
};

class LogThreadKey {
public:
    LogThreadKey(const std::string& key, const std::string& value);
    ~LogThreadKey();
    LogThreadKey(const LogThreadKey&) = delete;
    LogThreadKey& operator=(const LogThreadKey&) = delete;

    // The calling thread's value of key; empty when none.
    static std::string get(const std::string& key);
    // A copy of the calling thread's keys.
    static std::map<std::string, std::string> getKeys();
    // The calling thread's key map, or null when it has none.
    static std::shared_ptr<std::map<std::string, std::string>> current();

private:
    std::string key_;
    std::string saved_;
    std::shared_ptr<std::map<std::string, std::string>> map_;
};
