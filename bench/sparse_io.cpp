/*
 * Hosted sparse grain I/O against a flat file: sequential and random 64 KiB reads and writes
 * through RuveDod_Read and RuveDod_Write on a disk of one hosted sparse extent (default
 * settings and policies, tables fitting the table cache) against pread(2) and pwrite(2) of a flat file of the same size on the same file
 * system at the same offsets; writes into new grains and over written ones. Each prints
 * "vs_pread"/"vs_pwrite" (sparse throughput / flat throughput, fastest of alternating
 * batches; the bar is 0.85) and the process's peak RSS in KiB beside it.
 *
 * Memory on a 1 TiB disk: a child process per setting of the grain-table cache (4 and 16 MiB)
 * writes one 64 KiB grain into each of four times as many grain tables as the cache holds,
 * then reads them back in random order; it prints "peak_rss_growth_kb" (peak resident size
 * over the resident size after the open), the cache setting, their difference beside the bar
 * (the cache plus 4 MiB) and the throughput of the requests.
 *
 * Compression: Compression_BuildRecord, the inflate of a record and Compression_ReadGrain
 * (read and inflate) for 64 KiB grains against zlib's compress2, uncompress and pread plus
 * uncompress at the same level ("vs_zlib", bar 0.90).
 */
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "file/fileIO.h"
#include "objlib/objLib.h"
#include "ruvedod/formats/sparse/compression.h"
#include "ruvedod/interface/extent.h"
#include "ruveDod.h"
#include "ruvedod/base/ruveDodState.h"

namespace {

constexpr uint64_t kGrainSectors = 128;
constexpr uint64_t kRequest = 64 * 1024;
/* 256 MiB: 4096 grains in 8 tables of 512 entries, well inside the table cache. */
constexpr uint64_t kDiskBytes = 256ull << 20;
constexpr int kBatches = 30;
constexpr uint64_t kBatchRequests = 64;  /* 4 MiB per batch */

long PeakRssKb()
{
   struct rusage usage = {};
   getrusage(RUSAGE_SELF, &usage);
   return usage.ru_maxrss;
}

std::string ScratchPath(const char *name)
{
   const char *tmp = getenv("TMPDIR");
   return std::string(tmp != nullptr && tmp[0] != '\0' ? tmp : "/tmp") + "/gza-bench-" +
          std::to_string(getpid()) + "-" + name;
}

/* A new sparse extent of `sectors` at extentPath and a one-extent descriptor at descriptorPath
 * naming it by its file name; stops the program on a failure. */
void MakeSparseDisk(const std::string &descriptorPath, const std::string &extentPath,
                    uint64_t sectors)
{
   ExtentCreateParam p{};
   p.backingFile = const_cast<char *>(extentPath.c_str());
   p.length = sectors;
   p.create = 1;
   p.type = EXTENT_TYPE_SPARSE;
   p.grainSize = kGrainSectors;
   p.sparseLegacyType = RUVEDOD_SPARSE_NEW;
   if (SparseExtentInterface.Create(&p, nullptr, 0, nullptr, 0) != RUVEDOD_SUCCESS) abort();
   const std::string name = extentPath.substr(extentPath.rfind('/') + 1);
   FILE *d = fopen(descriptorPath.c_str(), "w");
   fprintf(d,
           "# Disk DescriptorFile\nversion=1\nencoding=\"UTF-8\"\nCID=1234abcd\n"
           "parentCID=ffffffff\ncreateType=\"custom\"\n\n# Extent description\n"
           "RW %llu SPARSE \"%s\"\n\n# The Disk Data Base \n#DDB\n\n",
           static_cast<unsigned long long>(sectors), name.c_str());
   fclose(d);
}

struct Disks {
   std::string dir = ScratchPath("dir");
   std::string descriptorPath = dir + "/disk.tvdk";
   std::string sparsePath = dir + "/disk-s.tvdk";
   std::string flatPath = dir + "/flat.img";
   DiskHandle handle = nullptr;
   int flat = -1;

   Disks()
   {
      if (RuveDod_Init() != RUVEDOD_SUCCESS) abort();
      mkdir(dir.c_str(), 0700);
      Reset();
   }
   ~Disks()
   {
      Close();
      rmdir(dir.c_str());
      RuveDod_Exit();
   }
   void Close()
   {
      if (handle != nullptr) RuveDod_Close(handle);
      handle = nullptr;
      if (flat >= 0) close(flat);
      flat = -1;
      unlink(descriptorPath.c_str());
      unlink(sparsePath.c_str());
      unlink(flatPath.c_str());
   }
   /* New, empty disks: a text descriptor naming one hosted sparse extent, and a flat file. */
   void Reset()
   {
      Close();
      MakeSparseDisk(descriptorPath, sparsePath, kDiskBytes / 512);
      if (RuveDod_Open(descriptorPath.c_str(), RUVEDOD_OPEN_LOCK, nullptr, &handle) !=
          RUVEDOD_SUCCESS) {
         abort();
      }
      flat = open(flatPath.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
      if (flat < 0 || ftruncate(flat, static_cast<off_t>(kDiskBytes)) != 0) abort();
   }
   void Sparse(bool read, uint64_t offset, uint8_t *buffer)
   {
      RuveDodError e =
         read ? RuveDod_Read(handle, offset / 512, kRequest / 512, buffer, nullptr, nullptr)
              : RuveDod_Write(handle, offset / 512, kRequest / 512, buffer, nullptr, nullptr);
      if (e != RUVEDOD_SUCCESS) abort();
   }
   void Flat(bool read, uint64_t offset, uint8_t *buffer)
   {
      ssize_t n = read ? pread(flat, buffer, kRequest, static_cast<off_t>(offset))
                       : pwrite(flat, buffer, kRequest, static_cast<off_t>(offset));
      if (n != static_cast<ssize_t>(kRequest)) abort();
   }
};

Disks &TheDisks()
{
   static Disks disks;
   return disks;
}

using Transfer = std::function<void(uint64_t offset, uint8_t *buffer)>;

/* Seconds of one batch of requests at the offsets. */
double Batch(const Transfer &t, const std::vector<uint64_t> &offsets, size_t first,
             uint8_t *buffer)
{
   auto start = std::chrono::steady_clock::now();
   for (uint64_t r = 0; r < kBatchRequests; r++) {
      t(offsets[(first + r) % offsets.size()], buffer);
   }
   return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

std::vector<uint64_t> Offsets(bool random)
{
   std::vector<uint64_t> v(kDiskBytes / kRequest);
   for (size_t i = 0; i < v.size(); i++) v[i] = i * kRequest;
   if (random) {
      std::mt19937 gen(7);
      std::shuffle(v.begin(), v.end(), gen);
   }
   return v;
}

/*
 * sparse / flat throughput, fastest batch of each. Fresh writes use a new pair of disks and
 * batches that walk forward, so that every sparse write allocates new grains.
 */
double Ratio(bool read, bool random, bool fresh)
{
   Disks &d = TheDisks();
   std::vector<uint8_t> buffer(kRequest, 0x5A);
   const std::vector<uint64_t> offsets = Offsets(random);
   if (fresh) {
      d.Reset();
   } else {
      for (uint64_t off = 0; off < kDiskBytes; off += kRequest) {
         d.Sparse(false, off, buffer.data());
         d.Flat(false, off, buffer.data());
      }
   }
   Transfer sparse = [&](uint64_t off, uint8_t *b) { d.Sparse(read, off, b); };
   Transfer flat = [&](uint64_t off, uint8_t *b) { d.Flat(read, off, b); };
   double bestSparse = 1e9, bestFlat = 1e9;
   size_t at = 0;
   for (int b = 0; b < kBatches; b++) {
      if (b % 2 == 0) {
         bestFlat = std::min(bestFlat, Batch(flat, offsets, at, buffer.data()));
         bestSparse = std::min(bestSparse, Batch(sparse, offsets, at, buffer.data()));
      } else {
         bestSparse = std::min(bestSparse, Batch(sparse, offsets, at, buffer.data()));
         bestFlat = std::min(bestFlat, Batch(flat, offsets, at, buffer.data()));
      }
      at += kBatchRequests;
   }
   return bestFlat / bestSparse;
}

void Run(benchmark::State &state, bool read, bool random, bool fresh)
{
   double ratio = 0;
   for (auto _ : state) {
      ratio = Ratio(read, random, fresh);
   }
   state.counters[read ? "vs_pread" : "vs_pwrite"] = ratio;
   state.counters["peak_rss_kb"] = static_cast<double>(PeakRssKb());
}

void BM_Sparse_SeqWriteNewGrains(benchmark::State &s) { Run(s, false, false, true); }
void BM_Sparse_RandWriteNewGrains(benchmark::State &s) { Run(s, false, true, true); }
void BM_Sparse_SeqOverwrite(benchmark::State &s) { Run(s, false, false, false); }
void BM_Sparse_RandOverwrite(benchmark::State &s) { Run(s, false, true, false); }
void BM_Sparse_SeqRead(benchmark::State &s) { Run(s, true, false, false); }
void BM_Sparse_RandRead(benchmark::State &s) { Run(s, true, true, false); }

BENCHMARK(BM_Sparse_SeqWriteNewGrains)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Sparse_RandWriteNewGrains)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Sparse_SeqOverwrite)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Sparse_RandOverwrite)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Sparse_SeqRead)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Sparse_RandRead)->Iterations(1)->Unit(benchmark::kMillisecond);

/* ---- Memory against the table cache on a 1 TiB disk ---- */

constexpr uint64_t kBigDiskBytes = 1ull << 40;
constexpr uint64_t kTableCoverage = 512 * kGrainSectors * 512;  /* 32 MiB of disk per table */

struct MemoryResult {
   double growthKb;
   double mibPerSecond;
};

long StatusKb(const char *field)
{
   FILE *status = fopen("/proc/self/status", "r");
   char line[256];
   long kb = -1;
   const size_t n = strlen(field);
   while (status != nullptr && fgets(line, sizeof line, status) != nullptr) {
      if (strncmp(line, field, n) == 0 && line[n] == ':') {
         kb = strtol(line + n + 1, nullptr, 10);
      }
   }
   if (status != nullptr) fclose(status);
   return kb;
}

/* In the child: the disk, the writes and reads, the growth of the peak resident size. */
MemoryResult MemoryRun(uint32_t cacheKb)
{
   RuveDodLibSettings.gtCacheSizeKB = cacheKb;
   if (RuveDod_Init() != RUVEDOD_SUCCESS) abort();
   const std::string dir = ScratchPath("big");
   const std::string descriptor = dir + "/big.tvdk";
   const std::string extent = dir + "/big-s.tvdk";
   mkdir(dir.c_str(), 0700);
   MakeSparseDisk(descriptor, extent, kBigDiskBytes / 512);
   DiskHandle handle = nullptr;
   if (RuveDod_Open(descriptor.c_str(), RUVEDOD_OPEN_LOCK, nullptr, &handle) != RUVEDOD_SUCCESS) {
      abort();
   }
   const long before = StatusKb("VmRSS");
   /* Four times the tables the cache holds (2 KiB each), one grain in each. */
   const uint64_t tables = std::min<uint64_t>(uint64_t{cacheKb} / 2 * 4,
                                              kBigDiskBytes / kTableCoverage);
   std::vector<uint64_t> offsets(tables);
   for (uint64_t t = 0; t < tables; t++) offsets[t] = t * kTableCoverage;
   std::vector<uint8_t> buffer(kRequest, 0x5A);
   const auto start = std::chrono::steady_clock::now();
   for (uint64_t off : offsets) {
      if (RuveDod_Write(handle, off / 512, kRequest / 512, buffer.data(), nullptr, nullptr) !=
          RUVEDOD_SUCCESS) {
         abort();
      }
   }
   std::mt19937 gen(11);
   std::shuffle(offsets.begin(), offsets.end(), gen);
   for (uint64_t off : offsets) {
      if (RuveDod_Read(handle, off / 512, kRequest / 512, buffer.data(), nullptr, nullptr) !=
          RUVEDOD_SUCCESS) {
         abort();
      }
   }
   const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
   const long peak = StatusKb("VmHWM");
   RuveDod_Close(handle);
   unlink(descriptor.c_str());
   unlink(extent.c_str());
   rmdir(dir.c_str());
   RuveDod_Exit();
   return {static_cast<double>(peak - before),
           static_cast<double>(2 * tables * kRequest) / (1 << 20) / seconds};
}

void BM_Sparse_MemoryOn1TiB(benchmark::State &state)
{
   const uint32_t cacheKb = static_cast<uint32_t>(state.range(0));
   MemoryResult result = {-1, 0};
   for (auto _ : state) {
      int fds[2];
      if (pipe(fds) != 0) abort();
      const pid_t pid = fork();
      if (pid == 0) {
         close(fds[0]);
         const MemoryResult r = MemoryRun(cacheKb);
         _exit(write(fds[1], &r, sizeof r) == sizeof r ? 0 : 1);
      }
      close(fds[1]);
      if (read(fds[0], &result, sizeof result) != sizeof result) abort();
      close(fds[0]);
      waitpid(pid, nullptr, 0);
   }
   state.counters["gt_cache_kb"] = cacheKb;
   state.counters["peak_rss_growth_kb"] = result.growthKb;
   state.counters["over_cache_kb"] = result.growthKb - cacheKb;
   state.counters["bar_over_cache_kb"] = 4096;
   state.counters["MiB_per_s"] = result.mibPerSecond;
}
BENCHMARK(BM_Sparse_MemoryOn1TiB)->Arg(4096)->Arg(16384)->Iterations(1)->Unit(benchmark::kMillisecond);

/* ---- Compression ---- */

std::vector<uint8_t> Grain()
{
   std::mt19937 gen(3);
   std::vector<uint8_t> g(kGrainSectors * 512);
   for (auto &b : g) b = static_cast<uint8_t>('a' + gen() % 20);
   return g;
}

template <typename F>
double BestSeconds(F &&f, int rounds = 30)
{
   double best = 1e9;
   for (int r = 0; r < rounds; r++) {
      auto start = std::chrono::steady_clock::now();
      for (int i = 0; i < 16; i++) f();
      best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
   }
   return best;
}

void BM_Compression_BuildRecord(benchmark::State &state)
{
   const std::vector<uint8_t> grain = Grain();
   const CompressionAlgorithm *deflate = Compression_GetAlgorithm(COMPRESSION_DEFLATE);
   struct iovec iov = {const_cast<uint8_t *>(grain.data()), grain.size()};
   auto own = [&] {
      uint64_t sectors;
      CompressionRecord *record = nullptr;
      Compression_BuildRecord(deflate, nullptr, 0, &iov, 1, kGrainSectors, true, &sectors, &record);
      Compression_FreeRecord(record);
   };
   std::vector<uint8_t> out(compressBound(grain.size()));
   auto zlib = [&] {
      uLongf n = out.size();
      compress2(out.data(), &n, grain.data(), grain.size(), RuveDodLibSettings.deflateLevel);
   };
   for (auto _ : state) own();
   state.counters["vs_zlib"] = BestSeconds(zlib) / BestSeconds(own);
}

void BM_Compression_ReadGrainInflate(benchmark::State &state)
{
   const std::vector<uint8_t> grain = Grain();
   const CompressionAlgorithm *deflate = Compression_GetAlgorithm(COMPRESSION_DEFLATE);
   std::vector<uint8_t> packed(compressBound(grain.size()));
   uLongf packedLength = packed.size();
   compress2(packed.data(), &packedLength, grain.data(), grain.size(),
             RuveDodLibSettings.deflateLevel);
   std::vector<uint8_t> out(grain.size());
   struct iovec iov = {out.data(), out.size()};
   auto own = [&] { deflate->decompress(packed.data(), packedLength, 0, &iov, 1, 0); };
   auto zlib = [&] {
      uLongf n = out.size();
      uncompress(out.data(), &n, packed.data(), packedLength);
   };
   for (auto _ : state) own();
   state.counters["vs_zlib"] = BestSeconds(zlib) / BestSeconds(own);
}

BENCHMARK(BM_Compression_BuildRecord);
BENCHMARK(BM_Compression_ReadGrainInflate);

/* Compression_ReadGrain (read of the record from the file and inflate) against pread of the
 * same bytes and uncompress. */
void BM_Compression_ReadGrain(benchmark::State &state)
{
   const std::vector<uint8_t> grain = Grain();
   const CompressionAlgorithm *deflate = Compression_GetAlgorithm(COMPRESSION_DEFLATE);
   if (RuveDod_Init() != RUVEDOD_SUCCESS) abort();
   const std::string path = ScratchPath("record");
   struct iovec in = {const_cast<uint8_t *>(grain.data()), grain.size()};
   uint64_t sectors = 0;
   CompressionRecord *record = nullptr;
   Compression_BuildRecord(deflate, nullptr, 0, &in, 1, kGrainSectors, true, &sectors, &record);
   const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
   if (fd < 0 || pwrite(fd, record->buffer, record->length, 0) != record->length) abort();
   uint32_t size;
   std::memcpy(&size, record->buffer + 8, 4);
   Compression_FreeRecord(record);
   ObjLibOpenParams params = {};
   params.path = path.c_str();
   params.flags = FILEIO_OPEN_ACCESS_READ;
   uint32_t handle = 0;
   if (ObjLib_Open(&params, &handle) != OBJLIB_SUCCESS) abort();
   std::vector<uint8_t> out(grain.size());
   struct iovec iov = {out.data(), out.size()};
   auto own = [&] {
      Compression_ReadGrain(deflate, nullptr, handle, &iov, 1, 0, kGrainSectors, sectors,
                            nullptr, 0, grain.size(), [](void *, uint64_t, RuveDodError) {},
                            nullptr, 0, true);
   };
   std::vector<uint8_t> raw(sectors * 512);
   auto zlib = [&] {
      benchmark::DoNotOptimize(pread(fd, raw.data(), raw.size(), 0));
      uLongf n = out.size();
      uncompress(out.data(), &n, raw.data() + 12, size);
   };
   for (auto _ : state) own();
   state.counters["vs_zlib"] = BestSeconds(zlib) / BestSeconds(own);
   ObjLib_Close(&handle);
   close(fd);
   unlink(path.c_str());
   RuveDod_Exit();
}

BENCHMARK(BM_Compression_ReadGrain);

} // namespace

BENCHMARK_MAIN();
