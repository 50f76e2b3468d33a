/*
 * Throughput of a positional transfer against a reference transfer on the same file, for the
 * file benchmarks: both run in batches of about 4 MiB outside the benchmark loop, walking
 * through the file, one batch of each side to a pair with the first side swapping every pair,
 * and the median of the pairs' ratios is the answer (bench/pairedRatio.h).
 */
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <vector>

#include <sys/uio.h>

#include "bench/pairedRatio.h"

namespace BenchTransfer {

/* One request of v->iov_len bytes at the offset. */
using Transfer = std::function<void(struct iovec *, uint64_t)>;

/* Seconds per byte for one batch of requests of n bytes, from the offset on. */
inline double BatchSeconds(size_t n, uint64_t fileSize, const Transfer &transfer,
                           struct iovec *v, uint64_t *offset) {
   size_t requests = std::max<size_t>(4, (size_t{4} << 20) / n);
   auto start = std::chrono::steady_clock::now();
   for (size_t r = 0; r < requests; r++) {
      transfer(v, *offset);
      *offset = (*offset + n) % fileSize;
   }
   std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
   return elapsed.count() / static_cast<double>(requests * n);
}

/*
 * own / reference throughput: the median over `pairs` pairs (at least BenchPaired::kMinPairs)
 * of one batch of each, taken right after one another. A pair that other work on the machine
 * slowed down moves the median little, and neither side is held against a luckier moment of
 * the other, as the fastest batch of each would be.
 */
inline double Ratio(size_t n, uint64_t fileSize, int pairs, const Transfer &own,
                    const Transfer &reference) {
   std::vector<char> buf(n, 'x');
   struct iovec v = {buf.data(), n};
   /* Apart by half the file, so that neither finds the other's bytes still in the CPU caches. */
   uint64_t ownOffset = fileSize / 2;
   uint64_t referenceOffset = 0;
   return BenchPaired::MedianTimeRatio(std::max(pairs, BenchPaired::kMinPairs), [&](bool ours) {
      return ours ? BatchSeconds(n, fileSize, own, &v, &ownOffset)
                  : BatchSeconds(n, fileSize, reference, &v, &referenceOffset);
   });
}

/* The benchmark loop over `transfer`, with the ratio against `reference` as `counter`. */
inline void Run(benchmark::State &state, uint64_t fileSize, int pairs, const Transfer &transfer,
                const Transfer &reference, const char *counter) {
   size_t n = static_cast<size_t>(state.range(0));
   std::vector<char> buf(n, 'y');
   struct iovec v = {buf.data(), n};
   uint64_t offset = 0;
   for (auto _ : state) {
      transfer(&v, offset);
      offset = (offset + n) % fileSize;
   }
   state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * n));
   if (reference) {
      state.counters[counter] = Ratio(n, fileSize, pairs, transfer, reference);
   }
}

} // namespace BenchTransfer
