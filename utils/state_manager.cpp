/*
 * Runs a state machine whose states and transitions are registered before start(). After start,
 * requests from any thread take one of two paths. Requests with no delay go onto requestQueue,
 * followed by a check task. Delayed and unpause requests go straight to the task queue. Each
 * request is carried out by whichever thread wins the recursive transition guard. That thread
 * drains requestQueue and follows each handler result from state to state. A manager thread wakes
 * on wakeCondition, or after at most five seconds, to post queue checks and to fire the single
 * watchdog deadline kept under watchdogMutex. shutdown() stops that thread, closes the request
 * queue and releases the task queue, in that order.
 */
#include "utils/state_manager.h"

#include <sys/time.h>

#include <algorithm>
#include <climits>
#include <new>
#include <typeinfo>

#include "utils/constants.h"
#include "utils/log.h"

static LogSource logger("StateManager", nullptr);

namespace {

// Default clock. Every deadline in this file is in its units (microseconds), which is why
// millisecond timeouts are multiplied by 1000.
int64_t monotonicMicros() {
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

const char* boolText(bool b) { return b ? "true" : "false"; }

// Converts a delay to the task queue's unsigned milliseconds. Zero or negative becomes 0, which
// selects the immediate path in process_transition_request, and values above UINT_MAX saturate.
unsigned toDelayMs(std::chrono::milliseconds delay) {
    if (delay.count() <= 0) return 0;
    if (delay.count() > static_cast<int64_t>(UINT_MAX)) return UINT_MAX;
    return static_cast<unsigned>(delay.count());
}

// Accepts ids from 1 up to one less than the StateSet bit count; 0 is left for "no state" and "no
// explicit end".
bool validStateId(int id) { return id >= 1 && id < static_cast<int>(StateSet().size()); }

// T::Exception supplies its own text; any other exception is shown as its demangled type name
// followed by what().
std::string describe(const std::exception& e) {
    if (const auto* t = dynamic_cast<const T::Exception*>(&e)) return t->getText();
    return T::demangle(typeid(e).name()) + ": " + e.what();
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// StateTransition, StateEntry

StateTransition::StateTransition(int32_t start, int32_t end, stateTransitionHandler handler, void* context,
                                 std::chrono::milliseconds watchdogTimeout, watchdogHandler watchdog,
                                 std::chrono::milliseconds minimumCycleTime)
    : start(start),
      end(end),
      handler(handler),
      context(context),
      watchdogTimeout(watchdogTimeout),
      watchdog(watchdog),
      minimumCycleTime(minimumCycleTime) {
    // Only negative ids are refused here; an end of 0 is refused later, by
    // StateEntry::addStateTransition.
    if (start < 0 || end < 0) {
        T_THROW(StateTransition::InvalidConfigurationException,
                "one or more invalid state parameters: start=%d, end=%d", start, end);
    }
}

StateTransition::~StateTransition() {}

// An entry left with id 0 is reported by start() and do_transition() as not knowing its own state.
StateEntry::StateEntry() : StateEntry(0, nullptr, nullptr) {}

StateEntry::StateEntry(int32_t id, stateHandler handler, void* context, std::chrono::milliseconds watchdogTimeout,
                       watchdogHandler watchdog)
    : id(id), handler(handler), context(context), watchdogTimeout(watchdogTimeout), watchdog(watchdog) {}

StateEntry::~StateEntry() {}

// Refuses an end of 0, a transition that starts in another state, and a second transition to the
// same end. The first transition added becomes both the next and the error target until a later
// call passes asNext or asError. For example, adding A->B and then A->C with asError gives next B
// and error C.
bool StateEntry::addStateTransition(const StateTransition& t, bool asNext, bool asError) {
    if (t.end == 0 || t.start != id || transitions.count(t.end) != 0) return false;
    const bool first = transitions.empty();
    transitions.emplace(t.end, t);
    if (asNext || first) nextTarget = t.end;
    if (asError || first) errorTarget = t.end;
    return true;
}

StateTransition* StateEntry::getStateTransition(int end) {
    if (end < 1) return nullptr;
    auto it = transitions.find(end);
    return it == transitions.end() ? nullptr : &it->second;
}

bool StateEntry::removeStateTransition(int end) {
    transitions.erase(end);
    return true;
}

// ---------------------------------------------------------------------------------------------
// Requests

StateTransitionRequest::StateTransitionRequest(const CountedPtr<StateManager>& owner, StateSet startStates,
                                               int32_t endState, bool next, bool error, bool unpause)
    : owner(owner), startStates(startStates), endState(endState), next(next), error(error), unpause(unpause) {}

int StateTransitionRequest::run() {
    // The reference goes before the task returns, so a machine shutting down that waits for its
    // running tasks is not kept alive by this one afterwards.
    CountedPtr<StateManager> machine(std::move(owner));
    // Goes back through the engine, so the request is queued again if another thread holds the
    // guard.
    if (machine) machine->transition(startStates, endState, next, error, unpause);
    return 0;
}

// The start set holds only the state that was current at deferral, so the request is ignored if
// the machine has since moved on. unpause lets it pass the pause that do_transition set.
MinCycleTimeStateTransitionRequest::MinCycleTimeStateTransitionRequest(const CountedPtr<StateManager>& owner,
                                                                       int32_t currentState, int32_t endState)
    : StateTransitionRequest(owner, StateSet().set(static_cast<size_t>(currentState)), endState, false, false,
                             true) {}

// An empty start set, end 0 and neither next nor error make transition() treat this as a check. A
// check only drains the queue and is dropped when the guard is busy.
CheckQueueStateTransitionRequest::CheckQueueStateTransitionRequest(const CountedPtr<StateManager>& owner)
    : StateTransitionRequest(owner, StateSet(), 0, false, false, false) {}

WatchdogTaskRequest::WatchdogTaskRequest(const CountedPtr<StateManager>& owner, watchdogHandler handler,
                                         int32_t toState, int32_t fromState, void* context)
    : owner(owner), handler(handler), toState(toState), fromState(fromState), context(context) {}

int WatchdogTaskRequest::run() {
    CountedPtr<StateManager> machine(std::move(owner));
    // The handler receives the target first; for a state watchdog the target is 0.
    if (handler != nullptr) handler(toState, fromState, context);
    return 0;
}

// ---------------------------------------------------------------------------------------------
// StateManager: construction, building, lifecycle

class StateManager::Guard {
public:
    // Pairs a successful tryGuard or waitGuard with a single releaseGuard. held false means there
    // is nothing to release.
    Guard(StateManager& machine, bool held) : machine_(&machine), held_(held) {}
    ~Guard() { release(); }
    Guard(const Guard&) = delete;
    // Releases what this guard holds before taking over the other's hold. start() uses this to
    // turn its empty guard into a held one.
    Guard& operator=(Guard&& other) noexcept {
        if (this != &other) {
            release();
            machine_ = other.machine_;
            held_ = other.held_;
            other.held_ = false;
        }
        return *this;
    }
    void release() {
        if (held_) {
            held_ = false;
            machine_->releaseGuard();
        }
    }

private:
    StateManager* machine_;
    bool held_;
};

StateManager::StateManager() : StateManager(Clock(), CountedPtr<TaskQueue::Queue>()) {}

// Falls back to monotonicMicros and to a task queue of its own when none is given.
StateManager::StateManager(Clock clock, CountedPtr<TaskQueue::Queue> queue)
    : clock(clock ? std::move(clock) : Clock(monotonicMicros)),
      requestQueue(kRequestQueueOrder),
      taskQueue(queue ? queue : TaskQueue::CreateTaskQueue()) {}

StateManager::~StateManager() {
    try {
        shutdown();
    } catch (...) {
    }
}

// Only possible before start. states.emplace keeps any entry already stored under the id and still
// reports true.
bool StateManager::addState(const StateEntry& entry) {
    if (started.load() || isRunning()) return false;
    if (!validStateId(entry.id)) {
        TLOG(logger, LL_ERROR, "state id out of range : " << entry.id);
        return false;
    }
    states.emplace(entry.id, entry);
    return true;
}

bool StateManager::addStateTransition(const StateTransition& t, bool asNext, bool asError) {
    if (started.load() || isRunning()) return false;
    // Only the upper bound of the end is checked here. getState refuses a start below 1, and the
    // entry refuses an end of 0 and duplicates.
    if (t.end >= static_cast<int>(StateSet().size())) {
        TLOG(logger, LL_ERROR, "state id out of range : " << t.end);
        return false;
    }
    StateEntry* entry = getState(t.start);
    if (entry == nullptr) return false;
    return entry->addStateTransition(t, asNext, asError);
}

void StateManager::start(int initialState) {
    Guard guard(*this, false);
    {
        // Against a concurrent shutdown(): the thread is either never started or stopped by it.
        std::lock_guard<std::mutex> lifecycle(lifecycleLock);
        // started.exchange lets start run only once, even after a shutdown.
        if (isRunning() || stopping.load() || started.exchange(true)) return;
        // The guard is taken before the state is set, so neither the new thread nor other callers
        // can transition until the initial enter handler has run.
        waitGuard();
        guard = Guard(*this, true);
        currentState.store(initialState, std::memory_order_release);
        // A self-reference that run() takes over, keeping the machine alive while its thread runs.
        threadSelf = CountedPtr<StateManager>(this);
        try {
            startThread();
        } catch (...) {
            // Without this, a thread that never started would leave the machine holding a
            // reference to itself.
            threadSelf = nullptr;
            throw;
        }
    }

    StateEntry* entry = findEntry(initialState);
    if (entry == nullptr || entry->id == 0) {
        TLOG(logger, LL_ERROR,
             "initial State Entry for state " << getGatewayStateName(initialState) << " doesn't know its own state");
    } else {
        if (entry->watchdogTimeout.count() > 0) {
            {
                std::lock_guard<Mutex> lock(watchdogMutex);
                // For example, a 3000 ms timeout gives a deadline 3,000,000 clock units after now.
                watchdog.deadline = clock() + entry->watchdogTimeout.count() * 1000;
                watchdog.from = initialState;
            }
            wakeCondition.signal();
        }
        if (entry->handler != nullptr) {
            int result = STATE_HANDLER_STAY;
            try {
                result = entry->handler(initialState, entry->context);
            } catch (const std::exception& e) {
                TLOG(logger, LL_ERROR,
                     "exception in enter handler of state " << getGatewayStateName(initialState) << " : "
                                                            << describe(e));
            } catch (...) {
                TLOG(logger, LL_ERROR,
                     "unknown exception in enter handler of state " << getGatewayStateName(initialState));
            }
            // Requests made here are queued rather than carried out, because this thread holds the
            // guard. Positive results name a target state. STATE_HANDLER_STAY, and values between
            // it and 0 other than ERROR and NEXT, request nothing.
            const StateSet from = StateSet().set(static_cast<size_t>(initialState));
            const std::chrono::milliseconds now(0);
            // 0 asks for the error transition, as it does after any other entry.
            if (result == STATE_HANDLER_ERROR || result == 0) {
                error(from, now);
            } else if (result == STATE_HANDLER_NEXT) {
                next(from, now);
            } else if (result < STATE_HANDLER_STAY || result > 0) {
                transition(from, result, now);
            }
        }
    }
    guard.release();
    // The follow-up was queued while the guard was held here: carry it out now.
    if (requestQueue.size() > 0) postCheck();
}

void StateManager::shutdown() {
    {
        std::lock_guard<std::mutex> lifecycle(lifecycleLock);
        // stopping, set under lifecycleLock, keeps a concurrent start() from launching a thread
        // after this point.
        if (stopping.exchange(true)) return;
        running.store(false);
        wakeCondition.signal();
        if (managerThread.load() == std::this_thread::get_id()) {
            // Only reachable when the machine was not held by a CountedPtr; the thread cannot join itself.
            if (thread.joinable()) thread.detach();
        } else {
            try {
                stopThread();
            } catch (const std::exception& e) {
                TLOG(logger, LL_ERROR, "failed to stop the state manager thread : " << describe(e));
            }
        }
    }
    // Closing first stops new pushes; a push that succeeded anyway is cleared out by pushRequest
    // itself.
    requestQueue.close();
    discardQueuedRequests();
    CountedPtr<TaskQueue::Queue> queue;
    {
        std::unique_lock<std::shared_mutex> lock(taskQueueLock);
        // Once taskQueue is empty, enqueueTask and request() refuse new work, under the same lock.
        queue = std::move(taskQueue);
    }
    // Releasing the queue drops its delayed jobs and waits for the running ones.
    queue = nullptr;
    // Catches requests pushed by tasks that ran while the queue was being released.
    discardQueuedRequests();
    {
        std::lock_guard<Mutex> lock(watchdogMutex);
        watchdog = WatchdogRecord();
    }
    // Drops the self-reference in case run() never took it over.
    threadSelf = nullptr;
}

// ---------------------------------------------------------------------------------------------
// Queries

StateEntry* StateManager::findEntry(int id) {
    auto it = states.find(id);
    return it == states.end() ? nullptr : &it->second;
}

StateEntry* StateManager::getState(int id) {
    if (id < 1) return nullptr;
    // Blocks while another thread is inside a transition. The returned pointer is used after the
    // guard is released.
    waitGuard();
    Guard guard(*this, true);
    return findEntry(id);
}

bool StateManager::isCurrentState(int id) { return getState() == id; }

bool StateManager::isCurrentState(int id, int& current) {
    current = getState();
    return current == id;
}

bool StateManager::is_idle() {
    // Idle only when no thread holds the guard, no request is waiting, and the task queue is gone
    // or idle.
    if (!guardFree() || requestQueue.size() != 0) return false;
    std::shared_lock<std::shared_mutex> lock(taskQueueLock);
    return !taskQueue || taskQueue->isIdle();
}

StateManager::WatchdogRecord StateManager::getWatchdog() {
    std::lock_guard<Mutex> lock(watchdogMutex);
    return watchdog;
}

void StateManager::wake() { wakeCondition.signal(); }

bool StateManager::waitForPass(int64_t t, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(passLock);
    // t is in clock units. The call returns false on timeout, and true once a manager pass has
    // recorded a time at or after t.
    return passDone.wait_for(lock, timeout, [&] { return lastPass >= t; });
}

// ---------------------------------------------------------------------------------------------
// Transition guard: recursive, keyed by thread identity; the engine only tries it.

bool StateManager::tryGuard() {
    const std::thread::id me = std::this_thread::get_id();
    std::thread::id expected = noThread;
    // On failure, expected holds the current owner; when that owner is this thread, the guard is
    // re-entered. Only the owner changes guardCount, so relaxed order is enough for it.
    if (guardOwner.compare_exchange_strong(expected, me, std::memory_order_acq_rel) || expected == me) {
        guardCount.fetch_add(1, std::memory_order_relaxed);
        return true;
    }
    return false;
}

// Spins with yield instead of blocking, because the guard has no waiting list.
void StateManager::waitGuard() {
    while (!tryGuard()) std::this_thread::yield();
}

void StateManager::releaseGuard() {
    // The last release hands ownership back with release order, pairing with the acquire in
    // tryGuard and guardFree.
    if (guardCount.fetch_sub(1, std::memory_order_relaxed) == 1) {
        guardOwner.store(noThread, std::memory_order_release);
    }
}

bool StateManager::guardFree() const { return guardOwner.load(std::memory_order_acquire) == noThread; }

bool StateManager::accepting() const { return isRunning() && !stopping.load(); }

// ---------------------------------------------------------------------------------------------
// Queuing

bool StateManager::enqueueTask(const CountedPtr<TaskQueue::Task>& task, unsigned delayMs) {
    // The shared lock keeps shutdown() from releasing the queue during the call. An exception from
    // Enqueue is logged and reported as false.
    std::shared_lock<std::shared_mutex> lock(taskQueueLock);
    if (!taskQueue || !task) return false;
    try {
        return taskQueue->Enqueue(task, delayMs);
    } catch (const std::exception& e) {
        TLOG(logger, LL_ERROR, "task queue refused a task : " << describe(e));
        return false;
    }
}

bool StateManager::pushRequest(const CountedPtr<StateTransitionRequest>& request) {
    StateTransitionRequest* raw = request.get();
    if (raw == nullptr) return false;
    // The queue holds a reference of its own while the request waits in it.
    raw->_addReference();
    if (requestQueue.push(raw)) {
        // Pushed while shutdown() was draining the queue: nobody else will take it out.
        if (stopping.load()) {
            discardQueuedRequests();
            return false;
        }
        return true;
    }
    raw->_releaseReference();
    return false;
}

CountedPtr<StateTransitionRequest> StateManager::popRequest() {
    StateTransitionRequest* raw = requestQueue.pop();
    if (raw == nullptr) return CountedPtr<StateTransitionRequest>();
    // The CountedPtr takes its own reference, so the queue's reference can then be dropped.
    CountedPtr<StateTransitionRequest> request(raw);
    raw->_releaseReference();
    return request;
}

void StateManager::discardQueuedRequests() {
    while (popRequest()) {
    }
}

CountedPtr<StateTransitionRequest> StateManager::makeRequest(StateSet startStates, int32_t endState, bool next,
                                                             bool error, bool unpause) {
    // Allocated with nothrow: a failed allocation gives an empty pointer, which callers turn into
    // false.
    return CountedPtr<StateTransitionRequest>(new (std::nothrow) StateTransitionRequest(
        CountedPtr<StateManager>(this), startStates, endState, next, error, unpause));
}

bool StateManager::request(StateSet fromStates, int32_t endState, bool next, bool error, bool unpause,
                           std::chrono::milliseconds delay) {
    if (!accepting()) return false;
    {
        std::shared_lock<std::shared_mutex> lock(taskQueueLock);
        // Both routes need the task queue, for the check task or for the delayed job.
        if (!taskQueue) return false;
    }
    CountedPtr<StateTransitionRequest> r = makeRequest(fromStates, endState, next, error, unpause);
    if (!r) return false;
    return process_transition_request(r, delay, unpause);
}

bool StateManager::next(StateSet fromStates, std::chrono::milliseconds delay) {
    return request(fromStates, 0, true, false, false, delay);
}

bool StateManager::error(StateSet fromStates, std::chrono::milliseconds delay) {
    return request(fromStates, 0, false, true, false, delay);
}

bool StateManager::transition(StateSet fromStates, int toState, std::chrono::milliseconds delay) {
    return request(fromStates, toState, false, false, false, delay);
}

bool StateManager::unpause_transition(StateSet fromStates, int toState, std::chrono::milliseconds delay) {
    return request(fromStates, toState, false, false, true, delay);
}

void StateManager::postCheck() {
    // The check task runs transition() on a queue thread, which drains requestQueue if it wins the
    // guard. A failure is only logged while accepting, since after shutdown it is expected.
    CountedPtr<TaskQueue::Task> check(new (std::nothrow) CheckQueueStateTransitionRequest(CountedPtr<StateManager>(this)));
    if (!check) {
        TLOG(logger, LL_ERROR, "failed to allocate memory for check lockless queue task request");
        return;
    }
    if (!enqueueTask(check, 0) && accepting()) {
        TLOG(logger, LL_ERROR, "failed to enqueue check lockless queue task");
    }
}

bool StateManager::process_transition_request(const CountedPtr<StateTransitionRequest>& request,
                                              std::chrono::milliseconds delay, bool unpause) {
    if (!request || !accepting()) return false;
    const unsigned delayMs = toDelayMs(delay);
    // An immediate request goes to requestQueue along with a check task. If the queue refuses it,
    // the request becomes a task after kLastDitchDelayMs. Delayed and unpause requests are always
    // tasks. For example, a 250 ms delay calls Enqueue(request, 250), and an unpause with no delay
    // is enqueued with 0 so that it runs as a task able to pass a pause.
    if (delayMs == 0 && !unpause) {
        if (pushRequest(request)) {
            postCheck();
            return true;
        }
        if (!enqueueTask(request, kLastDitchDelayMs)) {
            if (accepting()) TLOG(logger, LL_ERROR, "failed last-ditch enqueue of transition request");
            return false;
        }
        return true;
    }
    if (!enqueueTask(request, delayMs)) {
        if (accepting())
            TLOG(logger, LL_ERROR,
             "failed to enqueue transition task with " << delayMs << " ms delay (unpause = " << boolText(unpause)
                                                       << ")");
        return false;
    }
    return true;
}

// Used when the guard or a pause blocks a request. Unpause requests retry as tasks because they
// must get past the pause themselves; other requests go to requestQueue, which the guard holder
// drains.
bool StateManager::requeue(StateSet startStates, int endState, bool next, bool error, bool unpause) {
    if (!accepting()) return false;
    CountedPtr<StateTransitionRequest> r = makeRequest(startStates, endState, next, error, unpause);
    if (!r) return false;
    if (unpause) {
        // Retries until the guard is free.
        if (enqueueTask(r, kUnpauseRetryMs)) return true;
        TLOG(logger, LL_ERROR,
             "failed to enqueue transition task with " << kUnpauseRetryMs << " ms delay (unpause = true)");
        return false;
    }
    if (pushRequest(r)) return true;
    if (enqueueTask(r, kLastDitchDelayMs)) return true;
    if (accepting()) TLOG(logger, LL_ERROR, "failed last-ditch enqueue of transition request");
    return false;
}

// ---------------------------------------------------------------------------------------------
// Engine

bool StateManager::transition(StateSet startStates, int endState, bool next, bool error, bool unpause) {
    if (!accepting()) return false;
    // A queue check asks for nothing of its own; any other request must not be lost.
    const bool check = startStates.none() && endState == 0 && !next && !error;
    if (!tryGuard()) {
        // Another thread is inside a transition and drains the queue itself.
        if (check) return false;
        requeue(startStates, endState, next, error, unpause);
        return true;
    }
    Guard guard(*this, true);
    bool result = false;
    bool pausedAtEnd = false;
    try {
        // While paused, only unpause requests proceed until pauseDeadline. After that the pause is
        // lifted with a warning.
        if (paused.load() && !unpause) {
            if (clock() <= pauseDeadline.load()) {
                if (check) return false;
                requeue(startStates, endState, next, error, unpause);
                return true;
            }
            TLOG(logger, LL_WARN, "unpausing state machine -- did not process unpause=true request");
            paused.store(false);
        }
        // No valid current state yet, as before start() sets one.
        if (getState() < 1) return false;
        // Draining first lets requests queued earlier run before this one.
        if (!paused.load()) drain();
        StateTransition* t = validate_transition(startStates, endState, next, error);
        if (paused.load() && unpause) paused.store(false);
        // True when a transition was found, and for any request with an empty start set even if
        // nothing ran.
        result = t != nullptr || startStates.none();
        runChain(t);
        if (!paused.load()) drain();
    } catch (const std::exception& e) {
        TLOG(logger, LL_ERROR, "transition ended with an exception : " << describe(e));
    } catch (...) {
        TLOG(logger, LL_ERROR, "transition ended with an unknown exception");
    }
    pausedAtEnd = paused.load();
    guard.release();
    // A request pushed after the last drain and before the release: carry it out now rather than
    // on the manager thread's next pass.
    if (!pausedAtEnd && requestQueue.size() > 0 && accepting()) postCheck();
    return result;
}

void StateManager::drain() {
    // Stops as soon as a deferral pauses the machine or shutdown begins; the pause leaves the
    // remaining requests queued.
    while (!paused.load() && accepting()) {
        CountedPtr<StateTransitionRequest> r = popRequest();
        if (!r) return;
        StateTransition* t = validate_transition(r->startStates, r->endState, r->next, r->error);
        // The request is released before its chain runs, so the chain does not keep it alive.
        r = nullptr;
        runChain(t);
    }
}

// Each step returns the transition chosen by the entered state's handler, so one request can pass
// through several states.
void StateManager::runChain(StateTransition* t) {
    while (t != nullptr && !paused.load() && accepting()) t = do_transition(t);
}

StateTransition* StateManager::validate_transition(StateSet startStates, int endState, bool next, bool error) {
    const int c = getState();
    // Checks run in this order: the current state's range, membership in the start set, an
    // explicit end, the next or error target, and otherwise nothing. For example, with current
    // state 3 and start set {2}, the request is ignored with a warning.
    if (c < 0 || c >= static_cast<int>(startStates.size())) {
        TLOG(logger, LL_ERROR, "current state out of range : " << c);
        return nullptr;
    }
    StateEntry* entry = findEntry(c);
    auto ignored = [&]() {
        std::ostringstream s;
        s << "Ignored transition(startStates=" << startStates.to_string() << ",endState=" << endState
          << ",next=" << boolText(next) << ",error=" << boolText(error);
        return s.str();
    };
    auto stateText = [](int id) { return std::string(getGatewayStateName(id)) + "(" + std::to_string(id) + ")"; };

    if (startStates.any() && !startStates.test(static_cast<size_t>(c))) {
        TLOG(logger, LL_WARN, ignored() << ") -- state " << stateText(c) << " not in startStates");
        return nullptr;
    }
    if (endState > 0) {
        StateTransition* t = entry != nullptr ? entry->getStateTransition(endState) : nullptr;
        if (t == nullptr) {
            TLOG(logger, LL_WARN,
                 ignored() << ") -- transition to specified end state " << stateText(endState)
                           << " does not exist for state " << stateText(c));
        }
        return t;
    }
    if (next || error) {
        const int target = entry == nullptr ? 0 : (next ? entry->nextTarget : entry->errorTarget);
        StateTransition* t = entry != nullptr ? entry->getStateTransition(target) : nullptr;
        if (t == nullptr) {
            TLOG(logger, LL_WARN,
                 ignored() << ") -- " << (next ? "next" : "error") << " transition to " << stateText(target)
                           << " does not exist for state " << stateText(c));
        }
        return t;
    }
    // A check, with its empty start set, falls through here quietly.
    if (startStates.any()) {
        TLOG(logger, LL_WARN, ignored() << ") -- bad combination of calling parameters for state " << stateText(c));
    }
    return nullptr;
}

// Maps an enter handler's result to the next transition. STAY gives none, ERROR and 0 the error
// target, NEXT the next target. Any other value is taken as an end id: 7 selects the transition to
// 7 if one is registered, while values below 1 find none.
StateTransition* StateManager::follow(StateEntry& entry, int result) {
    switch (result) {
        case STATE_HANDLER_STAY:
            return nullptr;
        case STATE_HANDLER_ERROR:
        case 0:
            return entry.getStateTransition(entry.errorTarget);
        case STATE_HANDLER_NEXT:
            return entry.getStateTransition(entry.nextTarget);
        default:
            return entry.getStateTransition(result);
    }
}

// In order, the steps are: the minimum cycle check, disarming the leaving state's watchdog, the
// transition watchdog around the transition handler, the state change, arming the entered state's
// watchdog, and its enter handler, whose result picks the next step.
StateTransition* StateManager::do_transition(StateTransition* t) {
    const int c = getState();
    if (t == nullptr || t->start == 0 || t->end == 0) {
        TLOG(logger, LL_ERROR, "Bad transition from state " << getGatewayStateName(c));
        return nullptr;
    }
    StateEntry* current = findEntry(c);
    if (current == nullptr) {
        TLOG(logger, LL_ERROR, "No State Entry for state " << getGatewayStateName(c));
        return nullptr;
    }

    const int64_t minimum = t->minimumCycleTime.count() * 1000;
    if (minimum > 0) {
        const int64_t now = clock();
        // A transition that has never fired counts as having waited forever.
        const int64_t elapsed = t->lastFiring == 0 ? INT64_MAX : std::max<int64_t>(0, now - t->lastFiring);
        if (minimum > elapsed) {
            // For example, with a 100 ms minimum and a last firing 30,000 µs ago, remaining is
            // 70,000/1000+1 = 71 ms. The pause then lasts until now plus 2,071,000 µs, and a
            // deferred request retries after 71 ms. The state is left unchanged, and the pause
            // stops drain and runChain. If enqueuing fails, the pause is lifted and the transition
            // is carried out at once.
            const int64_t remaining = (minimum - elapsed) / 1000 + 1;
            CountedPtr<StateTransitionRequest> deferred(
                new (std::nothrow) MinCycleTimeStateTransitionRequest(CountedPtr<StateManager>(this), c, t->end));
            if (deferred) {
                pauseDeadline.store(now + (remaining + 2000) * 1000);
                paused.store(true);
                if (enqueueTask(deferred, static_cast<unsigned>(remaining))) return nullptr;
                paused.store(false);
            }
            TLOG(logger, LL_WARN,
                 "could not defer transition to state " << getGatewayStateName(t->end) << "; carrying it out now");
        }
        t->lastFiring = now;
    }

    // The watchdog of the state being left is disarmed before its transition starts.
    if (current->watchdogTimeout.count() > 0) {
        {
            std::lock_guard<Mutex> lock(watchdogMutex);
            watchdog.deadline = 0;
            watchdog.from = 0;
        }
        wakeCondition.signal();
    }
    const int64_t transitionWatchdog = t->watchdogTimeout.count() * 1000;
    auto clearTransitionWatchdog = [this]() {
        {
            std::lock_guard<Mutex> lock(watchdogMutex);
            watchdog = WatchdogRecord();
        }
        wakeCondition.signal();
    };
    // from and to are both recorded so that fireWatchdog picks this transition's handler. The
    // record is cleared right after the handler, so it covers only the handler's run.
    if (transitionWatchdog > 0) {
        {
            std::lock_guard<Mutex> lock(watchdogMutex);
            watchdog.deadline = clock() + transitionWatchdog;
            watchdog.from = c;
            watchdog.to = t->end;
        }
        wakeCondition.signal();
    }
    if (t->handler != nullptr) {
        try {
            t->handler(t->end, t->start, t->context);
        } catch (const std::exception& e) {
            TLOG(logger, LL_ERROR,
                 "exception in transition handler from state " << getGatewayStateName(t->start) << " to state "
                                                               << getGatewayStateName(t->end) << " : "
                                                               << describe(e));
            // A throwing transition handler leaves the current state unchanged and ends the chain.
            if (transitionWatchdog > 0) clearTransitionWatchdog();
            return nullptr;
        } catch (...) {
            TLOG(logger, LL_ERROR,
                 "unknown exception in transition handler from state " << getGatewayStateName(t->start)
                                                                       << " to state "
                                                                       << getGatewayStateName(t->end));
            if (transitionWatchdog > 0) clearTransitionWatchdog();
            return nullptr;
        }
    }
    if (transitionWatchdog > 0) clearTransitionWatchdog();

    const int n = t->end;
    // The state changes before the entry lookup, so an end with no registered entry still becomes
    // current.
    currentState.store(n, std::memory_order_release);
    StateEntry* entered = findEntry(n);
    if (entered == nullptr) {
        TLOG(logger, LL_ERROR, "No State Entry for state " << getGatewayStateName(n));
        return nullptr;
    }
    if (entered->id == 0) {
        TLOG(logger, LL_ERROR, "State Entry for state " << getGatewayStateName(n) << " doesn't know its own state");
        return nullptr;
    }
    if (entered->watchdogTimeout.count() > 0) {
        {
            std::lock_guard<Mutex> lock(watchdogMutex);
            watchdog.deadline = clock() + entered->watchdogTimeout.count() * 1000;
            watchdog.from = n;
        }
        wakeCondition.signal();
    }
    // An entered state without an enter handler ends the chain.
    if (entered->handler == nullptr) return nullptr;
    int result = STATE_HANDLER_STAY;
    try {
        result = entered->handler(n, entered->context);
    } catch (const std::exception& e) {
        TLOG(logger, LL_ERROR, "exception in enter handler of state " << getGatewayStateName(n) << " : " << describe(e));
        return nullptr;
    } catch (...) {
        TLOG(logger, LL_ERROR, "unknown exception in enter handler of state " << getGatewayStateName(n));
        return nullptr;
    }
    return follow(*entered, result);
}

// ---------------------------------------------------------------------------------------------
// Manager thread: watchdog deadlines and queue checks

void StateManager::run() {
    // Keeps the machine alive until shutdown() has joined this thread.
    CountedPtr<StateManager> self(std::move(threadSelf));
    // Recorded so that a shutdown() called on this thread detaches it instead of joining.
    managerThread.store(std::this_thread::get_id());
    int64_t previous = clock();
    int waitSeconds = 5;
    while (isRunning()) {
        struct timeval timeout = {waitSeconds, 0};
        // Watchdog changes signal wakeCondition, cutting the wait short so the new deadline is
        // timed from now.
        wakeCondition.wait(&timeout);
        if (!isRunning()) break;
        try {
            waitSeconds = pass(previous);
        } catch (const std::exception& e) {
            TLOG(logger, LL_ERROR, "state manager pass failed : " << describe(e));
            waitSeconds = 5;
        } catch (...) {
            TLOG(logger, LL_ERROR, "state manager pass failed with an unknown exception");
            waitSeconds = 5;
        }
    }
}

int StateManager::pass(int64_t& previous) {
    // A check is posted only while the guard is free; a holder drains the queue anyway.
    if (guardFree()) {
        const int count = requestQueue.size();
        if (count > 0) {
            CountedPtr<TaskQueue::Task> check(
                new (std::nothrow) CheckQueueStateTransitionRequest(CountedPtr<StateManager>(this)));
            if (check) {
                if (enqueueTask(check, 0)) {
                    TLOG(logger, LL_INFO, "enqueued check-lockless-queue task (count = " << count << ")");
                } else {
                    TLOG(logger, LL_WARN, "failed to enqueue check-lockless-queue task (count = " << count << ")");
                }
            }
        }
    }

    int waitSeconds = 5;
    int64_t now = 0;
    bool expired = false;
    WatchdogRecord fired;
    {
        std::lock_guard<Mutex> lock(watchdogMutex);
        now = clock();
        const int64_t gap = now - previous;
        // The clock jumped or the process was suspended: move the deadline by the same amount.
        if (watchdog.deadline != 0 && gap >= 15000001) watchdog.deadline += gap;
        if (watchdog.deadline != 0) {
            if (watchdog.deadline <= now) {
                // The record is cleared under the lock, so a deadline fires once, and the handler
                // is reached outside the lock.
                fired = watchdog;
                watchdog = WatchdogRecord();
                expired = true;
            } else {
                // Whole seconds left, clamped to 1..5. For example, 2.5 s left waits 2 s, and 0.4
                // s left waits 1 s.
                waitSeconds = static_cast<int>(std::clamp<int64_t>((watchdog.deadline - now) / 1000000, 1, 5));
            }
        }
    }
    if (expired) fireWatchdog(fired.from, fired.to);
    previous = now;
    {
        std::lock_guard<std::mutex> lock(passLock);
        // Lets waitForPass callers see that a pass has completed.
        lastPass = now;
    }
    passDone.notify_all();
    return waitSeconds;
}

void StateManager::fireWatchdog(int32_t from, int32_t to) {
    // from 0 means no watchdog was armed.
    if (from == 0) return;
    StateEntry* entry = findEntry(from);
    if (entry == nullptr) {
        TLOG(logger, LL_ERROR, "unable to watchdog state " << from);
        return;
    }
    watchdogHandler handler = entry->watchdog;
    void* context = entry->context;
    // A transition watchdog uses the transition's handler and context; a state watchdog uses the
    // entry's.
    if (to != 0) {
        StateTransition* t = entry->getStateTransition(to);
        if (t == nullptr) {
            TLOG(logger, LL_ERROR,
                 "unable to watchdog state transition from state " << getGatewayStateName(from) << " to state "
                                                                   << to);
            return;
        }
        handler = t->watchdog;
        context = t->context;
    }
    if (handler != nullptr) {
        CountedPtr<TaskQueue::Task> task(
            new (std::nothrow) WatchdogTaskRequest(CountedPtr<StateManager>(this), handler, to, from, context));
        // The handler runs on the task queue rather than on the manager thread.
        if (task && enqueueTask(task, 0)) return;
    }
    if (to == 0) {
        TLOG(logger, LL_FATAL, "watchdog firing for state " << getGatewayStateName(from));
    } else {
        TLOG(logger, LL_FATAL,
             "watchdog firing for transition from state " << getGatewayStateName(from) << " to state "
                                                          << getGatewayStateName(to));
    }
    // No one to handle it: end the machine in an orderly way rather than the process.
    if (!unpause_transition(StateSet().set(static_cast<size_t>(from)), GATEWAY_TERMINATED,
                            std::chrono::milliseconds(0))) {
        TLOG(logger, LL_ERROR, "failed to request TERMINATED after the watchdog");
    }
}
