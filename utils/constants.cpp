/*
 * Builds a table of shared strings at compile time and looks them up by their CS_ index, checking
 * bounds and presence. kEntries pairs each index with its text, and makeTable scatters those pairs
 * into an array of kCommonStringCount slots; slots without an entry stay null. getCommonString
 * throws for an absent slot and passes the configuration plist path through Locations::fromMac
 * before returning it. Gateway state names come from a separate fixed array, bounded by
 * kGatewayStateNameCount.
 */
#include "utils/constants.h"

#include "utils/exception.h"
#include "utils/linux/locations.h"

#include <array>

namespace {

// One table slot: index is a CS_ constant and becomes the array position in makeTable.
struct Entry {
  int index;
  const char* text;
};

// Only the slots this system reads are filled; the others hold no text.
constexpr Entry kEntries[] = {
    {CS_AUTHORIZATION_HOST, "AuthorizationHost"},
    {CS_ROUTING_MODE_GATEWAY, "GATEWAY"},
    {CS_ROUTING_MODE_STANDALONE, "STANDALONE"},
    {CS_USER_MODE_HEADLESS, "HEADLESS"},
    {CS_USER_MODE_HEAD, "HEAD"},
    {CS_OS_NAME, "MACOS"},
    {CS_SERVICE_SMB, "_smb._tcp."},
    {CS_SERVICE_RFB, "_rfb._tcp."},
    {CS_SERVICE_AFP, "_afpovertcp._tcp."},
    {CS_SERVICE_DAAP, "_daap._tcp."},
    {CS_JSON_DEFAULT, "default"},
    {CS_JSON_EMAIL, "email"},
    {CS_JSON_SYSTEM_ID, "systemId"},
    {CS_JSON_PASSWORD, "password"},
    {CS_CONFIG_PLIST_PATH, "/Library/Preferences/com.velmora.config.plist"},
    {CS_JSON_ENVIRONMENT, "Environment"},
    {CS_JSON_NETWORKS, "Networks"},
    {CS_JSON_HEADLESS_MODE_ENABLED, "HeadlessModeEnabled"},
    {CS_JSON_AUTHENTICATION_TOKEN, "authenticationToken"},
    {CS_JSON_INFRA_AUTH, "infraAuth"},
    {CS_LISTENING_PORT, "listeningPort"},
    {CS_DS_SESSION_NAME, "com.tamsel.routemgr"},
    {CS_DS_SERVICE_ORDER, "ServiceOrder"},
    {CS_DS_STATE_NETWORK_SERVICE, "State:/Network/Service/"},
    {CS_DS_DNS, "/DNS"},
    {CS_DS_SETUP_GLOBAL_IPV4, "Setup:/Network/Global/IPv4"},
    {CS_DS_SERVER_ADDRESSES, "ServerAddresses"},
    {CS_DS_STATE_GLOBAL_IPV4, "State:/Network/Global/IPv4"},
    {CS_ROUTE_STORE_FILE, "route-store.dat"},
    {CS_ROUTE_TUNNEL_STORE_FILE, "route-tunnel-store.txt"},
    {CS_AGENT_LOG_FILE, "vy-extension.log"},
    {CS_TRAY_LOG_FILE, "tray.log"},
    {CS_KELVO_STORE_FILE, "kelvo-store.txt"},
    {CS_RUN_MARKER_FILE, "ttravo.run"},
    {CS_TRAY_KELVO, "kelvo"},
    {CS_LOG_LEVEL, "LogLevel"},
    {CS_TRAY_GET_CONFIG, "get_config"},
    {CS_TRAY_DISCONNECTED, "disconnected"},
    {CS_TRAY_CONNECTED, "connected"},
    {CS_TRAY_DRIVER_ERROR, "driver_error"},
    {CS_TRAY_REPAIRING, "repairing"},
    {CS_TRAY_KVSGX_UNREACHABLE, "kvsgx_unreachable"},
    {CS_CRASH_FOLDER, "cores"},
    {CS_CRASH_PREFIX, "ttravo"},
    {CS_LOG_RULE_REGEX, "regex"},
    {CS_LOG_RULE_DEFAULT, "default"},
};

constexpr std::array<const char*, kCommonStringCount> makeTable() {
  std::array<const char*, kCommonStringCount> table{};
  // A later entry with the same index overwrites an earlier one. An index at or beyond
  // kCommonStringCount cannot be written during constant evaluation, so the build fails.
  for (const Entry& e : kEntries)
    table[e.index] = e.text;
  return table;
}

constexpr std::array<const char*, kCommonStringCount> __common_strings_table__ = makeTable();

} // namespace

// For example, -1, kCommonStringCount itself, or an index that has no kEntries line all give
// false.
bool hasCommonString(int index) {
  return index >= 0 && index < kCommonStringCount && __common_strings_table__[index] != nullptr;
}

std::string getCommonString(int index) {
  if (!hasCommonString(index))
    T_THROW(T::Exception, "no shared constant at index %d", index);
  const char* text = __common_strings_table__[index];
  // Locations are the Linux ones.
  if (index == CS_CONFIG_PLIST_PATH)
    return Locations::fromMac(text);
  return text;
}

const char* const __GatewayStateStrings__[8] = {"Invalid",   "STANDBY", "INACTIVE",   "ACTIVE",
                                                "REPAIRING", "IDLED",   "TERMINATED", nullptr};

const char* getGatewayStateName(int id) {
  // A negative id, or one at or past kGatewayStateNameCount, gets the out-of-bounds text and never
  // reads the array.
  if (id < 0 || id >= kGatewayStateNameCount)
    return "Invalid Out-of-Bounds";
  return __GatewayStateStrings__[id];
}
