// service_main: the agent core's entry. Repairs what an unclean stop left, writes the run marker,
// builds and runs the one core until it stops, then tears down and removes its run files.
#pragma once

#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "products/travo/t_travo.h"

class IRouteManager;
class Thread;

// arguments: null, or a std::map<std::string, std::string>* with the keys "trayless" (gateway
// address), "loglevel", "kelvo_token" and "public_key" for trayless operation. Returns 0 after a
// run; non-zero when the start failed (the run marker then stays for the next start).
int service_main(void* arguments);

Thread* getStatisticsThread();
void setClientHeadlessFlag(bool headless);
bool isClientHeadless();
void service_config_reload();

// The run marker's line for the given time: "Start: " and the UTC time as 2024.03.5 - 07:4:9.
std::string runMarkerText(time_t now);

// What service_main builds on; tests replace it before calling service_main.
struct ServiceMainParts {
    std::shared_ptr<IGatewayClassFactory> classFactory;  // empty: the core makes its own
    TravoParts travoParts;
    // The recovery's route manager; empty: RouteManager::create(empty, V4_ONLY).
    std::function<std::shared_ptr<IRouteManager>()> createRouteManager;
    // Releases OpenSSL's global state at the end (it cannot be used again in the process).
    bool cleanupOpenSsl = true;
};
void setServiceMainParts(const ServiceMainParts& parts);
