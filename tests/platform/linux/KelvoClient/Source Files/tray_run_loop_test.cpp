// labels: tsan
// The bridge's own run loop: posted work in order on one thread, repeating timers until invalidated.
#include "platform/linux/KelvoClient/Source Files/tray_run_loop.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "tests/support/tray_link_fixture.h"

namespace {

using traylink::eventually;
using namespace std::chrono_literals;

TEST(TrayRunLoop, PostedWorkRunsInOrderOnOneThread) {
    std::mutex mutex;
    std::vector<int> order;
    std::vector<std::thread::id> ids;
    {
        TrayRunLoop loop("test.main");
        for (int i = 0; i < 50; ++i)
            loop.post([&, i] {
                std::lock_guard<std::mutex> lock(mutex);
                order.push_back(i);
                ids.push_back(std::this_thread::get_id());
            });
    } // the end runs what was posted
    ASSERT_EQ(order.size(), 50u);
    for (int i = 0; i < 50; ++i)
        EXPECT_EQ(order[i], i);
    for (auto id : ids)
        EXPECT_EQ(id, ids[0]);
    EXPECT_NE(ids[0], std::this_thread::get_id());
}

TEST(TrayRunLoop, RepeatingTimerFiresUntilInvalidated) {
    TrayRunLoop loop("test.timer");
    std::atomic<int> ticks{0};
    auto timer = loop.scheduleRepeating(5ms, [&] { ++ticks; });
    EXPECT_TRUE(timer->isValid());
    ASSERT_TRUE(eventually([&] { return ticks.load() >= 3; }));
    timer->invalidate();
    EXPECT_FALSE(timer->isValid());
    // A tick already running may finish; none starts after that.
    std::this_thread::sleep_for(20ms);
    int settled = ticks.load();
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(ticks.load(), settled);
}

} // namespace
