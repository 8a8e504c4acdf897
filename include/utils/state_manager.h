// Generic state machine: numbered states with enter handlers, watchdogs and transitions, performed
// one at a time on request from any thread, as tasks of the machine's task queue.
#pragma once

#include <atomic>
#include <bitset>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <thread>

#include "counted_ptr.h"
#include "utils/exception.h"
#include "utils/lockless_queue.h"
#include "utils/posix/cond_variable.h"
#include "utils/posix/mutex.h"
#include "utils/runnable.h"
#include "utils/task_queue.h"

enum GatewayState : int {
    GATEWAY_INVALID = 0,
    GATEWAY_STANDBY = 1,
    GATEWAY_INACTIVE = 2,
    GATEWAY_ACTIVE = 3,
    GATEWAY_REPAIRING = 4,
    GATEWAY_IDLED = 5,
    GATEWAY_TERMINATED = 6,
};

// Result of an enter handler: these three, 0 (like STATE_HANDLER_ERROR) or the state to go to.
enum StateHandlerResult : int {
    STATE_HANDLER_STAY = -3,
    STATE_HANDLER_ERROR = -2,
    STATE_HANDLER_NEXT = -1,
};

// Bit i stands for state i; an empty set means whatever state is current.
using StateSet = std::bitset<7>;

typedef int (*stateHandler)(int state, void* context);
typedef void (*stateTransitionHandler)(int toState, int fromState, void* context);
// For the watchdog of a state, toState is 0 and fromState is the state.
typedef void (*watchdogHandler)(int toState, int fromState, void* context);

class StateTransition {
public:
    T_EXCEPTION_CLASS(InvalidConfigurationException);
    T_EXCEPTION_CLASS(WatchdogException);

    // Throws InvalidConfigurationException for a negative start or end.
    StateTransition(int32_t start, int32_t end, stateTransitionHandler handler, void* context,
                    std::chrono::milliseconds watchdogTimeout, watchdogHandler watchdog,
                    std::chrono::milliseconds minimumCycleTime);
    virtual ~StateTransition();
    StateTransition(const StateTransition&) = default;
    StateTransition& operator=(const StateTransition&) = default;

    int32_t start;
    int32_t end;
    stateTransitionHandler handler;
    void* context;
    std::chrono::milliseconds watchdogTimeout;  // 0: none
    watchdogHandler watchdog;
    std::chrono::milliseconds minimumCycleTime;  // 0: none
    int64_t lastFiring = 0;                      // machine clock, µs; 0: never
};

class StateEntry {
public:
    T_EXCEPTION_CLASS(WatchdogException);

    StateEntry();
    StateEntry(int32_t id, stateHandler handler, void* context,
               std::chrono::milliseconds watchdogTimeout = std::chrono::milliseconds(0),
               watchdogHandler watchdog = nullptr);
    virtual ~StateEntry();
    StateEntry(const StateEntry&) = default;
    StateEntry& operator=(const StateEntry&) = default;

    // False for end 0, a start other than this entry, or an end already present. The first
    // transition also becomes the next and the error target.
    bool addStateTransition(const StateTransition& t, bool asNext, bool asError);
    // Null for end < 1 or no such transition.
    StateTransition* getStateTransition(int end);
    // Always true.
    bool removeStateTransition(int end);

    int32_t id;
    int32_t nextTarget = 0;
    int32_t errorTarget = 0;
    stateHandler handler;
    void* context;
    std::chrono::milliseconds watchdogTimeout;  // 0: none
    std::map<int, StateTransition> transitions;
    watchdogHandler watchdog;
};

class IStateManager {
public:
    virtual bool next(StateSet fromStates, std::chrono::milliseconds delay) = 0;
    virtual bool error(StateSet fromStates, std::chrono::milliseconds delay) = 0;
    virtual bool transition(StateSet fromStates, int toState, std::chrono::milliseconds delay) = 0;
    virtual void start(int initialState) = 0;
    virtual ~IStateManager() {}
};

class StateManager;

// A transition request carried by the task queue; it keeps its machine alive while queued.
class StateTransitionRequest : public TaskQueue::Task {
public:
    StateTransitionRequest(const CountedPtr<StateManager>& owner, StateSet startStates, int32_t endState,
                           bool next, bool error, bool unpause);
    // Runs the machine's engine with the request's values; drops the reference to the machine
    // before it returns. Nothing without an owner.
    int run() override;

    CountedPtr<StateManager> owner;
    StateSet startStates;
    int32_t endState;
    bool next;
    bool error;
    bool unpause;
};

// Made by the engine when it defers a transition within its minimum cycle time.
class MinCycleTimeStateTransitionRequest : public StateTransitionRequest {
public:
    MinCycleTimeStateTransitionRequest(const CountedPtr<StateManager>& owner, int32_t currentState, int32_t endState);
};

// Makes the engine drain the request queue.
class CheckQueueStateTransitionRequest : public StateTransitionRequest {
public:
    explicit CheckQueueStateTransitionRequest(const CountedPtr<StateManager>& owner);
};

// Runs a watchdog handler outside the transition guard.
class WatchdogTaskRequest : public TaskQueue::Task {
public:
    WatchdogTaskRequest(const CountedPtr<StateManager>& owner, watchdogHandler handler, int32_t toState,
                        int32_t fromState, void* context);
    // Calls handler(toState, fromState, context) when set.
    int run() override;

    CountedPtr<StateManager> owner;
    watchdogHandler handler;
    int32_t toState;
    int32_t fromState;
    void* context;
};

// The machine, held through CountedPtr. Build it (addState, then addStateTransition), start it,
// request transitions from any thread. Its thread holds a reference to it from start() until
// shutdown(), which the owner calls before releasing it: the last reference then goes with the
// owner, never on one of the machine's own threads.
class StateManager : public Runnable, public IStateManager, public RefCount {
public:
    // The machine's clock in microseconds. The default is the monotonic clock.
    using Clock = std::function<int64_t()>;

    struct WatchdogRecord {
        int64_t deadline = 0;  // µs; 0: none armed
        int32_t from = 0;
        int32_t to = 0;  // 0 for the watchdog of a state
    };

    StateManager();
    // Tests inject a clock and a task queue; an empty clock or queue gives the default.
    StateManager(Clock clock, CountedPtr<TaskQueue::Queue> taskQueue);
    ~StateManager() override;

    // Building, refused (false) once started.
    bool addState(const StateEntry& entry);
    bool addStateTransition(const StateTransition& t, bool asNext, bool asError);

    // Enters the initial state on the calling thread (its enter handler runs here, its follow-up
    // is an ordinary request) and starts the manager thread. Nothing when already started.
    void start(int initialState) override;

    // Requests; never wait. False when the machine is not running (before start, after shutdown)
    // or the request cannot be queued; true means queued, validated later against the then
    // current state.
    bool next(StateSet fromStates, std::chrono::milliseconds delay) override;
    bool error(StateSet fromStates, std::chrono::milliseconds delay) override;
    bool transition(StateSet fromStates, int toState, std::chrono::milliseconds delay) override;
    // Carried out while paused, and ends the pause.
    bool unpause_transition(StateSet fromStates, int toState, std::chrono::milliseconds delay);

    // Stops and joins the manager thread, closes the request queue, drops delayed requests and
    // waits for running ones; later requests are refused. Idempotent. The owner calls it before
    // releasing the machine, so that the machine is never released on one of its own threads.
    void shutdown();

    int getState() const { return currentState.load(std::memory_order_acquire); }
    // Null for id < 1 or no entry; looked up holding the transition guard.
    StateEntry* getState(int id);
    bool isCurrentState(int id);
    bool isCurrentState(int id, int& current);
    bool is_idle();

    bool isPaused() const { return paused.load(); }
    int64_t getPauseDeadline() const { return pauseDeadline.load(); }
    WatchdogRecord getWatchdog();
    int64_t now() const { return clock(); }

    // Wakes the manager thread for a pass now.
    void wake();
    // Waits until the manager thread has finished a pass that saw the clock at or after t.
    bool waitForPass(int64_t t, std::chrono::milliseconds timeout);

    // The manager thread's body.
    void run() override;

    // Engine, used by the request objects.
    bool process_transition_request(const CountedPtr<StateTransitionRequest>& request,
                                    std::chrono::milliseconds delay, bool unpause);
    bool transition(StateSet startStates, int endState, bool next, bool error, bool unpause);
    StateTransition* validate_transition(StateSet startStates, int endState, bool next, bool error);
    StateTransition* do_transition(StateTransition* t);

    static constexpr int kRequestQueueOrder = 8;  // 256 slots
    static constexpr unsigned kLastDitchDelayMs = 10000;
    static constexpr unsigned kUnpauseRetryMs = 100;

private:
    class Guard;

    bool accepting() const;
    bool tryGuard();
    void waitGuard();
    void releaseGuard();
    bool guardFree() const;

    bool enqueueTask(const CountedPtr<TaskQueue::Task>& task, unsigned delayMs);
    bool pushRequest(const CountedPtr<StateTransitionRequest>& request);
    CountedPtr<StateTransitionRequest> popRequest();
    void discardQueuedRequests();
    CountedPtr<StateTransitionRequest> makeRequest(StateSet startStates, int32_t endState, bool next, bool error,
                                                   bool unpause);
    bool request(StateSet fromStates, int32_t endState, bool next, bool error, bool unpause,
                 std::chrono::milliseconds delay);
    bool requeue(StateSet startStates, int endState, bool next, bool error, bool unpause);
    void postCheck();
    void drain();
    void runChain(StateTransition* t);
    StateTransition* follow(StateEntry& entry, int result);
    StateEntry* findEntry(int id);
    int pass(int64_t& previous);
    void fireWatchdog(int32_t from, int32_t to);

    Clock clock;
    std::map<int, StateEntry> states;
    std::atomic<int32_t> currentState{0};

    std::atomic<std::thread::id> guardOwner{};
    std::atomic<int> guardCount{0};
    const std::thread::id noThread{};

    LocklessQueue<StateTransitionRequest> requestQueue;
    CountedPtr<TaskQueue::Queue> taskQueue;
    mutable std::shared_mutex taskQueueLock;  // shared to enqueue, exclusive to take it away

    CondVar wakeCondition;
    Mutex watchdogMutex;
    WatchdogRecord watchdog;

    std::atomic<bool> paused{false};
    std::atomic<int64_t> pauseDeadline{0};

    std::atomic<bool> started{false};
    std::atomic<bool> stopping{false};
    std::mutex lifecycleLock;  // start() against shutdown()
    CountedPtr<StateManager> threadSelf;  // handed to the manager thread by start()
    std::atomic<std::thread::id> managerThread{};

    std::mutex passLock;
    std::condition_variable passDone;
    int64_t lastPass = INT64_MIN;
};
