/*
 * Answers host network questions on Linux. Default gateway and neighbour MAC lookups go through
 * netlink dumps from an IDumpSource, which is a fresh socket by default or recorded replies in
 * tests. Interface addresses come from getifaddrs through IteratorIfaddrs, and host name checks
 * come from getaddrinfo through IteratorAddrinfo. Each overload without a source builds a
 * DefaultDumpSource and forwards to the one that takes it. Name checks append ".local" to
 * single-label names and compare the answers with those for a random eight-letter name, to
 * recognise a resolver that answers any name. The socket protection, keepalive and forwarding
 * hooks return fixed values and change nothing.
 */
#include "utils/linux/network_helpers.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <functional>
#include <random>
#include <stdexcept>
#include <thread>
#include <vector>

#include "utils/address_iterators.h"
#include "utils/exception.h"
#include "utils/linux/netlink.h"
#include "utils/linux/netlink_socket.h"
#include "utils/log.h"
#include "utils/network_helpers.h"

static LogSource logger("network_helpers_macos", nullptr);

namespace {

// Default routes that carry a gateway of their own family.
bool findGatewayRoute(Netlink::IDumpSource& source, uint8_t family, Netlink::Route& out) {
    std::vector<Netlink::Route> routes;
    if (!Netlink::dumpRoutes(source, family, routes)) {
        TLOG(logger, LL_ERROR, "route dump failed: " << getErrnoString(errno));
        return false;
    }
    // A route without a gateway attribute has gateway family 0 and is removed here, so a default
    // route with no gateway is never chosen.
    std::erase_if(routes, [family](const Netlink::Route& r) {
        return r.gateway.family != family;
    });
    return Netlink::findDefaultRoute(routes, family, out);
}

// Walks the neighbour table for one address; the last complete entry wins.
bool lookupNeighbour(const Netlink::IpAddress& address, std::string& mac,
                     Netlink::IDumpSource& source, bool logFound) {
    std::vector<Netlink::Neighbour> neighbours;
    // The dump is requested for the address's family, so only that family's neighbours are
    // compared.
    if (!Netlink::dumpNeighbours(source, address.family, neighbours)) {
        TLOG(logger, LL_ERROR, "neighbour dump failed: " << getErrnoString(errno));
        return false;
    }
    bool found = false;
    for (const Netlink::Neighbour& n : neighbours) {
        if (n.dst != address) {
            continue;
        }
        // Only complete entries with six-byte link-layer addresses give a MAC; any other match is
        // logged as incomplete.
        if (n.isComplete() && n.lladdr.size() == 6) {
            mac = Netlink::formatHardwareAddress(n.lladdr);
            if (logFound) {
                TLOG(logger, LL_ERROR, "getMac: loop of macString: " << mac);
            }
            // There is no break, so a later complete match overwrites mac.
            found = true;
        } else {
            TLOG(logger, LL_DEBUG, "(incomplete)");
        }
    }
    return found;
}

// Eight letters from a per-thread minimal-standard generator.
std::string randomLabel() {
    // Each thread seeds its own generator, using the time XOR the hashed thread id, reduced modulo
    // 2147483647, with 0 replaced by 1.
    thread_local std::minstd_rand generator([] {
        auto now = static_cast<unsigned long>(std::time(nullptr));
        auto tid = static_cast<unsigned long>(std::hash<std::thread::id>()(std::this_thread::get_id()));
        unsigned long seed = (now ^ tid) % 2147483647UL;
        return static_cast<std::minstd_rand::result_type>(seed == 0 ? 1 : seed);
    }());
    static const char alphabet[] = "abcdefghijklmnopqrstuvwxyz";
    // The bounds 0 to 25 are inclusive, matching the 26 letters, so the terminating null at index
    // 26 is never picked.
    std::uniform_int_distribution<int> pick(0, 25);
    std::string label;
    for (int i = 0; i < 8; ++i) {
        label += alphabet[pick(generator)];
    }
    return label;
}

std::string withLocalSuffix(const char* host) {
    std::string name(host);
    // "printer" becomes "printer.local", while "a.b" is left unchanged.
    if (name.find('.') == std::string::npos) {
        name += ".local";
    }
    return name;
}

bool inside(const in_addr& a, const in_addr& network, const in_addr& mask) {
    return (a.s_addr & mask.s_addr) == network.s_addr;
}

// Every address of one family on the host's interfaces with its prefix length (the full
// length when the entry has no netmask). Clears out on failure.
template <class SockAddr, class Raw, class Addr>
bool collectHostAddresses(int family, Raw SockAddr::*field, std::set<std::pair<Addr, unsigned>>& out) {
    // 32 for in_addr and 128 for in6_addr.
    constexpr unsigned kFullPrefix = sizeof(Raw) * 8;
    out.clear();
    try {
        IteratorIfaddrs list;
        for (const ifaddrs& entry : list) {
            if (entry.ifa_addr->sa_family != family) {
                continue;
            }
            const SockAddr* address = reinterpret_cast<const SockAddr*>(entry.ifa_addr);
            unsigned prefix = kFullPrefix;
            if (entry.ifa_netmask != nullptr) {
                const SockAddr* mask = reinterpret_cast<const SockAddr*>(entry.ifa_netmask);
                prefix = ComputePrefixFromNetMask(reinterpret_cast<const uint8_t*>(&(mask->*field)), sizeof(Raw));
            }
            // The address is stored with the full prefix and the interface prefix goes alongside
            // it. The set drops repeated address and prefix pairs.
            out.emplace(Addr(address->*field, kFullPrefix), prefix);
        }
    } catch (const std::runtime_error& e) {
        TLOG(logger, LL_ERROR, e.what());
        out.clear();
        return false;
    }
    return true;
}

}  // namespace

// Returns the named interface's first IPv4 address as a /32, or a default Ipv4Addr when there is
// none or enumeration fails. Every entry name is logged at info level.
Ipv4Addr GetInterfaceV4Address(std::string ifname) {
    try {
        IteratorIfaddrs list;
        for (const ifaddrs& entry : list) {
            TLOG(logger, LL_INFO, "interface name = " << entry.ifa_name);
            if (ifname == entry.ifa_name && entry.ifa_addr->sa_family == AF_INET) {
                const sockaddr_in* sin = reinterpret_cast<const sockaddr_in*>(entry.ifa_addr);
                return Ipv4Addr(sin->sin_addr, 32);
            }
        }
    } catch (const std::runtime_error& e) {
        TLOG(logger, LL_ERROR, e.what());
    }
    return Ipv4Addr();
}

bool GetCurrentDefaultGateway(in_addr& gateway, Netlink::IDumpSource& source) {
    gateway.s_addr = INADDR_BROADCAST;
    Netlink::Route route;
    if (!findGatewayRoute(source, AF_INET, route)) {
        return false;
    }
    gateway = route.gateway.v4();
    return true;
}

bool GetCurrentDefaultGateway(in_addr& gateway) {
    Netlink::DefaultDumpSource source;
    return GetCurrentDefaultGateway(gateway, source);
}

bool GetCurrentDefaultGateway(in6_addr& gateway, Netlink::IDumpSource& source) {
    gateway = in6addr_any;
    Netlink::Route route;
    if (!findGatewayRoute(source, AF_INET6, route)) {
        return false;
    }
    gateway = route.gateway.v6();
    return true;
}

bool GetCurrentDefaultGateway(in6_addr& gateway) {
    Netlink::DefaultDumpSource source;
    return GetCurrentDefaultGateway(gateway, source);
}

bool getMac(const in_addr& address, std::string& mac, Netlink::IDumpSource& source) {
    if (address.s_addr == INADDR_ANY || address.s_addr == INADDR_BROADCAST) {
        TLOG(logger, LL_WARN, "requested MAC for invalid address, aborting");
        return false;
    }
    // Found MACs are logged only for IPv4 lookups.
    return lookupNeighbour(Netlink::IpAddress::fromV4(address), mac, source, true);
}

bool getMac(const in_addr& address, std::string& mac) {
    Netlink::DefaultDumpSource source;
    return getMac(address, mac, source);
}

bool getMac(const in6_addr& address, std::string& mac, Netlink::IDumpSource& source) {
    if (IN6_IS_ADDR_UNSPECIFIED(&address)) {
        TLOG(logger, LL_WARN, "requested MAC for invalid address, aborting");
        return false;
    }
    return lookupNeighbour(Netlink::IpAddress::fromV6(address), mac, source, false);
}

bool getMac(const in6_addr& address, std::string& mac) {
    Netlink::DefaultDumpSource source;
    return getMac(address, mac, source);
}

std::string GetMacAddressForAddress(const in_addr& address) {
    std::string mac;
    // A failed lookup gives an empty string.
    return getMac(address, mac) ? mac : std::string();
}

std::string GetMacAddressForAddress(const in6_addr& address) {
    std::string mac;
    return getMac(address, mac) ? mac : std::string();
}

std::string GetMacAddressForInterface(const std::string& ifname) {
    // IFNAMSIZ counts the terminating null. Because ifr is zeroed and at most IFNAMSIZ - 1 bytes
    // are copied, the name stays terminated.
    if (ifname.empty() || ifname.size() >= IFNAMSIZ) {
        return std::string();
    }
    // The datagram socket serves only as a handle for the ioctl and is closed straight after.
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return std::string();
    }
    ifreq ifr{};
    std::memcpy(ifr.ifr_name, ifname.c_str(), ifname.size());
    int rc = ::ioctl(fd, SIOCGIFHWADDR, &ifr);
    ::close(fd);
    if (rc < 0) {
        return std::string();
    }
    const uint8_t* b = reinterpret_cast<const uint8_t*>(ifr.ifr_hwaddr.sa_data);
    // The first six bytes of sa_data are taken, whatever the hardware type.
    return Netlink::formatHardwareAddress(std::vector<uint8_t>(b, b + 6));
}

bool GetV4HostAddresses(std::set<std::pair<Ipv4Addr, unsigned>>& out) {
    // SockAddr is given explicitly, while Raw and Addr are deduced from the member pointer and
    // out.
    return collectHostAddresses<sockaddr_in>(AF_INET, &sockaddr_in::sin_addr, out);
}

bool GetV6HostAddresses(std::set<std::pair<Ipv6Addr, unsigned>>& out) {
    return collectHostAddresses<sockaddr_in6>(AF_INET6, &sockaddr_in6::sin6_addr, out);
}

bool IsV6AddressLocal(const in6_addr* address) {
    if (address == nullptr) {
        return false;
    }
    try {
        IteratorIfaddrs list;
        for (const ifaddrs& entry : list) {
            if (entry.ifa_addr->sa_family != AF_INET6) {
                continue;
            }
            const sockaddr_in6* sin6 = reinterpret_cast<const sockaddr_in6*>(entry.ifa_addr);
            // Only the 16 address bytes are compared; the scope id plays no part.
            if (std::memcmp(&sin6->sin6_addr, address, sizeof(in6_addr)) == 0) {
                return true;
            }
        }
    } catch (const std::runtime_error& e) {
        TLOG(logger, LL_ERROR, e.what());
    }
    return false;
}

// Zeroes every field and reports success.
bool GetVirtualInterfaceInfo(NetworkInterfaceInfo& info) {
    std::memset(info.hardwareAddress, 0, sizeof info.hardwareAddress);
    info.index = 0;
    info.mtu = 0;
    info.flags = 0;
    info.type = 0;
    return true;
}

bool DoesHostResolveToNonTamselAddresses(const char* host, in_addr network, in_addr mask,
                                         bool& wildcard) {
    wildcard = false;
    if (host == nullptr) {
        return false;
    }
    addrinfo hints{};
    hints.ai_family = AF_INET;
    bool anyInside = false;
    bool anyOutside = false;
    // The random label is resolved at most once per call, and only when the first outside answer
    // appears.
    bool labelResolved = false;
    std::set<Ipv4Addr> labelAddresses;
    try {
        IteratorAddrinfo list(withLocalSuffix(host).c_str(), nullptr, &hints);
        for (const addrinfo& ai : list) {
            if (ai.ai_family != AF_INET || ai.ai_addr == nullptr) {
                continue;
            }
            const in_addr a = reinterpret_cast<const sockaddr_in*>(ai.ai_addr)->sin_addr;
            if (inside(a, network, mask)) {
                anyInside = true;
                continue;
            }
            anyOutside = true;
            if (!labelResolved) {
                DoesHostResolveV4(randomLabel(), labelAddresses);
                labelResolved = true;
            }
            if (labelAddresses.count(Ipv4Addr(a, 32)) != 0) {
                wildcard = true;
            }
        }
    } catch (const std::runtime_error& e) {
        TLOG(logger, LL_ERROR, e.what());
        return false;
    }
    // True only when some answer lies outside the network and none lies inside; a name with no
    // IPv4 answers gives false.
    return anyOutside && !anyInside;
}

bool DoesHostHaveLocalConflict(const char* host, in_addr network, in_addr mask) {
    if (host == nullptr) {
        return false;
    }
    addrinfo hints{};
    hints.ai_family = AF_INET;
    try {
        IteratorAddrinfo list(withLocalSuffix(host).c_str(), nullptr, &hints);
        for (const addrinfo& ai : list) {
            if (ai.ai_family != AF_INET || ai.ai_addr == nullptr) {
                continue;
            }
            const in_addr a = reinterpret_cast<const sockaddr_in*>(ai.ai_addr)->sin_addr;
            if (inside(a, network, mask)) {
                continue;
            }
            std::set<std::pair<Ipv4Addr, unsigned>> hostAddresses;
            // The host's addresses are read again for each outside answer.
            GetV4HostAddresses(hostAddresses);
            for (const auto& [local, prefix] : hostAddresses) {
                // The answer and the local address are each made into an Ipv4Addr with the local
                // prefix length; different values mean the answer is not on that local network.
                if (Ipv4Addr(a, prefix) != Ipv4Addr(static_cast<in_addr>(local), prefix)) {
                    continue;
                }
                std::set<Ipv4Addr> labelAddresses;
                DoesHostResolveV4(randomLabel(), labelAddresses);
                // A conflict is reported only when the random label does not resolve to the same
                // address. Otherwise the loop breaks and the next answer is checked.
                if (labelAddresses.count(Ipv4Addr(a, 32)) == 0) {
                    return true;
                }
                break;
            }
        }
    } catch (const std::runtime_error& e) {
        // Resolution errors are logged at debug level only, and the function then returns false.
        TLOG(logger, LL_DEBUG, e.what());
    }
    return false;
}

// Returns -1 without creating any socket. The protection, keepalive and forwarding functions below
// do nothing and report success where they return a value.
int GetProtectedSocket(int) { return -1; }

void ProtectSocket(int) {}

void ProtectSockets(int, fd_set*, fd_set*) {}

bool SetKeepaliveParameters(int) { return true; }

bool enableSystemIpv4Forwarding(bool) { return true; }
