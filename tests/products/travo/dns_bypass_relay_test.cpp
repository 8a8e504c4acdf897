// labels: tsan
// The core's DNS bypass relay against tear-down: answers that arrive while the interfaces go
// never reach a released tunnel interface, and the relay ends with the interfaces.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "products/travo/dns_bypass_relay.h"
#include "products/travo/t_travo.h"
#include "tests/support/frame_packet.h"
#include "tests/support/travo_fixture.h"
#include "tools/gateway_codec/gateway_codec.h"

using namespace travotest;
namespace gc = GatewayCodec;

namespace {

// Network-order address, as the relay and the datagram builder take it. An unparsable text gives
// 0.
uint32_t addr(const char* text) {
    uint32_t a = 0;
    inet_pton(AF_INET, text, &a);
    return a;
}

// A resolver on loopback that answers every query, a little later, until it goes.
class LoopbackResolver {
public:
    // Binds to loopback port 0, so the kernel picks a free port, which getsockname reads back.
    // port stays 0 on any failure, and the test asserts against that.
    LoopbackResolver() {
        fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof(sa);
        if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) == 0 &&
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) == 0)
            port = ntohs(sa.sin_port);
        // The serving thread starts even when the bind failed. The destructor joins it in either
        // case.
        thread = std::thread([this] { serve(); });
    }
    // stop is checked after each 20 ms poll timeout, so the destructor waits at most one poll plus
    // one delayed answer.
    ~LoopbackResolver() {
        stop = true;
        thread.join();
        if (fd >= 0)
            ::close(fd);
    }
    // What the core's relay uses in place of a socket on the physical interface.
    int open(uint32_t, uint16_t) const {
        // The server address and port the relay asks for are ignored. Every query goes to this
        // resolver's loopback port, with no device binding (empty name).
        return DnsBypassRelay::openPhysicalSocket("", htonl(INADDR_LOOPBACK), htonl(INADDR_LOOPBACK), port);
    }

    uint16_t port = 0;
    std::atomic<int> answered{0};

private:
    void serve() {
        uint8_t buf[512];
        while (!stop) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 20) != 1)
                continue;
            sockaddr_in from{};
            socklen_t len = sizeof(from);
            const ssize_t n = ::recvfrom(fd, buf, sizeof(buf), 0, reinterpret_cast<sockaddr*>(&from), &len);
            // Only datagrams of at least three bytes are answered, since byte 2 is modified.
            if (n < 3)
                continue;
            buf[2] |= 0x80;
            // The 2 ms delay per answer keeps answers still in flight when a case tears the
            // interfaces down right after the first write.
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            // An answer counts only when the whole datagram was sent.
            if (::sendto(fd, buf, static_cast<size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), len) == n)
                ++answered;
        }
    }

    int fd = -1;
    std::atomic<bool> stop{false};
    std::thread thread;
};

// The 16-bit id goes into the first two bytes, high byte first. The rest of the query is the same
// for every call.
std::shared_ptr<IPacket> queryPacket(uint16_t id, uint16_t clientPort) {
    const std::vector<uint8_t> query = {uint8_t(id >> 8), uint8_t(id), 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0,
                                        4, 'a', 'u', 't', 'h', 7, 'e', 'x', 'a', 'm', 'p', 'l', 'e',
                                        3, 'c', 'o', 'm', 0, 0, 1, 0, 1};
    return packetOf(gc::buildDatagram(addr("172.86.175.254"), clientPort, addr("198.51.100.53"), 53, query));
}

class DnsRelayTeardown : public TravoFixture {};

TEST_F(DnsRelayTeardown, AnswersArrivingWhileTheInterfacesGoAreDropped) {
    struct Case {
        const char* name;
        std::function<void(TravoHarness&)> tearDown;
    };
    // Each case ends the interfaces by a different path. The first one leaves h->core null, which
    // the check below allows for.
    const Case cases[] = {
        {"core destroyed", [](TravoHarness& t) { t.core.reset(); }},
        {"disconnect keeps the tunnel",
         [](TravoHarness& t) {
             t.core->onDisconnect();
             t.settle();
         }},
        {"stop",
         [](TravoHarness& t) {
             t.core->stop();
             t.settle();
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fresh();
        LoopbackResolver resolver;
        ASSERT_NE(resolver.port, 0);
        // The opener captures resolver by reference. The resolver lives only for this iteration,
        // which spans the teardown it is checked against.
        h->core->dnsSocketOpener = [&resolver](uint32_t a, uint16_t p) { return resolver.open(a, p); };
        // Activation must reach GATEWAY_ACTIVE before any query is delivered to the fake tunnel.
        h->activate();
        ASSERT_EQ(h->state(), GATEWAY_ACTIVE);
        std::shared_ptr<FakeNetworkInterface> tun = h->platform->lastTun();
        // 40 queries with ids 0 to 39 and client ports 40000 to 40039. At 2 ms each, most answers
        // are still pending when the teardown starts.
        for (uint16_t i = 0; i < 40; ++i)
            ASSERT_TRUE(tun->deliver(queryPacket(i, static_cast<uint16_t>(40000 + i))));
        // At least one answer must have reached the tunnel first, so the relay path is shown to
        // work before its end is tested.
        ASSERT_TRUE(waitUntil([&] { return !tun->writes().empty(); }));

        c.tearDown(*h);
        if (h->core) {
            EXPECT_EQ(h->core->dnsBypassRelay, nullptr);
        }
        // Answers still on their way reach nobody.
        const size_t written = tun->writes().size();
        // 100 ms is fifty times the resolver's delay per answer, enough for the pending answers to
        // arrive.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        EXPECT_EQ(tun->writes().size(), written);
    }
}

}  // namespace
