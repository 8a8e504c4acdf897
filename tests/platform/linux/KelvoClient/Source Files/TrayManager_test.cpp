// labels: tsan
// The agent bridge: state reports to icon codes and notifications, display messages, tray
// commands and their answers, configuration and log-level pass-through, with fakes for the
// application's objects and the agent's real IPC server on loopback.
#include "platform/linux/KelvoClient/Source Files/TrayManager.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "tests/support/log_capture.h"
#include "tests/support/tray_link_fixture.h"

namespace {

using namespace traylink;

// Records each status-item call as text. updateTravoState counts a start before its delay, so a
// test can tell that an icon change is under way before it finishes.
class FakeDisplay : public ITrayDisplay {
public:
    void updateTravoState(int code) override {
        ++iconsStarted;
        std::this_thread::sleep_for(std::chrono::milliseconds(iconDelayMs.load()));
        add("icon:" + std::to_string(code));
    }
    void updateMenu() override { add("menu"); }
    void setDisconnected() override { add("setDisconnected"); }
    void displayAlert(const std::string& title, const std::string& text) override { add("alert:" + title + "/" + text); }
    void vpnStatusDidChange() override { add("vpnStatus"); }
    void handleUpdateAuthConfigurationData() override { add("getConfig"); }
    void handleSVSGUnreachable() override { add("unreachable"); }
    void handleTravoDisconnect() override { add("disconnect"); }
    void handleSVSGDriverError() override { add("driverError"); }

    std::vector<std::string> take() {
        std::lock_guard<std::mutex> lock(mutex);
        auto out = std::move(calls);
        calls.clear();
        return out;
    }
    // Counts without clearing, so eventually() can poll while calls are still arriving.
    size_t count(const std::string& c) {
        std::lock_guard<std::mutex> lock(mutex);
        return std::count(calls.begin(), calls.end(), c);
    }
    void add(const std::string& c) {
        std::lock_guard<std::mutex> lock(mutex);
        calls.push_back(c);
    }

    // How long each icon change takes, and how many have begun.
    std::atomic<int> iconDelayMs{0};
    std::atomic<int> iconsStarted{0};

private:
    std::mutex mutex;
    std::vector<std::string> calls;
};

// Flags show up as "/sound" and "/alert" suffixes, so an expected string spells out each flag that
// was set.
class FakeNotifier : public IUserNotifier {
public:
    void postUserNotification(const std::string& title, const std::string& body, bool sound, bool alert) override {
        std::lock_guard<std::mutex> lock(mutex);
        posted.push_back(title + "/" + body + (sound ? "/sound" : "") + (alert ? "/alert" : ""));
    }
    std::vector<std::string> take() {
        std::lock_guard<std::mutex> lock(mutex);
        auto out = std::move(posted);
        posted.clear();
        return out;
    }

private:
    std::mutex mutex;
    std::vector<std::string> posted;
};

// A main thread that runs nothing by itself: the test runs what was posted.
class ManualRunLoop : public ITrayRunLoop {
public:
    // Never fires by itself; tests call work directly. invalidate only clears the flag that
    // isValid reports.
    class Timer : public ITrayTimer {
    public:
        bool isValid() override { return valid; }
        void invalidate() override { valid = false; }
        std::atomic<bool> valid{true};
        std::function<void()> work;
        std::chrono::milliseconds interval{0};
    };

    void post(std::function<void()> work) override {
        std::lock_guard<std::mutex> lock(mutex);
        queued.push_back(std::move(work));
    }
    std::shared_ptr<ITrayTimer> scheduleRepeating(std::chrono::milliseconds interval,
                                                  std::function<void()> work) override {
        auto t = std::make_shared<Timer>();
        t->interval = interval;
        t->work = std::move(work);
        std::lock_guard<std::mutex> lock(mutex);
        timers.push_back(t);
        return t;
    }
    // Jobs are taken under the lock and run outside it, so a job that posts more work neither
    // deadlocks nor runs in this pass. The returned count lets a test check that nothing was
    // posted.
    size_t runAll() {
        std::vector<std::function<void()>> jobs;
        {
            std::lock_guard<std::mutex> lock(mutex);
            jobs.swap(queued);
        }
        for (auto& j : jobs)
            j();
        return jobs.size();
    }
    std::vector<std::shared_ptr<Timer>> allTimers() {
        std::lock_guard<std::mutex> lock(mutex);
        return timers;
    }

private:
    std::mutex mutex;
    std::vector<std::function<void()>> queued;
    std::vector<std::shared_ptr<Timer>> timers;
};

class Bridge : public ::testing::Test {
protected:
    void SetUp() override {
        root();
        logs = LogCapture::install(LL_DEBUG);
        TrayPlatform platform;
        platform.statusBarManager = display;
        platform.pushManager = notifier;
        platform.mainQueue = loop;
        bridge = std::make_unique<TrayManager>(platform);
        // The listener must belong to the current user. Short poll slices, no pause after service
        // errors and a fixed 5 ms reconnect pause keep link tests fast whatever pause the thread
        // asks for.
        bridge->setClientThreadSetup([](TrayIpcClientThread& t) {
            t.setRequiredListenerOwner(::getuid());
            t.setPollSlice(20ms);
            t.setServiceSetup([](TravoIpcService& s) { s.setErrorPause(0ms); });
            t.setPause([](std::chrono::milliseconds) { std::this_thread::sleep_for(5ms); });
        });
    }
    // The bridge and its client thread go before the agent stops.
    void TearDown() override {
        bridge.reset();
        agent.stop();
    }
    // Starts the agent and the link, and waits for the greeting to be answered.
    void connect() {
        agent.start();
        bridge->startClientIPC();
        ASSERT_TRUE(eventually([&] { return bridge->isClientConnected(); }));
        // The greeting counts as answered once the agent has received exactly one "OK : kelvo"
        // response.
        ASSERT_TRUE(eventually([&] { return agent.listener.count("response:OK : kelvo") == 1; }));
    }
    // Matches a substring of any captured line, from any module.
    bool logged(const std::string& text) {
        for (const auto& l : logs->lines())
            if (l.text.find(text) != std::string::npos)
                return true;
        return false;
    }

    std::shared_ptr<LogCapture> logs;
    // The test holds its own references, so use_count can show when the bridge has let go of them.
    std::shared_ptr<FakeDisplay> display = std::make_shared<FakeDisplay>();
    std::shared_ptr<FakeNotifier> notifier = std::make_shared<FakeNotifier>();
    std::shared_ptr<ManualRunLoop> loop = std::make_shared<ManualRunLoop>();
    Agent agent;
    std::unique_ptr<TrayManager> bridge;
};

// Title that every gateway notification starts with.
const char kTitle[] = "Velmora Skyvane Exchange Client";

TEST_F(Bridge, StateSequencesGiveIconCodesAndNotifications) {
    struct Case {
        std::vector<int> states;
        std::vector<std::string> calls;
        std::vector<std::string> notifications;
        bool connectedAfter;
    };
    const std::string on = std::string(kTitle) + "/Connected to Service Gateway";
    const std::string off = std::string(kTitle) + "/Disconnected from Service Gateway";
    // Each case gets a fresh bridge, so the connected state starts over. For example, {3,5,3}
    // gives icon 140 and one notification, then setDisconnected and icon 135, then icon 140 with
    // no second notification, and ends connected. In {3,3} the repeated state changes nothing.
    const Case cases[] = {
        {{3, 2}, {"icon:140", "icon:141"}, {on, off}, false},
        {{3, 5, 3}, {"icon:140", "setDisconnected", "icon:135", "icon:140"}, {on}, true},
        {{3, 6}, {"icon:140", "icon:32515"}, {on}, false},
        {{3, 3}, {"icon:140"}, {on}, true},
        {{7, 7}, {"icon:141"}, {}, false},
        {{0}, {}, {}, false},
        {{1, 4}, {"icon:141", "icon:32515"}, {}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.states));
        TrayPlatform platform;
        platform.statusBarManager = display;
        platform.pushManager = notifier;
        platform.mainQueue = loop;
        bridge.reset();
        bridge = std::make_unique<TrayManager>(platform);
        for (int s : c.states)
            bridge->setConnectedState(s);
        // Notifications and some display calls are posted to the main queue, so they only appear
        // after this run.
        loop->runAll();
        EXPECT_EQ(display->take(), c.calls);
        EXPECT_EQ(notifier->take(), c.notifications);
        EXPECT_EQ(bridge->travoConnected(), c.connectedAfter);
    }
}

TEST_F(Bridge, GatewayStateTexts) {
    const char* names[] = {"Standby", "Inactive", "Active", "Attempting to repair its services", "Disconnected",
                           "Terminated"};
    // States 1 to 6 each give a fixed text. State 9 uses the VPN source's text once one is set.
    for (int s = 1; s <= 6; ++s) {
        bridge->setConnectedState(s);
        EXPECT_EQ(bridge->gatewayState(), names[s - 1]);
    }
    struct Vpn : IVpnStatusSource {
        std::string connectionStatusString() override { return "Connecting"; }
    };
    bridge->setVpnManager(std::make_shared<Vpn>());
    bridge->setConnectedState(9);
    EXPECT_EQ(bridge->gatewayState(), "Connecting");
}

TEST_F(Bridge, AlertTurnsTheIconToWarningBeforeItIsShown) {
    // The warning icon changes at once, inside the call, while the alert itself waits for the main
    // queue. Format specifiers in the text pass through unchanged.
    bridge->displayMessage("line1 %s %n", "Heads up", true);
    EXPECT_EQ(display->take(), std::vector<std::string>{"icon:32515"});
    loop->runAll();
    EXPECT_EQ(display->take(), std::vector<std::string>{"alert:Heads up/line1 %s %n"});

    // A plain message changes no icon and goes only to the notifier, after the main queue runs.
    bridge->displayMessage("body", "title", false);
    EXPECT_TRUE(display->take().empty());
    loop->runAll();
    EXPECT_EQ(notifier->take(), std::vector<std::string>{"title/body"});
}

TEST_F(Bridge, TrayCommandResponseTexts) {
    struct Case {
        long id;
        const char* response;
        const char* call;  // what reaches the status item
        bool onMain;
    };
    // onMain marks handlers that are posted to the main queue; the others call the status item
    // directly. The noop answer has two spaces, and the unknown id 8 gets an empty answer.
    const Case cases[] = {
        {NOOP_COMMAND, "Failed  noop command", nullptr, false},
        {CONNECT_COMMAND, "OK : ", nullptr, false},
        {DISCONNECT_COMMAND, "OK : ", nullptr, false},
        {KELVO_CONFIG_TAG_KELVO_COMMAND, "OK : ", "vpnStatus", false},
        {KELVO_GET_CONFIG_COMMAND, "OK : ", "getConfig", true},
        {KVSGX_UNREACHABLE_ERROR, "OK : ", "unreachable", true},
        {KELVO_COMMAND_DISCONNECTED, "OK : ", "disconnect", true},
        {KELVO_DRIVER_ERROR, "OK : ", "driverError", true},
        {8, "", nullptr, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        EXPECT_EQ(bridge->processTrayCommand(c.id), c.response);
        std::vector<std::string> expected;
        if (c.call)
            expected.push_back(c.call);
        EXPECT_EQ(display->take(), c.onMain ? std::vector<std::string>{} : expected);
        loop->runAll();
        EXPECT_EQ(display->take(), c.onMain ? expected : std::vector<std::string>{});
    }
}

// Without a link every send returns false, but the requested log level is still kept in lower case
// and left marked as pending.
TEST_F(Bridge, NoLinkAnswersNoAndSendsNothing) {
    EXPECT_FALSE(bridge->isClientConnected());
    EXPECT_FALSE(bridge->readStatus());
    EXPECT_FALSE(bridge->sendTravoConnect());
    EXPECT_FALSE(bridge->sendTravoDisconnect());
    EXPECT_FALSE(bridge->updateConfigData(R"({"kelvo_token":"c2VjcmV0","kvsg_ip":"10.1.2.3"})"));
    EXPECT_FALSE(bridge->updateTravoLogLevel("Info"));
    EXPECT_TRUE(bridge->shouldUpdateTravoLogLevel());
    EXPECT_EQ(bridge->getUserSetLogLevel(), "info");
    EXPECT_TRUE(logged("readStatus: no client IPC"));
    EXPECT_TRUE(logged("sendTravoConnect: no client IPC"));
    // A command answered while no connection exists is kept for the next one.
    bridge->decipherTrayCommand("get_config now");
    ASSERT_NE(bridge->getClientThread(), nullptr);
    EXPECT_EQ(bridge->getClientThread()->getUnsentTrayCommandResponse(), "OK : get_config now");
}

TEST_F(Bridge, EveryRequestReachesTheAgent) {
    connect();
    EXPECT_EQ(display->take(), std::vector<std::string>{"vpnStatus"});
    EXPECT_TRUE(bridge->preflightIPCCommand());
    EXPECT_TRUE(bridge->ipcConnected());

    // Three requests cause two menu refreshes on the status item.
    EXPECT_TRUE(bridge->readStatus());
    EXPECT_TRUE(bridge->sendTravoConnect());
    EXPECT_TRUE(bridge->sendTravoDisconnect());
    EXPECT_EQ(display->take(), (std::vector<std::string>{"menu", "menu"}));
    const std::string token = "dG9rZW4tdGhhdC1tdXN0LW5vdC1iZS1sb2dnZWQ=";
    EXPECT_TRUE(bridge->updateConfigData(R"({"kelvo_token":")" + token + R"(","kvsg_ip":"10.9.8.7"})"));
    EXPECT_TRUE(bridge->updateTravoLogLevel("Debug"));
    EXPECT_EQ(bridge->getUserSetLogLevel(), "debug");
    EXPECT_FALSE(bridge->shouldUpdateTravoLogLevel());

    ASSERT_TRUE(eventually([&] { return agent.listener.count("diag:debug") == 1; }));
    // The order of events at the agent must match the order of the calls, with the configuration
    // reduced to its kvsg_ip.
    const std::vector<std::string> expected = {"new",  "response:OK : kelvo", "connect", "disconnect",
                                               "auth:10.9.8.7", "diag:debug"};
    EXPECT_EQ(agent.listener.events(), expected);
    EXPECT_TRUE(logged("status requested"));
    // The token must not appear in any captured line from any module.
    for (const auto& l : logs->lines())
        EXPECT_EQ(l.text.find(token), std::string::npos) << l.module << ": " << l.text;
}

TEST_F(Bridge, MenuRequestsGoOutWhileTheAgentStallsInsideAFrame) {
    BareAgent bare;
    bridge->startClientIPC();
    auto conn = bare.accept();
    ASSERT_TRUE(conn);
    ASSERT_TRUE(eventually([&] { return bridge->isClientConnected(); }));
    const uint32_t sig = IPC::SIGNATURE;
    // Only a frame signature is sent, so the client thread sits inside a read it cannot finish.
    ASSERT_EQ(::send(conn->getFd(), &sig, 4, MSG_NOSIGNAL), 4);  // a frame begun and never finished
    std::this_thread::sleep_for(200ms);                          // lets the client thread enter it

    // Requests must still go out while that read waits, and they arrive in call order.
    EXPECT_TRUE(bridge->readStatus());
    EXPECT_TRUE(bridge->sendTravoConnect());
    EXPECT_TRUE(bridge->isClientConnected()) << "the requests waited for the stalled frame";
    std::shared_ptr<IGatewayClassFactory> factory = std::make_shared<NullClassFactory>();
    // Decodes the bridge's frames on the raw accepted connection, with a factory that creates
    // nothing.
    TravoIpcService agentSide(factory, conn.get());
    std::vector<uint8_t> got;
    EXPECT_EQ(agentSide.receiveMessage(got), TravoIpcService::STATUS);
    EXPECT_EQ(agentSide.receiveMessage(got), TravoIpcService::CONNECT_CLIENT);
}

TEST_F(Bridge, AgentReportsReachTheStatusItem) {
    connect();
    display->take();
    // The icon changes on the client's side without the main queue, but the notification needs
    // runAll.
    ASSERT_TRUE(agent.server->sendStateInfo(3));
    ASSERT_TRUE(eventually([&] { return display->count("icon:140") == 1; }));
    loop->runAll();
    EXPECT_EQ(notifier->take(), std::vector<std::string>{std::string(kTitle) + "/Connected to Service Gateway"});
    EXPECT_TRUE(bridge->travoConnected());

    ASSERT_TRUE(agent.server->sendDisplayMessage("Agent", "Gateway unreachable", IIpcServer::MESSAGE_TYPE_ALERT, 0));
    ASSERT_TRUE(eventually([&] { return display->count("icon:32515") == 1; }));
    EXPECT_TRUE(eventually([&] {
        loop->runAll();
        return display->count("alert:Agent/Gateway unreachable") == 1;
    }));

    // Commands: answered on the link, handlers later on the main thread.
    ASSERT_TRUE(agent.server->sendTrayCommand("get_config extra"));
    ASSERT_TRUE(agent.server->sendTrayCommand("Kelvo"));
    ASSERT_TRUE(agent.server->sendTrayCommand("connected"));
    ASSERT_TRUE(agent.server->sendTrayCommand(" \t "));
    ASSERT_TRUE(agent.server->sendTrayCommand("disconnected"));
    // Answers arrive in order, so once the last one is seen the earlier ones are in. "Kelvo" and
    // "connected" are not recognized and get the noop failure text with the command appended.
    ASSERT_TRUE(eventually([&] { return agent.listener.count("response:OK : disconnected") == 1; }));
    EXPECT_EQ(agent.listener.count("response:OK : get_config extra"), 1u);
    EXPECT_EQ(agent.listener.count("response:Failed  noop commandKelvo"), 1u);
    EXPECT_EQ(agent.listener.count("response:Failed  noop commandconnected"), 1u);
    // Blank commands are neither executed nor answered.
    EXPECT_EQ(agent.listener.events().size(), 6u);
    // get_config is answered at once, but its handler waits for the main queue.
    EXPECT_EQ(display->count("getConfig"), 0u);
    loop->runAll();
    EXPECT_EQ(display->count("getConfig"), 1u);
    EXPECT_EQ(display->count("disconnect"), 1u);
}

TEST_F(Bridge, LongResponseIsCutTo511Bytes) {
    connect();
    std::string command = "driver_error " + std::string(600, 'y');
    bridge->decipherTrayCommand(command);
    // "OK : " (5 bytes) plus the 613-byte command makes 618 bytes, and only the first 511 go out.
    std::string expected = ("OK : " + command).substr(0, 511);
    EXPECT_TRUE(eventually([&] { return agent.listener.count("response:" + expected) == 1; }));
}

TEST_F(Bridge, StartClientIpcStartsTheStatusTimerOnceAndRestartsAnEndedThread) {
    connect();
    // A second start adds no second timer. Its period is 30 seconds, and calling its work directly
    // requests a status.
    bridge->startClientIPC();
    auto timers = loop->allTimers();
    ASSERT_EQ(timers.size(), 1u);
    EXPECT_EQ(timers[0]->interval, std::chrono::milliseconds(30000));
    timers[0]->work();
    EXPECT_TRUE(eventually([&] { return logged("status requested"); }));

    // The agent goes away: the thread ends; the next start brings it back once the agent is back.
    uint16_t port = agent.bound;
    // When the agent is stopped here, the client thread ends. The next startClientIPC brings it
    // back on the same port with the same timer.
    agent.stop();
    ASSERT_TRUE(eventually([&] { return !bridge->getClientThread()->isRunning(); }));
    EXPECT_FALSE(bridge->readStatus());
    agent.start(port);
    bridge->startClientIPC();
    EXPECT_TRUE(eventually([&] { return bridge->isClientConnected(); }));
    EXPECT_TRUE(eventually([&] { return bridge->readStatus(); }));
    EXPECT_EQ(loop->allTimers().size(), 1u);

    bridge->stopClientIPC();
    // Stopping the IPC invalidates the status timer.
    EXPECT_FALSE(timers[0]->isValid());
}

// The program's end: the bridge stops its thread and timer and lets go of the application's
// objects; what reaches it afterwards calls none of them.
TEST_F(Bridge, ReleasedPlatformIsNeverCalledAgain) {
    connect();
    auto timers = loop->allTimers();
    ASSERT_EQ(timers.size(), 1u);
    loop->runAll();
    display->take();
    notifier->take();

    // After the release, setting states, showing messages, sending and starting again post no
    // work, call neither fake and create no new timer.
    bridge->releasePlatform();
    EXPECT_FALSE(bridge->getClientThread()->isRunning());
    EXPECT_FALSE(timers[0]->isValid());
    EXPECT_EQ(display.use_count(), 1);
    EXPECT_EQ(notifier.use_count(), 1);
    EXPECT_EQ(loop.use_count(), 1);

    bridge->setConnectedState(3);
    bridge->setConnectedState(5);
    bridge->displayMessage("Agent", "Gateway unreachable", true);
    bridge->displayMessage("Agent", "Gateway unreachable", false);
    bridge->sendTravoConnect();
    bridge->startClientIPC();
    EXPECT_EQ(loop->runAll(), 0u);
    EXPECT_TRUE(display->take().empty());
    EXPECT_TRUE(notifier->take().empty());
    EXPECT_EQ(loop->allTimers().size(), 1u);
}

// A report of the agent that the observer's queue runs while the program ends: the release
// returns only once it is done with the status item.
TEST_F(Bridge, ReleaseWaitsForTheReportUnderWay) {
    // A 300 ms icon change keeps the report running while releasePlatform is called.
    display->iconDelayMs = 300;
    Notification report("Agent", "Gateway unreachable", ID_DISPLAY_MESSAGE, true);
    defaultNotificationCenter()->postNotification(TTRAY_MESSAGE, report, true);
    ASSERT_TRUE(eventually([&] { return display->iconsStarted > 0; }));
    bridge->releasePlatform();
    // The icon text is recorded only after the delay, so seeing it here shows the release waited
    // for the change to finish.
    EXPECT_EQ(display->count("icon:32515"), 1u) << "the report still ran after the release";

    // Later reports are dropped.
    defaultNotificationCenter()->postNotification(TTRAY_MESSAGE, report, true);
    // Gives the queue time to run a report if one were still delivered; iconsStarted staying 1
    // shows it was dropped.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(display->iconsStarted, 1);
}

TEST_F(Bridge, SendersOnOtherThreadsWhileTheConnectionDrops) {
    connect();
    std::atomic<bool> stop{false};
    std::vector<std::thread> senders;
    for (int i = 0; i < 4; ++i) {
        // Each sender repeats one kind of request without pause while the link goes down and comes
        // back.
        senders.emplace_back([&, i] {
            while (!stop) {
                switch (i) {
                case 0:
                    bridge->readStatus();
                    break;
                case 1:
                    bridge->updateConfigData(R"({"kelvo_token":"dA==","kvsg_ip":"10.0.0.1"})");
                    break;
                case 2:
                    bridge->updateTravoLogLevel("Info");
                    break;
                default:
                    bridge->decipherTrayCommand("kelvo");
                    break;
                }
            }
        });
    }
    // Stops and joins the senders on every exit, including a failed ASSERT, so no thread outlives
    // the bridge and flags it captures by reference.
    struct Joiner {
        std::atomic<bool>& stop;
        std::vector<std::thread>& threads;
        ~Joiner() {
            stop = true;
            for (auto& t : threads)
                t.join();
        }
    } joiner{stop, senders};
    // A failed answer makes the thread reconnect rather than end, so the link is only waited
    // down and up again.
    uint16_t port = agent.bound;
    // Three rounds of stopping the agent and restarting it on the same port, each waiting for the
    // link to fall and return.
    for (int round = 0; round < 3; ++round) {
        std::this_thread::sleep_for(50ms);
        agent.stop();
        ASSERT_TRUE(eventually([&] { return !bridge->isClientConnected(); }));
        agent.start(port);
        bridge->startClientIPC();
        ASSERT_TRUE(eventually([&] { return bridge->isClientConnected(); }));
    }
    stop = true;
    // Once the senders stop, a status read must succeed again on the restored link.
    EXPECT_TRUE(eventually([&] { return bridge->readStatus(); }));
}

TEST_F(Bridge, SharedConfigurationValues) {
    struct Case {
        const char* stored; // null: key absent
        std::optional<std::string> host;
        std::string level;
    };
    // An absent key and an empty value both give no host and the level "Error". A stored value is
    // returned as is.
    const Case cases[] = {
        {nullptr, std::nullopt, "Error"},
        {"", std::nullopt, "Error"},
        {"Debug", "Debug", "Debug"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stored ? c.stored : "(absent)");
        if (c.stored) {
            setSharedValue("AuthorizationHost", c.stored);
            setSharedValue("LogLevel", c.stored);
        } else {
            removeSharedValue("AuthorizationHost");
            removeSharedValue("LogLevel");
        }
        EXPECT_EQ(TrayManager::getAuthBaseFromConfigData(), c.host);
        EXPECT_EQ(TrayManager::getLogLevelFromConfigData(), c.level);
    }
    // A file others may write is not believed.
    setSharedValue("AuthorizationHost", "https://accounts.example");
    std::string path = Locations::configPlistPath();
    // A configuration file that others may write is ignored; restoring 0644 makes its host
    // readable again.
    ASSERT_EQ(::chmod(path.c_str(), 0666), 0);
    EXPECT_EQ(TrayManager::getAuthBaseFromConfigData(), std::nullopt);
    EXPECT_EQ(TrayManager::getLogLevelFromConfigData(), "Error");
    ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
    EXPECT_EQ(TrayManager::getAuthBaseFromConfigData(), "https://accounts.example");
}

TEST(BridgeLogLevel, IndexTable) {
    // Indexes 0 to 3 map to levels 3, 5, 6 and 7. Out-of-range indexes, above or below, fall back
    // to level 3, the same as index 0.
    const std::pair<int, int> cases[] = {{0, 3}, {1, 5}, {2, 6}, {3, 7}, {9, 3}, {-1, 3}};
    for (auto [index, level] : cases)
        EXPECT_EQ(TrayManager::logLevelForIndex(index), level) << index;
}

} // namespace
