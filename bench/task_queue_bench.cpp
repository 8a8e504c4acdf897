// Cost of handing work to the task queue and the dispatch queues (the caller's side only).
#include <benchmark/benchmark.h>

#include <atomic>

#include "utils/linux/dispatch.h"
#include "utils/linux/linux_queue.h"

namespace {

// Bumps a counter owned by the benchmark function; relaxed order suffices because nothing waits on
// the value.
class CountTask : public TaskQueue::Task {
public:
    explicit CountTask(std::atomic<long>* runs) : runs_(runs) {}
    int run() override {
        runs_->fetch_add(1, std::memory_order_relaxed);
        return 0;
    }

private:
    std::atomic<long>* runs_;
};

void BM_EnqueueImmediate(benchmark::State& state) {
    std::atomic<long> runs{0};
    CountedPtr<TaskQueue::Queue> q = TaskQueue::CreateTaskQueue();
    // One task object is enqueued over and over.
    CountedPtr<TaskQueue::Task> task(new CountTask(&runs));
    for (auto _ : state) {
        // A delay of 0 asks for an immediate run.
        q->Enqueue(task, 0);
    }
    // The queue must be released here, since the task holds a pointer to the local runs counter.
    q = nullptr;  // waits for the jobs still running
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EnqueueImmediate);

void BM_EnqueueDelayed(benchmark::State& state) {
    std::atomic<long> runs{0};
    CountedPtr<TaskQueue::Queue> q = TaskQueue::CreateTaskQueue();
    CountedPtr<TaskQueue::Task> task(new CountTask(&runs));
    for (auto _ : state) {
        // A nonzero delay means the jobs are scheduled rather than run during the loop.
        q->Enqueue(task, 60000);
    }
    q = nullptr;  // discards the scheduled jobs
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EnqueueDelayed);

void BM_SerialQueueAsync(benchmark::State& state) {
    std::atomic<long> runs{0};
    // Declared after runs, so it is destroyed first while the lambdas still capture runs by
    // reference.
    Dispatch::SerialQueue q("bench.serial");
    for (auto _ : state) {
        q.async([&runs] { runs.fetch_add(1, std::memory_order_relaxed); });
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SerialQueueAsync);

}  // namespace

BENCHMARK_MAIN();
