/*
 * Throughput of a positional transfer against a reference transfer on the same file, for the
 * file benchmarks: both run in alternating batches of about 4 MiB outside the benchmark loop,
 * walking through the file, and the fastest batch of each counts.
 */
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <vector>

#include <sys/uio.h>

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
 * own / reference throughput. Batches of the two alternate, so both see the same machine;
 * the fastest batch of each counts, which leaves out batches that other work on the machine
 * slowed down.
 */
inline double Ratio(size_t n, uint64_t fileSize, int rounds, const Transfer &own,
                    const Transfer &reference) {
   std::vector<char> buf(n, 'x');
   struct iovec v = {buf.data(), n};
   /* Apart by half the file, so that neither finds the other's bytes still in the CPU caches. */
   uint64_t ownOffset = fileSize / 2;
   uint64_t referenceOffset = 0;
   double bestOwn = 1e9;
   double bestReference = 1e9;
   /* Which goes first changes every round: neither gains from coming after the other. */
   for (int round = 0; round < rounds; round++) {
      if (round % 2 == 0) {
         bestReference =
            std::min(bestReference, BatchSeconds(n, fileSize, reference, &v, &referenceOffset));
      }
      bestOwn = std::min(bestOwn, BatchSeconds(n, fileSize, own, &v, &ownOffset));
      if (round % 2 == 1) {
         bestReference =
            std::min(bestReference, BatchSeconds(n, fileSize, reference, &v, &referenceOffset));
      }
   }
   return bestReference / bestOwn;
}

/* The benchmark loop over `transfer`, with the ratio against `reference` as `counter`. */
inline void Run(benchmark::State &state, uint64_t fileSize, int rounds, const Transfer &transfer,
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
      state.counters[counter] = Ratio(n, fileSize, rounds, transfer, reference);
   }
}

} // namespace BenchTransfer
