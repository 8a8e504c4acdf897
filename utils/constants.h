// Shared constants table: the fixed texts both programs read by index (keys, file names,
// tray words), and the gateway state names.
#pragma once

#include <string>

enum CommonStringIndex : int {
  CS_AUTHORIZATION_HOST = 161,
  CS_ROUTING_MODE_GATEWAY = 171,
  CS_ROUTING_MODE_STANDALONE = 172,
  CS_USER_MODE_HEADLESS = 173,
  CS_USER_MODE_HEAD = 174,
  CS_OS_NAME = 176,
  CS_SERVICE_SMB = 284,
  CS_SERVICE_RFB = 285,
  CS_SERVICE_AFP = 286,
  CS_SERVICE_DAAP = 287,
  CS_JSON_DEFAULT = 324,
  CS_JSON_EMAIL = 325,
  CS_JSON_SYSTEM_ID = 326,
  CS_JSON_PASSWORD = 329,
  CS_CONFIG_PLIST_PATH = 334,
  CS_JSON_ENVIRONMENT = 336,
  CS_JSON_NETWORKS = 342,
  CS_JSON_HEADLESS_MODE_ENABLED = 343,
  CS_JSON_AUTHENTICATION_TOKEN = 356,
  CS_JSON_INFRA_AUTH = 369,
  CS_LISTENING_PORT = 380,
  CS_DS_SESSION_NAME = 812,
  CS_DS_SERVICE_ORDER = 813,
  CS_DS_STATE_NETWORK_SERVICE = 814,
  CS_DS_DNS = 816,
  CS_DS_SETUP_GLOBAL_IPV4 = 818,
  CS_DS_SERVER_ADDRESSES = 820,
  CS_DS_STATE_GLOBAL_IPV4 = 822,
  CS_ROUTE_STORE_FILE = 832,
  CS_ROUTE_TUNNEL_STORE_FILE = 833,
  CS_AGENT_LOG_FILE = 847,
  CS_TRAY_LOG_FILE = 856,
  CS_KELVO_STORE_FILE = 863,
  CS_RUN_MARKER_FILE = 864,
  CS_TRAY_KELVO = 925,
  CS_LOG_LEVEL = 926,
  CS_TRAY_GET_CONFIG = 927,
  CS_TRAY_DISCONNECTED = 928,
  CS_TRAY_CONNECTED = 929,
  CS_TRAY_DRIVER_ERROR = 930,
  CS_TRAY_REPAIRING = 931,
  CS_TRAY_KVSGX_UNREACHABLE = 933,
  CS_CRASH_FOLDER = 934,
  CS_CRASH_PREFIX = 935,
  CS_LOG_RULE_REGEX = 1156,
  CS_LOG_RULE_DEFAULT = 1157,
};

// Number of slots of the table; valid indices are 0 to kCommonStringCount - 1.
constexpr int kCommonStringCount = 1176;

// The text at index; the configuration plist's path is the Linux location (see
// utils/linux/locations.h). Throws T::Exception for an index that holds no text.
std::string getCommonString(int index);
// True when index holds a text.
bool hasCommonString(int index);

// Gateway state names by state id 0..6, then a null entry.
extern const char* const __GatewayStateStrings__[8];
constexpr int kGatewayStateNameCount = 7;
// The state's name; "Invalid Out-of-Bounds" for an id outside 0..6.
const char* getGatewayStateName(int id);
