/*
 * Gives the configuration record its defaults and equality test, and saves and loads its recovery
 * store. Save writes the tunnel address, the gateway address and the gateway port as three
 * newline-ended lines in one atomic replace. Load reads them back in the same order and checks
 * each with the local parsers. A line that fails its check gives that field its default (empty for
 * the gateway address) and makes the load return false, while the other lines are still applied. A
 * file of fewer than three lines also returns false.
 */
#include "kelvo_config/kelvo_config.h"

#include <arpa/inet.h>

#include <fstream>

#include "utils/constants.h"
#include "utils/exception.h"
#include "utils/ip_addr.h"
#include "utils/log.h"
#include "utils/posix/atomic_file.h"

static LogSource logger("KelvoConfig", nullptr);

const char* const KelvoConfig::kDefaultTunnelIp = "172.86.175.254";

namespace {

// Formats the default through Ipv4Addr's to_string(true). If that throws, the raw constant text is
// returned, so the exception never leaves this helper.
std::string defaultTunnelIp() {
    try {
        return Ipv4Addr(KelvoConfig::kDefaultTunnelIp).to_string(true);
    } catch (...) {
        return KelvoConfig::kDefaultTunnelIp;
    }
}

// A null path selects the common store file from getCommonString; any other path is used as given.
std::string storePath(const char* path) {
    return path != nullptr ? std::string(path) : getCommonString(CS_KELVO_STORE_FILE);
}

// Decimal digits only, at most 65535.
bool parsePort(const std::string& text, uint16_t& port) {
    // Rejecting more than five characters before the loop caps value at 99999, so it cannot
    // overflow. For example, "65536" passes this check and the digit loop, then fails the 65535
    // test. Empty text is rejected here too.
    if (text.empty() || text.size() > 5) return false;
    unsigned long value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + static_cast<unsigned long>(c - '0');
    }
    if (value > 65535) return false;
    port = static_cast<uint16_t>(value);
    return true;
}

// An IPv4 address as the agent writes it: dotted quad, with "/" and a prefix of 0 to 32 when
// it is not a host address.
bool isAddressText(const std::string& text) {
    const size_t slash = text.find('/');
    uint16_t prefix = 0;
    if (slash != std::string::npos && (!parsePort(text.substr(slash + 1), prefix) || prefix > 32)) return false;
    in_addr addr{};
    // substr(0, npos) is the whole text when there is no slash. inet_pton returns 1 only for a
    // dotted quad, so host names and IPv6 text are rejected.
    return inet_pton(AF_INET, text.substr(0, slash).c_str(), &addr) == 1;
}

}  // namespace

// kvsg_ip, auth_host, kelvo_token, public_key and log_level start empty, so isComplete is false
// until they are set.
KelvoConfig::KelvoConfig()
    : kvsg_port(kDefaultKvsgPort),
      ipc_port(kDefaultIpcPort),
      mtu(kDefaultMtu),
      tunnel_ip(defaultTunnelIp()),
      full_tunnel(true),
      exclude_private_networks(false) {}

KelvoConfig::~KelvoConfig() {}

bool KelvoConfig::operator==(const KelvoConfig& other) const {
    return kvsg_port == other.kvsg_port && ipc_port == other.ipc_port && full_tunnel == other.full_tunnel &&
           exclude_private_networks == other.exclude_private_networks && kvsg_ip == other.kvsg_ip &&
           tunnel_ip == other.tunnel_ip;
}

bool KelvoConfig::saveRecoveryData(const char* path) {
    const std::string target = storePath(path);
    // Line order must match the count order in loadRecoveryData: tunnel address, gateway address,
    // then the port in decimal. An empty kvsg_ip still produces its own (empty) line.
    const std::string text = tunnel_ip + "\n" + kvsg_ip + "\n" + std::to_string(kvsg_port) + "\n";
    // Replaced whole, so a cut-short write never leaves a torn store.
    const AtomicWriteResult written = writeFileAtomically(target, text.data(), text.size());
    if (!written.opened) {
        TLOG(logger, LL_ERROR, "failed to open the store for writing");
        return false;
    }
    // The store was opened but ok() is false; error holds the errno that is logged.
    if (!written.ok()) {
        TLOG(logger, LL_ERROR, "failed to write the store : " << getErrnoString(written.error));
        return false;
    }
    return true;
}

bool KelvoConfig::loadRecoveryData(const char* path) {
    std::ifstream in(storePath(path));
    if (!in.is_open()) {
        TLOG(logger, LL_ERROR, "failed to open the store for reading");
        return false;
    }
    // ok records any field that was rejected, and count counts lines. Lines after the third are
    // read but ignored.
    bool ok = true;
    int count = 0;
    std::string line;
    while (std::getline(in, line)) {
        ++count;
        // Addresses are kept as written, a prefix included ("10.1.2.0/24"); a line that is no
        // address would keep the tunnel from ever coming up, so it gives way to the default.
        if (count == 1) {
            if (isAddressText(line)) {
                tunnel_ip = line;
            } else {
                TLOG(logger, LL_ERROR, "bad tunnel address in the store; using " << kDefaultTunnelIp);
                tunnel_ip = defaultTunnelIp();
                ok = false;
            }
        } else if (count == 2) {
            // An empty gateway line is accepted, because save writes kvsg_ip even when it is
            // empty.
            if (line.empty() || isAddressText(line)) {
                kvsg_ip = line;
            } else {
                TLOG(logger, LL_ERROR, "bad gateway address in the store; leaving it empty");
                kvsg_ip.clear();
                ok = false;
            }
        } else if (count == 3) {
            uint16_t port = 0;
            if (parsePort(line, port)) {
                kvsg_port = port;
            } else {
                TLOG(logger, LL_ERROR, "bad gateway port in the store; using " << kDefaultKvsgPort);
                kvsg_port = kDefaultKvsgPort;
                ok = false;
            }
        }
    }
    // Fields from lines already read stay applied. A two-line file sets the tunnel and gateway
    // addresses, keeps the current port and returns false.
    if (count < 3) {
        TLOG(logger, LL_ERROR, "not all data read (" << count << ")");
        return false;
    }
    return ok;
}
