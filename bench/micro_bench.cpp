// Per-packet costs of the protocol core: sealing, opening, the replay window,
// and plain SHA-256 over the same bytes plus two blocks as the yardstick for
// opening (an HMAC costs the packet's bytes, the two key blocks being absorbed
// once at start-up, plus the finishing steps).

// The SHA256_CTX functions are deprecated in OpenSSL 3, but they are what Auth
// runs on, so the yardstick uses them too.
#ifndef OPENSSL_API_COMPAT
#define OPENSSL_API_COMPAT 0x10101000L
#endif

#include <benchmark/benchmark.h>
#include <openssl/sha.h>

#include <cstdint>
#include <cstdio>
#include <string_view>
#include <vector>

#include "gbench_main.hpp"
#include "proto/auth.hpp"
#include "proto/replay.hpp"
#include "proto/wire.hpp"

namespace {

using namespace nimbulink;

const proto::Auth& auth() {
  static const proto::Auth a("0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef");
  return a;
}

void BM_AuthSeal(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  std::vector<uint8_t> buf(n + proto::kOverhead, 0x5A);
  uint64_t seq = 1;
  for (auto _ : state) {
    std::size_t len = auth().seal(buf, proto::kind::kData, 3, ++seq, 5000, n);
    benchmark::DoNotOptimize(len);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * (n + proto::kOverhead)));
}

void BM_AuthOpen(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  std::vector<uint8_t> buf(n + proto::kOverhead, 0x5A);
  auth().seal(buf, proto::kind::kData, 3, 42, 5000, n);
  for (auto _ : state) {
    auto h = auth().open(buf);
    if (!h) state.SkipWithError("sealed packet refused");
    benchmark::DoNotOptimize(h);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * buf.size()));
}

// One-shot SHA-256 over payload + 14 + 2 * 64 bytes.
void BM_Sha256Reference(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  std::vector<uint8_t> data(n + proto::kHeaderLen + 2 * 64, 0x5A);
  uint8_t md[SHA256_DIGEST_LENGTH];
  for (auto _ : state) {
    SHA256_CTX ctx;
    SHA256_Init(&ctx);
    SHA256_Update(&ctx, data.data(), data.size());
    SHA256_Final(md, &ctx);
    benchmark::DoNotOptimize(md);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
}

void BM_ReplayInOrder(benchmark::State& state) {
  proto::Replay w;
  const util::Instant now = util::Instant{} + std::chrono::hours(1);
  const uint64_t wall = 1'700'000'000'000'000'000;
  uint64_t seq = wall;
  for (auto _ : state) {
    proto::Verdict v = w.check(++seq, now, wall);
    benchmark::DoNotOptimize(v);
  }
}

BENCHMARK(BM_AuthSeal)->Arg(64)->Arg(512)->Arg(1400);
BENCHMARK(BM_AuthOpen)->Arg(64)->Arg(512)->Arg(1400);
BENCHMARK(BM_Sha256Reference)->Arg(64)->Arg(512)->Arg(1400);
BENCHMARK(BM_ReplayInOrder);

constexpr const char* kUsage =
    "usage: micro_bench [--benchmark_filter=REGEX] [--benchmark_repetitions=N] ...\n"
    "\n"
    "Per-packet costs of the protocol core: Auth::seal and Auth::open of 64, 512\n"
    "and 1400-byte payloads and Replay::check, next to OpenSSL's SHA-256 over the\n"
    "same bytes plus two blocks.\n"
    "\n"
    "CPU pinning: none; it runs where the scheduler puts it. To pin it, start it\n"
    "under taskset (taskset -c 3 build/micro_bench).\n"
    "\n"
    "Google Benchmark's flags:\n";

}  // namespace

int main(int argc, char** argv) {
  return nimbulink::bench::run_benchmarks(argc, argv, kUsage);
}
