/*
 * RuveDod_Clone of a 1 GiB flat disk full of data into a new flat disk, against a plain loop
 * in the same run that preads the source's extent file and pwrites a new file on the same
 * file system in 1 MiB pieces from a 4096-aligned buffer. The loop opens its file as the clone
 * opens its destination: with O_DIRECT, buffered where the file system refuses it. The two
 * alternate and the fastest run of each counts.
 *
 * Counters: "vs_copy_loop" (clone throughput over the loop's; the bar is 0.75),
 * "peak_rss_growth_mib" (the peak resident size after one clone over the resident size before
 * it, in a child process of its own), the best seconds of each, and, for the 4 GiB clone, the same growth alone (the bar: under 64 MiB).
 */
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "bench/benchDisk.h"
#include "ruveDod.h"
#include "ruvedod/ops/ruveDodClone.h"
#include "ruvedod/base/ruveDodCreate.h"

namespace {

constexpr uint64_t kMiB = 1ull << 20;

/* A flat disk of `bytes` in a directory of its own: data everywhere, or holes with sparse. */
class FlatSource {
public:
   FlatSource(uint64_t bytes, bool sparse) : mBytes(bytes)
   {
      mDir = BenchDisk::MakeDir("gza-bench-clone");
      mFlat = mDir + "/src.flat";
      const int fd = open(mFlat.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
      if (fd < 0 || ftruncate(fd, static_cast<off_t>(bytes)) != 0) {
         abort();
      }
      if (!sparse) {
         BenchDisk::Fill(fd, bytes);
      }
      close(fd);
      mDescriptor = mDir + "/src.tvdk";
      std::ofstream(mDescriptor) << "# Disk DescriptorFile\nversion=1\nencoding=\"UTF-8\"\n"
                                    "CID=00000001\nparentCID=ffffffff\ncreateType=\"custom\"\n\n"
                                    "# Extent description\nRW "
                                 << bytes / 512 << " FLAT \"src.flat\" 0\n"
                                 << "\n# The Disk Data Base \n#DDB\n\nddb.adapterType = \"lsilogic\"\n";
   }
   ~FlatSource()
   {
      unlink(mFlat.c_str());
      unlink(mDescriptor.c_str());
      rmdir(mDir.c_str());
   }
   const std::string &Dir() const { return mDir; }
   const std::string &Flat() const { return mFlat; }
   const std::string &Descriptor() const { return mDescriptor; }
   uint64_t Bytes() const { return mBytes; }

private:
   uint64_t mBytes;
   std::string mDir;
   std::string mFlat;
   std::string mDescriptor;
};

/* One clone into dst.tvdk; seconds, and the peak resident growth in KiB. */
double CloneOnce(const FlatSource &source, long *growthKb)
{
   const std::string dst = source.Dir() + "/dst.tvdk";
   DiskHandle handle = nullptr;
   if (RuveDod_Open(source.Descriptor().c_str(), RUVEDOD_OPEN_LOCK | RUVEDOD_OPEN_RDONLY,
                    nullptr, &handle) != RUVEDOD_SUCCESS) {
      abort();
   }
   RuveDodCreateParam p = BenchDisk::FlatOnDemand(dst);
   const long before = BenchDisk::ResidentKb();
   const auto start = std::chrono::steady_clock::now();
   if (RuveDod_Clone(handle, &p, nullptr, nullptr) != RUVEDOD_SUCCESS) {
      abort();
   }
   const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
   *growthKb = BenchDisk::PeakResidentKb() - before;
   RuveDod_Close(handle);
   if (RuveDod_Unlink(dst.c_str(), nullptr) != RUVEDOD_SUCCESS) {
      abort();
   }
   return elapsed.count();
}

/* The clone in a child process, so that its peak resident size is its own. */
double CloneInChild(const FlatSource &source, long *growthKb)
{
   int fds[2];
   if (pipe(fds) != 0) {
      abort();
   }
   const pid_t pid = fork();
   if (pid == 0) {
      close(fds[0]);
      double result[2] = {-1, -1};
      if (RuveDod_Init() == RUVEDOD_SUCCESS) {
         long growth = 0;
         result[0] = CloneOnce(source, &growth);
         result[1] = static_cast<double>(growth);
         RuveDod_Exit();
      }
      const ssize_t n = write(fds[1], result, sizeof result);
      _exit(n == sizeof result ? 0 : 1);
   }
   close(fds[1]);
   double result[2] = {-1, -1};
   if (read(fds[0], result, sizeof result) != sizeof result) {
      abort();
   }
   close(fds[0]);
   waitpid(pid, nullptr, 0);
   *growthKb = static_cast<long>(result[1]);
   return result[0];
}

/* The plain loop: seconds for a copy of the extent file in 1 MiB pieces. */
double CopyLoop(const FlatSource &source)
{
   const std::string copy = source.Dir() + "/loop.flat";
   const int in = open(source.Flat().c_str(), O_RDONLY);
   int out = open(copy.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_DIRECT, 0600);
   if (out < 0) {
      out = open(copy.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
   }
   void *buffer = nullptr;
   if (in < 0 || out < 0 || posix_memalign(&buffer, 4096, kMiB) != 0) {
      abort();
   }
   const auto start = std::chrono::steady_clock::now();
   for (uint64_t off = 0; off < source.Bytes(); off += kMiB) {
      if (pread(in, buffer, kMiB, static_cast<off_t>(off)) != static_cast<ssize_t>(kMiB) ||
          pwrite(out, buffer, kMiB, static_cast<off_t>(off)) != static_cast<ssize_t>(kMiB)) {
         abort();
      }
   }
   const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
   free(buffer);
   close(in);
   close(out);
   unlink(copy.c_str());
   return elapsed.count();
}

void BM_CloneFlat1GiB(benchmark::State &state)
{
   FlatSource source(1ull << 30, false);
   double bestClone = 1e9;
   double bestLoop = 1e9;
   long growth = 0;
   for (auto _ : state) {
      /* Which goes first changes every round: neither gains from coming after the other. */
      for (int round = 0; round < 4; round++) {
         for (int turn = 0; turn < 2; turn++) {
            if ((round + turn) % 2 == 0) {
               bestLoop = std::min(bestLoop, CopyLoop(source));
            } else {
               long g = 0;
               bestClone = std::min(bestClone, CloneInChild(source, &g));
               growth = std::max(growth, g);
            }
         }
      }
   }
   state.counters["vs_copy_loop"] = bestLoop / bestClone;
   state.counters["clone_seconds"] = bestClone;
   state.counters["loop_seconds"] = bestLoop;
   state.counters["peak_rss_growth_mib"] = static_cast<double>(growth) / 1024.0;
   state.SetBytesProcessed(static_cast<int64_t>(source.Bytes()));
}
BENCHMARK(BM_CloneFlat1GiB)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_CloneFlat4GiBMemory(benchmark::State &state)
{
   FlatSource source(4ull << 30, true);
   long growth = 0;
   double seconds = 0;
   for (auto _ : state) {
      seconds = CloneInChild(source, &growth);
   }
   state.counters["peak_rss_growth_mib"] = static_cast<double>(growth) / 1024.0;
   state.counters["seconds"] = seconds;
}
BENCHMARK(BM_CloneFlat4GiBMemory)->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
