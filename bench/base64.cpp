/*
 * Base64 encoding and decoding throughput against memcpy of the same input (counter
 * "vs_memcpy": the codec's input bytes per second divided by memcpy's).
 */
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <random>
#include <vector>

#include "misc/codec/base64.h"

namespace {

// Each benchmark prepares its buffers once and hands Report a closure that runs the codec a single
// time. Report times that closure in the benchmark loop, then again through Throughput, and
// divides the result by a memcpy run of the same length. Numerator and denominator thus come from
// the same timing code.
std::vector<uint8_t>
RandomBuffer(size_t n)
{
   std::mt19937 rng(64);
   std::vector<uint8_t> buf(n);
   for (uint8_t &b : buf) {
      b = static_cast<uint8_t>(rng());
   }
   return buf;
}

/* Input bytes per second of fn on n input bytes, measured outside the benchmark loop. */
double
Throughput(size_t n, const std::function<void()> &fn)
{
   // Rounds scale inversely with n so that about 64 MiB is processed at either size: 16384 rounds
   // for 4096 bytes, 64 for 1 MiB. n must be from 1 to 64 MiB, since zero would divide by zero and
   // more would give no rounds.
   size_t rounds = (size_t{64} << 20) / n;
   auto start = std::chrono::steady_clock::now();
   for (size_t r = 0; r < rounds; r++) {
      fn();
   }
   std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
   return static_cast<double>(rounds * n) / elapsed.count();
}

double
MemcpyThroughput(size_t n)
{
   std::vector<uint8_t> src = RandomBuffer(n);
   std::vector<uint8_t> dst(n);
   return Throughput(n, [&] {
      memcpy(dst.data(), src.data(), n);
      // Nothing reads dst afterwards, so without these two barriers the compiler could drop the
      // copy.
      benchmark::DoNotOptimize(dst.data());
      benchmark::ClobberMemory();
   });
}

void
Report(benchmark::State &state, size_t n, const std::function<void()> &fn)
{
   for (auto _ : state) {
      fn();
   }
   state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * n));
   state.counters["vs_memcpy"] = Throughput(n, fn) / MemcpyThroughput(n);
}

void
BM_Base64Encode(benchmark::State &state)
{
   size_t n = static_cast<size_t>(state.range(0));
   std::vector<uint8_t> src = RandomBuffer(n);
   std::vector<char> dst(Base64_EncodedLength(n));
   Report(state, n, [&] {
      size_t len = 0;
      benchmark::DoNotOptimize(Base64_Encode(src.data(), n, dst.data(), dst.size(), &len));
      benchmark::ClobberMemory();
   });
}

void
BM_Base64Decode(benchmark::State &state)
{
   size_t n = static_cast<size_t>(state.range(0));
   std::vector<uint8_t> plain = RandomBuffer(n);
   std::vector<char> text(Base64_EncodedLength(n));
   Base64_Encode(plain.data(), n, text.data(), text.size(), nullptr);
   // The decoder's input is the text, so rates count characters: 4096 plain bytes become 5464.
   size_t textLen = strlen(text.data());
   std::vector<uint8_t> dst(n);
   Report(state, textLen, [&] {
      size_t len = 0;
      benchmark::DoNotOptimize(Base64_Decode(text.data(), dst.data(), dst.size(), &len));
      benchmark::ClobberMemory();
   });
}

BENCHMARK(BM_Base64Encode)->Arg(4096)->Arg(1 << 20);
BENCHMARK(BM_Base64Decode)->Arg(4096)->Arg(1 << 20);

} // namespace

BENCHMARK_MAIN();
