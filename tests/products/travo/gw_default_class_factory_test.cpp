// The agent's class factory: what it makes, how the objects are attached to it, the route-manager cache.
// labels: asan
#include "products/travo/gw_default_class_factory.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <stdexcept>

#include "products/travo/ipc/iipc_server.h"
#include "routemgr/iroute_manager.h"
#include "tests/support/temp_dir.h"
#include "utils/igateway_config.h"
#include "utils/linux/gateway_config.h"
#include "utils/platform_information.h"

namespace {

// Points VELMORA_ROOT at a fresh temporary directory for each test and removes the variable
// afterwards, so no test sees another's root.
class GWDefaultClassFactoryTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(root.path.empty());
        // The overwrite flag of 1 replaces any value inherited from the environment.
        setenv("VELMORA_ROOT", root.path.c_str(), 1);
    }
    void TearDown() override { unsetenv("VELMORA_ROOT"); }

    TempDir root;
};

// Counts the route managers it makes; the first one can be made to fail.
class CountingFactory : public GWDefaultClassFactory {
public:
    // Counts only successful makes; a failing call throws before the increment.
    int made = 0;
    bool failNext = false;

protected:
    std::shared_ptr<IRouteManager> makeRouteManager() override {
        if (failNext) {
            // The flag is cleared before throwing, so exactly one call fails and the next one
            // succeeds.
            failNext = false;
            throw std::runtime_error("no routes");
        }
        ++made;
        return GWDefaultClassFactory::makeRouteManager();
    }
};

TEST_F(GWDefaultClassFactoryTest, RouteManagerIsMadeOnceAndSharedUntilReset) {
    auto factory = std::make_shared<CountingFactory>();
    std::shared_ptr<IRouteManager> a, b, c;
    ASSERT_TRUE(factory->CreateObject(a));
    ASSERT_TRUE(factory->CreateObject(b));
    ASSERT_NE(a, nullptr);
    // Same pointer on both calls and one make: the route manager is cached, and reset() drops the
    // cache so the next call makes a new one.
    EXPECT_EQ(a, b);
    EXPECT_EQ(factory->made, 1);
    factory->reset();
    ASSERT_TRUE(factory->CreateObject(c));
    EXPECT_NE(c, a);
    EXPECT_EQ(factory->made, 2);
    // A factory not owned by a shared pointer still serves route managers.
    CountingFactory plain;
    std::shared_ptr<IRouteManager> d;
    EXPECT_TRUE(plain.CreateObject(d));
    EXPECT_NE(d, nullptr);
}

TEST_F(GWDefaultClassFactoryTest, FailedRouteManagerPassesOnAndLeavesTheCacheEmpty) {
    auto factory = std::make_shared<CountingFactory>();
    factory->failNext = true;
    std::shared_ptr<IRouteManager> out;
    // The exception passes out of CreateObject with out left null; the retry makes one manager, so
    // made stays 1.
    EXPECT_THROW(factory->CreateObject(out), std::runtime_error);
    EXPECT_EQ(out, nullptr);
    ASSERT_TRUE(factory->CreateObject(out));
    EXPECT_NE(out, nullptr);
    EXPECT_EQ(factory->made, 1);
}

TEST_F(GWDefaultClassFactoryTest, ConfigurationStoresCarryTheirModeAndTheFactory) {
    std::shared_ptr<IGatewayClassFactory> factory = std::make_shared<GWDefaultClassFactory>();
    for (bool flag : {false, true}) {
        SCOPED_TRACE(flag);
        std::shared_ptr<IGatewayConfig> out;
        ASSERT_TRUE(factory->CreateObject(out, flag));
        auto config = std::dynamic_pointer_cast<GatewayConfig>(out);
        ASSERT_NE(config, nullptr);
        // A true flag gives mode 1 and false gives mode 3.
        EXPECT_EQ(config->getConfigMode(), flag ? 1 : 3);
        EXPECT_EQ(config->getClassFactory(), factory);
    }
}

TEST_F(GWDefaultClassFactoryTest, IpcServerIsAttachedAndNotStarted) {
    std::shared_ptr<IGatewayClassFactory> factory = std::make_shared<GWDefaultClassFactory>();
    std::shared_ptr<IIpcServer> server;
    // Port 47111 on loopback; creation alone is expected to leave the server stopped.
    ASSERT_TRUE(factory->CreateObject(server, 47111, "127.0.0.1"));
    ASSERT_NE(server, nullptr);
    EXPECT_EQ(server->getClassFactory(), factory);
    EXPECT_FALSE(server->Running());
}

TEST_F(GWDefaultClassFactoryTest, PlatformInformationIsAttached) {
    std::shared_ptr<IGatewayClassFactory> factory = std::make_shared<GWDefaultClassFactory>();
    std::shared_ptr<IPlatformInformation> info;
    ASSERT_TRUE(factory->CreateObject(info));
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info->getClassFactory(), factory);
}

TEST_F(GWDefaultClassFactoryTest, FactoryWithoutSharedOwnerHandsOutNothingUnattached) {
    GWDefaultClassFactory plain;
    std::shared_ptr<IGatewayConfig> config;
    std::shared_ptr<IIpcServer> server;
    std::shared_ptr<IPlatformInformation> info;
    // std::bad_weak_ptr is what std::shared_ptr construction from an expired weak_ptr throws, so
    // with no shared owner each CreateObject fails before assigning its output.
    EXPECT_THROW(plain.CreateObject(config, false), std::bad_weak_ptr);
    EXPECT_THROW(plain.CreateObject(server, 47111, "127.0.0.1"), std::bad_weak_ptr);
    EXPECT_THROW(plain.CreateObject(info), std::bad_weak_ptr);
    EXPECT_EQ(config, nullptr);
    EXPECT_EQ(server, nullptr);
    EXPECT_EQ(info, nullptr);
}

TEST_F(GWDefaultClassFactoryTest, ObjectsKeepTheirFactoryAlive) {
    std::shared_ptr<IGatewayClassFactory> factory = std::make_shared<GWDefaultClassFactory>();
    std::weak_ptr<IGatewayClassFactory> watch = factory;
    std::shared_ptr<IIpcServer> server;
    ASSERT_TRUE(factory->CreateObject(server, 47111, "127.0.0.1"));
    factory.reset();
    // The server holds the factory, so dropping the test's pointer does not free it.
    EXPECT_FALSE(watch.expired());
    // The object can ask its factory for more.
    std::shared_ptr<IGatewayConfig> config;
    EXPECT_TRUE(server->getClassFactory()->CreateObject(config, false));
    config.reset();
    server.reset();
    // The factory expires only once both objects holding it are released.
    EXPECT_TRUE(watch.expired());
}

}  // namespace
