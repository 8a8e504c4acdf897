// Test helper: while alive, the process may open no further descriptor (the soft limit on open
// files is lowered to the lowest free number), as when a process runs out of them.
#pragma once

#include <sys/resource.h>
#include <unistd.h>

class NoNewDescriptors {
public:
    NoNewDescriptors() {
        if (::getrlimit(RLIMIT_NOFILE, &old_) != 0) return;
        int lowestFree = ::dup(0);
        if (lowestFree < 0) return;
        ::close(lowestFree);
        rlimit none = old_;
        none.rlim_cur = static_cast<rlim_t>(lowestFree);
        active_ = ::setrlimit(RLIMIT_NOFILE, &none) == 0;
    }
    ~NoNewDescriptors() { restore(); }
    NoNewDescriptors(const NoNewDescriptors&) = delete;
    NoNewDescriptors& operator=(const NoNewDescriptors&) = delete;

    bool active() const { return active_; }
    void restore() {
        if (active_) ::setrlimit(RLIMIT_NOFILE, &old_);
        active_ = false;
    }

private:
    rlimit old_{};
    bool active_ = false;
};
