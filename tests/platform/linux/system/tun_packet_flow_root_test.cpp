// labels: root
// The TUN packet flow and the rtnetlink settings in a namespace of the test's own: address, MTU and
// routes on the device, a packet toward an outside address read in a batch (it never leaves the
// namespace: only the TUN device routes it), a written packet reaching a socket, and teardown;
// several queues read at once, each flow's packets on the queue its replies were written to.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <sys/resource.h>

#include <atomic>
#include <cstring>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <future>
#include <thread>

#include "platform/linux/system/network_settings.h"
#include "platform/linux/system/packet_flow.h"
#include "tests/support/test_netns.h"
#include "utils/exception.h"
#include "utils/linux/netlink_socket.h"

namespace {

TunnelNetworkSettings settings() {
    TunnelNetworkSettings s("172.86.175.254");
    TunnelIPv4Settings v4;
    v4.addresses = {"172.86.175.254"};
    v4.subnetMasks = {"255.255.255.254"};
    v4.includedRoutes = {TunnelIPv4Route::defaultRoute()};
    v4.excludedRoutes = std::vector<TunnelIPv4Route>{{"198.51.100.7", "255.255.255.255"}};
    s.ipv4Settings = v4;
    s.dnsSettings = TunnelDNSSettings{{"8.8.4.4"}, {}};
    s.mtu = 1400;
    return s;
}

std::vector<Netlink::Route> ourRoutes() {
    Netlink::DefaultDumpSource source;
    std::vector<Netlink::Route> routes, ours;
    Netlink::dumpRoutes(source, AF_INET, routes);
    for (const auto& r : routes) {
        if (r.protocol == kTunnelRouteProtocol) ours.push_back(r);
    }
    return ours;
}

uint16_t ipChecksum(const uint8_t* p, size_t n) {
    uint32_t sum = 0;
    for (size_t i = 0; i + 1 < n; i += 2) sum += (p[i] << 8) | p[i + 1];
    while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
    return static_cast<uint16_t>(~sum);
}

// IPv4/UDP packet with a zero UDP checksum.
std::vector<uint8_t> udpPacket(const char* src, const char* dst, uint16_t sport, uint16_t dport,
                               const std::string& payload) {
    std::vector<uint8_t> p(28 + payload.size());
    p[0] = 0x45;
    p[2] = static_cast<uint8_t>(p.size() >> 8);
    p[3] = static_cast<uint8_t>(p.size());
    p[8] = 64;
    p[9] = IPPROTO_UDP;
    inet_pton(AF_INET, src, &p[12]);
    inet_pton(AF_INET, dst, &p[16]);
    uint16_t c = ipChecksum(p.data(), 20);
    p[10] = static_cast<uint8_t>(c >> 8);
    p[11] = static_cast<uint8_t>(c);
    p[20] = static_cast<uint8_t>(sport >> 8);
    p[21] = static_cast<uint8_t>(sport);
    p[22] = static_cast<uint8_t>(dport >> 8);
    p[23] = static_cast<uint8_t>(dport);
    uint16_t ulen = static_cast<uint16_t>(8 + payload.size());
    p[24] = static_cast<uint8_t>(ulen >> 8);
    p[25] = static_cast<uint8_t>(ulen);
    std::copy(payload.begin(), payload.end(), p.begin() + 28);
    return p;
}

class TunInNamespace : public ::testing::Test {
protected:
    void SetUp() override {
        std::string why = TestNetns::whyNotRunnable();
        if (!why.empty()) GTEST_SKIP() << why;
        ns_ = std::make_unique<TestNetns>("vh15t");
        if (!ns_->ok()) GTEST_SKIP() << ns_->error();
        // A stand-in physical network with a default gateway, inside the namespace only.
        ASSERT_TRUE(ns_->ip({"link", "add", "phys0", "type", "veth", "peer", "name", "phys1"}));
        ASSERT_TRUE(ns_->ip({"link", "set", "phys1", "up"}));
        ASSERT_TRUE(ns_->ip({"addr", "add", "192.0.2.2/24", "dev", "phys0"}));
        ASSERT_TRUE(ns_->ip({"link", "set", "phys0", "up"}));
        ASSERT_TRUE(ns_->ip({"link", "set", "lo", "up"}));
        ASSERT_TRUE(ns_->ip({"route", "add", "default", "via", "192.0.2.1", "dev", "phys0"}));
    }
    std::unique_ptr<TestNetns> ns_;
};

TEST_F(TunInNamespace, SettingsPacketsAndTeardown) {
    bool ran = ns_->run([] {
        auto flow = std::make_unique<TunPacketFlow>("skyvane0");
        NetworkSettings applier;
        ASSERT_EQ(applier.apply("skyvane0", settings()), 0);

        // Device: up, MTU, the /31 address.
        Netlink::DefaultDumpSource source;
        std::vector<Netlink::Link> links;
        ASSERT_TRUE(Netlink::dumpLinks(source, links));
        int ifindex = flow->ifindex();
        bool found = false;
        for (const auto& l : links) {
            if (l.index != ifindex) continue;
            found = true;
            EXPECT_EQ(l.name, "skyvane0");
            EXPECT_EQ(l.mtu, 1400u);
            EXPECT_TRUE(l.isUp());
        }
        EXPECT_TRUE(found);
        std::vector<Netlink::InterfaceAddress> addresses;
        ASSERT_TRUE(Netlink::dumpAddresses(source, AF_INET, addresses));
        bool addressFound = false;
        for (const auto& a : addresses) {
            if (a.index == ifindex && a.address.toString() == "172.86.175.254" && a.prefixLen == 31) addressFound = true;
        }
        EXPECT_TRUE(addressFound);

        // Routes: two halves on the device, the exclusion via the physical gateway.
        auto routes = ourRoutes();
        ASSERT_EQ(routes.size(), 3u);
        int halves = 0;
        for (const auto& r : routes) {
            if (r.dstLen == 1) {
                ++halves;
                EXPECT_EQ(r.oif, ifindex);
            } else {
                EXPECT_EQ(r.dst.toString(), "198.51.100.7");
                EXPECT_EQ(r.gateway.toString(), "192.0.2.1");
            }
        }
        EXPECT_EQ(halves, 2);

        // Applying again changes nothing and adds nothing twice.
        ASSERT_EQ(applier.apply("skyvane0", settings()), 0);
        EXPECT_EQ(ourRoutes().size(), 3u);

        // A datagram toward an outside address is routed into the device and read in a batch
        // (other packets the kernel sends on the new link may come in earlier batches).
        int s = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(5000);
        inet_pton(AF_INET, "203.0.113.9", &to.sin_addr);
        bool seen = false;
        bool sent = false;
        for (int attempt = 0; attempt < 20 && !seen; ++attempt) {
            std::promise<std::pair<std::vector<std::vector<uint8_t>>, std::vector<int>>> batch;
            ASSERT_TRUE(flow->readPackets([&](std::vector<std::vector<uint8_t>>& packets, std::vector<int>& protocols) {
                batch.set_value({packets, protocols});
            }));
            if (!sent) {
                ASSERT_EQ(::sendto(s, "ping", 4, 0, reinterpret_cast<sockaddr*>(&to), sizeof(to)), 4);
                sent = true;
            }
            auto future = batch.get_future();
            ASSERT_EQ(future.wait_for(std::chrono::seconds(5)), std::future_status::ready);
            auto [packets, protocols] = future.get();
            ASSERT_EQ(packets.size(), protocols.size());
            for (size_t i = 0; i < packets.size(); ++i) {
                const auto& p = packets[i];
                if (p.size() >= 32 && (p[0] >> 4) == 4 && p[9] == IPPROTO_UDP) {
                    char dst[INET_ADDRSTRLEN];
                    inet_ntop(AF_INET, &p[16], dst, sizeof(dst));
                    if (std::string(dst) == "203.0.113.9" && std::string(p.begin() + 28, p.end()) == "ping") {
                        seen = true;
                        EXPECT_EQ(protocols[i], kPacketFlowProtocolIPv4);
                    }
                }
            }
        }
        EXPECT_TRUE(seen);

        // A packet written to the flow reaches a local socket.
        int r = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_port = htons(6000);
        ASSERT_EQ(::bind(r, reinterpret_cast<sockaddr*>(&local), sizeof(local)), 0);
        timeval tv{5, 0};
        ::setsockopt(r, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
        auto reply = udpPacket("203.0.113.9", "172.86.175.254", 5000, 6000, "pong");
        EXPECT_TRUE(flow->writePacket(reply.data(), reply.size(), kPacketFlowProtocolIPv4));
        EXPECT_FALSE(flow->writePacket(reply.data(), reply.size(), kPacketFlowProtocolIPv6));
        char buffer[16] = {};
        EXPECT_EQ(::recv(r, buffer, sizeof(buffer), 0), 4);
        EXPECT_EQ(std::string(buffer, 4), "pong");
        ::close(r);
        ::close(s);

        // A pending read is ended by cancel with an empty batch, exactly once.
        std::promise<size_t> cancelled;
        ASSERT_TRUE(flow->readPackets([&](auto& p, auto&) { cancelled.set_value(p.size()); }));
        flow->cancelPendingRead();
        auto cf = cancelled.get_future();
        ASSERT_EQ(cf.wait_for(std::chrono::seconds(5)), std::future_status::ready);
        EXPECT_EQ(cf.get(), 0u);

        // Teardown: every route we added goes, and the device with the flow.
        EXPECT_EQ(applier.removeAll("skyvane0"), 0);
        EXPECT_TRUE(ourRoutes().empty());
        flow.reset();
        EXPECT_EQ(if_nametoindex("skyvane0"), 0u);
    });
    EXPECT_TRUE(ran);
}

TEST_F(TunInNamespace, CloseEndsAnOutstandingRead) {
    bool ran = ns_->run([] {
        TunPacketFlow flow("skyvane0");
        std::promise<size_t> done;
        ASSERT_TRUE(flow.readPackets([&](auto& p, auto&) { done.set_value(p.size()); }));
        // The device is down: nothing arrives, the read stays outstanding and a second is refused.
        EXPECT_FALSE(flow.readPackets([](auto&, auto&) {}));
        flow.close();
        auto f = done.get_future();
        ASSERT_EQ(f.wait_for(std::chrono::seconds(5)), std::future_status::ready);
        EXPECT_EQ(f.get(), 0u);
        EXPECT_FALSE(flow.readPackets([](auto&, auto&) {}));
        uint8_t p[20] = {0x45};
        EXPECT_FALSE(flow.writePacket(p, sizeof(p), kPacketFlowProtocolIPv4));
    });
    EXPECT_TRUE(ran);
}

TEST_F(TunInNamespace, DeviceRemovedUnderAPendingReadEndsTheReadAndMarksTheFlowLost) {
    bool ran = ns_->run([this] {
        TunPacketFlow flow("skyvane0");
        std::atomic<int> lostCalls{0};
        flow.setLostHandler([&] { ++lostCalls; });
        std::promise<size_t> done;
        ASSERT_TRUE(flow.readPackets([&](auto& p, auto&) { done.set_value(p.size()); }));
        EXPECT_FALSE(flow.lost());
        ASSERT_TRUE(ns_->ip({"link", "del", "skyvane0"}));
        // The read ends by itself, empty, and the loss is told once.
        auto f = done.get_future();
        ASSERT_EQ(f.wait_for(std::chrono::seconds(5)), std::future_status::ready);
        EXPECT_EQ(f.get(), 0u);
        EXPECT_TRUE(flow.lost());
        for (int i = 0; i < 100 && lostCalls.load() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_EQ(lostCalls.load(), 1);
        EXPECT_FALSE(flow.readPackets([](auto&, auto&) {}));
        uint8_t p[20] = {0x45};
        EXPECT_FALSE(flow.writePacket(p, sizeof(p), kPacketFlowProtocolIPv4));

        rusage before{}, after{};
        getrusage(RUSAGE_SELF, &before);
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        getrusage(RUSAGE_SELF, &after);
        auto micros = [](const rusage& r) {
            return (r.ru_utime.tv_sec + r.ru_stime.tv_sec) * 1000000L + r.ru_utime.tv_usec + r.ru_stime.tv_usec;
        };
        EXPECT_LT(micros(after) - micros(before), 250000L) << "the reader spins on a removed device";
    });
    EXPECT_TRUE(ran);
}

// A device that exists has its queues held by another program (a device without queues is gone,
// or kept by an administrator): the flow never attaches to it, multi-queue or not.
TEST_F(TunInNamespace, NeverAttachesToADeviceThatExists) {
    bool ran = ns_->run([this] {
        auto first = std::make_unique<TunPacketFlow>("skyvane0", 4);
        ASSERT_EQ(first->queueCount(), 4u);
        for (size_t queues : {size_t{4}, size_t{1}}) {
            try {
                TunPacketFlow second("skyvane0", queues);
                ADD_FAILURE() << "attached to the held device with " << queues << " queue(s)";
            } catch (const T::Exception& e) {
                EXPECT_EQ(e.getPreviousErrno(), EBUSY);
                EXPECT_NE(std::string(e.what()).find("exists already"), std::string::npos) << e.what();
            }
        }
        EXPECT_FALSE(first->lost());
        EXPECT_EQ(first->queueCount(), 4u);
        // Once its holder lets go the device is gone, and a new flow makes it again.
        first.reset();
        EXPECT_NO_THROW(TunPacketFlow("skyvane0", 4));
        // A device someone made to last, with no queue attached, is not taken either.
        ASSERT_TRUE(ns_->ip({"tuntap", "add", "mode", "tun", "multi_queue", "name", "skyvane0"}));
        EXPECT_THROW(TunPacketFlow("skyvane0", 4), T::Exception);
        EXPECT_TRUE(ns_->ip({"tuntap", "del", "mode", "tun", "multi_queue", "name", "skyvane0"}));
    });
    EXPECT_TRUE(ran);
}

TEST_F(TunInNamespace, QueuesReadInParallelAndFlowsFollowTheQueueOfTheirReplies) {
    bool ran = ns_->run([] {
        constexpr size_t kQueues = 4;
        TunPacketFlow flow("skyvane0", kQueues);
        ASSERT_EQ(flow.queueCount(), kQueues);
        NetworkSettings applier;
        ASSERT_EQ(applier.apply("skyvane0", settings()), 0);
        ifreq ifr{};
        std::strncpy(ifr.ifr_name, "skyvane0", IFNAMSIZ - 1);
        int probe = ::socket(AF_INET, SOCK_DGRAM, 0);
        ASSERT_EQ(::ioctl(probe, SIOCGIFTXQLEN, &ifr), 0);
        ::close(probe);
        EXPECT_EQ(ifr.ifr_qlen, TunPacketFlow::kTxQueueLength);

        // One flow per queue: a reply written for flow k makes it the k-th flow steered.
        int sockets[kQueues];
        for (size_t k = 0; k < kQueues; ++k) {
            sockets[k] = ::socket(AF_INET, SOCK_DGRAM, 0);
            sockaddr_in local{};
            local.sin_family = AF_INET;
            local.sin_port = htons(static_cast<uint16_t>(6100 + k));
            ASSERT_EQ(::bind(sockets[k], reinterpret_cast<sockaddr*>(&local), sizeof(local)), 0);
            auto reply = udpPacket("203.0.113.9", "172.86.175.254", 5000, static_cast<uint16_t>(6100 + k), "hi");
            ASSERT_TRUE(flow.writePacket(reply.data(), reply.size(), kPacketFlowProtocolIPv4));
            char buffer[8];
            timeval tv{5, 0};
            ::setsockopt(sockets[k], SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
            ASSERT_EQ(::recv(sockets[k], buffer, sizeof(buffer), 0), 2);
        }

        // Every queue reads, each completion starting its queue's next read.
        struct Seen {
            std::mutex m;
            std::condition_variable cv;
            std::map<std::string, size_t> queueOf;  // payload to the queue it came on
            std::set<std::thread::id> threads;
        } seen;
        std::function<void(size_t)> read = [&](size_t q) {
            flow.readPackets(q, [&, q](std::vector<std::vector<uint8_t>>& packets, std::vector<int>&) {
                if (packets.empty()) return;
                {
                    std::lock_guard<std::mutex> g(seen.m);
                    seen.threads.insert(std::this_thread::get_id());
                    for (const auto& p : packets) {
                        if (p.size() == 29 && p[9] == IPPROTO_UDP) seen.queueOf[std::string(p.begin() + 28, p.end())] = q;
                    }
                }
                seen.cv.notify_all();
                read(q);
            });
        };
        for (size_t q = 0; q < kQueues; ++q) read(q);
        EXPECT_FALSE(flow.readPackets(0, [](auto&, auto&) {}));  // one read per queue at a time
        EXPECT_FALSE(flow.readPackets(kQueues, [](auto&, auto&) {}));

        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(5000);
        inet_pton(AF_INET, "203.0.113.9", &to.sin_addr);
        for (size_t k = 0; k < kQueues; ++k) {
            const std::string text = std::to_string(k);
            ASSERT_EQ(::sendto(sockets[k], text.data(), 1, 0, reinterpret_cast<sockaddr*>(&to), sizeof(to)), 1);
        }
        {
            std::unique_lock<std::mutex> lock(seen.m);
            ASSERT_TRUE(seen.cv.wait_for(lock, std::chrono::seconds(5), [&] { return seen.queueOf.size() == kQueues; }));
            for (size_t k = 0; k < kQueues; ++k) EXPECT_EQ(seen.queueOf[std::to_string(k)], k);
            EXPECT_EQ(seen.threads.size(), kQueues);
        }
        flow.close();
        for (int s : sockets) ::close(s);
    });
    EXPECT_TRUE(ran);
}

}  // namespace
