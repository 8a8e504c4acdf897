#include "utils/posix/mutex.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include <unistd.h>

namespace {

// The calling thread's kernel id, asked once per thread; a forked child asks again.
thread_local pid_t cachedTid = 0;

pid_t callerTid() {
    if (cachedTid == 0) {
        static const bool resetInChild = pthread_atfork(nullptr, nullptr, [] { cachedTid = 0; }) == 0;
        (void)resetInChild;
        cachedTid = gettid();
    }
    return cachedTid;
}

} // namespace

Mutex::Mutex() : mutex_(new pthread_mutex_t) {
    pthread_mutexattr_t attr;
    int rc = pthread_mutexattr_init(&attr);
    if (rc != 0) {
        delete mutex_;
        T_THROW(Mutex::Exception, rc, "pthread_mutexattr_init()");
    }
    rc = pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
    if (rc != 0) {
        pthread_mutexattr_destroy(&attr);
        delete mutex_;
        T_THROW(Mutex::Exception, rc, "pthread_mutexattr_settype()");
    }
    rc = pthread_mutex_init(mutex_, &attr);
    if (rc != 0) {
        pthread_mutexattr_destroy(&attr);
        delete mutex_;
        T_THROW(Mutex::Exception, rc, "pthread_mutex_init()");
    }
    rc = pthread_mutexattr_destroy(&attr);
    if (rc != 0) {
        pthread_mutex_destroy(mutex_);
        delete mutex_;
        T_THROW(Mutex::Exception, rc, "pthread_mutexattr_destroy()");
    }
}

Mutex::~Mutex() {
    // Held once by the destroying thread: release it first.
    if (heldByCaller()) pthread_mutex_unlock(mutex_);
    // Held by another thread: wait for that holder, then destroy. A thread that destroys a
    // lock it holds more than once is a programming error and ends the process.
    for (int round = 0;; ++round) {
        if (pthread_mutex_trylock(mutex_) != 0) {
            if (pthread_mutex_lock(mutex_) != 0) break;
        }
        pthread_mutex_unlock(mutex_);
        if (pthread_mutex_destroy(mutex_) != EBUSY) break;
        if (round > 64) {
            std::fputs("Mutex destroyed while held\n", stderr);
            std::abort();
        }
    }
    delete mutex_;
}

bool Mutex::lock() {
    const int rc = pthread_mutex_lock(mutex_);
    if (rc != 0) T_THROW(Mutex::Exception, rc, "pthread_mutex_lock()");
    return true;
}

bool Mutex::heldByCaller() const { return mutex_->__data.__owner == callerTid(); }

bool Mutex::unlock() {
    // Not held by the caller: the platform would answer not-permitted; answer it without the call.
    if (!heldByCaller()) return false;
    const int rc = pthread_mutex_unlock(mutex_);
    if (rc == 0) return true;
    if (rc == EPERM) return false;
    T_THROW(Mutex::Exception, rc, "pthread_mutex_unlock()");
}

bool Mutex::tryLock() {
    const int rc = pthread_mutex_trylock(mutex_);
    if (rc == 0) return true;
    if (rc == EBUSY) return false;
    T_THROW(Mutex::Exception, rc, "pthread_mutex_trylock()");
}
