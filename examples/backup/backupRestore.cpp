/*
 * The restore command (backupRestore.h). The local chain and the host's disk are walked a
 * window of chunks at a time: both allocation maps of one window, then each run of chunks
 * that either holds, read from the chain and written to the host one transfer at a time.
 * Memory is one transfer and the two windows of the maps, whatever the disk's size.
 */
#include "backupRestore.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "GrixZylAccess.h"
#include "backupDisk.h"
#include "backupSession.h"
#include "backupState.h"
#include "ruveDod.h"
#include "secret.h"

namespace Backup {

namespace {

// Reads and writes count in sectors, while buffers, comparisons and the reported totals count in
// bytes, so this factor stands wherever one becomes the other.
constexpr uint64_t kSectorSize = 512;
// One transfer is 2048 * 512 bytes = 1 MiB. Run sizes both buffers to it, so no single read or
// write may ask for more sectors than this.
constexpr uint64_t kTransferSectors = 2048;
// With chunks of 128 sectors a window covers 16384 * 128 = 2097152 sectors, which is 1 GiB of the
// disk.
constexpr uint64_t kMapWindowChunks = 16384;
constexpr uint64_t kDefaultChunkSectors = 128;

struct RestoreOptions {
   std::string server;
   std::string user;
   std::string outputDir;
   std::string thumbprint;
   std::string vmSpec;
   std::string disk;
   unsigned long port = 0;
   unsigned long logLevel = 3;
   unsigned long generation = 0; /* 0: the latest backup */
   bool useCookie = false;
};

const char kUsage[] =
   "usage: grixzyl-backup restore [--port N] [--thumbprint T] [--cookie] [--log-level 0-6]\n"
   "                              SERVER USER OUTDIR --vm SPEC [--generation N] DISK\n"
   "Writes DISK of the machine back to the host from the local backup of generation N\n"
   "(the latest by default) under OUTDIR, then reads back what it wrote and compares.\n"
   "The password (or cookie value) comes from GRIXZYL_SECRET or standard input.\n";

// The end pointer catches trailing text such as "80x", and the test of the first character catches
// an empty argument, for which strtoul gives 0. *out is written even when the result is false, so
// the callers give up at once instead of using it.
bool ParseNumber(const char *text, unsigned long max, unsigned long *out)
{
   char *end = nullptr;
   *out = strtoul(text, &end, 10);
   return *text != '\0' && *end == '\0' && *out <= max;
}

/* 1 parsed, 0 bad usage, -1 --help. */
int ParseRestoreArguments(int argc, char **argv, RestoreOptions *o)
{
   int i = 1;
   // Options end at the first argument that does not start with "--", which is taken as SERVER. An
   // option that needs a value but stands last fails its i + 1 < argc test and falls through to
   // the bad usage branch.
   for (; i < argc && strncmp(argv[i], "--", 2) == 0; i++) {
      const std::string arg = argv[i];
      if (arg == "--help") {
         return -1;
      } else if (arg == "--cookie") {
         o->useCookie = true;
      } else if (i + 1 < argc && arg == "--thumbprint") {
         o->thumbprint = argv[++i];
      } else if (i + 1 < argc && arg == "--port") {
         if (!ParseNumber(argv[++i], 65535, &o->port) || o->port == 0) {
            return 0;
         }
      } else if (i + 1 < argc && arg == "--log-level") {
         if (!ParseNumber(argv[++i], 6, &o->logLevel)) {
            return 0;
         }
      } else {
         return 0;
      }
   }
   /* SERVER USER OUTDIR --vm SPEC [--generation N] DISK */
   const char *disk = argc - i == 6 ? argv[i + 5] : nullptr;
   // Six arguments from SERVER on mean no generation was given and DISK is at i + 5; eight mean
   // "--generation N" stands between SPEC and DISK, which moves DISK to i + 7.
   if (argc - i == 8 && strcmp(argv[i + 5], "--generation") == 0) {
      // An explicit 0 is refused because 0 in the options already means the latest backup.
      if (!ParseNumber(argv[i + 6], UINT32_MAX, &o->generation) || o->generation == 0) {
         return 0;
      }
      disk = argv[i + 7];
   }
   // Any other number of arguments has left disk null. That is tested first, so argv[i + 3] is
   // read only when it exists.
   if (disk == nullptr || disk[0] == '\0' || strcmp(argv[i + 3], "--vm") != 0) {
      return 0;
   }
   o->server = argv[i];
   o->user = argv[i + 1];
   std::error_code ec;
   // Made absolute because LoadState joins the relative paths of the state file to this directory
   // and its callers expect absolute paths back.
   o->outputDir = std::filesystem::absolute(argv[i + 2], ec).lexically_normal().string();
   o->vmSpec = argv[i + 4];
   o->disk = disk;
   return ec ? 0 : 1;
}

/* One restore: the first failure is kept, with the step it happened in. */
class RestoreRun {
public:
   // The options are kept by reference, so they must outlive the run.
   explicit RestoreRun(const RestoreOptions &options) : mOptions(options) {}
   // Cleans up after a run that stopped at any step, since the handles and pointers start out
   // null. The disks are closed before the ticket is freed and the session stopped, the reverse of
   // the order they were obtained in.
   ~RestoreRun()
   {
      RuveDod_FreeChunkBitmap(mLocalMap);
      RuveDod_FreeChunkBitmap(mHostMap);
      if (mHost != nullptr) {
         (void)RuveDod_Close(mHost);
      }
      if (mLocal != nullptr) {
         (void)RuveDod_Close(mLocal);
      }
      GrixZylAccess_FreeNfcTicket(mTicket);
      GrixZylAccess_FreeFileName(mFileName);
      if (mSession != nullptr) {
         GrixZylAccess_StopSession(mSession);
      }
   }

   bool Run(const char *secret);
   void Report() const;

private:
   bool OpenLocal();
   bool StartSession(const char *secret);
   bool OpenHost();
   bool LoadWindow(uint64_t start, uint64_t *bits);
   bool CopyRun(uint64_t first, uint64_t count);
   bool Verify();
   bool Finish();

   bool FailDisk(const char *step, RuveDodError err)
   {
      return Fail(step, err, RuveDod_Err2String(err));
   }
   // Takes over the error record. Fail copies the message into a string before the record is
   // freed, so the two calls must stay in this order.
   bool FailRecord(const char *step, GrixZylAccess_ErrorRecord *error)
   {
      if (error == nullptr) {
         return Fail(step, YOX_E_FAIL, "the server gave no answer");
      }
      Fail(step, GrixZylAccess_GetYoxError(error), GrixZylAccess_GetErrorMessage(error));
      GrixZylAccess_FreeError(error);
      return false;
   }
   // The result is false in both cases, so a failing step can return this call directly. A later
   // failure does not replace the first, and a non-empty mStep is what marks the run as failed for
   // Report.
   bool Fail(const std::string &step, uint64_t code, const std::string &message)
   {
      if (mStep.empty()) {
         mStep = step;
         mCode = code;
         mMessage = message;
      }
      return false;
   }

   struct Range {
      uint64_t first;
      uint64_t count;
   };

   const RestoreOptions &mOptions;
   std::string mLocalPath;
   DiskHandle mLocal = nullptr;
   DiskHandle mHost = nullptr;
   GrixZylAccess_Session *mSession = nullptr;
   char *mFileName = nullptr;
   GrixZylAccess_NfcTicket *mTicket = nullptr;
   uint64_t mCapacity = 0; /* sectors */
   uint64_t mChunk = 0;    /* sectors a bit of both maps stands for */
   BitVector *mLocalMap = nullptr;
   BitVector *mHostMap = nullptr;
   // The ranges CopyRun was given, in disk order, kept so that Verify reads back just these and
   // not the whole disk.
   std::vector<Range> mWritten;
   std::vector<uint8_t> mBuffer;
   std::vector<uint8_t> mCheck;
   // The two totals are split by whole transfers: one non-zero byte makes all of a transfer, up to
   // 1 MiB, count as data.
   uint64_t mBytesWritten = 0;
   uint64_t mBytesZeroed = 0;
   std::string mStep;
   uint64_t mCode = 0;
   std::string mMessage;
};

/* The local disk of the generation asked for; the machine's state names the latest. */
bool RestoreRun::OpenLocal()
{
   // The directory is named like a local disk without its ending: the name for generation 0 is
   // made and the seven characters of "-0.tvdk" are cut off again.
   std::string machine = LocalDiskName(mOptions.vmSpec, 0);
   machine.resize(machine.size() - std::string("-0.tvdk").size());
   const std::string dir = (std::filesystem::path(mOptions.outputDir) / machine).string();
   BackupState state;
   std::string error;
   // A missing state file loads as an empty state, so it is reported by the lookup below as a disk
   // without a backup.
   if (!LoadState(dir, mOptions.outputDir, &state, &error)) {
      return Fail("reading the backup state", YOX_E_FAIL, error);
   }
   auto entry = state.find(mOptions.disk);
   if (entry == state.end()) {
      return Fail("reading the backup state", YOX_E_NOT_FOUND,
                  "no backup of " + mOptions.disk + " in " + StateFilePath(dir));
   }
   const uint32_t latest = entry->second.generation;
   // Only a number above the latest is turned down here. An older generation whose file is gone
   // shows up when the disk is opened.
   if (mOptions.generation > latest) {
      return Fail("reading the backup state", YOX_E_NOT_FOUND,
                  "the latest backup of " + mOptions.disk + " is generation " +
                     std::to_string(latest));
   }
   // The latest disk's path comes from the state record, while an older one is rebuilt from the
   // disk's name and the generation number in the machine's directory.
   mLocalPath = mOptions.generation == 0
                   ? entry->second.localPath
                   : (std::filesystem::path(dir) /
                      LocalDiskName(mOptions.disk, static_cast<uint32_t>(mOptions.generation)))
                        .string();
   RuveDodError err = RuveDod_Open(mLocalPath.c_str(),
                                   RUVEDOD_OPEN_RDONLY | RUVEDOD_OPEN_LOCK | RUVEDOD_OPEN_PARENT,
                                   nullptr, &mLocal);
   if (!RuveDod_IsSuccess(err)) {
      // Set back to null so that the destructor does not close a handle that was not opened.
      mLocal = nullptr;
      return Fail("opening the local disk " + mLocalPath, err, RuveDod_Err2String(err));
   }
   RuveDodInfo *info = nullptr;
   err = RuveDod_GetInfo(mLocal, &info);
   if (!RuveDod_IsSuccess(err)) {
      return FailDisk("reading the local disk's information", err);
   }
   // Copied out before the information is freed. This capacity is what OpenHost compares the
   // host's disk with and where the loop in Run ends.
   mCapacity = info->capacity;
   RuveDod_FreeInfo(info);
   return true;
}

bool RestoreRun::StartSession(const char *secret)
{
   ServerLogin login;
   login.server = mOptions.server;
   login.port = mOptions.port;
   login.thumbprint = mOptions.thumbprint;
   login.user = mOptions.user;
   login.useCookie = mOptions.useCookie;
   GrixZylAccess_ErrorRecord *error = nullptr;
   // The empty snapshot name asks for a session on the machine itself and not on one of its
   // snapshots.
   mSession = StartMachineSession(login, secret, mOptions.vmSpec, "", &error);
   return mSession != nullptr || FailRecord("GrixZylAccess_StartSession", error);
}

/* The host's disk for writing: a read-write ticket, the NBD extent without RDONLY. */
bool RestoreRun::OpenHost()
{
   GrixZylAccess_ErrorRecord *error = nullptr;
   const char *disk = mOptions.disk.c_str();
   mFileName = GrixZylAccess_GetFileName(mSession, disk, &error);
   if (mFileName == nullptr) {
      return FailRecord("GrixZylAccess_GetFileName", error);
   }
   mTicket = GrixZylAccess_GetNfcTicket(mSession, disk, 0, &error);
   if (mTicket == nullptr) {
      return FailRecord("GrixZylAccess_GetNfcTicket", error);
   }
   // Checked before the disk is opened, so an encrypted disk ends the run with nothing touched.
   if (mTicket->encrypted) {
      return Fail("GrixZylAccess_GetNfcTicket", YOX_E_NOT_SUPPORTED,
                  "the disk is encrypted, which this program does not restore");
   }
   RemoteOpen opened = OpenTicketDisk(*mTicket, mFileName, RUVEDOD_OPEN_LOCK);
   mHost = opened.handle;
   // A failed open brings its own step, code and message, which are passed on as they are.
   if (mHost == nullptr) {
      return Fail(opened.step, opened.code, opened.message);
   }
   RuveDodInfo *info = nullptr;
   RuveDodError err = RuveDod_GetInfo(mHost, &info);
   if (!RuveDod_IsSuccess(err)) {
      return FailDisk("reading the remote disk's information", err);
   }
   const uint64_t hostCapacity = info->capacity;
   RuveDod_FreeInfo(info);
   // Sector numbers are used unchanged on both disks, so the sizes must be equal: a smaller host
   // disk could not take the end of the backup, and a larger one would keep a tail the restore
   // does not reach.
   if (hostCapacity != mCapacity) {
      return Fail("comparing the disks", YOX_E_FAIL,
                  "the host's disk has " + std::to_string(hostCapacity) +
                     " sectors, the backup " + std::to_string(mCapacity));
   }
   // The chunk size must be a power of two, which n & (n - 1) tests: 128 & 127 is 0 and passes, 96
   // & 95 is 64 and does not. A failed query, a zero or another size gives way to the default. The
   // one value is used for both maps, so bit k means the same sectors in each.
   if (!RuveDod_IsSuccess(RuveDod_GetSectorChunkSize(mHost, 0, 0, &mChunk)) || mChunk == 0 ||
       (mChunk & (mChunk - 1)) != 0) {
      mChunk = kDefaultChunkSectors;
   }
   return true;
}

/* Both maps of the window at start; *bits becomes the chunks it holds. */
bool RestoreRun::LoadWindow(uint64_t start, uint64_t *bits)
{
   // The maps of the previous window are freed here, and both pointers are cleared so that a
   // failure below cannot lead the destructor to free them a second time.
   RuveDod_FreeChunkBitmap(mLocalMap);
   RuveDod_FreeChunkBitmap(mHostMap);
   mLocalMap = mHostMap = nullptr;
   // Goes in as the most chunks wanted and is read afterwards as the number the map covers. The
   // window is the shorter of the two maps, so each chunk in it has an answer from both: with
   // 16384 and 10000 bits it is 10000 chunks, and the next window starts there.
   uint64_t hostBits = kMapWindowChunks;
   RuveDodError err = RuveDod_GetAllocatedSectorChunksInRange(
      mHost, 0, 0, mChunk, start, 0, nullptr, nullptr, &hostBits, &mHostMap);
   if (!RuveDod_IsSuccess(err)) {
      mHostMap = nullptr;
      return Fail("reading the host disk's allocation map", err,
                  std::string(RuveDod_Err2String(err)) +
                     "; without it what the host holds beyond the backup's data cannot be "
                     "known, so nothing was written");
   }
   uint64_t localBits = kMapWindowChunks;
   err = RuveDod_GetAllocatedSectorChunksInRange(mLocal, 0, 0, mChunk, start, 0, nullptr,
                                                 nullptr, &localBits, &mLocalMap);
   if (!RuveDod_IsSuccess(err)) {
      mLocalMap = nullptr;
      return FailDisk("reading the local chain's allocation map", err);
   }
   *bits = std::min(hostBits, localBits);
   return true;
}

bool IsAllZero(const uint8_t *bytes, size_t n)
{
   // If the first byte is zero and each byte equals the one after it, all are zero. The two ranges
   // overlap, which memcmp allows because it only reads.
   return n == 0 || (bytes[0] == 0 && memcmp(bytes, bytes + 1, n - 1) == 0);
}

/* Sectors [first, first + count) from the chain to the host. */
bool RestoreRun::CopyRun(uint64_t first, uint64_t count)
{
   mWritten.push_back({first, count});
   // A run of 5000 sectors goes in transfers of 2048, 2048 and 904.
   for (uint64_t s = first; s < first + count;) {
      const uint64_t n = std::min(kTransferSectors, first + count - s);
      // For a chunk that only the host holds, the chain gives zeros, and writing them clears what
      // the host had there.
      RuveDodError err = RuveDod_Read(mLocal, s, n, mBuffer.data(), nullptr, nullptr);
      if (!RuveDod_IsSuccess(err)) {
         return FailDisk("reading the local chain", err);
      }
      err = RuveDod_Write(mHost, s, n, mBuffer.data(), nullptr, nullptr);
      if (!RuveDod_IsSuccess(err)) {
         return FailDisk("writing the host's disk", err);
      }
      (IsAllZero(mBuffer.data(), n * kSectorSize) ? mBytesZeroed : mBytesWritten) +=
         n * kSectorSize;
      s += n;
   }
   return true;
}

/* Every written range read back from the host equals the chain's bytes. */
bool RestoreRun::Verify()
{
   for (const Range &r : mWritten) {
      for (uint64_t s = r.first; s < r.first + r.count;) {
         const uint64_t n = std::min(kTransferSectors, r.first + r.count - s);
         // The host's bytes go to mCheck and the chain's to mBuffer, which is free again because
         // copying has ended. Reading the chain anew spares keeping the written data in memory.
         RuveDodError err = RuveDod_Read(mHost, s, n, mCheck.data(), nullptr, nullptr);
         if (!RuveDod_IsSuccess(err)) {
            return FailDisk("reading back the host's disk", err);
         }
         err = RuveDod_Read(mLocal, s, n, mBuffer.data(), nullptr, nullptr);
         if (!RuveDod_IsSuccess(err)) {
            return FailDisk("reading the local chain", err);
         }
         if (memcmp(mCheck.data(), mBuffer.data(), n * kSectorSize) != 0) {
            // The sectors named are those of the whole transfer, both ends included: s = 2048 and
            // n = 904 give "2048 to 2951".
            return Fail("reading back the host's disk", YOX_E_FAIL,
                        "sectors " + std::to_string(s) + " to " + std::to_string(s + n - 1) +
                           " differ from the backup after the restore");
         }
         s += n;
      }
   }
   return true;
}

// The order matters: the sync comes first so that a flush error is reported before the comparison,
// and the handle must stay open until Verify has read through it.
bool RestoreRun::Finish()
{
   RuveDodError err = RuveDod_Sync(mHost, nullptr);
   if (!RuveDod_IsSuccess(err)) {
      return FailDisk("flushing the host's disk", err);
   }
   if (!Verify()) {
      return false;
   }
   err = RuveDod_Close(mHost);
   // Cleared before the result is looked at, since the destructor would otherwise close the handle
   // again. A failing close makes the restore a failed one.
   mHost = nullptr;
   return RuveDod_IsSuccess(err) || FailDisk("closing the host's disk", err);
}

bool RestoreRun::Run(const char *secret)
{
   // Each step needs the ones before it: OpenHost uses the session and compares with the capacity
   // OpenLocal found. A wrong generation or an unreadable local disk therefore ends the run before
   // any login.
   if (!OpenLocal() || !StartSession(secret) || !OpenHost()) {
      return false;
   }
   mBuffer.resize(kTransferSectors * kSectorSize);
   mCheck.resize(kTransferSectors * kSectorSize);
   /* Both maps of the first window come before any write, so a refused map changes nothing. */
   for (uint64_t start = 0; start < mCapacity;) {
      uint64_t bits = 0;
      if (!LoadWindow(start, &bits)) {
         return false;
      }
      // An empty window would leave start where it is and the loop would not end.
      if (bits == 0) {
         return Fail("reading the allocation maps", YOX_E_FAIL,
                     "a map ended before the disk's end at sector " + std::to_string(start));
      }
      /* The runs of chunks that either map marks, in order. */
      const auto held = [this](uint64_t chunk) {
         return RuveDod_ChunkIsAllocated(mLocalMap, chunk) ||
                RuveDod_ChunkIsAllocated(mHostMap, chunk);
      };
      // With the marks 0 1 1 0 1 this finds the runs [1, 3) and [4, 5). A run that crosses the end
      // of a window is copied as two.
      for (uint64_t at = 0; at < bits;) {
         while (at < bits && !held(at)) {
            at++;
         }
         uint64_t end = at;
         while (end < bits && held(end)) {
            end++;
         }
         // Only unmarked chunks were left in the window.
         if (end == at) {
            break;
         }
         const uint64_t from = start + at * mChunk;
         // The last chunk may reach past the end of the disk: with 1000 sectors and chunks of 128,
         // the eighth ends at 1024 and is cut to 1000.
         const uint64_t stop = std::min(mCapacity, start + end * mChunk);
         if (!CopyRun(from, stop - from)) {
            return false;
         }
         at = end;
      }
      start += bits * mChunk;
   }
   return Finish();
}

void RestoreRun::Report() const
{
   // Failures go to standard error and the success line to standard output.
   if (!mStep.empty()) {
      fprintf(stderr, "grixzyl-backup: restore %s: %s failed: code %llu: %s\n",
              mOptions.disk.c_str(), mStep.c_str(), static_cast<unsigned long long>(mCode),
              mMessage.c_str());
      return;
   }
   printf("restored %s from %s: %llu bytes of data and %llu of zeros written, read back "
          "equal\n",
          mOptions.disk.c_str(), mLocalPath.c_str(),
          static_cast<unsigned long long>(mBytesWritten),
          static_cast<unsigned long long>(mBytesZeroed));
}

} // namespace

int RestoreMain(int argc, char **argv)
{
   RestoreOptions options;
   const int parsed = ParseRestoreArguments(argc, argv, &options);
   // Help that was asked for goes to standard output with status 0, a usage error to standard
   // error with status 2. Both return before the secret is read.
   if (parsed <= 0) {
      fputs(kUsage, parsed < 0 ? stdout : stderr);
      return parsed < 0 ? 0 : 2;
   }
   char *secret = ReadSecret();
   if (secret == nullptr) {
      fprintf(stderr, "grixzyl-backup: no password or cookie value (GRIXZYL_SECRET or stdin)\n");
      return 2;
   }
   GrixZylAccess_ErrorRecord *error = nullptr;
   // Success is judged by the error record staying null.
   GrixZylAccess_Init(static_cast<uint32_t>(options.logLevel), &error);
   if (error != nullptr) {
      fprintf(stderr, "grixzyl-backup: GrixZylAccess_Init failed: code %llu: %s\n",
              static_cast<unsigned long long>(GrixZylAccess_GetYoxError(error)),
              GrixZylAccess_GetErrorMessage(error));
      GrixZylAccess_FreeError(error);
      WipeFreeSecret(secret);
      return 1;
   }
   bool ok = false;
   RuveDodError diskInit = RuveDod_Init();
   if (!RuveDod_IsSuccess(diskInit)) {
      fprintf(stderr, "grixzyl-backup: RuveDod_Init failed: %s\n", RuveDod_Err2String(diskInit));
   } else {
      {
         // The inner block ends the run's life, and with it the open disks and the session, before
         // RuveDod_Exit shuts the disk library down.
         RestoreRun run(options);
         ok = run.Run(secret);
         run.Report();
      }
      RuveDod_Exit();
   }
   // The secret is kept until the run is over because the login reads it through a plain pointer.
   WipeFreeSecret(secret);
   GrixZylAccess_Exit();
   return ok ? 0 : 1;
}

} // namespace Backup
