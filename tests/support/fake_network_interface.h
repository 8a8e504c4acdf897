// Test double of INetworkInterface: records every write, can be told to refuse or throw, delivers
// packets to the registered handler on demand, and reports counters the test sets.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "products/travo/inetwork_interface.h"
#include "utils/packet.h"

class FakeNetworkInterface : public INetworkInterface {
public:
    explicit FakeNetworkInterface(std::string name = std::string(), uint32_t mtu = 1500)
        : name_(std::move(name)), mtu_(mtu) {}

    bool start() override {
        bool expected = false;
        if (!running_.compare_exchange_strong(expected, true)) return false;
        ++starts_;
        return true;
    }
    bool stop() override {
        bool expected = true;
        if (!running_.compare_exchange_strong(expected, false)) return false;
        ++stops_;
        return true;
    }

    // Records the packet's bytes; throws "raw write error" when told to, returns the packet's size
    // (or 0 when told to refuse).
    int write(std::shared_ptr<IPacket> packet) const override {
        std::lock_guard<std::mutex> guard(mutex_);
        ++writeAttempts_;
        if (throwOnWrite_) T_THROW(INetworkInterface::Exception, "raw write error");
        if (!packet || refuseWrites_) return 0;
        const uint8_t* bytes = packet->getRawPacket();
        const size_t size = packet->getSize();
        writes_.emplace_back(bytes, bytes + size);
        txBytes_ += size;
        ++txPackets_;
        return static_cast<int>(size);
    }

    // Counts the batch, then writes each packet as write() does.
    int writeBatch(const std::vector<std::shared_ptr<IPacket>>& packets) const override {
        ++batches_;
        return INetworkInterface::writeBatch(packets);
    }
    int batches() const { return batches_.load(); }

    bool isInterfaceRunning() const override { return running_.load(); }

    void registerPacketHandler(RawPacketHandler, void*) override { ++rawRegistrations_; }
    void registerPacketHandler(PacketHandler handler, void* context) override {
        std::lock_guard<std::mutex> guard(mutex_);
        handler_ = handler;
        context_ = context;
    }

    std::string getName() const override { return name_; }
    uint64_t getRxBytes() const override { return rxBytes_.load(); }
    uint64_t getTxBytes() const override { return txBytes_.load(); }
    uint64_t getRxPackets() const override { return rxPackets_.load(); }
    uint64_t getTxPackets() const override { return txPackets_.load(); }
    uint32_t getMTUSize() const override { return mtu_.load(); }
    void setMTUSize(unsigned int mtu) override { mtu_.store(mtu); }

    // Hands a packet to the registered handler as the interface's worker would; counts it as
    // received. False when no handler is registered (the packet is then discarded).
    bool deliver(std::shared_ptr<IPacket> packet) {
        PacketHandler handler;
        void* context;
        {
            std::lock_guard<std::mutex> guard(mutex_);
            handler = handler_;
            context = context_;
        }
        rxBytes_ += packet ? packet->getSize() : 0;
        ++rxPackets_;
        if (handler == nullptr) return false;
        handler(std::move(packet), context);
        return true;
    }

    // Every later write throws INetworkInterface::Exception (true) or works again (false).
    void setThrowOnWrite(bool value) {
        std::lock_guard<std::mutex> guard(mutex_);
        throwOnWrite_ = value;
    }
    // Every later write returns 0 without recording.
    void setRefuseWrites(bool value) {
        std::lock_guard<std::mutex> guard(mutex_);
        refuseWrites_ = value;
    }
    void setCounters(uint64_t rxBytes, uint64_t rxPackets, uint64_t txBytes, uint64_t txPackets) {
        rxBytes_ = rxBytes;
        rxPackets_ = rxPackets;
        txBytes_ = txBytes;
        txPackets_ = txPackets;
    }

    // The bytes of every recorded write, in order.
    std::vector<std::vector<uint8_t>> writes() const {
        std::lock_guard<std::mutex> guard(mutex_);
        return writes_;
    }
    size_t writeAttempts() const {
        std::lock_guard<std::mutex> guard(mutex_);
        return writeAttempts_;
    }
    void clearWrites() {
        std::lock_guard<std::mutex> guard(mutex_);
        writes_.clear();
        writeAttempts_ = 0;
    }
    PacketHandler handler() const {
        std::lock_guard<std::mutex> guard(mutex_);
        return handler_;
    }
    void* handlerContext() const {
        std::lock_guard<std::mutex> guard(mutex_);
        return context_;
    }
    int starts() const { return starts_.load(); }
    int stops() const { return stops_.load(); }
    int rawRegistrations() const { return rawRegistrations_.load(); }

private:
    mutable std::atomic<int> batches_{0};
    const std::string name_;
    std::atomic<uint32_t> mtu_;
    std::atomic<bool> running_{false};
    std::atomic<int> starts_{0};
    std::atomic<int> stops_{0};
    std::atomic<int> rawRegistrations_{0};
    std::atomic<uint64_t> rxBytes_{0};
    std::atomic<uint64_t> rxPackets_{0};
    mutable std::atomic<uint64_t> txBytes_{0};
    mutable std::atomic<uint64_t> txPackets_{0};

    mutable std::mutex mutex_;
    mutable std::vector<std::vector<uint8_t>> writes_;
    mutable size_t writeAttempts_ = 0;
    bool throwOnWrite_ = false;
    bool refuseWrites_ = false;
    PacketHandler handler_ = nullptr;
    void* context_ = nullptr;
};
