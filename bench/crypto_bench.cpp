// Per-packet crypto and metadata work of the data path: AES-256-CTR over a payload,
// SHA-256 of a metadata block, RSA wrapping of a flow's key material, TLV parsing.
#include <benchmark/benchmark.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <string>
#include <vector>

#include "utils/encryption_decryption.h"
#include "utils/tlv.h"

// Every iteration encrypts the same payload under the same fixed key and IV, so the timing covers
// one call per packet with no state carried between iterations.
static void BM_EncryptCTR(benchmark::State& state) {
  std::vector<uint8_t> key(32, 7), iv(16, 9), data(static_cast<size_t>(state.range(0)), 0x5a);
  for (auto _ : state) {
    benchmark::DoNotOptimize(T::encryptCTR(data.data(), static_cast<int>(data.size()), key.data(), iv.data()));
    benchmark::ClobberMemory();
  }
  // Throughput is iterations times the payload size, so the 64 and 1400 arguments report bytes per
  // second comparably.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_EncryptCTR)->Arg(64)->Arg(1400);

static void BM_SHA256Digest(benchmark::State& state) {
  // The 32-byte output buffer matches the SHA-256 digest length.
  std::vector<uint8_t> in(static_cast<size_t>(state.range(0)), 0x11), out(32);
  for (auto _ : state) {
    benchmark::DoNotOptimize(T::SHA256Digest(in, out));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_SHA256Digest)->Arg(128)->Arg(1400);

// The 2048-bit key is generated once, before the timed loop, so only the wrapping is measured.
static void BM_EncryptRSA(benchmark::State& state) {
  EVP_PKEY* key = EVP_RSA_gen(2048);
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PUBKEY(bio, key);
  char* text = nullptr;
  long len = BIO_get_mem_data(bio, &text);
  // The PEM text is copied into a string before BIO_free, because the pointer from
  // BIO_get_mem_data points into the BIO's own memory.
  const std::string pem(text, static_cast<size_t>(len));
  BIO_free(bio);
  EVP_PKEY_free(key);
  for (auto _ : state) {
    // The input is rebuilt inside the loop, so its allocation is part of each timed iteration.
    std::vector<uint8_t> data(48, 0x42);
    benchmark::DoNotOptimize(T::encryptRSA(data, pem.c_str()));
  }
}
BENCHMARK(BM_EncryptRSA);

static void BM_ParseTLV(benchmark::State& state) {
  std::vector<uint8_t> tlvs{0x00, 0x06, 0x00, 0x09, 203, 0, 113, 7, 0xC7, 0x38, 0x01, 0xBB, 6,
                            0x00, 0x07, 0x00, 0x01, 0x0B};
  for (auto _ : state) {
    // A fresh wrapper per iteration means its construction is timed along with the parse of the
    // same fixed bytes.
    T::JsonWrapper out;
    benchmark::DoNotOptimize(T::Tlv::ParseTLV(tlvs, out));
  }
}
BENCHMARK(BM_ParseTLV);

BENCHMARK_MAIN();
