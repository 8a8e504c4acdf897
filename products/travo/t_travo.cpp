/*
 * Implements the agent core's lifecycle. The constructor fills in defaults for the factory and
 * platform, loads the saved configuration, creates the flow threads, state machine and IPC server,
 * and marks the core allowed to start. start() queues a Start task whose run calls startTravo,
 * which starts the machine in STANDBY and carries out any stop that came earlier. stop() asks the
 * machine for TERMINATED. onStop saves the configuration and fires stopEvent. wait() returns only
 * after both stopEvent and setStopped. The configuration is shared as immutable snapshots guarded
 * by agentConfigMutex, and randIDGen draws from a per-thread seeded engine.
 */
#include "products/travo/t_travo.h"

#include <sys/random.h>

#include <array>
#include <bitset>
#include <cerrno>
#include <chrono>
#include <functional>
#include <random>
#include <thread>

#include "products/travo/flow_info.h"
#include "products/travo/datapath_connectivity_thread.h"
#include "products/travo/flow_keepalive_thread.h"
#include "products/travo/flow_key_pool.h"
#include "products/travo/flow_meta_resend_thread.h"
#include "products/travo/gw_default_class_factory.h"
#include "utils/constants.h"
#include "utils/log.h"
#include "utils/log_dispatch.h"
#include "utils/state_manager.h"

static LogSource logger("t_travo", nullptr);

namespace {

// Sleep and wake reach the core here; it has nothing to do on either.
class travoPowerListener : public IPowerMessageListener {
public:
    explicit travoPowerListener(tTravo* core) : core(core) {}
    void onSuspend() override {}
    void onResume() override {}

private:
    [[maybe_unused]] tTravo* core;  // the core it listens for; nothing to call yet
};

}  // namespace

// Tasks of the core's task queue.
class TravoTask : public TaskQueue::Task {
public:
    explicit TravoTask(tTravo* core) : travo(core) {}

protected:
    tTravo* travo;
};

class Start : public TravoTask {
public:
    using TravoTask::TravoTask;
    int run() override;
};

// Returns 0 in every case; a task made with a null core does nothing.
int Start::run() {
    TLOG(logger, LL_DEBUG, "Inside tTravo Start.run");
    if (travo == nullptr) return 0;
    try {
        travo->startTravo();
    } catch (const std::exception& e) {
        // Without a running machine nothing would ever stop the core: end it here.
        TLOG(logger, LL_ERROR, "the gateway state machine could not be started: " << e.what());
        // onStop fires stopEvent and setStopped releases the second half of wait(), so
        // service_main's wait returns even though the machine never ran.
        travo->onStop();
        travo->setStopped();
    }
    return 0;
}

tTravo::tTravo(std::shared_ptr<IGatewayClassFactory>& factory) : tTravo(factory, TravoParts()) {}

tTravo::tTravo(std::shared_ptr<IGatewayClassFactory>& factory, const TravoParts& parts)
    : classFactory(factory),
      taskQueue(TaskQueue::CreateTaskQueue()),
      agentConfig(std::make_shared<const KelvoConfig>()),
      platform(parts.platform ? parts.platform : getTravoPlatform()) {
    // Only the low 32 bits of the wall-clock microsecond count are kept: 4294967301 microseconds
    // (2^32 + 5) stores 5.
    const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(
        std::chrono::system_clock::now().time_since_epoch());
    seqNum.store(static_cast<uint32_t>(micros.count()));
    construct(parts);
}

void tTravo::construct(const TravoParts& parts) {
    TLOG(logger, LL_DEBUG, "tTravo constructor");
    // classFactory is a copy of the caller's pointer, so the caller's empty pointer stays empty
    // while the core uses its default factory.
    if (!classFactory) {
        classFactory = std::make_shared<GWDefaultClassFactory>();
    }
    TLOG(logger, LL_DEBUG, "attached class factory");

    powerState = new PowerState();
    powerListener = new travoPowerListener(this);
    powerState->registerPowerStateChanges(powerListener.get());

    // Reads the store file that onStop writes, so a new core starts from the configuration the
    // last one saved.
    KelvoConfig config;
    config.loadRecoveryData(getCommonString(CS_KELVO_STORE_FILE).c_str());
    setAgentConfig(config);

    // These threads are created but not started here.
    keyPool = std::make_shared<FlowKeyPool>();
    flowThread = std::make_unique<flowInfoThread>();
    keepaliveThread = std::make_unique<flowKeepaliveThread>();
    metaResendThread = std::make_unique<flowMetaResendThread>();
    datapathThread = std::make_unique<datapathConnectivityThread>();

    // Supplying either a clock or a queue selects the injecting constructor; the other one is
    // passed as given, empty or null.
    if (parts.machineClock || parts.machineQueue) {
        stateManager = new StateManager(parts.machineClock, parts.machineQueue);
    } else {
        stateManager = new StateManager();
    }
    // The machine is built before the IPC server starts, so requests from client threads already
    // find stateManager in place.
    buildStateMachine();

    // If CreateObject leaves ipcServer null, the core runs with no IPC server.
    classFactory->CreateObject(ipcServer, 47111, "127.0.0.1");
    if (ipcServer) {
        ipcServer->setIpcListener(this);
        ipcServer->Start();
    }
    allowedToStart.exchange(true);
}

tTravo::~tTravo() {
    TLOG(logger, LL_INFO, "tTravo::~tTravo");
    try {
        // No start task may run on a core that is going away.
        taskQueue = nullptr;
        // The machine first: after this no handler runs and no request is taken.
        if (stateManager) stateManager->shutdown();
        if (classFactory) classFactory->reset();
        // Then the IPC server, whose client threads call into the core.
        if (ipcServer) {
            ipcServer->Stop();
            ipcServer.reset();
        }
        TLOG(logger, LL_DEBUG, "cleaning up interfaces");
        // The monitor's callback calls into this core, so the monitor stops before the threads and
        // interfaces go.
        networkIntfMonitor.stopObserving();
        // Each thread is stopped only when it is running; all of them are destroyed only after
        // both interfaces and the relay are stopped.
        if (flowThread && flowThread->isRunning()) flowThread->stop();
        stopKeyPool();
        if (keepaliveThread && keepaliveThread->isRunning()) keepaliveThread->stop();
        if (metaResendThread && metaResendThread->isRunning()) metaResendThread->stop();
        if (datapathThread && datapathThread->isRunning()) datapathThread->stop();
        // Both interfaces stop before either goes: each one's worker may write to the other.
        if (tunInterface) tunInterface->stop();
        if (rawInterface) rawInterface->stop();
        // Runs after the tunnel interface has stopped, which is what stopDnsBypassRelay requires.
        stopDnsBypassRelay();
        tunInterface.reset();
        rawInterface.reset();
        datapathThread.reset();
        metaResendThread.reset();
        keepaliveThread.reset();
        flowThread.reset();
    } catch (const std::exception& e) {
        TLOG(logger, LL_ERROR, "tTravo::~tTravo: " << e.what());
    }
    TLOG(logger, LL_INFO, "tTravo::~tTravo done");
}

// Callers keep their snapshot alive even after a later set replaces it.
std::shared_ptr<const KelvoConfig> tTravo::getAgentConfig() const {
    std::lock_guard<std::mutex> guard(agentConfigMutex);
    return agentConfig;
}

void tTravo::setAgentConfig(const KelvoConfig& config) {
    // The copy is made before locking, so the mutex is held only for the pointer swap.
    auto snapshot = std::make_shared<const KelvoConfig>(config);
    std::lock_guard<std::mutex> guard(agentConfigMutex);
    agentConfig = std::move(snapshot);
}

// Copying, changing and publishing all happen under one lock, so concurrent updates cannot lose
// each other's changes. change must not call getAgentConfig or setAgentConfig, because the
// std::mutex is not recursive.
void tTravo::updateAgentConfig(const std::function<void(KelvoConfig&)>& change) {
    std::lock_guard<std::mutex> guard(agentConfigMutex);
    auto next = std::make_shared<KelvoConfig>(*agentConfig);
    change(*next);
    agentConfig = std::move(next);
}

int tTravo::getGatewayState() const { return stateManager ? stateManager->getState() : 0; }

bool tTravo::start() {
    TLOG(logger, LL_DEBUG, "tTravo start");
    // Without a task queue nothing is queued, yet true is still returned.
    if (!taskQueue) return true;
    TLOG(logger, LL_DEBUG, "start job q\n");
    CountedPtr<TaskQueue::Task> task(new Start(this));
    taskQueue->Enqueue(task, 0);
    return true;
}

bool tTravo::startTravo() {
    TLOG(logger, LL_DEBUG, "startDovra");
    TLOG(logger, LL_INFO, "Entering state STANDBY");
    stateManager->start(GATEWAY_STANDBY);
    bool stopNow = false;
    {
        std::lock_guard<std::mutex> guard(lifecycleMutex);
        machineStarted = true;
        stopNow = stopPending;
        stopPending = false;
    }
    if (stopNow) {
        TLOG(logger, LL_INFO, "carrying out the stop requested before the start");
        stop();
        return true;
    }
    // Trayless setup runs only when a gateway address was passed in the arguments.
    if (!traylessGateway.empty()) traylessConfig(traylessGateway);
    return true;
}

bool tTravo::enable() { return startTravo(); }

bool tTravo::wait(timeval* timeout) {
    TLOG(logger, LL_INFO, "travo wait:");
    // The time-out bounds only this first step; the wait for stopped that follows has none.
    const bool r = stopEvent.wait(timeout);
    TLOG(logger, LL_INFO, "travo wait: ret:" << r);
    if (r) {
        // The event resets on a successful wait; set it again for any other waiter.
        stopEvent.set();
        std::unique_lock<std::mutex> lock(stoppedMutex);
        stoppedCondition.wait(lock, [this]() { return stopped.load(); });
    }
    TLOG(logger, LL_INFO, "travo wait: return ret:" << r);
    return r;
}

void tTravo::set() { stopEvent.set(); }

void tTravo::setStopped() {
    {
        // stopped is set under the waiter's mutex, so a waiter between its predicate check and its
        // sleep cannot miss the notify.
        std::lock_guard<std::mutex> guard(stoppedMutex);
        stopped.store(true);
    }
    stoppedCondition.notify_all();
}

bool tTravo::stop() {
    TLOG(logger, LL_DEBUG, "stop:");
    {
        std::lock_guard<std::mutex> guard(lifecycleMutex);
        if (!machineStarted) {
            stopPending = true;
            TLOG(logger, LL_INFO, "stop requested before the state machine runs; kept until it starts");
            return true;
        }
    }
    std::bitset<7> from;
    // The from set is every state numbered below GATEWAY_TERMINATED, so the stop is accepted from
    // any state short of it.
    for (int s = 0; s < GATEWAY_TERMINATED; ++s) from.set(s);
    return stateManager->unpause_transition(from, GATEWAY_TERMINATED, std::chrono::milliseconds(0));
}

bool tTravo::restart() {
    std::bitset<7> from;
    // A restart is accepted only from STANDBY or IDLED.
    from.set(GATEWAY_STANDBY);
    from.set(GATEWAY_IDLED);
    return stateManager->unpause_transition(from, GATEWAY_STANDBY, std::chrono::milliseconds(0));
}

void tTravo::onStop() {
    TLOG(logger, LL_DEBUG, "tTravo onStop:");
    // Everything is disabled first; stopEvent fires last, so a waiter is released only after the
    // recovery data is saved.
    disable(true, false);
    const std::string store = getCommonString(CS_KELVO_STORE_FILE);
    TLOG(logger, LL_INFO, "stop: Saving recovery data to " << store);
    KelvoConfig config = *getAgentConfig();
    config.saveRecoveryData(store.c_str());
    stopEvent.set();
    TLOG(logger, LL_DEBUG, "onStop: exiting");
}

void tTravo::traylessConfig(const std::string& gatewayAddress) {
    TLOG(logger, LL_INFO, "Set KELVO Auth Config for trayless operation");
    const std::string level = traylessLogLevel.empty() ? std::string("info") : traylessLogLevel;
    // Without both secrets the configuration is left unchanged and the machine stays in STANDBY.
    if (traylessToken.empty() || traylessPublicKey.empty()) {
        TLOG(logger, LL_ERROR, "trayless operation needs an agent token and a public key; waiting in STANDBY");
        return;
    }
    KelvoConfig config = *getAgentConfig();
    config.kelvo_token = traylessToken;
    config.public_key = traylessPublicKey;
    config.kvsg_ip = gatewayAddress;
    config.log_level = level;
    setAgentConfig(config);
    std::shared_ptr<LogDispatch> dispatcher = logCentral;
    if (dispatcher) dispatcher->configure(StringToLogLevel(level));
    // Advances the machine only if it is in STANDBY.
    std::bitset<7> from;
    from.set(GATEWAY_STANDBY);
    stateManager->next(from, std::chrono::milliseconds(0));
}

void tTravo::setAllowedToStart(bool allowed) { allowedToStart.exchange(allowed); }

bool tTravo::getAllowedToStart() { return allowedToStart.load(); }

uint16_t randIDGen(uint16_t lo, uint16_t hi) {
    // The bounds may come in either order: randIDGen(10, 3) draws from [3, 10].
    if (lo > hi) std::swap(lo, hi);
    // Seeded once per thread from the kernel's generator, which needs no descriptor.
    thread_local std::mt19937 engine([] {
        // One 32-bit word per word of engine state (mt19937::state_size, 624), so the whole state
        // gets seeded.
        std::array<uint32_t, std::mt19937::state_size> words{};
        size_t got = 0;
        uint8_t* bytes = reinterpret_cast<uint8_t*>(words.data());
        const size_t want = sizeof(words);
        // Short reads accumulate and EINTR retries; any other failure or a zero return stops the
        // loop with what has been read so far.
        while (got < want) {
            const ssize_t n = ::getrandom(bytes + got, want - got, 0);
            if (n <= 0 && errno != EINTR) break;
            if (n > 0) got += static_cast<size_t>(n);
        }
        // Only the first two words get mixed; the rest keep whatever getrandom filled, or zero.
        if (got < want) {
            // No kernel randomness: the clock and the thread still make each thread's sequence its own.
            words[0] ^= static_cast<uint32_t>(std::chrono::steady_clock::now().time_since_epoch().count());
            words[1] ^= static_cast<uint32_t>(std::hash<std::thread::id>()(std::this_thread::get_id()));
        }
        std::seed_seq seq(words.begin(), words.end());
        return std::mt19937(seq);
    }());
    // The result lies in [lo, hi], both of which fit in 16 bits, so the cast loses nothing.
    std::uniform_int_distribution<uint32_t> distribution(lo, hi);
    return static_cast<uint16_t>(distribution(engine));
}
