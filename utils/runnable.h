// Worker over std::thread with a running flag; run() must return soon after the flag turns false.
// Subclasses call stopThread() in their own destructors; the base destructor is a last resort.
#pragma once

#include <atomic>
#include <mutex>
#include <thread>

#include "utils/exception.h"

class Runnable {
public:
    T_EXCEPTION_CLASS(InvalidStopThreadException);

    Runnable();
    virtual ~Runnable();
    Runnable(const Runnable&) = delete;
    Runnable& operator=(const Runnable&) = delete;

    // Sets the running flag and starts a thread that calls run(). Throws std::system_error
    // "thread constructor failed" when the thread cannot be created, and T::Exception when a
    // thread is still attached.
    virtual void startThread();
    virtual void run() = 0;

    // Clears the running flag and joins the worker; on the worker itself throws "cannot stop self".
    void stopThread();

    bool isRunning() const { return running.load(); }

protected:
    std::atomic<bool> running{false};
    std::thread thread;

private:
    std::mutex threadLock_;
    std::atomic<std::thread::id> worker_{};
};

// Moves the worker to first-in-first-out scheduling after it starts (when permitted).
class HighPriorityRunnable : public Runnable {
public:
    void startThread() override;
};
