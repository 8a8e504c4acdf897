// The provider's packet flow: batched reads with exactly one completion each, writes from any
// thread, and its implementation over a TUN device (IFF_TUN | IFF_NO_PI).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// Protocol numbers of the packet flow (the address families of the tunnel's packets).
constexpr int kPacketFlowProtocolIPv4 = 2;
constexpr int kPacketFlowProtocolIPv6 = 30;

class IPacketFlow {
public:
    // One batch: the packets in arrival order and, per packet, its protocol number.
    // An empty batch ends a read that was cancelled or whose flow closed.
    using ReadCompletion =
        std::function<void(std::vector<std::vector<uint8_t>>& packets, std::vector<int>& protocols)>;

    virtual ~IPacketFlow() = default;

    // Starts one read; its completion runs exactly once, on the flow's own thread. False (and no
    // completion) when a read is already outstanding.
    virtual bool readPackets(ReadCompletion completion) = 0;
    // Ends the outstanding read, if any, with an empty batch.
    virtual void cancelPendingRead() = 0;
    // Writes one IP packet; safe from any thread. False when the flow refuses it.
    virtual bool writePacket(const uint8_t* data, size_t length, int protocol) = 0;
    // Ends the flow: an outstanding read completes empty, later reads and writes are refused.
    virtual void close() {}
    // True once the flow's device has gone: the read then outstanding completed empty, and later
    // reads and writes are refused.
    virtual bool lost() const { return false; }
    // Called once, on the flow's thread, when the flow is lost. Set before reading.
    virtual void setLostHandler(std::function<void()> handler) { (void)handler; }
    // Writes packets in order; the number accepted.
    size_t writePackets(const std::vector<std::vector<uint8_t>>& packets, const std::vector<int>& protocols);
};

// The protocol number for an IP packet by its version nibble; 0 for anything else.
int packetFlowProtocolOf(const uint8_t* data, size_t length);

// A TUN device as packet flow. The reader thread serves one read at a time: it waits until the
// device is readable, then takes up to kMaxBatch packets without blocking.
class TunPacketFlow : public IPacketFlow {
public:
    static constexpr size_t kMaxBatch = 64;
    static constexpr size_t kMaxPacket = 65535;

    // Opens (or attaches to) the named TUN device; throws T::Exception with errno on failure.
    explicit TunPacketFlow(const std::string& deviceName);
    ~TunPacketFlow() override;
    TunPacketFlow(const TunPacketFlow&) = delete;
    TunPacketFlow& operator=(const TunPacketFlow&) = delete;

    bool readPackets(ReadCompletion completion) override;
    void cancelPendingRead() override;
    bool writePacket(const uint8_t* data, size_t length, int protocol) override;

    const std::string& deviceName() const { return name_; }
    int ifindex() const;
    // Ends the reader thread (an outstanding read completes empty) and closes the device.
    void close() override;
    bool lost() const override { return lost_.load(); }
    void setLostHandler(std::function<void()> handler) override;

private:
    void readerLoop();
    enum class Wait { Readable, Woken, Failed };
    // Waits for the device or the wake descriptor.
    Wait waitReadable();
    // After a failed wait: true when the device is gone for good (reads give EBADFD).
    bool deviceGone();
    void wakeReader();
    void drainWake();

    std::string name_;
    std::atomic<int> fd_{-1};
    int wakeFd_ = -1;
    std::mutex mutex_;
    std::condition_variable cond_;
    ReadCompletion pending_;
    bool outstanding_ = false;
    bool cancelRequested_ = false;
    bool closing_ = false;
    std::atomic<bool> lost_{false};
    std::function<void()> lostHandler_;  // guarded by mutex_
    std::thread reader_;
};
