// Host names, the primary and first active interface, and the IPv6 DNS servers of the host,
// from the kernel name, rtnetlink and the resolver configuration.
#pragma once

#include <cstddef>
#include <string>

#include "utils/ip_addr.h"

namespace Netlink {
class IDumpSource;
}

// The kernel name of our tunnel device, never taken as a physical interface.
extern const char* const kTunnelDeviceName;

bool GetLocalHostName(std::string& name);
bool GetMdnsAdvertisedName(std::string& name);
bool GetComputerName(char* buffer, size_t size);

// The interface of the main-table default route with the lowest metric; ifname is left
// unchanged when there is none.
void findPrimaryInterface(std::string& ifname);
void findPrimaryInterface(std::string& ifname, Netlink::IDumpSource& source);

// Here the service is the primary interface: both outputs get its name.
void findPrimaryService(std::string& name, std::string& serviceId);

// The first interface (in index order) that is up, running, Ethernet, not loopback and not
// our tunnel, and has an IPv4 address. Both outputs unchanged when none qualifies.
bool findActiveInterface(std::string& ifname, Ipv4Addr& address);
bool findActiveInterface(std::string& ifname, Ipv4Addr& address, Netlink::IDumpSource& source);

// Appends " " and each IPv6 name server of the resolver configuration.
void getIPv6PersistentDNSAddresses(std::string& out);
void getIPv6PersistentDNSAddresses(std::string& out, const std::string& resolvConfPath);
