// State machine engine with a fake clock and a task queue that the test runs by hand.
// labels: tsan
#include "utils/state_manager.h"

#include <gtest/gtest.h>

#include <future>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/log_capture.h"
#include "tests/support/manual_task_queue.h"

using std::chrono::milliseconds;

namespace {

// Bit id is set for each given id, and S({}) is the empty set. The warnings print the set as seven
// bits with bit 0 rightmost: S({4}) sets bit 4 and prints as "0010000".
StateSet S(std::initializer_list<int> ids) {
    StateSet s;
    for (int id : ids) s.set(static_cast<size_t>(id));
    return s;
}

// The capture is installed once per process, at TRACE, as a function-local static. Every test
// shares it, so SetUp clears it.
std::shared_ptr<LogCapture> capture() {
    static std::shared_ptr<LogCapture> c = LogCapture::install(LL_TRACE);
    return c;
}

// A machine with the six gateway states and their twenty transitions; handlers record what ran.
class StateManagerTest : public ::testing::Test {
protected:
    // Each test gets a fresh ManualTaskQueue on the fixture's fake clock, and a manager that reads
    // that clock and queues its work there. Queued work runs only when the test pumps.
    void SetUp() override {
        capture()->clear();
        queue = CountedPtr<ManualTaskQueue>(new ManualTaskQueue(clock));
        sm = CountedPtr<StateManager>(new StateManager(clock.function(), CountedPtr<TaskQueue::Queue>(queue)));
    }
    // A worker still blocked in blockInActive is released first, so its enter handler returns
    // before shutdown. If releaseWorker already set the promise, set_value throws future_error,
    // which is ignored. Clearing the queue drops tasks that hold the manager, so at the end only
    // sm may reference it.
    void TearDown() override {
        if (worker.joinable()) {
            try {
                workerRelease.set_value();
            } catch (const std::future_error&) {
            }
            worker.join();
        }
        sm->shutdown();
        queue->clear();
        EXPECT_EQ(sm->_getReferenceCount(), 1);
    }

    // The six states are STANDBY(1), INACTIVE(2), ACTIVE(3), REPAIRING(4), IDLED(5) and
    // TERMINATED(6). INACTIVE has a 180 s watchdog with a handler. REPAIRING has a 360 s watchdog
    // with no handler.
    void buildGatewayTable() {
        using W = watchdogHandler;
        struct E {
            int id;
            int64_t wd;
            W handler;
        };
        for (const E& e : std::initializer_list<E>{{1, 0, nullptr},
                                                   {2, 180000, &StateManagerTest::onWatchdog},
                                                   {3, 0, nullptr},
                                                   {4, 360000, nullptr},
                                                   {5, 0, nullptr},
                                                   {6, 0, nullptr}}) {
            ASSERT_TRUE(sm->addState(StateEntry(e.id, &StateManagerTest::onEnter, this, milliseconds(e.wd), e.handler)));
        }
        struct T {
            int from, to;
            int64_t minCycle;
            bool asNext, asError;
        };
        // Each row gives from, to, the minimum cycle in ms, whether it is the next target and
        // whether it is the error target. For example, INACTIVE goes to ACTIVE on next and to
        // REPAIRING on error. REPAIRING→INACTIVE may run only 5000 ms after it last ran.
        for (const T& t : std::initializer_list<T>{{1, 2, 0, true, false},     {1, 1, 15000, false, true},
                                                   {1, 6, 0, false, false},    {2, 3, 0, true, false},
                                                   {2, 4, 0, false, true},     {2, 1, 0, false, false},
                                                   {2, 6, 0, false, false},    {2, 5, 0, false, false},
                                                   {3, 3, 0, true, false},     {3, 4, 0, false, true},
                                                   {3, 1, 0, false, false},    {3, 5, 0, false, false},
                                                   {3, 6, 0, false, false},    {4, 2, 5000, true, true},
                                                   {4, 6, 0, false, false},    {5, 2, 0, true, false},
                                                   {5, 5, 0, false, true},     {5, 1, 0, false, false},
                                                   {5, 6, 0, false, false},    {6, 6, 0, true, true}}) {
            ASSERT_TRUE(sm->addStateTransition(StateTransition(t.from, t.to, &StateManagerTest::onTransition, this,
                                                               milliseconds(0), nullptr, milliseconds(t.minCycle)),
                                               t.asNext, t.asError));
        }
    }

    // The entry is recorded as "E<state>", then the hook runs. The return value comes from
    // results, with STAY for states not listed, which lets a test choose the follow-up request of
    // each state.
    static int onEnter(int state, void* context) {
        auto* self = static_cast<StateManagerTest*>(context);
        self->record("E" + std::to_string(state));
        if (self->enterHook) self->enterHook(state);
        auto it = self->results.find(state);
        return it == self->results.end() ? STATE_HANDLER_STAY : it->second;
    }
    // The handler receives (to, from) but records "from>to", which is the order used in every
    // expected list.
    static void onTransition(int to, int from, void* context) {
        auto* self = static_cast<StateManagerTest*>(context);
        self->record(std::to_string(from) + ">" + std::to_string(to));
        if (self->transitionHook) self->transitionHook(to, from);
    }
    // The call is recorded as "W<to>,<from>". A state watchdog has to = 0, as in "W0,2".
    static void onWatchdog(int to, int from, void* context) {
        static_cast<StateManagerTest*>(context)->record("W" + std::to_string(to) + "," + std::to_string(from));
    }

    // The lock is needed because handlers can run on the worker thread started by blockInActive.
    void record(const std::string& e) {
        std::lock_guard<std::mutex> lock(eventsLock);
        events.push_back(e);
    }
    // The events recorded since the last call.
    std::vector<std::string> take() {
        std::lock_guard<std::mutex> lock(eventsLock);
        std::vector<std::string> out;
        out.swap(events);
        return out;
    }
    size_t pump() { return queue->runDue(); }
    // The clock moves first, so tasks that become due at the new time run in the same call on this
    // thread.
    void advance(int64_t ms) {
        clock.advanceMs(ms);
        pump();
    }
    // Moves the clock in steps no longer than 10 s, each seen by a pass of the manager thread.
    void advanceWithPasses(int64_t ms) {
        while (ms > 0) {
            const int64_t step = std::min<int64_t>(ms, 10000);
            clock.advanceMs(step);
            ms -= step;
            // wake and waitForPass make the manager thread finish a pass at the new time before
            // the next step, so each step is checked against the watchdog. A single step of an
            // hour moves the deadline instead of reaching it, as ClockJumpMovesTheWatchdogDeadline
            // shows.
            sm->wake();
            ASSERT_TRUE(sm->waitForPass(clock.now(), milliseconds(10000)));
        }
    }
    // Only lines from the "StateManager" module at the given level are returned.
    std::vector<std::string> lines(LogLevel level) {
        std::vector<std::string> out;
        for (const auto& l : capture()->lines())
            if (l.module == "StateManager" && l.level == level) out.push_back(l.text);
        return out;
    }
    // Started in STANDBY, then taken to the given path of states.
    void startAndWalk(const std::vector<int>& path) {
        // Each step names the current state as its start set, pumps and asserts arrival. The
        // events and log lines are then discarded, so each test sees only its own.
        sm->start(GATEWAY_STANDBY);
        int from = GATEWAY_STANDBY;
        for (int to : path) {
            ASSERT_TRUE(sm->transition(S({from}), to, milliseconds(0)));
            pump();
            ASSERT_EQ(sm->getState(), to);
            from = to;
        }
        take();
        capture()->clear();
    }
    // In INACTIVE, 2 s after a repair (REPAIRING -> INACTIVE) ran for the first time.
    void repairOnce() {
        // Because REPAIRING returns NEXT, entering it queues REPAIRING→INACTIVE at once. That
        // transition runs now and is then 2 s in the past once advance(2000) is done.
        results[GATEWAY_REPAIRING] = STATE_HANDLER_NEXT;
        startAndWalk({GATEWAY_INACTIVE});
        ASSERT_TRUE(sm->transition(S({GATEWAY_INACTIVE}), GATEWAY_REPAIRING, milliseconds(0)));
        pump();
        ASSERT_EQ(take(), (std::vector<std::string>{"2>4", "E4", "4>2", "E2"}));
        advance(2000);
    }
    // Enters REPAIRING 2 s after REPAIRING -> INACTIVE last ran, so that transition is deferred.
    void deferRepair() {
        repairOnce();
        // REPAIRING again returns NEXT, but REPAIRING→INACTIVE last ran 2000 ms ago and needs 5000
        // ms. So only "2>4" and "E4" happen, and the machine pauses in REPAIRING.
        ASSERT_TRUE(sm->transition(S({GATEWAY_INACTIVE}), GATEWAY_REPAIRING, milliseconds(0)));
        pump();
        ASSERT_EQ(take(), (std::vector<std::string>{"2>4", "E4"}));
        ASSERT_EQ(sm->getState(), GATEWAY_REPAIRING);
        ASSERT_TRUE(sm->isPaused());
    }

    // From INACTIVE: enters ACTIVE on a worker thread that stays in the enter handler, holding
    // the guard, until releaseWorker().
    void blockInActive() {
        // The future is shared so the hook can hold a copy. first lets only the first entry into
        // ACTIVE block. The worker pumps the queued next from INACTIVE and stays inside onEnter.
        // The test thread waits until the handler has signalled that it is in there.
        std::shared_future<void> released = workerRelease.get_future().share();
        auto first = std::make_shared<std::atomic<bool>>(true);
        enterHook = [this, released, first](int state) {
            if (state == GATEWAY_ACTIVE && first->exchange(false)) {
                workerBlocked.set_value();
                released.wait();
            }
        };
        ASSERT_TRUE(sm->next(S({GATEWAY_INACTIVE}), milliseconds(0)));
        worker = std::thread([this] { pump(); });
        workerBlocked.get_future().wait();
    }
    void releaseWorker() {
        workerRelease.set_value();
        worker.join();
    }

    FakeClock clock;
    CountedPtr<ManualTaskQueue> queue;
    std::promise<void> workerBlocked;
    std::promise<void> workerRelease;
    std::thread worker;
    CountedPtr<StateManager> sm;
    // The value onEnter returns for each state. A state that is missing here returns STAY.
    std::map<int, int> results;
    std::function<void(int)> enterHook;
    std::function<void(int, int)> transitionHook;
    std::mutex eventsLock;
    std::vector<std::string> events;
};

TEST(StateTableTest, TransitionAndEntryBuildingRules) {
    try {
        // A negative start or end id makes the constructor throw, with both ids in the message.
        StateTransition(-1, 2, nullptr, nullptr, milliseconds(0), nullptr, milliseconds(0));
        FAIL() << "no exception";
    } catch (const StateTransition::InvalidConfigurationException& e) {
        EXPECT_EQ(e.getText(), "one or more invalid state parameters: start=-1, end=2");
    }
    EXPECT_THROW(StateTransition(1, -3, nullptr, nullptr, milliseconds(0), nullptr, milliseconds(0)),
                 StateTransition::InvalidConfigurationException);

    auto t = [](int from, int to) {
        return StateTransition(from, to, nullptr, nullptr, milliseconds(0), nullptr, milliseconds(0));
    };
    StateEntry e(2, nullptr, nullptr);
    // A transition must have a nonzero end and must start at the entry's own state.
    EXPECT_FALSE(e.addStateTransition(t(2, 0), true, true));  // no end
    EXPECT_FALSE(e.addStateTransition(t(3, 4), true, true));  // not from this state
    // The first transition added becomes both the next and the error target, even with both flags
    // false. Later ones replace only the target whose flag is set.
    EXPECT_TRUE(e.addStateTransition(t(2, 3), false, false));
    EXPECT_EQ(e.nextTarget, 3);  // the first one is both
    EXPECT_EQ(e.errorTarget, 3);
    EXPECT_FALSE(e.addStateTransition(t(2, 3), true, true));  // already there
    EXPECT_TRUE(e.addStateTransition(t(2, 4), false, true));
    EXPECT_EQ(e.nextTarget, 3);
    EXPECT_EQ(e.errorTarget, 4);
    EXPECT_TRUE(e.addStateTransition(t(2, 5), true, false));
    EXPECT_EQ(e.nextTarget, 5);
    EXPECT_EQ(e.getStateTransition(0), nullptr);
    EXPECT_EQ(e.getStateTransition(6), nullptr);
    ASSERT_NE(e.getStateTransition(4), nullptr);
    EXPECT_TRUE(e.removeStateTransition(4));
    // Removing the same end a second time still returns true.
    EXPECT_TRUE(e.removeStateTransition(4));
    EXPECT_EQ(e.getStateTransition(4), nullptr);
}

TEST_F(StateManagerTest, BuildingIsRefusedOnceStartedAndRequestsBeforeStart) {
    // Ids 0 and 7 are refused as states, as is a transition from 7. A second entry for id 1 is
    // accepted but leaves the first entry, with its 0 ms watchdog, in place.
    EXPECT_FALSE(sm->addState(StateEntry(7, nullptr, nullptr)));
    EXPECT_FALSE(sm->addState(StateEntry(0, nullptr, nullptr)));
    buildGatewayTable();
    // A second entry for an id leaves the first in place.
    EXPECT_TRUE(sm->addState(StateEntry(1, nullptr, nullptr, milliseconds(5))));
    EXPECT_EQ(sm->getState(1)->watchdogTimeout, milliseconds(0));
    EXPECT_EQ(sm->getState(0), nullptr);
    EXPECT_EQ(sm->getState(7), nullptr);
    EXPECT_FALSE(sm->addStateTransition(
        StateTransition(7, 1, nullptr, nullptr, milliseconds(0), nullptr, milliseconds(0)), false, false));

    // Before start, every kind of request returns false and nothing is queued. The current state
    // reads 0.
    EXPECT_FALSE(sm->next(S({1}), milliseconds(0)));
    EXPECT_FALSE(sm->transition(S({1}), 2, milliseconds(0)));
    EXPECT_FALSE(sm->unpause_transition(S({1}), 2, milliseconds(10)));
    EXPECT_EQ(queue->pending(), 0u);
    EXPECT_EQ(sm->getState(), 0);

    sm->start(GATEWAY_STANDBY);
    // The second start is ignored: only STANDBY's handler runs, and the state stays STANDBY.
    sm->start(GATEWAY_INACTIVE);
    EXPECT_EQ(take(), std::vector<std::string>{"E1"});
    EXPECT_EQ(sm->getState(), GATEWAY_STANDBY);
    // Once started, the table can take no more states or transitions.
    EXPECT_FALSE(sm->addState(StateEntry(1, nullptr, nullptr)));
    EXPECT_FALSE(sm->addStateTransition(
        StateTransition(1, 3, nullptr, nullptr, milliseconds(0), nullptr, milliseconds(0)), false, false));
}

// start runs STANDBY's handler on the calling thread. The NEXT it returns is queued as a task,
// which runs only when the test pumps.
TEST_F(StateManagerTest, InitialHandlerRunsOnTheCallerAndItsFollowUpIsQueued) {
    buildGatewayTable();
    results[GATEWAY_STANDBY] = STATE_HANDLER_NEXT;
    sm->start(GATEWAY_STANDBY);
    EXPECT_EQ(take(), std::vector<std::string>{"E1"});
    EXPECT_EQ(sm->getState(), GATEWAY_STANDBY);
    pump();
    EXPECT_EQ(take(), (std::vector<std::string>{"1>2", "E2"}));
    EXPECT_EQ(sm->getState(), GATEWAY_INACTIVE);
}

struct ResultCase {
    int result;
    std::vector<std::string> follow;
};

// For INACTIVE, NEXT leads to ACTIVE, and both ERROR and 0 lead to REPAIRING. A state id leads to
// that state if a transition exists: IDLED and STANDBY do, but INACTIVE has no self-transition.
// Ids out of range do nothing. None of these cases logs a warning or an error. Each case starts
// from a fresh fixture.
TEST_F(StateManagerTest, EnterHandlerResultChoosesTheFollowUp) {
    const std::vector<ResultCase> cases = {
        {STATE_HANDLER_STAY, {}},
        {STATE_HANDLER_NEXT, {"2>3", "E3"}},
        {STATE_HANDLER_ERROR, {"2>4", "E4"}},
        {0, {"2>4", "E4"}},  // like an error
        {GATEWAY_IDLED, {"2>5", "E5"}},
        {GATEWAY_STANDBY, {"2>1", "E1"}},
        {GATEWAY_INACTIVE, {}},  // no INACTIVE -> INACTIVE transition: nothing, silently
        {-7, {}},
        {42, {}},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.result);
        TearDown();
        SetUp();
        buildGatewayTable();
        results[GATEWAY_INACTIVE] = tc.result;
        startAndWalk({});
        // startAndWalk({}) leaves the machine in STANDBY, so this request enters INACTIVE and runs
        // the handler under test.
        ASSERT_TRUE(sm->transition(S({GATEWAY_STANDBY}), GATEWAY_INACTIVE, milliseconds(0)));
        pump();
        std::vector<std::string> expected = {"1>2", "E2"};
        expected.insert(expected.end(), tc.follow.begin(), tc.follow.end());
        EXPECT_EQ(take(), expected);
        EXPECT_TRUE(lines(LL_WARN).empty());
        EXPECT_TRUE(lines(LL_ERROR).empty());
    }
}

struct IgnoredCase {
    std::vector<int> path;
    StateSet from;
    int to;
    bool next;
    const char* warning;  // null: dropped silently
};

// The cases are a next whose start set excludes the current state, a transition with no such edge,
// and a transition with end 0 that is neither next nor error. The last case is the same with an
// empty start set, which is dropped without a warning.
TEST_F(StateManagerTest, RequestsThatDoNotFitTheCurrentStateAreIgnoredWithAWarning) {
    const std::vector<IgnoredCase> cases = {
        {{2, 5},
         S({1}),
         0,
         true,
         "Ignored transition(startStates=0000010,endState=0,next=true,error=false) -- state IDLED(5) not in "
         "startStates"},
        {{2, 4},
         S({4}),
         5,
         false,
         "Ignored transition(startStates=0010000,endState=5,next=false,error=false) -- transition to specified end "
         "state IDLED(5) does not exist for state REPAIRING(4)"},
        {{2, 5},
         S({5}),
         0,
         false,
         "Ignored transition(startStates=0100000,endState=0,next=false,error=false) -- bad combination of calling "
         "parameters for state IDLED(5)"},
        {{2, 5}, S({}), 0, false, nullptr},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.warning ? tc.warning : "silent");
        TearDown();
        SetUp();
        buildGatewayTable();
        startAndWalk(tc.path);
        const int before = sm->getState();
        if (tc.next) {
            // These requests are accepted when made. They are ignored only later, when the queue
            // runs them.
            EXPECT_TRUE(sm->next(tc.from, milliseconds(0)));
        } else {
            EXPECT_TRUE(sm->transition(tc.from, tc.to, milliseconds(0)));
        }
        pump();
        EXPECT_EQ(sm->getState(), before);
        EXPECT_TRUE(take().empty());
        if (tc.warning) {
            EXPECT_EQ(lines(LL_WARN), std::vector<std::string>{tc.warning});
        } else {
            EXPECT_TRUE(lines(LL_WARN).empty());
        }
    }
}

// State 3 has no outgoing transitions, so next and error both warn that a transition to Invalid(0)
// does not exist. The empty start set of the error request matches as well.
TEST_F(StateManagerTest, NextOrErrorFromAStateWithoutTransitionsIsIgnored) {
    ASSERT_TRUE(sm->addState(StateEntry(1, &StateManagerTest::onEnter, this)));
    ASSERT_TRUE(sm->addState(StateEntry(3, &StateManagerTest::onEnter, this)));
    ASSERT_TRUE(sm->addStateTransition(
        StateTransition(1, 3, &StateManagerTest::onTransition, this, milliseconds(0), nullptr, milliseconds(0)), true,
        true));
    sm->start(1);
    ASSERT_TRUE(sm->next(S({1}), milliseconds(0)));
    pump();
    ASSERT_EQ(sm->getState(), 3);
    capture()->clear();
    EXPECT_TRUE(sm->next(S({3}), milliseconds(0)));
    EXPECT_TRUE(sm->error(S({}), milliseconds(0)));
    pump();
    EXPECT_EQ(lines(LL_WARN),
              (std::vector<std::string>{"Ignored transition(startStates=0001000,endState=0,next=true,error=false) -- "
                                        "next transition to Invalid(0) does not exist for state ACTIVE(3)",
                                        "Ignored transition(startStates=0000000,endState=0,next=false,error=true) -- "
                                        "error transition to Invalid(0) does not exist for state ACTIVE(3)"}));
    EXPECT_EQ(sm->getState(), 3);
}

TEST_F(StateManagerTest, MinimumCycleDefersAndPausesAndAQueuedNextRunsAfterIt) {
    buildGatewayTable();
    deferRepair();
    // Requested 2000 ms after it last ran, with a 5000 ms minimum: deferred by 3001 ms, and the
    // machine paused until 5001 ms from now.
    EXPECT_EQ(queue->countDelayed(3001), 1u);
    EXPECT_EQ(queue->countOf<MinCycleTimeStateTransitionRequest>(), 1u);
    EXPECT_EQ(sm->getPauseDeadline(), clock.now() + 5001 * 1000);

    // The next from INACTIVE is made while the machine is paused in REPAIRING. It waits until the
    // deferred transition has brought the machine to INACTIVE, then takes it on to ACTIVE.
    EXPECT_TRUE(sm->next(S({GATEWAY_INACTIVE}), milliseconds(0)));
    pump();
    EXPECT_TRUE(take().empty());
    advance(3000);
    EXPECT_TRUE(take().empty());
    EXPECT_EQ(sm->getState(), GATEWAY_REPAIRING);
    advance(1);
    EXPECT_EQ(take(), (std::vector<std::string>{"4>2", "E2", "2>3", "E3"}));
    EXPECT_FALSE(sm->isPaused());
    EXPECT_TRUE(lines(LL_WARN).empty());
}

TEST_F(StateManagerTest, UnpauseRequestOvertakesWaitingOnesAndEndsThePause) {
    buildGatewayTable();
    deferRepair();
    EXPECT_TRUE(sm->next(S({GATEWAY_INACTIVE}), milliseconds(0)));
    // The unpause request runs ahead of the waiting next and ends the pause. The next then finds
    // TERMINATED and is ignored with a warning.
    EXPECT_TRUE(sm->unpause_transition(S({GATEWAY_REPAIRING}), GATEWAY_TERMINATED, milliseconds(0)));
    pump();
    EXPECT_EQ(take(), (std::vector<std::string>{"4>6", "E6"}));
    EXPECT_FALSE(sm->isPaused());
    EXPECT_EQ(lines(LL_WARN),
              std::vector<std::string>{"Ignored transition(startStates=0000100,endState=0,next=true,error=false) -- "
                                       "state TERMINATED(6) not in startStates"});
    capture()->clear();
    // The deferred REPAIRING→INACTIVE (start set 0010000, end 2) still comes due at 3001 ms, then
    // finds TERMINATED and is ignored.
    advance(3001);  // the deferred transition finds TERMINATED
    EXPECT_TRUE(take().empty());
    EXPECT_EQ(lines(LL_WARN),
              std::vector<std::string>{"Ignored transition(startStates=0010000,endState=2,next=false,error=false) -- "
                                       "state TERMINATED(6) not in startStates"});
}

TEST_F(StateManagerTest, IgnoredUnpauseRequestStillEndsThePause) {
    buildGatewayTable();
    deferRepair();
    // This unpause request does not fit the current state (REPAIRING is not IDLED) and is ignored
    // with one warning, but it still ends the pause. A plain request then runs at once.
    EXPECT_TRUE(sm->unpause_transition(S({GATEWAY_IDLED}), GATEWAY_TERMINATED, milliseconds(0)));
    pump();
    EXPECT_FALSE(sm->isPaused());
    EXPECT_EQ(lines(LL_WARN).size(), 1u);
    EXPECT_TRUE(sm->transition(S({GATEWAY_REPAIRING}), GATEWAY_TERMINATED, milliseconds(0)));
    pump();
    EXPECT_EQ(take(), (std::vector<std::string>{"4>6", "E6"}));
}

// With the deferred task dropped, only the pause deadline, 5001 ms away, can end the pause. A
// request made at exactly that time still waits.
TEST_F(StateManagerTest, RequestAfterThePauseDeadlineEndsThePauseWithAWarning) {
    buildGatewayTable();
    deferRepair();
    queue->dropDelayed();  // the deferred request never comes
    advance(5001);
    EXPECT_TRUE(sm->transition(S({GATEWAY_REPAIRING}), GATEWAY_TERMINATED, milliseconds(0)));
    pump();
    EXPECT_TRUE(take().empty());  // still within the deadline: it waits
    advance(1);
    // One millisecond later, even an empty request ends the pause with a warning. The waiting
    // REPAIRING→TERMINATED then runs.
    EXPECT_TRUE(sm->transition(S({}), 0, milliseconds(0)));  // any request reaching the engine
    pump();
    EXPECT_EQ(lines(LL_WARN), std::vector<std::string>{"unpausing state machine -- did not process unpause=true request"});
    EXPECT_EQ(take(), (std::vector<std::string>{"4>6", "E6"}));
    EXPECT_FALSE(sm->isPaused());
}

TEST_F(StateManagerTest, RefusedDeferralIsCarriedOutAtOnce) {
    buildGatewayTable();
    repairOnce();
    // While the queue refuses, a delayed request returns false and logs an error that includes its
    // delay.
    queue->refuse = true;
    // The request itself cannot be queued either.
    EXPECT_FALSE(sm->transition(S({GATEWAY_INACTIVE}), GATEWAY_REPAIRING, milliseconds(5)));
    EXPECT_EQ(lines(LL_ERROR),
              std::vector<std::string>{"failed to enqueue transition task with 5 ms delay (unpause = false)"});
    queue->refuse = false;
    ASSERT_TRUE(sm->transition(S({GATEWAY_INACTIVE}), GATEWAY_REPAIRING, milliseconds(0)));
    // The queue starts refusing while REPAIRING is being entered, so the deferral of
    // REPAIRING→INACTIVE cannot be queued. It runs at once, and the machine is not left paused.
    enterHook = [&](int state) {
        if (state == GATEWAY_REPAIRING) queue->refuse = true;
    };
    pump();
    queue->refuse = false;
    EXPECT_EQ(take(), (std::vector<std::string>{"2>4", "E4", "4>2", "E2"}));
    EXPECT_FALSE(sm->isPaused());
}

TEST_F(StateManagerTest, RequestBeyondTheQueueCapacityGoesToTheTaskQueueWithTheLastDitchDelay) {
    buildGatewayTable();
    startAndWalk({GATEWAY_INACTIVE});
    blockInActive();
    // The worker holds the guard, so the requests pile up. 256 fill the request queue, and the
    // 257th goes to the task queue delayed by kLastDitchDelayMs.
    for (int i = 0; i < 257; ++i) ASSERT_TRUE(sm->next(S({GATEWAY_ACTIVE}), milliseconds(0))) << i;
    EXPECT_EQ(queue->countDelayed(StateManager::kLastDitchDelayMs), 1u);
    releaseWorker();
    pump();
    std::vector<std::string> ran = take();
    // ACTIVE's next target is itself and its entry returns STAY, so each of the 256 queued
    // requests shows as one "3>3".
    EXPECT_EQ(std::count(ran.begin(), ran.end(), "3>3"), 256);
    advance(StateManager::kLastDitchDelayMs);
    ran = take();
    EXPECT_EQ(std::count(ran.begin(), ran.end(), "3>3"), 1);
    EXPECT_TRUE(lines(LL_WARN).empty());
}

// While a handler holds the guard on another thread: an unpause request retries from the task
// queue every 100 ms; any other request, even with an empty start set, waits in the request queue.
TEST_F(StateManagerTest, RequestsMeetingABusyGuardAreKeptForLater) {
    buildGatewayTable();
    startAndWalk({GATEWAY_INACTIVE});
    blockInActive();
    ASSERT_TRUE(sm->unpause_transition(S({GATEWAY_ACTIVE}), GATEWAY_IDLED, milliseconds(0)));
    // This request has an empty start set and a 5 ms delay, and the clock is moved 5 ms so both
    // requests are due in one pump.
    ASSERT_TRUE(sm->transition(S({}), GATEWAY_STANDBY, milliseconds(5)));
    clock.advanceMs(5);
    pump();  // both meet the busy guard here, on this thread
    // The unpause request is put back on the task queue for kUnpauseRetryMs.
    EXPECT_EQ(queue->countDelayed(StateManager::kUnpauseRetryMs), 1u);
    releaseWorker();
    // The waiting request was drained by the guard's holder; the unpause one comes back later.
    EXPECT_EQ(take(), (std::vector<std::string>{"2>3", "E3", "3>1", "E1"}));
    capture()->clear();
    advance(StateManager::kUnpauseRetryMs);
    EXPECT_TRUE(take().empty());
    // When the unpause request comes back, its start set {ACTIVE} (0001000) no longer fits
    // STANDBY, so it only warns.
    EXPECT_EQ(lines(LL_WARN),
              std::vector<std::string>{"Ignored transition(startStates=0001000,endState=5,next=false,error=false) -- "
                                       "state STANDBY(1) not in startStates"});
}

TEST_F(StateManagerTest, StateWatchdogFiresItsHandlerOnceAsATask) {
    buildGatewayTable();
    const int64_t t0 = clock.now();
    sm->start(GATEWAY_INACTIVE);
    take();
    StateManager::WatchdogRecord w = sm->getWatchdog();
    // The clock counts microseconds, so the deadline is 180000 ms × 1000 after start. A state
    // watchdog has from set to the state and to set to 0.
    EXPECT_EQ(w.deadline, t0 + 180000 * 1000);
    EXPECT_EQ(w.from, GATEWAY_INACTIVE);
    EXPECT_EQ(w.to, 0);
    advanceWithPasses(179999);
    EXPECT_EQ(queue->countOf<WatchdogTaskRequest>(), 0u);
    // At exactly 180000 ms, one WatchdogTaskRequest is queued and the deadline is cleared, so the
    // watchdog fires once.
    advanceWithPasses(1);
    EXPECT_EQ(queue->countOf<WatchdogTaskRequest>(), 1u);
    EXPECT_EQ(sm->getWatchdog().deadline, 0);
    pump();
    EXPECT_EQ(take(), std::vector<std::string>{"W0,2"});
    // The handler only records. A further 200 s queues nothing and leaves the state as it was.
    advanceWithPasses(200000);
    EXPECT_EQ(queue->pending(), 0u);
    EXPECT_EQ(sm->getState(), GATEWAY_INACTIVE);
}

// After entering ACTIVE, which has no watchdog, the cleared deadline means nothing is queued even
// 200 s later.
TEST_F(StateManagerTest, LeavingAStateClearsItsWatchdog) {
    buildGatewayTable();
    sm->start(GATEWAY_INACTIVE);
    advanceWithPasses(10000);
    ASSERT_TRUE(sm->next(S({GATEWAY_INACTIVE}), milliseconds(0)));
    pump();
    EXPECT_EQ(sm->getState(), GATEWAY_ACTIVE);
    EXPECT_EQ(sm->getWatchdog().deadline, 0);
    advanceWithPasses(200000);
    EXPECT_EQ(queue->pending(), 0u);
}

// REPAIRING's watchdog has no handler. Firing logs a fatal line and requests the move to
// TERMINATED, which runs on the next pump.
TEST_F(StateManagerTest, WatchdogWithoutHandlerIsFatalAndRequestsTerminated) {
    buildGatewayTable();
    sm->start(GATEWAY_REPAIRING);
    take();
    advanceWithPasses(360000);
    EXPECT_EQ(lines(LL_FATAL), std::vector<std::string>{"watchdog firing for state REPAIRING"});
    pump();
    EXPECT_EQ(take(), (std::vector<std::string>{"4>6", "E6"}));
    EXPECT_EQ(sm->getState(), GATEWAY_TERMINATED);
}

// Ten seconds pass normally, then the clock jumps an hour. The deadline moves by the same 3600 s
// (× 10^6 µs) and nothing fires. The 170 s that remain then run out at 169999 + 1 ms.
TEST_F(StateManagerTest, ClockJumpMovesTheWatchdogDeadline) {
    buildGatewayTable();
    sm->start(GATEWAY_INACTIVE);
    const int64_t deadline = sm->getWatchdog().deadline;
    advanceWithPasses(10000);
    clock.advanceMs(3600 * 1000);  // one step of an hour
    sm->wake();
    ASSERT_TRUE(sm->waitForPass(clock.now(), milliseconds(10000)));
    EXPECT_EQ(sm->getWatchdog().deadline, deadline + int64_t(3600) * 1000 * 1000);
    EXPECT_EQ(queue->pending(), 0u);
    advanceWithPasses(169999);
    EXPECT_EQ(queue->countOf<WatchdogTaskRequest>(), 0u);
    advanceWithPasses(1);
    EXPECT_EQ(queue->countOf<WatchdogTaskRequest>(), 1u);
}

// The transition watchdog is 20 s. While the 1→2 handler runs on this thread, the watchdog record
// names that transition. Twenty seconds of passes inside the handler queue its task, which this
// same pump runs after "E2". The record is cleared afterwards.
TEST_F(StateManagerTest, TransitionWatchdogFiresWhileItsHandlerRunsAndIsClearedAfter) {
    ASSERT_TRUE(sm->addState(StateEntry(1, &StateManagerTest::onEnter, this)));
    ASSERT_TRUE(sm->addState(StateEntry(2, &StateManagerTest::onEnter, this)));
    ASSERT_TRUE(sm->addStateTransition(StateTransition(1, 2, &StateManagerTest::onTransition, this,
                                                       milliseconds(20000), &StateManagerTest::onWatchdog,
                                                       milliseconds(0)),
                                       true, true));
    sm->start(1);
    transitionHook = [&](int, int) {
        StateManager::WatchdogRecord w = sm->getWatchdog();
        EXPECT_EQ(w.from, 1);
        EXPECT_EQ(w.to, 2);
        advanceWithPasses(20000);
        EXPECT_EQ(queue->countOf<WatchdogTaskRequest>(), 1u);
    };
    ASSERT_TRUE(sm->next(S({1}), milliseconds(0)));
    pump();
    EXPECT_EQ(take(), (std::vector<std::string>{"E1", "1>2", "E2", "W2,1"}));
    EXPECT_EQ(sm->getWatchdog().deadline, 0);
    EXPECT_EQ(sm->getState(), 2);
}

// A throw in IDLED's enter handler is logged, and the state stays IDLED. A throw in the transition
// handler is logged, and the transition does not complete. The next that follows still runs, so
// the guard was released after each throw.
TEST_F(StateManagerTest, ExceptionInAHandlerIsLoggedAndReleasesTheGuard) {
    buildGatewayTable();
    startAndWalk({GATEWAY_INACTIVE});
    enterHook = [](int state) {
        if (state == GATEWAY_IDLED) T_THROW(T::Exception, "boom");
    };
    transitionHook = [](int to, int) {
        if (to == GATEWAY_TERMINATED) throw std::runtime_error("bad");
    };
    ASSERT_TRUE(sm->transition(S({GATEWAY_INACTIVE}), GATEWAY_IDLED, milliseconds(0)));
    pump();
    EXPECT_EQ(sm->getState(), GATEWAY_IDLED);
    EXPECT_EQ(lines(LL_ERROR), std::vector<std::string>{"exception in enter handler of state IDLED : boom"});
    capture()->clear();
    ASSERT_TRUE(sm->transition(S({GATEWAY_IDLED}), GATEWAY_TERMINATED, milliseconds(0)));
    pump();
    EXPECT_EQ(sm->getState(), GATEWAY_IDLED);  // the transition did not complete
    EXPECT_EQ(lines(LL_ERROR), std::vector<std::string>{"exception in transition handler from state IDLED to "
                                                        "state TERMINATED : std::runtime_error: bad"});
    ASSERT_TRUE(sm->next(S({GATEWAY_IDLED}), milliseconds(0)));
    pump();
    EXPECT_EQ(sm->getState(), GATEWAY_INACTIVE);
}

TEST_F(StateManagerTest, ShutdownRefusesLaterRequestsAndDropsTheQueuedOnes) {
    buildGatewayTable();
    startAndWalk({});
    ASSERT_TRUE(sm->next(S({GATEWAY_STANDBY}), milliseconds(0)));
    // A queued next and a transition delayed by 60 s are pending when shutdown runs. Calling
    // shutdown twice must be harmless.
    ASSERT_TRUE(sm->transition(S({GATEWAY_STANDBY}), GATEWAY_TERMINATED, milliseconds(60000)));
    sm->shutdown();
    sm->shutdown();
    EXPECT_FALSE(sm->isRunning());
    EXPECT_FALSE(sm->next(S({}), milliseconds(0)));
    EXPECT_FALSE(sm->unpause_transition(S({}), GATEWAY_TERMINATED, milliseconds(0)));
    // After the queue is cleared, neither pending request ever runs, even once the 60 s delay has
    // passed.
    queue->clear();  // what releasing the real queue does
    advance(60000);
    EXPECT_TRUE(take().empty());
    EXPECT_EQ(sm->getState(), GATEWAY_STANDBY);
    EXPECT_EQ(sm->_getReferenceCount(), 1);
}

// With the real task queue and clock.
TEST(StateManagerRealQueueTest, RunsRequestsAndShutsDownWithDelayedWorkPending) {
    struct Ctx {
        std::mutex m;
        std::condition_variable cv;
        std::vector<int> entered;
    } ctx;
    // State 1 returns NEXT, so the machine moves on to 2 by itself on the real queue. The test
    // waits for both entries.
    auto enter = [](int state, void* c) -> int {
        auto* x = static_cast<Ctx*>(c);
        {
            std::lock_guard<std::mutex> lock(x->m);
            x->entered.push_back(state);
        }
        x->cv.notify_all();
        return state == 1 ? STATE_HANDLER_NEXT : STATE_HANDLER_STAY;
    };
    CountedPtr<StateManager> sm(new StateManager());
    for (int id = 1; id <= 3; ++id) ASSERT_TRUE(sm->addState(StateEntry(id, enter, &ctx)));
    ASSERT_TRUE(sm->addStateTransition(StateTransition(1, 2, nullptr, nullptr, milliseconds(0), nullptr, milliseconds(0)),
                                       true, true));
    ASSERT_TRUE(sm->addStateTransition(StateTransition(2, 3, nullptr, nullptr, milliseconds(0), nullptr, milliseconds(0)),
                                       true, true));
    sm->start(1);
    {
        std::unique_lock<std::mutex> lock(ctx.m);
        ASSERT_TRUE(ctx.cv.wait_for(lock, std::chrono::seconds(10), [&] { return ctx.entered.size() == 2; }));
    }
    EXPECT_EQ(sm->getState(), 2);
    // A next delayed by 600 s is still pending at shutdown. The reference count of 1 afterwards
    // shows shutdown dropped it.
    ASSERT_TRUE(sm->next(S({2}), milliseconds(600000)));  // never comes
    sm->shutdown();
    EXPECT_EQ(sm->_getReferenceCount(), 1);  // the delayed request was dropped
    EXPECT_FALSE(sm->next(S({2}), milliseconds(0)));
    EXPECT_EQ(sm->getState(), 2);
}

// A machine that was never started is released by dropping its last CountedPtr, without calling
// shutdown. Requests before start return false.
TEST(StateManagerRealQueueTest, MachineNeverStartedIsReleasedWithoutShutdown) {
    CountedPtr<StateManager> sm(new StateManager());
    ASSERT_TRUE(sm->addState(StateEntry(1, nullptr, nullptr)));
    EXPECT_FALSE(sm->next(S({1}), milliseconds(0)));
    sm = nullptr;
}

}  // namespace
