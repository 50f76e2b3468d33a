/*
 * The backup road against a raw copy of the same bytes, both from the same host server process
 * of the test world (tools/hostsim/world: zylsim, the authentication daemon and
 * nfc_aio_server), over loopback TLS through the daemon as the tickets name it.
 *
 * The disk is the world's thin disk made 4 GiB, with 1 GiB of data written into it through the
 * disk library (16 islands of 64 MiB, one every 256 MiB, beside the world's own few MiB).
 *
 *  - BM_FullBackup: grixzyl-backup (the program itself, a child process) makes a full backup of
 *    the disk into a local hosted sparse disk; the raw copy reads the disk's allocated chunks
 *    (the host's allocation map, 64 KiB chunks) with the AIO client in 1 MiB reads, eight in
 *    flight, into a plain file at the same offsets.
 *  - BM_IncrementalBackup: after a full backup, 5 % of the data changes (256 KiB every 5 MiB
 *    inside the islands, written through the disk library so that the change-tracking file
 *    records them); grixzyl-backup makes the incremental child, and the raw copy reads only
 *    those areas.
 *
 *  - BM_OneSectorDisk: the fixed cost of a disk, whatever its size: after a full backup one
 *    sector changes, and the fastest of five incremental backups that move it counts
 *    ("fixed_s_per_disk"). The two benchmarks above print it beside their cost per GiB moved,
 *    their disk's seconds less the fixed cost over the GiB read ("s_per_GiB"). A short run:
 *    --benchmark_filter=OneSector.
 *  - BM_FiveSmallDisks: a backup of the world's five disks (two machines) against one of its
 *    smallest disk alone, each after one sector of every disk changed; the fastest of five
 *    whole runs of the program for each ("one_disk_s", "five_disks_s") and the difference
 *    ("five_minus_one_s", and a quarter of it, "s_per_extra_disk"). --benchmark_filter=Five.
 *
 * The raw copy runs two roads to the same server process: through the daemon's hand-over, as
 * the tickets name the host and as the backup's own bytes go ("ratio_vs_raw_tls"), and straight
 * to nfc_aio_server's port, without the test daemon's relay ("ratio_vs_direct_tls"). Each
 * iteration runs the backup and both copies twice, alternating, and the fastest run of each
 * counts. The backup's time is the disk's own in the program's table (from the server's answers
 * for the disk to the closed local disk, login and process start left out), a raw copy's from
 * its connection to its close; a ratio is the raw copy's seconds over the backup's, the backup's
 * rate over the raw rate. "ratio_process" takes the backup program's whole run instead;
 * "backup_peak_rss_kib" is the program's peak resident size, "raw_peak_rss_kib" this
 * process's. A backup that reads other bytes than the raw copy is an error.
 *
 * Run by hand (about a minute, 2.5 GiB of scratch under TMPDIR); never under CTest.
 */
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/utilMem.h"
#include "bench/benchDisk.h"
#include "connect/cnx.h"
#include "misc/container/bitvector.h"
#include "nfclib/nfcAio.h"
#include "nfclib/nfcAuthdSession.h"
#include "nfclib/nfcNames.h"
#include "nfclib/nfcSession.h"
#include "nfclib/nfcSessionSetup.h"
#include "ruveDod.h"
#include "ssl/ssl.h"
#include "ssl/sslVerify.h"
#include "string/str.h"
#include "tools/testsupport/world_process.h"
#include "tools/hostsim/aio/aioServer.h"

extern char **environ;

namespace {

namespace fs = std::filesystem;

constexpr uint64_t kMiB = 1024 * 1024;
constexpr uint64_t kSector = 512;
constexpr int kDiskGib = 4;
constexpr uint64_t kIslandBytes = 64 * kMiB;
constexpr uint64_t kIslandEvery = 256 * kMiB;
constexpr uint64_t kChangedBytes = 256 * 1024; /* one changed area */
constexpr uint64_t kChangedEvery = 5 * kMiB;
constexpr uint64_t kMapChunk = 64 * 1024;
constexpr uint32_t kRawRead = 1024 * 1024;
constexpr int kRawInFlight = 8;
constexpr int kRounds = 2;
constexpr char kDisk[] = "[ds1] vm-beta/vm-beta_1.tvdk";
constexpr char kServedName[] = "ds1/vm-beta/vm-beta_1.tvdk";
constexpr char kAuthdSession[] = "hyx-world-session";

struct Area {
   uint64_t start;
   uint64_t length;
};

/* What one run of either side did. */
struct Run {
   double seconds = 0;        /* the disk's own work */
   double processSeconds = 0; /* the backup program's whole run */
   uint64_t bytesRead = 0;
   long peakRssKib = 0;
};

/* A machine of a backup run: the program backs each up over a session and a thread of its own. */
struct Machine {
   const char *vm;
   const char *snapshot;
   std::vector<std::string> disks;
};

/* vm-beta's thin disk, the disk the raw copies read. */
const std::vector<Machine> kThinDisk = {{"moref=vm-2", "snapshot-2", {kDisk}}};
/* The world's smallest disk alone, and the world's five disks (vm-alpha's two, vm-beta's three). */
const std::vector<Machine> kOneSmallDisk = {
   {"moref=vm-2", "snapshot-2", {"[ds1] vm-beta/vm-beta_2.tvdk"}}};
const std::vector<Machine> kFiveDisks = {
   {"moref=vm-1", "snapshot-1",
    {"[ds1] vm-alpha/vm-alpha-000001.tvdk", "[ds1] vm-alpha/vm-alpha_1.tvdk"}},
   {"moref=vm-2", "snapshot-2",
    {"[ds1] vm-beta/vm-beta.tvdk", kDisk, "[ds1] vm-beta/vm-beta_2.tvdk"}}};

/* A run of the backup program: the whole run, and each disk's row of its table. */
struct BackupRun {
   double processSeconds = 0;
   long peakRssKib = 0;
   std::map<std::string, Run> disks;
};

std::vector<Area> Islands()
{
   std::vector<Area> areas;
   for (uint64_t at = 0; at < uint64_t{kDiskGib} << 30; at += kIslandEvery) {
      areas.push_back({at, kIslandBytes});
   }
   return areas;
}

std::vector<Area> ChangedAreas()
{
   std::vector<Area> areas;
   for (const Area &island : Islands()) {
      for (uint64_t at = 0; at + kChangedBytes <= island.length; at += kChangedEvery) {
         areas.push_back({island.start + at, kChangedBytes});
      }
   }
   return areas;
}

/* Sectors that differ from sector to sector and from one seed to the next, never all zero. */
void Fill(uint64_t seed, uint64_t firstByte, std::vector<uint8_t> *buffer)
{
   for (size_t i = 0; i < buffer->size(); i += 8) {
      uint64_t x = (firstByte + i) * 0x9E3779B97F4A7C15ull ^ seed;
      x ^= x >> 29;
      x |= 1;
      memcpy(buffer->data() + i, &x, 8);
   }
}

/*
 * Writes the areas into the host's disk through the disk library, which records them in the
 * disk's change-tracking file. The server may still hold the disk of a session just ended: its
 * lock is waited for a while.
 */
void WriteHostAreas(const std::string &path, const std::vector<Area> &areas, uint64_t seed)
{
   DiskHandle disk = nullptr;
   RuveDodError err = RUVEDOD_SUCCESS;
   for (int attempt = 0; attempt < 100; attempt++) {
      err = RuveDod_Open(path.c_str(), RUVEDOD_OPEN_LOCK | RUVEDOD_OPEN_NO_LOCK_RETRIES, nullptr,
                         &disk);
      if (RuveDod_IsSuccess(err)) {
         break;
      }
      usleep(100 * 1000);
   }
   if (!RuveDod_IsSuccess(err)) {
      throw std::runtime_error("cannot open the host's disk: " +
                               std::string(RuveDod_Err2String(err)));
   }
   std::vector<uint8_t> buffer(kMiB);
   for (const Area &a : areas) {
      for (uint64_t at = a.start; at < a.start + a.length && RuveDod_IsSuccess(err);) {
         const uint64_t n = std::min<uint64_t>(buffer.size(), a.start + a.length - at);
         buffer.resize(n);
         Fill(seed, at, &buffer);
         err = RuveDod_Write(disk, at / kSector, n / kSector, buffer.data(), nullptr, nullptr);
         at += n;
      }
      buffer.resize(kMiB);
   }
   RuveDodError closed = RuveDod_Close(disk);
   if (!RuveDod_IsSuccess(err) || !RuveDod_IsSuccess(closed)) {
      throw std::runtime_error("cannot write the host's disk");
   }
}

/* The world, its disk filled with the data, once per program. */
struct World {
   GzaTest::WorldProcess process{[] {
      GzaTest::WorldOptions options;
      options.thinGib = kDiskGib;
      return options;
   }()};
   std::string hostDisk = process.DiskPath(kDisk);

   World()
   {
      if (!RuveDod_IsSuccess(RuveDod_Init())) {
         throw std::runtime_error("cannot start the disk library");
      }
      WriteHostAreas(hostDisk, Islands(), 1);
      SSL_InitLibrary(nullptr, nullptr, nullptr);
      Nfc_InitLibrary(256u << 20, 256u << 20);
   }
   ~World() { RuveDod_Exit(); }
};

World &TheWorld()
{
   static World world;
   return world;
}

std::string ScratchDir(const char *name)
{
   std::string dir = TheWorld().process.Dir() + "/" + name;
   std::error_code ignored;
   fs::remove_all(dir, ignored);
   fs::create_directories(dir);
   return dir;
}

/*
 * Runs grixzyl-backup for the machines' disks into outDir; each disk's seconds and bytes from
 * its table, the whole run's time and the child's peak resident size. Raises when the backup
 * fails or a disk has no row.
 */
BackupRun RunBackupOf(const std::string &outDir, bool full, const std::vector<Machine> &machines)
{
   World &world = TheWorld();
   std::vector<std::string> args = {GZA_BACKUP_PROGRAM, "--port",
                                    std::to_string(world.process.ZylsimPort()), "--thumbprint",
                                    world.process.ZylsimThumbprint()};
   if (full) {
      args.push_back("--full");
   }
   args.insert(args.end(), {"127.0.0.1", world.process.User(), outDir});
   for (const Machine &machine : machines) {
      args.insert(args.end(), {"--vm", machine.vm, "--snapshot", machine.snapshot});
      args.insert(args.end(), machine.disks.begin(), machine.disks.end());
   }
   std::vector<char *> argv;
   for (std::string &a : args) {
      argv.push_back(a.data());
   }
   argv.push_back(nullptr);
   std::vector<std::string> env = {"GRIXZYL_SECRET=" + world.process.Password(),
                                   std::string("LD_LIBRARY_PATH=") + GZA_YOXRUVEDOD_DIR};
   for (char **e = environ; *e != nullptr; e++) {
      if (strncmp(*e, "GRIXZYL_SECRET=", 15) != 0 && strncmp(*e, "LD_LIBRARY_PATH=", 16) != 0) {
         env.emplace_back(*e);
      }
   }
   std::vector<char *> envp;
   for (std::string &e : env) {
      envp.push_back(e.data());
   }
   envp.push_back(nullptr);

   fs::create_directories(outDir);
   const std::string output = outDir + "/backup.out";
   posix_spawn_file_actions_t actions;
   posix_spawn_file_actions_init(&actions);
   posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
   posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output.c_str(),
                                    O_WRONLY | O_CREAT | O_TRUNC, 0600);
   posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
   const auto started = std::chrono::steady_clock::now();
   pid_t pid = -1;
   int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
   posix_spawn_file_actions_destroy(&actions);
   if (spawned != 0) {
      throw std::runtime_error("cannot start grixzyl-backup: " + std::string(strerror(spawned)));
   }
   int status = 0;
   struct rusage usage = {};
   while (wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {
   }
   BackupRun backup;
   backup.processSeconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
   backup.peakRssKib = usage.ru_maxrss;
   std::string text;
   {
      std::ifstream in(output);
      std::stringstream all;
      all << in.rdbuf();
      text = all.str();
   }
   if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      throw std::runtime_error("grixzyl-backup failed:\n" + text);
   }
   /* A disk's row: disk, kind, status, bytes read, bytes written, seconds, MB/s. */
   std::istringstream lines(text);
   for (std::string line; std::getline(lines, line);) {
      for (const Machine &machine : machines) {
         for (const std::string &disk : machine.disks) {
            if (line.rfind(disk + " ", 0) != 0) {
               continue;
            }
            std::istringstream row(line.substr(disk.size()));
            std::string kind, done;
            uint64_t written = 0;
            double mbPerSecond = 0;
            Run run;
            if (row >> kind >> done >> run.bytesRead >> written >> run.seconds >> mbPerSecond &&
                done == "done") {
               /* The rate has more digits than the seconds. */
               if (mbPerSecond >= 1) {
                  run.seconds = static_cast<double>(run.bytesRead) / (mbPerSecond * 1e6);
               }
               run.processSeconds = backup.processSeconds;
               run.peakRssKib = backup.peakRssKib;
               backup.disks[disk] = run;
            }
         }
      }
   }
   for (const Machine &machine : machines) {
      for (const std::string &disk : machine.disks) {
         if (backup.disks.count(disk) == 0) {
            throw std::runtime_error("no row for " + disk + " in grixzyl-backup's table:\n" +
                                     text);
         }
      }
   }
   return backup;
}

/* The thin disk's backup: its row, with the whole run's time and size. */
Run RunBackup(const std::string &outDir, bool full)
{
   return RunBackupOf(outDir, full, kThinDisk).disks.at(kDisk);
}

/* Hands out the raw copy's buffers: a read takes one, its completion gives it back. */
class BufferPool {
public:
   explicit BufferPool(int n) : mBuffers(n, std::vector<uint8_t>(kRawRead))
   {
      for (int i = 0; i < n; i++) {
         mFree.push_back(i);
      }
   }
   int Take()
   {
      std::unique_lock<std::mutex> hold(mLock);
      mCond.wait(hold, [&] { return !mFree.empty(); });
      int i = mFree.back();
      mFree.pop_back();
      return i;
   }
   void Give(int i, bool ok)
   {
      std::lock_guard<std::mutex> hold(mLock);
      mFree.push_back(i);
      mFailed = mFailed || !ok;
      mCond.notify_all();
   }
   /* Waits until every buffer is back; false when a read failed. */
   bool Drain()
   {
      std::unique_lock<std::mutex> hold(mLock);
      mCond.wait(hold, [&] { return mFree.size() == mBuffers.size(); });
      return !mFailed;
   }
   uint8_t *Data(int i) { return mBuffers[i].data(); }

private:
   std::vector<std::vector<uint8_t>> mBuffers;
   std::mutex mLock;
   std::condition_variable mCond;
   std::vector<int> mFree;
   bool mFailed = false;
};

struct Piece {
   BufferPool *pool;
   int buffer;
   int fd;
   uint64_t offset;
   uint32_t length;
};

/* A read's completion: its bytes go to the plain file at the disk's offset. */
void PieceDone(uint32_t result, void *arg, void *)
{
   auto *piece = static_cast<Piece *>(arg);
   bool ok = result == NFC_SUCCESS &&
             pwrite(piece->fd, piece->pool->Data(piece->buffer), piece->length,
                    static_cast<off_t>(piece->offset)) == static_cast<ssize_t>(piece->length);
   BufferPool *pool = piece->pool;
   int buffer = piece->buffer;
   delete piece;
   pool->Give(buffer, ok);
}

/* The allocated ranges of the served disk, from the host's allocation map. */
std::vector<Area> AllocatedAreas(NfcAioFile *file, uint64_t capacity)
{
   constexpr uint64_t kWindow = 16384; /* chunks a question */
   std::vector<Area> areas;
   for (uint64_t start = 0; start < capacity; start += kWindow * kMapChunk) {
      uint64_t count = std::min(kWindow, (capacity - start + kMapChunk - 1) / kMapChunk);
      NfcAioChunkResult chunks{0, static_cast<uint32_t>(count), BitVector_Alloc(count)};
      NfcErrorCode result = NfcAio_GetAllocatedSectorChunksInRange(
         file, 0, 0, kMapChunk, start, &chunks, nullptr, nullptr, nullptr);
      if (result != NFC_SUCCESS) {
         free(chunks.bits);
         throw std::runtime_error("the raw copy's allocation map failed");
      }
      uint64_t first = 0, length = 0;
      for (uint64_t at = 0; BitVector_FindNextRun(chunks.bits, at, true, &first, &length);
           at = first + length) {
         uint64_t begin = start + first * kMapChunk;
         uint64_t end = std::min(capacity, begin + length * kMapChunk);
         if (!areas.empty() && areas.back().start + areas.back().length == begin) {
            areas.back().length += end - begin;
         } else {
            areas.push_back({begin, end - begin});
         }
      }
      free(chunks.bits);
   }
   return areas;
}

/* The two roads of the raw copy to the same server process. */
enum class Road {
   Daemon, /* through the daemon's hand-over, as the tickets name the host (the backup's road) */
   Direct, /* straight to nfc_aio_server's own port */
};

/*
 * The raw copy: an AIO session over TLS, the server pinned by the host's thumbprint, the disk
 * opened read-only, and the areas (empty: the allocated ones) read into a plain file.
 */
Run RawCopy(Road road, const std::string &outFile, const std::vector<Area> &onlyAreas)
{
   World &world = TheWorld();
   const auto started = std::chrono::steady_clock::now();
   NfcSession *session = nullptr;
   CnxConnection *cnx = nullptr;
   if (road == Road::Direct) {
      session = HostSim::ConnectAioClient(std::stoi(world.process.Value("GZA_WORLD_NFC_PORT")),
                                          true, world.process.HostThumbprint());
      if (session == nullptr) {
         throw std::runtime_error("the raw copy cannot reach nfc_aio_server");
      }
   } else {
      SSLVerifyParam verify = {};
      Str_FormatTruncating(verify.hostName, sizeof verify.hostName, "%s", "127.0.0.1");
      Str_FormatTruncating(verify.expectedThumbprint, sizeof verify.expectedThumbprint, "%s",
                           world.process.HostThumbprint().c_str());
      const uint32_t flags = NFC_SESSION_FLAG_ABORTABLE;
      const int port = std::stoi(world.process.Value("GZA_WORLD_AUTHD_PORT"));
      char *text = nullptr;
      if (!Nfc_EstablishAuthdCnxWithClientInfo(
             "127.0.0.1", &verify, nullptr, kAuthdSession, NFC_QEL_AGENT, nullptr,
             static_cast<uint32_t>(port), 1, &session, &cnx, nullptr, &text, 10000, 0, "grix",
             "bench", &flags)) {
         std::string why = text != nullptr ? text : "";
         Mem_Free(text);
         throw std::runtime_error("the raw copy cannot reach the host: " + why);
      }
      Mem_Free(text);
   }
   /* The session as the disk library's NFC transport asks for it. */
   NfcAioSessionParams params = {1, 0, 0, 0};
   NfcAioDiskOpenResult disk{};
   bool ok = NfcAio_OpenSession(session, &params) == NFC_SUCCESS &&
             NfcAio_OpenFile(session, kServedName, RUVEDOD_OPEN_RDONLY, &disk, nullptr, nullptr,
                             nullptr) == NFC_SUCCESS;
   Run run;
   int fd = open(outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
   if (ok && fd >= 0) {
      std::vector<Area> areas = onlyAreas.empty() ? AllocatedAreas(disk.file, disk.capacity)
                                                  : onlyAreas;
      BufferPool pool(kRawInFlight);
      for (const Area &a : areas) {
         for (uint64_t at = a.start; at < a.start + a.length;) {
            const auto length =
               static_cast<uint32_t>(std::min<uint64_t>(kRawRead, a.start + a.length - at));
            int buffer = pool.Take();
            auto *piece = new Piece{&pool, buffer, fd, at, length};
            if (NfcAio_AIO(disk.file, NFC_AIO_IO_READ, 0, at, length, pool.Data(buffer), nullptr,
                           nullptr, PieceDone, piece, nullptr, nullptr) != NFC_ASYNC) {
               delete piece;
               pool.Give(buffer, false);
            }
            run.bytesRead += length;
            at += length;
         }
      }
      ok = pool.Drain();
      ok = NfcAio_CloseFile(disk.file, nullptr, nullptr, nullptr) == NFC_SUCCESS && ok;
   } else {
      ok = false;
   }
   if (fd >= 0) {
      close(fd);
   }
   if (NfcAio_IsAioSession(session)) {
      (void)NfcAio_CloseSession(session);
   }
   if (cnx != nullptr) {
      Nfc_CloseSessionAndCnx(session, cnx);
   } else {
      Nfc_CloseSession(session);
   }
   run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
   if (!ok) {
      throw std::runtime_error("the raw copy failed");
   }
   return run;
}

/*
 * The backup and both raw copies kRounds times, the backup first in one round and last in the
 * next; the fastest run of each counts.
 */
void Compare(benchmark::State &state, const std::function<Run()> &backup,
             const std::function<Run(Road)> &raw)
{
   Run best[3];
   double bestProcess = 1e9;
   long peak = 0;
   auto keep = [](Run *kept, const Run &run) {
      if (kept->seconds == 0 || run.seconds < kept->seconds) {
         *kept = run;
      }
   };
   for (auto _ : state) {
      for (int round = 0; round < kRounds; round++) {
         if (round % 2 == 1) {
            keep(&best[1], raw(Road::Daemon));
            keep(&best[2], raw(Road::Direct));
         }
         Run b = backup();
         keep(&best[0], b);
         bestProcess = std::min(bestProcess, b.processSeconds);
         peak = std::max(peak, b.peakRssKib);
         if (round % 2 == 0) {
            keep(&best[1], raw(Road::Daemon));
            keep(&best[2], raw(Road::Direct));
         }
      }
      state.SetIterationTime(best[0].seconds);
   }
   if (best[0].bytesRead != best[1].bytesRead || best[1].bytesRead != best[2].bytesRead) {
      state.SkipWithError("the backup and the raw copies read different amounts");
      return;
   }
   auto rate = [](const Run &run) {
      return static_cast<double>(run.bytesRead) / run.seconds / 1e6;
   };
   state.counters["ratio_vs_raw_tls"] = best[1].seconds / best[0].seconds;
   state.counters["ratio_vs_direct_tls"] = best[2].seconds / best[0].seconds;
   state.counters["ratio_process"] = best[1].seconds / bestProcess;
   state.counters["backup_MBps"] = rate(best[0]);
   state.counters["raw_MBps"] = rate(best[1]);
   state.counters["direct_MBps"] = rate(best[2]);
   state.counters["bytes_read"] = static_cast<double>(best[0].bytesRead);
   state.counters["backup_peak_rss_kib"] = static_cast<double>(peak);
   state.counters["raw_peak_rss_kib"] = static_cast<double>(BenchDisk::PeakResidentKb());
}

/*
 * A full backup made once into out, whose state the incremental children start from: each
 * Child() puts the full backup's state back and removes the previous child, so that every
 * incremental is the first after the full one.
 */
class IncrementalBase {
public:
   explicit IncrementalBase(const std::string &out,
                            const std::vector<Machine> &machines = kThinDisk)
      : mOut(out), mMachines(machines)
   {
      RunBackupOf(mOut, true, mMachines);
      for (const auto &e : fs::recursive_directory_iterator(mOut)) {
         if (e.path().filename() == "backup-state") {
            std::ifstream in(e.path());
            std::stringstream all;
            all << in.rdbuf();
            mStates.emplace_back(e.path(), all.str());
         } else if (e.path().extension() == ".tvdk") {
            mFullDisks.push_back(e.path());
         }
      }
   }

   /* The thin disk's incremental, of a base made for it alone. */
   Run Child() { return Children().disks.at(kDisk); }

   BackupRun Children()
   {
      std::vector<fs::path> children;
      for (const auto &e : fs::recursive_directory_iterator(mOut)) {
         if (e.path().extension() == ".tvdk" &&
             std::find(mFullDisks.begin(), mFullDisks.end(), e.path()) == mFullDisks.end()) {
            children.push_back(e.path());
         }
      }
      std::error_code ignored;
      for (const fs::path &path : children) {
         fs::remove(path, ignored);
      }
      for (const auto &[path, text] : mStates) {
         std::ofstream(path, std::ios::trunc) << text;
      }
      return RunBackupOf(mOut, false, mMachines);
   }

private:
   std::string mOut;
   std::vector<Machine> mMachines;
   std::vector<std::pair<fs::path, std::string>> mStates;
   std::vector<fs::path> mFullDisks;
};

/*
 * The fixed cost of a disk: the fastest of kFixedRuns incremental backups that move one
 * changed sector (connection set-up, TLS, open and close of both disks, the change query).
 * Measured once per program; the other benchmarks take it off their time for the per-GiB cost.
 */
constexpr int kFixedRuns = 5;

double FixedSecondsPerDisk()
{
   static const double fixed = [] {
      World &world = TheWorld();
      IncrementalBase base(ScratchDir("one-sector") + "/backups");
      WriteHostAreas(world.hostDisk, {{Islands()[1].start, kSector}}, 3);
      double best = 1e9;
      for (int i = 0; i < kFixedRuns; i++) {
         Run run = base.Child();
         /* The change-tracking grain may round the sector up, never to much more. */
         if (run.bytesRead == 0 || run.bytesRead > kMiB) {
            throw std::runtime_error("the one-sector backup read " +
                                     std::to_string(run.bytesRead) + " bytes");
         }
         best = std::min(best, run.seconds);
      }
      return best;
   }();
   return fixed;
}

/* The fixed cost per disk beside the cost of each GiB the backup moved. */
void ReportCosts(benchmark::State &state)
{
   const double fixed = FixedSecondsPerDisk();
   const double bytes = state.counters["bytes_read"];
   state.counters["fixed_s_per_disk"] = fixed;
   if (bytes > 0) {
      const double seconds = bytes / (state.counters["backup_MBps"] * 1e6);
      state.counters["s_per_GiB"] = std::max(0.0, seconds - fixed) / (bytes / (1u << 30));
   }
}

void BM_FullBackup(benchmark::State &state)
{
   try {
      const std::string dir = ScratchDir("full");
      Compare(
         state,
         [&] {
            std::vector<fs::path> old;
            for (const auto &e : fs::directory_iterator(dir)) {
               old.push_back(e.path());
            }
            std::error_code ignored;
            for (const fs::path &path : old) {
               fs::remove_all(path, ignored);
            }
            return RunBackup(dir, true);
         },
         [&](Road road) { return RawCopy(road, dir + "/raw.bin", {}); });
      ReportCosts(state);
   } catch (const std::exception &e) {
      state.SkipWithError(e.what());
   }
}

void BM_OneSectorDisk(benchmark::State &state)
{
   try {
      for (auto _ : state) {
         state.SetIterationTime(FixedSecondsPerDisk());
      }
      state.counters["fixed_s_per_disk"] = FixedSecondsPerDisk();
   } catch (const std::exception &e) {
      state.SkipWithError(e.what());
   }
}

/*
 * A backup of five small disks against one of one small disk: after a full backup of each set,
 * one sector of every disk changes, and the fastest of kFixedRuns incremental runs of each set
 * counts. The times are the program's whole runs, so process start, login, the sessions (one a
 * machine, the machines in parallel) and the exit's wait are on both sides; the difference is
 * what the four more disks and the second machine cost.
 */
void BM_FiveSmallDisks(benchmark::State &state)
{
   try {
      World &world = TheWorld();
      IncrementalBase one(ScratchDir("one-small-disk") + "/backups", kOneSmallDisk);
      IncrementalBase five(ScratchDir("five-small-disks") + "/backups", kFiveDisks);
      uint64_t seed = 4;
      for (const Machine &machine : kFiveDisks) {
         for (const std::string &disk : machine.disks) {
            WriteHostAreas(world.process.DiskPath(disk), {{0, kSector}}, seed++);
         }
      }
      /* Every disk moved its changed sector (rounded up to the change-tracking grain). */
      auto seconds = [](const BackupRun &run) {
         for (const auto &[disk, row] : run.disks) {
            if (row.bytesRead == 0 || row.bytesRead > kMiB) {
               throw std::runtime_error(disk + ": the one-sector backup read " +
                                        std::to_string(row.bytesRead) + " bytes");
            }
         }
         return run.processSeconds;
      };
      double bestOne = 1e9;
      double bestFive = 1e9;
      for (auto _ : state) {
         for (int i = 0; i < kFixedRuns; i++) {
            bestOne = std::min(bestOne, seconds(one.Children()));
            bestFive = std::min(bestFive, seconds(five.Children()));
         }
         state.SetIterationTime(std::max(0.0, bestFive - bestOne));
      }
      state.counters["one_disk_s"] = bestOne;
      state.counters["five_disks_s"] = bestFive;
      state.counters["five_minus_one_s"] = bestFive - bestOne;
      state.counters["s_per_extra_disk"] = (bestFive - bestOne) / 4;
   } catch (const std::exception &e) {
      state.SkipWithError(e.what());
   }
}

void BM_IncrementalBackup(benchmark::State &state)
{
   try {
      World &world = TheWorld();
      const std::string dir = ScratchDir("incremental");
      IncrementalBase base(dir + "/backups");
      const std::vector<Area> changed = ChangedAreas();
      WriteHostAreas(world.hostDisk, changed, 2);
      Compare(
         state, [&] { return base.Child(); },
         [&](Road road) { return RawCopy(road, dir + "/raw.bin", changed); });
      ReportCosts(state);
   } catch (const std::exception &e) {
      state.SkipWithError(e.what());
   }
}

BENCHMARK(BM_OneSectorDisk)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FiveSmallDisks)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FullBackup)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_IncrementalBackup)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
