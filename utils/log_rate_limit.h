// Lets a repeated log line through at most once per period and counts the ones held back, so a
// fault that recurs for every packet cannot flood the log.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>

// The steady clock in milliseconds: the time the limits are usually given.
inline int64_t steadyClockMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

class LogRateLimit {
public:
    explicit LogRateLimit(int64_t periodMs) : periodMs_(periodMs) {}

    // True when the line may be written at nowMs; held then tells how many were held back since
    // the last one written. False counts this one as held back.
    bool admit(int64_t nowMs, uint64_t& held) {
        std::lock_guard<std::mutex> guard(mutex_);
        if (written_ && nowMs - writtenAt_ < periodMs_) {
            ++held_;
            return false;
        }
        written_ = true;
        writtenAt_ = nowMs;
        held = held_;
        held_ = 0;
        return true;
    }

private:
    std::mutex mutex_;
    const int64_t periodMs_;
    int64_t writtenAt_ = 0;
    bool written_ = false;
    uint64_t held_ = 0;
};

// What a written line ends with when `held` others were held back before it:
// " (N more WHAT not logged)", or nothing when none were.
inline std::string heldBackNote(uint64_t held, const char* what) {
    if (held == 0) return std::string();
    return " (" + std::to_string(held) + " more " + what + " not logged)";
}
