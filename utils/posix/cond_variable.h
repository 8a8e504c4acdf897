// Counting condition that remembers a signal given while nobody waits; waits take whole seconds.
#pragma once

#include <pthread.h>
#include <sys/time.h>

#include <atomic>
#include <cstdint>

#include "utils/exception.h"
#include "utils/posix/mutex.h"

class ICondVar {
public:
    virtual ~ICondVar() {}
    // Null timeout waits without limit; otherwise whole seconds (a microsecond part rounds up).
    virtual bool wait(struct timeval* timeout) = 0;
    virtual bool signal() = 0;
    virtual bool broadcast() = 0;
};

class CondVar : public ICondVar, public Mutex {
public:
    T_EXCEPTION_CLASS(Exception);

    CondVar();
    ~CondVar() override;

    // True when woken by signal/broadcast (also one given before the wait); false on time-out or failure.
    bool wait(struct timeval* timeout) override;
    // Wakes one waiter, or the next caller of wait when nobody waits; signals do not add up.
    bool signal() override;
    // Wakes every waiter now; with none, one wake-up stays for the next wait.
    bool broadcast() override;

    // Threads now inside wait().
    int32_t waiterCount() const { return waiters_.load(); }

private:
    pthread_cond_t* cond_;
    bool signalled_ = false;
    std::atomic<int32_t> waiters_{0};
    int32_t pending_ = 0;
};

namespace T {
// Absolute monotonic deadline "now's whole seconds + seconds" for a whole-second wait.
struct timespec wholeSecondDeadline(const struct timeval* timeout);
// Initialises a condition that times its waits on the monotonic clock; returns the pthread error.
int initMonotonicCond(pthread_cond_t* cond);
}  // namespace T
