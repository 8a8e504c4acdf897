// Pacing for accept loops that run short of descriptors or memory: the listener stays readable,
// so without a pause the loop would spin and log on every pass.
#pragma once

#include <chrono>
#include <cstdint>

class AcceptBackoff {
public:
    static constexpr std::chrono::milliseconds kFirstPause{100};
    static constexpr std::chrono::milliseconds kLongestPause{2000};

    // True for the errors of accept that only time can mend (EMFILE, ENFILE, ENOBUFS, ENOMEM).
    static bool isShortage(int error);

    // Records a failed accept; true when it is the first of a run (the one worth logging).
    bool failed();
    // The pause before the next try: doubles with each failure of the run, up to kLongestPause.
    std::chrono::milliseconds pause() const { return pause_; }
    // Records a successful accept; the number of failures of the run it ends (0 when none).
    uint64_t succeeded();

private:
    uint64_t failures_ = 0;
    std::chrono::milliseconds pause_{0};
};
