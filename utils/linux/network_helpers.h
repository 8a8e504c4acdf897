// Host network state: interface addresses, default gateway, neighbour and hardware
// addresses, resolver probes, and the fixed socket stubs. Tables come from rtnetlink.
#pragma once

#include <netinet/in.h>
#include <sys/select.h>

#include <set>
#include <string>
#include <utility>

#include "utils/ip_addr.h"
#include "utils/network_interface_info.h"

namespace Netlink {
class IDumpSource;
}

Ipv4Addr GetInterfaceV4Address(std::string ifname);

// The main-table default route with the lowest metric that has a gateway. gateway is
// 255.255.255.255 (IPv6: all zero) unless one is found.
bool GetCurrentDefaultGateway(in_addr& gateway);
bool GetCurrentDefaultGateway(in_addr& gateway, Netlink::IDumpSource& source);
bool GetCurrentDefaultGateway(in6_addr& gateway);
bool GetCurrentDefaultGateway(in6_addr& gateway, Netlink::IDumpSource& source);

// Neighbour-table lookups; mac is "aa:bb:cc:dd:ee:ff". Incomplete and failed entries do not count.
bool getMac(const in_addr& address, std::string& mac);
bool getMac(const in_addr& address, std::string& mac, Netlink::IDumpSource& source);
bool getMac(const in6_addr& address, std::string& mac);
bool getMac(const in6_addr& address, std::string& mac, Netlink::IDumpSource& source);
std::string GetMacAddressForAddress(const in_addr& address);
std::string GetMacAddressForAddress(const in6_addr& address);

// SIOCGIFHWADDR of the interface; empty on any failure.
std::string GetMacAddressForInterface(const std::string& ifname);

bool GetV4HostAddresses(std::set<std::pair<Ipv4Addr, unsigned>>& out);
bool GetV6HostAddresses(std::set<std::pair<Ipv6Addr, unsigned>>& out);
bool IsV6AddressLocal(const in6_addr* address);

// No virtual adapter here: clears the hardware address and numeric fields, returns true.
bool GetVirtualInterfaceInfo(NetworkInterfaceInfo& info);

bool DoesHostResolveToNonTamselAddresses(const char* host, in_addr network, in_addr mask,
                                         bool& wildcard);
bool DoesHostHaveLocalConflict(const char* host, in_addr network, in_addr mask);

// Fixed stubs on this platform.
int GetProtectedSocket(int socket);
void ProtectSocket(int socket);
void ProtectSockets(int maxfd, fd_set* readSet, fd_set* writeSet);
bool SetKeepaliveParameters(int socket);
bool enableSystemIpv4Forwarding(bool enable);
