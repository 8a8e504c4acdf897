// Thread object over POSIX threads with a start protocol and a stop request, and its
// high-priority (round-robin) variant.
//
// Protocol: a starter calls start() and, when it needs the body under way, waits on
// `started` (5 s). A stopper sets the stop request, signals `wakeCondition`, and calls wait().
// Subclasses stop and join in their own destructors; the base destructor is a last resort.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "utils/exception.h"
#include "utils/posix/cond_variable.h"

class Thread {
public:
    T_EXCEPTION_CLASS(Exception);

    explicit Thread(const char* name);
    virtual ~Thread();
    Thread(const Thread&) = delete;
    Thread& operator=(const Thread&) = delete;

    // Joins the thread (also one whose body has ended). On the thread itself, returns once
    // another thread has called stop().
    virtual void wait();
    // The body; its result is the thread's exit value.
    virtual void* run() = 0;
    // True while the body runs.
    virtual bool isRunning();
    // Marks the body as ended (running flag 0).
    virtual void stop();
    // Creates the thread; throws "Thread already running" when it runs.
    virtual void startThread();

    // Throws "Thread already running" when it runs; otherwise startThread().
    void start();

    // Asks the body to return: stop request 1, wake condition signalled.
    void requestStop();
    bool isStopRequested() const { return stopRequest.load() == 1; }
    const std::string& getName() const { return name; }
    // True when called on this object's thread.
    bool isSelf() const;

protected:
    // Creates the thread with the given attributes (null: defaults) after joining an ended one.
    // Returns the pthread error (0 on success).
    int createThread(const pthread_attr_t* attr);

    pthread_t* threadId;
    std::atomic<int32_t> running{0};
    std::atomic<int32_t> stopRequest{0};
    CondVar started;
    std::string name;
    CondVar wakeCondition;

private:
    static void* entry(void* self);
    void joinIfCreated();

    std::mutex joinLock_;
    std::atomic<bool> created_{false};
    std::atomic<pthread_t> self_{0};
};

// Asks for round-robin scheduling at priority 50; when that is refused (no privilege) it
// logs and runs at normal priority.
class HighPriorityThread : public Thread {
public:
    explicit HighPriorityThread(const char* name);
    void startThread() override;
    // True when the thread got the elevated policy.
    bool isElevated() const { return elevated_.load(); }

private:
    std::atomic<bool> elevated_{false};
};
