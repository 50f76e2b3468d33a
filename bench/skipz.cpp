/*
 * SkipZ compression and decompression of 1 MiB of zeros, random bytes and disk-like mixed
 * data (4 KiB blocks, every other one zero), against memcpy of the same buffer (counter
 * "vs_memcpy": SkipZ's throughput divided by memcpy's, measured outside the benchmark loop).
 * Counter "ratio" is the stream's size over the input's.
 */
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <random>
#include <vector>

#include "misc/codec/compress.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Each benchmark builds its buffers first, then passes one lambda through two timings: the
// benchmark loop, and Throughput, whose result is divided by that of MemcpyThroughput. The enum
// picks the input pattern that MakeData produces. The decompress cases compress their input once
// beforehand, so that step stays out of both timings.
enum class Data { Zero, Random, Mixed };

constexpr size_t kSize = 1 << 20;

Bytes
MakeData(Data kind)
{
   Bytes out(kSize, 0);
   // The fixed seed gives the same bytes on every run, which keeps ratios comparable between runs.
   std::mt19937 rng(9);
   for (size_t i = 0; i < kSize; i++) {
      // In Mixed, bytes 0 to 4095 are block 0 and stay zero, while 4096 to 8191 are block 1 and
      // get random bytes.
      bool dataBlock = kind == Data::Random || (kind == Data::Mixed && (i / 4096) % 2 == 1);
      if (dataBlock) {
         out[i] = static_cast<uint8_t>(rng());
      }
   }
   return out;
}

double
Throughput(const std::function<void()> &fn)
{
   constexpr int kRounds = 256;
   auto start = std::chrono::steady_clock::now();
   for (int r = 0; r < kRounds; r++) {
      fn();
   }
   std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
   // Bytes per second: 256 rounds of 1 MiB are 268435456 bytes, so 0.1 s gives about 2.7e9.
   return static_cast<double>(kRounds * kSize) / elapsed.count();
}

double
MemcpyThroughput()
{
   Bytes src = MakeData(Data::Random);
   Bytes dst(kSize);
   return Throughput([&] {
      memcpy(dst.data(), src.data(), kSize);
      // Without these two barriers the compiler could drop the copies, since nothing reads dst.
      benchmark::DoNotOptimize(dst.data());
      benchmark::ClobberMemory();
   });
}

void
BM_SkipZCompress(benchmark::State &state, Data kind)
{
   Bytes in = MakeData(kind);
   // The stream gets room for its header on top of the full input size.
   Bytes out(kSize + NFC_SKIPZ_HEADER_SIZE);
   size_t length = 0;
   auto run = [&] {
      NfcFssrvrCompressSkipZ(in.data(), kSize, out.data(), out.size(), &length);
      benchmark::DoNotOptimize(out.data());
   };
   for (auto _ : state) {
      run();
   }
   state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSize));
   state.counters["ratio"] = static_cast<double>(length) / kSize;
   state.counters["vs_memcpy"] = Throughput(run) / MemcpyThroughput();
}

void
BM_SkipZDecompress(benchmark::State &state, Data kind)
{
   Bytes in = MakeData(kind);
   Bytes packed(kSize + NFC_SKIPZ_HEADER_SIZE);
   size_t packedLength = 0;
   NfcFssrvrCompressSkipZ(in.data(), kSize, packed.data(), packed.size(), &packedLength);
   Bytes out(kSize);
   auto run = [&] {
      NfcFssrvrDecompressSkipZ(packed.data(), packedLength, out.data(), out.size(), nullptr);
      benchmark::DoNotOptimize(out.data());
   };
   for (auto _ : state) {
      run();
   }
   // Counts unpacked bytes, not the stream's, so the rate compares directly with memcpy's.
   state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSize));
   state.counters["vs_memcpy"] = Throughput(run) / MemcpyThroughput();
}

BENCHMARK_CAPTURE(BM_SkipZCompress, zero, Data::Zero);
BENCHMARK_CAPTURE(BM_SkipZCompress, random, Data::Random);
BENCHMARK_CAPTURE(BM_SkipZCompress, mixed, Data::Mixed);
BENCHMARK_CAPTURE(BM_SkipZDecompress, zero, Data::Zero);
BENCHMARK_CAPTURE(BM_SkipZDecompress, random, Data::Random);
BENCHMARK_CAPTURE(BM_SkipZDecompress, mixed, Data::Mixed);

} // namespace

BENCHMARK_MAIN();
