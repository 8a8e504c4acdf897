// The gateway states of the core: the machine's table, the enter handlers, the transition
// callback and the INACTIVE watchdog.
#include <bitset>
#include <chrono>
#include <cstdio>

#include "products/travo/t_travo.h"
#include "utils/constants.h"
#include "utils/log.h"
#include "utils/state_manager.h"

static LogSource logger("ttravo_states", nullptr);

using std::chrono::milliseconds;

namespace {

// Runs a handler on the core given as context; an exception is logged and gives fallback.
template <class Fn>
int guarded(void* context, const char* what, int fallback, Fn fn) {
    // A null context returns 0 rather than the fallback, so the machine gets 0 here, just as it
    // does from the wrappers that test the context themselves.
    if (context == nullptr) return 0;
    try {
        // The handler's own result code is passed through unchanged; only an escaping exception
        // replaces it with the fallback.
        return fn(static_cast<tTravo*>(context));
    } catch (const std::exception& e) {
        TLOG(logger, LL_ERROR, what << " failed: " << e.what());
    } catch (...) {
        TLOG(logger, LL_ERROR, what << " failed");
    }
    // Reached only after a caught exception: a failed STANDBY handler then stays put, while a
    // failed INACTIVE handler reports STATE_HANDLER_ERROR to the machine.
    return fallback;
}

// Builds the state mask for unpause_transition; every id must be below 7, since std::bitset::set
// throws std::out_of_range for a larger position.
std::bitset<7> states(std::initializer_list<int> ids) {
    std::bitset<7> set;
    for (int id : ids) set.set(id);
    return set;
}

}  // namespace

// Must run once stateManager exists. States are added first, then the transitions between them,
// and each row passes this core as the context that the static trampolines cast back.
void tTravo::buildStateMachine() {
    struct EntryRow {
        int id;
        stateHandler handler;
        milliseconds watchdog;
        watchdogHandler watchdogFn;
    };
    // Each state gets a zero duration except INACTIVE, which pairs 180000 ms with
    // inactiveStateWatchdog, and REPAIRING, which gives 360000 ms with no watchdog function.
    const EntryRow entries[] = {
        {GATEWAY_STANDBY, &tTravo::handleEnterGatewayStandby, milliseconds(0), nullptr},
        {GATEWAY_INACTIVE, &tTravo::handleEnterGatewayInactive, milliseconds(180000), &tTravo::inactiveStateWatchdog},
        {GATEWAY_ACTIVE, &tTravo::handleEnterGatewayActive, milliseconds(0), nullptr},
        {GATEWAY_REPAIRING, &tTravo::handleEnterGatewayRepairing, milliseconds(360000), nullptr},
        {GATEWAY_IDLED, &tTravo::handleEnterGatewayIdled, milliseconds(0), nullptr},
        {GATEWAY_TERMINATED, &tTravo::handleEnterGatewayTerminated, milliseconds(0), nullptr},
    };
    for (const EntryRow& row : entries) {
        stateManager->addState(StateEntry(row.id, row.handler, this, row.watchdog, row.watchdogFn));
    }

    // asNext and asError are handed to addStateTransition as its last two arguments; in the table
    // below, each of the six states has exactly one row with each flag set.
    struct TransitionRow {
        int from;
        int to;
        milliseconds minimumCycle;
        bool asNext;
        bool asError;
    };
    // Only two rows set a minimum cycle: STANDBY to itself at 15000 ms, and REPAIRING to INACTIVE
    // at 5000 ms.
    const TransitionRow transitions[] = {
        {GATEWAY_STANDBY, GATEWAY_INACTIVE, milliseconds(0), true, false},
        {GATEWAY_STANDBY, GATEWAY_STANDBY, milliseconds(15000), false, true},
        {GATEWAY_STANDBY, GATEWAY_TERMINATED, milliseconds(0), false, false},
        {GATEWAY_INACTIVE, GATEWAY_ACTIVE, milliseconds(0), true, false},
        {GATEWAY_INACTIVE, GATEWAY_REPAIRING, milliseconds(0), false, true},
        {GATEWAY_INACTIVE, GATEWAY_STANDBY, milliseconds(0), false, false},
        {GATEWAY_INACTIVE, GATEWAY_TERMINATED, milliseconds(0), false, false},
        {GATEWAY_INACTIVE, GATEWAY_IDLED, milliseconds(0), false, false},
        {GATEWAY_ACTIVE, GATEWAY_ACTIVE, milliseconds(0), true, false},
        {GATEWAY_ACTIVE, GATEWAY_REPAIRING, milliseconds(0), false, true},
        {GATEWAY_ACTIVE, GATEWAY_STANDBY, milliseconds(0), false, false},
        {GATEWAY_ACTIVE, GATEWAY_IDLED, milliseconds(0), false, false},
        {GATEWAY_ACTIVE, GATEWAY_TERMINATED, milliseconds(0), false, false},
        {GATEWAY_REPAIRING, GATEWAY_INACTIVE, milliseconds(5000), true, true},
        {GATEWAY_REPAIRING, GATEWAY_TERMINATED, milliseconds(0), false, false},
        {GATEWAY_IDLED, GATEWAY_INACTIVE, milliseconds(0), true, false},
        {GATEWAY_IDLED, GATEWAY_IDLED, milliseconds(0), false, true},
        {GATEWAY_IDLED, GATEWAY_STANDBY, milliseconds(0), false, false},
        {GATEWAY_IDLED, GATEWAY_TERMINATED, milliseconds(0), false, false},
        {GATEWAY_TERMINATED, GATEWAY_TERMINATED, milliseconds(0), true, true},
    };
    // Every transition shares this one callback, which logs the move and counts completed repairs.
    const stateTransitionHandler callback = &tTravo::handleGenericStateTransition;
    for (const TransitionRow& row : transitions) {
        stateManager->addStateTransition(
            StateTransition(row.from, row.to, callback, this, milliseconds(0), nullptr, row.minimumCycle), row.asNext,
            row.asError);
    }
}

// Formats logId in lowercase hex, so 255 gives ID{ff}; snprintf truncates at the 16-byte buffer
// instead of writing past it.
std::string tTravo::idText() const {
    char text[16];
    std::snprintf(text, sizeof(text), "%x", logId);
    return std::string("ID{") + text + "}";
}

void tTravo::reportState(int state) {
    // The local copy keeps the server alive for the call even if ipcServer is replaced meanwhile;
    // with no server, the state is simply not reported.
    std::shared_ptr<IIpcServer> server = ipcServer;
    if (server) server->sendStateInfo(state);
}

void tTravo::sendTrayWord(int constantIndex) {
    std::shared_ptr<IIpcServer> server = ipcServer;
    // Uses the same copy-then-call pattern as reportState; the tray text is looked up from the
    // common-string index.
    if (server) server->sendTrayCommand(getCommonString(constantIndex));
}

void tTravo::closingLine(int state) {
    TLOG(logger, LL_NOTICE, idText() << " Finished processing for state " << getGatewayStateName(state));
}

// Trampolines registered with the machine.

int tTravo::handleEnterGatewayStandby(int state, void* context) {
    return guarded(context, "STANDBY", STATE_HANDLER_STAY,
                   [state](tTravo* core) { return core->handleEnterGatewayStandby(state); });
}

int tTravo::handleEnterGatewayInactive(int state, void* context) {
    return guarded(context, "INACTIVE", STATE_HANDLER_ERROR,
                   [state](tTravo* core) { return core->handleEnterGatewayInactive(state); });
}

// ACTIVE, IDLED and TERMINATED ignore their handler's result and always give STATE_HANDLER_STAY,
// even after an exception.
int tTravo::handleEnterGatewayActive(int state, void* context) {
    if (context == nullptr) return 0;
    guarded(context, "ACTIVE", 0, [state](tTravo* core) { return core->handleEnterGatewayActive(state); });
    return STATE_HANDLER_STAY;
}

int tTravo::handleEnterGatewayRepairing(int state, void* context) {
    if (context == nullptr) return 0;
    guarded(context, "REPAIRING", 0, [state](tTravo* core) { return core->handleEnterGatewayRepairing(state); });
    // REPAIRING always asks for its next state, INACTIVE per the table, so even a failed repair
    // handler leads to another attempt.
    return STATE_HANDLER_NEXT;
}

int tTravo::handleEnterGatewayIdled(int state, void* context) {
    if (context == nullptr) return 0;
    guarded(context, "IDLED", 0, [state](tTravo* core) { return core->handleEnterGatewayIdled(state); });
    return STATE_HANDLER_STAY;
}

int tTravo::handleEnterGatewayTerminated(int state, void* context) {
    if (context == nullptr) return 0;
    guarded(context, "TERMINATED", 0, [state](tTravo* core) { return core->handleEnterGatewayTerminated(state); });
    return STATE_HANDLER_STAY;
}

void tTravo::handleGenericStateTransition(int toState, int fromState, void* context) {
    // The transition and watchdog callbacks return nothing, so these lambdas return 0 only to fit
    // guarded's int result.
    guarded(context, "state transition", 0, [toState, fromState](tTravo* core) {
        core->handleGenericStateTransition(toState, fromState);
        return 0;
    });
}

void tTravo::inactiveStateWatchdog(int toState, int fromState, void* context) {
    guarded(context, "INACTIVE watchdog", 0, [toState, fromState](tTravo* core) {
        core->inactiveStateWatchdog(toState, fromState);
        return 0;
    });
}

// The handlers.

int tTravo::handleEnterGatewayStandby(int state) {
    // The state is reported before the start checks, so STANDBY is announced even when the handler
    // does nothing else.
    reportState(state);
    // Until starting is allowed and the installation checks pass, the core stays in STANDBY
    // without disabling anything or resetting counters.
    if (!getAllowedToStart() || !installationOK()) return STATE_HANDLER_STAY;
    disable(true, true);
    // Restarts the repair counter that the INACTIVE handler compares against 7.
    repairCount = 1;
    networkStatus.clear();
    // A complete config moves on through the asNext row to INACTIVE; otherwise STANDBY waits for
    // authentication.
    if (getAgentConfig()->isComplete()) {
        TLOG(logger, LL_NOTICE, "Client is authenticated");
        closingLine(state);
        return STATE_HANDLER_NEXT;
    }
    TLOG(logger, LL_NOTICE, "Client waiting for authentication");
    closingLine(state);
    return STATE_HANDLER_STAY;
}

int tTravo::handleEnterGatewayInactive(int state) {
    reportState(state);
    if (!getAgentConfig()->isComplete()) {
        TLOG(logger, LL_ERROR, idText() << " " << "Couldn't read config, returning to STANDBY");
        // Returns the state id itself as the handler result; the INACTIVE to STANDBY row permits
        // this move.
        return GATEWAY_STANDBY;
    }
    routesApplied = false;
    const int32_t r = initializeRoutesAndInterface();
    int result;
    // A nonzero route-setup result is passed on while repairCount, read as a signed byte, is below
    // 7. Example: starting at 1, six REPAIRING to INACTIVE moves raise it to 7, so that INACTIVE
    // entry sends the driver-error tray word and goes to IDLED.
    if (r != 0 && static_cast<int8_t>(repairCount) < 7) {
        result = r;
    } else {
        sendTrayWord(CS_TRAY_DRIVER_ERROR);
        result = GATEWAY_IDLED;
    }
    closingLine(state);
    return result;
}

int tTravo::handleEnterGatewayActive(int state) {
    reportState(state);
    sendTrayWord(CS_TRAY_CONNECTED);
    // Reaching ACTIVE restarts the count at 1, so the limit of 7 applies only to repairs in a row
    // without a working tunnel.
    repairCount = 1;
    closingLine(state);
    return STATE_HANDLER_STAY;
}

int tTravo::handleEnterGatewayRepairing(int state) {
    reportState(state);
    // REPAIRING and STANDBY both call disable(true, true); IDLED passes false as the first
    // argument.
    disable(true, true);
    sendTrayWord(CS_TRAY_REPAIRING);
    closingLine(state);
    return STATE_HANDLER_NEXT;
}

int tTravo::handleEnterGatewayIdled(int state) {
    reportState(state);
    disable(false, true);
    // datapathHealthy chooses between the plain disconnected word and the unreachable-gateway
    // word.
    sendTrayWord(datapathHealthy.load() ? CS_TRAY_DISCONNECTED : CS_TRAY_KVSGX_UNREACHABLE);
    closingLine(state);
    return STATE_HANDLER_STAY;
}

int tTravo::handleEnterGatewayTerminated(int state) {
    sendTrayWord(CS_TRAY_DISCONNECTED);
    reportState(state);
    try {
        // If onStop throws, stopEvent is set here so the stop is still signalled; setStopped below
        // runs in both cases.
        onStop();
    } catch (const std::exception& e) {
        TLOG(logger, LL_ERROR, "stop work failed: " << e.what());
        stopEvent.set();
    }
    // Logged first: once stopped is set the core may be released.
    closingLine(state);
    setStopped();
    return STATE_HANDLER_STAY;
}

void tTravo::handleGenericStateTransition(int toState, int fromState) {
    TLOG(logger, LL_NOTICE, idText() << " Entering state " << getGatewayStateName(toState) << " from "
                                     << getGatewayStateName(fromState));
    // Only a move from REPAIRING to INACTIVE counts as a repair attempt; the INACTIVE enter
    // handler reads the count.
    if (fromState == GATEWAY_REPAIRING && toState == GATEWAY_INACTIVE) {
        ++repairCount;
    }
}

// Runs when INACTIVE outlasts its 180000 ms watchdog. toState is unused, and fromState only names
// the stuck state in the log.
void tTravo::inactiveStateWatchdog(int /*toState*/, int fromState) {
    TLOG(logger, LL_ERROR,
         "Failed to transition from " << getGatewayStateName(fromState) << " state, forcing tunnel repair!");
    // The interface monitor is stopped first; the machine is then told to leave INACTIVE or ACTIVE
    // for REPAIRING with no delay.
    stopNetworkIntfMonitor();
    stateManager->unpause_transition(states({GATEWAY_INACTIVE, GATEWAY_ACTIVE}), GATEWAY_REPAIRING, milliseconds(0));
}
