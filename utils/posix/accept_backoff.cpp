/*
 * Tracks one run of failed accepts and the pause that doubles with each failure.
 */
#include "utils/posix/accept_backoff.h"

#include <algorithm>
#include <cerrno>

bool AcceptBackoff::isShortage(int error) {
    return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM;
}

bool AcceptBackoff::failed() {
    // Pauses run 100, 200, 400, 800 and 1600 ms, then stay at 2000.
    pause_ = failures_ == 0 ? kFirstPause : std::min(pause_ * 2, kLongestPause);
    return ++failures_ == 1;
}

uint64_t AcceptBackoff::succeeded() {
    uint64_t run = failures_;
    failures_ = 0;
    pause_ = std::chrono::milliseconds(0);
    return run;
}
