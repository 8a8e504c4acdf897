// labels: tsan
#include "utils/log_dispatch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "utils/log.h"
#include "utils/posix/event.h"

namespace {

// Holds the fields a sink receives, copied inside log() so the assertions never depend on the
// LogMessage outliving that call.
struct Line {
    LogLevel level;
    std::string module;
    std::string text;
    std::map<std::string, std::string> keys;
};

// Test sink with a fixed slot index. It copies each delivered record under a mutex, counts it
// atomically, then runs the optional hook, which tests use to block, sleep, log or drain from the
// delivering thread.
class RecordingSink : public ILogSink {
public:
    explicit RecordingSink(int index) : index_(index) {}
    uint64_t getLogCount() override { return count_.load(); }
    void setLogCount(uint64_t count) override { count_.store(count); }
    int getLogSinkIndex() override { return index_; }
    // The copy is stored before the count rises, so once a test reads a count of n, lines()
    // already holds n entries. The hook runs last and outside lock_, so a hook that blocks still
    // leaves lines() usable from other threads.
    void log(LogMessage* m) override {
        {
            std::lock_guard<std::mutex> g(lock_);
            lines_.push_back({m->level, m->module, m->text, m->threadKeys});
        }
        count_.fetch_add(1);
        if (hook) hook(m);
    }
    // Returns a copy taken under the lock, so the caller can iterate it while deliveries keep
    // appending.
    std::vector<Line> lines() {
        std::lock_guard<std::mutex> g(lock_);
        return lines_;
    }
    // Empty by default. When set, it runs on the dispatch thread after each record is stored and
    // counted.
    std::function<void(LogMessage*)> hook;

private:
    int index_;
    std::atomic<uint64_t> count_{0};
    std::mutex lock_;
    std::vector<Line> lines_;
};

// Installs a fresh LogDispatch as logCentral and attaches one recording sink to the console slot
// and one to the rolling-file slot. TearDown shuts the central dispatcher down, which leaves
// logCentral null for the next test.
class LogDispatchTest : public ::testing::Test {
protected:
    void SetUp() override {
        dispatch = std::make_shared<LogDispatch>();
        ASSERT_TRUE(dispatch->isRunning());
        // logCentral is a shared_ptr that other threads read with atomic_load, so it is replaced
        // with atomic_store.
        std::atomic_store(&logCentral, dispatch);
        console = std::make_shared<RecordingSink>(LOG_SINK_CONSOLE);
        file = std::make_shared<RecordingSink>(LOG_SINK_ROLLING_FILE);
        // These base-typed copies share ownership with console and file. attach and configure take
        // ILogSink pointers, while the tests read counts and lines through the derived type.
        consoleSink = console;
        fileSink = file;
        dispatch->attach(consoleSink);
        dispatch->attach(fileSink);
    }
    void TearDown() override { LogDispatch::shutdownCentral(); }

    std::shared_ptr<LogDispatch> dispatch;
    std::shared_ptr<RecordingSink> console, file;
    std::shared_ptr<ILogSink> consoleSink, fileSink;
};

TEST_F(LogDispatchTest, PerSinkLevelsDecideDelivery) {
    ASSERT_TRUE(dispatch->configure(consoleSink, LL_DEBUG));
    ASSERT_TRUE(dispatch->configure(fileSink, LL_NOTICE));
    LogSource source("Mod", nullptr);
    EXPECT_EQ(source.getLogLevel(), LL_DEBUG);  // the highest over its sinks

    // The trailing true is what lets the counts be checked straight after the call, without
    // polling.
    source.log(LL_INFO, __FILE__, __LINE__, "info line", true);
    EXPECT_EQ(console->getLogCount(), 1u);  // waited for delivery
    EXPECT_EQ(file->getLogCount(), 0u);

    source.log(LL_NOTICE, __FILE__, __LINE__, "notice line", true);
    EXPECT_EQ(console->getLogCount(), 2u);
    EXPECT_EQ(file->getLogCount(), 1u);
    // The dispatcher counts once per sink delivery, 2 to console plus 1 to file = 3, while the
    // source counts its 2 calls.
    EXPECT_EQ(dispatch->getLogCount(), 3u);
    EXPECT_EQ(source.getLogCount(), 2u);

    const auto lines = file->lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, LL_NOTICE);
    EXPECT_EQ(lines[0].module, "Mod");
    EXPECT_EQ(lines[0].text, "notice line");
}

// A source made before any configure starts off but already registered, so the ERROR line is
// dropped. The later configure updates it in place, and the test relies on TLOG having waited for
// delivery before lines() is read.
TEST_F(LogDispatchTest, ASourceRegisteredBeforeALaterConfigureGetsItsLevels) {
    LogSource source("Early", nullptr);
    EXPECT_EQ(source.getLogLevel(), LL_OFF);
    EXPECT_TRUE(source.isRegistered());
    TLOG(source, LL_ERROR, "dropped " << 1);
    ASSERT_TRUE(dispatch->configure(LL_INFO));
    EXPECT_EQ(source.getLogLevel(), LL_INFO);
    TLOG(source, LL_INFO, "kept " << 2);
    // DEBUG (7) lies above the configured INFO (6), so this line never reaches a sink.
    TLOG(source, LL_DEBUG, "too verbose");
    const auto lines = console->lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].text, "kept 2");
}

// A sink list names sinks by their LogSinkName. "rolling-file" limits onlyFile to that slot, while
// nullptr lets a source use every slot. The result is console 1 ("to both") and file 2.
TEST_F(LogDispatchTest, ASinkListSelectsSinks) {
    ASSERT_TRUE(dispatch->configure(LL_DEBUG));
    LogSource onlyFile("Quiet", "rolling-file");
    LogSource every("Loud", nullptr);
    TLOG(onlyFile, LL_INFO, "to file");
    TLOG(every, LL_INFO, "to both");
    EXPECT_EQ(console->getLogCount(), 1u);
    EXPECT_EQ(file->getLogCount(), 2u);

    // After narrowing, "to console" raises console to 2 and leaves file at 2.
    every.setSinks("console");  // recomputed at once
    TLOG(every, LL_INFO, "to console");
    EXPECT_EQ(console->getLogCount(), 2u);
    EXPECT_EQ(file->getLogCount(), 2u);
}

// attach fills the slot named by the sink's own index, so a second console-index sink displaces
// the first. detach then empties that slot, so "two" reaches only the file, which holds both
// lines.
TEST_F(LogDispatchTest, AttachReplacesAndDetachEmptiesASlot) {
    ASSERT_TRUE(dispatch->configure(LL_DEBUG));
    LogSource source("Mod", nullptr);
    auto second = std::make_shared<RecordingSink>(LOG_SINK_CONSOLE);
    std::shared_ptr<ILogSink> secondSink = second;
    dispatch->attach(secondSink);
    TLOG(source, LL_INFO, "one");
    EXPECT_EQ(console->getLogCount(), 0u);
    EXPECT_EQ(second->getLogCount(), 1u);
    dispatch->detach(secondSink);
    TLOG(source, LL_INFO, "two");
    EXPECT_EQ(second->getLogCount(), 1u);
    EXPECT_EQ(file->getLogCount(), 2u);

    std::shared_ptr<ILogSink> none;
    dispatch->attach(none);  // ignored
    std::shared_ptr<ILogSink> outOfRange = std::make_shared<RecordingSink>(9);
    dispatch->attach(outOfRange);  // no slot: ignored
}

// While key lives on this thread, records logged here carry conn=7 in threadKeys, which the sink
// copies out.
TEST_F(LogDispatchTest, ThreadKeysTravelWithTheRecord) {
    ASSERT_TRUE(dispatch->configure(LL_DEBUG));
    LogSource source("Mod", nullptr);
    LogThreadKey key("conn", "7");
    TLOG(source, LL_INFO, "keyed");
    const auto lines = console->lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].keys.at("conn"), "7");
}

// The hook runs on the dispatch thread while "first" is delivered. There it registers a source,
// which gets the configured DEBUG at once, and logs through nested. That nested call must not
// wait, since waiting would block the only thread that delivers it.
TEST_F(LogDispatchTest, ASinkThatLogsOrRegistersDoesNotWaitForItself) {
    ASSERT_TRUE(dispatch->configure(LL_DEBUG));
    LogSource source("Outer", nullptr);
    LogSource nested("Nested", nullptr);
    std::atomic<bool> once{false};
    console->hook = [&](LogMessage* m) {
        // Only the first Outer record triggers the hook. The Nested record and "second" pass
        // straight through, so the hook never recurses.
        if (m->module != "Outer" || once.exchange(true)) return;
        LogSource fresh("Fresh", nullptr);
        EXPECT_EQ(fresh.getLogLevel(), LL_DEBUG);  // registers from the dispatch thread
        TLOG(nested, LL_INFO, "from the sink");   // waits for nothing on this thread
    };
    TLOG(source, LL_INFO, "first");
    TLOG(source, LL_INFO, "second");  // queued after the nested line, so that one is delivered now
    const auto lines = console->lines();
    // "from the sink" is queued while "first" is being delivered, before the main thread queues
    // "second", which gives the order first, nested, second.
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0].text, "first");
    EXPECT_EQ(lines[1].text, "from the sink");
    EXPECT_EQ(lines[2].text, "second");
}

// With the sink held at the gate, two producers that do not wait take records until none are free.
// Later log calls then block until the gate opens and records return, and every one of the 400
// lines is still delivered.
TEST_F(LogDispatchTest, ProducersWaitForAFreeRecordWhenThePoolIsExhausted) {
    ASSERT_TRUE(dispatch->configure(LL_DEBUG));
    LogSource source("Busy", nullptr);
    // Blocks rather than spins: the dispatch thread may run at real-time priority.
    Event gate;
    std::atomic<bool> open{false};
    console->hook = [&](LogMessage*) {
        // open is stored before gate.set(), so every hook call after the release returns at once
        // instead of depending on the gate staying set.
        if (!open.load()) gate.wait(nullptr);
    };
    constexpr int kPerThread = 200;
    std::vector<std::thread> producers;
    for (int t = 0; t < 2; ++t) {
        producers.emplace_back([&] {
            // The false argument keeps producers from waiting for delivery, so they can run ahead
            // of the blocked sink and use up the pool.
            for (int i = 0; i < kPerThread; ++i) source.log(LL_INFO, __FILE__, __LINE__, "x", false);
        });
    }
    // One record sits in the blocked sink; the rest of the pool fills the queue.
    while (source.getLogCount() < 256) std::this_thread::yield();
    EXPECT_EQ(dispatch->freeRecords(), 0);
    open.store(true);
    gate.set();
    for (auto& p : producers) p.join();
    // Delivery follows queue order, so this waited line guarantees the 400 earlier ones are in the
    // sink: 2 * 200 + 1 = 401.
    source.log(LL_INFO, __FILE__, __LINE__, "last", true);
    EXPECT_EQ(console->getLogCount(), 2u * kPerThread + 1);
}

// A pool record queued with sourceIndex 42, which no source holds, reaches no sink. The waited
// TLOG shows console got only "after", and the final loop waits until that record is back in the
// free pool.
TEST_F(LogDispatchTest, ARecordOfAnUnknownSourceGoesNowhereAndReturnsToThePool) {
    ASSERT_TRUE(dispatch->configure(LL_DEBUG));
    LogMessage* record = dispatch->takeFreeRecord(true);
    ASSERT_NE(record, nullptr);
    record->sourceIndex = 42;
    record->level = LL_FATAL;
    ASSERT_TRUE(dispatch->queueRecord(record));
    dispatch->wakeDispatcher();
    LogSource source("Known", nullptr);
    TLOG(source, LL_INFO, "after");
    EXPECT_EQ(console->getLogCount(), 1u);
    while (dispatch->freeRecords() < 256) std::this_thread::yield();
}

// shutdownCentral first delivers the 50 unwaited records. It then clears logCentral, turns
// registered sources off and releases the pool, so even a waited FATAL line afterwards delivers
// nothing.
TEST_F(LogDispatchTest, ShutdownDeliversWhatIsQueuedThenDropsEverything) {
    ASSERT_TRUE(dispatch->configure(LL_DEBUG));
    LogSource source("Mod", nullptr);
    for (int i = 0; i < 50; ++i) source.log(LL_INFO, __FILE__, __LINE__, "queued", false);
    LogDispatch::shutdownCentral();
    EXPECT_EQ(std::atomic_load(&logCentral), nullptr);
    EXPECT_FALSE(dispatch->isRunning());
    EXPECT_EQ(console->getLogCount(), 50u);
    EXPECT_EQ(source.getLogLevel(), LL_OFF);
    source.log(LL_FATAL, __FILE__, __LINE__, "after shutdown", true);  // returns at once
    EXPECT_EQ(console->getLogCount(), 50u);
    EXPECT_EQ(dispatch->freeRecords(), 0);  // the pool is released
}

// Each delivery sleeps 5 ms, so the 40 unwaited lines take about 200 ms to arrive. drainCentral
// must block until all 40 are in the sink, well within its 30 s bound.
TEST_F(LogDispatchTest, DrainReturnsOnceTheSinksHaveWhatWasQueued) {
    ASSERT_TRUE(dispatch->configure(LL_DEBUG));
    LogSource source("Ending", nullptr);
    console->hook = [](LogMessage*) { std::this_thread::sleep_for(std::chrono::milliseconds(5)); };
    for (int i = 0; i < 40; ++i) source.log(LL_INFO, __FILE__, __LINE__, "line " + std::to_string(i), false);
    EXPECT_TRUE(LogDispatch::drainCentral(std::chrono::seconds(30)));
    const auto lines = console->lines();
    ASSERT_EQ(lines.size(), 40u);
    EXPECT_EQ(lines.back().text, "line 39");
    EXPECT_TRUE(dispatch->isRunning());  // a drain does not stop logging
    TLOG(source, LL_INFO, "after the drain");
    EXPECT_EQ(console->getLogCount(), 41u);
}

// "held" blocks inside the sink with "behind it" still queued, so a 50 ms drain returns false.
// Once the gate opens, a second drain returns true with both delivered.
TEST_F(LogDispatchTest, DrainGivesUpAtItsBoundWhileASinkIsStuck) {
    ASSERT_TRUE(dispatch->configure(LL_DEBUG));
    LogSource source("Stuck", nullptr);
    Event gate;
    std::atomic<bool> open{false};
    console->hook = [&](LogMessage*) {
        if (!open.load()) gate.wait(nullptr);
    };
    source.log(LL_INFO, __FILE__, __LINE__, "held", false);
    source.log(LL_INFO, __FILE__, __LINE__, "behind it", false);
    EXPECT_FALSE(dispatch->drain(std::chrono::milliseconds(50)));
    open.store(true);
    gate.set();
    EXPECT_TRUE(dispatch->drain(std::chrono::seconds(30)));
    EXPECT_EQ(console->getLogCount(), 2u);
}

// fromSink starts at -1 so that "hook never ran" is distinguishable from 0, which is the false a
// drain returns at once on the dispatch thread. After shutdown no dispatcher holds records, and
// drainCentral reports true.
TEST_F(LogDispatchTest, DrainOnTheDispatchThreadOrWithoutDispatcherDoesNotWait) {
    ASSERT_TRUE(dispatch->configure(LL_DEBUG));
    LogSource source("Inner", nullptr);
    std::atomic<int> fromSink{-1};
    console->hook = [&](LogMessage*) { fromSink.store(dispatch->drain(std::chrono::seconds(30)) ? 1 : 0); };
    TLOG(source, LL_INFO, "drain from the sink");
    EXPECT_EQ(fromSink.load(), 0);
    LogDispatch::shutdownCentral();
    EXPECT_TRUE(LogDispatch::drainCentral(std::chrono::seconds(30)));  // no dispatcher holds anything
}

// With no logCentral, a source stays off and unregistered, and even a waited FATAL line is not
// counted. Once a dispatcher is installed and configured, the source registers and takes WARN.
TEST(LogSourceWithoutDispatcher, LogsNothingAndRegistersOnceOneExists) {
    ASSERT_EQ(std::atomic_load(&logCentral), nullptr);
    LogSource source("Lonely", nullptr);
    EXPECT_EQ(source.getLogLevel(), LL_OFF);
    EXPECT_FALSE(source.isRegistered());
    source.log(LL_FATAL, __FILE__, __LINE__, "nowhere", true);
    EXPECT_EQ(source.getLogCount(), 0u);

    auto dispatch = std::make_shared<LogDispatch>();
    std::atomic_store(&logCentral, dispatch);
    dispatch->configure(LL_WARN);
    EXPECT_EQ(source.getLogLevel(), LL_WARN);
    EXPECT_TRUE(source.isRegistered());
    LogDispatch::shutdownCentral();
}

// A configurer thread flips the file sink between DEBUG and ERROR while four threads log INFO. The
// console level never changes, so console must get exactly 4 * 300 = 1200 lines, whereas the
// file's count depends on timing and is not checked.
TEST_F(LogDispatchTest, LoggingFromManyThreadsWhileReconfiguring) {
    ASSERT_TRUE(dispatch->configure(LL_DEBUG));
    constexpr int kThreads = 4;
    constexpr int kLines = 300;
    std::atomic<bool> done{false};
    std::thread configurer([&] {
        int level = LL_DEBUG;
        while (!done.load()) {
            dispatch->configure(fileSink, level);
            level = level == LL_DEBUG ? LL_ERROR : LL_DEBUG;
        }
    });
    std::vector<std::thread> loggers;
    for (int t = 0; t < kThreads; ++t) {
        loggers.emplace_back([&, t] {
            // Each thread registers its own source, so registrations overlap with the
            // reconfiguring.
            LogSource source(("Worker" + std::to_string(t)).c_str(), nullptr);
            for (int i = 0; i < kLines; ++i) TLOG(source, LL_INFO, "line " << i);
        });
    }
    for (auto& l : loggers) l.join();
    done.store(true);
    configurer.join();
    EXPECT_EQ(console->getLogCount(), static_cast<uint64_t>(kThreads * kLines));
}

}  // namespace
