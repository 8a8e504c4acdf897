// Interface bring-up and tear-down of the core, and its link-monitor entry points.
#include <bitset>
#include <chrono>

#include "products/travo/flow_info.h"
#include "products/travo/datapath_connectivity_thread.h"
#include "products/travo/flow_keepalive_thread.h"
#include "products/travo/flow_meta_resend_thread.h"
#include "products/travo/t_travo.h"
#include "routemgr/iroute_manager.h"
#include "utils/log.h"

static LogSource logger("t_travo", nullptr);

namespace {

const char* const kTunnelInterfaceName = "Skyvane Exchange Client";
const unsigned kTunnelPrefixLength = 31;

// These are the results bring-up returns to its caller: done is -1, retry is -2 and failed is 0.
enum BringUpResult : int32_t { BRING_UP_DONE = -1, BRING_UP_RETRY = -2, BRING_UP_FAILED = 0 };

// Makes one interface through the platform. True when made; otherwise the failure is logged
// under the interface's name and failure holds the bring-up result.
template <class Create>
bool createInterface(const char* name, std::shared_ptr<INetworkInterface>& out, int32_t& failure, Create create) {
    // An INetworkInterface::Exception means setup itself failed, giving BRING_UP_FAILED; any other
    // exception, or a null result, gives BRING_UP_RETRY. Exceptions of any other type propagate to
    // initializeRoutesAndInterface.
    try {
        out = create();
    } catch (const INetworkInterface::Exception& e) {
        TLOG(logger, LL_ERROR, "Exception creating " << name << " interface");
        TLOG(logger, LL_DEBUG, e.toString());
        failure = BRING_UP_FAILED;
        return false;
    } catch (const std::exception& e) {
        TLOG(logger, LL_ERROR, "Unknown Exception creating " << name << " interface");
        TLOG(logger, LL_ERROR, e.what());
        failure = BRING_UP_RETRY;
        return false;
    }
    if (!out) {
        TLOG(logger, LL_ERROR, "Unknown Exception creating " << name << " interface");
        failure = BRING_UP_RETRY;
        return false;
    }
    return true;
}

}  // namespace

// Wraps bring-up so that nothing thrown escapes. Any exception that reaches this point, including
// T::Exception from the platform or a route manager, becomes BRING_UP_RETRY.
int32_t tTravo::initializeRoutesAndInterface() {
    try {
        return bringUpInterfaces();
    } catch (const T::Exception& e) {
        TLOG(logger, LL_ERROR, "interface bring-up failed: " << e.toString());
    } catch (const std::exception& e) {
        TLOG(logger, LL_ERROR, "interface bring-up failed: " << e.what());
    } catch (...) {
        TLOG(logger, LL_ERROR, "interface bring-up failed");
    }
    return BRING_UP_RETRY;
}

// The order is: configuration, gateway, primary interface and its address, raw interface, tunnel
// interface sized from the raw MTU, routes, monitor, worker threads, and finally interface start.
// Interfaces that already exist are reused rather than rebuilt.
int32_t tTravo::bringUpInterfaces() {
    const std::shared_ptr<const KelvoConfig> config = getAgentConfig();
    gatewayPort = config->kvsg_port;
    gatewayAddress = Ipv4Addr(config->kvsg_ip);
    tunnelAddress = Ipv4Addr(config->tunnel_ip);
    authHost = config->auth_host;

    in_addr gateway{};
    if (!platform->getDefaultGateway(gateway) || gateway.s_addr == INADDR_BROADCAST) {
        TLOG(logger, LL_ERROR, "Detection of default gateway failed");
        return BRING_UP_RETRY;
    }
    defaultGateway = Ipv4Addr(gateway, 32);
    // The name is left unchanged when there is no primary interface, so primaryInterface may keep
    // its value from an earlier bring-up.
    platform->findPrimaryInterface(primaryInterface);
    TLOG(logger, LL_NOTICE, "Default Gateway: " << primaryInterface << "/" << defaultGateway);

    physicalAddress = platform->getInterfaceV4Address(primaryInterface);
    TLOG(logger, LL_NOTICE, "Default Interface Addr : " << physicalAddress);
    // When the primary address equals the tunnel address, another active interface with an IPv4
    // address replaces both the name and the address; if there is none, bring-up is retried.
    if (physicalAddress == tunnelAddress && !platform->findActiveInterface(primaryInterface, physicalAddress)) {
        TLOG(logger, LL_ERROR, "Could not find a valid Primary/Active Interface");
        return BRING_UP_RETRY;
    }
    if (physicalAddress == 0u) {
        TLOG(logger, LL_ERROR, "Primary Interface does not have a valid IP address");
        return BRING_UP_RETRY;
    }
    TLOG(logger, LL_NOTICE, "KELVO IP : " << gatewayAddress);

    int32_t failure = BRING_UP_RETRY;
    if (!rawInterface) {
        auto makeRaw = [&] {
            return platform->createRawInterface(primaryInterface, physicalAddress, defaultGateway, gatewayAddress,
                                                gatewayPort);
        };
        if (!createInterface("RAW/PCAP", rawInterface, failure, makeRaw)) return failure;
    }
    TLOG(logger, LL_DEBUG, "RawNetworkInterface created. registerPacketHandler");
    // The handler is registered on every bring-up, including for a raw interface that was reused.
    rawInterface->registerPacketHandler(static_cast<INetworkInterface::PacketHandler>(&tTravo::rawPacketHandler), this);

    TLOG(logger, LL_DEBUG, "calling TunNetworkInterface");
    const unsigned mtu = rawInterface->getMTUSize();
    // A tunnel kept by disable(rawOnly) is reused here, and only its MTU is updated to match the
    // new raw interface.
    if (!tunInterface) {
        auto makeTun = [&] {
            return platform->createTunInterface(kTunnelInterfaceName, tunnelAddress, kTunnelPrefixLength, mtu, authHost);
        };
        if (!createInterface("TUN", tunInterface, failure, makeTun)) return failure;
    } else {
        tunInterface->setMTUSize(mtu);
    }
    tunInterface->registerPacketHandler(static_cast<INetworkInterface::PacketHandler>(&tTravo::tunPacketHandler), this);
    tunInterface->registerFailureHandler(&tTravo::tunInterfaceFailed, this);
    tunInterface->registerBatchHandler(&tTravo::tunBatchHandler, this);

    if (routeManager) {
        // Routes are configured once. On failure, clear(false) removes whatever was applied and
        // routesApplied stays false, so the next bring-up calls configure again instead of
        // refresh.
        if (!routesApplied) {
            TLOG(logger, LL_INFO, "route config not yet applied; applying");
            routesApplied = routeManager->configure(*config, true);
            if (!routesApplied) routeManager->clear(false);
        } else {
            TLOG(logger, LL_INFO, "refreshing routes");
            routeManager->refresh();
        }
    }

    networkIntfMonitor.startObserving(this);
    TLOG(logger, LL_INFO, "Creating TRAVO Interface : " << tunInterface->getName());

    // Each worker gets its handler registered before it starts, and all workers start only after
    // both interfaces exist with their handlers in place.
    startKeyPool();
    flowThread->start();
    keepaliveThread->registerFlowKeepaliveHandler(&tTravo::flowKeepaliveHandler, this);
    TLOG(logger, LL_DEBUG, "registerFlowKeepaliveHandler completed");
    keepaliveThread->start();
    metaResendThread->registerflowMetaResendHandler(&tTravo::flowMetaResendHandler, this);
    TLOG(logger, LL_DEBUG, "registerFlowMetaResendsHandler completed");
    metaResendThread->start();
    datapathThread->registerdatapathConnectivityCheckHandler(&tTravo::datapathConnectivityCheckHandler, this);
    TLOG(logger, LL_DEBUG, "datapathConnectivityCheckHandler completed");
    // The minute without ingress counts from here, on a fresh data path.
    lastIngressTime.store(datapathClock ? datapathClock() : flowClockMs());
    datapathThread->start();

    // The interfaces start last, so packets arrive only once the threads and handlers are ready.
    rawInterface->start();
    tunInterface->start();
    TLOG(logger, LL_DEBUG, "network ifaces started");
    return BRING_UP_DONE;
}

// Setting everything also flushes the flows. Setting rawOnly keeps the stopped tunnel object for
// reuse by the next bring-up, while the raw interface is always released.
void tTravo::disable(bool everything, bool rawOnly) {
    TLOG(logger, LL_INFO, "disable everything : " << (everything ? 1 : 0) << " raw_only : " << (rawOnly ? 1 : 0));
    stopNetworkIntfMonitor();
    if (flowThread && flowThread->isRunning()) {
        TLOG(logger, LL_INFO, "stop: Calling flow thread stop");
        flowThread->stop();
    }
    stopKeyPool();
    if (keepaliveThread && keepaliveThread->isRunning()) {
        TLOG(logger, LL_INFO, "stop: Calling keepalive thread stop");
        keepaliveThread->stop();
    }
    if (metaResendThread && metaResendThread->isRunning()) {
        TLOG(logger, LL_INFO, "stop: Calling meta resend thread stop");
        metaResendThread->stop();
    }
    if (datapathThread && datapathThread->isRunning()) {
        TLOG(logger, LL_INFO, "stop: Calling datapath connectivity thread stop");
        datapathThread->stop();
    }
    if (everything && flowThread) {
        TLOG(logger, LL_INFO, "Flushing flows");
        flowThread->flushFlows();
    }
    if (routeManager) {
        TLOG(logger, LL_INFO, "Cleaning up routes");
        routeManager->clear(true);
        routeManager->clearStoredRoutes(nullptr);
        // Cleared so the next bring-up configures the routes anew.
        routesApplied = false;
    }
    // Both are stopped before either is released: each one's worker may write to the other.
    if (tunInterface) {
        TLOG(logger, LL_INFO, "stop: Calling client/tun iface stop");
        tunInterface->stop();
    }
    if (rawInterface) {
        TLOG(logger, LL_INFO, "stop: Calling raw/pcap iface stop");
        rawInterface->stop();
    }
    // The relay is stopped after both interfaces have stopped and before they are released.
    stopDnsBypassRelay();
    if (tunInterface && !rawOnly) {
        TLOG(logger, LL_INFO, "deleting interface tun");
        tunInterface.reset();
    }
    if (rawInterface) {
        TLOG(logger, LL_INFO, "deleting interface raw");
        rawInterface.reset();
    }
}

// Joined once the tunnel reader has stopped, so no query can make a new one meanwhile.
void tTravo::stopDnsBypassRelay() {
    // The same mutex serialises this reset against the relay's creation.
    std::lock_guard<std::mutex> lock(dnsBypassMutex);
    if (!dnsBypassRelay) return;
    TLOG(logger, LL_INFO, "stop: Calling DNS bypass relay stop");
    dnsBypassRelay.reset();
}

bool tTravo::installationOK() { return true; }

// Registered as the tunnel's failure handler; every tunnel failure forces a repair of the core.
void tTravo::tunInterfaceFailed(void* context) {
    auto* core = static_cast<tTravo*>(context);
    if (core == nullptr) return;
    TLOG(logger, LL_ERROR, "TUN interface failed, forcing tunnel repair!");
    core->repair();
}

bool tTravo::networkInterfaceNotActive() {
    stopNetworkIntfMonitor();
    StateSet from;
    from.set(GATEWAY_INACTIVE);
    from.set(GATEWAY_ACTIVE);
    // Only a gateway that is inactive or active is moved to repairing, with no delay; the
    // transition's result is returned.
    return stateManager->unpause_transition(from, GATEWAY_REPAIRING, std::chrono::milliseconds(0));
}

void tTravo::stopNetworkIntfMonitor() { networkIntfMonitor.stopObserving(); }
