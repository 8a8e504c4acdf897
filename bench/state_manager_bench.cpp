// Cost of a state-machine request: the caller's side, and the round trip until its transition ran.
#include <benchmark/benchmark.h>

#include <atomic>
#include <thread>

#include "utils/state_manager.h"

namespace {

// Shared by both benchmarks and never reset, so each waits relative to a value it reads first.
std::atomic<long> transitions{0};

// The release increment pairs with the acquire loads in the wait loops.
void onTransition(int, int, void*) { transitions.fetch_add(1, std::memory_order_release); }

// One state with a transition from 1 to itself and zero delays, so each next() request leads to
// one onTransition call.
CountedPtr<StateManager> makeMachine() {
    CountedPtr<StateManager> sm(new StateManager());
    sm->addState(StateEntry(1, nullptr, nullptr));
    sm->addStateTransition(StateTransition(1, 1, onTransition, nullptr, std::chrono::milliseconds(0), nullptr,
                                           std::chrono::milliseconds(0)),
                           true, true);
    sm->start(1);
    return sm;
}

void BM_RequestRoundTrip(benchmark::State& state) {
    CountedPtr<StateManager> sm = makeMachine();
    for (auto _ : state) {
        // Taking the count before the request and spinning until it moves makes each iteration
        // span the request plus its transition having run.
        const long before = transitions.load(std::memory_order_acquire);
        sm->next(StateSet(), std::chrono::milliseconds(0));
        while (transitions.load(std::memory_order_acquire) == before) std::this_thread::yield();
    }
    // The machine is shut down before the CountedPtr releases it.
    sm->shutdown();
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RequestRoundTrip);

// Bursts below the request queue's 256 slots, so every request takes the lock-free path.
void BM_RequestBurst(benchmark::State& state) {
    CountedPtr<StateManager> sm = makeMachine();
    const int burst = static_cast<int>(state.range(0));
    for (auto _ : state) {
        // The target is the count before the burst plus the burst: at 100 with a burst of 16, the
        // wait ends at 116 or more.
        const long target = transitions.load(std::memory_order_acquire) + burst;
        for (int i = 0; i < burst; ++i) sm->next(StateSet(), std::chrono::milliseconds(0));
        while (transitions.load(std::memory_order_acquire) < target) std::this_thread::yield();
    }
    sm->shutdown();
    // Items are counted per request, not per burst.
    state.SetItemsProcessed(state.iterations() * burst);
}
BENCHMARK(BM_RequestBurst)->Arg(16)->Arg(128);

}  // namespace

BENCHMARK_MAIN();
