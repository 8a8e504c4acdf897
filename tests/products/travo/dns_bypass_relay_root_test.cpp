// labels: root
// The DNS bypass relay in two namespaces: the agent's side holds tunnel-like routes (0/1 and
// 128/1 on a device that leads nowhere) that would swallow the query; the relay's socket, bound to the
// physical device, still reaches the resolver behind the veth link, and the answer comes back as
// a packet for the program that asked.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "products/travo/dns_bypass_relay.h"
#include "tests/support/test_netns.h"

namespace {

// Returns the address in network byte order, as the relay's arguments and the packet bytes hold
// it. A text that does not parse leaves the value at 0.
uint32_t addr(const char* text) {
    uint32_t a = 0;
    inet_pton(AF_INET, text, &a);
    return a;
}

TEST(DnsBypassRelayRoot, QueryLeavesByThePhysicalDeviceDespiteTunnelRoutes) {
    // Without the rights or tools to make namespaces, the test skips rather than fails.
    const std::string why = TestNetns::whyNotRunnable();
    if (!why.empty())
        GTEST_SKIP() << why;
    TestNetns agent("vdnsa"), resolver("vdnsr");
    if (!agent.ok() || !resolver.ok())
        GTEST_SKIP() << agent.error() << resolver.error();
    // A pid suffix of at most five digits keeps each name within 8 characters.
    const std::string vethA = "vdA" + std::to_string(getpid() % 100000);
    const std::string vethB = "vdB" + std::to_string(getpid() % 100000);
    // Makes the pair in the agent namespace and moves its peer into the resolver namespace in the
    // same command.
    ASSERT_TRUE(agent.ip({"link", "add", vethA, "type", "veth", "peer", "name", vethB, "netns", resolver.name()}));
    ASSERT_TRUE(agent.ip({"addr", "add", "10.77.0.1/24", "dev", vethA}));
    ASSERT_TRUE(agent.ip({"link", "set", vethA, "up"}));
    ASSERT_TRUE(agent.ip({"link", "set", "lo", "up"}));
    // On its own, this default route would carry the query to the resolver. The two /1 routes
    // below are longer than /0, so they take precedence over it.
    ASSERT_TRUE(agent.ip({"route", "add", "default", "via", "10.77.0.2", "dev", vethA}));
    // The tunnel stand-in: a veth pair whose far end leads nowhere.
    ASSERT_TRUE(agent.ip({"link", "add", "dtun", "type", "veth", "peer", "name", "dtunp"}));
    ASSERT_TRUE(agent.ip({"addr", "add", "172.86.175.254/31", "dev", "dtun"}));
    ASSERT_TRUE(agent.ip({"link", "set", "dtun", "up"}));
    ASSERT_TRUE(agent.ip({"link", "set", "dtunp", "up"}));
    ASSERT_TRUE(agent.ip({"route", "add", "0.0.0.0/1", "dev", "dtun"}));
    ASSERT_TRUE(agent.ip({"route", "add", "128.0.0.0/1", "dev", "dtun"}));
    ASSERT_TRUE(resolver.ip({"addr", "add", "10.77.0.2/24", "dev", vethB}));
    ASSERT_TRUE(resolver.ip({"link", "set", vethB, "up"}));
    ASSERT_TRUE(resolver.ip({"link", "set", "lo", "up"}));
    ASSERT_TRUE(resolver.ip({"addr", "add", "10.77.1.53/32", "dev", "lo"}));

    // The resolver answers one query, echoing it with the answer bit set.
    std::atomic<bool> ready{false};
    // Counts the answers the resolver actually sent. It stays 0 if the bind fails or no query
    // comes within the poll timeout.
    std::atomic<int> served{0};
    std::thread server([&] {
        // run executes the lambda inside the resolver namespace, on the server thread.
        resolver.run([&] {
            const int fd = socket(AF_INET, SOCK_DGRAM, 0);
            sockaddr_in sa{};
            sa.sin_family = AF_INET;
            sa.sin_port = htons(5353);
            sa.sin_addr.s_addr = addr("10.77.1.53");
            // ready is set even when the bind fails, so the main thread never waits forever. The
            // failure then shows as served staying 0.
            if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0) {
                ready = true;
                return;
            }
            ready = true;
            pollfd p{fd, POLLIN, 0};
            // Waits at most 10 s for the single query, which bounds how long join can block below.
            if (poll(&p, 1, 10000) == 1) {
                uint8_t buf[512];
                sockaddr_in from{};
                socklen_t len = sizeof(from);
                const ssize_t n = recvfrom(fd, buf, sizeof(buf), 0, reinterpret_cast<sockaddr*>(&from), &len);
                // Only a datagram longer than two bytes is answered, since byte 2 is the one that
                // gets modified.
                if (n > 2) {
                    buf[2] |= 0x80;
                    sendto(fd, buf, n, 0, reinterpret_cast<sockaddr*>(&from), len);
                    ++served;
                }
            }
            close(fd);
        });
    });
    // The query must not be sent before the resolver's socket is bound. Otherwise it would arrive
    // at no socket and the test would wait out its timeouts.
    while (!ready)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));

    std::mutex mutex;
    std::vector<std::vector<uint8_t>> answers;
    bool sent = false;
    ASSERT_TRUE(agent.run([&] {
        // The first callback receives each answer the relay builds. It runs under the mutex,
        // because the wait loop below reads the same vector.
        DnsBypassRelay relay(
            [&](std::shared_ptr<IPacket> p) {
                std::lock_guard<std::mutex> guard(mutex);
                answers.emplace_back(p->getRawPacket(), p->getRawPacket() + p->getSize());
            },
            [&](uint32_t server, uint16_t port) {
                return DnsBypassRelay::openPhysicalSocket(vethA, addr("10.77.0.1"), server, port);
            });
        const std::vector<uint8_t> query = {0xAB, 0xCD, 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 1};
        // The asking program's address and port on the tunnel side come first, then the resolver
        // and its port. The result tells whether the query was sent at all.
        sent = relay.relay(query.data(), query.size(), addr("172.86.175.254"), 41000, addr("10.77.1.53"), 5353);
        // Polls for up to 10 s. The loop leaves as soon as the callback has stored one answer.
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < end) {
            {
                std::lock_guard<std::mutex> guard(mutex);
                if (!answers.empty())
                    break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }));
    // Joined before any check, so served is final when it is read.
    server.join();
    EXPECT_TRUE(sent);
    EXPECT_EQ(served.load(), 1);
    ASSERT_EQ(answers.size(), 1u);
    const std::vector<uint8_t>& a = answers[0];
    // The answer is 14 bytes of link header, 20 of IPv4 and 8 of UDP header, then the 17 query
    // bytes echoed back.
    ASSERT_EQ(a.size(), 14u + 28u + 17u);
    uint32_t src, dst;
    // Offset 26 is 14 + 12, the IPv4 source address; offset 30 is the destination.
    std::memcpy(&src, &a[26], 4);
    std::memcpy(&dst, &a[30], 4);
    EXPECT_EQ(src, addr("10.77.1.53"));
    EXPECT_EQ(dst, addr("172.86.175.254"));
    // Offsets 34 and 36 (14 + 20 and 14 + 22) are the UDP ports. The answer appears to come from
    // the resolver's port 5353 and goes to the program's 41000.
    EXPECT_EQ(a[34] << 8 | a[35], 5353);
    EXPECT_EQ(a[36] << 8 | a[37], 41000);
    // Offset 44 is 14 + 28 + 2, the byte whose top bit the resolver set.
    EXPECT_EQ(a[44] & 0x80, 0x80);
}

} // namespace
