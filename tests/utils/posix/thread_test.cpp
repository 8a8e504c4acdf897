// labels: tsan
#include "utils/posix/thread.h"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>

namespace {

// Sleeps on the wake condition until a stop is requested; stops and joins in its destructor.
template <class Base>
class SleeperOn : public Base {
public:
    explicit SleeperOn(const char* name = "sleeper") : Base(name) {}
    ~SleeperOn() override {
        this->requestStop();
        this->wait();
    }
    void* run() override {
        runs.fetch_add(1);
        while (!this->isStopRequested()) {
            timeval t{1, 0};
            this->wakeCondition.wait(&t);
        }
        return nullptr;
    }
    bool startAndWait() {
        this->start();
        timeval t{5, 0};
        return this->started.wait(&t);
    }
    std::atomic<int> runs{0};
};

// Aliases, not subclasses: the class whose destructor joins must be the most derived, or the
// thread's virtual run() would race the destructor's vptr update.
using Sleeper = SleeperOn<Thread>;
using HighSleeper = SleeperOn<HighPriorityThread>;

// Returns at once.
class Quick : public Thread {
public:
    Quick() : Thread(nullptr) {}
    ~Quick() override { wait(); }
    void* run() override {
        runs.fetch_add(1);
        return nullptr;
    }
    std::atomic<int> runs{0};
};

TEST(Thread, StartRunsTheBodyAndStopJoins) {
    Sleeper t;
    EXPECT_EQ(t.getName(), "sleeper");
    ASSERT_TRUE(t.startAndWait());
    EXPECT_TRUE(t.isRunning());
    t.requestStop();
    t.wait();
    EXPECT_FALSE(t.isRunning());
    EXPECT_EQ(t.runs.load(), 1);
}

TEST(Thread, StartWhileRunningThrows) {
    Sleeper t;
    ASSERT_TRUE(t.startAndWait());
    try {
        t.start();
        FAIL() << "no exception";
    } catch (const Thread::Exception& e) {
        EXPECT_STREQ(e.what(), "Thread already running");
    }
    EXPECT_THROW(t.startThread(), Thread::Exception);
}

TEST(Thread, ASecondStartRightAfterTheFirstThrowsBeforeTheBodyBegins) {
    // Before the fix the second start joined the live thread (the body not yet begun) and hung.
    for (int i = 0; i < 200; ++i) {
        Sleeper t;
        t.start();
        EXPECT_THROW(t.start(), Thread::Exception);
        EXPECT_TRUE(t.isRunning());
    }
}

TEST(Thread, WaitOnANeverStartedThreadReturns) {
    Sleeper t;
    t.wait();
    EXPECT_FALSE(t.isRunning());
}

TEST(Thread, AnEndedThreadIsJoinedAndCanStartAgain) {
    Quick t;
    for (int i = 0; i < 3; ++i) {
        t.start();
        t.wait();  // joins even when the body has already ended
        EXPECT_FALSE(t.isRunning());
    }
    EXPECT_EQ(t.runs.load(), 3);
}

TEST(Thread, StartWithoutWaitStillJoinsEveryRun) {
    // Starting again without an explicit wait joins the ended body first.
    Quick t;
    t.start();
    while (t.runs.load() < 1) std::this_thread::yield();
    while (t.isRunning()) std::this_thread::yield();
    t.start();
    t.wait();
    EXPECT_EQ(t.runs.load(), 2);
}

TEST(Thread, AStopRequestedBeforeARestartIsCleared) {
    Sleeper t;
    ASSERT_TRUE(t.startAndWait());
    t.requestStop();
    t.wait();
    EXPECT_TRUE(t.isStopRequested());
    ASSERT_TRUE(t.startAndWait());
    EXPECT_FALSE(t.isStopRequested());
    EXPECT_TRUE(t.isRunning());
}

TEST(Thread, AnExceptionFromTheBodyEndsOnlyTheThread) {
    class Thrower : public Thread {
    public:
        Thrower() : Thread("thrower") {}
        ~Thrower() override { wait(); }
        void* run() override { T_THROW(T::Exception, "body failed"); }
    } t;
    t.start();
    t.wait();
    EXPECT_FALSE(t.isRunning());
}

TEST(HighPriorityThread, RunsWithOrWithoutThePrivilege) {
    HighSleeper t("high");
    ASSERT_TRUE(t.startAndWait());
    EXPECT_TRUE(t.isRunning());
    if (!t.isElevated()) GTEST_LOG_(INFO) << "round-robin refused here; ran at normal priority";
}

TEST(HighPriorityThread, FallsBackToNormalPriorityWhenRefused) {
    // In a child without the privilege (an unprivileged user, no real-time allowance) the
    // thread must still start.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        struct rlimit none = {0, 0};
        setrlimit(RLIMIT_RTPRIO, &none);
        if (getuid() == 0 && setuid(65534) != 0) _exit(3);
        int code = 0;
        {
            HighSleeper t("high");
            if (!t.startAndWait() || !t.isRunning()) code = 1;
            else if (t.isElevated()) code = 2;
        }
        _exit(code);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 2 || WEXITSTATUS(status) == 3) GTEST_SKIP() << "could not drop the privilege here";
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
