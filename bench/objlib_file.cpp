/*
 * ObjLib_Read and ObjLib_Write of the "file" back-end through the "Simple" I/O manager against
 * bare pread(2) and pwrite(2) of the same open file (64 MiB, in the page cache), with 4 KiB and
 * 1 MiB requests walking through the file. Each object-library benchmark reports its
 * throughput divided by the bare call's (counter "vs_pread" or "vs_pwrite"), measured in
 * alternating pairs of batches, the median pair; the bar is 0.90 or better. The counter
 * "heap_growth" is what the heap holds more after a batch than before it: the path keeps no
 * buffer of its own, so it is 0.
 */
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <fcntl.h>
#include <malloc.h>
#include <sys/uio.h>
#include <unistd.h>

#include "aiomgr/init/aioMgrInit.h"
#include "bench/transferRatio.h"
#include "file/fileIO.h"
#include "objlib/objLib.h"

namespace {

using BenchTransfer::Transfer;

constexpr uint64_t kFileSize = 64u << 20;
constexpr int kRounds = 200;

/* One scratch file for the whole program: an object-library handle and a bare descriptor. */
class ScratchObject {
public:
   ScratchObject() {
      const char *tmp = getenv("TMPDIR");
      mPath = std::string(tmp != nullptr && tmp[0] != '\0' ? tmp : "/tmp") +
              "/gza-bench-objlib-XXXXXX";
      mFd = mkstemp(mPath.data());
      std::vector<char> chunk(1 << 20);
      for (size_t i = 0; i < chunk.size(); i++) {
         chunk[i] = static_cast<char>(i * 131);
      }
      for (uint64_t off = 0; off < kFileSize; off += chunk.size()) {
         benchmark::DoNotOptimize(pwrite(mFd, chunk.data(), chunk.size(), static_cast<off_t>(off)));
      }
      AIOMgr_Init();
      ObjLib_Init();
      ObjLibOpenParams params = {};
      params.path = mPath.c_str();
      params.flags = FILEIO_OPEN_ACCESS_READ | FILEIO_OPEN_ACCESS_WRITE;
      params.action = FILEIO_ACTION_OPEN;
      if (ObjLib_Open(&params, &mId) != 0) {
         abort();
      }
   }
   ~ScratchObject() {
      ObjLib_Close(&mId);
      ObjLib_Exit();
      AIOMgr_Exit();
      close(mFd);
      unlink(mPath.c_str());
   }

   uint32_t Id() const { return mId; }
   int Fd() const { return mFd; }

private:
   std::string mPath;
   int mFd = -1;
   uint32_t mId = 0;
};

ScratchObject &Object() {
   static ScratchObject object;
   return object;
}

Transfer ObjLibRead() {
   return [](struct iovec *v, uint64_t offset) {
      benchmark::DoNotOptimize(ObjLib_Read(Object().Id(), v->iov_base, v->iov_len, offset));
   };
}

Transfer BareRead() {
   return [](struct iovec *v, uint64_t offset) {
      benchmark::DoNotOptimize(
         pread(Object().Fd(), v->iov_base, v->iov_len, static_cast<off_t>(offset)));
   };
}

/* The vectored call that the file library makes: what the kernel's side of a request costs. */
Transfer BarePreadv() {
   return [](struct iovec *v, uint64_t offset) {
      benchmark::DoNotOptimize(preadv(Object().Fd(), v, 1, static_cast<off_t>(offset)));
   };
}

Transfer BarePwritev() {
   return [](struct iovec *v, uint64_t offset) {
      benchmark::DoNotOptimize(pwritev(Object().Fd(), v, 1, static_cast<off_t>(offset)));
   };
}

Transfer ObjLibWrite() {
   return [](struct iovec *v, uint64_t offset) {
      benchmark::DoNotOptimize(ObjLib_Write(Object().Id(), v->iov_base, v->iov_len, offset));
   };
}

Transfer BareWrite() {
   return [](struct iovec *v, uint64_t offset) {
      benchmark::DoNotOptimize(
         pwrite(Object().Fd(), v->iov_base, v->iov_len, static_cast<off_t>(offset)));
   };
}

/* Bytes the heap holds more after one batch of the transfer than before it. */
double HeapGrowth(size_t n, const Transfer &transfer) {
   std::vector<char> buf(n, 'z');
   struct iovec v = {buf.data(), n};
   uint64_t offset = 0;
   const size_t before = mallinfo2().uordblks;
   BenchTransfer::BatchSeconds(n, kFileSize, transfer, &v, &offset);
   return static_cast<double>(mallinfo2().uordblks) - static_cast<double>(before);
}

void Run(benchmark::State &state, const Transfer &transfer, const Transfer &reference,
         const char *counter, const Transfer &vectored = nullptr, const char *vectoredCounter = "") {
   BenchTransfer::Run(state, kFileSize, kRounds, transfer, reference, counter);
   if (vectored) {
      state.counters[vectoredCounter] = BenchTransfer::Ratio(
         static_cast<size_t>(state.range(0)), kFileSize, kRounds, transfer, vectored);
   }
   if (reference) {
      state.counters["heap_growth"] = HeapGrowth(static_cast<size_t>(state.range(0)), transfer);
   }
}

void BM_ObjLib_Read(benchmark::State &state) {
   Run(state, ObjLibRead(), BareRead(), "vs_pread", BarePreadv(), "vs_preadv");
}
void BM_Bare_pread(benchmark::State &state) {
   Run(state, BareRead(), nullptr, "");
}
void BM_ObjLib_Write(benchmark::State &state) {
   Run(state, ObjLibWrite(), BareWrite(), "vs_pwrite", BarePwritev(), "vs_pwritev");
}
void BM_Bare_pwrite(benchmark::State &state) {
   Run(state, BareWrite(), nullptr, "");
}

BENCHMARK(BM_ObjLib_Read)->Arg(4096)->Arg(1 << 20);
BENCHMARK(BM_Bare_pread)->Arg(4096)->Arg(1 << 20);
BENCHMARK(BM_ObjLib_Write)->Arg(4096)->Arg(1 << 20);
BENCHMARK(BM_Bare_pwrite)->Arg(4096)->Arg(1 << 20);

} // namespace

BENCHMARK_MAIN();
