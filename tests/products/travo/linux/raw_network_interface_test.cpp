// labels: tsan
// The raw interface over a fake capture layer: set-up steps and their failures, the filter text,
// write gating and counters, batched sends, frame checks on capture (frames that carried a VLAN
// tag dropped and counted), and the capture-error back-off.
#include <gtest/gtest.h>
#include <linux/if_packet.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>

#include "products/travo/linux/raw_network_interface.h"
#include "tests/support/log_capture.h"
#include "utils/network_helpers.h"

#include <arpa/inet.h>

namespace {

// Collects one string per fake call so tests can count them. The mutex is needed because the
// capture thread's loop() adds entries while the test thread counts. count() matches whole strings
// exactly, so a filter entry must carry the full filter text.
struct FakeLog {
    std::mutex m;
    std::vector<std::string> calls;
    void add(const std::string& s) {
        std::lock_guard<std::mutex> g(m);
        calls.push_back(s);
    }
    size_t count(const std::string& s) {
        std::lock_guard<std::mutex> g(m);
        return std::count(calls.begin(), calls.end(), s);
    }
};

// Per-handle script read by FakeHandle. For the int-returning set-up calls, 0 means success and
// any negative value makes that step fail.
struct HandleScript {
    int activate = 0;
    // Kept apart from the list itself, so a test can report 0 or -1 links while the list still
    // holds Ethernet.
    int datalinkCount = 1;
    std::vector<int> datalinks{DLT_EN10MB};
    int setDatalink = 0;
    bool compiles = true;
    int setFilter = 0;
    int dropAll = 0;
    int inject = -2;  // -2: the frame length
    size_t batchMost = 64;         // frames one batch call sends at most
    // Compared with the number of frames already stored in injected, so a value of 7 fails the
    // eighth frame.
    long failFrame = -1;           // the frame (counted over all sends) whose send fails
    bool interruptBatch = false;   // the first batch call is interrupted
    // Each loop() call pops one result. Once the deque is empty, loop() waits for breakLoop()
    // instead.
    std::deque<int> loopResults;  // then block until broken
    std::vector<std::vector<uint8_t>> frames;  // delivered by the first loop call
    std::vector<IPcapHandle::FrameMarks> marks;  // of frames, by index (unmarked beyond its end)
    bool hasStats = false;
    IPcapHandle::Stats stats;
};

// Scripted capture handle. Its destructor logs "close <name>", which lets tests count how often
// the interface closed each handle. m_ guards the script and injected, which the capture thread
// (loop) and the test thread (setStats, inject) share.
class FakeHandle : public IPcapHandle {
public:
    FakeHandle(const char* name, HandleScript& script, FakeLog& log) : name_(name), s_(script), log_(log) {}
    ~FakeHandle() override { log_.add(std::string("close ") + name_); }
    int setImmediateMode(int) override { return 0; }
    int setTimeout(int) override { return 0; }
    // Logs the length so a test can check which slot size the interface asked for.
    int setSnaplen(int length) override {
        log_.add(std::string("snaplen ") + name_ + " " + std::to_string(length));
        return 0;
    }
    int setPromisc(int) override { return 0; }
    int setBufferSize(int bytes) override {
        log_.add(std::string("buffer ") + name_ + " " + std::to_string(bytes));
        return 0;
    }
    // Copies the scripted stats even when hasStats is false. The return value tells the caller
    // whether they mean anything.
    bool stats(Stats& out) override {
        std::lock_guard<std::mutex> lock(m_);
        out = s_.stats;
        return s_.hasStats;
    }
    void setStats(uint64_t received, uint64_t dropped) {
        std::lock_guard<std::mutex> lock(m_);
        s_.hasStats = true;
        s_.stats.received = received;
        s_.stats.dropped = dropped;
    }
    int activate() override { return s_.activate; }
    int listDatalinks(std::vector<int>& out) override {
        out = s_.datalinks;
        return s_.datalinkCount;
    }
    int setDatalink(int) override { return s_.setDatalink; }
    // A failed compile returns -1 whatever setFilter is scripted to, so "compile" and "set filter"
    // fail as separate steps.
    int setFilter(const std::string& text, bool& compiled) override {
        log_.add(std::string("filter ") + name_ + " " + text);
        compiled = s_.compiles;
        return s_.compiles ? s_.setFilter : -1;
    }
    int setDropAllFilter() override {
        log_.add(std::string("dropall ") + name_);
        return s_.dropAll;
    }
    // Delivers the scripted frames on the first call only, then returns the next scripted result
    // or blocks until breakLoop().
    int loop(const FrameCallback& callback) override {
        log_.add("loop");
        {
            std::unique_lock<std::mutex> lock(m_);
            if (!s_.frames.empty()) {
                // The frames are moved out and the member is cleared, since a moved-from vector is
                // only valid, not guaranteed empty. Without the clear, a later loop() call could
                // deliver the frames twice.
                auto frames = std::move(s_.frames);
                auto marks = std::move(s_.marks);
                s_.frames.clear();
                // The lock is released while the callbacks run. stats() takes m_ too, so a
                // callback that reads stats would deadlock on this non-recursive mutex if it were
                // held. Releasing it also lets breakLoop and setStats proceed from other threads.
                lock.unlock();
                for (size_t i = 0; i < frames.size(); ++i) {
                    pcap_pkthdr h{};
                    h.caplen = h.len = static_cast<bpf_u_int32>(frames[i].size());
                    // Frames past the end of marks get default FrameMarks, so tests that script no
                    // marks see every frame unmarked.
                    callback(&h, frames[i].data(), i < marks.size() ? marks[i] : FrameMarks{});
                }
                lock.lock();
            }
            if (!s_.loopResults.empty()) {
                int r = s_.loopResults.front();
                s_.loopResults.pop_front();
                return r;
            }
            // broken_ is reset after waking so the next loop() call blocks again. The -2 returned
            // below is libpcap's result for a loop ended by pcap_breakloop.
            cv_.wait(lock, [this] { return broken_; });
            broken_ = false;
        }
        return -2;
    }
    void breakLoop() override {
        std::lock_guard<std::mutex> lock(m_);
        broken_ = true;
        cv_.notify_all();
    }
    // Stores the frame even when the send is scripted to fail. A result of -1 sets errno to
    // ENETDOWN so the caller has an error to report.
    int inject(const uint8_t* frame, size_t length) override {
        std::lock_guard<std::mutex> lock(m_);
        injected.emplace_back(frame, frame + length);
        if (s_.inject == -1) errno = ENETDOWN;
        return s_.inject == -2 ? static_cast<int>(length) : s_.inject;
    }
    // The first call can be scripted to fail with EINTR without sending anything. Otherwise it
    // sends at most batchMost frames, stops before the failing frame, and returns the number sent,
    // or -1 with ENETDOWN when none went. Example: with batchMost 3 and 10 frames, the calls send
    // 3, 3, 3, 1.
    int injectBatch(const OutFrame* frames, size_t count) override {
        std::lock_guard<std::mutex> lock(m_);
        ++batchCalls;
        if (s_.interruptBatch) {
            s_.interruptBatch = false;
            errno = EINTR;
            return -1;
        }
        size_t i = 0;
        for (; i < std::min(count, s_.batchMost); ++i) {
            if (s_.failFrame >= 0 && injected.size() == static_cast<size_t>(s_.failFrame)) break;
            injected.emplace_back(frames[i].data, frames[i].data + frames[i].length);
        }
        if (i == 0) errno = ENETDOWN;
        return i == 0 ? -1 : static_cast<int>(i);
    }
    std::string error() override { return "fake error"; }

    // Public so tests can compare the sent bytes. batchCalls also counts the interrupted call.
    std::vector<std::vector<uint8_t>> injected;
    int batchCalls = 0;

private:
    const char* name_;
    HandleScript& s_;
    FakeLog& log_;
    std::mutex m_;
    std::condition_variable cv_;
    bool broken_ = false;
};

// Fake capture layer. create() builds the capture handle "in" and openLive() the sending handle
// "out". It keeps raw pointers to both so tests can reach them after the interface takes
// ownership. Neighbour lookups read the front of a list that each probe shortens.
class FakeLayer : public IPcapLayer {
public:
    std::unique_ptr<IPcapHandle> create(const std::string&, std::string& error) override {
        if (!createOk) {
            error = "no such device";
            return nullptr;
        }
        auto h = std::make_unique<FakeHandle>("in", in, log);
        inHandle = h.get();
        return h;
    }
    std::unique_ptr<IPcapHandle> openLive(const std::string&, int, int, int, std::string& error) override {
        if (!openOk) {
            error = "no such device";
            return nullptr;
        }
        auto h = std::make_unique<FakeHandle>("out", out, log);
        outHandle = h.get();
        return h;
    }
    std::string datalinkName(int dlt) override { return "dlt" + std::to_string(dlt); }
    std::string libVersion() override { return "fake pcap"; }
    // An empty string stands for "no entry", both for an empty list and for an empty front entry.
    std::string neighbourMac(const Ipv4Addr&) override {
        log.add("lookup");
        return neighbour.empty() ? "" : neighbour.front();
    }
    // Removing the front entry means the next lookup sees the next scripted answer, as if the
    // probe had filled the table.
    void probeNeighbour(const Ipv4Addr&, int) override {
        log.add("probe");
        if (!neighbour.empty()) neighbour.erase(neighbour.begin());
    }
    std::string interfaceMac(const std::string&) override { return localMac; }
    unsigned interfaceMtu(const std::string&) override { return mtu; }

    bool createOk = true, openOk = true;
    std::vector<std::string> neighbour{"02:00:00:00:00:01"};
    std::string localMac = "02:00:00:00:00:02";
    unsigned mtu = 1500;
    HandleScript in, out;
    FakeLog log;
    // Non-owning pointers, valid only while the interface still holds its handles.
    FakeHandle* inHandle = nullptr;
    FakeHandle* outHandle = nullptr;
};

// The constructor runs the whole set-up, so any failing step surfaces as an exception thrown out
// of make(). The first address, the third address and the port 4500 are the ones the capture
// filter is built from.
std::unique_ptr<RawNetworkInterface> make(std::shared_ptr<FakeLayer> layer) {
    return std::make_unique<RawNetworkInterface>("eth0", Ipv4Addr(std::string("192.168.1.20")),
                                                 Ipv4Addr(std::string("192.168.1.1")),
                                                 Ipv4Addr(std::string("203.0.113.5")), 4500, layer);
}

// An Ethernet frame with an IPv4 header of the given protocol and destination, total `size` bytes.
std::shared_ptr<IPacket> frame(size_t size, uint8_t protocol, const char* dst = "203.0.113.5") {
    // Frames shorter than 34 bytes (a 14-byte Ethernet header plus a 20-byte IPv4 header) stay all
    // zero.
    std::vector<uint8_t> bytes(size, 0);
    if (size >= 34) {
        // 0x08 with a zero byte after it forms EtherType 0x0800 (IPv4). 0x45 means version 4 with
        // a 5-word header. The protocol, source and destination sit at offsets 9, 12 and 16 of the
        // IP header.
        bytes[12] = 0x08;
        bytes[14] = 0x45;
        bytes[14 + 9] = protocol;
        inet_pton(AF_INET, "192.168.1.20", &bytes[14 + 12]);
        inet_pton(AF_INET, dst, &bytes[14 + 16]);
    }
    return std::make_shared<Packet>(bytes);
}

// Raw bytes of a UDP (protocol 17) frame, as a capture would hand them over.
std::vector<uint8_t> captured(const char* dst, size_t size = 60) {
    auto p = frame(size, 17, dst);
    return std::vector<uint8_t>(p->getRawPacket(), p->getRawPacket() + p->getSize());
}

TEST(RawNetworkInterface, FilterText) {
    EXPECT_EQ(RawNetworkInterface::filterText(Ipv4Addr(std::string("192.168.1.20")),
                                              Ipv4Addr(std::string("203.0.113.5")), 4500),
              "udp and (dst host 192.168.1.20 and src host 203.0.113.5 and src port 4500)");
}

// The MTU comes from the layer, and setMTUSize() leaves it unchanged. The capture handle gets the
// UDP filter and the sending handle a drop-all filter. No probe is sent when the first lookup
// already finds the neighbour.
TEST(RawNetworkInterface, SetUpFiltersBothHandles) {
    auto layer = std::make_shared<FakeLayer>();
    layer->mtu = 1400;
    auto raw = make(layer);
    EXPECT_EQ(raw->getMTUSize(), 1400u);
    EXPECT_EQ(raw->getName(), "");
    EXPECT_EQ(layer->log.count("filter in udp and (dst host 192.168.1.20 and src host 203.0.113.5 and src port 4500)"), 1u);
    EXPECT_EQ(layer->log.count("dropall out"), 1u);
    EXPECT_EQ(layer->log.count("probe"), 0u);
    raw->setMTUSize(9000);
    EXPECT_EQ(raw->getMTUSize(), 1400u);
}

// The first lookup returns "", the probe removes that entry, and the second lookup finds the MAC:
// two lookups, one probe. With no entry at all, set-up probes once and then throws.
TEST(RawNetworkInterface, MissingNeighbourIsProbedOnce) {
    auto layer = std::make_shared<FakeLayer>();
    layer->neighbour = {"", "02:00:00:00:00:09"};
    auto raw = make(layer);
    EXPECT_EQ(layer->log.count("probe"), 1u);
    EXPECT_EQ(layer->log.count("lookup"), 2u);
    EXPECT_EQ(mac_to_string(raw->gatewayMac()), "02:00:00:00:00:09");

    auto missing = std::make_shared<FakeLayer>();
    missing->neighbour = {};
    EXPECT_THROW(make(missing), INetworkInterface::Exception);
    EXPECT_EQ(missing->log.count("probe"), 1u);
}

// The cases follow the order of set-up steps. closesIn and closesOut show which handles were open
// when a step failed. Example: "activate" fails after create(), so "in" is closed once and "out"
// was never opened.
TEST(RawNetworkInterface, EveryFailedStepClosesWhatWasOpen) {
    struct Case {
        const char* name;
        void (*arrange)(FakeLayer&);
        size_t closesIn, closesOut;
    } cases[] = {
        {"no local mac", [](FakeLayer& l) { l.localMac = ""; }, 0, 0},
        {"create", [](FakeLayer& l) { l.createOk = false; }, 0, 0},
        {"activate", [](FakeLayer& l) { l.in.activate = -1; }, 1, 0},
        {"open out", [](FakeLayer& l) { l.openOk = false; }, 1, 0},
        {"no datalinks", [](FakeLayer& l) { l.in.datalinkCount = 0; }, 1, 1},
        {"datalink error", [](FakeLayer& l) { l.in.datalinkCount = -1; }, 1, 1},
        {"no ethernet", [](FakeLayer& l) { l.in.datalinks = {DLT_RAW}; }, 1, 1},
        {"set datalink out", [](FakeLayer& l) { l.out.setDatalink = -1; }, 1, 1},
        {"compile", [](FakeLayer& l) { l.in.compiles = false; }, 1, 1},
        {"set filter", [](FakeLayer& l) { l.in.setFilter = -1; }, 1, 1},
        {"drop-all filter", [](FakeLayer& l) { l.out.dropAll = -1; }, 1, 1},
    };
    for (const Case& c : cases) {
        auto layer = std::make_shared<FakeLayer>();
        c.arrange(*layer);
        EXPECT_THROW(make(layer), INetworkInterface::Exception) << c.name;
        EXPECT_EQ(layer->log.count("close in"), c.closesIn) << c.name;
        EXPECT_EQ(layer->log.count("close out"), c.closesOut) << c.name;
    }
}

// An MTU of 0 from the layer is replaced by 1500.
TEST(RawNetworkInterface, MtuFallsBackTo1500) {
    auto layer = std::make_shared<FakeLayer>();
    layer->mtu = 0;
    EXPECT_EQ(make(layer)->getMTUSize(), 1500u);
}

// With the default MTU of 1500, the largest accepted frame is 1514 bytes, the MTU plus the 14-byte
// Ethernet header. TCP (6), ICMP (1) and a 20-byte frame are refused, and 34 bytes is the smallest
// frame accepted. The counters then hold 1514 + 34 = 1548 bytes and 2 packets.
TEST(RawNetworkInterface, WriteGatingSizesAndAddresses) {
    auto layer = std::make_shared<FakeLayer>();
    auto raw = make(layer);
    EXPECT_EQ(raw->write(frame(60, 17)), 0);  // before start
    ASSERT_TRUE(raw->start());
    EXPECT_FALSE(raw->start());

    struct Case {
        size_t size;
        uint8_t protocol;
        int expected;
    } cases[] = {{1514, 17, 1514}, {1515, 17, 0}, {60, 6, 0}, {60, 1, 0}, {20, 17, 0}, {34, 17, 34}};
    uint64_t bytes = 0, packets = 0;
    for (const Case& c : cases) {
        EXPECT_EQ(raw->write(frame(c.size, c.protocol)), c.expected) << c.size;
        if (c.expected > 0) {
            bytes += c.size;
            ++packets;
        }
    }
    EXPECT_EQ(raw->getTxBytes(), bytes);
    EXPECT_EQ(raw->getTxPackets(), packets);
    ASSERT_FALSE(layer->outHandle->injected.empty());
    const auto& sent = layer->outHandle->injected.front();
    // Before sending, the destination MAC is replaced by the neighbour's and the source MAC by the
    // interface's own; the EtherType byte stays as written.
    EXPECT_EQ(mac_to_string(*reinterpret_cast<const IPacket::mac*>(&sent[0])), "02:00:00:00:00:01");
    EXPECT_EQ(mac_to_string(*reinterpret_cast<const IPacket::mac*>(&sent[6])), "02:00:00:00:00:02");
    EXPECT_EQ(sent[12], 0x08);

    // stop() returns true only for the first call after a start().
    EXPECT_TRUE(raw->stop());
    EXPECT_FALSE(raw->stop());
    EXPECT_EQ(raw->write(frame(60, 17)), 0);  // after stop
}

// The first failing send throws, and every later write returns 0 without sending, although the
// interface still reports itself running.
TEST(RawNetworkInterface, FailedInjectionThrowsOnceThenRefuses) {
    auto layer = std::make_shared<FakeLayer>();
    layer->out.inject = -1;
    auto raw = make(layer);
    ASSERT_TRUE(raw->start());
    EXPECT_THROW(raw->write(frame(60, 17)), INetworkInterface::Exception);
    EXPECT_EQ(raw->getTxPackets(), 1u);  // counted before the injection
    EXPECT_EQ(raw->write(frame(60, 17)), 0);
    EXPECT_TRUE(raw->isInterfaceRunning());
}

// A UDP frame whose payload bytes tell it apart.
std::shared_ptr<IPacket> numbered(uint8_t n) {
    auto p = frame(60, 17);
    p->getRawPacket()[50] = n;
    return p;
}

// Runs the same five frames through single writes and through one batch. The TCP frame and the
// 1515-byte frame are dropped by both, so three frames go out in a single batch call, with
// matching bytes and counters.
TEST(RawNetworkInterface, BatchSendsTheBytesOfSingleWrites) {
    auto single = std::make_shared<FakeLayer>();
    auto batched = std::make_shared<FakeLayer>();
    auto one = make(single), many = make(batched);
    ASSERT_TRUE(one->start());
    ASSERT_TRUE(many->start());
    // Frames write() drops are left out of the batch the same way.
    std::vector<std::shared_ptr<IPacket>> a{numbered(1), frame(60, 6), numbered(2), frame(1515, 17), numbered(3)};
    std::vector<std::shared_ptr<IPacket>> b{numbered(1), frame(60, 6), numbered(2), frame(1515, 17), numbered(3)};
    int bytes = 0;
    for (const auto& p : a) bytes += one->write(p);
    EXPECT_EQ(many->writeBatch(b), bytes);
    EXPECT_EQ(batched->outHandle->injected, single->outHandle->injected);
    EXPECT_EQ(batched->outHandle->injected.size(), 3u);
    EXPECT_EQ(batched->outHandle->batchCalls, 1);
    EXPECT_EQ(many->getTxPackets(), one->getTxPackets());
    EXPECT_EQ(many->getTxBytes(), one->getTxBytes());
}

// Tracing the fake: the first call is interrupted, then calls send 3, 3, 3 and 1 frames, which
// makes 5 calls and 10 frames of 60 bytes (600).
TEST(RawNetworkInterface, BatchCutShortOrFailingSendsEachFrameOnceInOrder) {
    // Short counts and an interrupted call: the rest follows, nothing twice.
    auto layer = std::make_shared<FakeLayer>();
    layer->out.batchMost = 3;
    layer->out.interruptBatch = true;
    auto raw = make(layer);
    ASSERT_TRUE(raw->start());
    std::vector<std::shared_ptr<IPacket>> batch;
    for (uint8_t n = 0; n < 10; ++n) batch.push_back(numbered(n));
    EXPECT_EQ(raw->writeBatch(batch), 600);
    ASSERT_EQ(layer->outHandle->injected.size(), 10u);
    for (uint8_t n = 0; n < 10; ++n) EXPECT_EQ(layer->outHandle->injected[n][50], n);
    EXPECT_EQ(layer->outHandle->batchCalls, 5);

    // A send failing at the 8th frame: the 7 before it went once, the rest not; writes stop as
    // after a failed single write.
    auto failing = std::make_shared<FakeLayer>();
    failing->out.batchMost = 3;
    failing->out.failFrame = 7;
    auto broken = make(failing);
    ASSERT_TRUE(broken->start());
    EXPECT_THROW(broken->writeBatch(batch), INetworkInterface::Exception);
    ASSERT_EQ(failing->outHandle->injected.size(), 7u);
    for (uint8_t n = 0; n < 7; ++n) EXPECT_EQ(failing->outHandle->injected[n][50], n);
    EXPECT_EQ(broken->writeBatch(batch), 0);
    EXPECT_EQ(broken->write(numbered(0)), 0);
    EXPECT_EQ(failing->outHandle->injected.size(), 7u);
}

// Handler context: the count is guarded by m, and cv wakes the waiting test on each delivery.
struct Delivered {
    std::mutex m;
    std::condition_variable cv;
    int count = 0;
};

// Checks that each delivered packet has its layer-3 header set just after the 14-byte Ethernet
// header.
void countingHandler(std::shared_ptr<IPacket> packet, void* context) {
    auto* d = static_cast<Delivered*>(context);
    EXPECT_EQ(packet->getL3HeaderStart(), packet->getRawPacket() + 14);
    std::lock_guard<std::mutex> g(d->m);
    ++d->count;
    d->cv.notify_all();
}

// Only the first and last frames pass the checks, giving 2 packets and 60 + 2048 bytes. The frame
// for another host is dropped without being counted, and 2048 is the largest length accepted.
TEST(RawNetworkInterface, CapturedFramesAreCheckedCountedAndDelivered) {
    auto layer = std::make_shared<FakeLayer>();
    layer->in.frames = {captured("192.168.1.20"),         // ours
                        captured("192.168.1.99"),         // someone else's: dropped, not counted
                        captured("192.168.1.20", 20),     // too short
                        captured("192.168.1.20", 2049),   // too long
                        captured("192.168.1.20", 2048)};  // fits
    auto raw = make(layer);
    Delivered delivered;
    raw->registerPacketHandler(&countingHandler, &delivered);
    ASSERT_TRUE(raw->start());
    {
        std::unique_lock<std::mutex> lock(delivered.m);
        ASSERT_TRUE(delivered.cv.wait_for(lock, std::chrono::seconds(5), [&] { return delivered.count == 2; }));
    }
    EXPECT_TRUE(raw->stop());
    EXPECT_EQ(raw->getRxPackets(), 2u);
    EXPECT_EQ(raw->getRxBytes(), 60u + 2048u);
}

// Checks ringFrameMarks on each slot, then captures one frame per slot. Per the cases, the VLAN id
// decides tagging, not the priority bits or the status bit alone. Of the 9 frames, 4 are tagged
// and dropped and 5 are delivered.
TEST(RawNetworkInterface, FramesThatCarriedAVlanTagAreDroppedAndCounted) {
    using S = IPacket::ChecksumStatus;
    // What a ring slot tells of its frame, and whether the frame is the interface's own.
    const struct {
        const char* name;
        uint32_t status;
        uint16_t tci;
        bool tagged;
        S checksum;
    } slots[] = {
        {"untagged", TP_STATUS_USER, 0, false, S::Unmarked},
        {"untagged, checksum left to finish", TP_STATUS_USER | TP_STATUS_CSUMNOTREADY, 0, false, S::Unfinished},
        {"untagged, checksum verified", TP_STATUS_USER | TP_STATUS_CSUM_VALID, 0, false, S::Verified},
        {"VLAN 7", TP_STATUS_USER | TP_STATUS_VLAN_VALID, 7, true, S::Unmarked},
        {"VLAN 7, checksum verified", TP_STATUS_USER | TP_STATUS_VLAN_VALID | TP_STATUS_CSUM_VALID, 7, true,
         S::Verified},
        {"VLAN 7 with a priority", TP_STATUS_USER | TP_STATUS_VLAN_VALID, 0xa007, true, S::Unmarked},
        {"a TCI without the status bit", TP_STATUS_USER, 7, true, S::Unmarked},
        // a priority tag (802.1p, VLAN 0): the host's stack takes such a frame as the interface's own
        {"VLAN 0 with a priority", TP_STATUS_USER | TP_STATUS_VLAN_VALID, 0xa000, false, S::Unmarked},
        {"VLAN 0, priority 0", TP_STATUS_USER | TP_STATUS_VLAN_VALID, 0, false, S::Unmarked},
    };
    // Captures log lines at notice level so the drop message can be checked.
    auto log = LogCapture::install(LL_NOTICE);
    auto layer = std::make_shared<FakeLayer>();
    for (const auto& slot : slots) {
        const IPcapHandle::FrameMarks marks = ringFrameMarks(slot.status, slot.tci);
        EXPECT_EQ(marks.tagged, slot.tagged) << slot.name;
        EXPECT_EQ(marks.checksum, slot.checksum) << slot.name;
        layer->in.frames.push_back(captured("192.168.1.20"));
        layer->in.marks.push_back(marks);
    }
    auto raw = make(layer);
    Delivered delivered;
    raw->registerPacketHandler(&countingHandler, &delivered);
    ASSERT_TRUE(raw->start());
    {
        std::unique_lock<std::mutex> lock(delivered.m);
        ASSERT_TRUE(delivered.cv.wait_for(lock, std::chrono::seconds(5), [&] { return delivered.count == 5; }));
    }
    EXPECT_TRUE(raw->stop());  // the loop has handed over every frame by now
    EXPECT_EQ(delivered.count, 5);
    EXPECT_EQ(raw->getRxPackets(), 5u);
    EXPECT_EQ(raw->taggedFrames(), 4u);
    std::vector<std::string> lines;
    for (const auto& t : log->texts("RawNetworkInterface"))
        if (t.rfind("Dropping frame tagged", 0) == 0) lines.push_back(t);
    // One line a second.
    EXPECT_EQ(lines,
              std::vector<std::string>{"Dropping frame tagged for VLAN 7 (not a frame of eth0), 1 dropped so far"});
}

// 1600-byte slots, and a 4194304-byte (4 × 1024 × 1024) ring buffer.
TEST(RawNetworkInterface, CaptureRingHoldsABurstAndItsDropsAreRead) {
    auto layer = std::make_shared<FakeLayer>();
    layer->in.frames = {captured("192.168.1.20")};
    layer->in.hasStats = true;
    layer->in.stats.received = 1000;
    layer->in.stats.dropped = 30;
    auto raw = make(layer);
    // Slots sized to the largest frame (not 64 KiB each), in a ring of 4 MiB.
    EXPECT_EQ(layer->log.count("snaplen in 1600"), 1u);
    EXPECT_EQ(layer->log.count("buffer in 4194304"), 1u);
    Delivered delivered;
    raw->registerPacketHandler(&countingHandler, &delivered);
    ASSERT_TRUE(raw->start());
    {
        std::unique_lock<std::mutex> lock(delivered.m);
        ASSERT_TRUE(delivered.cv.wait_for(lock, std::chrono::seconds(5), [&] { return delivered.count == 1; }));
    }
    // Read on the capture thread at its first frame, and again at stop.
    for (int i = 0; i < 500 && raw->captureDrops() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(raw->captureDrops(), 30u);
    // New stats before stop() show that stop() reads them again: 45 replaces 30.
    layer->inHandle->setStats(1500, 45);
    EXPECT_TRUE(raw->stop());
    EXPECT_EQ(raw->captureDrops(), 45u);
}

// loop() returns 0 after delivering the frame. The frame is counted even though no handler is
// registered, and any later loop() call blocks until stop() breaks it.
TEST(RawNetworkInterface, FramesWithoutHandlerAreCounted) {
    auto layer = std::make_shared<FakeLayer>();
    layer->in.frames = {captured("192.168.1.20")};
    layer->in.loopResults = {0};
    auto raw = make(layer);
    ASSERT_TRUE(raw->start());
    for (int i = 0; i < 500 && raw->getRxPackets() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(raw->getRxPackets(), 1u);
    raw->stop();
}

// The waiter records each delay instead of sleeping, so six scripted -1 results finish at once.
// The delays double from 100 ms, and 1600 is capped to 1000.
TEST(RawNetworkInterface, CaptureErrorsBackOffDoublingToOneSecond) {
    auto layer = std::make_shared<FakeLayer>();
    layer->in.loopResults = {-1, -1, -1, -1, -1, -1};
    auto raw = make(layer);
    std::mutex m;
    std::condition_variable cv;
    std::vector<long> delays;
    raw->setBackoffWaiter([&](std::chrono::milliseconds d) {
        std::lock_guard<std::mutex> g(m);
        delays.push_back(static_cast<long>(d.count()));
        cv.notify_all();
        return true;
    });
    ASSERT_TRUE(raw->start());
    {
        std::unique_lock<std::mutex> lock(m);
        ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(5), [&] { return delays.size() == 6; }));
    }
    EXPECT_TRUE(raw->stop());
    EXPECT_EQ(delays, (std::vector<long>{100, 200, 400, 800, 1000, 1000}));
    EXPECT_EQ(raw->captureErrors(), 6u);
}

// stop() on an interface never started returns false, and destroying it closes each handle exactly
// once.
TEST(RawNetworkInterface, StopNeverStartedAndDestructorAfterStop) {
    auto layer = std::make_shared<FakeLayer>();
    auto raw = make(layer);
    EXPECT_FALSE(raw->stop());
    raw.reset();
    EXPECT_EQ(layer->log.count("close in"), 1u);
    EXPECT_EQ(layer->log.count("close out"), 1u);
}

}  // namespace
