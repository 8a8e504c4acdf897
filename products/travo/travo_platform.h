// What the agent core asks of the host: the default gateway and primary interface, interface
// addresses, link-state changes, and the tunnel and raw interfaces it builds. Tests replace it.
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <memory>
#include <string>

#include "utils/ip_addr.h"

class INetworkInterface;

// Link-state changes of the host's interfaces, watched on the link monitor's thread.
class ILinkWatch {
public:
    enum LinkState { LINK_UNKNOWN = -1, LINK_INACTIVE = 0, LINK_ACTIVE = 1 };

    virtual ~ILinkWatch() = default;
    // Blocks until some link may have changed (> 0), interrupt() was called (0), or the watch
    // failed (< 0). timeoutMs -1 waits without limit.
    virtual int waitForChange(int timeoutMs) = 0;
    // Ends a waitForChange in progress and every later one. Safe from any thread.
    virtual void interrupt() = 0;
    // The link state of the named interface now; LINK_UNKNOWN when it does not exist.
    virtual LinkState linkState(const std::string& ifname) = 0;
};

class ITravoPlatform {
public:
    virtual ~ITravoPlatform() = default;

    // IPv4 default gateway; false (gateway 255.255.255.255) when there is none.
    virtual bool getDefaultGateway(in_addr& gateway) = 0;
    // Name of the primary interface; left unchanged when there is none.
    virtual void findPrimaryInterface(std::string& ifname) = 0;
    // First IPv4 address of the interface (prefix 32); 0.0.0.0 when it has none.
    virtual Ipv4Addr getInterfaceV4Address(const std::string& ifname) = 0;
    // First other active interface with an IPv4 address; false, both unchanged, when none.
    virtual bool findActiveInterface(std::string& ifname, Ipv4Addr& address) = 0;
    // An opened link watch; throws T::Exception when it cannot be opened.
    virtual std::unique_ptr<ILinkWatch> createLinkWatch() = 0;

    // The raw (capture) and tunnel interfaces; throw INetworkInterface::Exception when the
    // interface cannot be set up.
    virtual std::shared_ptr<INetworkInterface> createRawInterface(const std::string& ifName,
                                                                  const Ipv4Addr& localAddress,
                                                                  const Ipv4Addr& defaultGateway,
                                                                  const Ipv4Addr& gatewayAddress,
                                                                  uint16_t gatewayPort) = 0;
    virtual std::shared_ptr<INetworkInterface> createTunInterface(const std::string& name,
                                                                  const Ipv4Addr& address,
                                                                  unsigned prefixLength, unsigned mtu,
                                                                  const std::string& authHost) = 0;
};

// The platform a core takes when it is built: the one set here, or the host's own.
std::shared_ptr<ITravoPlatform> getTravoPlatform();
// Replaces it for cores built afterwards; null restores the host's own.
void setTravoPlatform(std::shared_ptr<ITravoPlatform> platform);
