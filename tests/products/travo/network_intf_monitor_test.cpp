// labels: tsan
// The link monitor over a fake link watch: what a change reports, stopping from its own
// callback, restarting, and a watch that cannot be opened.
#include <gtest/gtest.h>

#include <atomic>

#include "products/travo/network_intf_monitor.h"
#include "tests/support/log_capture.h"
#include "tests/support/travo_fakes.h"

using namespace travotest;

namespace {

// Makes opening a link watch fail, so the monitor's error path can be tested.
class ThrowingWatchPlatform : public FakeTravoPlatform {
public:
    std::unique_ptr<ILinkWatch> createLinkWatch() override { throw std::runtime_error("no netlink"); }
};

}  // namespace

// Expects only eth0 going inactive to report; eth0 becoming active and a change on another
// interface are ignored.
TEST(NetworkIntfMonitorTest, ReportsOnlyAnInactiveLinkOfTheWatchedInterface) {
    auto platform = std::make_shared<FakeTravoPlatform>();
    NetworkIntfMonitor monitor;
    std::atomic<int> reports{0};
    monitor.startObserving("eth0", platform, [&]() { ++reports; });
    ASSERT_TRUE(monitor.isObserving());
    EXPECT_EQ(monitor.getInterfaceName(), "eth0");

    // Active, another interface, an unknown one: nothing.
    platform->setLink("eth0", ILinkWatch::LINK_ACTIVE);
    platform->setLink("wlan0", ILinkWatch::LINK_INACTIVE);
    // The wait lasts until the fake's pendingChanges count reaches zero, so the check of zero
    // reports below follows the changes rather than racing them.
    ASSERT_TRUE(waitUntil([&]() {
        std::lock_guard<std::mutex> guard(platform->linkShared->mutex);
        return platform->linkShared->pendingChanges == 0;
    }));
    monitor.stopObserving();  // joins: every callback has run
    EXPECT_EQ(reports.load(), 0);

    // The same monitor is started again after a stop.
    monitor.startObserving("eth0", platform, [&]() { ++reports; });
    platform->setLink("eth0", ILinkWatch::LINK_INACTIVE);
    ASSERT_TRUE(waitUntil([&]() { return reports.load() == 1; }));
    monitor.stopObserving();
    EXPECT_FALSE(monitor.isObserving());
    EXPECT_FALSE(monitor.isRunning());
    EXPECT_EQ(reports.load(), 1);
}

// LINK_UNKNOWN after LINK_ACTIVE stands for an interface that has disappeared, and it must be
// reported like an inactive link.
TEST(NetworkIntfMonitorTest, DeletedInterfaceIsReportedInactive) {
    auto platform = std::make_shared<FakeTravoPlatform>();
    NetworkIntfMonitor monitor;
    std::atomic<int> reports{0};
    platform->setLink("eth0", ILinkWatch::LINK_ACTIVE);
    monitor.startObserving("eth0", platform, [&]() { ++reports; });
    platform->setLink("eth0", ILinkWatch::LINK_UNKNOWN);  // no longer listed
    // Both changes may be seen after the deletion: one report or two.
    ASSERT_TRUE(waitUntil([&]() { return reports.load() >= 1; }));
    monitor.stopObserving();
}

// The callback stops the monitor from the monitor's own thread; this must end the monitor without
// blocking and must leave it able to start again.
TEST(NetworkIntfMonitorTest, CallbackThatStopsTheMonitorEndsItAndItCanStartAgain) {
    auto platform = std::make_shared<FakeTravoPlatform>();
    NetworkIntfMonitor monitor;
    std::atomic<int> reports{0};
    auto stopSelf = [&]() {
        ++reports;
        monitor.stopObserving();
    };
    monitor.startObserving("eth0", platform, stopSelf);
    platform->setLink("eth0", ILinkWatch::LINK_INACTIVE);
    // Waits for both the report and isRunning() turning false, since the stop finishes on the
    // monitor's thread.
    ASSERT_TRUE(waitUntil([&]() { return reports.load() == 1 && !monitor.isRunning(); }));
    EXPECT_FALSE(monitor.isObserving());

    // Started again at once, on a new watch.
    monitor.startObserving("eth0", platform, stopSelf);
    EXPECT_TRUE(monitor.isObserving());
    // Each start opens a fresh watch, so two have been opened in total.
    EXPECT_EQ(platform->openedWatches(), 2);
    platform->setLink("eth0", ILinkWatch::LINK_INACTIVE);
    ASSERT_TRUE(waitUntil([&]() { return reports.load() == 2; }));
}

TEST(NetworkIntfMonitorTest, StopWithoutStartAndTwiceIsHarmless) {
    NetworkIntfMonitor monitor;
    // A stop before any start must do nothing.
    monitor.stopObserving();
    auto platform = std::make_shared<FakeTravoPlatform>();
    monitor.startObserving("eth0", platform, []() {});
    monitor.stopObserving();
    monitor.stopObserving();
    EXPECT_FALSE(monitor.isRunning());
    EXPECT_EQ(platform->liveWatches(), 1);  // kept until the next start or the end
}

TEST(NetworkIntfMonitorTest, WatchThatCannotBeOpenedIsLoggedAndNeverReports) {
    auto capture = LogCapture::install(LL_DEBUG);
    auto platform = std::make_shared<ThrowingWatchPlatform>();
    NetworkIntfMonitor monitor;
    monitor.startObserving("eth0", platform, []() {});
    EXPECT_TRUE(monitor.isObserving());
    // When the watch cannot be opened, the monitor still counts as observing but has no running
    // thread.
    EXPECT_FALSE(monitor.isRunning());
    bool logged = false;
    for (const auto& text : capture->texts("t_travo")) logged |= text == "Could not set watcher";
    EXPECT_TRUE(logged);
    monitor.stopObserving();
    EXPECT_FALSE(monitor.isObserving());
    // The capture sink is detached so it does not stay attached to logCentral for later tests.
    std::shared_ptr<ILogSink> sink = capture;
    logCentral->detach(sink);
}
