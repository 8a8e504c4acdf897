// Recursive lock over a POSIX mutex; also usable with std::lock_guard / std::unique_lock.
#pragma once

#include <pthread.h>

#include "utils/exception.h"

class Mutex {
public:
    T_EXCEPTION_CLASS(Exception);

    Mutex();
    ~Mutex();
    Mutex(const Mutex&) = delete;
    Mutex& operator=(const Mutex&) = delete;

    // True; throws on failure.
    bool lock();
    // False when the calling thread does not hold the lock.
    bool unlock();
    // False when another thread holds the lock.
    bool tryLock();
    bool try_lock() { return tryLock(); }

protected:
    pthread_mutex_t* native() { return mutex_; }
    // True when the calling thread holds the lock (glibc records the owner's thread id).
    bool heldByCaller() const;

private:
    pthread_mutex_t* mutex_;
};
