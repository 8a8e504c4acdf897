/*
 * Supplies the host implementation of the platform interface, plus a process-wide switch that lets
 * another implementation take its place. getTravoPlatform returns the override stored by
 * setTravoPlatform when there is one; otherwise it returns a new host platform on every call. Both
 * functions take the same mutex, so a set and a get never interleave. The host platform forwards
 * gateway and interface queries to the network helper functions, builds raw and tunnel interfaces
 * directly, and hands out a link watch backed by an rtnetlink monitor. A caller waits on the watch
 * for a change and then asks for an interface's state, which comes from a fresh link dump rather
 * than from the events.
 */
#include "products/travo/travo_platform.h"

#include <linux/rtnetlink.h>

#include <mutex>
#include <vector>

#include "products/travo/inetwork_interface.h"
#include "products/travo/linux/raw_network_interface.h"
#include "products/travo/linux/tun_network_interface.h"
#include "utils/linux/netlink_socket.h"
#include "utils/linux/network_helpers.h"
#include "utils/linux/network_helpers_linux.h"

namespace {

// Link changes from rtnetlink (RTMGRP_LINK); the state is read from a fresh link dump.
class NetlinkLinkWatch : public ILinkWatch {
public:
    // Opening in the constructor means every watch returned by createLinkWatch is already open;
    // when opening fails, the thrown exception carries the errno from that attempt.
    NetlinkLinkWatch() {
        if (!monitor_.open(RTMGRP_LINK)) {
            T_THROW(T::Exception, errno, "cannot open the link monitor socket");
        }
    }

    int waitForChange(int timeoutMs) override {
        std::vector<Netlink::Event> events;
        // The events themselves are discarded; only the count and the interrupted flag decide the
        // result.
        int n = monitor_.wait(events, timeoutMs);
        if (n < 0) return -1;
        // This is checked before the count, so an interrupt reports 0 even when events arrived in
        // the same wait.
        if (monitor_.interrupted()) return 0;
        return n > 0 ? 1 : 0;
    }

    void interrupt() override { monitor_.interrupt(); }

    // Each call runs a full link dump, so the answer reflects the state at call time, whatever
    // events woke the waiter.
    LinkState linkState(const std::string& ifname) override {
        Netlink::DefaultDumpSource source;
        std::vector<Netlink::Link> links;
        // A failed dump yields LINK_UNKNOWN, the same answer as a missing interface, so a caller
        // cannot tell the two apart.
        if (!Netlink::dumpLinks(source, links)) return LINK_UNKNOWN;
        for (const Netlink::Link& link : links) {
            if (link.name == ifname) {
                // Both flags are required: an interface that is up but not running reports
                // LINK_INACTIVE.
                return link.isUp() && link.isRunning() ? LINK_ACTIVE : LINK_INACTIVE;
            }
        }
        return LINK_UNKNOWN;
    }

private:
    Netlink::EventMonitor monitor_;
};

class HostTravoPlatform : public ITravoPlatform {
public:
    bool getDefaultGateway(in_addr& gateway) override { return GetCurrentDefaultGateway(gateway); }
    void findPrimaryInterface(std::string& ifname) override { ::findPrimaryInterface(ifname); }
    Ipv4Addr getInterfaceV4Address(const std::string& ifname) override { return GetInterfaceV4Address(ifname); }
    bool findActiveInterface(std::string& ifname, Ipv4Addr& address) override {
        return ::findActiveInterface(ifname, address);
    }
    std::unique_ptr<ILinkWatch> createLinkWatch() override { return std::make_unique<NetlinkLinkWatch>(); }

    std::shared_ptr<INetworkInterface> createRawInterface(const std::string& ifName, const Ipv4Addr& localAddress,
                                                          const Ipv4Addr& defaultGateway,
                                                          const Ipv4Addr& gatewayAddress,
                                                          uint16_t gatewayPort) override {
        // The raw interface always gets the system pcap layer and this host's capture selection,
        // so a test that needs other ones must replace the whole platform.
        return std::make_shared<RawNetworkInterface>(ifName, localAddress, defaultGateway, gatewayAddress,
                                                     gatewayPort, systemPcapLayer(),
                                                     RawNetworkInterface::capturesForThisHost());
    }
    std::shared_ptr<INetworkInterface> createTunInterface(const std::string& name, const Ipv4Addr& address,
                                                          unsigned prefixLength, unsigned mtu,
                                                          const std::string& authHost) override {
        return std::make_shared<TunNetworkInterface>(name, address, prefixLength, mtu, authHost);
    }
};

// Guards platformOverride for both getTravoPlatform and setTravoPlatform.
std::mutex platformMutex;
std::shared_ptr<ITravoPlatform> platformOverride;

}  // namespace

std::shared_ptr<ITravoPlatform> getTravoPlatform() {
    std::lock_guard<std::mutex> guard(platformMutex);
    if (platformOverride) return platformOverride;
    // The host platform has no fields, so a separate instance per call shares nothing between
    // cores.
    return std::make_shared<HostTravoPlatform>();
}

void setTravoPlatform(std::shared_ptr<ITravoPlatform> platform) {
    std::lock_guard<std::mutex> guard(platformMutex);
    platformOverride = std::move(platform);
}
