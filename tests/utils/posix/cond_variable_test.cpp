// labels: tsan
#include "utils/posix/cond_variable.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "utils/posix/event.h"

namespace {

// One waitable under test: CondVar or Event, behind the same three operations.
struct Waitable {
    // Returns how many threads are blocked in wait; Waiters spins on it so that signals are given
    // only after every thread is waiting.
    std::function<int()> waiting;
    std::function<bool(timeval*)> wait;
    std::function<void()> signal;
    std::function<void()> broadcast;
    std::shared_ptr<void> owner;
};

Waitable makeCondVar() {
    auto cv = std::make_shared<CondVar>();
    return {[cv] { return cv->waiterCount(); }, [cv](timeval* t) { return cv->wait(t); }, [cv] { cv->signal(); }, [cv] { cv->broadcast(); }, cv};
}

Waitable makeEvent() {
    auto ev = std::make_shared<Event>();
    // An Event has no separate broadcast, so both signal and broadcast map to set().
    return {[ev] { return ev->waiterCount(); }, [ev](timeval* t) { return ev->wait(t); }, [ev] { ev->set(); }, [ev] { ev->set(); }, ev};
}

// Starts n threads that wait without limit and counts the ones released.
class Waiters {
public:
    // Each thread counts itself only when wait returns true; the constructor returns once n
    // threads are waiting, so a signal given afterwards cannot be lost to a thread that has not
    // yet begun its wait.
    Waiters(Waitable& w, int n) {
        for (int i = 0; i < n; ++i) {
            threads_.emplace_back([this, &w] {
                if (w.wait(nullptr)) released_.fetch_add(1);
            });
        }
        while (w.waiting() < n) std::this_thread::yield();
    }
    void join() {
        for (auto& t : threads_) t.join();
    }
    int released() const { return released_.load(); }

private:
    std::vector<std::thread> threads_;
    std::atomic<int> released_{0};
};

timeval zero() { return timeval{0, 0}; }

enum class Op { Signal, Broadcast };

struct Case {
    const char* name;
    bool event;
    std::vector<Op> before;  // given while nobody waits
    int laterWaitsReleased;  // of three waits with a zero timeout afterwards
};

class NobodyWaiting : public ::testing::TestWithParam<Case> {};

TEST_P(NobodyWaiting, RemembersOneWakeUp) {
    const Case& c = GetParam();
    Waitable w = c.event ? makeEvent() : makeCondVar();
    // Each op is given while nobody waits, so the table checks how many wake-ups are kept for
    // later: at most one, e.g. two signals followed by three zero-timeout waits release exactly
    // one wait.
    for (Op op : c.before) (op == Op::Signal ? w.signal : w.broadcast)();
    int released = 0;
    for (int i = 0; i < 3; ++i) {
        // A fresh zero timeval on each pass, so every wait polls without blocking.
        timeval t = zero();
        if (w.wait(&t)) ++released;
    }
    EXPECT_EQ(released, c.laterWaitsReleased);
}

INSTANTIATE_TEST_SUITE_P(
    Table, NobodyWaiting,
    ::testing::Values(Case{"CondVarNothing", false, {}, 0}, Case{"CondVarSignal", false, {Op::Signal}, 1},
                      Case{"CondVarTwoSignals", false, {Op::Signal, Op::Signal}, 1},
                      Case{"CondVarBroadcast", false, {Op::Broadcast}, 1},
                      Case{"CondVarSignalBroadcast", false, {Op::Signal, Op::Broadcast}, 1},
                      Case{"EventNothing", true, {}, 0}, Case{"EventSet", true, {Op::Signal}, 1},
                      Case{"EventSetTwice", true, {Op::Signal, Op::Signal}, 1}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

TEST(CondVar, BroadcastReleasesEveryWaiter) {
    Waitable w = makeCondVar();
    Waiters waiters(w, 3);
    w.broadcast();
    waiters.join();
    EXPECT_EQ(waiters.released(), 3);
}

TEST(CondVar, SignalReleasesOneWaiterAtATime) {
    Waitable w = makeCondVar();
    Waiters waiters(w, 2);
    w.signal();
    while (waiters.released() < 1) std::this_thread::yield();
    EXPECT_EQ(w.waiting(), 1);
    w.signal();
    waiters.join();
    EXPECT_EQ(waiters.released(), 2);
}

TEST(Event, SetReleasesOneWaitThenBlocksAgain) {
    Event ev;
    ev.set();
    timeval t = zero();
    EXPECT_TRUE(ev.wait(&t));
    t = zero();
    EXPECT_FALSE(ev.wait(&t));
    std::thread setter([&ev] { ev.set(); });
    EXPECT_TRUE(ev.wait(nullptr));
    setter.join();
}

TEST(CondVar, TimesOutWithinTheWholeSecond) {
    CondVar cv;
    timeval t{1, 0};
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(cv.wait(&t));
    // The 100 ms margin over the one-second timeout allows for scheduling delay.
    EXPECT_LE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1100));
}

TEST(CondVar, DestructionReleasesAWaiter) {
    auto cv = std::make_unique<CondVar>();
    std::atomic<int> result{-1};
    CondVar* raw = cv.get();
    std::thread waiter([&] { result.store(raw->wait(nullptr) ? 1 : 0); });
    while (raw->waiterCount() < 1) std::this_thread::yield();
    cv.reset();
    waiter.join();
    EXPECT_EQ(result.load(), 1);
}

TEST(Event, DestructionReleasesAWaiter) {
    auto ev = std::make_unique<Event>();
    std::atomic<int> result{-1};
    Event* raw = ev.get();
    std::thread waiter([&] { result.store(raw->wait(nullptr) ? 1 : 0); });
    while (raw->waiterCount() < 1) std::this_thread::yield();
    ev.reset();
    waiter.join();
    EXPECT_EQ(result.load(), 1);
}

}  // namespace
