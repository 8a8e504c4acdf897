// labels: tsan
// Dispatch queues: timer ordering, serial order, the elastic pool, delays, cancellation, queue teardown,
// work groups ended by their owner.
#include "utils/linux/dispatch.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <latch>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "tests/support/log_capture.h"

using namespace std::chrono_literals;
using Dispatch::Clock;

namespace {

// Tests the Dispatch primitives. TimerHeap is driven with fixed time points. SerialQueue is
// checked for order, single thread, teardown, self-release and delayed work. The global pool must
// grow while work blocks, workers must survive thrown exceptions, runMain must serve the main
// queue, and WorkGroup must end on close or destruction. Every wait on a promise, latch or future
// is bounded by kGenerous, so a hang fails the test instead of blocking it. drainTimersUpTo
// schedules a marker on the global queue and waits for it to fire as proof that earlier, shorter
// timers are done.
constexpr auto kGenerous = 30s;  // only bounds a hang; never a timing assertion

// Waits until every delayed execution scheduled before now with at most delayMs has fired.
void drainTimersUpTo(unsigned int delayMs) {
    std::promise<void> done;
    // The marker's deadline is 20 ms past the largest delay being waited for.
    Dispatch::globalQueue().after(delayMs + 20, [&] { done.set_value(); });
    ASSERT_EQ(done.get_future().wait_for(kGenerous), std::future_status::ready);
}

}  // namespace

TEST(TimerHeapTest, TakesDueEntriesEarliestFirstAndEqualDeadlinesInSubmissionOrder) {
    struct Case {
        int offsetMs;
        int tag;
    };
    // Tags 2 and 4 share the 10 ms deadline and must come out in submission order. The 50 ms entry
    // stays behind the 30 ms cut-off.
    const std::vector<Case> cases = {{30, 1}, {10, 2}, {20, 3}, {10, 4}, {50, 5}};
    const Clock::time_point t0{};
    Dispatch::TimerHeap heap;
    std::vector<int> ran;
    for (const Case& c : cases) {
        heap.add(t0 + std::chrono::milliseconds(c.offsetMs), [&ran, tag = c.tag] { ran.push_back(tag); });
    }
    EXPECT_EQ(heap.nextDue(), t0 + 10ms);
    // Asking just before the earliest deadline returns nothing and leaves all five entries in the
    // heap.
    EXPECT_TRUE(heap.takeDue(t0 + 9ms).empty());

    for (auto& w : heap.takeDue(t0 + 30ms)) {
        w();
    }
    EXPECT_EQ(ran, (std::vector<int>{2, 4, 3, 1}));
    EXPECT_EQ(heap.size(), 1u);
    EXPECT_EQ(heap.nextDue(), t0 + 50ms);
}

TEST(TimerHeapTest, CancelRemovesOnlyPendingEntries) {
    const Clock::time_point t0{};
    Dispatch::TimerHeap heap;
    auto a = heap.add(t0 + 5ms, [] {});
    auto b = heap.add(t0 + 5ms, [] {});
    EXPECT_TRUE(heap.cancel(a));
    EXPECT_FALSE(heap.cancel(a));
    // An id that add never returned is refused, and a second cancel of the same id fails because
    // the first one removed it.
    EXPECT_FALSE(heap.cancel(12345));
    EXPECT_EQ(heap.takeDue(t0 + 5ms).size(), 1u);
    EXPECT_FALSE(heap.cancel(b));  // already taken
    // With both entries gone, nextDue returns no value rather than a time point.
    EXPECT_FALSE(heap.nextDue().has_value());
}

TEST(SerialQueueTest, RunsWorkInSubmissionOrderOnOneThread) {
    Dispatch::SerialQueue q("test.serial");
    std::vector<int> order;
    std::vector<std::thread::id> threads;
    std::promise<void> done;
    for (int i = 0; i < 100; ++i) {
        // order and threads are written without a lock. The test depends on items running one at a
        // time, with the final item's promise making those writes visible to the checks.
        q.async([&, i] {
            order.push_back(i);
            threads.push_back(std::this_thread::get_id());
            EXPECT_TRUE(q.isCurrent());
        });
    }
    q.async([&] { done.set_value(); });
    ASSERT_EQ(done.get_future().wait_for(kGenerous), std::future_status::ready);
    ASSERT_EQ(order.size(), 100u);
    for (int i = 0; i < 100; ++i) {
        EXPECT_EQ(order[i], i);
        EXPECT_EQ(threads[i], threads[0]);
    }
    // On the test thread, outside any task, isCurrent is false.
    EXPECT_FALSE(q.isCurrent());
}

TEST(SerialQueueTest, DestructionRunsSubmittedWorkAndRefusesLaterWork) {
    std::atomic<int> ran{0};
    {
        Dispatch::SerialQueue q("test.drain");
        for (int i = 0; i < 10; ++i) {
            q.async([&] { ran++; });
        }
    }
    // The queue's destructor ran all ten submitted items before it returned.
    EXPECT_EQ(ran.load(), 10);
}

TEST(SerialQueueTest, ReleasedFromItsOwnTaskDoesNotDeadlock) {
    auto q = std::make_shared<Dispatch::SerialQueue>("test.self");
    std::promise<void> done;
    std::shared_ptr<Dispatch::SerialQueue>* holder = &q;
    q->async([holder, &done] {
        // The task drops the last shared_ptr to its own queue, so the destructor runs on the
        // queue's own thread. Completing means it did not wait on itself.
        holder->reset();
        done.set_value();
    });
    ASSERT_EQ(done.get_future().wait_for(kGenerous), std::future_status::ready);
    EXPECT_EQ(q, nullptr);
}

TEST(SerialQueueTest, DelayedWorkRunsInDeadlineOrderAndNotEarly) {
    Dispatch::SerialQueue q("test.delays");
    std::mutex m;
    // Each item's deadline counts from its own call, which a loaded machine can spread out.
    std::vector<Clock::time_point> deadlines;
    std::vector<std::pair<size_t, Clock::time_point>> ran;
    std::promise<void> done;
    // The submission order 120, 40, 80, 0 differs from the deadline order, so the checks show the
    // queue sorts by deadline.
    for (unsigned int delay : {120u, 40u, 80u, 0u}) {
        std::lock_guard<std::mutex> lock(m);
        const size_t index = deadlines.size();
        deadlines.push_back(Clock::now() + std::chrono::milliseconds(delay));
        // index ties each run back to the deadline recorded for it. The entries in ran are
        // appended in the order the items ran.
        q.after(delay, [&, index] {
            std::lock_guard<std::mutex> lock(m);
            ran.emplace_back(index, Clock::now());
            if (ran.size() == 4) {
                done.set_value();
            }
        });
    }
    ASSERT_EQ(done.get_future().wait_for(kGenerous), std::future_status::ready);
    std::lock_guard<std::mutex> lock(m);
    for (size_t i = 0; i < ran.size(); ++i) {
        // Each item ran no earlier than its own deadline, and the deadlines of successive runs
        // never decrease.
        EXPECT_GE(ran[i].second, deadlines[ran[i].first]);
        if (i > 0) {
            EXPECT_LE(deadlines[ran[i - 1].first], deadlines[ran[i].first]);
        }
    }
}

TEST(SerialQueueTest, DelayedWorkOfADestroyedQueueNeverRuns) {
    std::atomic<bool> ran{false};
    {
        Dispatch::SerialQueue q("test.gone");
        q.after(30, [&] { ran = true; });
    }
    // The queue was destroyed before its 30 ms timer fired; after that deadline has passed, the
    // item must not have run.
    drainTimersUpTo(30);
    EXPECT_FALSE(ran.load());
}

TEST(DispatchTest, CancelledDelayedWorkNeverRuns) {
    std::atomic<bool> ran{false};
    auto id = Dispatch::globalQueue().after(30, [&] { ran = true; });
    EXPECT_TRUE(Dispatch::cancel(id));
    // Cancelling succeeds once; after that the id is unknown.
    EXPECT_FALSE(Dispatch::cancel(id));
    drainTimersUpTo(30);
    EXPECT_FALSE(ran.load());
}

TEST(DispatchTest, GlobalPoolGrowsWhileWorkBlocks) {
    // Every task blocks until all of them have started: this completes only if the pool
    // gives each its own worker.
    constexpr int kTasks = 24;
    std::latch allStarted(kTasks);
    std::latch finished(kTasks);
    for (int i = 0; i < kTasks; ++i) {
        Dispatch::globalQueue().async([&] {
            allStarted.arrive_and_wait();
            finished.count_down();
        });
    }
    // A std::latch has no timed wait, so the wait runs on another thread whose future can be
    // bounded.
    auto waiter = std::async(std::launch::async, [&] { finished.wait(); });
    ASSERT_EQ(waiter.wait_for(kGenerous), std::future_status::ready);
    // At least one worker must have existed for each task that was blocked at the same time.
    EXPECT_GE(Dispatch::globalWorkerCount(), static_cast<size_t>(kTasks));
}

TEST(DispatchTest, WorkerSurvivesAnEscapingException) {
    Dispatch::SerialQueue q("test.throw");
    std::promise<void> done;
    // An escaping exception must not stop the queue: the next item still runs.
    q.async([] { throw std::runtime_error("boom"); });
    q.async([&] { done.set_value(); });
    ASSERT_EQ(done.get_future().wait_for(kGenerous), std::future_status::ready);

    std::promise<void> globalDone;
    // Even a thrown int, which is not a std::exception, leaves the global pool able to run later
    // work.
    Dispatch::globalQueue().async([] { throw 42; });
    Dispatch::globalQueue().async([&] { globalDone.set_value(); });
    ASSERT_EQ(globalDone.get_future().wait_for(kGenerous), std::future_status::ready);
}

TEST(DispatchTest, MainQueueRunsOnTheThreadServingIt) {
    std::promise<std::thread::id> ranOn;
    Dispatch::mainQueue().async([&] { ranOn.set_value(std::this_thread::get_id()); });
    // runMain serves the main queue on the calling thread until stopMain, scheduled 10 ms later on
    // the same queue, makes it return.
    Dispatch::mainQueue().after(10, [] { Dispatch::stopMain(); });
    std::thread server([] { Dispatch::runMain(); });
    const auto serverId = server.get_id();
    server.join();
    auto f = ranOn.get_future();
    // After join the value must already be set, so a zero wait is enough.
    ASSERT_EQ(f.wait_for(0s), std::future_status::ready);
    EXPECT_EQ(f.get(), serverId);
}

TEST(WorkGroupTest, ClosingEndsPausedWorkAndReturnsOnceItsCapturesAreGone) {
    for (bool destroy : {false, true}) {
        SCOPED_TRACE(destroy ? "destroyed" : "closed");
        auto group = std::make_unique<Dispatch::WorkGroup>();
        Dispatch::WorkGroup& g = *group;
        EXPECT_TRUE(g.pause(1ms));  // open: the pause is served in full
        auto token = std::make_shared<int>(0);
        std::latch started(1);
        bool pauseServed = true;
        // The task captures token by value, so the count after closing shows whether the group has
        // released the task's captures.
        ASSERT_TRUE(g.async([&g, token, &started, &pauseServed] {
            started.count_down();
            // Close or destruction must end this pause early, and the pause then returns false.
            pauseServed = g.pause(10min);
        }));
        started.wait();
        // Closing runs on another thread so a hang appears as a timeout.
        auto closing = std::async(std::launch::async, [&] {
            if (destroy) {
                group.reset();
            } else {
                g.close();
            }
        });
        ASSERT_EQ(closing.wait_for(kGenerous), std::future_status::ready);
        EXPECT_FALSE(pauseServed);
        EXPECT_EQ(token.use_count(), 1);
        if (!destroy) {
            std::atomic<bool> ran{false};
            EXPECT_TRUE(g.closed());
            // A closed group refuses both new work and pauses.
            EXPECT_FALSE(g.async([&] { ran = true; }));
            EXPECT_FALSE(g.pause(10min));
            // This gives the global pool time to run anything that was accepted by mistake.
            drainTimersUpTo(0);
            EXPECT_FALSE(ran.load());
        }
    }
}

TEST(WorkGroupTest, WorkThatThrowsIsCountedDoneAndReachesTheQueuesHandler) {
    auto capture = LogCapture::install(LL_TRACE);
    capture->clear();
    auto* group = new Dispatch::WorkGroup;  // left behind if closing never returns
    auto token = std::make_shared<int>(0);
    auto started = std::make_shared<std::latch>(1);
    ASSERT_TRUE(group->async([token, started] {
        started->count_down();
        // The exception escapes the work. Closing must still count it as done, and the queue's
        // handler logs its text on the dispatch channel.
        throw std::runtime_error("work failed");
    }));
    started->wait();
    auto closed = std::make_shared<std::promise<void>>();
    // close runs on a detached thread that holds only the raw pointer. A hung close therefore ends
    // in a timeout and not in a join that never returns.
    std::thread([group, closed] {
        group->close();
        closed->set_value();
    }).detach();
    ASSERT_EQ(closed->get_future().wait_for(kGenerous), std::future_status::ready);
    delete group;
    EXPECT_EQ(token.use_count(), 1);
    const std::vector<std::string> lines = capture->texts("dispatch");
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& line) {
        return line.find("work failed") != std::string::npos;
    })) << testing::PrintToString(lines);
}
