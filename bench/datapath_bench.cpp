// The flow data path against the floor of its own work, in one run: packets per second through
// the handlers for an established encrypted TCP flow (1,400-byte payloads) in both directions next
// to bare AES-256-CTR with a reused context plus the checksums; new flows per second (a SYN with
// its metadata block) next to bare RSA-2048 PKCS#1 v1.5 encryptions; heap bytes per flow with
// 16,000 flows open. Prints the ratios after the benchmarks, with the new flows also without the
// pools, from full pools and as repeated SYNs, and the ceiling on one core that the placeholder
// socket of a new flow (opened, set up, bound and closed, as bare calls) leaves the new-flow ratio.
#include <arpa/inet.h>
#include <malloc.h>
#include <netinet/in.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "gateway_class_object.h"
#include "products/travo/flow_info.h"
#include "products/travo/flow_key_pool.h"
#include "products/travo/inetwork_interface.h"
#include "products/travo/t_travo.h"
#include "utils/network_helpers.h"
#include "utils/packet.h"
#include "tests/support/frame_packet.h"
#include "tests/support/null_class_factory.h"

namespace {

constexpr size_t kPayload = 1400;
constexpr uint16_t kAppPort = 51000;

// Keeps the last frame written, so the outbound carriage can be turned into inbound traffic.
class SinkInterface : public INetworkInterface {
public:
    bool start() override { return true; }
    bool stop() override { return true; }
    int write(std::shared_ptr<IPacket> packet) const override {
        if (keep)
            last.assign(packet->getRawPacket(), packet->getRawPacket() + packet->getSize());
        return static_cast<int>(packet->getSize());
    }
    bool isInterfaceRunning() const override { return true; }
    void registerPacketHandler(RawPacketHandler, void*) override {}
    void registerPacketHandler(PacketHandler, void*) override {}
    bool keep = false;
    mutable std::vector<uint8_t> last;
};

struct RsaKey {
    RsaKey() {
        key = EVP_RSA_gen(2048);
        BIO* bio = BIO_new(BIO_s_mem());
        PEM_write_bio_PUBKEY(bio, key);
        char* text = nullptr;
        const long n = BIO_get_mem_data(bio, &text);
        pem.assign(text, static_cast<size_t>(n));
        BIO_free(bio);
    }
    EVP_PKEY* key = nullptr;
    std::string pem;
};

RsaKey& rsaKey() {
    static RsaKey* k = new RsaKey();
    return *k;
}

uint16_t checksum16(const uint8_t* p, size_t n) {
    uint32_t s = 0;
    for (size_t i = 0; i + 1 < n; i += 2)
        s += static_cast<uint32_t>(p[i] << 8 | p[i + 1]);
    while (s >> 16)
        s = (s & 0xFFFF) + (s >> 16);
    return static_cast<uint16_t>(~s);
}

// A TCP segment from the application through the tunnel: Ethernet, IPv4, TCP, payload.
std::vector<uint8_t> appSegment(uint16_t sport, uint8_t flags, size_t payload) {
    std::vector<uint8_t> f(14 + 20 + 20 + payload, 0x61);
    std::memset(f.data(), 0, 54);
    f[12] = 0x08;
    uint8_t* ip = &f[14];
    ip[0] = 0x45;
    const uint16_t total = htons(static_cast<uint16_t>(40 + payload));
    std::memcpy(ip + 2, &total, 2);
    ip[4] = 0x12;
    ip[8] = 64;
    ip[9] = IPPROTO_TCP;
    const uint32_t src = inet_addr("172.86.175.254"), dst = inet_addr("198.51.100.7");
    std::memcpy(ip + 12, &src, 4);
    std::memcpy(ip + 16, &dst, 4);
    const uint16_t hc = htons(checksum16(ip, 20));
    std::memcpy(ip + 10, &hc, 2);
    uint8_t* tcp = ip + 20;
    tcp[0] = static_cast<uint8_t>(sport >> 8), tcp[1] = static_cast<uint8_t>(sport);
    tcp[2] = 0, tcp[3] = 80;
    tcp[7] = 1;
    tcp[12] = 0x50;
    tcp[13] = flags;
    tcp[14] = 0xFF, tcp[15] = 0xFF;
    return f;
}

using travotest::packetOf;

struct Bench {
    explicit Bench(const char* physical) {
        std::shared_ptr<IGatewayClassFactory> factory = std::make_shared<NullClassFactory>();
        core = std::make_unique<tTravo>(factory);
        KelvoConfig config = *core->getAgentConfig();
        config.kelvo_token = std::string(100, 't');
        config.public_key = rsaKey().pem;
        config.kvsg_ip = "203.0.113.5";
        core->setAgentConfig(config);
        core->physicalAddress = Ipv4Addr(physical);
        FlowTableOptions options;
        if (std::string(physical) != "127.0.0.1") {
            // Not the host's address: ports are held without host sockets.
            options.holdPort = [](const Ipv4Addr&, uint16_t) { return 0; };
        } else {
            // Released ports stay held: the benches that hold host sockets live side by side, so
            // each table gets a share of the descriptors.
            struct rlimit limit {};
            if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY)
                options.descriptorLimit = static_cast<size_t>(limit.rlim_cur) / 4;
        }
        core->flowThread = std::make_unique<flowInfoThread>(options);
        core->gatewayAddress = Ipv4Addr("203.0.113.5");
        core->gatewayPort = 4500;
        core->tunnelAddress = Ipv4Addr("172.86.175.254");
        core->authHost = "auth.example.com";
        raw = std::make_shared<SinkInterface>();
        tun = std::make_shared<SinkInterface>();
        core->rawInterface = raw;
        core->tunInterface = tun;
    }
    std::unique_ptr<tTravo> core;
    std::shared_ptr<SinkInterface> raw;
    std::shared_ptr<SinkInterface> tun;
};

// An established encrypted flow and one inbound datagram of it (the outbound carriage reflected:
// the layer-4 layout is the same both ways).
struct EstablishedFlow {
    EstablishedFlow() : bench("192.0.2.10") {
        tTravo::tunPacketHandler(packetOf(appSegment(kAppPort, 0x02, 0)), bench.core.get());
        outbound = appSegment(kAppPort, 0x18, kPayload);
        bench.raw->keep = true;
        tTravo::tunPacketHandler(packetOf(outbound), bench.core.get());
        bench.raw->keep = false;
        inbound = bench.raw->last;
        uint8_t* ip = &inbound[14];
        uint8_t a[4];
        std::memcpy(a, ip + 12, 4);
        std::memcpy(ip + 12, ip + 16, 4);
        std::memcpy(ip + 16, a, 4);
        uint8_t p[2];
        std::memcpy(p, ip + 20, 2);
        std::memcpy(ip + 20, ip + 22, 2);
        std::memcpy(ip + 22, p, 2);
    }
    Bench bench;
    std::vector<uint8_t> outbound;
    std::vector<uint8_t> inbound;
};

EstablishedFlow& established() {
    static EstablishedFlow* f = new EstablishedFlow();
    return *f;
}

void BM_DatapathOutboundTcp(benchmark::State& state) {
    EstablishedFlow& f = established();
    for (auto _ : state)
        tTravo::tunPacketHandler(packetOf(f.outbound), f.bench.core.get());
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_DatapathOutboundTcp);

// The frames carry no checksum status from a capture: each has its UDP checksum verified in full,
// the costliest case (a frame the kernel marks unfinished or device-verified skips that pass).
void BM_DatapathInboundTcp(benchmark::State& state) {
    EstablishedFlow& f = established();
    for (auto _ : state)
        tTravo::rawPacketHandler(packetOf(f.inbound), f.bench.core.get());
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_DatapathInboundTcp);

// The floor: the payload's AES-256-CTR from the IV on a context kept across packets, plus the
// IPv4 and transport checksums.
void BM_FloorCtrAndChecksums(benchmark::State& state) {
    std::vector<uint8_t> frame = appSegment(kAppPort, 0x18, kPayload);
    uint8_t key[32], iv[16];
    std::memset(key, 0x42, sizeof(key));
    std::memset(iv, 0x24, sizeof(iv));
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    EVP_EncryptInit_ex(ctx, EVP_aes_256_ctr(), nullptr, key, iv);
    auto* ip = reinterpret_cast<ipv4_hdr*>(&frame[14]);
    for (auto _ : state) {
        int n = 0;
        EVP_EncryptInit_ex(ctx, nullptr, nullptr, nullptr, iv);
        EVP_EncryptUpdate(ctx, &frame[54], &n, &frame[54], static_cast<int>(kPayload));
        CalculateV4Checksum(ip, false);
        benchmark::ClobberMemory();
    }
    EVP_CIPHER_CTX_free(ctx);
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_FloorCtrAndChecksums);

// Starts the pools' threads and waits until both pools are full.
void fillPools(Bench& b) {
    b.core->startKeyPool();
    b.core->flowThread->start();
    b.core->keyPool->waitForSize(FlowKeyPool::kDefaultCapacity, std::chrono::seconds(10));
    for (int i = 0; i < 1000 && b.core->flowThread->preparedSockets() < flowInfoThread::kPreparedSockets; ++i)
        usleep(10000);
}

void stopPools(Bench& b) {
    b.core->flowThread->stop();
    b.core->stopKeyPool();
}

// One new TCP flow per iteration: its SYN, then its release.
void runNewFlows(benchmark::State& state, Bench& b) {
    const std::vector<uint8_t> syn = appSegment(kAppPort, 0x02, 0);
    const Ipv4Addr app("172.86.175.254"), remote("198.51.100.7");
    for (auto _ : state) {
        tTravo::tunPacketHandler(packetOf(syn), b.core.get());
        b.core->flowThread->deleteFlow(IPPROTO_TCP, app, kAppPort, remote, 80);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

// New flows as the agent makes them: key material and placeholder sockets from their pools, which
// their threads refill while the flows are made (on other cores); an empty pool makes the flow
// do that work inline. The threads stop after each run: none may outlive the benchmark.
void BM_DatapathNewTcpFlow(benchmark::State& state) {
    static Bench* b = new Bench("127.0.0.1");
    fillPools(*b);
    runNewFlows(state, *b);
    stopPools(*b);
}
BENCHMARK(BM_DatapathNewTcpFlow);

// A burst that the full pools serve: no RSA operation and no socket set-up on the packet path (the
// fillers are stopped for the burst, so each run is one pool's worth of flows).
void BM_DatapathNewTcpFlowFromPool(benchmark::State& state) {
    static Bench* b = new Bench("127.0.0.1");
    fillPools(*b);
    stopPools(*b);
    runNewFlows(state, *b);
}
BENCHMARK(BM_DatapathNewTcpFlowFromPool)->Iterations(FlowKeyPool::kDefaultCapacity)->Repetitions(8);

// The same without the pools: every flow draws and wraps its key and sets up its placeholder
// socket on the packet path.
void BM_DatapathNewTcpFlowInline(benchmark::State& state) {
    static Bench* b = new Bench("127.0.0.1");
    runNewFlows(state, *b);
}
BENCHMARK(BM_DatapathNewTcpFlowInline);

// A repeated SYN of a flow (same sequence number): its block is built again around the key
// wrapped for the first one.
void BM_DatapathRepeatedSyn(benchmark::State& state) {
    static Bench* b = new Bench("192.0.2.10");
    const std::vector<uint8_t> syn = appSegment(kAppPort, 0x02, 0);
    for (auto _ : state)
        tTravo::tunPacketHandler(packetOf(syn), b->core.get());
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_DatapathRepeatedSyn);

void BM_FloorRsa2048Pkcs1(benchmark::State& state) {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(rsaKey().key, nullptr);
    EVP_PKEY_encrypt_init(ctx);
    EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING);
    uint8_t in[48], out[256];
    std::memset(in, 7, sizeof(in));
    for (auto _ : state) {
        size_t outLen = sizeof(out);
        EVP_PKEY_encrypt(ctx, out, &outLen, in, sizeof(in));
        benchmark::DoNotOptimize(out);
    }
    EVP_PKEY_CTX_free(ctx);
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_FloorRsa2048Pkcs1);

// Not a floor of the ratio but its context: the placeholder socket of a new flow (opened,
// set up with its drop filter, bound to its NAT port, closed), done bare, as the flow table does.
void BM_BareHostSocket(benchmark::State& state) {
    uint16_t port = 50000;
    const int one = 1;
    for (auto _ : state) {
        const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &one, sizeof(one));
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof(one));
        flowInfoThread::attachDropFilter(fd);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(port);
        port = port == 59999 ? 50000 : static_cast<uint16_t>(port + 1);
        benchmark::DoNotOptimize(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)));
        ::close(fd);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_BareHostSocket);

// Heap bytes per flow with 16,000 flows open. The physical address is not the host's, so no host
// socket stays open: the kernel's share is left out.
void BM_MemoryPerFlow(benchmark::State& state) {
    double perFlow = 0;
    for (auto _ : state) {
        Bench b("192.0.2.10");
        const Ipv4Addr app("172.86.175.254"), remote("198.51.100.7");
        const size_t before = mallinfo2().uordblks;
        for (uint16_t i = 0; i < 16000; ++i)
            b.core->flowThread->update(IPPROTO_TCP, app, static_cast<uint16_t>(1024 + i), remote, 443,
                                       b.core->physicalAddress, false);
        const size_t after = mallinfo2().uordblks;
        perFlow = static_cast<double>(after - before) / 16000.0;
        benchmark::DoNotOptimize(perFlow);
    }
    state.counters["bytes_per_flow"] = perFlow;
}
BENCHMARK(BM_MemoryPerFlow)->Iterations(1)->Unit(benchmark::kMillisecond);

// Keeps each benchmark's rate (and the memory figure) for the ratio table.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& r : runs) {
            if (r.run_type != Run::RT_Iteration || r.real_accumulated_time <= 0)
                continue;
            // Repetitions add up: the rate of all of them together.
            Totals& t = totals[r.run_name.function_name];
            t.iterations += static_cast<double>(r.iterations);
            t.seconds += r.real_accumulated_time;
            rates[r.run_name.function_name] = t.iterations / t.seconds;
            auto it = r.counters.find("bytes_per_flow");
            if (it != r.counters.end())
                bytesPerFlow = it->second.value;
        }
        ConsoleReporter::ReportRuns(runs);
    }
    struct Totals {
        double iterations = 0;
        double seconds = 0;
    };
    std::map<std::string, Totals> totals;
    std::map<std::string, double> rates;
    double bytesPerFlow = 0;
};

void printRatio(const char* what, double num, double den, double target) {
    if (den <= 0) {
        std::printf("%-44s n/a\n", what);
        return;
    }
    const double r = num / den;
    std::printf("%-44s %6.2f  (target >= %.2f: %s)\n", what, r, target, r >= target ? "met" : "NOT met");
}

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    auto rate = [&](const char* name) {
        auto it = reporter.rates.find(name);
        return it == reporter.rates.end() ? 0.0 : it->second;
    };
    std::printf("\nRatios of this run\n");
    printRatio("outbound TCP 1400 B / floor (CTR + checksums)", rate("BM_DatapathOutboundTcp"),
               rate("BM_FloorCtrAndChecksums"), 0.5);
    printRatio("inbound TCP 1400 B / floor (CTR + checksums)", rate("BM_DatapathInboundTcp"),
               rate("BM_FloorCtrAndChecksums"), 0.5);
    printRatio("new TCP flows / bare RSA-2048 PKCS#1 v1.5", rate("BM_DatapathNewTcpFlow"),
               rate("BM_FloorRsa2048Pkcs1"), 0.8);
    const double rsaRate = rate("BM_FloorRsa2048Pkcs1");
    if (rsaRate > 0) {
        std::printf("%-44s %6.2f  (every flow wraps inline, no pool)\n", "  new TCP flows without the pool / bare RSA",
                    rate("BM_DatapathNewTcpFlowInline") / rsaRate);
        std::printf("%-44s %6.2f  (a burst the full pools serve)\n", "  new TCP flows from the pools / bare RSA",
                    rate("BM_DatapathNewTcpFlowFromPool") / rsaRate);
        std::printf("%-44s %6.2f  (no RSA operation)\n", "  repeated SYN of a flow / bare RSA",
                    rate("BM_DatapathRepeatedSyn") / rsaRate);
    }
    // The most the new-flow ratio could reach on one core if a flow did nothing but the RSA
    // operation and its placeholder socket: both bare, one after the other, against bare RSA alone.
    const double rsa = rate("BM_FloorRsa2048Pkcs1"), sock = rate("BM_BareHostSocket");
    if (rsa > 0 && sock > 0)
        std::printf("%-44s %6.2f  (bare RSA + bare placeholder socket / bare RSA)\n", "  ceiling on one core with the socket",
                    (1 / rsa) / (1 / rsa + 1 / sock));
    std::printf("%-44s %s\n", "  placeholder drop filter",
                flowInfoThread::sharedDropFilter() ? "one shared program" : "a classic filter per socket");
    std::printf("%-44s %6.0f bytes\n", "heap per flow, 16,000 flows open", reporter.bytesPerFlow);
    benchmark::Shutdown();
    return 0;
}
