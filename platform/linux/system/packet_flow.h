// The provider's packet flow: batched reads with exactly one completion each, writes from any
// thread, and its implementation over a TUN device (IFF_TUN | IFF_NO_PI, one or several queues).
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
#include <unordered_map>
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
    // Queues read in parallel, each by a thread of its own; a flow's packets stay on one queue.
    virtual size_t queueCount() const { return 1; }
    // Starts one read of a queue (below queueCount()); readPackets(completion) reads queue 0. A
    // completion may start the next read of its queue.
    virtual bool readPackets(size_t queue, ReadCompletion completion) {
        return queue == 0 && readPackets(std::move(completion));
    }
    // Ends the outstanding reads of every queue, if any, with an empty batch.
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

// A TUN device as packet flow. Each queue has a reader thread that serves one read at a time: it
// waits until its queue is readable, then takes up to kMaxBatch packets without blocking. With
// several queues (IFF_MULTI_QUEUE) a written packet goes out on the queue its flow was given, and
// the kernel then hands that flow's packets to the same queue.
class TunPacketFlow : public IPacketFlow {
public:
    static constexpr size_t kMaxBatch = 64;
    static constexpr size_t kMaxPacket = 65535;
    static constexpr size_t kMaxQueues = 16;
    // Packets the device queues for each reader before it drops (its txqueuelen).
    static constexpr int kTxQueueLength = 8192;

    // Opens (or attaches to) the named TUN device with the number of queues (1 to kMaxQueues);
    // a device that exists with one queue is used with one. Throws T::Exception with errno.
    explicit TunPacketFlow(const std::string& deviceName, size_t queues = 1);
    ~TunPacketFlow() override;
    TunPacketFlow(const TunPacketFlow&) = delete;
    TunPacketFlow& operator=(const TunPacketFlow&) = delete;

    bool readPackets(ReadCompletion completion) override { return readPackets(0, std::move(completion)); }
    size_t queueCount() const override { return queues_.size(); }
    bool readPackets(size_t queue, ReadCompletion completion) override;
    void cancelPendingRead() override;
    bool writePacket(const uint8_t* data, size_t length, int protocol) override;

    const std::string& deviceName() const { return name_; }
    int ifindex() const;
    // Ends the reader threads (outstanding reads complete empty) and closes the device.
    void close() override;
    bool lost() const override { return lost_.load(); }
    void setLostHandler(std::function<void()> handler) override;

    // Queues for this host: one per core, at most 8.
    static size_t queuesForThisHost();
    // What ties a written packet to its queue: its IPv4 addresses, protocol and ports.
    static uint64_t flowKeyOf(const uint8_t* data, size_t length);

private:
    struct Queue {
        std::atomic<int> fd{-1};
        int wakeFd = -1;
        std::condition_variable cond;
        ReadCompletion pending;  // the fields below are guarded by the flow's mutex_
        bool outstanding = false;
        bool cancelRequested = false;
        std::thread reader;
    };
    enum class Wait { Readable, Woken, Failed };

    // One descriptor of the device, or -errno (opened: whether /dev/net/tun opened).
    int openQueue(int flags, std::string& name, bool& opened);
    void readerLoop(Queue& q);
    // Waits for the queue or its wake descriptor.
    Wait waitReadable(Queue& q);
    // After a failed wait: true when the device is gone for good (reads give EBADFD).
    bool deviceGone(Queue& q);
    static void wakeReader(Queue& q);
    // The queue a written packet goes out on.
    Queue& writeQueue(const uint8_t* data, size_t length);
    void closeDescriptors();

    std::string name_;
    std::vector<std::unique_ptr<Queue>> queues_;
    std::mutex mutex_;
    bool closing_ = false;
    std::atomic<bool> lost_{false};
    std::function<void()> lostHandler_;  // guarded by mutex_
    std::mutex steerMutex_;
    std::unordered_map<uint64_t, uint32_t> steering_;  // flow key to queue, guarded by steerMutex_
    uint32_t nextQueue_ = 0;
};
