// labels: root
// The test gateway's steering: datagrams from a steered port reach the chosen socket of the
// SO_REUSEPORT group, whatever the kernel's hash would pick; released ports go by hash again.
#include "tools/test_gateway/reuseport_steering.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

#include "tests/support/test_netns.h"

namespace {

constexpr uint16_t kGroupPort = 4500;
constexpr uint16_t kFirstSender = 40000;
constexpr int kSockets = 4;

sockaddr_in loopback(uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

int udpBound(uint16_t port, bool reuse) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    if (reuse) ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof(one));
    const sockaddr_in a = loopback(port);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof(a)) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// The index of the group socket that got a datagram from port, or -1.
int receiverOf(const std::vector<int>& group, uint16_t port) {
    const int sender = udpBound(port, false);
    if (sender < 0) return -1;
    const sockaddr_in to = loopback(kGroupPort);
    ::sendto(sender, "x", 1, 0, reinterpret_cast<const sockaddr*>(&to), sizeof(to));
    ::close(sender);
    std::vector<pollfd> fds;
    for (int fd : group) fds.push_back(pollfd{fd, POLLIN, 0});
    if (::poll(fds.data(), fds.size(), 1000) <= 0) return -1;
    for (size_t i = 0; i < fds.size(); ++i) {
        char byte;
        if ((fds[i].revents & POLLIN) && ::recv(group[i], &byte, 1, MSG_DONTWAIT) == 1) return static_cast<int>(i);
    }
    return -1;
}

TEST(ReuseportSteeringRootTest, SteeredPortsReachTheirSocketAndReleasedOnesStillArrive) {
    const std::string why = TestNetns::whyNotRunnable();
    if (!why.empty()) GTEST_SKIP() << why;
    TestNetns ns("vsteer");
    if (!ns.ok()) GTEST_SKIP() << ns.error();
    ASSERT_TRUE(ns.ip({"link", "set", "lo", "up"}));
    ASSERT_TRUE(ns.run([] {
        std::vector<int> group;
        for (int i = 0; i < kSockets; ++i) group.push_back(udpBound(kGroupPort, true));
        for (int fd : group) ASSERT_GE(fd, 0);
        ReuseportSteering steering;
        std::string why;
        ASSERT_TRUE(steering.attach(group.front(), why)) << why;

        // Consecutive ports, each sent twice: every one lands where it was steered.
        for (int round = 0; round < 2; ++round)
            for (int i = 0; i < 2 * kSockets; ++i) {
                const uint16_t port = static_cast<uint16_t>(kFirstSender + i);
                const unsigned to = static_cast<unsigned>(kSockets - 1 - i % kSockets);
                ASSERT_TRUE(steering.steer(port, to));
                EXPECT_EQ(receiverOf(group, port), static_cast<int>(to)) << "port " << port;
            }
        // Released and never steered ports go by hash: they still reach a socket of the group.
        steering.release(kFirstSender);
        EXPECT_GE(receiverOf(group, kFirstSender), 0);
        EXPECT_GE(receiverOf(group, kFirstSender + 100), 0);
        for (int fd : group) ::close(fd);
    }));
}

}  // namespace
