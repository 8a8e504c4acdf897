// Per-packet flow table work: refreshing a known flow by tuple and by NAT port, and the re-send
// walk that runs every 250 ms, over tables of different sizes.
#include <benchmark/benchmark.h>

#include <vector>

#include "products/travo/flow_info.h"

namespace {

const Ipv4Addr kSrc("10.0.0.2");
const Ipv4Addr kNat("127.0.0.1");

// A table with n UDP flows to distinct destinations; ports held without host sockets.
struct Filled {
    explicit Filled(int n) {
        FlowTableOptions options;
        options.portRangePath = "/nonexistent";
        options.clock = [] { return int64_t(1000); };
        options.holdPort = [](const Ipv4Addr&, uint16_t) { return 0; };
        table = std::make_unique<flowInfoThread>(options);
        for (int i = 0; i < n; ++i) {
            const Ipv4Addr dst(htonl(0x5db80000u + static_cast<uint32_t>(i)), 32);
            natPorts.push_back(table->update(17, kSrc, 40000, dst, 53, Ipv4Addr("192.0.2.1"), false).natPort);
            dsts.push_back(dst);
        }
    }
    std::unique_ptr<flowInfoThread> table;
    std::vector<uint16_t> natPorts;
    std::vector<Ipv4Addr> dsts;
};

void BM_UpdateKnownFlow(benchmark::State& state) {
    Filled f(static_cast<int>(state.range(0)));
    size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(f.table->update(17, kSrc, 40000, f.dsts[i], 53, kNat, false));
        if (++i == f.dsts.size()) i = 0;
    }
}
BENCHMARK(BM_UpdateKnownFlow)->Arg(16)->Arg(1024);

void BM_GetByNatPort(benchmark::State& state) {
    Filled f(static_cast<int>(state.range(0)));
    size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(f.table->get(f.natPorts[i]));
        if (++i == f.natPorts.size()) i = 0;
    }
}
BENCHMARK(BM_GetByNatPort)->Arg(16)->Arg(1024);

void BM_ResendWalkNothingDue(benchmark::State& state) {
    Filled f(static_cast<int>(state.range(0)));
    std::vector<FlowInfo> out;
    for (auto _ : state) {
        out.clear();
        f.table->getResend(out);
        benchmark::DoNotOptimize(out.data());
    }
}
BENCHMARK(BM_ResendWalkNothingDue)->Arg(16)->Arg(1024);

}  // namespace

BENCHMARK_MAIN();
