/*
 * Turns an address, prefix, MTU and authorisation host into tunnel settings and hands them to the
 * running provider, then moves packets between that provider's packet flow and the rest of the
 * data path. start() launches run(). run() waits for a provider and then starts one read on each
 * queue of the flow. Each QueueReader completion delivers its batch through deliverBatch() and
 * starts that queue's next read itself. The destructor and stop() coordinate with those
 * completions through the shared ReadState: its mutex, the open flag, the count of deliveries in
 * progress, the per-queue reading flags and readEnded.
 */
#include "products/travo/linux/tun_network_interface.h"

#include <chrono>
#include <cstring>
#include <set>

#include "platform/linux/SkyvaneExtension/packet_tunnel_provider.h"
#include "utils/log.h"
#include "utils/network_helpers.h"

static LogSource logger("TunNetworkInterface", nullptr);

namespace {
constexpr uint16_t kEtherTypeIPv4 = 0x0800;
constexpr uint16_t kEtherTypeIPv6 = 0x86DD;
constexpr size_t kHeader = IPacket::kEthernetHeaderLength;
}  // namespace

// Throws when createTunInterface() fails, which happens only when no provider is running; the
// owner is set first, so any completion that comes later can reach this object.
TunNetworkInterface::TunNetworkInterface(const std::string& name, const Ipv4Addr& address,
                                         unsigned int prefixLength, const uint32_t mtu, const std::string& authHost)
    : name_(name), address_(address), prefixLength_(prefixLength), mtu_(mtu), authHost_(authHost),
      state_(std::make_shared<ReadState>()) {
    state_->owner = this;
    if (!createTunInterface(address_, prefixLength_)) {
        T_THROW(INetworkInterface::Exception, "Could not create interface!");
    }
}

// Uses a zero address, prefix and MTU and no authorisation host, but it still applies the
// settings, so it also throws when no provider runs.
TunNetworkInterface::TunNetworkInterface(const std::string& name)
    : TunNetworkInterface(name, Ipv4Addr(0u, 0), 0, 0, std::string()) {}

TunNetworkInterface::~TunNetworkInterface() {
    TLOG(logger, LL_DEBUG, "~TunNetworkInterface");
    stop();
    // A completion still on its way finds the state closed and delivers nothing.
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->open = false;
    // Completions hold their own shared_ptr to the state, so the state outlives this object; the
    // null owner keeps them from calling into it.
    state_->owner = nullptr;
}

// The subnet mask is an all-ones address cut by Ipv4Addr::mask to the prefix length. The default
// route sends everything through the tunnel, IPv6 is off and DNS is fixed.
TunnelNetworkSettings TunNetworkInterface::buildSettings(const Ipv4Addr& address, unsigned int prefixLength,
                                                         uint32_t mtu, const std::string& authHost) {
    const std::string addressText = address.to_string(true);
    TunnelNetworkSettings settings(addressText);
    Ipv4Addr mask(std::string("255.255.255.255"));
    mask.mask(static_cast<int>(prefixLength));
    TunnelIPv4Settings v4;
    v4.addresses = {addressText};
    v4.subnetMasks = {mask.to_string(false)};
    v4.includedRoutes = {TunnelIPv4Route::defaultRoute()};
    std::set<Ipv4Addr> resolved;
    // When the host is empty or does not resolve, no routes are excluded and the authorisation
    // traffic also goes through the tunnel.
    if (!authHost.empty() && DoesHostResolveV4(authHost, resolved)) {
        std::vector<TunnelIPv4Route> excluded;
        for (const Ipv4Addr& a : resolved) {
            TLOG(logger, LL_ERROR, "Configuring IPv4 Exclude route for Kelvo Auth : " << a.to_string(true));
            // Each resolved address is excluded as a single host with a /32 mask, so only that
            // address bypasses the tunnel.
            excluded.push_back({a.to_string(false), Ipv4Addr::prefix_to_mask(32).to_string(false)});
        }
        v4.excludedRoutes = excluded;
    }
    settings.ipv4Settings = v4;
    settings.hasIPv6Settings = false;
    settings.dnsSettings = TunnelDNSSettings{{"8.8.4.4"}, {}};
    settings.mtu = mtu;
    return settings;
}

// Returning true only means the settings were handed over; whether they applied is known later, in
// the completion.
bool TunNetworkInterface::createTunInterface(const IpAddr& address, unsigned int prefixLength) {
    TLOG(logger, LL_ERROR, "creating tun interface : " << name_);
    PacketTunnelProvider* provider = ptp.load();
    if (provider == nullptr) {
        TLOG(logger, LL_ERROR, "createTunInterface: ptp is nil");
        return false;
    }
    const std::string addressText = address.to_string(true);
    TLOG(logger, LL_ERROR, "setting remote tunnel address to " << addressText << " mask : " << prefixLength);
    Ipv4Addr v4(addressText);
    auto settings = std::make_shared<TunnelNetworkSettings>(
        buildSettings(v4, prefixLength, mtu_.load(), authHost_));
    TLOG(logger, LL_ERROR, "IPv4 utun address: " << addressText << " mask: "
                                                 << settings->ipv4Settings->subnetMasks.front());
    TLOG(logger, LL_ERROR, "IPv4 default utun address: " << settings->tunnelRemoteAddress);
    TLOG(logger, LL_INFO, "no IPv6 utun address assigned");
    // This is read now and captured by value, because the completion runs later and may see a
    // different primary interface.
    const bool wifi = provider->isPrimaryInterfaceWiFi();
    TLOG(logger, LL_INFO, "ptp setReasserting:NO");
    provider->setReasserting(false);
    TLOG(logger, LL_INFO, "ptp setTunnelNetworkSettings:");
    // The completion reloads the global provider rather than using `provider`, which may have gone
    // by then. On error the tunnel is cancelled, and on success off Wi-Fi the Wi-Fi internet check
    // starts.
    provider->setTunnelNetworkSettings(settings, [wifi](const std::optional<ProviderError>& error) {
        TLOG(logger, LL_INFO, "ptp setTunnelNetworkSettings:completionHandler");
        PacketTunnelProvider* p = ptp.load();
        if (error) {
            TLOG(logger, LL_ERROR, "unable to set virtual interface tunnel/network settings");
            if (p) p->cancelTunnelWithError(error);
            return;
        }
        TLOG(logger, LL_INFO, "set virtual interface tunnel/network settings successfully");
        if (!wifi && p) p->startWiFiInternetChecking();
    });
    return true;
}

// Raw handlers are ignored: this interface delivers only IPacket objects.
void TunNetworkInterface::registerPacketHandler(RawPacketHandler, void*) {}

void TunNetworkInterface::registerPacketHandler(PacketHandler handler, void* context) {
    // The context is stored before the handler, and deliverBatch() loads the handler before the
    // context, so a reader that sees the new handler also sees its context.
    context_.store(context);
    handler_.store(handler);
}

void TunNetworkInterface::registerBatchHandler(BatchHandler handler, void* context) {
    batchContext_.store(context);
    batchHandler_.store(handler);
}

void TunNetworkInterface::registerFailureHandler(FailureHandler handler, void* context) {
    failureContext_.store(context);
    failureHandler_.store(handler);
}

// Returns false when the thread already runs. The state is reopened and readEnded cleared before
// the thread starts, so the first completions deliver and run() does not wake on an old end.
bool TunNetworkInterface::start() {
    if (isRunning()) return false;
    {
        std::lock_guard<std::mutex> lock(state_->mutex);
        state_->open = true;
        state_->readEnded = false;
    }
    stopping_.store(false);
    startThread();
    interfaceRunning_.store(true);
    return true;
}

bool TunNetworkInterface::stop() {
    if (!isRunning()) return false;
    TLOG(logger, LL_DEBUG, "stop: Waiting for thread to exit...");
    stopping_.store(true);
    // This wakes run() from its 200 or 250 ms waits, so stopThread() does not wait out a timer.
    state_->cond.notify_all();
    stopThread();
    {
        // No delivery after stop: close the state and wait out one in progress.
        std::unique_lock<std::mutex> lock(state_->mutex);
        state_->open = false;
        // deliverBatch() runs outside the mutex, so a handler may still be in progress; after this
        // wait, no handler call for this interface remains.
        state_->cond.wait(lock, [this] { return state_->delivering == 0; });
    }
    // The read of this interface must not hold the flow for the next one.
    if (PacketTunnelProvider* p = ptp.load()) {
        if (auto flow = p->packetFlow()) flow->cancelPendingRead();
    }
    interfaceRunning_.store(false);
    if (PacketTunnelProvider* p = ptp.load()) p->setReasserting(true);
    return true;
}

// Does nothing without a provider; otherwise the whole settings are rebuilt and applied again with
// the new MTU.
void TunNetworkInterface::setMTUSize(unsigned int mtu) {
    if (ptp.load() == nullptr) return;
    TLOG(logger, LL_NOTICE, "Setting MTU to " << mtu);
    mtu_.store(mtu);
    createTunInterface(address_, prefixLength_);
}

// Returns 0 for no provider, a null packet, a frame of header only, a type other than IPv4 or
// IPv6, or a refused write. On success it returns the whole frame size, while the tx counters take
// only the L3 bytes: for a 1514-byte frame, 1500 bytes are written and counted and 1514 is
// returned.
int TunNetworkInterface::write(std::shared_ptr<IPacket> packet) const {
    PacketTunnelProvider* provider = ptp.load();
    if (provider == nullptr || !packet) return 0;
    const size_t size = packet->getSize();
    if (size <= kHeader) return 0;
    int protocol;
    switch (packet->getType()) {
        case IPacket::TYPE_IPV6: protocol = kPacketFlowProtocolIPv6; break;
        case IPacket::TYPE_IPV4: protocol = kPacketFlowProtocolIPv4; break;
        default: return 0;
    }
    uint8_t* raw = packet->getRawPacket();
    uint8_t* l3 = packet->getL3HeaderStart();
    // An L3 start that is missing or outside the frame falls back to the byte right after the
    // 14-byte Ethernet header.
    if (l3 == nullptr || l3 < raw + kHeader || l3 >= raw + size) l3 = raw + kHeader;
    const size_t length = static_cast<size_t>((raw + size) - l3);
    std::shared_ptr<IPacketFlow> flow = provider->packetFlow();
    if (!flow || !flow->writePacket(l3, length, protocol)) return 0;
    txBytes_.fetch_add(length);
    txPackets_.fetch_add(1);
    TLOG(logger, LL_DEBUG, "wrote tun packet " << length << "/" << size);
    return static_cast<int>(size);
}

void TunNetworkInterface::QueueReader::operator()(std::vector<std::vector<uint8_t>>& packets,
                                                 std::vector<int>& protocols) const {
    // The owner is taken and `delivering` counted under the lock, and the delivery itself runs
    // unlocked, so a slow handler does not block stop() or other queues.
    TunNetworkInterface* owner = nullptr;
    {
        std::lock_guard<std::mutex> lock(state->mutex);
        if (state->open && state->owner != nullptr) {
            owner = state->owner;
            ++state->delivering;
        }
    }
    if (owner != nullptr) owner->deliverBatch(packets, protocols);
    std::lock_guard<std::mutex> lock(state->mutex);
    if (owner != nullptr) --state->delivering;
    // The next read starts here, under the lock stop() closes the state with, so stop's cancel
    // always finds it. An empty batch (cancelled, closed, lost) leaves the restart to run().
    bool again = owner != nullptr && state->open && !packets.empty();
    if (again) {
        std::shared_ptr<IPacketFlow> f = flow.lock();
        again = f && f->readPackets(queue, *this);
    }
    if (!again) {
        // The bounds check guards a queue index beyond the flags run() sized.
        if (queue < state->reading.size()) state->reading[queue] = false;
        state->readEnded = true;
    }
    // Only run() and stop() wait here: wake them for an ended read or a closed state.
    if (!again || !state->open) state->cond.notify_all();
}

// Polls every 200 ms until a provider exists. Each pass then starts a read on every queue with
// none outstanding and sleeps up to 250 ms, or until a completion reports that its reads ended.
void TunNetworkInterface::run() {
    std::shared_ptr<ReadState> state = state_;
    // The provider may not be running yet.
    while (isRunning() && !stopping_.load() && ptp.load() == nullptr) {
        std::unique_lock<std::mutex> lock(state->mutex);
        state->cond.wait_for(lock, std::chrono::milliseconds(200), [this] { return stopping_.load(); });
    }
    bool failureReported = false;
    while (isRunning() && !stopping_.load()) {
        PacketTunnelProvider* provider = ptp.load();
        std::shared_ptr<IPacketFlow> flow = provider ? provider->packetFlow() : nullptr;
        bool refused = !flow;
        if (flow) {
            const size_t queues = flow->queueCount();
            for (size_t q = 0; q < queues; ++q) {
                {
                    std::lock_guard<std::mutex> lock(state->mutex);
                    // Growing the vector keeps the flags of queues already reading when the flow
                    // reports more queues.
                    if (state->reading.size() < queues) state->reading.resize(queues, false);
                    if (state->reading[q]) continue;
                    state->reading[q] = true;
                }
                if (!flow->readPackets(q, QueueReader{state, flow, q})) {
                    refused = true;
                    std::lock_guard<std::mutex> lock(state->mutex);
                    state->reading[q] = false;
                }
            }
        }
        // A lost device is reported at most once per run(), since failureReported is never cleared
        // inside the loop.
        if (refused && flow && flow->lost() && !failureReported) {
            // The device has gone: only the core's repair can bring the tunnel back.
            failureReported = true;
            TLOG(logger, LL_ERROR, "tunnel device lost; interface failed");
            FailureHandler failed = failureHandler_.load();
            if (failed != nullptr) failed(failureContext_.load());
        }
        std::unique_lock<std::mutex> lock(state->mutex);
        // No flow, or another read still holds a queue: look again shortly; else when a queue's
        // reads stop.
        state->cond.wait_for(lock, std::chrono::milliseconds(250),
                             [&] { return stopping_.load() || (!refused && state->readEnded); });
        // Cleared so that the next pass's wait does not return at once on the same end.
        state->readEnded = false;
    }
}

// The batch handler brackets the batch with true and false, even when every packet in it is
// skipped.
void TunNetworkInterface::deliverBatch(std::vector<std::vector<uint8_t>>& packets, std::vector<int>& protocols) {
    PacketHandler handler = handler_.load();
    void* context = context_.load();
    BatchHandler batch = batchHandler_.load();
    void* batchContext = batchContext_.load();
    if (batch != nullptr) batch(true, batchContext);
    for (size_t i = 0; i < packets.size(); ++i) {
        const std::vector<uint8_t>& bytes = packets[i];
        const size_t length = bytes.size();
        if (length != 0 && length <= kMaxTunPacket) {
            // Each packet is copied into a 2048-byte Packet after 14 bytes of headroom, and a
            // zeroed Ethernet header is pushed in front. The EtherType is set from the protocol
            // (bytes 12 and 13 become 0x08 0x00 for IPv4) and left 0 for an unknown protocol.
            auto packet = std::make_shared<Packet>(2048, kHeader);
            packet->put(length);
            std::memcpy(packet->getRawPacket(), bytes.data(), length);
            packet->setL3HeaderStart(packet->getRawPacket());
            packet->push(kHeader);
            uint8_t* l2 = packet->getRawPacket();
            packet->setL2HeaderStart(l2);
            std::memset(l2, 0, kHeader);
            const int protocol = i < protocols.size() ? protocols[i] : 0;
            uint16_t type = protocol == kPacketFlowProtocolIPv6 ? kEtherTypeIPv6
                            : protocol == kPacketFlowProtocolIPv4 ? kEtherTypeIPv4 : 0;
            l2[12] = static_cast<uint8_t>(type >> 8);
            l2[13] = static_cast<uint8_t>(type);
            if (handler != nullptr) {
                try {
                    handler(packet, context);
                } catch (const std::exception& e) {
                    TLOG(logger, LL_ERROR, "tunnel packet handler threw: " << e.what());
                }
            }
        }
        // Skipped packets, whether empty or longer than kMaxTunPacket, are still counted, with
        // their full length.
        rxBytes_.fetch_add(length);
        rxPackets_.fetch_add(1);
    }
    if (batch != nullptr) batch(false, batchContext);
}
