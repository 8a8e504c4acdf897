// RawNetworkInterface: the physical side of the data path over libpcap: capture handles filtered
// to the secure gateway's datagrams (several in a fanout group, a thread each, where the kernel
// allows it) and a send handle for frames to the default gateway. A captured packet carries what
// the kernel knew of its checksum; a frame that carried an 802.1Q tag is not one of the interface's
// own and is dropped. Each per-frame drop line is written at most once a second.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "products/travo/inetwork_interface.h"
#include "products/travo/linux/pcap_layer.h"
#include "utils/ip_addr.h"
#include "utils/log_rate_limit.h"
#include "utils/packet.h"
#include "utils/runnable.h"

class RawNetworkInterface : public INetworkInterface, private HighPriorityRunnable {
public:
    static constexpr size_t kReceiveCapacity = 2048;
    static constexpr size_t kMaxFrame = 1514;
    // Capture: the largest frame the gateway sends (1514 bytes) with room for a VLAN tag, which
    // keeps two ring slots to a page, and a ring per handle that holds about 2,500 such frames
    // (a burst from the gateway waits there while the capture thread catches up).
    static constexpr int kCaptureSnaplen = 1600;
    static constexpr int kCaptureBuffer = 4 << 20;
    // How often, at most, a capture thread reads its handle's drop counters.
    static constexpr std::chrono::milliseconds kDropCheck{1000};
    static constexpr std::chrono::milliseconds kFirstBackoff{100};
    static constexpr std::chrono::milliseconds kMaxBackoff{1000};
    // How often, at most, each per-frame drop line is written.
    static constexpr int64_t kDropLogPeriodMs = 1000;

    // Waits out a capture-error back-off; false when the wait was ended by stop.
    using BackoffWaiter = std::function<bool(std::chrono::milliseconds)>;

    // Capture handles at most; each has a thread.
    static constexpr size_t kMaxCaptures = 8;

    RawNetworkInterface(const std::string ifName, Ipv4Addr localAddr, Ipv4Addr defaultGateway, Ipv4Addr gatewayAddr,
                        uint16_t gatewayPort, std::shared_ptr<IPcapLayer> layer = systemPcapLayer(),
                        size_t captures = 1);
    ~RawNetworkInterface() override;

    bool start() override;
    bool stop() override;
    int write(std::shared_ptr<IPacket> packet) const override;
    // The frames write() would send, in one system call per up to 64 where the handle can.
    int writeBatch(const std::vector<std::shared_ptr<IPacket>>& packets) const override;
    bool isInterfaceRunning() const override { return running_.load(); }
    void registerPacketHandler(RawPacketHandler handler, void* context) override;
    void registerPacketHandler(PacketHandler handler, void* context) override;
    uint64_t getRxBytes() const override { return rxBytes_.load(); }
    uint64_t getTxBytes() const override { return txBytes_.load(); }
    uint64_t getRxPackets() const override { return rxPackets_.load(); }
    uint64_t getTxPackets() const override { return txPackets_.load(); }
    uint32_t getMTUSize() const override { return mtu_; }

    // "udp and (dst host L and src host G and src port P)"
    static std::string filterText(const Ipv4Addr& localAddr, const Ipv4Addr& gatewayAddr, uint16_t gatewayPort);
    // 100 ms doubling to 1 s.
    static std::chrono::milliseconds nextBackoff(std::chrono::milliseconds current);

    // For tests: replaces the back-off wait (call before start).
    void setBackoffWaiter(BackoffWaiter waiter) { backoffWaiter_ = std::move(waiter); }
    uint64_t captureErrors() const { return captureErrors_.load(); }
    // Frames the capture handles dropped for want of room in their rings, as last read.
    uint64_t captureDrops() const { return captureDrops_.load(); }
    // Frames dropped because they carried an 802.1Q tag (frames of another VLAN).
    uint64_t taggedFrames() const { return taggedFrames_.load(); }
    // The capture handles that read, one thread each.
    size_t captureCount() const { return 1 + extraIn_.size(); }
    // Captures for this host: one per core (fewer flows share one), at most kMaxCaptures.
    static size_t capturesForThisHost();
    const IPacket::mac& gatewayMac() const { return gatewayMac_; }
    const IPacket::mac& localMac() const { return localMac_; }

    // The capture callback: one frame, its checksum status carried on the packet. A frame marked as
    // tagged is dropped and counted before anything reads it.
    void packetHandler(const pcap_pkthdr* header, const uint8_t* bytes, const IPcapHandle::FrameMarks& marks);

private:
    bool createRawInterface(size_t captures);
    // The steps of a capture handle: created with its options and activated (null, logged, on
    // failure), Ethernet chosen, the filter set (false, logged, on failure).
    std::unique_ptr<IPcapHandle> activateCapture();
    bool selectEthernet(IPcapHandle& in);
    bool setCaptureFilter(IPcapHandle& in);
    void run() override;
    // Captures on one handle (the index-th) until stop.
    void captureLoop(IPcapHandle& handle, size_t index);
    // Reads the handle's counters and logs them when its drops grew (always when `report`).
    void readDrops(IPcapHandle& handle, size_t index, bool report);
    bool waitBackoff(std::chrono::milliseconds delay);
    // The checks and addresses of write(): false (logged when too large) when the frame is dropped.
    bool prepareFrame(IPacket& packet) const;
    [[noreturn]] void writeFailed(size_t size) const;
    void dropTagged(const IPcapHandle::FrameMarks& marks);

    std::atomic<PacketHandler> handler_{nullptr};
    std::atomic<void*> handlerContext_{nullptr};
    std::atomic<uint64_t> rxBytes_{0}, rxPackets_{0};
    mutable std::atomic<uint64_t> txBytes_{0}, txPackets_{0};
    mutable std::atomic<bool> writeEnabled_{false};
    std::atomic<bool> running_{false};
    std::string ifName_;
    Ipv4Addr localAddr_;
    Ipv4Addr defaultGateway_;
    Ipv4Addr gatewayAddr_;
    uint16_t gatewayPort_;
    uint32_t mtu_ = 1500;
    IPacket::mac gatewayMac_{};
    IPacket::mac localMac_{};
    std::shared_ptr<IPcapLayer> layer_;
    std::unique_ptr<IPcapHandle> inHandle_;
    std::unique_ptr<IPcapHandle> outHandle_;
    std::vector<std::unique_ptr<IPcapHandle>> extraIn_;
    std::vector<std::thread> extraThreads_;
    BackoffWaiter backoffWaiter_;
    std::atomic<bool> stopping_{false};
    std::atomic<bool> frameSeen_{false};
    std::atomic<uint64_t> captureErrors_{0};
    std::atomic<uint64_t> captureDrops_{0};
    std::atomic<uint64_t> taggedFrames_{0};
    // The per-frame drop lines, each through a limit of its own.
    LogRateLimit taggedLog_{kDropLogPeriodMs};
    LogRateLimit oversizedLog_{kDropLogPeriodMs};
    LogRateLimit shortLog_{kDropLogPeriodMs};
    LogRateLimit otherAddressLog_{kDropLogPeriodMs};
    LogRateLimit handlerErrorLog_{kDropLogPeriodMs};
    mutable LogRateLimit tooLargeLog_{kDropLogPeriodMs};
    // Drops each handle had at its last reading; an element is its capture thread's while it runs.
    std::vector<uint64_t> handleDrops_;
    std::mutex backoffMutex_;
    std::condition_variable backoffCond_;
};
