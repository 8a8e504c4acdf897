// labels: tsan asan
// Key material made ahead of time: every entry unwraps under the gateway key to its own key and
// IV, no two takers share one, a key change drains the pool, an empty pool leaves the flow table
// to draw the key itself; and the placeholder sockets the table sets up ahead of time.
#include "products/travo/flow_key_pool.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "tests/support/temp_dir.h"
#include "tools/gateway_codec/gateway_codec.h"

namespace gc = GatewayCodec;

namespace {

gc::KeyPair& keyA() {
    static gc::KeyPair* keys = new gc::KeyPair(gc::KeyPair::generate(2048));
    return *keys;
}
gc::KeyPair& keyB() {
    static gc::KeyPair* keys = new gc::KeyPair(gc::KeyPair::generate(2048));
    return *keys;
}

// The key and IV the entry's wrapped block holds under keys; empty when it does not unwrap.
std::vector<uint8_t> unwrap(const gc::KeyPair& keys, const FlowKeyMaterial& m) {
    std::vector<uint8_t> plain;
    if (!m.wrapped || !keys.decrypt(m.wrapped->block.data(), m.wrapped->block.size(), plain)) return {};
    return plain;
}

std::vector<uint8_t> keyAndIv(const FlowKeyMaterial& m) {
    std::vector<uint8_t> v(m.key.begin(), m.key.end());
    v.insert(v.end(), m.iv.begin(), m.iv.end());
    return v;
}

FlowKeyPool::Options small() {
    FlowKeyPool::Options options;
    options.capacity = 4;
    return options;
}

TEST(FlowKeyPool, EntriesUnwrapToTheirOwnKeyAndGoToOneTakerOnly) {
    FlowKeyPool pool(small());
    pool.setPublicKey(keyA().publicPem());
    pool.start();
    // Two takers while the thread refills.
    std::mutex lock;
    std::vector<FlowKeyMaterial> taken;
    auto taker = [&] {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (std::chrono::steady_clock::now() < until) {
            FlowKeyMaterial m;
            if (pool.take(keyA().publicPem(), m)) {
                std::lock_guard<std::mutex> guard(lock);
                if (taken.size() >= 24) return;
                taken.push_back(std::move(m));
            } else {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        }
    };
    std::thread t1(taker), t2(taker);
    t1.join();
    t2.join();
    pool.stop();
    ASSERT_EQ(taken.size(), 24u);
    std::set<std::vector<uint8_t>> keys;
    for (const FlowKeyMaterial& m : taken) {
        EXPECT_EQ(unwrap(keyA(), m), keyAndIv(m));
        EXPECT_EQ(*m.wrapped->publicKey, keyA().publicPem());
        keys.insert(std::vector<uint8_t>(m.key.begin(), m.key.end()));
    }
    EXPECT_EQ(keys.size(), taken.size());
}

TEST(FlowKeyPool, KeyChangeDrainsAndRefillsForTheNewKey) {
    FlowKeyPool pool(small());
    pool.setPublicKey(keyA().publicPem());
    pool.start();
    ASSERT_TRUE(pool.waitForSize(4, std::chrono::seconds(30)));

    // A take under another key makes that the pool's key: nothing wrapped under the old one is
    // handed out.
    FlowKeyMaterial m;
    if (pool.take(keyB().publicPem(), m)) EXPECT_EQ(unwrap(keyB(), m), keyAndIv(m));
    ASSERT_TRUE(pool.waitForSize(4, std::chrono::seconds(30)));
    pool.stop();
    for (int i = 0; i < 4; ++i) {
        ASSERT_TRUE(pool.take(keyB().publicPem(), m));
        EXPECT_EQ(unwrap(keyB(), m), keyAndIv(m));
        EXPECT_TRUE(unwrap(keyA(), m).empty());
    }
    EXPECT_FALSE(pool.take(keyB().publicPem(), m));

    // An empty key leaves the pool empty.
    pool.setPublicKey("");
    EXPECT_EQ(pool.size(), 0u);
    EXPECT_FALSE(pool.take("", m));
}

TEST(FlowKeyPool, FailedWrapLeavesThePoolEmpty) {
    FlowKeyPool pool(small());
    pool.setPublicKey("not a key");
    pool.start();
    EXPECT_FALSE(pool.waitForSize(1, std::chrono::milliseconds(200)));
    pool.stop();
    FlowKeyMaterial m;
    EXPECT_FALSE(pool.take("not a key", m));
}

// The flow table takes its key material from the source while it has some, and draws it itself
// otherwise.
TEST(FlowKeyPool, FlowTableTakesPooledMaterialOrDrawsItself) {
    TempDir dir;
    const std::string path = dir / "ip_local_port_range";
    std::ofstream(path) << "29200 29264";
    std::atomic<int> draws{0};
    FlowTableOptions options;
    options.portRangePath = path;
    options.holdPort = [](const Ipv4Addr&, uint16_t) { return 0; };
    options.randomBytes = [&draws](unsigned char* buf, int n) {
        ++draws;
        std::fill(buf, buf + n, 0x5A);
        return 1;
    };
    flowInfoThread table(options);
    FlowKeyPool pool(small());
    pool.setPublicKey(keyA().publicPem());
    pool.start();
    ASSERT_TRUE(pool.waitForSize(4, std::chrono::seconds(30)));
    pool.stop();
    table.setKeySource([&pool](FlowKeyMaterial& out) { return pool.take(keyA().publicPem(), out); });

    const Ipv4Addr src("10.0.0.2"), dst("93.184.216.34"), nat("127.0.0.1");
    std::set<std::vector<uint8_t>> keys;
    for (uint16_t sport = 1000; sport < 1006; ++sport) {
        const FlowInfo f = table.update(IPPROTO_UDP, src, sport, dst, 53, nat, false);
        ASSERT_FALSE(f.isEmpty());
        const bool pooled = sport < 1004;
        EXPECT_EQ(bool(f.wrappedKey), pooled);
        EXPECT_EQ(draws.load(), pooled ? 0 : 2 * (sport - 1003));
        if (pooled) {
            std::vector<uint8_t> plain;
            ASSERT_TRUE(keyA().decrypt(f.wrappedKey->block.data(), f.wrappedKey->block.size(), plain));
            std::vector<uint8_t> expected = f.symmetricKey;
            expected.insert(expected.end(), f.symmetricIV.begin(), f.symmetricIV.end());
            EXPECT_EQ(plain, expected);
            keys.insert(f.symmetricKey);
        }
    }
    EXPECT_EQ(keys.size(), 4u);
    // The gateway's acknowledgement lets the wrapped key go.
    EXPECT_TRUE(table.ackFlow(IPPROTO_UDP, src, 1000, dst, 53));
    EXPECT_FALSE(table.get(IPPROTO_UDP, src, 1000, dst, 53).wrappedKey);
}

// With its thread running the table sets placeholder sockets up ahead of time; a flow's socket
// still holds its port and receives nothing.
TEST(FlowKeyPool, PreparedPlaceholderSocketsHoldThePortAndReceiveNothing) {
    TempDir dir;
    const std::string path = dir / "ip_local_port_range";
    std::ofstream(path) << "29300 29364";
    FlowTableOptions options;
    options.portRangePath = path;
    flowInfoThread table(options);
    table.start();
    for (int i = 0; i < 500 && table.preparedSockets() < flowInfoThread::kPreparedSockets; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(table.preparedSockets(), flowInfoThread::kPreparedSockets);
    const FlowInfo f = table.update(IPPROTO_UDP, Ipv4Addr("10.0.0.2"), 1000, Ipv4Addr("93.184.216.34"), 53,
                                    Ipv4Addr("127.0.0.1"), false);
    ASSERT_FALSE(f.isEmpty());
    const int placeholder = table.get(f.natPort).udpSocket;
    ASSERT_GT(placeholder, 0);
    sockaddr_in bound{};
    socklen_t len = sizeof(bound);
    ASSERT_EQ(0, getsockname(placeholder, reinterpret_cast<sockaddr*>(&bound), &len));
    EXPECT_EQ(ntohs(bound.sin_port), f.natPort);

    const int peer = socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(peer, 0);
    ASSERT_EQ(0, connect(peer, reinterpret_cast<sockaddr*>(&bound), sizeof(bound)));
    ASSERT_EQ(1, send(peer, "x", 1, 0));
    pollfd watch[2] = {{placeholder, POLLIN, 0}, {peer, 0, 0}};
    EXPECT_EQ(0, poll(watch, 2, 300));
    int queued = -1;
    ASSERT_EQ(0, ioctl(placeholder, FIONREAD, &queued));
    EXPECT_EQ(0, queued);
    close(peer);
    table.stop();
}

} // namespace
