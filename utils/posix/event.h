// Auto-reset event: one set() releases one wait(); waits take whole seconds.
#pragma once

#include <pthread.h>
#include <sys/time.h>

#include <atomic>
#include <cstdint>

#include "utils/exception.h"
#include "utils/posix/mutex.h"

class Event {
public:
    T_EXCEPTION_CLASS(Exception);

    Event();
    ~Event();
    Event(const Event&) = delete;
    Event& operator=(const Event&) = delete;

    // Sets the event; nothing happens when it is already set.
    void set();
    // Waits until set, then resets it. Null timeout waits without limit; otherwise whole seconds.
    // True when the event was taken, false on time-out or failure.
    bool wait(struct timeval* timeout);

    // Threads now inside wait().
    int32_t waiterCount() const { return waiters_.load(); }

private:
    class Lock : public Mutex {
    public:
        pthread_mutex_t* handle() { return native(); }
    };

    pthread_cond_t* cond_;
    bool signalled_ = false;
    std::atomic<int32_t> waiters_{0};
    Lock lock_;
};
