// IPv4 header plus TCP checksum recomputation of a full-size segment, as the data path does per packet.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "utils/network_helpers.h"

static std::vector<uint8_t> segment(size_t total) {
  std::vector<uint8_t> p(total);
  for (size_t i = 0; i < total; ++i)
    p[i] = static_cast<uint8_t>(i * 31);
  p[0] = 0x45;
  p[2] = static_cast<uint8_t>(total >> 8);
  p[3] = static_cast<uint8_t>(total);
  p[9] = 6;
  p[20 + 12] = 5 << 4;
  return p;
}

static void BM_CalculateV4ChecksumChecked(benchmark::State& state) {
  auto p = segment(static_cast<size_t>(state.range(0)));
  auto* ip = reinterpret_cast<ipv4_hdr*>(p.data());
  for (auto _ : state) {
    benchmark::DoNotOptimize(CalculateV4ChecksumChecked(ip, p.size(), false));
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_CalculateV4ChecksumChecked)->Arg(60)->Arg(1500);

// The same work with the packet one byte off alignment (captured frames put the IP header at 14).
static void BM_CalculateV4ChecksumUnaligned(benchmark::State& state) {
  auto bytes = segment(static_cast<size_t>(state.range(0)));
  std::vector<uint8_t> buf(bytes.size() + 1);
  std::memcpy(buf.data() + 1, bytes.data(), bytes.size());
  auto* ip = reinterpret_cast<ipv4_hdr*>(buf.data() + 1);
  for (auto _ : state) {
    benchmark::DoNotOptimize(CalculateV4ChecksumChecked(ip, bytes.size(), false));
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_CalculateV4ChecksumUnaligned)->Arg(1500);

BENCHMARK_MAIN();
