// labels: root
// The host platform of the core inside a namespace of its own: default gateway, primary interface
// and its address, and the link monitor seeing the primary link go down.
#include <gtest/gtest.h>
#include <arpa/inet.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "products/travo/network_intf_monitor.h"
#include "products/travo/travo_platform.h"
#include "tests/support/test_netns.h"

namespace {

bool waitFor(const std::function<bool()>& cond) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!cond()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

class TravoPlatformRootTest : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string why = TestNetns::whyNotRunnable();
        if (!why.empty()) GTEST_SKIP() << why;
        ns = std::make_unique<TestNetns>("vtravo");
        if (!ns->ok()) GTEST_SKIP() << "no namespace: " << ns->error();
        // dum0 is the primary interface; its peer's state is its carrier.
        ASSERT_TRUE(ns->ip({"link", "add", "dum0", "type", "veth", "peer", "name", "peer0"}));
        ASSERT_TRUE(ns->ip({"addr", "add", "10.77.0.2/24", "dev", "dum0"}));
        ASSERT_TRUE(ns->ip({"link", "set", "peer0", "up"}));
        ASSERT_TRUE(ns->ip({"link", "set", "dum0", "up"}));
        ASSERT_TRUE(ns->ip({"route", "add", "default", "via", "10.77.0.1", "dev", "dum0"}));
    }
    std::unique_ptr<TestNetns> ns;
};

}  // namespace

TEST_F(TravoPlatformRootTest, HostQueriesFindThePrimaryInterface) {
    std::shared_ptr<ITravoPlatform> platform = getTravoPlatform();
    in_addr gateway{};
    bool found = false;
    std::string primary;
    std::string address;
    ILinkWatch::LinkState state = ILinkWatch::LINK_UNKNOWN;
    ILinkWatch::LinkState missing = ILinkWatch::LINK_ACTIVE;
    ASSERT_TRUE(ns->run([&]() {
        found = platform->getDefaultGateway(gateway);
        platform->findPrimaryInterface(primary);
        address = platform->getInterfaceV4Address(primary).to_string(true);
        auto watch = platform->createLinkWatch();
        state = watch->linkState("dum0");
        missing = watch->linkState("nosuch0");
    }));
    EXPECT_TRUE(found);
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &gateway, text, sizeof(text));
    EXPECT_STREQ(text, "10.77.0.1");
    EXPECT_EQ(primary, "dum0");
    EXPECT_EQ(address, "10.77.0.2");
    EXPECT_EQ(state, ILinkWatch::LINK_ACTIVE);
    EXPECT_EQ(missing, ILinkWatch::LINK_UNKNOWN);
}

// The cable pulled (carrier lost) and the interface taken down both count as inactive.
TEST_F(TravoPlatformRootTest, MonitorReportsThePrimaryLinkGoingDown) {
    std::shared_ptr<ITravoPlatform> platform = getTravoPlatform();
    for (const char* device : {"peer0", "dum0"}) {
        SCOPED_TRACE(device);
        ASSERT_TRUE(ns->ip({"link", "set", "peer0", "up"}));
        ASSERT_TRUE(ns->ip({"link", "set", "dum0", "up"}));
        NetworkIntfMonitor monitor;
        std::atomic<int> reports{0};
        // Started from a thread inside the namespace: the watch and the monitor thread live there.
        ASSERT_TRUE(ns->run([&]() { monitor.startObserving("dum0", platform, [&]() { ++reports; }); }));
        ASSERT_TRUE(monitor.isRunning());
        ASSERT_TRUE(ns->ip({"link", "set", device, "down"}));
        EXPECT_TRUE(waitFor([&]() { return reports.load() >= 1; }));
        monitor.stopObserving();
        EXPECT_FALSE(monitor.isRunning());
    }
}
