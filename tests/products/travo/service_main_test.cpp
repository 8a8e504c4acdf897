// labels: tsan
// The agent entry over fakes: run marker and start-up recovery, a whole run from start to stop,
// the files left behind, trayless arguments and a start that fails.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include "products/travo/service_main.h"
#include "routemgr/iroute_manager.h"
#include "tests/support/file_text.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"
#include "tests/support/travo_harness.h"

using namespace travotest;
using Words = std::vector<std::string>;

namespace {

// Records each path given to loadStoredRoutes and each force flag given to clear; loadResult
// chooses what a load returns, and every other member is a no-op or returns references to its own
// fields.
class FakeRouteManager : public IRouteManager {
public:
    bool configure(const KelvoConfig&, bool) override { return true; }
    void refresh() override {}
    void clear(bool force) override { clears.push_back(force); }
    bool isIPv4StaticAssigned() override { return false; }
    bool isAddressLocalOrLocalNetwork(const Ipv4Addr&) override { return false; }
    bool isAddressLocalOrLocalNetwork(const Ipv6Addr&) override { return false; }
    bool isAddressLocalOrLocalNetwork(const std::string&) override { return false; }
    void setMasterController(const std::string&) override {}
    void addExceptionAddress(const std::string&, bool) override {}
    void removeExceptionAddress(const std::string&, bool) override {}
    uint64_t getExceptionAddressCount() override { return 0; }
    bool loadStoredRoutes(const char* path) override {
        loads.push_back(path);
        return loadResult;
    }
    int clearStoredRoutes(const char*) override { return 0; }
    bool detectNonPrivateDnsServers(std::unordered_set<in_addr>&) override { return false; }
    in_addr getOriginalDefaultGateway() override { return in_addr{}; }
    void deleteOriginalIpv4DefaultGateway() override {}
    route_list& getExceptionRoutes() override { return routes; }
    route_list& getAppliedRoutes() override { return routes; }
    std::string& getPrimaryDevice() override { return device; }
    std::vector<in_addr>& getDnsServersV4() override { return dns4; }
    std::vector<in6_addr>& getDnsServersV6() override { return dns6; }
    void clearDnsServers() override {}
    std::vector<std::shared_ptr<base_route>>& getExcludedRoutes() override { return excluded; }
    void clearExcludedRoutes() override {}

    bool loadResult = true;
    std::vector<std::string> loads;
    std::vector<bool> clears;
    route_list routes;
    std::string device;
    std::vector<in_addr> dns4;
    std::vector<in6_addr> dns6;
    std::vector<std::shared_ptr<base_route>> excluded;
};

// Creating the IPC server throws, which makes the service's start fail.
class ThrowingIpcFactory : public FakeClassFactory {
public:
    bool CreateObject(std::shared_ptr<IIpcServer>&, uint16_t, std::string) override {
        throw std::runtime_error("no IPC server");
    }
    using FakeClassFactory::CreateObject;
};

class ServiceMainTest : public ::testing::Test {
protected:
    void SetUp() override {
        capture = LogCapture::install(LL_DEBUG);
        char buffer[4096];
        ASSERT_NE(::getcwd(buffer, sizeof(buffer)), nullptr);
        previous = buffer;
        // Changes into the temporary directory, where the tests later look for the files
        // service_main writes, such as ttravo.run.
        ASSERT_EQ(::chdir(dir.path.c_str()), 0);
        useFactory(factory);
    }
    void TearDown() override {
        // Puts back the default parts, so later tests do not run with this fixture's fakes.
        setServiceMainParts(ServiceMainParts());
        EXPECT_EQ(::chdir(previous.c_str()), 0);
        std::shared_ptr<ILogSink> sink = capture;
        // Detached only while logCentral still exists.
        if (logCentral) logCentral->detach(sink);
    }
    void useFactory(std::shared_ptr<FakeClassFactory> f) {
        ServiceMainParts parts;
        parts.classFactory = f;
        parts.travoParts.platform = platform;
        // Counts the creations and always returns the shared fake, so a test can tell whether a
        // route manager was built at all.
        parts.createRouteManager = [this]() {
            ++routeManagersMade;
            return routeManager;
        };
        parts.cleanupOpenSsl = false;
        setServiceMainParts(parts);
    }
    // Runs service_main on its own thread; returns once the core is in the state.
    void runUntil(int state, void* arguments = nullptr) {
        // result is written by the runner thread and read only after it is joined.
        runner = std::thread([this, arguments]() { result = service_main(arguments); });
        ASSERT_TRUE(waitUntil([&]() {
            auto core = getTravoObject();
            return core && core->getGatewayState() == state;
        }));
    }
    void stopAndJoin() {
        // The test's own reference to the core is dropped before the join.
        auto core = getTravoObject();
        ASSERT_TRUE(core);
        core->stop();
        core.reset();
        runner.join();
    }
    bool logged(const std::string& text) {
        for (const auto& t : capture->texts("service_main"))
            if (t == text) return true;
        return false;
    }
    std::vector<std::string> files() {
        std::vector<std::string> names;
        for (const auto& e : std::filesystem::directory_iterator(dir.path)) names.push_back(e.path().filename());
        // Sorted so the comparison does not depend on directory order.
        std::sort(names.begin(), names.end());
        return names;
    }

    std::shared_ptr<LogCapture> capture;
    TempDir dir{"service_main"};
    std::string previous;
    std::shared_ptr<FakeTravoPlatform> platform = std::make_shared<FakeTravoPlatform>();
    std::shared_ptr<FakeClassFactory> factory = std::make_shared<FakeClassFactory>();
    std::shared_ptr<FakeRouteManager> routeManager = std::make_shared<FakeRouteManager>();
    int routeManagersMade = 0;
    std::thread runner;
    int result = -1;
};

}  // namespace

TEST(RunMarkerTest, TextPadsMonthAndHourOnly) {
    struct tm t {};
    t.tm_year = 2024 - 1900;
    t.tm_mon = 2;
    t.tm_mday = 5;
    t.tm_hour = 7;
    t.tm_min = 4;
    t.tm_sec = 9;
    // The month is stored from zero and printed plus one: tm_mon 2 becomes 03. Hour 7 is padded to
    // 07, while day 5, minute 4 and second 9 stay unpadded; timegm reads the fields as UTC.
    EXPECT_EQ(runMarkerText(timegm(&t)), "Start: 2024.03.5 - 07:4:9\n");
    t.tm_mon = 11;
    t.tm_mday = 31;
    t.tm_hour = 23;
    t.tm_min = 59;
    t.tm_sec = 58;
    EXPECT_EQ(runMarkerText(timegm(&t)), "Start: 2024.12.31 - 23:59:58\n");
}

TEST_F(ServiceMainTest, WholeRunLeavesOnlyTheRecoveryStore) {
    EXPECT_FALSE(getTravoObject());
    runUntil(GATEWAY_STANDBY);
    const std::string marker = readFileText(dir / "ttravo.run");
    EXPECT_EQ(marker.rfind("Start: ", 0), 0u) << marker;
    EXPECT_EQ(marker.back(), '\n');
    // No marker existed before the run, so no route manager is built to recover stored routes.
    EXPECT_EQ(routeManagersMade, 0);

    getTravoObject()->onSetKelvoAuthConfig(authConfig());
    ASSERT_TRUE(waitUntil([&]() { return getTravoObject()->getGatewayState() == GATEWAY_ACTIVE; }));
    // Files the route manager would have written.
    std::ofstream(dir / "route-store.dat") << "x";
    std::ofstream(dir / "route-tunnel-store.txt") << "x";

    stopAndJoin();
    EXPECT_EQ(result, 0);
    EXPECT_FALSE(getTravoObject());
    // After a stop, the marker and both route store files are gone, and only the stored address,
    // the second address and the port remain.
    EXPECT_EQ(files(), std::vector<std::string>({"kelvo-store.txt"}));
    EXPECT_EQ(readFileText(dir / "kelvo-store.txt"), "172.86.175.254\n10.1.2.3\n4500\n");
    Words events = factory->server->events();
    ASSERT_GE(events.size(), 2u);
    // The last two server events must be the tray disconnect and then state 6; the server is
    // stopped exactly once.
    EXPECT_EQ(events[events.size() - 2], "tray:disconnected");
    EXPECT_EQ(events.back(), "state:6");
    EXPECT_EQ(factory->server->stops.load(), 1);
    EXPECT_TRUE(logged("exiting service main"));
}

TEST_F(ServiceMainTest, MarkerWithoutRouteStoreIsReplaced) {
    std::ofstream(dir / "ttravo.run") << "old marker\n";
    runUntil(GATEWAY_STANDBY);
    // A leftover marker with no route store is logged and replaced, and no route manager is built.
    EXPECT_TRUE(logged("createRunFile: gwr.exists"));
    EXPECT_TRUE(logged("Route store cache doesn't exist, so skipping loading of routing table ..."));
    EXPECT_EQ(routeManagersMade, 0);
    EXPECT_EQ(readFileText(dir / "ttravo.run").rfind("Start: ", 0), 0u);
    stopAndJoin();
}

TEST_F(ServiceMainTest, MarkerWithRouteStoreClearsTheStoredRoutes) {
    // Runs once with the load succeeding and once with it failing, each time with a fresh fake and
    // cleared log.
    for (bool loads : {true, false}) {
        routeManager = std::make_shared<FakeRouteManager>();
        routeManager->loadResult = loads;
        routeManagersMade = 0;
        capture->clear();
        std::ofstream(dir / "ttravo.run") << "old marker\n";
        std::ofstream(dir / "route-store.dat") << "routes";
        runUntil(GATEWAY_STANDBY);
        EXPECT_TRUE(logged("createRunFile: route_store.exists"));
        EXPECT_EQ(routeManagersMade, 1);
        EXPECT_EQ(routeManager->loads, std::vector<std::string>({"route-store.dat"}));
        if (loads) {
            EXPECT_TRUE(logged("createRunFile: rm->loadStoredRoutes true"));
            // Only a successful load leads to a forced clear; in both cases the route store file
            // is removed by the end of the run.
            EXPECT_EQ(routeManager->clears, std::vector<bool>({true}));
        } else {
            EXPECT_TRUE(logged("loading of stored routes failed, failure scenario ..."));
            EXPECT_TRUE(routeManager->clears.empty());
        }
        EXPECT_EQ(readFileText(dir / "ttravo.run").rfind("Start: ", 0), 0u);
        stopAndJoin();
        EXPECT_FALSE(std::filesystem::exists(dir / "route-store.dat"));
    }
}

TEST_F(ServiceMainTest, TraylessArgumentsConfigureTheCore) {
    // The argument map is passed to service_main as its void pointer argument.
    std::map<std::string, std::string> args = {{"trayless", "10.4.4.4"},
                                               {"loglevel", "debug"},
                                               {"kelvo_token", "trayless-token-value"},
                                               {"public_key", testPublicKey()}};
    runUntil(GATEWAY_ACTIVE, &args);
    EXPECT_TRUE(logged("trayless: 10.4.4.4"));
    EXPECT_TRUE(logged("loglevel: debug"));
    for (const auto& text : capture->texts("service_main")) {
        // The token value must not appear in any service_main log line, and neither may the other
        // text checked below.
        EXPECT_EQ(text.find("trayless-token-value"), std::string::npos);
        EXPECT_EQ(text.find("MFwwDQYJ"), std::string::npos);
    }
    // The trayless address becomes the core's kvsg_ip.
    EXPECT_EQ(getTravoObject()->getAgentConfig()->kvsg_ip, "10.4.4.4");
    stopAndJoin();
    EXPECT_EQ(result, 0);
}

TEST_F(ServiceMainTest, FailedStartReturnsNonZeroAndKeepsTheMarker) {
    useFactory(std::make_shared<ThrowingIpcFactory>());
    // With the IPC server failing, service_main returns non-zero, leaves no core behind and keeps
    // the run marker in place.
    EXPECT_NE(service_main(nullptr), 0);
    EXPECT_FALSE(getTravoObject());
    EXPECT_TRUE(std::filesystem::exists(dir / "ttravo.run"));
}
