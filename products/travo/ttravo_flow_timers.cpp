// The periodic flow work of the agent core: metadata re-sends for unacknowledged UDP flows,
// keep-alives for idle flows, and the data-path check that gives up a silent gateway.
#include <chrono>
#include <vector>

#include "products/travo/datapath_probe.h"
#include "products/travo/flow_info.h"
#include "products/travo/t_travo.h"
#include "products/travo/ttravo_datapath.h"
#include "utils/log.h"

static LogSource logger("t_travo", nullptr);

namespace {
// Past 10000 ms without ingress, every check sends a probe; past kGiveUpAfterMs (60000 ms), the
// check also marks the data path unhealthy and disconnects.
constexpr int64_t kProbeAfterMs = 10000;
constexpr int64_t kGiveUpAfterMs = 60000;
} // namespace

// These static trampolines let the timer threads, which call back with a void* context, reach the
// core; a null context does nothing.
void tTravo::flowMetaResendHandler(void* context) {
    if (context != nullptr)
        static_cast<tTravo*>(context)->processFlowMetaResend();
}

void tTravo::flowKeepaliveHandler(void* context) {
    if (context != nullptr)
        static_cast<tTravo*>(context)->processFlowKeepalives();
}

void tTravo::datapathConnectivityCheckHandler(void* context) {
    if (context != nullptr)
        static_cast<tTravo*>(context)->processDatapathConnectivityCheck();
}

// Asks the flow thread for the UDP flows whose metadata is due again and sends each one as a
// numbered metadata packet.
void tTravo::processFlowMetaResend() {
    TLOG(logger, LL_DEBUG, "Checking for any UDP Flows that need to be resent");
    // Without a flow thread, either before bring-up or after teardown, there is nothing to check.
    if (!flowThread)
        return;
    std::vector<FlowInfo> due;
    flowThread->getResend(due);
    for (const FlowInfo& flow : due) {
        TLOG(logger, LL_INFO, "Resending Metadata for NATed port: " << flow.natPort);
        MetadataDraft draft;
        // A flow whose draft cannot be built is skipped in this round; the next round can pick it
        // up only if the flow thread reports it again.
        if (!draftMetadata(flow, draft))
            continue;
        sendNumberedMetadataPacket(flow.natPort, std::move(draft));
        TLOG(logger, LL_DEBUG, "Metadata packet has been resent for UDP Flow:" << flow.natPort);
    }
}

void tTravo::processFlowKeepalives() {
    TLOG(logger, LL_DEBUG, "Checking for any Idled Flows");
    // Same guard as for resends: with no flow thread, no flow can be idle.
    if (!flowThread)
        return;
    std::vector<FlowInfo> due;
    flowThread->getIdled(due);
    for (const FlowInfo& flow : due) {
        TLOG(logger, LL_DEBUG, "Sending KeepAlive Metadata for NATed port: " << flow.natPort);
        std::vector<uint8_t> block;
        generateKeepAliveMetadata(flow, block);
        // An empty block means no keep-alive could be generated for this flow, so nothing is sent
        // for it.
        if (block.empty())
            continue;
        sendMetadataPacket(flow.natPort, block);
        TLOG(logger, LL_DEBUG, "KeepAlive Metadata packet has been sent for Flow:" << flow.natPort);
    }
}

void tTravo::processDatapathConnectivityCheck() {
    // The elapsed time is measured on the data-path clock, the same clock bring-up uses to stamp
    // lastIngressTime. Example: last 5000 and now 17000 give an elapsed time of 12000, so a probe
    // is sent but the path stays healthy; at now 70000 the elapsed time is 65000, which also
    // triggers onDisconnect.
    const int64_t last = lastIngressTime.load();
    const int64_t elapsed = TravoDatapath::now(*this) - last;
    // The local shared_ptr keeps the interface alive while its counters are read, even if another
    // thread resets rawInterface meanwhile.
    std::shared_ptr<INetworkInterface> raw = rawInterface;
    // The age comes from the boot clock; the line shows the ingress time on the wall clock.
    const int64_t lastWallMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::system_clock::now().time_since_epoch())
                                   .count() -
                               elapsed;
    TLOG(logger, LL_NOTICE, "Checking for data path connection time : "
                                << lastWallMs << " rx bytes : " << (raw ? raw->getRxBytes() : 0) << " packets : "
                                << (raw ? raw->getRxPackets() : 0) << " tx bytes : " << (raw ? raw->getTxBytes() : 0)
                                << " packets : " << (raw ? raw->getTxPackets() : 0));
    // The flag is reset to healthy on every check, so only this check's elapsed time decides
    // whether to disconnect.
    datapathHealthy.store(true);
    if (elapsed > kProbeAfterMs) {
        TLOG(logger, LL_NOTICE, "No datapath ingress packet for the defined period :" << elapsed << " milliseconds");
        // A probe set on the core (for tests) replaces DatapathProbe::send.
        if (datapathProbe)
            datapathProbe();
        else
            DatapathProbe::send();
        if (elapsed > kGiveUpAfterMs)
            datapathHealthy.store(false);
    }
    if (datapathHealthy.load())
        return;
    TLOG(logger, LL_ERROR, "Transitioning to IDLED state due to lost connectivity for : " << elapsed
                                                                                          << " milliseconds");
    // This is reached only when the elapsed time exceeded 60000 ms, and a probe has already been
    // sent in this same check.
    onDisconnect();
}
