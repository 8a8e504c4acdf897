/*
 * Implements CondVar on a monotonic pthread condition guarded by its inherited Mutex. signalled_
 * records that a wake-up is owed and pending_ how many waits may still take it, so a signal given
 * before anyone waits is not lost. The T helpers are shared with Event.
 */
#include "utils/posix/cond_variable.h"

#include <time.h>

#include <chrono>
#include <thread>

namespace T {

struct timespec wholeSecondDeadline(const struct timeval* timeout) {
    struct timespec now {};
    clock_gettime(CLOCK_MONOTONIC, &now);
    time_t seconds = timeout->tv_sec < 0 ? 0 : timeout->tv_sec;
    // {2, 500000} asks for 3 s. The deadline is now's whole second plus 3, so the wait lasts
    // between 2 and 3 s, and {0, 0} times out at once.
    if (timeout->tv_usec > 0) ++seconds;  // whole seconds only: a fraction rounds up
    struct timespec deadline {};
    deadline.tv_sec = now.tv_sec + seconds;
    deadline.tv_nsec = 0;
    return deadline;
}

int initMonotonicCond(pthread_cond_t* cond) {
    pthread_condattr_t attr;
    int rc = pthread_condattr_init(&attr);
    if (rc != 0) return rc;
    rc = pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
    if (rc == 0) rc = pthread_cond_init(cond, &attr);
    pthread_condattr_destroy(&attr);
    return rc;
}

}  // namespace T

// The destructor never runs when the constructor throws, so the condition is freed here.
CondVar::CondVar() : cond_(new pthread_cond_t) {
    const int rc = T::initMonotonicCond(cond_);
    if (rc != 0) {
        delete cond_;
        T_THROW(CondVar::Exception, rc, "CondVar init");
    }
}

CondVar::~CondVar() {
    try {
        // Wakes everyone and waits for each waiter to leave, so no thread is blocked on cond_ when
        // it is destroyed; errors are swallowed.
        broadcast();
        while (waiters_.load() != 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    } catch (...) {
    }
    pthread_cond_destroy(cond_);
    delete cond_;
}

bool CondVar::wait(struct timeval* timeout) {
    lock();
    ++waiters_;
    // A wake-up owed from before is taken without blocking.
    if (!(signalled_ && pending_ > 0)) {
        while (!signalled_) {
            int rc;
            if (timeout != nullptr) {
                const struct timespec deadline = T::wholeSecondDeadline(timeout);
                rc = pthread_cond_timedwait(cond_, native(), &deadline);
            } else {
                rc = pthread_cond_wait(cond_, native());
            }
            // A time-out or error returns without taking a wake-up, leaving the owed ones for
            // other waiters.
            if (rc != 0) {
                --waiters_;
                unlock();
                return false;
            }
        }
        --waiters_;
        if (pending_ <= 0) {
            unlock();
            return true;
        }
    } else {
        --waiters_;
    }
    // The last taker clears the flag: after a broadcast to 3 waiters pending_ is 3, and the third
    // waiter resets it.
    if (--pending_ <= 0) {
        pending_ = 0;
        signalled_ = false;
    }
    unlock();
    return true;
}

bool CondVar::signal() {
    lock();
    signalled_ = true;
    // The count is set, not added, so two signals before a wait release only one wait.
    pending_ = 1;
    const int rc = pthread_cond_signal(cond_);
    unlock();
    if (rc != 0) T_THROW(CondVar::Exception, rc, "CondVar signal");
    return true;
}

bool CondVar::broadcast() {
    lock();
    signalled_ = true;
    const int32_t waiting = waiters_.load();
    pending_ = waiting > 0 ? waiting : 1;
    const int rc = pthread_cond_broadcast(cond_);
    unlock();
    if (rc != 0) T_THROW(CondVar::Exception, rc, "CondVar broadcast");
    return true;
}
