// labels: tsan
// The provider's entry points over a fake core: start, the start options (also before the core
// exists), stop (also before the core exists), provider messages, wake, init and Wi-Fi checking.
#include <gtest/gtest.h>
#include <unistd.h>

#include <condition_variable>
#include <fstream>
#include <future>
#include <thread>

#include "platform/linux/SkyvaneExtension/packet_tunnel_provider.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"
#include "utils/linux/gateway_config.h"
#include "utils/log.h"

namespace {

// The main queue served for the whole test program.
class MainQueueEnvironment : public ::testing::Environment {
public:
    // The main queue runs on its own thread for the whole test program because the provider posts
    // its delayed work there. TearDown stops that queue and joins the thread after the last test.
    void SetUp() override { thread_ = std::thread([] { Dispatch::runMain(); }); }
    void TearDown() override {
        Dispatch::stopMain();
        thread_.join();
    }

private:
    std::thread thread_;
};
// Registered during static initialisation. Google Test takes ownership of the environment and runs
// its SetUp before the first test.
const auto* const mainQueueEnvironment = ::testing::AddGlobalTestEnvironment(new MainQueueEnvironment);

// Stands in for the core. Each setter and stop refuses while present is false, records its call
// under m and wakes waitUntil. trayCommand records without notifying. serviceMain blocks the
// calling thread until release().
class FakeCore : public IProviderCore {
public:
    // Returns 0 once released; the start test expects that value as the process exit status.
    int serviceMain() override {
        serviceMainCalls++;
        std::unique_lock<std::mutex> lock(m);
        cv.wait(lock, [&] { return released; });
        return 0;
    }
    bool exists() override { return present.load(); }
    // Stopping only counts the call and wakes waiters; it does not let serviceMain return.
    bool stop() override {
        if (!present) return false;
        std::lock_guard<std::mutex> g(m);
        ++stops;
        cv.notify_all();
        return true;
    }
    bool setKelvoAuthConfig(const T::JsonWrapper& c) override {
        if (!present) return false;
        std::lock_guard<std::mutex> g(m);
        configs.push_back(c);
        cv.notify_all();
        return true;
    }
    bool setDiagnosticData(const T::JsonWrapper& d) override {
        if (!present) return false;
        std::lock_guard<std::mutex> g(m);
        diagnostics.push_back(d);
        cv.notify_all();
        return true;
    }
    bool trayCommand(const std::string& c) override {
        if (!present) return false;
        std::lock_guard<std::mutex> g(m);
        commands.push_back(c);
        return true;
    }
    void release() {
        std::lock_guard<std::mutex> g(m);
        released = true;
        cv.notify_all();
    }
    // The predicate is evaluated under m, so anything it reads must be written under m as well. It
    // returns false if the predicate still fails after the given number of seconds, 5 by default.
    template <class Pred>
    bool waitUntil(Pred pred, int seconds = 5) {
        std::unique_lock<std::mutex> lock(m);
        return cv.wait_for(lock, std::chrono::seconds(seconds), pred);
    }

    // Atomic because the provider's threads read it without taking m while the test flips it.
    std::atomic<bool> present{true};
    std::atomic<int> serviceMainCalls{0};
    std::mutex m;
    std::condition_variable cv;
    bool released = false;
    int stops = 0;
    std::vector<T::JsonWrapper> configs, diagnostics;
    std::vector<std::string> commands;
};

class ProviderTest : public ::testing::Test {
protected:
    // VELMORA_ROOT points at the temporary root. The short 5 ms delays let the delayed tasks run
    // within the test. The core is polled every 10 ms for at most 2000 ms.
    void SetUp() override {
        ASSERT_FALSE(root.path.empty());
        ::setenv("VELMORA_ROOT", root.path.c_str(), 1);
        core = std::make_shared<FakeCore>();
        env.manageLogging = false;
        env.logFolder = root / "log";
        env.defaultsPath = root / "defaults.plist";
        env.optionsDelayMs = 5;
        env.messageDelayMs = 5;
        env.wifiCheckDelayMs = 5;
        env.coreWaitMs = 2000;
        env.corePollMs = 10;
        // Replaces ending the process: the status is stored under core->m and the waiters are
        // woken, so waitUntil can see exitStatus.
        env.exitProcess = [this](int status) {
            std::lock_guard<std::mutex> g(core->m);
            exitStatus = status;
            core->cv.notify_all();
        };
        // The default-route count comes from the routes atomic (2 at first), which the Wi-Fi test
        // raises to 3.
        env.countDefaultRoutes = [this] { return routes.load(); };
        char cwd[4096];
        // The working folder is saved because init() changes it; TearDown changes back, and a
        // failure there is ignored.
        savedCwd = ::getcwd(cwd, sizeof(cwd)) ? cwd : "/";
    }
    void TearDown() override {
        // Releasing the core lets a blocked serviceMain return, so the provider's work can finish.
        if (core) core->release();
        provider.reset();
        // A queued callback may still hold the provider, and its queues call back into this
        // fixture: wait until the provider and all its work are gone.
        if (providerGone.valid()) {
            EXPECT_EQ(providerGone.wait_for(std::chrono::seconds(10)), std::future_status::ready);
        }
        // Clears the global provider pointer that starting sets, so the next test sees no stale
        // provider.
        ptp.store(nullptr);
        if (::chdir(savedCwd.c_str()) != 0) {
        }
        ::unsetenv("VELMORA_ROOT");
    }
    // The handle points at the FakeCore but its deleter never deletes. It keeps the fixture's core
    // alive and fulfils the promise once the provider's last copy of the handle is released.
    std::shared_ptr<PacketTunnelProvider> make() {
        // The provider's handle on the core is the last thing it drops: its release marks the end.
        auto gone = std::make_shared<std::promise<void>>();
        providerGone = gone->get_future();
        std::shared_ptr<IProviderCore> handle(core.get(), [keep = core, gone](IProviderCore*) { gone->set_value(); });
        provider = std::make_shared<PacketTunnelProvider>(handle, env);
        return provider;
    }
    // The result starts as an "unset" error with code -1. If the completion has not run by the
    // time startTunnelWithOptions returns, that sentinel is returned instead of the real result.
    std::optional<ProviderError> start(const TunnelStartOptions& options) {
        std::optional<ProviderError> result = ProviderError{"unset", -1, {}};
        provider->startTunnelWithOptions(options, [&](const std::optional<ProviderError>& e) { result = e; });
        return result;
    }
    // Reads the key from mode-3 gateway configuration. A missing key throws T::Exception, which is
    // returned as "<missing>".
    std::string configValue(const char* key) {
        GatewayConfig config(IGatewayConfig::CONFIG_MODE_3);
        std::string value;
        try {
            config.getValue(key, value);
        } catch (const T::Exception&) {
            return "<missing>";
        }
        return value;
    }

    TempDir root;
    std::string savedCwd;
    std::shared_ptr<FakeCore> core;
    ProviderEnvironment env;
    std::atomic<unsigned> routes{2};
    int exitStatus = -1;
    std::shared_ptr<PacketTunnelProvider> provider;
    std::future<void> providerGone;
};

// Without options, start fails with code 1 and the reason "No Configuration". The global provider
// pointer is still set, and serviceMain is never called.
TEST_F(ProviderTest, StartWithoutOptionsIsRefusedAndTheCoreNotStarted) {
    make();
    auto error = start(std::nullopt);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->domain, "com.velmora.skyvane.agent.extension");
    EXPECT_EQ(error->code, 1);
    EXPECT_EQ(error->userInfo["Error reason"], "No Configuration");
    EXPECT_EQ(ptp.load(), provider.get());
    EXPECT_EQ(core->serviceMainCalls.load(), 0);
}

// The options reach the core only after optionsDelayMs, hence the wait. The log level is also
// stored in the gateway configuration. Releasing the core ends serviceMain, which leads to
// exitProcess(0).
TEST_F(ProviderTest, StartRunsTheCoreAndAppliesOptionsLater) {
    make();
    auto error = start(std::map<std::string, std::string>{
        {"kelvoConfig", R"({"kvsg_ip":"203.0.113.5","kelvo_token":"dG9r"})"}, {"LogLevel", R"({"logLevel":"debug"})"}});
    EXPECT_FALSE(error.has_value());
    ASSERT_TRUE(core->waitUntil([&] { return core->configs.size() == 1 && core->diagnostics.size() == 1; }));
    EXPECT_EQ(core->configs[0]["kvsg_ip"].asString(), "203.0.113.5");
    EXPECT_EQ(core->diagnostics[0]["logLevel"].asString(), "debug");
    EXPECT_EQ(configValue("LogLevel"), "debug");
    EXPECT_EQ(core->serviceMainCalls.load(), 1);
    core->release();  // the core stops: the process ends with status 0
    ASSERT_TRUE(core->waitUntil([&] { return exitStatus == 0; }));
}

// An empty level leaves the stored configuration untouched but is still sent on as diagnostic
// data. There is no kelvoConfig option, so no auth configuration is sent.
TEST_F(ProviderTest, EmptyLogLevelChangesNothingButReachesTheCore) {
    make();
    start(std::map<std::string, std::string>{{"LogLevel", R"({"logLevel":""})"}});
    ASSERT_TRUE(core->waitUntil([&] { return core->diagnostics.size() == 1; }));
    EXPECT_TRUE(core->configs.empty());
    EXPECT_EQ(configValue("LogLevel"), "<missing>");
}

// The core appears 50 ms after start. The options are still delivered because the provider keeps
// polling every 10 ms for up to 2000 ms.
TEST_F(ProviderTest, OptionsWaitForACoreThatIsNotThereYet) {
    core->present = false;
    make();
    start(std::map<std::string, std::string>{{"kelvoConfig", R"({"a":1})"}});
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    core->present = true;
    ASSERT_TRUE(core->waitUntil([&] { return core->configs.size() == 1; }));
}

// Capturing at trace level checks every log line: the invalid option is dropped and its text
// appears nowhere. The valid LogLevel option is still delivered.
TEST_F(ProviderTest, OptionTextThatIsNotJsonIsSkippedWithoutShowingIt) {
    auto capture = LogCapture::install(LL_TRACE);
    make();
    start(std::map<std::string, std::string>{{"kelvoConfig", "secret-token-text{"},
                                             {"LogLevel", R"({"logLevel":"info"})"}});
    ASSERT_TRUE(core->waitUntil([&] { return core->diagnostics.size() == 1; }));
    EXPECT_TRUE(core->configs.empty());
    for (const auto& line : capture->lines()) {
        EXPECT_EQ(line.text.find("secret-token-text"), std::string::npos) << line.text;
    }
}

// The stop completes within 5 s and reaches the core exactly once.
TEST_F(ProviderTest, StopReachesTheCore) {
    make();
    start(std::map<std::string, std::string>{});
    std::promise<void> done;
    provider->stopTunnelWithReason(TunnelStopReason::UserInitiated, [&] { done.set_value(); });
    EXPECT_EQ(done.get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready);
    ASSERT_TRUE(core->waitUntil([&] { return core->stops == 1; }));
}

// With manageLogging on, the stop logs exactly these three lines in this order. Logging stays in
// place afterwards: logCentral is still set, and a new source's line reaches the capture.
TEST_F(ProviderTest, LoggingGoesOnThroughTheStop) {
    auto capture = LogCapture::install(LL_TRACE);
    env.manageLogging = true;  // as in the agent program
    make();
    start(std::map<std::string, std::string>{});
    std::promise<void> done;
    provider->stopTunnelWithReason(TunnelStopReason::UserInitiated, [&] { done.set_value(); });
    ASSERT_EQ(done.get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready);
    std::vector<std::string> stopLines;
    for (const auto& text : capture->texts("PacketTunnelProvider")) {
        if (text.find("stopTunnelWithReason") != std::string::npos) stopLines.push_back(text);
    }
    EXPECT_EQ(stopLines, (std::vector<std::string>{"-[PacketTunnelProvider stopTunnelWithReason:completionHandler:]",
                                                   "stopTunnelWithReason: travo->stop()",
                                                   "stopTunnelWithReason before completionHandler()"}));
    // The core tears down after the stop task: what it logs then still reaches the sinks.
    ASSERT_TRUE(std::atomic_load(&logCentral));
    LogSource core("StopLater", nullptr);
    TLOG(core, LL_INFO, "tunnel status: disconnected");
    EXPECT_EQ(capture->texts("StopLater"), std::vector<std::string>{"tunnel status: disconnected"});
}

// The completion runs even though no core exists. The stop is held as pending, delivered once the
// core appears, and then cleared. Each poll waits up to 200 × 5 ms.
TEST_F(ProviderTest, StopBeforeTheCoreExistsIsKept) {
    core->present = false;
    make();
    start(std::map<std::string, std::string>{});
    std::promise<void> done;
    provider->stopTunnelWithReason(TunnelStopReason::UserInitiated, [&] { done.set_value(); });
    EXPECT_EQ(done.get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready);
    for (int i = 0; i < 200 && !provider->stopPending(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_TRUE(provider->stopPending());
    core->present = true;
    ASSERT_TRUE(core->waitUntil([&] { return core->stops == 1; }));
    for (int i = 0; i < 200 && provider->stopPending(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_FALSE(provider->stopPending());
}

// Without a prior start, a stop completes but neither stays pending nor reaches the core.
TEST_F(ProviderTest, StopBeforeStartStopsNothing) {
    make();
    std::promise<void> done;
    provider->stopTunnelWithReason(TunnelStopReason::UserInitiated, [&] { done.set_value(); });
    EXPECT_EQ(done.get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_FALSE(provider->stopPending());
    EXPECT_EQ(core->stops, 0);
}

// The reply is empty and comes at once, while the defaults file is written later. The poll waits
// up to 400 × 5 ms = 2 s for the file. Its text must hold the name and folder but neither the
// password nor the word "password".
TEST_F(ProviderTest, MessageWithPasswordKeepsOnlyNameAndFolder) {
    make();
    std::optional<std::string> response = std::string("unset");
    provider->handleAppMessage(R"({"command_id":1,"username":"ana","password":"hunter2","user_directory":"/home/ana"})",
                               [&](const std::optional<std::string>& r) { response = r; });
    EXPECT_FALSE(response.has_value());
    for (int i = 0; i < 400 && access(env.defaultsPath.c_str(), F_OK) != 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    std::ifstream in(env.defaultsPath);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(text.find("ana"), std::string::npos);
    EXPECT_NE(text.find("/home/ana"), std::string::npos);
    EXPECT_EQ(text.find("hunter2"), std::string::npos);
    EXPECT_EQ(text.find("password"), std::string::npos);
}

// Each message, including broken JSON and a command id without user fields, is answered at once
// with an empty reply. No defaults file appears even 50 ms later.
TEST_F(ProviderTest, OtherMessagesHaveNoEffect) {
    make();
    for (const char* message : {"Wakeup", "Hello Provider", R"({"command_id":2})", "{\"command_id\":"}) {
        bool answered = false;
        provider->handleAppMessage(message, [&](const std::optional<std::string>& r) { answered = !r.has_value(); });
        EXPECT_TRUE(answered) << message;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_NE(access(env.defaultsPath.c_str(), F_OK), 0);
}

// Only the first wake, made while the core exists, sends "get_config". The commands are checked
// right away under m, so they are recorded before wake() returns.
TEST_F(ProviderTest, WakeAsksTheCoreForItsConfiguration) {
    make();
    provider->wake();
    core->present = false;
    provider->wake();
    std::lock_guard<std::mutex> g(core->m);
    EXPECT_EQ(core->commands, std::vector<std::string>{"get_config"});
}

// init() makes the log folder the working folder and stores "error" as the log level when none is
// set.
TEST_F(ProviderTest, InitMakesTheLogFolderCurrentAndStoresAMissingLevel) {
    make();
    EXPECT_TRUE(provider->init());
    char cwd[4096];
    ASSERT_NE(::getcwd(cwd, sizeof(cwd)), nullptr);
    EXPECT_EQ(std::string(cwd), env.logFolder);
    EXPECT_EQ(configValue("LogLevel"), "error");
}

// A second start call while a chain runs adds no second chain. The check keeps repeating while the
// count stays at 2. It ends once the count grows to 3, within the 2 s poll.
TEST_F(ProviderTest, WiFiCheckingEndsWhenDefaultRoutesGrow) {
    make();
    start(std::map<std::string, std::string>{});
    EXPECT_FALSE(provider->isPrimaryInterfaceWiFi());
    provider->startWiFiInternetChecking();
    provider->startWiFiInternetChecking();  // one chain at a time
    EXPECT_TRUE(provider->wifiCheck());
    EXPECT_EQ(provider->defaultRoutesCount(), 2);
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_TRUE(provider->wifiCheck());  // equal count: it looks again
    routes = 3;
    for (int i = 0; i < 400 && provider->wifiCheck(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_FALSE(provider->wifiCheck());
}

}  // namespace
