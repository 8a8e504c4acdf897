/*
 * Drives a packet-tunnel provider around an agent core reached through IProviderCore. init
 * prepares the working folder, the log level and the rolling log. startTunnelWithOptions runs the
 * core's service loop on a serial queue, ends the process when that loop returns, and hands the
 * start options to the core after a delay. Options and stops that arrive before the core exists
 * re-post themselves every corePollMs until coreWaitMs has passed, and app messages are parsed
 * later and kept in a property list. The global ptp marks a started provider and gates stop
 * delivery and the Wi-Fi checks, while scheduled tasks hold weak pointers so a destroyed provider
 * is skipped.
 */
#include "platform/linux/SkyvaneExtension/packet_tunnel_provider.h"

#include <plist/plist.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "platform/linux/SkyvaneExtension/dump_route_table.h"
#include "platform/linux/SkyvaneExtension/net_monitor.h"
#include "platform/linux/SkyvaneExtension/system_log.h"
#include "products/travo/service_main.h"
#include "products/travo/t_travo.h"
#include "utils/constants.h"
#include "utils/file_system_path.h"
#include "utils/linux/gateway_config.h"
#include "utils/linux/locations.h"
#include "utils/log.h"
#include "utils/log_init.h"

static LogSource logger("PacketTunnelProvider", nullptr);

// Raw pointer to the provider last started. deliverStop and runWiFiCheck treat null as not
// started, and the destructor clears it only while it still points at that instance.
std::atomic<PacketTunnelProvider*> ptp{nullptr};

const char* const PacketTunnelProvider::kErrorDomain = "com.velmora.skyvane.agent.extension";

namespace {


// Forwards each call to whatever getTravoObject returns at that moment. Every method but
// serviceMain returns false without acting when there is no such object, so callers can log or
// retry.
class TravoProviderCore : public IProviderCore {
public:
    int serviceMain() override { return service_main(nullptr); }
    bool exists() override { return static_cast<bool>(getTravoObject()); }
    bool stop() override {
        std::shared_ptr<tTravo> travo = getTravoObject();
        if (!travo) return false;
        travo->stop();
        return true;
    }
    bool setKelvoAuthConfig(const T::JsonWrapper& config) override {
        std::shared_ptr<tTravo> travo = getTravoObject();
        if (!travo) return false;
        travo->onSetKelvoAuthConfig(config);
        return true;
    }
    bool setDiagnosticData(const T::JsonWrapper& data) override {
        std::shared_ptr<tTravo> travo = getTravoObject();
        if (!travo) return false;
        travo->onSetDiagnosticData(data);
        return true;
    }
    bool trayCommand(const std::string& command) override {
        std::shared_ptr<tTravo> travo = getTravoObject();
        if (!travo) return false;
        travo->onTrayCommand(command);
        return true;
    }
};

// Formats the address of a value, not its contents, so the option logs below never print the
// option text.
std::string addressText(const void* p) {
    std::ostringstream out;
    out << p;
    return out.str();
}

}  // namespace

// Default core for the constructor. It holds no state of its own and simply forwards to
// getTravoObject.
std::shared_ptr<IProviderCore> defaultProviderCore() { return std::make_shared<TravoProviderCore>(); }

void exitProcessWithLog(int status) {
    // A sink that cannot write does not hold the process longer than this.
    constexpr std::chrono::milliseconds kLogDrainBound{2000};
    // The drain runs before the flush so lines it hands to sinks reach the stdio buffers that
    // fflush then writes; _exit skips atexit handlers and static destructors, so nothing later
    // would flush them.
    LogDispatch::drainCentral(kLogDrainBound);
    std::fflush(nullptr);
    ::_exit(status);
}

ProviderEnvironment ProviderEnvironment::standard() {
    ProviderEnvironment env;
    env.exitProcess = exitProcessWithLog;
    env.logFolder = Locations::agentWorkingFolder();
    // Drops one trailing slash but keeps a lone "/", so "/var/agent/" becomes "/var/agent" and "/"
    // stays "/".
    if (env.logFolder.size() > 1 && env.logFolder.back() == '/') env.logFolder.pop_back();
    env.defaultsPath = Locations::defaultsSuitePath("com.velmora.skyvane.agent.extension", false);
    // Read by startWiFiInternetChecking and runWiFiCheck; when this is left empty, both count zero
    // routes.
    env.countDefaultRoutes = [] { return countIpv4AndIpv6DefaultRoutes(); };
    return env;
}

// Only moves the core and environment in; all set-up that can fail is left to init.
PacketTunnelProvider::PacketTunnelProvider(std::shared_ptr<IProviderCore> core, ProviderEnvironment environment)
    : core_(std::move(core)), env_(std::move(environment)) {
    // The logging singleton exists before any provider code logs. Made here rather than by a
    // static initialiser, whose order against the logging unit's own globals is not defined.
    static std::once_flag once;
    std::call_once(once, [] { LogInit::Instance(std::string("VyTSysExtension")); });
}

// Reachability is cleared under its mutex. The compare-exchange resets ptp only if it still holds
// this instance, so destroying an older provider does not clear a newer one's mark.
PacketTunnelProvider::~PacketTunnelProvider() {
    setReachability(nullptr);
    PacketTunnelProvider* self = this;
    ptp.compare_exchange_strong(self, nullptr);
    queue_.reset();
}

bool PacketTunnelProvider::init() {
    TLOG(logger, LL_DEBUG, "Skyvane MacOS Extension start-up ...");
    writeSystemLog("Skyvane MacOS Extension start-up ...");
    TLOG(logger, LL_DEBUG, " -- self = " << static_cast<const void*>(this));
    // Resets the Wi-Fi check state, so a new init starts with no baseline and no active check.
    defaultRoutesCount_.store(0);
    wifiCheck_.store(false);
    // Made here or in startTunnelWithOptions, whichever runs first, and only once.
    if (!queue_) queue_ = std::make_unique<Dispatch::SerialQueue>("com.velmora.travo_main");

    const std::string& folder = env_.logFolder;
    TLOG(logger, LL_DEBUG, "logPath directory: " << folder);
    FileSystemPath path(folder);
    // A missing folder is made with its parents and set to 0755 whatever the umask. A failure is
    // only logged, and the chdir below then fails and is logged too.
    if (!path.exists()) {
        if (path.makeDirs()) {
            path.changePermissions(0755);
            TLOG(logger, LL_INFO, "created parent folder" << folder);
        } else {
            TLOG(logger, LL_INFO, "failed to create parent folder at " << folder);
        }
    }
    TLOG(logger, LL_DEBUG, "PacketTunnelProvider: init: user_directory directory: " << folder);
    writeSystemLog("PacketTunnelProvider: init: user_directory directory: " + folder);
    // A failed chdir leaves the old working directory in place; init carries on and still returns
    // true.
    if (::chdir(folder.c_str()) != 0) {
        TLOG(logger, LL_ERROR, "cannot make " << folder << " the working directory: " << getErrnoString(errno));
    }
    char cwd[4096] = {};
    // getcwd returns null on failure or when the path does not fit the 4096-byte buffer, and an
    // empty string is logged then.
    std::string current = ::getcwd(cwd, sizeof(cwd)) ? cwd : "";
    TLOG(logger, LL_DEBUG, "current working directory: " << current);
    writeSystemLog("current working directory: " + current);

    // Stays LL_ERROR when the shared config cannot be opened, when getValue throws, or when the
    // stored text is empty. In the throwing case "error" is written back so the next start finds a
    // value.
    LogLevel level = LL_ERROR;
    try {
        GatewayConfig config(IGatewayConfig::CONFIG_MODE_3);
        try {
            std::string text;
            config.getValue(getCommonString(CS_LOG_LEVEL).c_str(), text);
            level = text.empty() ? LL_ERROR : StringToLogLevel(text);
        } catch (const T::Exception&) {
            TLOG(logger, LL_ERROR, "ERROR: PacketTunnelProvider: init: logLevel is not set in config");
            try {
                config.setValue(getCommonString(CS_LOG_LEVEL).c_str(), "error");
            } catch (const T::Exception& e) {
                TLOG(logger, LL_ERROR, "cannot store the log level: " << e.what());
            }
        }
    } catch (const T::Exception& e) {
        TLOG(logger, LL_ERROR, "shared configuration not readable: " << e.what());
    }

    // manageLogging lets an environment skip the rolling file. Without logCentral there is nothing
    // to attach it to, so only the system log records the failure.
    if (env_.manageLogging) {
        if (logCentral) {
            // Attaches the rolling file at the level read above, so a level stored in the shared
            // config applies from the first core line.
            if (!LogInit::startRollingFile(folder, getCommonString(CS_AGENT_LOG_FILE), "5000KB", 10, level)) {
                writeSystemLog("ERROR: Skyvane log file could not be opened in " + folder);
            }
        } else {
            writeSystemLog("ERROR: Skyvane logCentral.get() failed");
        }
    }
    TLOG(logger, LL_DEBUG, "PacketTunnelProvider: init exit");
    return true;
}

void PacketTunnelProvider::startTunnelWithOptions(const TunnelStartOptions& options, ProviderCompletion completion) {
    TLOG(logger, LL_INFO, "-[PacketTunnelProvider startTunnelWithOptions:completionHandler:]");
    // Marked as started before the options are checked, so even a start refused for missing
    // options lets a later stop through the started test.
    ptp.store(this);
    // Options that test false fail with code 1, and neither the core nor the option hand-over is
    // started.
    if (!options) {
        ProviderError error{kErrorDomain, 1, {{"Error reason", "No Configuration"}}};
        writeSystemLog("Error Domain=" + error.domain + " Code=1 UserInfo={Error reason=No Configuration}");
        if (completion) completion(error);
        return;
    }
    if (!queue_) queue_ = std::make_unique<Dispatch::SerialQueue>("com.velmora.travo_main");
    // The task copies the shared core and the exit function instead of capturing this. It
    // therefore stays valid if the provider is destroyed while service_main runs.
    std::shared_ptr<IProviderCore> core = core_;
    std::function<void(int)> exitProcess = env_.exitProcess;
    queue_->async([core, exitProcess] {
        TLOG(logger, LL_INFO, "PacketTunnelProvider: calling service_main");
        try {
            core->serviceMain();
        } catch (const std::exception& e) {
            TLOG(logger, LL_ERROR, "service_main failed: " << e.what());
        }
        // Reached once service_main returns or throws; the process then ends with status 0, and
        // exitProcessWithLog never returns.
        if (exitProcess) exitProcess(0);
    });
    std::weak_ptr<PacketTunnelProvider> weak = weak_from_this();
    // The options are copied into one shared object, which the delayed call and every retry of
    // applyOptions use, so it outlives the caller's reference.
    auto copy = std::make_shared<const TunnelStartOptions>(options);
    // Runs on the main queue after optionsDelayMs, 1000 ms by default. A provider that is gone by
    // then is skipped through the weak pointer.
    Dispatch::mainQueue().after(env_.optionsDelayMs, [weak, copy] {
        if (auto self = weak.lock()) self->applyOptions(copy, 0);
    });
    // Success is reported at once, before the core has started or taken its options.
    if (completion) completion(std::nullopt);
}

// Polls on the main queue while no core exists. With corePollMs 200 and coreWaitMs 30000, calls
// run at waited 0, 200, … 29800, and the call at 30000 applies the options even with no core; each
// setter then returns false and is logged.
void PacketTunnelProvider::applyOptions(std::shared_ptr<const TunnelStartOptions> options, unsigned waitedMs) {
    // Options that come before the core wait for it, for a while.
    if (!core_->exists() && waitedMs < env_.coreWaitMs) {
        std::weak_ptr<PacketTunnelProvider> weak = weak_from_this();
        unsigned next = waitedMs + env_.corePollMs;
        Dispatch::mainQueue().after(env_.corePollMs, [weak, options, next] {
            if (auto self = weak.lock()) self->applyOptions(options, next);
        });
        return;
    }
    // Dereferences twice, first the shared pointer and then TunnelStartOptions, to reach the
    // key/value map.
    const std::map<std::string, std::string>& map = **options;
    auto kelvo = map.find("kelvoConfig");
    if (kelvo != map.end()) {
        TLOG(logger, LL_NOTICE, "PacketTunnelProvider: onSetKelvoAuthConfig " << addressText(&kelvo->second));
        try {
            T::JsonWrapper config;
            // parse throws T::Exception on text that is not JSON. That skips only kelvoConfig, and
            // LogLevel below is still handled.
            config.parse(kelvo->second);
            if (!core_->setKelvoAuthConfig(config)) {
                TLOG(logger, LL_ERROR, "ERROR: PacketTunnelProvider: travo is nil");
            }
        } catch (const T::Exception&) {
            // The text holds the agent token: only its length is logged.
            TLOG(logger, LL_ERROR, "PacketTunnelProvider: start option kelvoConfig is not JSON ("
                                       << kelvo->second.size() << " bytes); skipped");
        }
    }
    auto logLevel = map.find("LogLevel");
    // Without a LogLevel key, neither the level nor the diagnostic data is applied.
    if (logLevel == map.end()) return;
    TLOG(logger, LL_NOTICE, "PacketTunnelProvider: logLevel" << addressText(&logLevel->second));
    T::JsonWrapper data;
    try {
        data.parse(logLevel->second);
    } catch (const T::Exception&) {
        TLOG(logger, LL_ERROR, "PacketTunnelProvider: start option LogLevel is not JSON; skipped");
        return;
    }
    std::string level;
    // A level is taken only from a string member logLevel of an object, e.g. {"logLevel":"debug"}.
    // Anything else leaves it empty, yet the whole parsed value still goes to setDiagnosticData.
    if (data.isObject() && data["logLevel"].isString()) level = data["logLevel"].asString();
    // A non-empty level is written to the shared config for later starts and also applied to the
    // live log at once.
    if (!level.empty()) {
        try {
            GatewayConfig config(IGatewayConfig::CONFIG_MODE_3);
            config.setValue(getCommonString(CS_LOG_LEVEL).c_str(), level.c_str());
        } catch (const T::Exception& e) {
            TLOG(logger, LL_ERROR, "cannot store the log level: " << e.what());
        }
        if (logCentral) logCentral->configure(StringToLogLevel(level));
    }
    if (!core_->setDiagnosticData(data)) {
        TLOG(logger, LL_ERROR, "ERROR: PacketTunnelProvider: travo is nil");
    }
}

// The reason is ignored. The work moves to a global queue so the caller returns at once, and
// completion runs there after deliverStop's first attempt, which may only have scheduled retries.
void PacketTunnelProvider::stopTunnelWithReason(TunnelStopReason reason, std::function<void()> completion) {
    (void)reason;
    TLOG(logger, LL_INFO, "-[PacketTunnelProvider stopTunnelWithReason:completionHandler:]");
    std::weak_ptr<PacketTunnelProvider> weak = weak_from_this();
    PacketTunnelProvider* raw = this;
    // owned records whether a shared_ptr managed this provider at call time. If one did, the task
    // goes only through the weak pointer, so a provider destroyed meanwhile is skipped; if none
    // did, the raw pointer is used as is.
    const bool owned = !weak.expired();
    Dispatch::globalQueue().async([weak, raw, owned, completion] {
        std::shared_ptr<PacketTunnelProvider> self = weak.lock();
        PacketTunnelProvider* p = owned ? self.get() : raw;
        // Logging goes on: the core logs its whole tear-down, and the end of the process
        // writes out what the log still holds.
        if (p != nullptr) p->deliverStop(0);
        TLOG(logger, LL_INFO, "stopTunnelWithReason before completionHandler()");
        if (completion) completion();
    });
}

// A stop reaches the core only when a core exists and start was called; before start it is
// dropped. While the core is missing it polls every corePollMs up to coreWaitMs with stopPending_
// set, clearing the flag on delivery or when the wait runs out. Errors are logged on the first
// attempt only (waitedMs 0).
void PacketTunnelProvider::deliverStop(unsigned waitedMs) {
    const bool started = ptp.load() != nullptr;
    if (core_->exists() && started) {
        TLOG(logger, LL_INFO, "stopTunnelWithReason: travo->stop()");
        core_->stop();
        stopPending_.store(false);
        return;
    }
    if (waitedMs == 0) {
        if (!core_->exists()) TLOG(logger, LL_ERROR, "main tGateway object not initialized yet");
        if (!started) TLOG(logger, LL_ERROR, "stop called before start");
    }
    if (!started) return;
    // The core is still being built: the stop is kept and carried out once it exists.
    if (waitedMs >= env_.coreWaitMs) {
        stopPending_.store(false);
        return;
    }
    stopPending_.store(true);
    std::weak_ptr<PacketTunnelProvider> weak = weak_from_this();
    unsigned next = waitedMs + env_.corePollMs;
    Dispatch::globalQueue().after(env_.corePollMs, [weak, next] {
        if (auto self = weak.lock()) self->deliverStop(next);
    });
}

// The completion is answered at once with no reply data. The message is copied into a task that
// runs on a global queue after messageDelayMs, 2000 ms by default.
void PacketTunnelProvider::handleAppMessage(const std::string& message,
                                            std::function<void(const std::optional<std::string>&)> completion) {
    TLOG(logger, LL_DEBUG, "-[PacketTunnelProvider handleAppMessage:completionHandler:]");
    std::weak_ptr<PacketTunnelProvider> weak = weak_from_this();
    Dispatch::globalQueue().after(env_.messageDelayMs, [weak, message] {
        if (auto self = weak.lock()) self->processMessage(message);
    });
    if (completion) completion(std::nullopt);
}

// Any parse failure, any value that is not an object, or a non-integer command_id counts as
// command 0. Only command 1 is acted on; its username and user_directory are stored, and missing
// or non-string fields become empty, so {"command_id":1,"username":"a"} stores "a" and "".
void PacketTunnelProvider::processMessage(const std::string& message) {
    Json::Value value;
    Json::CharReaderBuilder builder;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    std::string errors;
    bool parsed = false;
    try {
        parsed = reader->parse(message.data(), message.data() + message.size(), &value, &errors);
    } catch (const std::exception&) {
        parsed = false;
    }
    int command = 0;
    if (parsed && value.isObject() && value["command_id"].isIntegral()) command = value["command_id"].asInt();
    writeSystemLog("handleAppMessage: command_id: " + std::to_string(command));
    if (command != 1) return;
    auto text = [&](const char* key) { return value[key].isString() ? value[key].asString() : std::string(); };
    const std::string username = text("username");
    const std::string password = text("password");
    const std::string directory = text("user_directory");
    // The password is neither logged nor kept.
    writeSystemLog("handleAppMessage: name: " + username + ", password: (" + std::to_string(password.size()) +
                   " characters, not kept), path:  " + directory);
    storeDefaults(username, directory);
}

// Writes a two-key XML property list through a temporary file. The file is created, set to mode
// 0600, written, flushed and fsynced, then renamed over the target so readers see the old file or
// the new one whole. If any step fails, the old file stays, the temporary file is removed and the
// failure is logged.
void PacketTunnelProvider::storeDefaults(const std::string& username, const std::string& userDirectory) {
    if (env_.defaultsPath.empty()) return;
    plist_t dict = plist_new_dict();
    plist_dict_set_item(dict, "username", plist_new_string(username.c_str()));
    plist_dict_set_item(dict, "user_directory", plist_new_string(userDirectory.c_str()));
    char* xml = nullptr;
    uint32_t length = 0;
    plist_to_xml(dict, &xml, &length);
    plist_free(dict);
    // A null xml means plist_to_xml produced nothing; then nothing is written and nothing is
    // logged.
    if (xml == nullptr) return;
    const std::string& path = env_.defaultsPath;
    size_t slash = path.rfind('/');
    // Makes the parent folders; if that fails, the fopen below fails and the error is logged at
    // the end.
    if (slash != std::string::npos) FileSystemPath(path.substr(0, slash)).makeDirs();
    const std::string temp = path + ".tmp";
    bool ok = false;
    if (FILE* f = std::fopen(temp.c_str(), "w")) {
        ::fchmod(fileno(f), 0600);
        ok = std::fwrite(xml, 1, length, f) == length;
        // Each result is folded into ok, so one failed step is enough to skip the rename; fclose
        // still runs to release the stream.
        ok = (std::fflush(f) == 0) && ok && ::fsync(fileno(f)) == 0;
        ok = (std::fclose(f) == 0) && ok;
    }
    std::free(xml);
    if (ok && std::rename(temp.c_str(), path.c_str()) == 0) return;
    std::remove(temp.c_str());
    TLOG(logger, LL_ERROR, "cannot store the provider message values in " << path);
}

// Only logs and calls the completion; nothing is paused.
void PacketTunnelProvider::sleepWithCompletionHandler(std::function<void()> completion) {
    TLOG(logger, LL_NOTICE, "-[PacketTunnelProvider sleepWithCompletionHandler:]");
    if (completion) completion();
}

// With a core present, asks it for its configuration through the tray command; without one, only
// logs.
void PacketTunnelProvider::wake() {
    TLOG(logger, LL_NOTICE, "-[PacketTunnelProvider wake]");
    if (core_->exists()) {
        TLOG(logger, LL_NOTICE, "wake : requesting GET_CONFIG");
        core_->trayCommand(getCommonString(CS_TRAY_GET_CONFIG));
    }
}

// Returns a copy of the shared pointer taken under the mutex, so a caller keeps its monitor alive
// even if setReachability replaces it meanwhile.
std::shared_ptr<NetMonitor> PacketTunnelProvider::reachability() const {
    std::lock_guard<std::mutex> lock(reachabilityMutex_);
    return reachability_;
}

void PacketTunnelProvider::setReachability(std::shared_ptr<NetMonitor> monitor) {
    std::lock_guard<std::mutex> lock(reachabilityMutex_);
    reachability_ = std::move(monitor);
}

bool PacketTunnelProvider::isPrimaryInterfaceWiFi() {
    std::shared_ptr<NetMonitor> monitor = reachability();
    // Having no monitor counts as not on Wi-Fi.
    bool wifi = monitor && monitor->isReachableViaWiFi();
    TLOG(logger, LL_INFO, "wi-fi " << (wifi ? "is" : "is not") << " being used");
    return wifi;
}

// Records the current default-route count as the baseline, turns checking on and starts the
// monitor. A new check chain begins only if checking was off. wifiChain_ is a generation number,
// and bumping it before queueing makes any older pending check find a mismatch and end.
void PacketTunnelProvider::startWiFiInternetChecking() {
    unsigned count = env_.countDefaultRoutes ? env_.countDefaultRoutes() : 0;
    defaultRoutesCount_.store(static_cast<int>(count));
    const bool already = wifiCheck_.exchange(true);
    if (std::shared_ptr<NetMonitor> monitor = reachability()) monitor->startMonitoring();
    // One check chain at a time: a running chain goes on with the new count.
    if (!already) {
        wifiChain_.fetch_add(1);
        queueWiFiCheck();
    }
    TLOG(logger, LL_INFO, "counted " << count << " default routes");
}

// Captures the generation at queue time. The check runs after wifiCheckDelayMs, 30000 ms by
// default, and acts only if no start or stop has bumped the generation since.
void PacketTunnelProvider::queueWiFiCheck() {
    std::weak_ptr<PacketTunnelProvider> weak = weak_from_this();
    uint64_t chain = wifiChain_.load();
    Dispatch::globalQueue().after(env_.wifiCheckDelayMs, [weak, chain] {
        if (auto self = weak.lock()) self->runWiFiCheck(chain);
    });
}

// Ends the chain when it is stale, when no provider has started, or when checking was turned off.
// Otherwise checking ends once Wi-Fi is reachable or the route count rises above the baseline,
// e.g. baseline 1 and now 2; an equal or lower count keeps polling.
void PacketTunnelProvider::runWiFiCheck(uint64_t chain) {
    if (chain != wifiChain_.load()) return;
    if (ptp.load() == nullptr || !wifiCheck_.load()) return;
    std::shared_ptr<NetMonitor> monitor = reachability();
    if (monitor && monitor->isReachableViaWiFi()) {
        wifiCheck_.store(false);
        return;
    }
    unsigned count = env_.countDefaultRoutes ? env_.countDefaultRoutes() : 0;
    if (static_cast<int>(count) > defaultRoutesCount_.load()) {
        wifiCheck_.store(false);
        return;
    }
    queueWiFiCheck();
}

// Both turning the flag off and bumping the generation end a pending check, so a later start
// begins a fresh chain.
void PacketTunnelProvider::stopWiFiInternetChecking() {
    wifiCheck_.store(false);
    wifiChain_.fetch_add(1);
    if (std::shared_ptr<NetMonitor> monitor = reachability()) monitor->stopMonitoring();
}

void* callback(void*, int32_t, const void*, void*) {
    TLOG(logger, LL_DEBUG, "CFDataRef callback(CFMessagePortRef, SInt32, CFDataRef, void *)");
    return nullptr;
}
