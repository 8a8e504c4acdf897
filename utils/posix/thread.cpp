#include "utils/posix/thread.h"

#include <sched.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "utils/log.h"

// Made on first use: a thread may be started during another unit's static initialisation (the
// application creates its log dispatcher then).
static LogSource& threadLogger() {
    static LogSource source("thread", nullptr);
    return source;
}

Thread::Thread(const char* name) : threadId(new pthread_t()), name(name != nullptr ? name : "") {}

Thread::~Thread() {
    // Last resort only: a subclass must have stopped and joined its thread in its own
    // destructor, because run() may still use the subclass's members.
    try {
        if (running.load() != 0 || created_.load()) {
            requestStop();
            Thread::wait();
        }
    } catch (...) {
        std::fputs("Thread destructor failed to join its thread\n", stderr);
        std::abort();
    }
    delete threadId;
}

void* Thread::entry(void* self) {
    Thread* thread = static_cast<Thread*>(self);
    thread->self_.store(pthread_self());
    thread->running.exchange(1);
    thread->started.signal();
    void* result = nullptr;
    try {
        result = thread->run();
    } catch (const T::Exception& e) {
        TLOG(threadLogger(), LL_FATAL, "Thread " << thread->name << " ended by exception:\n" << e.toString());
    } catch (const std::exception& e) {
        TLOG(threadLogger(), LL_FATAL, "Thread " << thread->name << " ended by exception " << T::demangle(typeid(e).name())
                                         << ": " << e.what());
    }
    thread->Thread::stop();
    return result;
}

bool Thread::isSelf() const {
    // Not gated on created_: the body can ask before its creator has set that flag. self_ is
    // written by the thread itself and cleared once it has been joined.
    const pthread_t self = self_.load();
    return self != 0 && pthread_equal(self, pthread_self());
}

void Thread::start() {
    if (running.load() != 0) T_THROW(Thread::Exception, "Thread already running");
    startThread();
}

void Thread::requestStop() {
    stopRequest.exchange(1);
    wakeCondition.signal();
}

void Thread::joinIfCreated() {
    std::lock_guard<std::mutex> guard(joinLock_);
    if (!created_.load()) return;
    const int rc = pthread_join(*threadId, nullptr);
    if (rc != 0 && rc != ESRCH) T_THROW(Thread::Exception, rc, "Thread wait (join)");
    created_.store(false);
    self_.store(0);
}

int Thread::createThread(const pthread_attr_t* attr) {
    if (running.load() != 0) T_THROW(Thread::Exception, "Thread already running");
    // A body that has ended must still be joined before its identifier is reused.
    joinIfCreated();
    // Cleared before creation, so a stop requested right after start is never lost.
    stopRequest.exchange(0);
    std::lock_guard<std::mutex> guard(joinLock_);
    self_.store(0);
    // Running from here on: a second start before the body has begun is refused, never joined.
    running.store(1);
    const int rc = pthread_create(threadId, attr, &Thread::entry, this);
    if (rc == 0)
        created_.store(true);
    else
        running.store(0);
    return rc;
}

void Thread::startThread() {
    const int rc = createThread(nullptr);
    if (rc != 0) T_THROW(Thread::Exception, rc, "Thread creation");
}

void Thread::wait() {
    if (!isSelf()) {
        joinIfCreated();
        return;
    }
    while (running.load() != 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

bool Thread::isRunning() { return running.load() == 1; }

void Thread::stop() { running.exchange(0); }

HighPriorityThread::HighPriorityThread(const char* name) : Thread(name) {}

void HighPriorityThread::startThread() {
    if (running.load() != 0) T_THROW(Thread::Exception, "Thread already running");
    pthread_attr_t attr;
    int rc = pthread_attr_init(&attr);
    if (rc != 0) T_THROW(Thread::Exception, rc, "Thread creation");
    struct sched_param param {};
    param.sched_priority = 50;
    pthread_attr_setinheritsched(&attr, PTHREAD_EXPLICIT_SCHED);
    pthread_attr_setschedpolicy(&attr, SCHED_RR);
    rc = pthread_attr_setschedparam(&attr, &param);
    if (rc != 0) {
        pthread_attr_destroy(&attr);
        T_THROW(Thread::Exception, rc, "Thread Sched creation");
    }
    rc = pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_JOINABLE);
    if (rc != 0) {
        pthread_attr_destroy(&attr);
        T_THROW(Thread::Exception, rc, "Thread detached state");
    }
    rc = createThread(&attr);
    pthread_attr_destroy(&attr);
    if (rc == 0) {
        elevated_.store(true);
        return;
    }
    if (rc == EPERM) {
        // Without the privilege to raise the policy, run at normal priority: the log
        // dispatcher is such a thread and must not stop working.
        elevated_.store(false);
        rc = createThread(nullptr);
        if (rc == 0) {
            TLOG(threadLogger(), LL_WARN, "Round-robin scheduling refused for thread " << name
                                      << ", running at normal priority");
            return;
        }
    }
    T_THROW(Thread::Exception, rc, "Thread creation");
}
