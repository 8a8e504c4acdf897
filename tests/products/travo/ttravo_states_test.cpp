// labels: tsan
// The gateway states of the core driven end to end over fake interfaces, a fake IPC server and
// a fake clock: the table, every reachable transition, repairs, watchdog and tray words.
#include <gtest/gtest.h>

#include <thread>

#include "products/travo/flow_info.h"
#include "products/travo/t_travo.h"
#include "tests/support/file_text.h"
#include "tests/support/log_capture.h"
#include "tests/support/travo_fixture.h"
#include "utils/state_manager.h"

using namespace travotest;
using Words = std::vector<std::string>;

namespace {

// Builds a target set with just one bit set, so `next` or `error` is forced to the one destination
// the test names.
StateSet only(int state) {
    StateSet s;
    s.set(state);
    return s;
}

// Substring search over captured log lines: it returns true at the first line that contains
// `text`, and false for an empty list.
bool contains(const std::vector<std::string>& lines, const std::string& text) {
    for (const auto& l : lines)
        if (l.find(text) != std::string::npos) return true;
    return false;
}

class StatesTest : public TravoFixture {
protected:
    // Captured log texts for one module name, such as "ttravo_states" or "t_travo", so each check
    // looks only at the lines that module wrote.
    std::vector<std::string> log(const char* module) { return capture->texts(module); }
};

}  // namespace

TEST_F(StatesTest, TableHoldsTheSixStatesAndTwentyTransitions) {
    struct Row {
        int from, to;
        int64_t minimumCycleMs;
    };
    // Each row is from-state, to-state and minimum cycle in ms. The twenty distinct rows match the
    // total checked below, so together they are the whole table. Only 1->1 (15000) and 4->2 (5000)
    // are held back.
    const Row rows[] = {{1, 2, 0},  {1, 1, 15000}, {1, 6, 0}, {2, 3, 0}, {2, 4, 0}, {2, 1, 0}, {2, 6, 0},
                        {2, 5, 0},  {3, 3, 0},     {3, 4, 0}, {3, 1, 0}, {3, 5, 0}, {3, 6, 0}, {4, 2, 5000},
                        {4, 6, 0},  {5, 2, 0},     {5, 5, 0}, {5, 1, 0}, {5, 6, 0}, {6, 6, 0}};
    CountedPtr<StateManager> machine = h->core->getStateManager();
    size_t total = 0;
    // Sums the transitions of ids 1 to 6; any transition missing from the rows, or any extra one,
    // changes this total.
    for (int id = 1; id <= 6; ++id) total += machine->getState(id)->transitions.size();
    EXPECT_EQ(total, 20u);
    for (const Row& r : rows) {
        StateTransition* t = machine->getState(r.from)->getStateTransition(r.to);
        ASSERT_NE(t, nullptr) << r.from << "->" << r.to;
        EXPECT_EQ(t->minimumCycleTime.count(), r.minimumCycleMs) << r.from << "->" << r.to;
        EXPECT_EQ(t->watchdogTimeout.count(), 0);
        // Every transition carries the core as its context, which is the pointer the handlers
        // receive; the null-context test shows they return 0 without it.
        EXPECT_EQ(t->context, h->core.get());
    }
    struct Targets {
        int id, next, error;
        int64_t watchdogMs;
        bool watchdogHandler;
    };
    // Per state: the next target, the error target, the watchdog timeout in ms and whether a
    // watchdog handler is set. Only INACTIVE (2) has both a 180000 ms timeout and a handler.
    // REPAIRING (4) has a 360000 ms timeout with no handler.
    const Targets targets[] = {{1, 2, 1, 0, false},      {2, 3, 4, 180000, true}, {3, 3, 4, 0, false},
                               {4, 2, 2, 360000, false}, {5, 2, 5, 0, false},     {6, 6, 6, 0, false}};
    for (const Targets& t : targets) {
        StateEntry* e = machine->getState(t.id);
        EXPECT_EQ(e->nextTarget, t.next) << t.id;
        EXPECT_EQ(e->errorTarget, t.error) << t.id;
        EXPECT_EQ(e->watchdogTimeout.count(), t.watchdogMs) << t.id;
        // Checks only whether a handler is present, not which function it is.
        EXPECT_EQ(e->watchdog != nullptr, t.watchdogHandler) << t.id;
    }
}

TEST_F(StatesTest, StartWithoutConfigurationWaitsInStandby) {
    h->start();
    EXPECT_EQ(h->state(), GATEWAY_STANDBY);
    // The only report is STANDBY as "1". No tray word is sent and no raw interface is created
    // until a configuration arrives.
    EXPECT_EQ(h->reportedStates(), Words({"1"}));
    EXPECT_TRUE(h->trayWords().empty());
    EXPECT_TRUE(contains(log("ttravo_states"), "Client waiting for authentication"));
    EXPECT_TRUE(contains(log("ttravo_states"), "ID{0} Finished processing for state STANDBY"));
    EXPECT_EQ(h->platform->rawCreations, 0);
}

TEST_F(StatesTest, ConfigurationBringsTheInterfacesUpAndReportsConnected) {
    h->activate();
    ASSERT_EQ(h->state(), GATEWAY_ACTIVE);
    // Reports go STANDBY, INACTIVE, ACTIVE ("1", "2", "3"), and only ACTIVE produces a tray word.
    EXPECT_EQ(h->reportedStates(), Words({"1", "2", "3"}));
    EXPECT_EQ(h->trayWords(), Words({"connected"}));
    EXPECT_TRUE(contains(log("ttravo_states"), "ID{0} Entering state INACTIVE from STANDBY"));

    EXPECT_EQ(h->platform->rawArgs, "eth0 192.168.1.10 192.168.1.1 10.1.2.3 4500");
    EXPECT_EQ(h->platform->tunArgs, "Skyvane Exchange Client 172.86.175.254 31 1500 auth.example.com");
    auto raw = h->platform->lastRaw();
    auto tun = h->platform->lastTun();
    EXPECT_TRUE(raw->isInterfaceRunning());
    EXPECT_TRUE(tun->isInterfaceRunning());
    EXPECT_EQ(raw->handlerContext(), h->core.get());
    EXPECT_EQ(tun->handlerContext(), h->core.get());
    EXPECT_TRUE(h->core->flowThread->isRunning());
    EXPECT_EQ(h->core->physicalAddress.to_string(true), "192.168.1.10");
    EXPECT_EQ(h->core->gatewayAddress.to_string(true), "10.1.2.3");
    EXPECT_EQ(h->core->gatewayPort, 4500);
    // Bring-up seeds the last ingress time from the data-path clock, so later connectivity checks
    // measure silence from the moment of activation.
    EXPECT_EQ(h->core->lastIngressTime.load(), h->dataMs.load());
    EXPECT_TRUE(h->core->networkIntfMonitor.isObserving());
    // A successful bring-up leaves the repair count at 1, not 0; STANDBY also sets it back to 1.
    EXPECT_EQ(h->core->getRepairCount(), 1);
}

TEST_F(StatesTest, IncompleteConfigurationReturnsToStandby) {
    h->start();
    T::JsonWrapper config = authConfig();
    // An empty public key makes the configuration unreadable. INACTIVE is entered and left for
    // STANDBY before any interface is built.
    config["public_key"] = "";
    h->core->onSetKelvoAuthConfig(config);
    h->settle();
    EXPECT_EQ(h->state(), GATEWAY_STANDBY);
    EXPECT_EQ(h->reportedStates(), Words({"1", "2", "1"}));
    EXPECT_TRUE(contains(log("ttravo_states"), "ID{0} Couldn't read config, returning to STANDBY"));
    EXPECT_EQ(h->platform->rawCreations, 0);
}

// Bring-up results: 0 gives IDLED with "driver_error" at once; -2 starts the repair loop.
TEST_F(StatesTest, InterfaceThatCannotBeCreatedEndsInIdledWithDriverError) {
    struct Case {
        FakeTravoPlatform::CreateMode raw, tun;
        const char* line;
    };
    const Case cases[] = {
        {FakeTravoPlatform::CREATE_INTERFACE_ERROR, FakeTravoPlatform::CREATE_OK, "Exception creating RAW/PCAP interface"},
        {FakeTravoPlatform::CREATE_OK, FakeTravoPlatform::CREATE_INTERFACE_ERROR, "Exception creating TUN interface"},
    };
    for (const Case& c : cases) {
        fresh();
        capture->clear();
        // The modes are set before `activate` because creation happens inside INACTIVE's entry
        // handler.
        h->platform->rawMode = c.raw;
        h->platform->tunMode = c.tun;
        h->activate();
        EXPECT_EQ(h->state(), GATEWAY_IDLED) << c.line;
        // An interface-creation error goes from INACTIVE straight to IDLED (5), skipping REPAIRING
        // (4), unlike the other bring-up failures.
        EXPECT_EQ(h->reportedStates(), Words({"1", "2", "5"}));
        // "driver_error" comes first, then the IDLED entry's own "disconnected".
        EXPECT_EQ(h->trayWords(), Words({"driver_error", "disconnected"}));
        EXPECT_TRUE(contains(log("t_travo"), c.line));
        // The IDLED handler takes down whatever was built.
        EXPECT_EQ(h->core->rawInterface, nullptr);
    }
}

TEST_F(StatesTest, FailingBringUpRepairsFiveSecondsApartAndGivesUpOnTheSeventhEntry) {
    // With no default gateway every INACTIVE entry fails before any interface is created.
    h->platform->hasDefaultGateway = false;
    h->activate();
    // First INACTIVE entry failed; REPAIRING's first pass to INACTIVE is not held back.
    int inactiveEntries = 0;
    // Counts INACTIVE reports, each of which is one bring-up attempt.
    for (const std::string& s : h->reportedStates()) inactiveEntries += s == "2";
    // One entry comes from STANDBY, and the second comes from REPAIRING at once.
    EXPECT_EQ(inactiveEntries, 2);
    for (int pass = 0; pass < 5; ++pass) {
        ASSERT_EQ(h->state(), GATEWAY_REPAIRING) << pass;
        EXPECT_TRUE(h->core->getStateManager()->isPaused());
        // One held pass of 5001 ms is queued, while the 4->2 row says 5000. Advancing 5000 keeps
        // REPAIRING, and the extra 1 ms releases the next attempt. Two entries plus five passes
        // makes seven.
        EXPECT_EQ(h->queue->heldDelaysMs(), std::vector<int64_t>({5001})) << pass;
        h->advanceMs(5000);
        EXPECT_EQ(h->state(), GATEWAY_REPAIRING) << pass;
        h->advanceMs(1);
    }
    EXPECT_EQ(h->state(), GATEWAY_IDLED);
    inactiveEntries = 0;
    for (const std::string& s : h->reportedStates()) inactiveEntries += s == "2";
    EXPECT_EQ(inactiveEntries, 7);
    Words words = h->trayWords();
    // One "repairing" word for each of the six failures that lead to REPAIRING; the seventh
    // failure gives "driver_error" then "disconnected".
    EXPECT_EQ(std::count(words.begin(), words.end(), "repairing"), 6);
    EXPECT_EQ(words.back(), "disconnected");
    EXPECT_EQ(words[words.size() - 2], "driver_error");
    EXPECT_EQ(h->platform->rawCreations, 0);
    EXPECT_TRUE(contains(log("t_travo"), "Detection of default gateway failed"));

    // Only STANDBY or ACTIVE reset the counter: a connect from IDLED ends in IDLED again.
    h->platform->hasDefaultGateway = true;
    // Clears the recorded events so the tray words checked next come only from this connect.
    h->server()->clear();
    h->core->onConnect();
    h->settle();
    EXPECT_EQ(h->state(), GATEWAY_IDLED);
    EXPECT_EQ(h->trayWords(), Words({"driver_error", "disconnected"}));
    // The count stays at 7, and the connect ends with the same two words as the seventh failure.
    EXPECT_EQ(h->core->getRepairCount(), 7);
    // Logging out passes through STANDBY; the next configuration connects.
    h->core->onLogoutUser();
    h->settle();
    EXPECT_EQ(h->state(), GATEWAY_STANDBY);
    // Entering STANDBY sets the count back to 1, which is why the next configuration is allowed to
    // reach ACTIVE.
    EXPECT_EQ(h->core->getRepairCount(), 1);
    h->core->onSetKelvoAuthConfig(authConfig());
    h->settle();
    EXPECT_EQ(h->state(), GATEWAY_ACTIVE);
}

TEST_F(StatesTest, BringUpRejectsUnusableHosts) {
    struct Case {
        std::function<void(FakeTravoPlatform&)> setup;
        const char* line;
    };
    // A broadcast default gateway fails like a missing one. A primary interface holding the tunnel
    // address, with no active fallback, is rejected, and so is a host with no addresses.
    // Non-interface creation errors lead to REPAIRING, not to IDLED.
    const Case cases[] = {
        {[](FakeTravoPlatform& p) { p.hasDefaultGateway = false; }, "Detection of default gateway failed"},
        {[](FakeTravoPlatform& p) { p.defaultGateway = "255.255.255.255"; }, "Detection of default gateway failed"},
        {[](FakeTravoPlatform& p) { p.addresses["eth0"] = "172.86.175.254"; }, "Could not find a valid Primary/Active Interface"},
        {[](FakeTravoPlatform& p) { p.addresses.clear(); }, "Primary Interface does not have a valid IP address"},
        {[](FakeTravoPlatform& p) { p.rawMode = FakeTravoPlatform::CREATE_OTHER_ERROR; },
         "Unknown Exception creating RAW/PCAP interface"},
        {[](FakeTravoPlatform& p) { p.tunMode = FakeTravoPlatform::CREATE_OTHER_ERROR; },
         "Unknown Exception creating TUN interface"},
    };
    for (const Case& c : cases) {
        fresh();
        capture->clear();
        c.setup(*h->platform);
        h->activate();
        EXPECT_EQ(h->state(), GATEWAY_REPAIRING) << c.line;
        EXPECT_TRUE(contains(log("t_travo"), c.line)) << c.line;
        // The flow thread is only started after both interfaces come up.
        EXPECT_FALSE(h->core->flowThread->isRunning()) << c.line;
    }
}

TEST_F(StatesTest, TunnelAddressOnThePrimaryInterfaceFallsBackToAnActiveOne) {
    // eth0 holds the tunnel's own address, so bring-up must use the interface the platform reports
    // as active, wlan0, and its address.
    h->platform->addresses["eth0"] = "172.86.175.254";
    h->platform->addresses["wlan0"] = "10.20.30.40";
    h->platform->activeInterface = "wlan0";
    h->activate();
    EXPECT_EQ(h->state(), GATEWAY_ACTIVE);
    EXPECT_EQ(h->core->primaryInterface, "wlan0");
    EXPECT_EQ(h->platform->rawArgs, "wlan0 10.20.30.40 192.168.1.1 10.1.2.3 4500");
}

TEST_F(StatesTest, LinkDownRepairsAndRebuildsTheRawInterfaceOnly) {
    h->activate();
    auto firstRaw = h->platform->lastRaw();
    // The MTU is changed before the link event, so the rebuilt raw interface reports 1400, and the
    // test expects the kept TUN interface to take that MTU.
    h->platform->rawMtu = 1400;
    h->platform->setLink("eth0", ILinkWatch::LINK_INACTIVE);
    // The link event is handled off the test thread, so the test polls until the second raw
    // creation and ACTIVE.
    ASSERT_TRUE(waitUntil([&]() { return h->platform->rawCreations == 2 && h->state() == GATEWAY_ACTIVE; }));
    h->settle();
    EXPECT_EQ(h->reportedStates(), Words({"1", "2", "3", "4", "2", "3"}));
    EXPECT_EQ(h->trayWords(), Words({"connected", "repairing", "connected"}));
    EXPECT_TRUE(contains(log("t_travo"), "Primary interface not active"));
    EXPECT_FALSE(firstRaw->isInterfaceRunning());
    // The repair rebuilds only the raw side: the TUN interface is created once and stays running.
    EXPECT_EQ(h->platform->tunCreations, 1);
    EXPECT_EQ(h->platform->lastTun()->getMTUSize(), 1400u);
    EXPECT_TRUE(h->platform->lastTun()->isInterfaceRunning());
    EXPECT_TRUE(h->core->networkIntfMonitor.isObserving());
}

TEST_F(StatesTest, RawWriteFailureRepairRequestFromActive) {
    h->activate();
    // A repair request from ACTIVE goes through REPAIRING back to INACTIVE and ACTIVE. REPAIRING's
    // first pass is not held, so `settle` alone completes it without a clock advance.
    EXPECT_TRUE(h->core->repair());
    h->settle();
    EXPECT_EQ(h->reportedStates(), Words({"1", "2", "3", "4", "2", "3"}));
}

TEST_F(StatesTest, ActiveNextReentersActive) {
    h->activate();
    // Uses the 3->3 row: the ACTIVE handler runs again and sends a second "connected".
    h->core->getStateManager()->next(only(GATEWAY_ACTIVE), std::chrono::milliseconds(0));
    h->settle();
    EXPECT_EQ(h->reportedStates(), Words({"1", "2", "3", "3"}));
    EXPECT_EQ(h->trayWords(), Words({"connected", "connected"}));
}

TEST_F(StatesTest, DisconnectAndConnect) {
    h->activate();
    // Only IDLED acts on connect, so no new state is reported here.
    h->core->onConnect();  // ignored outside IDLED
    h->settle();
    EXPECT_EQ(h->reportedStates(), Words({"1", "2", "3"}));
    h->core->onDisconnect();
    h->settle();
    EXPECT_EQ(h->state(), GATEWAY_IDLED);
    EXPECT_EQ(h->trayWords(), Words({"connected", "disconnected"}));
    // IDLED releases the raw interface, stops the TUN interface without releasing it, and stops
    // observing the network monitor.
    EXPECT_EQ(h->core->rawInterface, nullptr);
    ASSERT_NE(h->core->tunInterface, nullptr);
    EXPECT_FALSE(h->core->tunInterface->isInterfaceRunning());
    EXPECT_FALSE(h->core->networkIntfMonitor.isObserving());

    h->core->onDisconnect();  // ignored in IDLED
    h->settle();
    // A second disconnect adds no report; the list still ends with the single IDLED "5".
    EXPECT_EQ(h->reportedStates(), Words({"1", "2", "3", "5"}));

    h->core->onConnect();
    h->settle();
    EXPECT_EQ(h->state(), GATEWAY_ACTIVE);
    EXPECT_EQ(h->reportedStates(), Words({"1", "2", "3", "5", "2", "3"}));
    // Reconnecting restarts the kept TUN interface instead of creating a new one.
    EXPECT_EQ(h->platform->tunCreations, 1);
}

TEST_F(StatesTest, SilentDataPathEndsInIdledWithKvsgxUnreachable) {
    // Counts the data path's clock reads: the bring-up reads it once, every check once.
    std::atomic<int> clockReads{0};
    TravoHarness* t = h.get();
    // The clock is replaced before `activate` so that the bring-up read is counted too.
    h->core->datapathClock = [t, &clockReads]() {
        ++clockReads;
        return t->dataMs.load();
    };
    h->activate();
    // 61000 ms of silence is over the minute, so this check moves the core to IDLED and clears the
    // healthy flag.
    h->dataMs += 61000;
    h->core->processDatapathConnectivityCheck();
    h->settle();
    EXPECT_EQ(h->state(), GATEWAY_IDLED);
    EXPECT_FALSE(h->core->datapathHealthy.load());
    EXPECT_EQ(h->trayWords(), Words({"connected", "kvsgx_unreachable"}));
    EXPECT_TRUE(contains(log("t_travo"), "Transitioning to IDLED state due to lost connectivity for : "));

    // Only the check writes the flag: a new connection keeps the last verdict until a check runs
    // (the check thread may run one as it starts again, for the wait its stop cancelled).
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const int before = clockReads.load();
    h->core->onConnect();
    h->settle();
    ASSERT_EQ(h->state(), GATEWAY_ACTIVE);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    h->core->onDisconnect();
    h->settle();
    // The check thread is stopped now: the flag and the count of checks are final, and the word
    // was chosen from that flag.
    const bool healthy = h->core->datapathHealthy.load();
    // Subtracts the one read the reconnection's bring-up makes; what remains is the number of
    // checks run while ACTIVE.
    const int checks = clockReads.load() - before - 1;
    // The flag is true exactly when at least one check ran after reconnecting, because no time
    // passed on the data clock since bring-up.
    EXPECT_EQ(healthy, checks > 0) << checks;
    // The disconnect word follows the flag: "disconnected" when healthy, "kvsgx_unreachable"
    // otherwise.
    EXPECT_EQ(h->trayWords().back(), healthy ? "disconnected" : "kvsgx_unreachable");

    h->core->onConnect();
    h->settle();
    // The data clock has not moved since this bring-up, so the silence is 0 and the check marks
    // the path healthy.
    h->core->processDatapathConnectivityCheck();
    EXPECT_TRUE(h->core->datapathHealthy.load());
    h->core->onDisconnect();
    h->settle();
    EXPECT_EQ(h->trayWords().back(), "disconnected");
}

TEST_F(StatesTest, DataPathHeardFromWithinTheMinuteStaysActive) {
    h->activate();
    // 50000 ms is under the minute, so the check leaves ACTIVE alone and keeps the flag true.
    h->dataMs += 50000;
    h->core->processDatapathConnectivityCheck();
    h->settle();
    EXPECT_EQ(h->state(), GATEWAY_ACTIVE);
    EXPECT_TRUE(h->core->datapathHealthy.load());
}

TEST_F(StatesTest, LogoutReturnsToStandbyAndClearsTheCredentials) {
    struct Case {
        std::function<void(TravoHarness&)> reach;
        Words states;
    };
    // Logout from ACTIVE and from IDLED each add one STANDBY report after the path that reached
    // them.
    const Case cases[] = {
        {[](TravoHarness&) {}, {"1", "2", "3", "1"}},
        {[](TravoHarness& t) {
             t.core->onDisconnect();
             t.settle();
         },
         {"1", "2", "3", "5", "1"}},
    };
    for (const Case& c : cases) {
        fresh();
        h->activate();
        c.reach(*h);
        h->core->onLogoutUser();
        h->settle();
        EXPECT_EQ(h->state(), GATEWAY_STANDBY);
        EXPECT_EQ(h->reportedStates(), c.states);
        auto config = h->core->getAgentConfig();
        EXPECT_TRUE(config->kelvo_token.empty());
        EXPECT_TRUE(config->public_key.empty());
        EXPECT_TRUE(config->kvsg_ip.empty());
        // The token, public key and kvsg_ip are cleared, but the auth host is kept for the next
        // login.
        EXPECT_EQ(config->auth_host, "auth.example.com");
        EXPECT_EQ(h->core->rawInterface, nullptr);
        EXPECT_FALSE(h->core->flowThread->isRunning());
    }
}

TEST_F(StatesTest, LogoutInStandbyClearsWithoutTransition) {
    h->start();
    // Puts a kvsg_ip in place without any transition, so the logout can be seen clearing it while
    // in STANDBY.
    h->core->setAgentConfig([] {
        KelvoConfig c;
        c.kvsg_ip = "10.1.2.3";
        return c;
    }());
    h->core->onLogoutUser();
    h->settle();
    // Logout in STANDBY clears the configuration without a new state report.
    EXPECT_EQ(h->reportedStates(), Words({"1"}));
    EXPECT_TRUE(h->core->getAgentConfig()->kvsg_ip.empty());
}

TEST_F(StatesTest, RestartFromStandbyIsHeldByItsMinimumCycle) {
    h->start();
    // The first restart uses the 1->1 row at once, adding a second "1".
    EXPECT_TRUE(h->core->restart());
    h->settle();
    EXPECT_EQ(h->reportedStates(), Words({"1", "1"}));
    EXPECT_TRUE(h->core->restart());
    h->settle();
    EXPECT_EQ(h->reportedStates(), Words({"1", "1"}));
    // The second restart falls inside the 15000 ms minimum cycle, so it waits as a held pass of
    // 15001 ms.
    EXPECT_EQ(h->queue->heldDelaysMs(), std::vector<int64_t>({15001}));
    // Advancing by the held delay releases the third STANDBY entry.
    h->advanceMs(15001);
    EXPECT_EQ(h->reportedStates(), Words({"1", "1", "1"}));
}

TEST_F(StatesTest, IdledErrorReentersIdled) {
    h->activate();
    h->core->onDisconnect();
    h->settle();
    // Uses the 5->5 row, so the error target re-enters IDLED and reports "5" again.
    h->core->getStateManager()->error(only(GATEWAY_IDLED), std::chrono::milliseconds(0));
    h->settle();
    EXPECT_EQ(h->reportedStates(), Words({"1", "2", "3", "5", "5"}));
}

// Stop from each state reachable by requests: "disconnected" then the state report 6, the
// recovery store written, wait() released.
TEST_F(StatesTest, StopFromEveryStateEndsInTerminated) {
    struct Case {
        const char* name;
        std::function<void(TravoHarness&)> reach;
        int expected;
    };
    const Case cases[] = {
        {"standby", [](TravoHarness& t) { t.start(); }, GATEWAY_STANDBY},
        {"active", [](TravoHarness& t) { t.activate(); }, GATEWAY_ACTIVE},
        {"idled",
         [](TravoHarness& t) {
             t.activate();
             t.core->onDisconnect();
             t.settle();
         },
         GATEWAY_IDLED},
        {"repairing",
         [](TravoHarness& t) {
             t.platform->hasDefaultGateway = false;
             t.activate();
         },
         GATEWAY_REPAIRING},
    };
    for (const Case& c : cases) {
        fresh();
        c.reach(*h);
        ASSERT_EQ(h->state(), c.expected) << c.name;
        // Clears earlier events so exactly the stop's two events remain.
        h->server()->clear();
        EXPECT_TRUE(h->core->stop()) << c.name;
        h->settle();
        EXPECT_EQ(h->state(), GATEWAY_TERMINATED) << c.name;
        // Stop sends "disconnected" before the TERMINATED report, from every starting state.
        EXPECT_EQ(h->server()->events(), Words({"tray:disconnected", "state:6"})) << c.name;
        timeval zero = {0, 0};
        // A zero timeout succeeds because the stop has already finished.
        EXPECT_TRUE(h->core->wait(&zero)) << c.name;
        EXPECT_TRUE(h->core->isStopped());
        EXPECT_EQ(h->core->tunInterface, nullptr) << c.name;
        // The store holds three lines. The second line is empty from STANDBY because no
        // configuration was ever applied there.
        EXPECT_EQ(readFileText(h->dir / "kelvo-store.txt"),
                  c.expected == GATEWAY_STANDBY ? "172.86.175.254\n\n4500\n" : "172.86.175.254\n10.1.2.3\n4500\n")
            << c.name;
        // Nothing leaves TERMINATED.
        h->core->onLogoutUser();
        // Neither logout nor connect leaves TERMINATED.
        h->core->onConnect();
        h->settle();
        EXPECT_EQ(h->state(), GATEWAY_TERMINATED);
    }
}

TEST_F(StatesTest, DisconnectWhileRepairingIsIgnored) {
    h->platform->hasDefaultGateway = false;
    h->activate();
    ASSERT_EQ(h->state(), GATEWAY_REPAIRING);
    // Disconnect has no effect while REPAIRING; the held pass still runs.
    h->core->onDisconnect();
    h->settle();
    EXPECT_EQ(h->state(), GATEWAY_REPAIRING);
    h->platform->hasDefaultGateway = true;
    // The held pass of 5001 ms is released, and with the gateway back, bring-up reaches ACTIVE.
    h->advanceMs(5001);
    EXPECT_EQ(h->state(), GATEWAY_ACTIVE);
}

TEST_F(StatesTest, InactiveWatchdogForcesARepairAfterTheSlowBringUp) {
    std::mutex gate;
    // The test holds the lock, so the bring-up thread blocks inside the raw-creation hook and
    // stays in INACTIVE.
    std::unique_lock<std::mutex> hold(gate);
    std::atomic<bool> inside{false};
    h->platform->beforeRawCreate = [&]() {
        inside = true;
        std::lock_guard<std::mutex> wait(gate);
    };
    h->start();
    h->core->onSetKelvoAuthConfig(authConfig());
    // Waits until bring-up is actually blocked before moving the clock.
    ASSERT_TRUE(waitUntil([&]() { return inside.load(); }));
    CountedPtr<StateManager> machine = h->core->getStateManager();
    // In steps below the 15 s that the machine takes for a clock jump.
    for (int step = 0; step < 13; ++step) {
        // 13 steps of 14000 ms make 182000 ms, past the 180000 ms INACTIVE watchdog. Each step is
        // woken and waited on so the machine sees every jump.
        h->clock.advanceMs(14000);
        machine->wake();
        ASSERT_TRUE(machine->waitForPass(h->clock.now(), std::chrono::seconds(10)));
    }
    ASSERT_TRUE(waitUntil([&]() {
        return contains(capture->texts("ttravo_states"), "Failed to transition from INACTIVE state, forcing tunnel repair!");
    }));
    // The hook is removed before unlocking, so the rebuild after the forced repair does not block
    // again.
    h->platform->beforeRawCreate = nullptr;
    hold.unlock();
    h->settle();
    // The blocked bring-up finishes, and the repair builds a second raw interface before ACTIVE.
    ASSERT_TRUE(waitUntil([&]() { return h->state() == GATEWAY_ACTIVE && h->platform->rawCreations == 2; }));
    h->settle();
    EXPECT_EQ(h->reportedStates(), Words({"1", "2", "3", "4", "2", "3"}));
}

TEST_F(StatesTest, NullContextHandlersDoNothing) {
    // Every entry handler, given a null context, returns 0.
    EXPECT_EQ(tTravo::handleEnterGatewayStandby(1, nullptr), 0);
    EXPECT_EQ(tTravo::handleEnterGatewayInactive(2, nullptr), 0);
    EXPECT_EQ(tTravo::handleEnterGatewayActive(3, nullptr), 0);
    EXPECT_EQ(tTravo::handleEnterGatewayRepairing(4, nullptr), 0);
    EXPECT_EQ(tTravo::handleEnterGatewayIdled(5, nullptr), 0);
    EXPECT_EQ(tTravo::handleEnterGatewayTerminated(6, nullptr), 0);
    tTravo::handleGenericStateTransition(2, 1, nullptr);
    tTravo::inactiveStateWatchdog(0, 2, nullptr);
}

TEST_F(StatesTest, TerminatedNextReentersTerminatedOnly) {
    h->start();
    h->core->stop();
    h->settle();
    // Uses the 6->6 row, the only transition out of TERMINATED, so the state stays stopped.
    h->core->getStateManager()->next(only(GATEWAY_TERMINATED), std::chrono::milliseconds(0));
    h->settle();
    EXPECT_EQ(h->reportedStates(), Words({"1", "6", "6"}));
    EXPECT_EQ(h->state(), GATEWAY_TERMINATED);
    EXPECT_TRUE(h->core->isStopped());
}
