/*
 * Implements Event, an auto-reset flag. set raises signalled_ and wakes one waiter, and the wait
 * that returns lowers it again, so each set releases one wait.
 */
#include "utils/posix/event.h"

#include <chrono>
#include <thread>

#include "utils/posix/cond_variable.h"

Event::Event() : cond_(new pthread_cond_t) {
    const int rc = T::initMonotonicCond(cond_);
    if (rc != 0) {
        delete cond_;
        T_THROW(Event::Exception, rc, "CondVar init");
    }
}

Event::~Event() {
    try {
        set();
        // Each released waiter clears the flag, so the flag is set again until every waiter has
        // left.
        while (waiters_.load() != 0) {
            lock_.lock();
            const bool clear = !signalled_;
            lock_.unlock();
            if (clear) set();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    } catch (...) {
    }
    pthread_cond_destroy(cond_);
    delete cond_;
}

void Event::set() {
    lock_.lock();
    // A set while the flag is already raised changes nothing, so sets do not add up.
    if (signalled_) {
        lock_.unlock();
        return;
    }
    signalled_ = true;
    const int rc = pthread_cond_signal(cond_);
    lock_.unlock();
    if (rc != 0) T_THROW(Event::Exception, rc, "CondVar signal");
}

bool Event::wait(struct timeval* timeout) {
    lock_.lock();
    ++waiters_;
    while (!signalled_) {
        int rc;
        if (timeout != nullptr) {
            const struct timespec deadline = T::wholeSecondDeadline(timeout);
            rc = pthread_cond_timedwait(cond_, lock_.handle(), &deadline);
        } else {
            rc = pthread_cond_wait(cond_, lock_.handle());
        }
        if (rc != 0) {
            --waiters_;
            lock_.unlock();
            return false;
        }
    }
    --waiters_;
    signalled_ = false;
    lock_.unlock();
    return true;
}
