// Test helper: a thread-safe list of event texts, in the order they were added.
#pragma once

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

class EventLog {
public:
    void add(const std::string& e) {
        std::lock_guard<std::mutex> lock(mutex);
        log.push_back(e);
    }
    std::vector<std::string> events() {
        std::lock_guard<std::mutex> lock(mutex);
        return log;
    }
    size_t count(const std::string& e) {
        std::lock_guard<std::mutex> lock(mutex);
        return static_cast<size_t>(std::count(log.begin(), log.end(), e));
    }

private:
    std::mutex mutex;
    std::vector<std::string> log;
};
