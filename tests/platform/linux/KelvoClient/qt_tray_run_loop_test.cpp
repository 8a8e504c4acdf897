// labels: app
// The agent bridge's run loop on the Qt event loop: work posted from another thread runs on the
// GUI thread in order, a repeating timer ticks there until invalidated from any thread, and
// nothing runs once the context is gone.
#include "qt_tray_run_loop.h"

#include <gtest/gtest.h>

#include <QThread>

#include <atomic>
#include <thread>
#include <vector>

#include "tests/support/qt_test_app.h"

VELMORA_QT_TEST_APPLICATION();

namespace {

using namespace std::chrono_literals;

TEST(QtTrayRunLoop, PostedWorkRunsOnTheGuiThreadInOrder) {
    QtTrayRunLoop loop;
    std::vector<int> order;
    std::atomic<bool> offGuiThread{false};
    std::thread([&] {
        for (int i = 0; i < 3; ++i)
            loop.post([&, i] {
                if (QThread::currentThread() != qtTestApp().thread()) offGuiThread = true;
                order.push_back(i);
            });
    }).join();
    ASSERT_TRUE(qtWaitFor([&] { return order.size() == 3; }, 5000));
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
    EXPECT_FALSE(offGuiThread);
}

TEST(QtTrayRunLoop, RepeatingTimerTicksUntilInvalidatedFromAnotherThread) {
    QtTrayRunLoop loop;
    std::atomic<int> ticks{0};
    std::shared_ptr<ITrayTimer> timer;
    std::thread([&] { timer = loop.scheduleRepeating(20ms, [&] { ++ticks; }); }).join();
    ASSERT_TRUE(qtWaitFor([&] { return ticks >= 3; }, 5000));
    EXPECT_TRUE(timer->isValid());
    std::thread([&] { timer->invalidate(); }).join();
    EXPECT_FALSE(timer->isValid());
    qtRunFor(50);
    const int stopped = ticks;
    qtRunFor(150);
    EXPECT_EQ(ticks, stopped);
}

TEST(QtTrayRunLoop, NothingRunsAfterTheContextIsGone) {
    auto* context = new QObject;
    QtTrayRunLoop loop(context);
    int runs = 0;
    loop.post([&] { ++runs; });
    auto timer = loop.scheduleRepeating(10ms, [&] { ++runs; });
    delete context;
    loop.post([&] { ++runs; });
    qtRunFor(100);
    EXPECT_EQ(runs, 0);
    timer->invalidate();
}

}  // namespace
