/*
 * FastLZ level 1 against zlib deflate level 1 on the same data: text, disk-like mixed data and
 * random bytes, 64 KiB and 1 MiB. Each benchmark reports its throughput, its compression ratio
 * (counter "ratio": compressed / original) and, for FastLZ, zlib's ratio on the same data
 * ("zlib_ratio") and the speed ratio against zlib ("vs_zlib": FastLZ's throughput divided by
 * zlib's, measured outside the benchmark loop).
 */
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "misc/codec/compress.h"

namespace {

using Bytes = std::vector<uint8_t>;

// BM_Compress is registered with all three kinds, BM_Decompress only with Text and Mixed.
enum class Data { Text, Mixed, Random };

// Appends whole pieces until there are at least n bytes, then cuts to exactly n, so the last piece
// may be truncated. The generator is seeded with a constant on each call, so the same kind and
// size give the same bytes, and the separately registered FastLZ and zlib runs work on identical
// input.
Bytes
MakeData(Data kind, size_t n)
{
   std::mt19937 rng(7);
   Bytes out;
   // The slack covers the overshoot of a Text piece, at most 25 bytes. A Mixed piece is 636 to
   // 1076 bytes, so there the vector may still reallocate, which is harmless because no timer
   // covers it.
   out.reserve(n + 512);
   static const char *words[] = {"sector ", "grain ", "extent ", "disk ", "the ", "of ",
                                 "descriptor ", "ddb.uuid = \"60 00 C2 9d\"\n"};
   while (out.size() < n) {
      switch (kind) {
      case Data::Text: {
         const char *w = words[rng() % (sizeof words / sizeof words[0])];
         out.insert(out.end(), w, w + strlen(w));
         break;
      }
      case Data::Mixed: /* zeros, a run of text, a few random bytes, as a used disk holds */
         out.insert(out.end(), 512, 0);
         for (int i = 0; i < 20; i++) {
            const char *w = words[rng() % (sizeof words / sizeof words[0])];
            out.insert(out.end(), w, w + strlen(w));
         }
         for (int i = 0; i < 64; i++) {
            out.push_back(static_cast<uint8_t>(rng()));
         }
         break;
      case Data::Random:
         out.push_back(static_cast<uint8_t>(rng()));
         break;
      }
   }
   out.resize(n);
   return out;
}

// The length goes in as the capacity of out and comes back as the compressed size. The vector
// itself is not resized, so callers must use the returned size.
size_t
ZlibCompress(const Bytes &in, Bytes &out)
{
   uLongf length = out.size();
   compress2(out.data(), &length, in.data(), in.size(), 1);
   return length;
}

// Sizes pass through int, so both buffers must stay below 2 GiB. As with ZlibCompress, out keeps
// its size and only the return value tells how much of it was filled.
size_t
FastLZCompress(const Bytes &in, Bytes &out)
{
   return static_cast<size_t>(fastlz_compress_level(1, in.data(), static_cast<int>(in.size()),
                                                    out.data(), static_cast<int>(out.size())));
}

/* Bytes per second of fn over in, measured outside the benchmark loop. */
double
Throughput(const Bytes &in, const std::function<void()> &fn)
{
   // Repeats fn over about 128 MiB of input whatever the buffer size: 2048 rounds for 64 KiB, 128
   // rounds for 1 MiB. The input must not be empty, and above 128 MiB the division would give no
   // rounds.
   size_t rounds = (size_t{128} << 20) / in.size();
   auto start = std::chrono::steady_clock::now();
   for (size_t r = 0; r < rounds; r++) {
      fn();
   }
   std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
   return static_cast<double>(rounds * in.size()) / elapsed.count();
}

void
BM_Compress(benchmark::State &state, Data kind, bool fastlz)
{
   Bytes in = MakeData(kind, static_cast<size_t>(state.range(0)));
   // One size serves both codecs: zlib's worst case plus room for growth on incompressible input,
   // which for 64 KiB adds 2048 + 64 = 2112 bytes.
   Bytes out(compressBound(in.size()) + in.size() / 32 + 64);
   Bytes zout(out.size());
   size_t packed = 0;
   for (auto _ : state) {
      packed = fastlz ? FastLZCompress(in, out) : ZlibCompress(in, out);
      benchmark::DoNotOptimize(out.data());
   }
   state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in.size()));
   state.counters["ratio"] = static_cast<double>(packed) / static_cast<double>(in.size());
   // Runs after the timed loop, so the zlib work does not count towards FastLZ's reported time.
   if (fastlz) {
      size_t zpacked = ZlibCompress(in, zout);
      state.counters["zlib_ratio"] = static_cast<double>(zpacked) / static_cast<double>(in.size());
      state.counters["vs_zlib"] = Throughput(in, [&] { FastLZCompress(in, out); }) /
                                  Throughput(in, [&] { ZlibCompress(in, zout); });
   }
}

void
BM_Decompress(benchmark::State &state, Data kind, bool fastlz)
{
   Bytes in = MakeData(kind, static_cast<size_t>(state.range(0)));
   Bytes fpacked(in.size() + in.size() / 32 + 1);
   // The argument is evaluated before the resize, so the compressor still sees the full capacity;
   // shrinking then keeps the packed bytes. Both formats are prepared whichever codec is timed,
   // since the speed ratio needs both.
   fpacked.resize(FastLZCompress(in, fpacked));
   Bytes zpacked(compressBound(in.size()));
   zpacked.resize(ZlibCompress(in, zpacked));
   Bytes out(in.size());

   auto fastlzRun = [&] {
      fastlz_decompress(fpacked.data(), static_cast<int>(fpacked.size()), out.data(),
                        static_cast<int>(out.size()));
   };
   auto zlibRun = [&] {
      // Must be set again for each call, because uncompress overwrites it with the size it
      // produced.
      uLongf length = out.size();
      uncompress(out.data(), &length, zpacked.data(), zpacked.size());
   };
   for (auto _ : state) {
      if (fastlz) {
         fastlzRun();
      } else {
         zlibRun();
      }
      benchmark::DoNotOptimize(out.data());
   }
   // Counts the unpacked bytes, not the packed ones, so the two codecs' speeds compare directly
   // even when their packed sizes differ.
   state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in.size()));
   if (fastlz) {
      state.counters["vs_zlib"] = Throughput(in, fastlzRun) / Throughput(in, zlibRun);
   }
}

void
Sizes(benchmark::internal::Benchmark *b)
{
   b->Arg(64 << 10)->Arg(1 << 20);
}

BENCHMARK_CAPTURE(BM_Compress, fastlz1_text, Data::Text, true)->Apply(Sizes);
BENCHMARK_CAPTURE(BM_Compress, zlib1_text, Data::Text, false)->Apply(Sizes);
BENCHMARK_CAPTURE(BM_Compress, fastlz1_mixed, Data::Mixed, true)->Apply(Sizes);
BENCHMARK_CAPTURE(BM_Compress, zlib1_mixed, Data::Mixed, false)->Apply(Sizes);
BENCHMARK_CAPTURE(BM_Compress, fastlz1_random, Data::Random, true)->Apply(Sizes);
BENCHMARK_CAPTURE(BM_Compress, zlib1_random, Data::Random, false)->Apply(Sizes);
BENCHMARK_CAPTURE(BM_Decompress, fastlz1_text, Data::Text, true)->Apply(Sizes);
BENCHMARK_CAPTURE(BM_Decompress, zlib1_text, Data::Text, false)->Apply(Sizes);
BENCHMARK_CAPTURE(BM_Decompress, fastlz1_mixed, Data::Mixed, true)->Apply(Sizes);
BENCHMARK_CAPTURE(BM_Decompress, zlib1_mixed, Data::Mixed, false)->Apply(Sizes);

} // namespace

BENCHMARK_MAIN();
