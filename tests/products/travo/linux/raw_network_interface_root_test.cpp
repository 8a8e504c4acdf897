// labels: root slow
// The raw interface on a veth pair between two namespaces of the test: the gateway's hardware
// address found by one probe, the gateway's datagrams captured (others not), frames injected with
// the right hardware addresses (one at a time or a batch in one call, the same bytes on the wire),
// several capture handles sharing the datagrams out, each delivered once, a burst held by the
// ring while the handler is slow, a deleted link leading to back-off and a refused write, each
// captured frame marked with what the kernel knew of its checksum, frames that carried an 802.1Q
// tag never delivered (a capture on a VLAN device still takes its VLAN's frames), and over-long
// frames logged once a second.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <linux/ethtool.h>
#include <linux/if_packet.h>
#include <linux/sockios.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "products/travo/linux/raw_network_interface.h"
#include "tests/support/log_capture.h"
#include "tests/support/test_netns.h"
#include "utils/network_helpers.h"

namespace {

const char* const kAgentMac = "02:00:00:15:00:02";
const char* const kGatewayMac = "02:00:00:15:00:01";

struct Captured {
    std::mutex m;
    std::condition_variable cv;
    std::vector<std::vector<uint8_t>> frames;
};

void capture(std::shared_ptr<IPacket> packet, void* context) {
    auto* c = static_cast<Captured*>(context);
    std::lock_guard<std::mutex> g(c->m);
    c->frames.emplace_back(packet->getRawPacket(), packet->getRawPacket() + packet->getSize());
    c->cv.notify_all();
}

struct Statuses {
    std::mutex m;
    std::condition_variable cv;
    std::vector<std::pair<std::string, IPacket::ChecksumStatus>> frames;  // payload, status
};

void recordStatus(std::shared_ptr<IPacket> packet, void* context) {
    auto* s = static_cast<Statuses*>(context);
    std::lock_guard<std::mutex> g(s->m);
    s->frames.emplace_back(std::string(packet->getRawPacket() + 42, packet->getRawPacket() + packet->getSize()),
                           packet->getChecksumStatus());
    s->cv.notify_all();
}

// Turns the transmit checksum offload of a device of the calling thread's namespace on or off.
bool transmitChecksumOffload(const char* device, bool on) {
    int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ethtool_value value{};
    value.cmd = ETHTOOL_STXCSUM;
    value.data = on ? 1 : 0;
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, device, IFNAMSIZ - 1);
    ifr.ifr_data = reinterpret_cast<char*>(&value);
    const bool ok = s >= 0 && ::ioctl(s, SIOCETHTOOL, &ifr) == 0;
    if (s >= 0) ::close(s);
    return ok;
}

void sendUdp(TestNetns& ns, const char* from, uint16_t fromPort, const char* to, uint16_t toPort, const char* text) {
    ns.run([&] {
        int s = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(fromPort);
        inet_pton(AF_INET, from, &a.sin_addr);
        int one = 1;
        ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
        ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
        sockaddr_in b{};
        b.sin_family = AF_INET;
        b.sin_port = htons(toPort);
        inet_pton(AF_INET, to, &b.sin_addr);
        ::sendto(s, text, std::strlen(text), 0, reinterpret_cast<sockaddr*>(&b), sizeof(b));
        ::close(s);
    });
}

// A UDP socket of the secure gateway's address and port (run in the gateway's namespace); -1 on failure.
int gatewaySocket() {
    int s = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(4500);
    inet_pton(AF_INET, "198.51.100.10", &a.sin_addr);
    if (s >= 0 && ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
        ::close(s);
        return -1;
    }
    return s;
}

// Sends count datagrams of payloadBytes each, back to back, from the secure gateway's address and port
// to the agent's port 40000; how many went.
int gatewayBurst(TestNetns& gateway, size_t payloadBytes, int count) {
    int sent = 0;
    gateway.run([&] {
        int s = gatewaySocket();
        ASSERT_GE(s, 0);
        sockaddr_in b{};
        b.sin_family = AF_INET;
        b.sin_port = htons(40000);
        inet_pton(AF_INET, "192.0.2.2", &b.sin_addr);
        const std::string payload(payloadBytes, 'b');
        for (int i = 0; i < count; ++i) {
            if (::sendto(s, payload.data(), payload.size(), 0, reinterpret_cast<sockaddr*>(&b), sizeof(b)) ==
                static_cast<ssize_t>(payload.size()))
                ++sent;
        }
        ::close(s);
    });
    return sent;
}

std::shared_ptr<IPacket> udpFrame(const char* src, uint16_t sport, const char* dst, uint16_t dport,
                                  const std::string& payload) {
    std::vector<uint8_t> f(42 + payload.size(), 0);
    f[12] = 0x08;
    uint8_t* ip = &f[14];
    ip[0] = 0x45;
    uint16_t total = static_cast<uint16_t>(28 + payload.size());
    ip[2] = static_cast<uint8_t>(total >> 8);
    ip[3] = static_cast<uint8_t>(total);
    ip[8] = 64;
    ip[9] = IPPROTO_UDP;
    inet_pton(AF_INET, src, ip + 12);
    inet_pton(AF_INET, dst, ip + 16);
    uint32_t sum = 0;
    for (int i = 0; i < 20; i += 2) sum += (ip[i] << 8) | ip[i + 1];
    while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
    ip[10] = static_cast<uint8_t>(~sum >> 8);
    ip[11] = static_cast<uint8_t>(~sum);
    uint8_t* udp = ip + 20;
    udp[0] = static_cast<uint8_t>(sport >> 8);
    udp[1] = static_cast<uint8_t>(sport);
    udp[2] = static_cast<uint8_t>(dport >> 8);
    udp[3] = static_cast<uint8_t>(dport);
    uint16_t ulen = static_cast<uint16_t>(8 + payload.size());
    udp[4] = static_cast<uint8_t>(ulen >> 8);
    udp[5] = static_cast<uint8_t>(ulen);
    std::memcpy(udp + 8, payload.data(), payload.size());
    auto p = std::make_shared<Packet>(f);
    p->setL2HeaderStart(p->getRawPacket());
    p->setL3HeaderStart(p->getRawPacket() + 14);
    return p;
}

const uint8_t kAgentMacBytes[6] = {0x02, 0, 0, 0x15, 0, 0x02};
const uint8_t kGatewayMacBytes[6] = {0x02, 0, 0, 0x15, 0, 0x01};

// A datagram of the secure gateway to dst as the gateway's link sends it, with sound IPv4 and UDP
// checksums, behind the given 802.1Q tags (VLAN ids, outermost first).
std::vector<uint8_t> gatewayFrame(const char* dst, uint16_t dport, const std::string& payload,
                                  std::initializer_list<uint16_t> vlans = {}) {
    auto p = udpFrame("198.51.100.10", 4500, dst, dport, payload);
    std::vector<uint8_t> f(p->getRawPacket(), p->getRawPacket() + p->getSize());
    std::memcpy(&f[0], kAgentMacBytes, 6);
    std::memcpy(&f[6], kGatewayMacBytes, 6);
    uint32_t sum = IPPROTO_UDP + ((f[38] << 8) | f[39]);
    for (size_t i = 26; i < 34; i += 2) sum += (f[i] << 8) | f[i + 1];
    for (size_t i = 34; i < f.size(); i += 2) sum += (f[i] << 8) | (i + 1 < f.size() ? f[i + 1] : 0);
    while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
    const uint16_t check = static_cast<uint16_t>(~sum) == 0 ? 0xffff : static_cast<uint16_t>(~sum);
    f[40] = static_cast<uint8_t>(check >> 8), f[41] = static_cast<uint8_t>(check);
    size_t at = 12;
    for (uint16_t vlan : vlans) {
        const uint8_t tag[4] = {0x81, 0x00, static_cast<uint8_t>(vlan >> 8), static_cast<uint8_t>(vlan)};
        f.insert(f.begin() + static_cast<long>(at), tag, tag + 4);
        at += 4;
    }
    return f;
}

// Writes frames as they are on a packet socket of device (in the namespace ns).
void sendFrames(TestNetns& ns, const char* device, const std::vector<std::vector<uint8_t>>& frames) {
    ns.run([&] {
        int s = ::socket(AF_PACKET, SOCK_RAW, 0);
        ASSERT_GE(s, 0);
        sockaddr_ll to{};
        to.sll_family = AF_PACKET;
        to.sll_ifindex = static_cast<int>(if_nametoindex(device));
        to.sll_halen = 6;
        std::memcpy(to.sll_addr, kAgentMacBytes, 6);
        for (const auto& f : frames) {
            EXPECT_EQ(::sendto(s, f.data(), f.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to)),
                      static_cast<ssize_t>(f.size()));
        }
        ::close(s);
    });
}

// Waits until a frame whose payload ends with `last` was captured.
bool waitForPayload(Captured& captured, const std::string& last) {
    std::unique_lock<std::mutex> lock(captured.m);
    return captured.cv.wait_for(lock, std::chrono::seconds(5), [&] {
        return std::any_of(captured.frames.begin(), captured.frames.end(), [&](const std::vector<uint8_t>& f) {
            return f.size() >= last.size() && std::equal(last.rbegin(), last.rend(), f.rbegin());
        });
    });
}

std::vector<std::string> payloadsOf(Captured& captured) {
    std::lock_guard<std::mutex> g(captured.m);
    std::vector<std::string> out;
    for (const auto& f : captured.frames) out.emplace_back(f.begin() + 42, f.end());
    return out;
}

class RawOnVeth : public ::testing::Test {
protected:
    void SetUp() override {
        std::string why = TestNetns::whyNotRunnable();
        if (!why.empty()) GTEST_SKIP() << why;
        agent_ = std::make_unique<TestNetns>("vh15r");
        gateway_ = std::make_unique<TestNetns>("vh15g");
        if (!agent_->ok() || !gateway_->ok()) GTEST_SKIP() << agent_->error() << gateway_->error();
        std::string tmp = "vh15v" + std::to_string(getpid() % 100000);
        ASSERT_EQ(TestNetns::spawn({"ip", "link", "add", tmp, "netns", agent_->name(), "address", kAgentMac, "type",
                                    "veth", "peer", "name", "rawg0", "netns", gateway_->name(), "address",
                                    kGatewayMac}), 0);
        ASSERT_TRUE(agent_->ip({"link", "set", tmp, "name", "rawa0"}));
        ASSERT_TRUE(agent_->ip({"link", "set", "rawa0", "mtu", "1400"}));
        ASSERT_TRUE(agent_->ip({"addr", "add", "192.0.2.2/24", "dev", "rawa0"}));
        ASSERT_TRUE(agent_->ip({"link", "set", "rawa0", "up"}));
        ASSERT_TRUE(agent_->ip({"route", "add", "default", "via", "192.0.2.1"}));
        ASSERT_TRUE(gateway_->ip({"addr", "add", "192.0.2.1/24", "dev", "rawg0"}));
        ASSERT_TRUE(gateway_->ip({"addr", "add", "198.51.100.10/32", "dev", "rawg0"}));
        ASSERT_TRUE(gateway_->ip({"link", "set", "rawg0", "up"}));
        ASSERT_TRUE(gateway_->ip({"link", "set", "lo", "up"}));
        ASSERT_TRUE(gateway_->ip({"route", "add", "192.0.2.0/24", "dev", "rawg0", "src", "198.51.100.10",
                                  "metric", "5"}));
    }
    std::unique_ptr<RawNetworkInterface> make(size_t captures = 1) {
        std::unique_ptr<RawNetworkInterface> raw;
        agent_->run([&] {
            raw = std::make_unique<RawNetworkInterface>("rawa0", Ipv4Addr(std::string("192.0.2.2")),
                                                        Ipv4Addr(std::string("192.0.2.1")),
                                                        Ipv4Addr(std::string("198.51.100.10")), 4500,
                                                        systemPcapLayer(), captures);
        });
        return raw;
    }
    std::unique_ptr<TestNetns> agent_, gateway_;
};

TEST_F(RawOnVeth, CapturesTheGatewaysDatagramsAndInjectsFrames) {
    auto raw = make();
    ASSERT_TRUE(raw);
    EXPECT_EQ(mac_to_string(raw->gatewayMac()), kGatewayMac);  // resolved by the probe
    EXPECT_EQ(mac_to_string(raw->localMac()), kAgentMac);
    EXPECT_EQ(raw->getMTUSize(), 1400u);

    Captured captured;
    raw->registerPacketHandler(&capture, &captured);
    bool started = false;
    agent_->run([&] { started = raw->start(); });  // the capture thread lives in the namespace
    ASSERT_TRUE(started);

    sendUdp(*gateway_, "192.0.2.1", 53, "192.0.2.2", 40000, "resolver");  // not the secure gateway
    sendUdp(*gateway_, "198.51.100.10", 4500, "192.0.2.2", 40000, "from-kvsg");
    {
        std::unique_lock<std::mutex> lock(captured.m);
        ASSERT_TRUE(captured.cv.wait_for(lock, std::chrono::seconds(5), [&] { return !captured.frames.empty(); }));
        ASSERT_EQ(captured.frames.size(), 1u);
        const auto& f = captured.frames[0];
        EXPECT_EQ(std::string(f.end() - 9, f.end()), "from-kvsg");
    }
    EXPECT_EQ(raw->getRxPackets(), 1u);

    // An injected frame reaches a socket of the secure gateway's address, from our hardware address.
    int received = -1;
    std::string payload;
    std::thread listener([&] {
        gateway_->run([&] {
            int s = gatewaySocket();
            ASSERT_GE(s, 0);
            timeval tv{5, 0};
            ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
            char buffer[64] = {};
            received = static_cast<int>(::recv(s, buffer, sizeof(buffer), 0));
            if (received > 0) payload.assign(buffer, static_cast<size_t>(received));
            ::close(s);
        });
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // let the listener bind
    auto frame = udpFrame("192.0.2.2", 40000, "198.51.100.10", 4500, "to-kvsg");
    EXPECT_EQ(raw->write(frame), static_cast<int>(frame->getSize()));
    listener.join();
    EXPECT_EQ(received, 7);
    EXPECT_EQ(payload, "to-kvsg");
    EXPECT_EQ(raw->getTxPackets(), 1u);
    EXPECT_TRUE(raw->stop());
}

TEST_F(RawOnVeth, BatchedFramesReachTheWireAsWritten) {
    auto raw = make();
    ASSERT_TRUE(raw);
    agent_->run([&] { raw->start(); });
    // Every frame the gateway's link receives, as it came.
    int tap = -1;
    gateway_->run([&] {
        tap = ::socket(AF_PACKET, SOCK_RAW, htons(ETH_P_ALL));
        sockaddr_ll at{};
        at.sll_family = AF_PACKET;
        at.sll_protocol = htons(ETH_P_ALL);
        at.sll_ifindex = static_cast<int>(if_nametoindex("rawg0"));
        ASSERT_EQ(::bind(tap, reinterpret_cast<sockaddr*>(&at), sizeof(at)), 0);
        timeval tv{2, 0};
        ::setsockopt(tap, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    });
    ASSERT_GE(tap, 0);
    std::vector<std::shared_ptr<IPacket>> batch;
    for (int i = 0; i < 5; ++i) {
        batch.push_back(udpFrame("192.0.2.2", static_cast<uint16_t>(40000 + i), "198.51.100.10", 4500,
                                 "batched frame number " + std::to_string(i)));
    }
    auto single = udpFrame("192.0.2.2", 40009, "198.51.100.10", 4500, "a single frame, as before");
    EXPECT_EQ(raw->writeBatch(batch), static_cast<int>(5 * batch[0]->getSize()));
    EXPECT_EQ(raw->write(single), static_cast<int>(single->getSize()));
    batch.push_back(single);
    std::vector<std::vector<uint8_t>> expected, wire;
    for (const auto& p : batch) expected.emplace_back(p->getRawPacket(), p->getRawPacket() + p->getSize());
    uint8_t buffer[2048];
    while (wire.size() < expected.size()) {
        ssize_t n = ::recv(tap, buffer, sizeof(buffer), 0);
        if (n <= 0) break;
        // Only our datagrams: the link also carries the kernel's own frames.
        if (n >= 42 && buffer[12] == 0x08 && buffer[13] == 0x00 && buffer[14 + 9] == IPPROTO_UDP &&
            buffer[36] == 0x11 && buffer[37] == 0x94)
            wire.emplace_back(buffer, buffer + n);
    }
    ::close(tap);
    EXPECT_EQ(wire, expected);
    EXPECT_EQ(raw->getTxPackets(), 6u);
    EXPECT_TRUE(raw->stop());
}

TEST_F(RawOnVeth, SeveralCaptureHandlesDeliverEachDatagramOnce) {
    auto raw = make(3);
    ASSERT_TRUE(raw);
    EXPECT_EQ(raw->captureCount(), 3u);
    Captured captured;
    raw->registerPacketHandler(&capture, &captured);
    agent_->run([&] { raw->start(); });
    constexpr int kFlows = 24;
    for (int i = 0; i < kFlows; ++i) {
        sendUdp(*gateway_, "198.51.100.10", 4500, "192.0.2.2", static_cast<uint16_t>(41000 + i),
                ("flow " + std::to_string(i)).c_str());
    }
    sendUdp(*gateway_, "192.0.2.1", 53, "192.0.2.2", 41000, "resolver");  // not the secure gateway
    {
        std::unique_lock<std::mutex> lock(captured.m);
        ASSERT_TRUE(captured.cv.wait_for(lock, std::chrono::seconds(5), [&] { return captured.frames.size() >= kFlows; }));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // a copy would come by now
    std::lock_guard<std::mutex> g(captured.m);
    std::set<std::string> payloads;
    for (const auto& f : captured.frames) payloads.insert(std::string(f.begin() + 42, f.end()));
    EXPECT_EQ(captured.frames.size(), static_cast<size_t>(kFlows));
    EXPECT_EQ(payloads.size(), static_cast<size_t>(kFlows));
    EXPECT_EQ(raw->getRxPackets(), static_cast<uint64_t>(kFlows));
    EXPECT_TRUE(raw->stop());
}

TEST_F(RawOnVeth, DeletedLinkBacksOffAndRefusesWrites) {
    auto raw = make();
    ASSERT_TRUE(raw);
    agent_->run([&] { raw->start(); });
    ASSERT_TRUE(agent_->ip({"link", "del", "rawa0"}));
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    // Capture errors are spaced out by the back-off (a busy loop would count thousands).
    EXPECT_LE(raw->captureErrors(), 8u);
    auto frame = udpFrame("192.0.2.2", 40000, "198.51.100.10", 4500, "x");
    bool threw = false;
    try {
        raw->write(frame);
    } catch (const INetworkInterface::Exception&) {
        threw = true;
    }
    EXPECT_TRUE(threw);
    EXPECT_EQ(raw->write(frame), 0);
    EXPECT_TRUE(raw->stop());
}

TEST_F(RawOnVeth, EachFrameCarriesWhatTheKernelKnewOfItsChecksum) {
    auto raw = make(2);
    ASSERT_TRUE(raw);
    Statuses seen;
    raw->registerPacketHandler(&recordStatus, &seen);
    agent_->run([&] { raw->start(); });
    auto waitFor = [&](size_t n) {
        std::unique_lock<std::mutex> lock(seen.m);
        return seen.cv.wait_for(lock, std::chrono::seconds(5), [&] { return seen.frames.size() >= n; });
    };
    using S = IPacket::ChecksumStatus;
    // The gateway's device has transmit checksum offload on: its datagrams come unfinished.
    sendUdp(*gateway_, "198.51.100.10", 4500, "192.0.2.2", 40000, "offloaded");
    ASSERT_TRUE(waitFor(1));
    // Offload off: the stack finishes the checksum and the frame comes unmarked.
    bool off = false;
    gateway_->run([&] { off = transmitChecksumOffload("rawg0", false); });
    ASSERT_TRUE(off);
    sendUdp(*gateway_, "198.51.100.10", 4500, "192.0.2.2", 40001, "finished");
    ASSERT_TRUE(waitFor(2));
    // A frame written on a packet socket, its checksum field only the pseudo-header's sum: unmarked.
    std::vector<uint8_t> f = gatewayFrame("192.0.2.2", 40002, "written raw");
    uint32_t pseudo = IPPROTO_UDP + ((f[38] << 8) | f[39]);
    for (int i = 26; i < 34; i += 2) pseudo += (f[i] << 8) | f[i + 1];
    while (pseudo >> 16) pseudo = (pseudo & 0xffff) + (pseudo >> 16);
    f[40] = static_cast<uint8_t>(pseudo >> 8), f[41] = static_cast<uint8_t>(pseudo);
    sendFrames(*gateway_, "rawg0", {f});
    ASSERT_TRUE(waitFor(3));
    EXPECT_TRUE(raw->stop());
    std::lock_guard<std::mutex> g(seen.m);
    ASSERT_EQ(seen.frames.size(), 3u);
    EXPECT_EQ(seen.frames[0].first, "offloaded");
    EXPECT_EQ(seen.frames[0].second, S::Unfinished);
    EXPECT_EQ(seen.frames[1].first, "finished");
    EXPECT_EQ(seen.frames[1].second, S::Unmarked);
    EXPECT_EQ(seen.frames[2].first, "written raw");
    EXPECT_EQ(seen.frames[2].second, S::Unmarked);
}

TEST_F(RawOnVeth, BurstWaitsInTheRingWhileTheHandlerIsSlow) {
    // 1,000 datagrams of 1,300 bytes back to back from the gateway, while the handler takes about
    // 100 us a frame (as one that logs every frame does): the ring holds the burst, every datagram
    // is delivered and the capture handle drops none (its counters, logged at stop, say so).
    constexpr int kBurst = 1000;
    auto log = LogCapture::install(LL_NOTICE);
    auto raw = make();
    ASSERT_TRUE(raw);
    static std::atomic<int> handled{0};
    handled = 0;
    raw->registerPacketHandler(
        [](std::shared_ptr<IPacket>, void*) {
            std::this_thread::sleep_for(std::chrono::microseconds(100));
            ++handled;
        },
        nullptr);
    agent_->run([&] { raw->start(); });
    ASSERT_EQ(gatewayBurst(*gateway_, 1300, kBurst), kBurst);
    for (int i = 0; i < 1000 && handled.load() < kBurst; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_TRUE(raw->stop());
    EXPECT_EQ(handled.load(), kBurst);
    EXPECT_EQ(raw->getRxPackets(), static_cast<uint64_t>(kBurst));
    EXPECT_EQ(raw->captureDrops(), 0u);
    bool reported = false;
    for (const auto& t : log->texts("RawNetworkInterface"))
        reported = reported || t == "capture handle 0 dropped 0 of 1000 frames (the interface dropped 0)";
    EXPECT_TRUE(reported);
}

TEST_F(RawOnVeth, TaggedFramesNeverReachTheHandlerAndOverlongOnesAreLoggedOnceASecond) {
    // Jumbo links: the gateway's over-long datagrams reach the capture whole.
    ASSERT_TRUE(agent_->ip({"link", "set", "rawa0", "mtu", "9000"}));
    ASSERT_TRUE(gateway_->ip({"link", "set", "rawg0", "mtu", "9000"}));
    auto log = LogCapture::install(LL_NOTICE);
    auto raw = make();
    ASSERT_TRUE(raw);
    Captured captured;
    raw->registerPacketHandler(&capture, &captured);
    agent_->run([&] { raw->start(); });

    // 20 datagrams of the gateway to the agent on VLAN 7, which the agent's link does not carry.
    std::vector<std::vector<uint8_t>> tagged;
    for (int i = 0; i < 20; ++i)
        tagged.push_back(gatewayFrame("192.0.2.2", static_cast<uint16_t>(40000 + i), "vlan 7", {7}));
    sendFrames(*gateway_, "rawg0", tagged);
    // 300 frames of 3,042 bytes, 100 at a time a little over a second apart.
    for (int i = 0; i < 3; ++i) {
        if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(1100));
        ASSERT_EQ(gatewayBurst(*gateway_, 3000, 100), 100);
    }
    // An untagged datagram right after is carried as before.
    sendUdp(*gateway_, "198.51.100.10", 4500, "192.0.2.2", 40000, "untagged");
    ASSERT_TRUE(waitForPayload(captured, "untagged"));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_TRUE(raw->stop());

    EXPECT_EQ(payloadsOf(captured), std::vector<std::string>{"untagged"});
    EXPECT_EQ(raw->getRxPackets(), 1u);
    EXPECT_EQ(raw->taggedFrames(), 20u);
    size_t overlong = 0, withCount = 0;
    for (const auto& t : log->texts("RawNetworkInterface")) {
        if (t.rfind("Dropping oversized frame of 3042 bytes", 0) != 0) continue;
        ++overlong;
        if (t.find(" more drops not logged)") != std::string::npos) ++withCount;
    }
    EXPECT_GE(overlong, 1u);
    EXPECT_LE(overlong, 4u);
    EXPECT_GE(withCount, 1u);
}

TEST_F(RawOnVeth, CaptureOnAVlanDeviceTakesTheFramesOfItsVlan) {
    // VLAN 20 on both ends of the link, the agent's address on the agent's VLAN device.
    if (!agent_->ip({"link", "add", "link", "rawa0", "name", "rawa0.20", "type", "vlan", "id", "20"}))
        GTEST_SKIP() << "this kernel makes no 802.1Q devices";
    ASSERT_TRUE(agent_->ip({"addr", "add", "192.0.20.2/24", "dev", "rawa0.20"}));
    ASSERT_TRUE(agent_->ip({"link", "set", "rawa0.20", "up"}));
    ASSERT_TRUE(gateway_->ip({"link", "add", "link", "rawg0", "name", "rawg0.20", "type", "vlan", "id", "20"}));
    ASSERT_TRUE(gateway_->ip({"addr", "add", "192.0.20.1/24", "dev", "rawg0.20"}));
    ASSERT_TRUE(gateway_->ip({"link", "set", "rawg0.20", "up"}));
    ASSERT_TRUE(gateway_->ip({"route", "add", "192.0.20.0/24", "dev", "rawg0.20", "src", "198.51.100.10",
                              "metric", "5"}));
    std::unique_ptr<RawNetworkInterface> raw;
    agent_->run([&] {
        raw = std::make_unique<RawNetworkInterface>("rawa0.20", Ipv4Addr(std::string("192.0.20.2")),
                                                    Ipv4Addr(std::string("192.0.20.1")),
                                                    Ipv4Addr(std::string("198.51.100.10")), 4500);
    });
    ASSERT_TRUE(raw);
    Captured captured;
    raw->registerPacketHandler(&capture, &captured);
    agent_->run([&] { raw->start(); });
    // A frame of VLAN 20 that carries a further tag (VLAN 7) is not one of rawa0.20's own.
    sendFrames(*gateway_, "rawg0", {gatewayFrame("192.0.20.2", 40001, "inner vlan 7", {20, 7})});
    // The gateway's datagrams over VLAN 20 arrive on rawa0.20 without their tag.
    sendUdp(*gateway_, "198.51.100.10", 4500, "192.0.20.2", 40000, "vlan 20");
    ASSERT_TRUE(waitForPayload(captured, "vlan 20"));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_TRUE(raw->stop());
    EXPECT_EQ(payloadsOf(captured), std::vector<std::string>{"vlan 20"});
    EXPECT_EQ(raw->taggedFrames(), 1u);
}

}  // namespace
