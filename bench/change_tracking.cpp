/*
 * What change tracking costs:
 *
 * - BM_TrackedRandomWrite: 64 KiB writes at pseudo-random aligned offsets through RuveDodRWv on
 *   a tracked 1 GiB flat disk against the same writes on an untracked one. Counter
 *   "vs_untracked" (throughput over the untracked disk's; the bar is 0.95): the tracker's
 *   share is one bitmap range set per write under the handle's lock.
 * - BM_FinalFlush2TiB: the final flush of a fully marked map of a 2 TiB disk (2,097,152
 *   entries) against a plain loop over the same file: pread and pwrite of each 64 KiB slice,
 *   then fsync, the 512-byte header pwrite and fsync. Counter "vs_plain_loop" (the bar 0.80).
 * - BM_BitmapMerge: HierBitmap_Merge of two half-full bitmaps against memcpy of their page
 *   bytes. Counter "vs_memcpy", printed without a bar: a merge runs only when epochs fold.
 *
 * Each ratio comes from alternating runs of the two sides, the fastest run of each counting.
 */
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

#include "bench/transferRatio.h"
#include "misc/container/iovector.h"
#include "ruvedod/tracking/changeBitmap.h"
#include "ruvedod/tracking/changeTracker.h"
#include "ruvedod/tracking/changeTrackerInt.h"
#include "ruveDod.h"
#include "ruvedod/base/ruveDodIORecord.h"

namespace {

using BenchTransfer::Transfer;

constexpr uint64_t kDiskSize = 1ull << 30;
constexpr size_t kWriteSize = 64 * 1024;

std::string ScratchDir() {
   const char *tmp = getenv("TMPDIR");
   std::string dir =
      std::string(tmp != nullptr && tmp[0] != '\0' ? tmp : "/tmp") + "/gza-bench-ctk-XXXXXX";
   if (mkdtemp(dir.data()) == nullptr) {
      abort();
   }
   return dir;
}

/* Seconds of the fastest of `rounds` runs of each side, alternating; reference / own. */
double BestRatio(int rounds, const std::function<void()> &own,
                 const std::function<void()> &reference, double *ownSeconds = nullptr,
                 double *referenceSeconds = nullptr) {
   double bestOwn = 1e9;
   double bestReference = 1e9;
   auto time = [](const std::function<void()> &fn) {
      auto start = std::chrono::steady_clock::now();
      fn();
      std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
      return elapsed.count();
   };
   for (int round = 0; round < rounds; round++) {
      if (round % 2 == 0) {
         bestReference = std::min(bestReference, time(reference));
      }
      bestOwn = std::min(bestOwn, time(own));
      if (round % 2 == 1) {
         bestReference = std::min(bestReference, time(reference));
      }
   }
   if (ownSeconds != nullptr) {
      *ownSeconds = bestOwn;
      *referenceSeconds = bestReference;
   }
   return bestReference / bestOwn;
}

/* Two 1 GiB flat disks, one of them tracked, each given its first write before timing. */
class Disks {
public:
   Disks() : mDir(ScratchDir()) {
      if (RuveDod_Init() != RUVEDOD_SUCCESS) {
         abort();
      }
      mTracked = Make("tracked", true);
      mPlain = Make("plain", false);
   }
   ~Disks() {
      RuveDod_Close(mTracked);
      RuveDod_Close(mPlain);
      RuveDod_Exit();
      for (const char *name : {"tracked.flat", "tracked.tvdk", "tracked-ctk.tvdk", "plain.flat",
                               "plain.tvdk"}) {
         unlink((mDir + "/" + name).c_str());
      }
      rmdir(mDir.c_str());
   }
   DiskHandle Tracked() const { return mTracked; }
   DiskHandle Plain() const { return mPlain; }

private:
   DiskHandle Make(const std::string &name, bool tracked) {
      const std::string flat = mDir + "/" + name + ".flat";
      const int fd = open(flat.c_str(), O_RDWR | O_CREAT, 0600);
      std::vector<char> chunk(1 << 20, 'f');
      for (uint64_t off = 0; off < kDiskSize; off += chunk.size()) {
         benchmark::DoNotOptimize(pwrite(fd, chunk.data(), chunk.size(), static_cast<off_t>(off)));
      }
      close(fd);
      const std::string descriptor = mDir + "/" + name + ".tvdk";
      std::ofstream(descriptor) << "# Disk DescriptorFile\nversion=1\nencoding=\"UTF-8\"\n"
                                   "CID=00000001\nparentCID=ffffffff\ncreateType=\"custom\"\n\n"
                                   "# Extent description\nRW "
                                << kDiskSize / 512 << " FLAT \"" << name << ".flat\" 0\n"
                                << (tracked ? "\n# Change Tracking File\nchangeTrackPath=\"" +
                                                 name + "-ctk.tvdk\"\n"
                                            : "");
      DiskHandle handle = nullptr;
      if (RuveDod_Open(descriptor.c_str(), RUVEDOD_OPEN_LOCK, nullptr, &handle) !=
             RUVEDOD_SUCCESS ||
          RuveDod_Write(handle, 0, 1, chunk.data(), nullptr, nullptr) != RUVEDOD_SUCCESS) {
         abort();
      }
      return handle;
   }

   std::string mDir;
   DiskHandle mTracked = nullptr;
   DiskHandle mPlain = nullptr;
};

Disks &TheDisks() {
   static Disks disks;
   return disks;
}

Transfer RandomWrite(DiskHandle handle) {
   return [handle](struct iovec *v, uint64_t offset) {
      const uint64_t slots = kDiskSize / v->iov_len;
      const uint64_t at = (offset / v->iov_len * 0x9E3779B97F4A7C15ull >> 17) % slots * v->iov_len;
      IOVector iov;
      struct iovec entry;
      IOV_InitSingle(&iov, &entry, at / 512, v->iov_len / 512, 512, v->iov_base, 0);
      if (RuveDodRWv(handle, &iov, nullptr, nullptr) != RUVEDOD_SUCCESS) {
         abort();
      }
   };
}

void BM_TrackedRandomWrite(benchmark::State &state) {
   Disks &disks = TheDisks();
   BenchTransfer::Run(state, kDiskSize, 40, RandomWrite(disks.Tracked()),
                      RandomWrite(disks.Plain()), "vs_untracked");
}

/* A writable tracker of a 2 TiB disk with every block marked, and the same file's fd. */
class FlushSetup {
public:
   FlushSetup() : mDir(ScratchDir()) {
      mPath = mDir + "/big-ctk.img";
      /* The library's init brings up the object library that creates the file. */
      if (RuveDod_Init() != RUVEDOD_SUCCESS ||
          ChangeTrackerInitInternal(mPath.c_str(), nullptr, kCapacity, 0, CTK_MAP_CLASS_UNSET,
                                    &mTracker) != CTK_OK ||
          ChangeTracker_SetChanged(mTracker, 0, kCapacity) != CTK_OK) {
         abort();
      }
      mFd = open(mPath.c_str(), O_RDWR);
      mEpochOnDisk = mTracker->epochOnDisk;
   }
   ~FlushSetup() {
      close(mFd);
      ChangeTracker_Unlink(mTracker, nullptr);
      RuveDod_Exit();
      rmdir(mDir.c_str());
   }
   /* The final flush, made to stamp every block again. */
   void Own() {
      mTracker->epochOnDisk = mEpochOnDisk;
      if (ChangeTrackerFlush(mTracker, true) != CTK_OK) {
         abort();
      }
   }
   void Reference() {
      std::vector<uint32_t> slice(CTK_SLICE_BLOCKS);
      const uint32_t blocks = mTracker->numBlocks;
      for (uint64_t first = 0; first < blocks; first += CTK_SLICE_BLOCKS) {
         const off_t at = static_cast<off_t>(512 + 4 * first);
         benchmark::DoNotOptimize(pread(mFd, slice.data(), 4 * CTK_SLICE_BLOCKS, at));
         slice[0]++;
         benchmark::DoNotOptimize(pwrite(mFd, slice.data(), 4 * CTK_SLICE_BLOCKS, at));
      }
      fsync(mFd);
      char header[512];
      memcpy(header, mTracker->header, sizeof header);
      benchmark::DoNotOptimize(pwrite(mFd, header, sizeof header, 0));
      fsync(mFd);
   }
   uint32_t NumBlocks() const { return mTracker->numBlocks; }

   static constexpr uint64_t kCapacity = 1ull << 32;  /* 2 TiB in sectors */

private:
   std::string mDir;
   std::string mPath;
   ChangeTracker *mTracker = nullptr;
   int mFd = -1;
   uint32_t mEpochOnDisk = 0;
};

void BM_FinalFlush2TiB(benchmark::State &state) {
   FlushSetup setup;
   for (auto _ : state) {
      setup.Own();
   }
   state.counters["entries"] = setup.NumBlocks();
   double own = 0;
   double reference = 0;
   state.counters["vs_plain_loop"] =
      BestRatio(10, [&] { setup.Own(); }, [&] { setup.Reference(); }, &own, &reference);
   state.counters["flush_ms"] = own * 1e3;
   state.counters["plain_loop_ms"] = reference * 1e3;
}

/* A bitmap with every other bit set in every other page: real pages, half of them. */
HierBitmap *HalfFull(uint32_t phase) {
   HierBitmap *b = nullptr;
   if (HierBitmap_Create(&b, 0) != HIERBITMAP_OK) {
      abort();
   }
   for (uint32_t page = phase; page < HIERBITMAP_NUM_PAGES; page += 2) {
      for (uint32_t bit = 0; bit < HIERBITMAP_BITS_PER_PAGE; bit += 2) {
         HierBitmap_SetRange(b, page * HIERBITMAP_BITS_PER_PAGE + bit,
                             page * HIERBITMAP_BITS_PER_PAGE + bit);
      }
   }
   return b;
}

HierBitmap *Copy(const HierBitmap *from) {
   HierBitmap *b = nullptr;
   if (HierBitmap_Create(&b, 0) != HIERBITMAP_OK || HierBitmap_Merge(b, from) != HIERBITMAP_OK) {
      abort();
   }
   return b;
}

void BM_BitmapMerge(benchmark::State &state) {
   HierBitmap *source = HalfFull(0);
   HierBitmap *other = HalfFull(1);
   std::vector<uint8_t> copy(HIERBITMAP_NUM_PAGES * HIERBITMAP_PAGE_BYTES);
   auto merge = [&] {
      HierBitmap *target = Copy(other);
      auto start = std::chrono::steady_clock::now();
      HierBitmap_Merge(target, source);
      benchmark::DoNotOptimize(target->setCount);
      std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
      HierBitmap_Destroy(target);
      return elapsed.count();
   };
   auto memcpyPages = [&] {
      auto start = std::chrono::steady_clock::now();
      size_t at = 0;
      for (const HierBitmap *b : {source, other}) {
         for (uint32_t p = 0; p < HIERBITMAP_NUM_PAGES; p++) {
            const HierBitmapPage page = b->pages[p];
            if (page != nullptr && !HierBitmapIsFullMarker(page)) {
               memcpy(copy.data() + at % copy.size(), page, HIERBITMAP_PAGE_BYTES);
               at += HIERBITMAP_PAGE_BYTES;
            }
         }
      }
      benchmark::DoNotOptimize(copy.data());
      std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
      return elapsed.count();
   };
   for (auto _ : state) {
      state.SetIterationTime(merge());
   }
   double bestMerge = 1e9;
   double bestCopy = 1e9;
   for (int round = 0; round < 20; round++) {
      bestCopy = std::min(bestCopy, memcpyPages());
      bestMerge = std::min(bestMerge, merge());
   }
   state.counters["vs_memcpy"] = bestCopy / bestMerge;
   HierBitmap_Destroy(source);
   HierBitmap_Destroy(other);
}

BENCHMARK(BM_TrackedRandomWrite)->Arg(kWriteSize);
BENCHMARK(BM_FinalFlush2TiB)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BitmapMerge)->UseManualTime()->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
