/*
 * RuveDod_Clone of a 1 GiB hosted sparse disk into a flat, allocate-on-demand disk against
 * `qemu-img convert -O raw` of the same contents held in a qcow2 image with 64 KiB clusters
 * (the same grain size and the same allocated MiB). Three sources: every MiB written, three
 * MiB in ten written, and none. The sides alternate in one process (qemu-img as a child
 * through posix_spawn, our clone in-process, open to close) over at least five rounds, and the
 * median of each counts.
 *
 * The clone syncs its destination before it returns; qemu-img's convert leaves its output in
 * the page cache unless told to flush it. So qemu-img runs twice a round: with `-t writeback`,
 * which flushes the output at its end like the clone ("vs_qemu", qemu-img seconds / clone
 * seconds; the bar is 1.0), and as it comes ("vs_qemu_unflushed").
 *
 * Counters per source besides: the medians, and the allocated bytes (st_blocks x 512) of each
 * side's output files. And where the clone's time goes, as medians of the seconds it spends
 * inside the file calls of each kind (timing forwarders in the platform table): reading the
 * source, writing the destination and syncing it. Reads and writes that overlapped each other
 * could hide at best the smaller of the first two; the sync waits for the device either way.
 */
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "bench/benchDisk.h"
#include "platform/platformSyscall.h"
#include "ruveDod.h"
#include "ruvedod/base/ruveDodCreate.h"
#include "ruvedod/ops/ruveDodClone.h"

extern char **environ;

namespace {

constexpr uint64_t kMiB = 1ull << 20;
constexpr uint64_t kDiskBytes = 1ull << 30;
constexpr int kRounds = 5;

double Median(std::vector<double> values)
{
   std::sort(values.begin(), values.end());
   return values[values.size() / 2];
}

uint64_t AllocatedBytes(const std::string &path)
{
   struct stat st = {};
   return stat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_blocks) * 512 : 0;
}

/* Runs a program to its end; stops the benchmark when it fails. */
void Spawn(const std::vector<std::string> &args)
{
   std::vector<char *> argv;
   for (const std::string &arg : args) {
      argv.push_back(const_cast<char *>(arg.c_str()));
   }
   argv.push_back(nullptr);
   pid_t pid = 0;
   int status = 0;
   if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0 ||
       waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      abort();
   }
}

/* The two forms of one source: src.tvdk for the clone, src.qcow2 for qemu-img. */
class Source {
public:
   /* tenths: of every ten MiB, how many hold data. */
   explicit Source(int tenths)
   {
      mDir = BenchDisk::MakeDir("gza-bench-clone-qemu");
      const std::string raw = mDir + "/src.raw";
      const std::string tvdk = Tvdk();
      RuveDodCreateParam p = {};
      p.createType = RUVEDOD_CREATE_SPARSE_SINGLE;
      p.adapterType = RUVEDOD_ADAPTER_LSILOGIC;
      p.fileName = const_cast<char *>(tvdk.c_str());
      p.u.sparse.capacity = kDiskBytes / 512;
      p.u.sparse.grainSize = 128;
      DiskHandle handle = nullptr;
      const int fd = open(raw.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
      if (fd < 0 || ftruncate(fd, static_cast<off_t>(kDiskBytes)) != 0 ||
          RuveDod_Create(&p, nullptr, nullptr) != RUVEDOD_SUCCESS ||
          RuveDod_Open(tvdk.c_str(), RUVEDOD_OPEN_LOCK, nullptr, &handle) != RUVEDOD_SUCCESS) {
         abort();
      }
      std::vector<char> chunk(kMiB);
      for (uint64_t off = 0; off < kDiskBytes; off += kMiB) {
         if (static_cast<int>((off / kMiB) % 10) >= tenths) {
            continue;
         }
         for (size_t i = 0; i < chunk.size(); i++) {
            chunk[i] = static_cast<char>(i * 131 + off / kMiB + 1);
         }
         if (pwrite(fd, chunk.data(), kMiB, static_cast<off_t>(off)) !=
                static_cast<ssize_t>(kMiB) ||
             RuveDod_Write(handle, off / 512, kMiB / 512, chunk.data(), nullptr, nullptr) !=
                RUVEDOD_SUCCESS) {
            abort();
         }
      }
      close(fd);
      RuveDod_Close(handle);
      Spawn({"qemu-img", "convert", "-q", "-f", "raw", "-O", "qcow2", "-o",
             "cluster_size=65536", raw, Qcow2()});
      unlink(raw.c_str());
   }
   ~Source()
   {
      RuveDod_Unlink(Tvdk().c_str(), nullptr);
      unlink(Qcow2().c_str());
      rmdir(mDir.c_str());
   }
   std::string Tvdk() const { return mDir + "/src.tvdk"; }
   std::string Qcow2() const { return mDir + "/src.qcow2"; }
   const std::string &Dir() const { return mDir; }

private:
   std::string mDir;
};

double Seconds(std::chrono::steady_clock::time_point start)
{
   return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

/* Seconds one clone spent inside file calls, by kind. */
struct CallSeconds {
   double read = 0;
   double write = 0;
   double sync = 0;
};
CallSeconds gCalls;

/* A platform table entry that forwards to the standard call and adds its time to one kind. */
template <double CallSeconds::*Kind, typename Fn>
struct Timed;
template <double CallSeconds::*Kind, typename R, typename... A>
struct Timed<Kind, R (*)(A...)> {
   static inline R (*standard)(A...) = nullptr;
   static R Call(A... args)
   {
      const auto start = std::chrono::steady_clock::now();
      const R result = standard(args...);
      gCalls.*Kind += Seconds(start);
      return result;
   }
   static void Install(const char *name)
   {
      standard = Platform_SyscallStandard<R (*)(A...)>(name);
      if (standard == nullptr || !Platform_SyscallReplace(name, &Call)) {
         abort();
      }
   }
};

/* The file calls a clone makes, timed until Platform_SyscallRestoreAll. */
void TimeFileCalls()
{
   Timed<&CallSeconds::read, PlatformPreadFn>::Install("pread");
   Timed<&CallSeconds::read, PlatformPreadvFn>::Install("preadv");
   Timed<&CallSeconds::write, PlatformPwriteFn>::Install("pwrite");
   Timed<&CallSeconds::write, PlatformPwritevFn>::Install("pwritev");
   Timed<&CallSeconds::sync, PlatformFsyncFn>::Install("fsync");
}

/* qemu-img's convert, flushed or not; seconds, and the allocated bytes of its output. */
double QemuOnce(const Source &source, bool flushed, uint64_t *allocated)
{
   const std::string out = source.Dir() + "/qemu.raw";
   std::vector<std::string> args = {"qemu-img", "convert", "-q"};
   if (flushed) {
      args.insert(args.end(), {"-t", "writeback"});
   }
   args.insert(args.end(), {"-f", "qcow2", "-O", "raw", source.Qcow2(), out});
   const auto start = std::chrono::steady_clock::now();
   Spawn(args);
   const double seconds = Seconds(start);
   *allocated = AllocatedBytes(out);
   unlink(out.c_str());
   return seconds;
}

/*
 * Our clone from open to close; seconds, the allocated bytes of the clone's files and the
 * seconds of its file calls.
 */
double CloneOnce(const Source &source, uint64_t *allocated, CallSeconds *calls)
{
   const std::string dst = source.Dir() + "/dst.tvdk";
   gCalls = CallSeconds{};
   const auto start = std::chrono::steady_clock::now();
   DiskHandle handle = nullptr;
   if (RuveDod_Open(source.Tvdk().c_str(), RUVEDOD_OPEN_LOCK | RUVEDOD_OPEN_RDONLY, nullptr,
                    &handle) != RUVEDOD_SUCCESS) {
      abort();
   }
   RuveDodCreateParam p = BenchDisk::FlatOnDemand(dst);
   if (RuveDod_Clone(handle, &p, nullptr, nullptr) != RUVEDOD_SUCCESS) {
      abort();
   }
   RuveDod_Close(handle);
   const double seconds = Seconds(start);
   *calls = gCalls;
   *allocated = AllocatedBytes(dst) + AllocatedBytes(source.Dir() + "/dst-flat.tvdk");
   if (RuveDod_Unlink(dst.c_str(), nullptr) != RUVEDOD_SUCCESS) {
      abort();
   }
   return seconds;
}

void CloneVsQemu(benchmark::State &state, int tenths)
{
   if (RuveDod_Init() != RUVEDOD_SUCCESS) {
      abort();
   }
   std::vector<double> qemu;
   std::vector<double> qemuUnflushed;
   std::vector<double> clone;
   std::vector<double> cloneRead;
   std::vector<double> cloneWrite;
   std::vector<double> cloneSync;
   uint64_t qemuBytes = 0;
   uint64_t cloneBytes = 0;
   {
      Source source(tenths);
      TimeFileCalls();
      for (auto _ : state) {
         /* Which goes first changes every round: none gains from coming after another. */
         for (int round = 0; round < kRounds; round++) {
            for (int turn = 0; turn < 3; turn++) {
               const int side = (round + turn) % 3;
               if (side == 0) {
                  qemu.push_back(QemuOnce(source, true, &qemuBytes));
               } else if (side == 1) {
                  CallSeconds calls;
                  clone.push_back(CloneOnce(source, &cloneBytes, &calls));
                  cloneRead.push_back(calls.read);
                  cloneWrite.push_back(calls.write);
                  cloneSync.push_back(calls.sync);
               } else {
                  qemuUnflushed.push_back(QemuOnce(source, false, &qemuBytes));
               }
            }
         }
      }
      Platform_SyscallRestoreAll();
   }
   RuveDod_Exit();
   state.counters["vs_qemu"] = Median(qemu) / Median(clone);
   state.counters["vs_qemu_unflushed"] = Median(qemuUnflushed) / Median(clone);
   state.counters["qemu_seconds"] = Median(qemu);
   state.counters["qemu_unflushed_seconds"] = Median(qemuUnflushed);
   state.counters["clone_seconds"] = Median(clone);
   state.counters["clone_read_seconds"] = Median(cloneRead);
   state.counters["clone_write_seconds"] = Median(cloneWrite);
   state.counters["clone_sync_seconds"] = Median(cloneSync);
   state.counters["qemu_allocated_mib"] = static_cast<double>(qemuBytes) / kMiB;
   state.counters["clone_allocated_mib"] = static_cast<double>(cloneBytes) / kMiB;
}

void BM_CloneVsQemu_Full(benchmark::State &state) { CloneVsQemu(state, 10); }
void BM_CloneVsQemu_30Percent(benchmark::State &state) { CloneVsQemu(state, 3); }
void BM_CloneVsQemu_Empty(benchmark::State &state) { CloneVsQemu(state, 0); }

BENCHMARK(BM_CloneVsQemu_Full)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CloneVsQemu_30Percent)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CloneVsQemu_Empty)->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
