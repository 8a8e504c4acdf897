// labels: tsan
// The flow timer threads: the three classes' periods, names and log lines, ticking and re-arming,
// the handler run on the cancelling completion, stop and restart, stop from the handler itself.
#include "products/travo/flow_timer_thread.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

#include "products/travo/flow_timer_threads.h"
#include "tests/support/log_capture.h"

namespace {

using std::chrono::milliseconds;

// Log source shared by every flowTimerThread these tests build directly, instead of one of the
// three named subclasses.
LogSource testLog("flowTimerThreadTest", nullptr);

// Counts handler calls and lets the test wait for a number of them.
struct Ticks {
    std::mutex mutex;
    std::condition_variable changed;
    int count = 0;
    // When set, the first handler call stops this timer from inside its own handler; later calls
    // leave it alone.
    flowTimerThread* stopOnFirst = nullptr;

    // Has the void(void*) shape the timers register, with context being the Ticks passed
    // alongside. The count rises under the mutex, but stop() runs only after the lock is released,
    // so the timer's stop never runs while a waiter's mutex is held. Notification comes last, so
    // for a stopOnFirst timer a waiter woken at count 1 sees a stop that has already returned.
    static void handler(void* context) {
        Ticks* self = static_cast<Ticks*>(context);
        flowTimerThread* toStop = nullptr;
        {
            std::lock_guard<std::mutex> guard(self->mutex);
            if (++self->count == 1) toStop = self->stopOnFirst;
        }
        if (toStop != nullptr) toStop->stop();
        self->changed.notify_all();
    }
    // Returns false if fewer than n handler calls arrive within 20 seconds; the predicate also
    // covers counts reached before the wait began.
    bool waitFor(int n) {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(20), [&] { return count >= n; });
    }
    int value() {
        std::lock_guard<std::mutex> guard(mutex);
        return count;
    }
};

bool hasText(const std::vector<std::string>& texts, const std::string& text) {
    return std::find(texts.begin(), texts.end(), text) != texts.end();
}

// One row per timer class: its expected name, period and log lines, a factory, and a hook that
// feeds the class its own timeout callback.
struct Family {
    const char* name;
    int periodMs;
    const char* runText;  // null: none
    const char* cancelText;
    std::function<std::unique_ptr<flowTimerThread>(Ticks*)> make;
    std::function<void(flowTimerThread&)> cancelled;
};

// Periods are 250, 5000 and 10000 ms; the keepalive timer is the one expected to log no run line.
std::vector<Family> family() {
    return {
        {"flowMetaResendThread", 250, "flowMetaResendThread::run", "META Resend timer cancelled : ",
         [](Ticks* t) {
             auto th = std::make_unique<flowMetaResendThread>();
             th->registerflowMetaResendHandler(&Ticks::handler, t);
             return std::unique_ptr<flowTimerThread>(std::move(th));
         },
         [](flowTimerThread& th) {
             // The cast holds because the matching make built exactly this type; operation_aborted
             // is the code a cancelled timer's completion receives.
             static_cast<flowMetaResendThread&>(th).flowMetaResendGCTimeoutCallback(asio::error::operation_aborted);
         }},
        {"flowKeepaliveThread", 5000, nullptr, "KA timer cancelled : ",
         [](Ticks* t) {
             auto th = std::make_unique<flowKeepaliveThread>();
             th->registerFlowKeepaliveHandler(&Ticks::handler, t);
             return std::unique_ptr<flowTimerThread>(std::move(th));
         },
         [](flowTimerThread& th) {
             static_cast<flowKeepaliveThread&>(th).flowKeepaliveGCTimeoutCallback(asio::error::operation_aborted);
         }},
        {"datapathConnectivityThread", 10000, "datapathConnectivityThread::run",
         "data connectivity timer cancelled : ",
         [](Ticks* t) {
             auto th = std::make_unique<datapathConnectivityThread>();
             th->registerdatapathConnectivityCheckHandler(&Ticks::handler, t);
             return std::unique_ptr<flowTimerThread>(std::move(th));
         },
         [](flowTimerThread& th) {
             static_cast<datapathConnectivityThread&>(th).datapathConnectivityGCTimeoutCallback(
                 asio::error::operation_aborted);
         }},
    };
}

TEST(FlowTimerThreads, NamesPeriodsAndLogLines) {
    for (const Family& f : family()) {
        // A fresh capture per class, so log lines from one class cannot satisfy the checks for the
        // next.
        auto capture = LogCapture::install();
        Ticks ticks;
        std::unique_ptr<flowTimerThread> th = f.make(&ticks);
        EXPECT_EQ(f.name, th->getName());
        EXPECT_EQ(milliseconds(f.periodMs), th->getPeriod());
        EXPECT_FALSE(th->running());

        EXPECT_TRUE(th->start());
        EXPECT_TRUE(th->isRunning());
        // Starting an already running timer is expected to throw rather than return false.
        EXPECT_THROW(th->start(), Thread::Exception);
        th->stop();
        EXPECT_FALSE(th->running());

        // The completion that reports the cancellation logs and still runs the handler.
        const int before = ticks.value();
        // Driven by hand after stop, so the tick counted here can only come from this call.
        f.cancelled(*th);
        EXPECT_EQ(before + 1, ticks.value());

        const std::vector<std::string> texts = capture->texts(f.name);
        EXPECT_TRUE(hasText(texts, std::string(f.name) + "::start")) << f.name;
        // With a null runText both sides are false; otherwise the line must be present, e.g.
        // flowMetaResendThread::run.
        EXPECT_EQ(f.runText != nullptr, f.runText != nullptr && hasText(texts, f.runText)) << f.name;
        // The cancel line ends with asio's own message for the error, so it is built from that
        // rather than from fixed text.
        const std::string aborted = asio::error_code(asio::error::operation_aborted).message();
        EXPECT_TRUE(hasText(texts, std::string(f.cancelText) + aborted)) << f.name;
    }
}

TEST(FlowTimerThread, TicksRepeatUntilStoppedAndRestart) {
    // A 1 ms period lets three ticks arrive quickly; the list gives the start, run and cancel log
    // texts.
    flowTimerThread th("testTimer", milliseconds(1), testLog, {"start", "run", "cancelled : "});
    Ticks first;
    th.registerTickHandler(&Ticks::handler, &first);
    ASSERT_TRUE(th.start());
    EXPECT_TRUE(first.waitFor(3));
    th.stop();
    EXPECT_FALSE(th.running());
    const int stopped = first.value();

    // A new pair replaces the old one; the restarted body arms the timer again.
    Ticks second;
    // The first counter must not move after this, showing the new pair replaced the old one.
    th.registerTickHandler(&Ticks::handler, &second);
    ASSERT_TRUE(th.start());
    EXPECT_TRUE(second.waitFor(3));
    th.stop();
    EXPECT_EQ(stopped, first.value());
    th.stop();  // a second stop is harmless
}

TEST(FlowTimerThread, WithoutHandlerTicksDoNothing) {
    flowTimerThread th("testTimer", milliseconds(1), testLog, {"start", nullptr, "cancelled : "});
    // Both a success and an aborted code are fed in before any handler is registered; the test
    // only expects these calls to return.
    th.timeoutCallback(std::error_code());
    th.timeoutCallback(asio::error::operation_aborted);
    ASSERT_TRUE(th.start());
    th.stop();
}

// A handler that stops its own timer does not wait for itself; the owner's stop then joins.
TEST(FlowTimerThread, StopFromTheHandlerDoesNotDeadlock) {
    flowTimerThread th("testTimer", milliseconds(1), testLog, {"start", "run", "cancelled : "});
    Ticks ticks;
    ticks.stopOnFirst = &th;
    th.registerTickHandler(&Ticks::handler, &ticks);
    ASSERT_TRUE(th.start());
    ASSERT_TRUE(ticks.waitFor(1));
    // The handler has already stopped the timer; this second stop from the owner must still join
    // and return.
    th.stop();
    EXPECT_FALSE(th.running());
}

TEST(FlowTimerThread, DestroyingARunningTimerStopsIt) {
    Ticks ticks;
    {
        flowTimerThread th("testTimer", milliseconds(1), testLog, {"start", "run", "cancelled : "});
        th.registerTickHandler(&Ticks::handler, &ticks);
        ASSERT_TRUE(th.start());
        ASSERT_TRUE(ticks.waitFor(1));
    }
    const int after = ticks.value();
    EXPECT_GE(after, 1);
}

}  // namespace
