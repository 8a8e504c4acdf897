// labels: tsan
// The tunnel interface over a provider with a fake host and packet flow: settings, batches,
// several queues read at once, writes, stop and late completions.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include "platform/linux/SkyvaneExtension/packet_tunnel_provider.h"
#include "products/travo/linux/tun_network_interface.h"

namespace {

// Each override returns a fixed value and does nothing else; it gives TestProvider a core to pass
// to the PacketTunnelProvider constructor.
class FakeCore : public IProviderCore {
public:
    int serviceMain() override { return 0; }
    bool exists() override { return false; }
    bool stop() override { return false; }
    bool setKelvoAuthConfig(const T::JsonWrapper&) override { return false; }
    bool setDiagnosticData(const T::JsonWrapper&) override { return false; }
    bool trayCommand(const std::string&) override { return false; }
};

// The Wi-Fi query and the start of Wi-Fi checking are overridden so a test can choose the answer
// through wifi and count the starts through wifiChecks; both are atomics, so the test thread can
// set and read them without a lock.
class TestProvider : public PacketTunnelProvider {
public:
    TestProvider() : PacketTunnelProvider(std::make_shared<FakeCore>(), env()) {}
    // Static so it can be called in the base-class initialiser, before any member of the object
    // exists.
    static ProviderEnvironment env() {
        ProviderEnvironment e;
        e.manageLogging = false;
        return e;
    }
    bool isPrimaryInterfaceWiFi() override { return wifi; }
    void startWiFiInternetChecking() override { ++wifiChecks; }
    std::atomic<bool> wifi{false};
    std::atomic<int> wifiChecks{0};
};

// Models a packet flow in which each read is parked as a stored completion, one per queue, until
// the test completes or takes it; writes are recorded, and accept chooses what writePacket
// reports.
class FakeFlow : public IPacketFlow {
public:
    // pending has this many slots, so queues must never be set above it.
    static constexpr size_t kMostQueues = 4;
    bool readPackets(ReadCompletion completion) override { return readPackets(0, std::move(completion)); }
    size_t queueCount() const override { return queues; }
    bool readPackets(size_t queue, ReadCompletion completion) override {
        std::lock_guard<std::mutex> g(m);
        // A second read on a queue whose earlier read is still outstanding is refused, as is a
        // queue index at or past queues.
        if (queue >= queues || pending[queue]) return false;
        pending[queue] = std::move(completion);
        ++reads;
        // Wakes take() and any test waiting for reads to rise.
        cv.notify_all();
        return true;
    }
    void cancelPendingRead() override {
        // Completions are moved out under the lock and called after it is released, because a
        // completion may call readPackets again, which locks the non-recursive m.
        std::vector<ReadCompletion> cancelled;
        {
            std::lock_guard<std::mutex> g(m);
            ++cancels;
            for (auto& p : pending) {
                if (p) cancelled.push_back(std::move(p));
                p = nullptr;
            }
        }
        for (auto& c : cancelled) {
            // Cancellation is reported as an empty batch with an empty protocol list.
            std::vector<std::vector<uint8_t>> none;
            std::vector<int> protocols;
            c(none, protocols);
        }
    }
    bool writePacket(const uint8_t* data, size_t length, int protocol) override {
        std::lock_guard<std::mutex> g(m);
        // The bytes are copied, so the record outlives the caller's buffer.
        written.emplace_back(data, data + length);
        writtenProtocols.push_back(protocol);
        return accept;
    }
    // Completes the queue's outstanding read with a batch; false when none was outstanding.
    bool complete(std::vector<std::vector<uint8_t>> packets, std::vector<int> protocols, size_t queue = 0) {
        // take() waits up to five seconds; if no read arrives, it returns an empty completion and
        // this returns false.
        ReadCompletion c = take(queue);
        if (!c) return false;
        // Called without m held, so the interface can start its next read from inside the
        // completion.
        c(packets, protocols);
        return true;
    }
    // Takes the queue's outstanding read without completing it.
    ReadCompletion take(size_t queue = 0) {
        std::unique_lock<std::mutex> lock(m);
        // The timeout makes a missing read fail the test instead of hanging it; the predicate also
        // covers a read that was already pending and spurious wakeups.
        cv.wait_for(lock, std::chrono::seconds(5), [&] { return static_cast<bool>(pending[queue]); });
        ReadCompletion c = std::move(pending[queue]);
        // The slot is cleared explicitly, so it reads as empty and the next readPackets on this
        // queue is accepted.
        pending[queue] = nullptr;
        return c;
    }
    std::mutex m;
    std::condition_variable cv;
    // Set before build() to give the interface more queues; the default is one.
    size_t queues = 1;
    ReadCompletion pending[kMostQueues];
    // Counters are guarded by m, like pending and the written records.
    int reads = 0, cancels = 0;
    bool accept = true;
    std::vector<std::vector<uint8_t>> written;
    std::vector<int> writtenProtocols;
};

// Hands out the shared fake flow, keeps every settings object it is given, and reports failure
// through the completion when fail is set.
class FakeHost : public IProviderHost {
public:
    std::shared_ptr<IPacketFlow> packetFlow() override { return flow; }
    void setTunnelNetworkSettings(std::shared_ptr<const TunnelNetworkSettings> s, ProviderCompletion c) override {
        settings.push_back(s);
        // The completion runs before this returns, so a test can check cancels right after the
        // call that sent the settings.
        c(fail ? std::optional<ProviderError>(ProviderError{"d", 1, {}}) : std::nullopt);
    }
    void setReasserting(bool r) override { reasserting.push_back(r); }
    void cancelTunnelWithError(const std::optional<ProviderError>&) override { ++cancels; }
    std::shared_ptr<FakeFlow> flow = std::make_shared<FakeFlow>();
    std::vector<std::shared_ptr<const TunnelNetworkSettings>> settings;
    std::vector<bool> reasserting;
    int cancels = 0;
    bool fail = false;
};

// Frames may arrive from several reader threads at once, so the list is guarded by its own mutex.
struct Sink {
    std::mutex m;
    std::vector<std::vector<uint8_t>> frames;
};

// Matches the packet handler signature; context is the Sink, and the whole raw frame is copied
// out.
void collect(std::shared_ptr<IPacket> packet, void* context) {
    auto* s = static_cast<Sink*>(context);
    std::lock_guard<std::mutex> g(s->m);
    s->frames.emplace_back(packet->getRawPacket(), packet->getRawPacket() + packet->getSize());
}

class TunInterfaceTest : public ::testing::Test {
protected:
    // The provider is published through ptp; ConstructorThrows shows that building an interface
    // fails while ptp is null.
    void SetUp() override {
        provider = std::make_shared<TestProvider>();
        provider->setHost(&host);
        ptp.store(provider.get());
    }
    // Teardown runs setup in reverse: the interface is destroyed while its provider is still
    // published, and only then are ptp and the host cleared.
    void TearDown() override {
        tun.reset();
        ptp.store(nullptr);
        provider->setHost(nullptr);
    }
    void build(const std::string& authHost = "") {
        tun = std::make_unique<TunNetworkInterface>("Skyvane Exchange Client", Ipv4Addr(std::string("172.86.175.254")),
                                                    31, 1400, authHost);
    }
    FakeHost host;
    std::shared_ptr<TestProvider> provider;
    std::unique_ptr<TunNetworkInterface> tun;
};

TEST(TunSettings, PrefixThirtyOne) {
    TunnelNetworkSettings s =
        TunNetworkInterface::buildSettings(Ipv4Addr(std::string("172.86.175.254")), 31, 1400, "");
    EXPECT_EQ(s.tunnelRemoteAddress, "172.86.175.254");
    ASSERT_TRUE(s.ipv4Settings);
    EXPECT_EQ(s.ipv4Settings->addresses, std::vector<std::string>{"172.86.175.254"});
    // A prefix of 31 means 31 leading one bits, which gives 255.255.255.254.
    EXPECT_EQ(s.ipv4Settings->subnetMasks, std::vector<std::string>{"255.255.255.254"});
    ASSERT_EQ(s.ipv4Settings->includedRoutes.size(), 1u);
    EXPECT_TRUE(s.ipv4Settings->includedRoutes[0].isDefault());
    EXPECT_FALSE(s.ipv4Settings->excludedRoutes.has_value());
    EXPECT_FALSE(s.hasIPv6Settings);
    ASSERT_TRUE(s.dnsSettings);
    EXPECT_EQ(s.dnsSettings->servers, std::vector<std::string>{"8.8.4.4"});
    EXPECT_EQ(s.mtu, 1400u);
}

TEST(TunSettings, AuthorisationHostIsExcludedAsHostRoute) {
    TunnelNetworkSettings s =
        TunNetworkInterface::buildSettings(Ipv4Addr(std::string("172.86.175.254")), 31, 1400, "10.0.0.2");
    // The authorisation host must appear as a /32 exclusion, so its traffic does not take the
    // default route into the tunnel.
    ASSERT_TRUE(s.ipv4Settings->excludedRoutes);
    ASSERT_EQ(s.ipv4Settings->excludedRoutes->size(), 1u);
    EXPECT_EQ((*s.ipv4Settings->excludedRoutes)[0], (TunnelIPv4Route{"10.0.0.2", "255.255.255.255"}));
}

TEST(TunInterfaceNoProvider, ConstructorThrows) {
    // Set to null explicitly, since this test does not use the fixture that would publish a
    // provider.
    ptp.store(nullptr);
    EXPECT_THROW(TunNetworkInterface("x", Ipv4Addr(std::string("172.86.175.254")), 31, 1400, ""),
                 INetworkInterface::Exception);
}

TEST_F(TunInterfaceTest, SettingsAreHandedOverAndWiFiCheckingStarts) {
    // Building sends settings once, clears reasserting once, and starts Wi-Fi checking because
    // wifi is still false.
    build();
    ASSERT_EQ(host.settings.size(), 1u);
    EXPECT_EQ(host.reasserting, std::vector<bool>{false});
    EXPECT_EQ(provider->wifiChecks.load(), 1);
    EXPECT_EQ(tun->getName(), "Skyvane Exchange Client");
    EXPECT_EQ(tun->getMTUSize(), 0u);

    provider->wifi = true;
    // Each MTU change sends a new settings object carrying the new MTU.
    tun->setMTUSize(1300);
    ASSERT_EQ(host.settings.size(), 2u);
    EXPECT_EQ(host.settings[1]->mtu, 1300u);
    EXPECT_EQ(provider->wifiChecks.load(), 1);  // Wi-Fi in use: no checking

    // With the host failing the settings, the interface is expected to cancel the tunnel with an
    // error.
    host.fail = true;
    tun->setMTUSize(1200);
    EXPECT_EQ(host.cancels, 1);

    // Without a provider the change is not kept: the stored MTU stays at 1200, the last value set
    // while a provider was published.
    ptp.store(nullptr);
    tun->setMTUSize(1000);
    EXPECT_EQ(tun->storedMtu(), 1200u);
    ptp.store(provider.get());
}

TEST_F(TunInterfaceTest, BatchesAreFramedDeliveredAndCounted) {
    build();
    Sink sink;
    tun->registerPacketHandler(&collect, &sink);
    ASSERT_TRUE(tun->start());
    // A second start while running is refused.
    EXPECT_FALSE(tun->start());

    // The frame size limit is 2048: 2034 bytes plus the 14-byte header fits exactly, while 2035
    // bytes would make 2049 and is dropped, as is the empty packet; the unknown protocol 99 is
    // still delivered.
    std::vector<uint8_t> v4(2034, 0x45), v6(40, 0x60), tooLong(2035, 0x45), odd(30, 0x45);
    ASSERT_TRUE(host.flow->complete({v4, v6, tooLong, {}, odd},
                                    {kPacketFlowProtocolIPv4, kPacketFlowProtocolIPv6, kPacketFlowProtocolIPv4,
                                     kPacketFlowProtocolIPv4, 99}));
    ASSERT_TRUE(host.flow->complete({}, {}));  // the reader asked again: batches never overlap
    {
        std::lock_guard<std::mutex> g(sink.m);
        ASSERT_EQ(sink.frames.size(), 3u);
        EXPECT_EQ(sink.frames[0].size(), 2048u);
        // The first twelve bytes, the two MAC address fields, are zero; bytes 12 and 13 carry the
        // EtherType: 0x0800 for IPv4, 0x86DD for IPv6, and 0x0000 for protocol 99.
        EXPECT_EQ(std::vector<uint8_t>(sink.frames[0].begin(), sink.frames[0].begin() + 12), std::vector<uint8_t>(12, 0));
        EXPECT_EQ(sink.frames[0][12], 0x08);
        EXPECT_EQ(sink.frames[0][13], 0x00);
        EXPECT_EQ(sink.frames[1][12], 0x86);
        EXPECT_EQ(sink.frames[1][13], 0xDD);
        EXPECT_EQ(sink.frames[2][12], 0x00);
        EXPECT_EQ(sink.frames[2][13], 0x00);
    }
    // Receive counters include dropped packets: 5 packets and 2034 + 40 + 2035 + 0 + 30 = 4139
    // bytes.
    EXPECT_EQ(tun->getRxPackets(), 5u);
    EXPECT_EQ(tun->getRxBytes(), 2034u + 40u + 2035u + 0u + 30u);
    EXPECT_TRUE(tun->stop());
    EXPECT_FALSE(tun->stop());
    // Stopping sets reasserting to true.
    EXPECT_EQ(host.reasserting.back(), true);
}

TEST_F(TunInterfaceTest, LateCompletionAfterStopDeliversNothing) {
    build();
    Sink sink;
    tun->registerPacketHandler(&collect, &sink);
    ASSERT_TRUE(tun->start());
    // The read is taken out of the slot, so the cancel that stop issues finds nothing and this
    // completion survives to be called late.
    IPacketFlow::ReadCompletion late = host.flow->take();
    ASSERT_TRUE(late);
    EXPECT_TRUE(tun->stop());
    std::vector<std::vector<uint8_t>> packets{std::vector<uint8_t>(40, 0x45)};
    std::vector<int> protocols{kPacketFlowProtocolIPv4};
    tun.reset();  // even after the interface is gone
    // Called after the interface is destroyed; the sink must stay empty and nothing may touch
    // freed state.
    late(packets, protocols);
    std::lock_guard<std::mutex> g(sink.m);
    EXPECT_TRUE(sink.frames.empty());
}

TEST_F(TunInterfaceTest, StopCancelsTheOutstandingRead) {
    build();
    ASSERT_TRUE(tun->start());
    {
        std::unique_lock<std::mutex> lock(host.flow->m);
        // Reading is awaited rather than assumed to have begun, so the cancel count below refers
        // to a read that really exists.
        ASSERT_TRUE(host.flow->cv.wait_for(lock, std::chrono::seconds(5), [&] { return host.flow->reads > 0; }));
    }
    EXPECT_TRUE(tun->stop());
    std::lock_guard<std::mutex> g(host.flow->m);
    EXPECT_EQ(host.flow->cancels, 1);
    EXPECT_FALSE(host.flow->pending[0]);
}

// Counts the begin and end calls made by the batch handler.
struct BatchMarks {
    std::mutex m;
    int begins = 0, ends = 0;
};

void markBatch(bool begin, void* context) {
    auto* b = static_cast<BatchMarks*>(context);
    std::lock_guard<std::mutex> g(b->m);
    // begin selects which of the two counters is incremented.
    ++(begin ? b->begins : b->ends);
}

TEST_F(TunInterfaceTest, EveryQueueIsReadAtOnceAndStopEndsThemAll) {
    // Must be set before build(), since the interface reads the queue count from the flow.
    host.flow->queues = 3;
    build();
    Sink sink;
    BatchMarks marks;
    tun->registerPacketHandler(&collect, &sink);
    tun->registerBatchHandler(&markBatch, &marks);
    ASSERT_TRUE(tun->start());
    // Batches of the three queues delivered at the same time, each from a thread of its own.
    std::vector<std::thread> readers;
    for (size_t q = 0; q < 3; ++q) {
        readers.emplace_back([&, q] {
            for (uint8_t i = 0; i < 20; ++i) {
                std::vector<uint8_t> packet(40, 0x45);
                // The last byte tags each batch with q * 20 + i, giving 60 distinct values from 0
                // to 59 across the three queues.
                packet[39] = static_cast<uint8_t>(q * 20 + i);
                // The completion started the queue's next read itself.
                EXPECT_TRUE(host.flow->complete({packet, packet}, {kPacketFlowProtocolIPv4, kPacketFlowProtocolIPv4}, q));
            }
        });
    }
    for (auto& t : readers) t.join();
    {
        std::lock_guard<std::mutex> g(sink.m);
        // 3 queues times 20 batches times 2 packets gives 120 frames, and each batch brings one
        // begin mark and one end mark.
        EXPECT_EQ(sink.frames.size(), 120u);
        std::set<uint8_t> tags;
        // The tag is still the last byte, because framing only adds a header in front.
        for (const auto& f : sink.frames) tags.insert(f.back());
        EXPECT_EQ(tags.size(), 60u);
    }
    {
        std::lock_guard<std::mutex> g(marks.m);
        EXPECT_EQ(marks.begins, 60);
        EXPECT_EQ(marks.ends, 60);
    }
    EXPECT_EQ(tun->getRxPackets(), 120u);
    EXPECT_TRUE(tun->stop());
    std::lock_guard<std::mutex> g(host.flow->m);
    // After stop, no queue may be left with a read outstanding.
    for (const auto& p : host.flow->pending) EXPECT_FALSE(p);
}

TEST_F(TunInterfaceTest, Writes) {
    build();
    // Builds a zeroed frame with the EtherType at bytes 12 and 13, layer 2 starting at byte 0 and
    // layer 3 at byte 14.
    auto frame = [](size_t size, uint16_t type) {
        std::vector<uint8_t> bytes(size, 0);
        bytes[12] = static_cast<uint8_t>(type >> 8);
        bytes[13] = static_cast<uint8_t>(type);
        auto p = std::make_shared<Packet>(bytes);
        p->setL2HeaderStart(p->getRawPacket());
        p->setL3HeaderStart(p->getRawPacket() + 14);
        return p;
    };
    // Only the 40 bytes after the header reach the flow, but write() reports the whole 54-byte
    // frame.
    EXPECT_EQ(tun->write(frame(54, 0x0800)), 54);
    ASSERT_EQ(host.flow->written.size(), 1u);
    EXPECT_EQ(host.flow->written[0].size(), 40u);
    EXPECT_EQ(host.flow->writtenProtocols[0], kPacketFlowProtocolIPv4);
    EXPECT_EQ(tun->write(frame(60, 0x86DD)), 60);
    EXPECT_EQ(host.flow->writtenProtocols[1], kPacketFlowProtocolIPv6);
    // An ARP frame (0x0806) is refused, and so is a bare 14-byte header with no payload; both
    // return 0.
    EXPECT_EQ(tun->write(frame(60, 0x0806)), 0);
    EXPECT_EQ(tun->write(frame(14, 0x0800)), 0);
    EXPECT_EQ(tun->getTxPackets(), 2u);
    // Transmit bytes count payload only: 54 - 14 = 40 plus 60 - 14 = 46.
    EXPECT_EQ(tun->getTxBytes(), 40u + 46u);
    host.flow->accept = false;
    // A refusal from the flow returns 0 and leaves the counters unchanged.
    EXPECT_EQ(tun->write(frame(54, 0x0800)), 0);
    EXPECT_EQ(tun->getTxPackets(), 2u);
    ptp.store(nullptr);
    EXPECT_EQ(tun->write(frame(54, 0x0800)), 0);
    ptp.store(provider.get());
}

}  // namespace
