/*
 * RuveDodRWv on a 1 GiB flat disk (one FLAT extent over a page-cached file) against bare
 * preadv(2) and pwritev(2) of the same file, with 4 KiB and 1 MiB requests, walking through
 * the disk in order or jumping to pseudo-random aligned offsets (the same offsets for both).
 * The disk's first write, which renews its content ID and rewrites the descriptor, is made
 * before anything is timed.
 *
 * Counters: "vs_preadv" or "vs_pwritev" (throughput over the bare call's, the median of 40
 * alternating pairs of batches; the bar is 0.95 for 1 MiB and 0.90 for 4 KiB, where the calls
 * through the handle, the chain, the link and the object library weigh most), "ns_per_request"
 * (of the disk path, from the fastest batch) and "allocs_per_request": heap allocations a
 * request makes along the whole path, counted by this program's malloc. Once warm it is 0: the
 * handle record, the link's piece, the piece's completion and the object library's records
 * all come from pools.
 */
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

#include "bench/transferRatio.h"
#include "misc/container/iovector.h"
#include "ruveDod.h"
#include "ruvedod/base/ruveDodIORecord.h"

extern "C" {
void *__libc_malloc(size_t size);
void *__libc_calloc(size_t count, size_t size);
void *__libc_realloc(void *block, size_t size);
void __libc_free(void *block);
}

namespace {

std::atomic<bool> gCounting{false};
std::atomic<uint64_t> gAllocations{0};

void Count()
{
   if (gCounting.load(std::memory_order_relaxed)) {
      gAllocations.fetch_add(1, std::memory_order_relaxed);
   }
}

} // namespace

/* Every allocation of the program passes here, so a run can count those of a request. */
extern "C" void *malloc(size_t size)
{
   Count();
   return __libc_malloc(size);
}
extern "C" void *calloc(size_t count, size_t size)
{
   Count();
   return __libc_calloc(count, size);
}
extern "C" void *realloc(void *block, size_t size)
{
   Count();
   return __libc_realloc(block, size);
}
extern "C" void free(void *block)
{
   __libc_free(block);
}

namespace {

using BenchTransfer::Transfer;

constexpr uint64_t kDiskSize = 1ull << 30;
constexpr int kPairs = 40;

class FlatDisk {
public:
   FlatDisk()
   {
      const char *tmp = getenv("TMPDIR");
      mDir = std::string(tmp != nullptr && tmp[0] != '\0' ? tmp : "/tmp") + "/gza-bench-flat-XXXXXX";
      if (mkdtemp(mDir.data()) == nullptr) {
         abort();
      }
      const std::string flat = mDir + "/bench.flat";
      mFd = open(flat.c_str(), O_RDWR | O_CREAT, 0600);
      std::vector<char> chunk(1 << 20);
      for (size_t i = 0; i < chunk.size(); i++) {
         chunk[i] = static_cast<char>(i * 131);
      }
      for (uint64_t off = 0; off < kDiskSize; off += chunk.size()) {
         benchmark::DoNotOptimize(pwrite(mFd, chunk.data(), chunk.size(), static_cast<off_t>(off)));
      }
      mDescriptor = mDir + "/bench.tvdk";
      std::ofstream(mDescriptor) << "# Disk DescriptorFile\nversion=1\nencoding=\"UTF-8\"\n"
                                    "CID=00000001\nparentCID=ffffffff\ncreateType=\"custom\"\n\n"
                                    "# Extent description\nRW "
                                 << kDiskSize / 512 << " FLAT \"bench.flat\" 0\n";
      if (RuveDod_Init() != RUVEDOD_SUCCESS ||
          RuveDod_Open(mDescriptor.c_str(), RUVEDOD_OPEN_LOCK, nullptr, &mHandle) !=
             RUVEDOD_SUCCESS ||
          RuveDod_Write(mHandle, 0, 1, chunk.data(), nullptr, nullptr) != RUVEDOD_SUCCESS) {
         abort();
      }
   }
   ~FlatDisk()
   {
      RuveDod_Close(mHandle);
      RuveDod_Exit();
      close(mFd);
      unlink((mDir + "/bench.flat").c_str());
      unlink(mDescriptor.c_str());
      rmdir(mDir.c_str());
   }

   DiskHandle Handle() const { return mHandle; }
   int Fd() const { return mFd; }

private:
   std::string mDir;
   std::string mDescriptor;
   int mFd = -1;
   DiskHandle mHandle = nullptr;
};

FlatDisk &Disk()
{
   static FlatDisk disk;
   return disk;
}

/* Where a request goes: in order, or a pseudo-random multiple of its size. */
uint64_t Place(uint64_t offset, size_t n, bool random)
{
   if (!random) {
      return offset;
   }
   const uint64_t slots = kDiskSize / n;
   const uint64_t index = offset / n;
   return (index * 0x9E3779B97F4A7C15ull >> 17) % slots * n;
}

Transfer DiskTransfer(bool read, bool random)
{
   return [read, random](struct iovec *v, uint64_t offset) {
      IOVector iov;
      struct iovec entry;
      IOV_InitSingle(&iov, &entry, Place(offset, v->iov_len, random) / 512, v->iov_len / 512,
                     512, v->iov_base, read ? 1 : 0);
      if (RuveDodRWv(Disk().Handle(), &iov, nullptr, nullptr) != RUVEDOD_SUCCESS) {
         abort();
      }
   };
}

Transfer BareTransfer(bool read, bool random)
{
   return [read, random](struct iovec *v, uint64_t offset) {
      const off_t at = static_cast<off_t>(Place(offset, v->iov_len, random));
      benchmark::DoNotOptimize(read ? preadv(Disk().Fd(), v, 1, at) : pwritev(Disk().Fd(), v, 1, at));
   };
}

/* Heap allocations per request of the transfer, over a batch. */
double AllocationsPerRequest(size_t n, const Transfer &transfer)
{
   std::vector<char> buf(n, 'z');
   struct iovec v = {buf.data(), n};
   constexpr int kRequests = 256;
   gAllocations.store(0);
   gCounting.store(true);
   for (int i = 0; i < kRequests; i++) {
      transfer(&v, static_cast<uint64_t>(i) * n);
   }
   gCounting.store(false);
   return static_cast<double>(gAllocations.load()) / kRequests;
}

void Run(benchmark::State &state, bool read, bool random)
{
   const size_t n = static_cast<size_t>(state.range(0));
   Disk(); /* made, filled and given its first write before anything is timed */
   const Transfer own = DiskTransfer(read, random);
   BenchTransfer::Run(state, kDiskSize, kPairs, own, BareTransfer(read, random),
                      read ? "vs_preadv" : "vs_pwritev");
   std::vector<char> buf(n, 'w');
   struct iovec v = {buf.data(), n};
   uint64_t offset = 0;
   double best = 1e9;
   for (int round = 0; round < 8; round++) {
      best = std::min(best, BenchTransfer::BatchSeconds(n, kDiskSize, own, &v, &offset));
   }
   state.counters["ns_per_request"] = best * static_cast<double>(n) * 1e9;
   state.counters["allocs_per_request"] = AllocationsPerRequest(n, own);
}

void BM_Disk_SequentialRead(benchmark::State &state)
{
   Run(state, true, false);
}
void BM_Disk_SequentialWrite(benchmark::State &state)
{
   Run(state, false, false);
}
void BM_Disk_RandomRead(benchmark::State &state)
{
   Run(state, true, true);
}
void BM_Disk_RandomWrite(benchmark::State &state)
{
   Run(state, false, true);
}

BENCHMARK(BM_Disk_SequentialRead)->Arg(4096)->Arg(1 << 20);
BENCHMARK(BM_Disk_SequentialWrite)->Arg(4096)->Arg(1 << 20);
BENCHMARK(BM_Disk_RandomRead)->Arg(4096)->Arg(1 << 20);
BENCHMARK(BM_Disk_RandomWrite)->Arg(4096)->Arg(1 << 20);

} // namespace

BENCHMARK_MAIN();
