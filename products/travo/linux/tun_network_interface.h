// TunNetworkInterface: the tunnel side of the data path, over the running provider's packet flow.
// Applies the tunnel settings, reads packets in batches on every queue of the flow at once,
// writes packets back.
#pragma once

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "products/travo/inetwork_interface.h"
#include "platform/linux/system/packet_flow.h"
#include "platform/linux/system/tunnel_network_settings.h"
#include "utils/ip_addr.h"
#include "utils/runnable.h"

class TunNetworkInterface : public INetworkInterface, private HighPriorityRunnable {
public:
    // Largest IP packet delivered: a 2048-byte packet less the 14-byte header.
    static constexpr size_t kMaxTunPacket = 2034;

    TunNetworkInterface(const std::string& name, const Ipv4Addr& address, unsigned int prefixLength,
                        const uint32_t mtu, const std::string& authHost);
    explicit TunNetworkInterface(const std::string& name);
    ~TunNetworkInterface() override;

    bool start() override;
    bool stop() override;
    int write(std::shared_ptr<IPacket> packet) const override;
    bool isInterfaceRunning() const override { return interfaceRunning_.load(); }
    void registerPacketHandler(RawPacketHandler handler, void* context) override;
    void registerPacketHandler(PacketHandler handler, void* context) override;
    void registerFailureHandler(FailureHandler handler, void* context) override;
    void registerBatchHandler(BatchHandler handler, void* context) override;
    int addRoute(const IpAddr&) const override { return 0; }
    int delRoute(const IpAddr&) const override { return 0; }
    std::string getName() const override { return name_; }
    uint64_t getRxBytes() const override { return rxBytes_.load(); }
    uint64_t getTxBytes() const override { return txBytes_.load(); }
    uint64_t getRxPackets() const override { return rxPackets_.load(); }
    uint64_t getTxPackets() const override { return txPackets_.load(); }
    void setMTUSize(unsigned int mtu) override;

    int configureRoute(const IpAddr&, bool) const { return 0; }
    int read(std::shared_ptr<IPacket>) const { return 0; }

    // Builds and hands the settings to the provider; false only when no provider runs.
    bool createTunInterface(const IpAddr& address, unsigned int prefixLength);

    // The settings for an address, prefix, MTU and the authorisation host's addresses.
    static TunnelNetworkSettings buildSettings(const Ipv4Addr& address, unsigned int prefixLength, uint32_t mtu,
                                               const std::string& authHost);

    uint32_t storedMtu() const { return mtu_.load(); }

private:
    // Shared with the read completions, so a completion that comes after stop finds it.
    struct ReadState {
        std::mutex mutex;
        std::condition_variable cond;
        bool open = true;  // completions deliver only while open
        int delivering = 0;
        std::vector<bool> reading;  // per queue: a read of this interface is outstanding
        bool readEnded = false;     // a queue's reads stopped: run() starts them again
        TunNetworkInterface* owner = nullptr;
    };
    // A queue's read completion: delivers the batch and starts the queue's next read itself.
    struct QueueReader {
        std::shared_ptr<ReadState> state;
        std::weak_ptr<IPacketFlow> flow;
        size_t queue = 0;
        void operator()(std::vector<std::vector<uint8_t>>& packets, std::vector<int>& protocols) const;
    };

    void run() override;
    void deliverBatch(std::vector<std::vector<uint8_t>>& packets, std::vector<int>& protocols);

    std::string name_;
    std::atomic<PacketHandler> handler_{nullptr};
    std::atomic<void*> context_{nullptr};
    std::atomic<FailureHandler> failureHandler_{nullptr};
    std::atomic<void*> failureContext_{nullptr};
    std::atomic<BatchHandler> batchHandler_{nullptr};
    std::atomic<void*> batchContext_{nullptr};
    std::atomic<uint64_t> rxBytes_{0}, rxPackets_{0};
    mutable std::atomic<uint64_t> txBytes_{0}, txPackets_{0};
    std::atomic<bool> interfaceRunning_{false};
    Ipv4Addr address_;
    unsigned int prefixLength_ = 0;
    std::atomic<uint32_t> mtu_{0};
    std::string authHost_;
    std::shared_ptr<ReadState> state_;
    std::atomic<bool> stopping_{false};
};
