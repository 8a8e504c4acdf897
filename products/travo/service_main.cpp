/*
 * Runs the agent core for the process. service_main copies the parts set by setServiceMainParts
 * and installs the crash handler. If the run marker is still there, it recovers from the unclean
 * stop, then writes a fresh marker. It builds one tTravo from the argument map and publishes it
 * for getTravoObject. It then blocks until the core has stopped, removes the crash handler,
 * releases the core, deletes the route stores and the marker, and may clean up OpenSSL. The marker
 * is removed only at the end of a full run, so its presence at the next start is what triggers the
 * recovery.
 */
#include "products/travo/service_main.h"

#include <openssl/crypto.h>

#include <atomic>
#include <cstdio>
#include <ctime>
#include <mutex>

#include "routemgr/route_manager.h"
#include "utils/constants.h"
#include "utils/crash_handler.h"
#include "utils/file_system_path.h"
#include "utils/log.h"
#include "utils/posix/thread.h"
#include "utils/version.h"

#ifndef VELMORA_BUILD_HASH
#define VELMORA_BUILD_HASH "000000000"
#endif

static LogSource logger("service_main", nullptr);

namespace {

std::mutex travoMutex;
std::shared_ptr<tTravo> travo;

Thread* statsThread = nullptr;
std::atomic<bool> clientHeadlessFlag{false};

std::mutex partsMutex;
ServiceMainParts serviceParts;

void setTravo(std::shared_ptr<tTravo> core) {
    // The old core is moved into this local and destroyed when the function returns, so callers of
    // getTravoObject are not blocked while its destructor runs its stop steps.
    std::shared_ptr<tTravo> previous;
    {
        std::lock_guard<std::mutex> guard(travoMutex);
        previous = std::move(travo);
        travo = std::move(core);
    }
    // A previous core goes here, outside the lock.
}

// Returns the delete call's result; a path that is neither directory nor file (for example one
// that does not exist) gives 0 and nothing is touched.
int removePath(FileSystemPath& path) {
    if (path.isDirectory()) return path.deleteDir();
    if (path.isFile()) return path.deleteFile();
    return 0;
}

// A marker left on disk means the last run never reached the end of service_main. If a route store
// exists, its routes are loaded into a route manager and cleared from it. The marker is removed
// whether or not that load worked.
void recoverAfterUncleanStop(const ServiceMainParts& parts, const std::string& marker) {
    FileSystemPath runFile(marker);
    if (!runFile.exists()) return;
    TLOG(logger, LL_INFO, "createRunFile: gwr.exists");
    const std::string routeStore = getCommonString(CS_ROUTE_STORE_FILE);
    if (!FileSystemPath(routeStore).exists()) {
        TLOG(logger, LL_INFO, "Route store cache doesn't exist, so skipping loading of routing table ...");
    } else {
        TLOG(logger, LL_INFO, "createRunFile: route_store.exists");
        // The injected maker wins; with none, a V4_ONLY manager is created with an empty first
        // argument.
        std::shared_ptr<IRouteManager> routes =
            parts.createRouteManager ? parts.createRouteManager()
                                     : RouteManager::create(nullptr, IRouteManager::V4_ONLY);
        if (routes && routes->loadStoredRoutes(routeStore.c_str())) {
            TLOG(logger, LL_INFO, "createRunFile: rm->loadStoredRoutes true");
            routes->clear(true);
        } else {
            TLOG(logger, LL_ERROR, "loading of stored routes failed, failure scenario ...");
        }
    }
    removePath(runFile);
}

void writeRunMarker(const std::string& marker) {
    // Mode "w" truncates a marker of the same name; a file that cannot be opened is only logged,
    // and the start goes on without a marker.
    FILE* file = std::fopen(marker.c_str(), "w");
    if (file == nullptr) {
        TLOG(logger, LL_ERROR, "failed to create the run file");
        return;
    }
    const std::string line = runMarkerText(std::time(nullptr));
    std::fputs(line.c_str(), file);
    std::fclose(file);
}

}  // namespace

// Month and hour padded; day, minute and second not.
std::string runMarkerText(time_t now) {
    // Broken down in UTC, so the line does not depend on the local time zone. For example, now = 0
    // gives "Start: 1970.01.1 - 00:0:0" and a newline.
    struct tm utc {};
    gmtime_r(&now, &utc);
    char line[64];
    std::snprintf(line, sizeof(line), "Start: %04d.%02d.%d - %02d:%d:%d\n", utc.tm_year + 1900, utc.tm_mon + 1,
                  utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec);
    return line;
}

std::shared_ptr<tTravo> getTravoObject() {
    std::lock_guard<std::mutex> guard(travoMutex);
    return travo;
}

void setServiceMainParts(const ServiceMainParts& parts) {
    std::lock_guard<std::mutex> guard(partsMutex);
    serviceParts = parts;
}

int service_main(void* arguments) {
    // A copy taken under partsMutex; a setServiceMainParts call during the run does not change
    // what this run uses.
    ServiceMainParts parts;
    {
        std::lock_guard<std::mutex> guard(partsMutex);
        parts = serviceParts;
    }
    TLOG(logger, LL_INFO, "Starting tTravo ... version " << VELMORA_LIBRARY_VERSION << " (" << VELMORA_BUILD_HASH << ")");

    CrashHandler crashHandler;
    if (!crashHandler.install()) TLOG(logger, LL_ERROR, "failed to install the crash handler");
    if (!crashHandler.manageCrashFiles()) TLOG(logger, LL_ERROR, "failed to limit the number of crash files");

    const std::string marker = getCommonString(CS_RUN_MARKER_FILE);
    std::shared_ptr<tTravo> core;
    try {
        // Recovery runs before the new marker is written, so it only ever sees a marker left by an
        // earlier run.
        recoverAfterUncleanStop(parts, marker);
        writeRunMarker(marker);

        std::string trayless, loglevel, token, key;
        // Every key is optional and a missing one leaves its string empty; the token and key are
        // logged only by length.
        if (arguments != nullptr) {
            const auto* map = static_cast<const std::map<std::string, std::string>*>(arguments);
            TLOG(logger, LL_INFO, "Got argmap " << arguments);
            auto it = map->find("trayless");
            if (it != map->end()) {
                trayless = it->second;
                TLOG(logger, LL_INFO, "trayless: " << trayless);
            }
            it = map->find("loglevel");
            if (it != map->end()) {
                loglevel = it->second;
                TLOG(logger, LL_INFO, "loglevel: " << loglevel);
            }
            it = map->find("kelvo_token");
            if (it != map->end()) {
                token = it->second;
                TLOG(logger, LL_INFO, "kelvo_token: (" << token.size() << " characters)");
            }
            it = map->find("public_key");
            if (it != map->end()) {
                key = it->second;
                TLOG(logger, LL_INFO, "public_key: (" << key.size() << " characters)");
            }
        }

        std::shared_ptr<IGatewayClassFactory> factory = parts.classFactory;
        core = std::make_shared<tTravo>(factory, parts.travoParts);
        core->traylessLogLevel = loglevel;
        core->traylessGateway = trayless;
        core->traylessToken = token;
        core->traylessPublicKey = key;
        // Published before start() so the core can be reached through getTravoObject while its
        // start task runs.
        setTravo(core);

        TLOG(logger, LL_INFO, "Starting TRAVO...\n");
        core->start();
    } catch (const std::exception& e) {
        TLOG(logger, LL_ERROR, "agent start failed: " << e.what());
        setTravo(nullptr);
        core.reset();
        crashHandler.remove();
        return 1;
    }

    TLOG(logger, LL_INFO, "waiting for agent to stop...\n");
    // Returns once the stop event has fired and setStopped has run (see tTravo::wait).
    core->wait(nullptr);
    TLOG(logger, LL_INFO, "agent stopped...\n");

    TLOG(logger, LL_INFO, "remove the crash handler");
    if (!crashHandler.remove()) TLOG(logger, LL_ERROR, "failed to remove the crash handler");

    TLOG(logger, LL_INFO, "delete travo");
    // The core is released before its files are removed and before OpenSSL is cleaned up, so its
    // destructor still finds both.
    setTravo(nullptr);
    core.reset();

    TLOG(logger, LL_INFO, "removeGeneratedFiles");
    // The marker is deleted last, which is what tells the next start that this run ended cleanly.
    for (int index : {CS_ROUTE_STORE_FILE, CS_ROUTE_TUNNEL_STORE_FILE, CS_RUN_MARKER_FILE}) {
        FileSystemPath path(getCommonString(index));
        if (path.exists()) removePath(path);
    }
    // Must be the last OpenSSL use in the process; it cannot be used again afterwards.
    if (parts.cleanupOpenSsl) OPENSSL_cleanup();
    TLOG(logger, LL_INFO, "exiting service main");
    return 0;
}

Thread* getStatisticsThread() {
    if (statsThread == nullptr) TLOG(logger, LL_INFO, "Statistics thread not running.  OK in tray process");
    return statsThread;
}

void setClientHeadlessFlag(bool headless) { clientHeadlessFlag.store(headless); }

bool isClientHeadless() { return clientHeadlessFlag.load(); }

void service_config_reload() {}
