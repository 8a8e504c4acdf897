// labels: tsan
// Task queue over the dispatch queues: immediate and delayed jobs, idleness, teardown, faults.
#include "utils/linux/linux_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <stdexcept>
#include <thread>

#include "tests/support/log_capture.h"

using namespace std::chrono_literals;

namespace {

constexpr auto kGenerous = 30s;  // only bounds a hang; never a timing assertion

// Runs the given function. When a counter is passed, it bumps the counter on destruction, so a
// test can tell exactly when the queue let go of its last reference to the task.
class FnTask : public TaskQueue::Task {
public:
    FnTask(std::function<void()> fn, std::atomic<int>* destroyed = nullptr) : fn_(std::move(fn)), destroyed_(destroyed) {}
    ~FnTask() override {
        if (destroyed_ != nullptr) {
            ++*destroyed_;
        }
    }
    int run() override {
        fn_();
        return 0;
    }

private:
    std::function<void()> fn_;
    std::atomic<int>* destroyed_;
};

// The same wrapper for the shared_ptr-held task kind, which carries no reference count of its own.
class SharedFnTask : public TaskQueue::TaskNoRef {
public:
    explicit SharedFnTask(std::function<void()> fn) : fn_(std::move(fn)) {}
    int run() override {
        fn_();
        return 0;
    }

private:
    std::function<void()> fn_;
};

// Wraps a function in a counted task; pass destroyed to count the task's destruction.
CountedPtr<TaskQueue::Task> task(std::function<void()> fn, std::atomic<int>* destroyed = nullptr) {
    return CountedPtr<TaskQueue::Task>(new FnTask(std::move(fn), destroyed));
}

// Job removal follows run() on the worker; wait for it without sleeping.
bool becomesIdle(TaskQueue::Queue& q) {
    const auto deadline = std::chrono::steady_clock::now() + kGenerous;
    while (!q.isIdle()) {
        // Gives up after kGenerous, so a queue that never drains fails the test instead of hanging
        // it.
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::yield();
    }
    return true;
}

// Waits until every delayed execution due within delayMs from now has fired.
void drainTimersUpTo(unsigned int delayMs) {
    std::promise<void> done;
    // Schedules a marker on the global queue 20 ms past delayMs; the margin keeps the marker
    // behind timers due at delayMs.
    Dispatch::globalQueue().after(delayMs + 20, [&] { done.set_value(); });
    // An ASSERT inside a helper only returns from the helper, and the calling test goes on.
    ASSERT_EQ(done.get_future().wait_for(kGenerous), std::future_status::ready);
}

}  // namespace

TEST(LinuxQueueTest, ImmediateJobRunsOnceAndQueueIsBusyUntilItHasFinished) {
    CountedPtr<TaskQueue::Queue> q = TaskQueue::CreateTaskQueue();
    EXPECT_TRUE(q->isIdle());
    std::promise<void> started;
    std::promise<void> gate;
    std::shared_future<void> gateF = gate.get_future().share();
    std::atomic<int> runs{0};
    // The job signals its start, then blocks on the gate so the queue can be observed while the
    // job is still inside run.
    EXPECT_TRUE(q->Enqueue(task([&] {
        ++runs;
        started.set_value();
        gateF.wait();
    }), 0));
    ASSERT_EQ(started.get_future().wait_for(kGenerous), std::future_status::ready);
    // A job that is still running counts, so the queue is not idle.
    EXPECT_FALSE(q->isIdle());
    gate.set_value();
    // Removal happens after run returns, so idleness is polled rather than checked once.
    EXPECT_TRUE(becomesIdle(*q));
    EXPECT_EQ(runs.load(), 1);
}

TEST(LinuxQueueTest, DelayedJobIsScheduledAndDoesNotRunEarly) {
    CountedPtr<TaskQueue::Queue> q = TaskQueue::CreateTaskQueue();
    std::promise<std::chrono::steady_clock::duration> ranAfter;
    const auto start = std::chrono::steady_clock::now();
    q->Enqueue(task([&] { ranAfter.set_value(std::chrono::steady_clock::now() - start); }), 150);
    // A delayed job that has only been scheduled already makes the queue busy.
    EXPECT_FALSE(q->isIdle());
    auto f = ranAfter.get_future();
    ASSERT_EQ(f.wait_for(kGenerous), std::future_status::ready);
    // Only a lower bound is checked: the job must never run before its 150 ms delay, but it may
    // run later.
    EXPECT_GE(f.get(), 150ms);
    EXPECT_TRUE(becomesIdle(*q));
}

TEST(LinuxQueueTest, CallerKeepsItsOwnReferenceToTheTask) {
    CountedPtr<TaskQueue::Queue> q = TaskQueue::CreateTaskQueue();
    std::atomic<int> destroyed{0};
    std::promise<void> ran;
    CountedPtr<TaskQueue::Task> t = task([&] { ran.set_value(); }, &destroyed);
    q->Enqueue(t, 0);
    ASSERT_EQ(ran.get_future().wait_for(kGenerous), std::future_status::ready);
    EXPECT_TRUE(becomesIdle(*q));
    // Dropping the queue after the job has finished must leave the caller's own reference
    // untouched.
    q = nullptr;
    EXPECT_EQ(destroyed.load(), 0);
    // A count of one means only t still holds the task, so the queue released the reference it
    // took.
    EXPECT_EQ(t->_getReferenceCount(), 1);
}

TEST(LinuxQueueTest, DestructionDiscardsScheduledJobsAndWaitsForRunningOnes) {
    CountedPtr<TaskQueue::Queue> q = TaskQueue::CreateTaskQueue();
    std::atomic<int> scheduledRan{0};
    std::atomic<int> scheduledDestroyed{0};
    std::atomic<bool> runningReturned{false};
    std::promise<void> started;
    std::promise<void> gate;
    std::shared_future<void> gateF = gate.get_future().share();

    // Delayed by 200 ms, so it is still pending when the queue is destroyed. It counts both its
    // runs and its own destruction.
    q->Enqueue(task([&] { ++scheduledRan; }, &scheduledDestroyed), 200);
    q->Enqueue(task([&] {
        started.set_value();
        gateF.wait();
        runningReturned = true;
    }), 0);
    ASSERT_EQ(started.get_future().wait_for(kGenerous), std::future_status::ready);

    std::promise<bool> destroyedAfterRun;
    // Drops the last queue reference on another thread, because the destructor blocks until the
    // running job returns. The thread then records whether the job had already returned at that
    // point.
    std::thread releaser([&] {
        q = nullptr;
        destroyedAfterRun.set_value(runningReturned.load());
    });
    // The scheduled job loses its task reference before the destructor waits.
    while (scheduledDestroyed.load() == 0) {
        std::this_thread::yield();
    }
    // The gate opens only after the scheduled job is gone, which shows that discarding happens
    // before the wait.
    gate.set_value();
    auto f = destroyedAfterRun.get_future();
    ASSERT_EQ(f.wait_for(kGenerous), std::future_status::ready);
    // True means the destructor did not return while the job was still running.
    EXPECT_TRUE(f.get());
    releaser.join();

    drainTimersUpTo(200);  // the discarded job's timer has come and gone
    EXPECT_EQ(scheduledRan.load(), 0);
    // The discarded task was destroyed exactly once and never ran, even after its timer's time had
    // passed.
    EXPECT_EQ(scheduledDestroyed.load(), 1);
}

TEST(LinuxQueueTest, ReleasingTheLastReferenceFromOwnTaskDoesNotDeadlock) {
    // Captures log output down to trace level so the message about the self-release can be
    // checked.
    auto capture = LogCapture::install(LL_TRACE);
    capture->clear();
    // The queue reference lives on the heap so the task itself can delete it and drop the last
    // reference.
    auto* holder = new CountedPtr<TaskQueue::Queue>(TaskQueue::CreateTaskQueue());
    std::promise<void> done;
    (*holder)->Enqueue(task([holder, &done] {
        delete holder;  // drops the last reference on a worker of this very queue
        done.set_value();
    }), 0);
    ASSERT_EQ(done.get_future().wait_for(kGenerous), std::future_status::ready);
    // Exactly one message in the task_queue_ios category is expected: the queue skips waiting for
    // the very task that released it.
    EXPECT_EQ(capture->texts("task_queue_ios"),
              std::vector<std::string>{"task queue released from one of its own tasks; not waiting for that task"});
}

TEST(LinuxQueueTest, EscapingExceptionIsCaughtAndTheJobRemoved) {
    CountedPtr<TaskQueue::Queue> q = TaskQueue::CreateTaskQueue();
    // One standard exception and one T::Exception are thrown; neither may stop the worker or leave
    // its job behind.
    q->Enqueue(task([] { throw std::runtime_error("task failed"); }), 0);
    q->Enqueue(task([] { throw T::Exception(__PRETTY_FUNCTION__, __FILE__, __LINE__, "typed failure"); }), 0);
    EXPECT_TRUE(becomesIdle(*q));
    std::promise<void> ran;
    // The queue must still run new work after both failures.
    q->Enqueue(task([&] { ran.set_value(); }), 0);
    EXPECT_EQ(ran.get_future().wait_for(kGenerous), std::future_status::ready);
}

TEST(LinuxQueueTest, JobWithoutTaskLeavesTheQueueIdle) {
    CountedPtr<TaskQueue::Queue> q = TaskQueue::CreateTaskQueue();
    // Empty task pointers of both kinds, one immediate and one delayed, are accepted and leave no
    // job behind.
    q->Enqueue(CountedPtr<TaskQueue::Task>(), 0);
    q->Enqueue(std::shared_ptr<TaskQueue::TaskNoRef>(), 10);
    EXPECT_TRUE(becomesIdle(*q));
}

TEST(LinuxQueueTest, SharedTasksRunAtOnceAndDelayed) {
    CountedPtr<TaskQueue::Queue> q = TaskQueue::CreateTaskQueue();
    std::atomic<int> runs{0};
    std::promise<void> both;
    auto t = std::make_shared<SharedFnTask>([&] {
        // The promise is set only on the second run, since setting it twice would throw.
        if (++runs == 2) {
            both.set_value();
        }
    });
    q->Enqueue(t, 0);
    // The same shared task is queued twice, once at once and once after 20 ms, and each enqueue
    // runs it.
    q->Enqueue(t, 20);
    ASSERT_EQ(both.get_future().wait_for(kGenerous), std::future_status::ready);
    EXPECT_TRUE(becomesIdle(*q));
}

TEST(LinuxQueueTest, ManyProducersAllTasksRunOnce) {
    CountedPtr<TaskQueue::Queue> q = TaskQueue::CreateTaskQueue();
    constexpr int kThreads = 4;
    constexpr int kPerThread = 200;
    std::atomic<int> runs{0};
    std::vector<std::thread> producers;
    for (int i = 0; i < kThreads; ++i) {
        producers.emplace_back([&, i] {
            for (int j = 0; j < kPerThread; ++j) {
                // About one job in three, where (i + j) % 3 == 0, gets a 1 ms delay, so immediate
                // and delayed paths mix under concurrent producers.
                q->Enqueue(task([&] { ++runs; }), (i + j) % 3 == 0 ? 1 : 0);
            }
        });
    }
    for (auto& p : producers) {
        p.join();
    }
    EXPECT_TRUE(becomesIdle(*q));
    // 4 threads times 200 jobs gives 800 runs, one for each job.
    EXPECT_EQ(runs.load(), kThreads * kPerThread);
}
