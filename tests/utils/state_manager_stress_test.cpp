// State machine under requests from many threads on the real task queue: handlers never overlap
// and every accepted request that fits is carried out exactly once.
// labels: tsan
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "utils/state_manager.h"

using std::chrono::milliseconds;

namespace {

// These counters are shared by all handlers. inside counts the handlers running right now, and any
// handler that finds it nonzero sets overlapped. transitions is bumped under mutex so that the
// wait on done, which checks its predicate under the same mutex, cannot miss the last notify.
struct Counters {
    std::atomic<int> inside{0};
    std::atomic<bool> overlapped{false};
    std::atomic<int> transitions{0};
    std::atomic<int> entries{0};
    std::mutex mutex;
    std::condition_variable done;

    void enter() {
        if (inside.fetch_add(1) != 0) overlapped = true;
    }
    void leave() { inside.fetch_sub(1); }
};

// The handler yields while it is counted as inside, to widen the window in which an overlap could
// show. It returns STAY so that entering a state never queues a follow-up, which makes each
// carried-out request cost exactly one transition and one entry.
int onEnter(int, void* context) {
    auto* c = static_cast<Counters*>(context);
    c->enter();
    std::this_thread::yield();
    c->entries.fetch_add(1);
    c->leave();
    return STATE_HANDLER_STAY;
}

// The count is bumped under the mutex before the notify, so a waiter checking the predicate sees
// the new value.
void onTransition(int, int, void* context) {
    auto* c = static_cast<Counters*>(context);
    c->enter();
    std::this_thread::yield();
    c->leave();
    {
        std::lock_guard<std::mutex> lock(c->mutex);
        c->transitions.fetch_add(1);
    }
    c->done.notify_all();
}

TEST(StateManagerStressTest, HandlersNeverOverlapAndNoRequestIsLost) {
    Counters counters;
    CountedPtr<StateManager> sm(new StateManager());
    constexpr int kStates = 3;
    for (int id = 1; id <= kStates; ++id) ASSERT_TRUE(sm->addState(StateEntry(id, onEnter, &counters)));
    // Every state reaches every state, itself included, so every request fits whatever is current.
    for (int from = 1; from <= kStates; ++from) {
        for (int to = 1; to <= kStates; ++to) {
            // from % kStates + 1 makes the next targets 1→2, 2→3 and 3→1, and each state's
            // self-transition is its error target. This way next and error always have a target.
            ASSERT_TRUE(sm->addStateTransition(
                StateTransition(from, to, onTransition, &counters, milliseconds(0), nullptr, milliseconds(0)),
                to == from % kStates + 1, to == from));
        }
    }
    // The entry into state 1 during start is the extra one in entries below.
    sm->start(1);

    constexpr int kThreads = 8;
    constexpr int kPerThread = 30;  // 240 in all: below the request queue's 256 slots
    std::atomic<int> accepted{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            // Each thread is seeded with its index, so the mix of requests repeats from run to
            // run.
            std::mt19937 random(static_cast<unsigned>(t));
            for (int i = 0; i < kPerThread; ++i) {
                const int target = static_cast<int>(random() % kStates) + 1;
                bool ok = false;
                // Every request uses an empty StateSet. The test requires every one of them to be
                // carried out, so an empty set must match whatever state is current.
                switch (random() % 5) {
                    case 0:
                        ok = sm->next(StateSet(), milliseconds(0));
                        break;
                    case 1:
                        ok = sm->error(StateSet(), milliseconds(0));
                        break;
                    case 2:
                        ok = sm->transition(StateSet(), target, milliseconds(random() % 3));
                        break;
                    case 3:
                        ok = sm->unpause_transition(StateSet(), target, milliseconds(0));
                        break;
                    default:
                        ok = sm->transition(StateSet(), target, milliseconds(0));
                        break;
                }
                if (ok) accepted.fetch_add(1);
            }
        });
    }
    for (auto& th : threads) th.join();
    // With 240 requests below the 256 slots, every request must be accepted.
    EXPECT_EQ(accepted.load(), kThreads * kPerThread);
    {
        std::unique_lock<std::mutex> lock(counters.mutex);
        // The test waits up to 60 s for the handlers to catch up with all accepted requests before
        // shutting down.
        EXPECT_TRUE(counters.done.wait_for(lock, std::chrono::seconds(60),
                                           [&] { return counters.transitions.load() >= accepted.load(); }));
    }
    sm->shutdown();
    EXPECT_EQ(counters.transitions.load(), accepted.load());
    // entries matches transitions plus the one initial entry only because onEnter always returns
    // STAY.
    EXPECT_EQ(counters.entries.load(), accepted.load() + 1);  // and the initial entry
    EXPECT_FALSE(counters.overlapped.load());
    // A count of 1 means nothing but sm still holds the machine after shutdown, so no queued work
    // kept a reference.
    EXPECT_EQ(sm->_getReferenceCount(), 1);
}

// Requests keep coming from other threads while the owner shuts the machine down.
TEST(StateManagerStressTest, ShutdownWhileRequestsArrive) {
    Counters counters;
    CountedPtr<StateManager> sm(new StateManager());
    // Transitions 1→2 and 2→1 are each both the next and the error target, so next always fits.
    for (int id = 1; id <= 2; ++id) ASSERT_TRUE(sm->addState(StateEntry(id, onEnter, &counters)));
    ASSERT_TRUE(sm->addStateTransition(
        StateTransition(1, 2, onTransition, &counters, milliseconds(0), nullptr, milliseconds(0)), true, true));
    ASSERT_TRUE(sm->addStateTransition(
        StateTransition(2, 1, onTransition, &counters, milliseconds(0), nullptr, milliseconds(0)), true, true));
    sm->start(1);
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            while (!stop.load()) {
                // The delay alternates between 0 and 1 ms by thread. The unpause requests to 1
                // often do not fit; their results are ignored, since the test only needs traffic
                // during shutdown.
                sm->next(StateSet(), milliseconds(t % 2));
                sm->unpause_transition(StateSet(), 1, milliseconds(0));
                std::this_thread::yield();
            }
        });
    }
    {
        std::unique_lock<std::mutex> lock(counters.mutex);
        // The wait result is not checked. Shutdown happens while requests are still arriving,
        // whether or not 50 transitions were reached.
        counters.done.wait_for(lock, std::chrono::seconds(10), [&] { return counters.transitions.load() >= 50; });
    }
    sm->shutdown();
    const int after = counters.transitions.load();
    // After shutdown, requests are refused. The transition count must stay frozen even though the
    // threads keep calling.
    EXPECT_FALSE(sm->next(StateSet(), milliseconds(0)));
    stop = true;
    for (auto& th : threads) th.join();
    EXPECT_EQ(counters.transitions.load(), after);
    EXPECT_FALSE(counters.overlapped.load());
    EXPECT_EQ(sm->_getReferenceCount(), 1);
}

}  // namespace
