// labels: tsan
// The core object: construction, start, early stop, wait, and the requests from the application
// (greeting, configuration, diagnostics, tray commands, display messages).
#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>

#include <fstream>
#include <set>
#include <thread>

#include "products/travo/flow_info.h"
#include "products/travo/t_travo.h"
#include "tests/support/log_capture.h"
#include "tests/support/travo_fixture.h"
#include "utils/state_manager.h"

using namespace travotest;
using Words = std::vector<std::string>;

namespace {

// Exercises the tTravo core through the TravoFixture harness `h`, covering construction, start,
// stop, wait and the application's IPC requests. Construction starts the IPC server on a fixed
// loopback port and loads the configuration from the recovery store in the working folder, or uses
// defaults when there is none. Start enters STANDBY on the start task. A stop asked for before
// start is carried out once the machine runs, and wait returns once the stop work is done. The
// request tests call the core's callbacks directly and read results back from three places: the
// fake server's recorded events, the agent config and captured log lines. Tests that need several
// starting points call fresh() to rebuild the harness, and anyLineContains scans the captured
// lines for a substring.
bool anyLineContains(const std::vector<LogCapture::Line>& lines, const std::string& text) {
    for (const auto& l : lines)
        if (l.text.find(text) != std::string::npos) return true;
    return false;
}

using TravoTest = TravoFixture;

}  // namespace

TEST_F(TravoTest, ConstructionStartsTheIpcServerAndLeavesTheMachineStopped) {
    // The factory records the address and port the core asked for; the server must be started once
    // and have the core itself as its listener.
    EXPECT_EQ(h->factory->ipcPort, 47111);
    EXPECT_EQ(h->factory->ipcAddress, "127.0.0.1");
    EXPECT_EQ(h->server()->starts.load(), 1);
    EXPECT_EQ(h->server()->listener, h->core.get());
    // State 0 means no state has been entered yet; STANDBY is reported as "1" only after start().
    EXPECT_EQ(h->state(), 0);
    // Before start the core may start, counts the data path as healthy and has recorded no ingress
    // time; the flow thread is not running and there is no raw interface yet.
    EXPECT_TRUE(h->core->getAllowedToStart());
    EXPECT_TRUE(h->core->datapathHealthy.load());
    EXPECT_EQ(h->core->lastIngressTime.load(), 0);
    EXPECT_FALSE(h->core->flowThread->isRunning());
    EXPECT_EQ(h->core->rawInterface, nullptr);
    // No recovery store in the folder: the defaults.
    auto config = h->core->getAgentConfig();
    // These defaults hold because the test folder holds no store file.
    EXPECT_EQ(config->tunnel_ip, "172.86.175.254");
    EXPECT_EQ(config->kvsg_port, 4500);
    EXPECT_TRUE(config->kvsg_ip.empty());
    // Requests before the machine runs are refused.
    EXPECT_FALSE(h->core->restart());
}

TEST_F(TravoTest, ConstructionLoadsTheRecoveryStore) {
    // The fixture's core is dropped first, so this test builds its own with a factory it can
    // inspect after the core is gone.
    h.reset();
    // The store must be in the working folder before the core is built.
    auto factory = std::make_shared<FakeClassFactory>();
    TempDir dir;
    // The working folder is switched for the test and switched back at the end; EXPECT failures do
    // not return, so the restore still runs.
    char previous[4096];
    ASSERT_NE(::getcwd(previous, sizeof(previous)), nullptr);
    ASSERT_EQ(::chdir(dir.path.c_str()), 0);
    // Three lines are read as tunnel address, gateway address and gateway port, in that order, as
    // the assertions below show.
    std::ofstream(dir / "kelvo-store.txt") << "172.86.175.250\n10.9.8.7\n4600\n";
    {
        std::shared_ptr<IGatewayClassFactory> f = factory;
        TravoParts parts;
        parts.platform = std::make_shared<FakeTravoPlatform>();
        // Built inside the block so that its destructor runs before the stop and reset counts are
        // checked.
        tTravo core(f, parts);
        auto config = core.getAgentConfig();
        EXPECT_EQ(config->tunnel_ip, "172.86.175.250");
        EXPECT_EQ(config->kvsg_ip, "10.9.8.7");
        EXPECT_EQ(config->kvsg_port, 4600);
    }
    // Destroying the core stopped the IPC server once and reset the factory once.
    EXPECT_EQ(factory->server->stops.load(), 1);
    EXPECT_EQ(factory->resets.load(), 1);
    ASSERT_EQ(::chdir(previous), 0);
}

TEST_F(TravoTest, StartTaskEntersStandby) {
    EXPECT_TRUE(h->core->start());
    // The first STANDBY entry runs on the start task.
    ASSERT_TRUE(waitUntil([&]() { return !h->reportedStates().empty(); }));
    // The state is read after settle(), not as soon as the first report appears.
    h->settle();
    EXPECT_EQ(h->state(), GATEWAY_STANDBY);
    // reportedStates holds the numbers of the states the core reported, as text; a single "1"
    // means STANDBY was entered once.
    EXPECT_EQ(h->reportedStates(), Words({"1"}));
}

TEST_F(TravoTest, StopBeforeTheMachineRunsIsCarriedOutOnceItRuns) {
    // stop() is accepted while the machine is not running, but isStopped stays false: the stop is
    // only carried out after start().
    EXPECT_TRUE(h->core->stop());
    EXPECT_FALSE(h->core->isStopped());
    h->start();
    // The pending stop takes the machine from STANDBY ("1") straight to TERMINATED ("6").
    EXPECT_EQ(h->state(), GATEWAY_TERMINATED);
    EXPECT_EQ(h->reportedStates(), Words({"1", "6"}));
    // A null timeout means no time limit; the call returns true because the core has stopped.
    EXPECT_TRUE(h->core->wait(nullptr));
}

TEST_F(TravoTest, WaitTimesOutOnACoreThatDoesNotStop) {
    h->start();
    // The started core is never stopped, so wait gives up after one second and returns false.
    timeval oneSecond = {1, 0};
    EXPECT_FALSE(h->core->wait(&oneSecond));
}

TEST_F(TravoTest, WaitReturnsOnceTheStopWorkIsDone) {
    h->start();
    bool result = false;
    // The waiter may block before or during stop(); either way it must return true once the stop
    // work is done.
    std::thread waiter([&]() { result = h->core->wait(nullptr); });
    h->core->stop();
    waiter.join();
    EXPECT_TRUE(result);
    EXPECT_TRUE(h->core->isStopped());
}

TEST_F(TravoTest, TraylessOperationNeedsTokenAndKey) {
    // Setting traylessGateway selects trayless operation; without a token and public key the core
    // stays in STANDBY and logs why.
    h->core->traylessGateway = "10.4.4.4";
    h->start();
    EXPECT_EQ(h->state(), GATEWAY_STANDBY);
    EXPECT_TRUE(anyLineContains(capture->lines(), "trayless operation needs an agent token and a public key"));

    // On a fresh harness with all four trayless fields set, the core reaches ACTIVE and copies the
    // gateway, token and log level into the agent config.
    fresh();
    h->core->traylessGateway = "10.4.4.4";
    h->core->traylessToken = "trayless-token";
    h->core->traylessPublicKey = testPublicKey();
    h->core->traylessLogLevel = "debug";
    h->start();
    EXPECT_EQ(h->state(), GATEWAY_ACTIVE);
    auto config = h->core->getAgentConfig();
    EXPECT_EQ(config->kvsg_ip, "10.4.4.4");
    EXPECT_EQ(config->kelvo_token, "trayless-token");
    EXPECT_EQ(config->log_level, "debug");
}

TEST_F(TravoTest, RandIdStaysInItsRange) {
    // Both bounds are inclusive: equal bounds give that one value.
    EXPECT_EQ(randIDGen(5, 5), 5);
    std::set<uint16_t> seen;
    for (int i = 0; i < 500; ++i) {
        uint16_t v = randIDGen(1000, 60000);
        ASSERT_GE(v, 1000);
        ASSERT_LE(v, 60000);
        seen.insert(v);
    }
    // 500 draws over 59,001 possible values: more than 400 distinct results shows the draws are
    // spread and not stuck on a few values.
    EXPECT_GT(seen.size(), 400u);
}

// Identifications are drawn at the descriptor limit too: the generator opens nothing per call,
// not even when a thread draws its first one.
TEST(RandId, DrawsWithoutDescriptors) {
    // Lowers the soft descriptor limit to at most 256 and then fills every free descriptor with
    // dup(2) until it fails, so any descriptor the generator tried to open would fail.
    rlimit old{};
    ASSERT_EQ(0, getrlimit(RLIMIT_NOFILE, &old));
    rlimit low = old;
    low.rlim_cur = std::min<rlim_t>(old.rlim_cur, 256);
    ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &low));
    std::vector<int> filler;
    for (int fd; (fd = dup(2)) >= 0;) filler.push_back(fd);
    // errno is saved straight after the failing dup, before other calls can change it; it must be
    // EMFILE, which proves the table was really full.
    const int err = errno;
    std::string failure;
    // A new thread makes its first draw while no descriptor is free; an exception is turned into a
    // failure text rather than escaping the thread.
    std::thread([&] {
        try {
            for (int i = 0; i < 100; ++i)
                if (randIDGen(1000, 60000) < 1000) failure = "out of range";
        } catch (const std::exception& e) {
            failure = e.what();
        }
    }).join();
    // Descriptors and the old limit are restored before any expectation, so a failure does not
    // leave the process starved.
    for (int fd : filler) close(fd);
    setrlimit(RLIMIT_NOFILE, &old);
    EXPECT_EQ(EMFILE, err);
    EXPECT_EQ("", failure);
}

// ---- requests from the application ----------------------------------------------------------

TEST_F(TravoTest, GreetingDependsOnTheState) {
    // Each case gives a way to reach a state, the log level to store, and the exact events the
    // fake client must receive on connect.
    struct Case {
        const char* name;
        std::function<void(TravoHarness&)> reach;
        std::string level;
        Words expected;
    };
    // Before start, only the tray greeting goes out. In STANDBY a get_config request follows it. A
    // non-empty level adds a diagnostic event. In ACTIVE no config request is sent.
    const Case cases[] = {
        {"before start", [](TravoHarness&) {}, "", {"tray:kelvo"}},
        {"standby", [](TravoHarness& t) { t.start(); }, "", {"tray:kelvo", "tray:get_config"}},
        {"standby with level", [](TravoHarness& t) { t.start(); }, "Debug",
         {"tray:kelvo", "tray:get_config", "diag:Debug"}},
        {"active with level", [](TravoHarness& t) { t.activate(); }, "Info", {"tray:kelvo", "diag:Info"}},
    };
    for (const Case& c : cases) {
        // Each case starts on a fresh harness so that no state or config carries over from the
        // previous case.
        fresh();
        c.reach(*h);
        h->core->updateAgentConfig([&](KelvoConfig& k) { k.log_level = c.level; });
        FakeIpcServer client;
        h->core->onNewIpcConnection(&client);
        EXPECT_EQ(client.events(), c.expected) << c.name;
    }
    // A null connection gets no greeting; the core only logs.
    h->core->onNewIpcConnection(nullptr);
    EXPECT_TRUE(anyLineContains(capture->lines(), "Client Thread is not running"));
}

TEST_F(TravoTest, QueuedDisplayMessagesStayUntilAllAreDelivered) {
    {
        // The messages are queued directly under the core's own mutex.
        std::lock_guard<std::mutex> guard(h->core->displayMessagesMutex);
        for (const char* title : {"one", "two", "three"}) {
            IIpcServer::display_message_s m;
            m.title = title;
            m.body = "body";
            h->core->displayMessages.push_back(m);
        }
    }
    FakeIpcServer failing;
    // displayFailAt = 1 makes the fake refuse the second display call. Only "one" is delivered,
    // yet the queue keeps all three: nothing leaves the queue until every message has gone.
    failing.displayFailAt = 1;
    h->core->onNewIpcConnection(&failing);
    EXPECT_EQ(failing.events("display:"), Words({"one|body"}));
    EXPECT_EQ(h->core->displayMessages.size(), 3u);

    FakeIpcServer good;
    // A working client then receives all three in order, and the queue is emptied.
    h->core->onNewIpcConnection(&good);
    EXPECT_EQ(good.events("display:"), Words({"one|body", "two|body", "three|body"}));
    EXPECT_TRUE(h->core->displayMessages.empty());
}

TEST_F(TravoTest, GatewayAddressIsNormalised) {
    const std::pair<const char*, const char*> cases[] = {
        {"10.1.2.3", "10.1.2.3"}, {"10.1.2.3/32", "10.1.2.3"}, {"10.1.2.3/24", "10.1.2.0/24"}, {"", ""}};
    for (const auto& c : cases) {
        h->core->onSetKelvoAuthConfig(authConfig(c.first));
        EXPECT_EQ(h->core->getAgentConfig()->kvsg_ip, c.second) << c.first;
    }
}

TEST_F(TravoTest, TokenIsStoredDecodedAndNeverLogged) {
    // authConfig() builds a valid auth message; its token is then replaced with base64 text.
    T::JsonWrapper config = authConfig();
    config["kelvo_token"] = "AAEC/w==";
    h->core->onSetKelvoAuthConfig(config);
    const std::string token = h->core->getAgentConfig()->kelvo_token;
    // "AAEC/w==" decodes to the bytes 00 01 02 FF. The stored token is those bytes, including a
    // zero byte, so the expected value is given with an explicit length.
    EXPECT_EQ(token, std::string("\x00\x01\x02\xff", 4));
    EXPECT_EQ(h->core->getAgentConfig()->public_key, testPublicKey());
    EXPECT_EQ(h->core->getAgentConfig()->auth_host, "auth.example.com");
    // No captured line may contain the encoded token or the second marker text.
    for (const auto& line : capture->lines()) {
        EXPECT_EQ(line.text.find("AAEC/w=="), std::string::npos) << line.text;
        EXPECT_EQ(line.text.find("MFwwDQYJ"), std::string::npos) << line.text;
    }
    // The log reports only the length of the encoded token: 8 characters.
    EXPECT_TRUE(anyLineContains(capture->lines(), "onSetKelvoAuthConfig: KELVO Auth ConfigData kelvo_token : (8 characters)"));
}

TEST_F(TravoTest, BadConfigurationLeavesTheOldOneWhole) {
    h->activate();
    ASSERT_EQ(h->state(), GATEWAY_ACTIVE);
    const KelvoConfig before = *h->core->getAgentConfig();
    // The bad messages are: a token that is not base64, an octet over 255, a prefix over 32, the
    // key as an object, an array instead of an object, and a bare string.
    std::vector<T::JsonWrapper> bad;
    {
        T::JsonWrapper c = authConfig();
        c["kelvo_token"] = "not*base64";
        bad.push_back(c);
    }
    bad.push_back(authConfig("300.1.2.3/24"));
    bad.push_back(authConfig("10.0.0.1/99"));
    {
        T::JsonWrapper c = authConfig();
        c["public_key"] = Json::Value(Json::objectValue);
        c["public_key"]["nested"] = 1;
        bad.push_back(c);
    }
    {
        T::JsonWrapper c;
        c.append("kelvo_token");
        bad.push_back(c);
    }
    bad.push_back(T::JsonWrapper(Json::Value("text")));
    for (const T::JsonWrapper& c : bad) {
        h->core->onSetKelvoAuthConfig(c);
        // Each bad message must be refused as a whole: token, key, gateway and auth host keep
        // their values.
        h->settle();
        const KelvoConfig after = *h->core->getAgentConfig();
        EXPECT_EQ(after.kelvo_token, before.kelvo_token);
        EXPECT_EQ(after.public_key, before.public_key);
        EXPECT_EQ(after.kvsg_ip, before.kvsg_ip);
        EXPECT_EQ(after.auth_host, before.auth_host);
    }
    EXPECT_EQ(h->state(), GATEWAY_ACTIVE);
    // "1", "2", "3" are the states activate() reported; with no further entry, no transition took
    // place.
    EXPECT_EQ(h->reportedStates(), Words({"1", "2", "3"}));
}

TEST_F(TravoTest, ConfigurationWhileActiveIsStoredWithoutATransition) {
    h->activate();
    // A valid new gateway while ACTIVE is stored, but no transition follows it.
    h->core->onSetKelvoAuthConfig(authConfig("10.7.7.7"));
    h->settle();
    EXPECT_EQ(h->core->getAgentConfig()->kvsg_ip, "10.7.7.7");
    EXPECT_EQ(h->reportedStates(), Words({"1", "2", "3"}));
}

TEST_F(TravoTest, DiagnosticDataStoresAndAppliesTheLevel) {
    T::JsonWrapper data;
    data["logLevel"] = "Debug";
    h->core->onSetDiagnosticData(data);
    // The level is written to the config store under LogLevel; configFlags shows a single store
    // call, made with the flag false.
    EXPECT_EQ(h->factory->config->values["LogLevel"], "Debug");
    EXPECT_EQ(h->factory->configFlags, std::vector<bool>({false}));
    EXPECT_EQ(h->core->getAgentConfig()->log_level, "Debug");

    // The stored level is sent back to the client as a "diag:" event.
    h->core->onGetDiagnosticData();
    EXPECT_EQ(h->server()->events("diag:"), Words({"Debug"}));

    // A store that cannot be written keeps the level everywhere.
    h->factory->config->failWrites = true;
    data["logLevel"] = "Error";
    h->core->onSetDiagnosticData(data);
    // When the store write fails, the in-memory level also stays at Debug and an error is logged.
    EXPECT_EQ(h->core->getAgentConfig()->log_level, "Debug");
    EXPECT_TRUE(anyLineContains(capture->lines(), "Failed to set log level to config file."));

    // Not an object: nothing changes.
    h->factory->config->failWrites = false;
    // An array instead of an object leaves the stored level at Debug.
    h->core->onSetDiagnosticData(T::JsonWrapper(Json::Value(Json::arrayValue)));
    EXPECT_EQ(h->factory->config->values["LogLevel"], "Debug");
}

// A message without a level, or with an empty one, is refused: the level stays everywhere.
TEST_F(TravoTest, DiagnosticDataWithoutALevelKeepsTheLevel) {
    // A log source made here shows whether the process-wide level was applied: after the first
    // message it must read LL_DEBUG.
    LogSource probe("diagnosticProbe", nullptr);
    T::JsonWrapper data;
    data["logLevel"] = "Debug";
    h->core->onSetDiagnosticData(data);
    ASSERT_EQ(probe.getLogLevel(), LL_DEBUG);

    // The refused inputs are an empty object, an empty level, another key only, and JSON null.
    for (const char* text : {R"({})", R"({"logLevel":""})", R"({"other":"x"})", "null"}) {
        // The capture is cleared each round, so the "ignored" line that is found belongs to this
        // input.
        capture->clear();
        h->core->onSetDiagnosticData(T::JsonWrapper().parse(text));
        EXPECT_EQ(h->factory->config->values["LogLevel"], "Debug") << text;
        EXPECT_EQ(h->core->getAgentConfig()->log_level, "Debug") << text;
        EXPECT_EQ(probe.getLogLevel(), LL_DEBUG) << text;
        EXPECT_TRUE(anyLineContains(capture->lines(), "onSetDiagnosticData: logLevel is missing or empty; ignored"))
            << text;
    }
}

TEST_F(TravoTest, TrayCommandsAndDisplayMessagesGoToEveryClientWhileTheServerRuns) {
    // While the server runs, tray commands, responses and test display messages are forwarded as
    // events; dummy text is only logged and restart-applications adds no event.
    h->core->onTrayCommand("get_config");
    h->core->onTrayCommandResponse("echo");
    IIpcServer::display_message_s m;
    m.title = "T";
    m.body = "B";
    h->core->onTestDisplayMessage(m);
    h->core->onDummyText("hello");
    h->core->onRestartApplications();
    EXPECT_EQ(h->server()->events(), Words({"tray:get_config", "response:echo", "display:T|B"}));
    EXPECT_TRUE(anyLineContains(capture->lines(), "Dummy text received via IPC: hello"));

    // With the server marked not running, none of the three forwarding calls adds an event, so the
    // count stays at 3.
    h->server()->running = false;
    h->core->onTrayCommand("get_config");
    h->core->onTrayCommandResponse("echo");
    h->core->onTestDisplayMessage(m);
    EXPECT_EQ(h->server()->events().size(), 3u);
}

TEST_F(TravoTest, DestroyingARunningCoreStopsTheMachineTheServerAndTheInterfaces) {
    h->activate();
    ASSERT_EQ(h->state(), GATEWAY_ACTIVE);
    // Copies of the interfaces, server, factory and state manager are kept so they can be
    // inspected after the core is gone.
    auto raw = h->platform->lastRaw();
    auto tun = h->platform->lastTun();
    auto server = h->server();
    auto factory = h->factory;
    CountedPtr<StateManager> machine = h->core->getStateManager();
    // Destroying the harness destroys the running core.
    h.reset();
    EXPECT_FALSE(machine->isRunning());
    // The stopped manager refuses even a transition from ACTIVE to IDLED with no wait.
    EXPECT_FALSE(machine->unpause_transition(StateSet().set(GATEWAY_ACTIVE), GATEWAY_IDLED, std::chrono::milliseconds(0)));
    EXPECT_EQ(server->stops.load(), 1);
    EXPECT_EQ(factory->resets.load(), 1);
    EXPECT_FALSE(raw->isInterfaceRunning());
    EXPECT_FALSE(tun->isInterfaceRunning());
    // Only the test holds them now.
    EXPECT_EQ(raw.use_count(), 1);
    EXPECT_EQ(tun.use_count(), 1);
}
