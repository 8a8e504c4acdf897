// The agent's configuration record (gateway, tunnel address, token, key) and its recovery store,
// the three-line file "kelvo-store.txt" that keeps the addresses and the port across restarts.
#pragma once

#include <cstdint>
#include <string>

class KelvoConfig {
public:
    KelvoConfig();
    virtual ~KelvoConfig();
    KelvoConfig(const KelvoConfig&) = default;
    KelvoConfig& operator=(const KelvoConfig&) = default;

    // Compares the gateway, tunnel and routing fields only (not mtu, auth_host, token, key, log level).
    bool operator==(const KelvoConfig& other) const;

    // Writes tunnel_ip, kvsg_ip and kvsg_port as three lines to path ("kelvo-store.txt" when null),
    // through a temporary file renamed over it. False, with an ERROR line, when it fails.
    bool saveRecoveryData(const char* path);
    // Reads the three lines from path ("kelvo-store.txt" when null). A missing file leaves the
    // record unchanged; a short file applies the lines present; a line that is not a valid address
    // or port gives that field its default. False in all those cases, with an ERROR line.
    bool loadRecoveryData(const char* path);

    // True when kvsg_ip, kelvo_token and public_key are all set.
    bool isComplete() const { return !kvsg_ip.empty() && !kelvo_token.empty() && !public_key.empty(); }

    static const char* const kDefaultTunnelIp;  // "172.86.175.254"
    static constexpr uint16_t kDefaultKvsgPort = 4500;
    static constexpr uint16_t kDefaultIpcPort = 47111;
    static constexpr uint16_t kDefaultMtu = 1500;

    std::string kvsg_ip;
    uint16_t kvsg_port;
    uint16_t ipc_port;
    uint16_t mtu;
    std::string tunnel_ip;
    std::string auth_host;
    bool full_tunnel;
    bool exclude_private_networks;
    std::string kelvo_token;  // secret: never logged or stored
    std::string public_key;
    std::string log_level;
};
