/*
 * CRC-32 and CRC-32C throughput for 4 KiB and 1 MiB buffers, each reported in bytes per second
 * and as a ratio to memcpy of the same size (counter "vs_memcpy": the CRC's throughput divided
 * by memcpy's). CRC-32 is also set against zlib's crc32 (counter "vs_zlib"), and each
 * polynomial's table path against its chosen path.
 */
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <random>
#include <vector>

#include "misc/codec/crc32.h"
#include "misc/codec/crc32Internal.h"

namespace {

std::vector<uint8_t>
RandomBuffer(size_t n)
{
   std::mt19937 rng(7);
   std::vector<uint8_t> buf(n);
   for (uint8_t &b : buf) {
      b = static_cast<uint8_t>(rng());
   }
   return buf;
}

/* Bytes per second of fn over a buffer of n bytes, measured outside the benchmark loop. */
double
Throughput(size_t n, const std::function<void(const uint8_t *, size_t)> &fn)
{
   std::vector<uint8_t> buf = RandomBuffer(n);
   size_t rounds = (size_t{256} << 20) / n;
   auto start = std::chrono::steady_clock::now();
   for (size_t r = 0; r < rounds; r++) {
      fn(buf.data(), n);
   }
   std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
   return static_cast<double>(rounds * n) / elapsed.count();
}

double
MemcpyThroughput(size_t n)
{
   std::vector<uint8_t> dst(n);
   return Throughput(n, [&dst](const uint8_t *p, size_t len) {
      memcpy(dst.data(), p, len);
      benchmark::DoNotOptimize(dst.data());
      benchmark::ClobberMemory();
   });
}

double
ZlibThroughput(size_t n)
{
   return Throughput(n, [](const uint8_t *p, size_t len) {
      benchmark::DoNotOptimize(crc32(0, p, static_cast<uInt>(len)));
   });
}

enum class Path { Chosen, Table };

void
BM_Crc(benchmark::State &state, bool crc32Poly, Path path)
{
   size_t n = static_cast<size_t>(state.range(0));
   std::vector<uint8_t> buf = RandomBuffer(n);
   Crc_BuildTables(crc32Poly);

   auto run = [crc32Poly, path](const uint8_t *p, size_t len) {
      uint32_t c = path == Path::Table ? CrcUpdateTable(0, p, len, crc32Poly)
                                       : Crc_Update(0, p, len, crc32Poly);
      benchmark::DoNotOptimize(c);
   };
   for (auto _ : state) {
      run(buf.data(), n);
   }
   state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * n));

   double own = Throughput(n, run);
   state.counters["GB/s"] = own / 1e9;
   state.counters["vs_memcpy"] = own / MemcpyThroughput(n);
   if (crc32Poly) {
      state.counters["vs_zlib"] = own / ZlibThroughput(n);
   }
   state.counters["hardware"] = path == Path::Chosen && CrcHardwareAvailable() ? 1 : 0;
}

void
BM_Memcpy(benchmark::State &state)
{
   size_t n = static_cast<size_t>(state.range(0));
   std::vector<uint8_t> src = RandomBuffer(n);
   std::vector<uint8_t> dst(n);
   for (auto _ : state) {
      memcpy(dst.data(), src.data(), n);
      benchmark::DoNotOptimize(dst.data());
      benchmark::ClobberMemory();
   }
   state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * n));
}

void
BM_ZlibCrc32(benchmark::State &state)
{
   size_t n = static_cast<size_t>(state.range(0));
   std::vector<uint8_t> buf = RandomBuffer(n);
   for (auto _ : state) {
      benchmark::DoNotOptimize(crc32(0, buf.data(), static_cast<uInt>(n)));
   }
   state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * n));
}

BENCHMARK_CAPTURE(BM_Crc, Crc32c, false, Path::Chosen)->Arg(4096)->Arg(1 << 20);
BENCHMARK_CAPTURE(BM_Crc, Crc32cTable, false, Path::Table)->Arg(4096)->Arg(1 << 20);
BENCHMARK_CAPTURE(BM_Crc, Crc32, true, Path::Chosen)->Arg(4096)->Arg(1 << 20);
BENCHMARK_CAPTURE(BM_Crc, Crc32Table, true, Path::Table)->Arg(4096)->Arg(1 << 20);
BENCHMARK(BM_ZlibCrc32)->Arg(4096)->Arg(1 << 20);
BENCHMARK(BM_Memcpy)->Arg(4096)->Arg(1 << 20);

} // namespace

BENCHMARK_MAIN();
