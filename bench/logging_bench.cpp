// The cost of the logging fast paths: a lock-free queue round trip, a level test that logs
// nothing, and a delivered line (waiting for the sink).
#include <benchmark/benchmark.h>

#include <memory>

#include "utils/lockless_queue.h"
#include "utils/log.h"
#include "utils/log_dispatch.h"

namespace {

// Counts messages instead of writing them, and reports itself as the console sink.
class NullSink : public ILogSink {
public:
    uint64_t getLogCount() override { return count_; }
    void setLogCount(uint64_t count) override { count_ = count; }
    int getLogSinkIndex() override { return LOG_SINK_CONSOLE; }
    void log(LogMessage*) override { ++count_; }

private:
    uint64_t count_ = 0;
};

// The queue is local to the call, so with ThreadRange each thread (1, 2 and 4) pushes and pops on
// its own queue of capacity 8.
void BM_QueuePushPop(benchmark::State& state) {
    LocklessQueue<int> q(8);
    int value = 0;
    for (auto _ : state) {
        q.push(&value);
        benchmark::DoNotOptimize(q.pop());
    }
}
BENCHMARK(BM_QueuePushPop)->ThreadRange(1, 4);

// Installs a new dispatcher in the global logCentral atomically and attaches one counting sink at
// the given level; the returned pointer keeps the dispatcher alive while the benchmark runs.
std::shared_ptr<LogDispatch> startDispatcher(LogLevel level) {
    auto dispatch = std::make_shared<LogDispatch>();
    std::atomic_store(&logCentral, dispatch);
    std::shared_ptr<ILogSink> sink = std::make_shared<NullSink>();
    dispatch->attach(sink);
    dispatch->configure(sink, level);
    return dispatch;
}

void BM_LevelTestOnly(benchmark::State& state) {
    auto dispatch = startDispatcher(LL_ERROR);
    LogSource source("Bench", nullptr);
    // The debug line is below the error level the sink was configured with, so the macro stops at
    // the level test.
    for (auto _ : state) TLOG(source, LL_DEBUG, "never formatted " << 42);
    // The central dispatcher is shut down before the local dispatch pointer goes out of scope.
    LogDispatch::shutdownCentral();
}
BENCHMARK(BM_LevelTestOnly);

void BM_DeliveredLine(benchmark::State& state) {
    // With the sink at debug level, each info line reaches NullSink::log.
    auto dispatch = startDispatcher(LL_DEBUG);
    LogSource source("Bench", nullptr);
    for (auto _ : state) TLOG(source, LL_INFO, "line " << 42);
    LogDispatch::shutdownCentral();
}
BENCHMARK(BM_DeliveredLine);

}  // namespace

BENCHMARK_MAIN();
