/*
 * Implements PlatformInformation. The constructor fills the description strings once from common
 * strings, PlatformFacts and the host-name, service and time-zone queries; later changes come
 * through the setters and the query methods. queryHostname, queryServices and checkTimezone are
 * virtual, but when called from the constructor they run this class's versions even for a derived
 * object.
 */
#include "utils/platform_information.h"

#include <cstdio>
#include <cstdlib>

#include "utils/constants.h"
#include "utils/linux/network_helpers.h"
#include "utils/linux/network_helpers_linux.h"
#include "utils/linux/platform_information_linux.h"
#include "utils/log_source.h"
#include "utils/network_helpers.h"
#include "utils/ttypes.h"

static LogSource logger("PlatformInfo", nullptr);

namespace Utils {

PlatformInformation::PlatformInformation(std::shared_ptr<IGatewayClassFactory>& factory) {
    // Gateway routing and the head user mode are the defaults until the setters run.
    routingMode = getCommonString(CS_ROUTING_MODE_GATEWAY);
    userMode = getCommonString(CS_USER_MODE_HEAD);
    os = getCommonString(CS_OS_NAME);
    setClassFactory(factory);
    queryHostname();
    queryServices();
    checkTimezone();
    osVersion = PlatformFacts::osVersion();
    osSKU = PlatformFacts::osName() + " " + osVersion;
    arch = getCPUDescription();
    locale = PlatformFacts::localeFromEnvironment();
    packageName = "MACOS_PKG_64";
}

PlatformInformation::~PlatformInformation() = default;

void PlatformInformation::setRoutingMode(RoutingModes mode) {
    switch (mode) {
    case ROUTING_MODE_GATEWAY:
        routingMode = getCommonString(CS_ROUTING_MODE_GATEWAY);
        return;
    case ROUTING_MODE_STANDALONE:
        routingMode = getCommonString(CS_ROUTING_MODE_STANDALONE);
        return;
    }
    // This is reached only for a value outside both enumerators, and routingMode keeps its old
    // text.
    T_THROW(IPlatformInformation::Exception, "unknown routing mode %d", static_cast<int>(mode));
}

void PlatformInformation::setUserMode(UserModes mode) {
    switch (mode) {
    case USER_MODE_HEADLESS:
        userMode = getCommonString(CS_USER_MODE_HEADLESS);
        return;
    case USER_MODE_HEAD:
        userMode = getCommonString(CS_USER_MODE_HEAD);
        return;
    }
    T_THROW(IPlatformInformation::Exception, "unknown user mode %d", static_cast<int>(mode));
}

const std::string& PlatformInformation::getVirtualAdapterMAC() {
    // The value is refreshed on every call, so any reference returned earlier now shows the new
    // text.
    virtualAdapterMAC.clear();
    NetworkInterfaceInfo info;
    if (GetVirtualInterfaceInfo(info)) {
        virtualAdapterMAC = mac_to_string(info);
    } else {
        // Without virtual interface information, the all-zero MAC text is returned.
        virtualAdapterMAC = "00:00:00:00:00:00";
    }
    return virtualAdapterMAC;
}

const std::string& PlatformInformation::getMdnsServiceHostName() {
    mdnsServiceHostName.clear();
    std::string name;
    if (GetMdnsAdvertisedName(name)) {
        mdnsServiceHostName = name;
    }
    return mdnsServiceHostName;
}

std::string PlatformInformation::formatUtcOffset(long offsetSeconds) {
    // The offset is truncated toward zero to whole minutes: 19800 s gives 330 and "UTC+05:30",
    // -12600 gives "UTC-03:30", and -30 gives 0 and "UTC+00:00".
    const long minutes = static_cast<long>(offsetSeconds / 60.0);
    const long magnitude = minutes < 0 ? -minutes : minutes;
    char text[32];
    std::snprintf(text, sizeof text, "UTC%c%02ld:%02ld", minutes < 0 ? '-' : '+', magnitude / 60,
                  magnitude % 60);
    return text;
}

bool PlatformInformation::checkTimezone() {
    long offset = 0;
    if (!PlatformFacts::localGmtOffset(offset)) {
        // On failure timezone keeps its previous text, which is still empty when this happens
        // during construction.
        return false;
    }
    timezone = formatUtcOffset(offset);
    return true;
}

void PlatformInformation::queryHostname() {
    std::string name;
    // The success result of the lookup is not checked.
    GetLocalHostName(name);
    hostname = T::rtrim(name, '.');
}

void PlatformInformation::queryServices() {
    const int types[] = {CS_SERVICE_SMB, CS_SERVICE_RFB, CS_SERVICE_AFP, CS_SERVICE_DAAP};
    for (int t : types) {
        // Every listed service is reset first, to "false" or, for DAAP, to empty text, so an
        // answer from an earlier call never survives.
        services[getCommonString(t)] = t == CS_SERVICE_DAAP ? "" : "false";
    }
    if (!serviceQuery) {
        return;
    }
    for (int t : types) {
        const std::string type = getCommonString(t);
        std::string out;
        // A failed query keeps the default. DAAP stores the text the query returned rather than
        // "true".
        if (serviceQuery->query(type, out)) {
            services[type] = t == CS_SERVICE_DAAP ? out : "true";
        }
    }
}

}  // namespace Utils
