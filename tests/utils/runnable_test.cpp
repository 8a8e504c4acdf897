// labels: tsan
#include "utils/runnable.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "utils/posix/event.h"

namespace {

// run counts how often it was entered, then spins while the inherited running flag is set. loops
// therefore shows how many times a started thread actually ran. The destructor stops the thread so
// that a failing test does not leave it spinning.
class Worker : public Runnable {
public:
    ~Worker() override { stopThread(); }
    void run() override {
        loops.fetch_add(1);
        while (running.load()) std::this_thread::yield();
    }
    std::atomic<int> loops{0};
};

// Tries to stop itself from its own body.
class SelfStopper : public Runnable {
public:
    // Calling stopThread from inside run is expected to throw InvalidStopThreadException. The text
    // is kept and done is set so the test thread can wait for it.
    ~SelfStopper() override { stopThread(); }
    void run() override {
        try {
            stopThread();
        } catch (const Runnable::InvalidStopThreadException& e) {
            message = e.what();
        }
        done.set();
    }
    std::string message;
    Event done;
};

// A loops count of 1 after stop shows that run was entered once before stopThread returned.
TEST(Runnable, StartAndStop) {
    Worker w;
    w.startThread();
    EXPECT_TRUE(w.isRunning());
    w.stopThread();
    EXPECT_FALSE(w.isRunning());
    EXPECT_EQ(w.loops.load(), 1);
}

// Stopping a Runnable that was never started must not run the body.
TEST(Runnable, StopWithoutStartOnlyClearsTheFlag) {
    Worker w;
    w.stopThread();
    EXPECT_FALSE(w.isRunning());
    EXPECT_EQ(w.loops.load(), 0);
}

TEST(Runnable, CanStartAgainAfterAStop) {
    Worker w;
    w.startThread();
    w.stopThread();
    w.startThread();
    w.stopThread();
    EXPECT_EQ(w.loops.load(), 2);
}

TEST(Runnable, StartingTwiceWithoutAStopIsRefused) {
    Worker w;
    w.startThread();
    // A second start while running throws T::Exception and leaves the first thread to the stop
    // below.
    EXPECT_THROW(w.startThread(), T::Exception);
    w.stopThread();
}

TEST(Runnable, CannotStopSelf) {
    SelfStopper s;
    s.startThread();
    // message is written on the worker thread, so the test waits for done before reading it.
    ASSERT_TRUE(s.done.wait(nullptr));
    EXPECT_EQ(s.message, "cannot stop self");
    EXPECT_TRUE(s.isRunning());  // nothing changed
    s.stopThread();
}

// The name says the start must work whether or not the process may raise thread priority. The test
// checks only that the thread runs.
TEST(HighPriorityRunnable, StartsWithOrWithoutThePrivilege) {
    class HighWorker : public HighPriorityRunnable {
    public:
        ~HighWorker() override { stopThread(); }
        void run() override {
            while (running.load()) std::this_thread::yield();
        }
    } w;
    w.startThread();
    EXPECT_TRUE(w.isRunning());
    w.stopThread();
}

}  // namespace
