/*
 * The clone offload itself: the request handed to the NAS plug-in of the destination's mount,
 * its progress, the mapping of its result and the statistics of each plug-in.
 */
#include "ruvedod/plugins/nasPlugin.h"

#include <atomic>
#include <cstring>

#include "base/log.h"
#include "base/utilMem.h"
#include "file/file.h"
#include "pendrix/mxuser.h"
#include "ruvedod/plugins/nasPluginInt.h"
#include "ruveDod.h"

namespace {

// Carries out one clone through a NAS plug-in and keeps the counters of such operations.
// RuveDodNasPluginClone resolves both paths and their mounts, translates the flags, opens a
// session for the destination's mount, runs the request, records the outcome and ends the session.
// A single result number runs through the whole path, set by the lookup or by the plug-in, and is
// turned into a library error at the end. The counters live in the shared state under the state
// lock, and the periodic dump is driven by calls that log statistics, not by a timer.
constexpr int kLogState = 1549;
constexpr int kLogFailure = 1545;
constexpr int kLogInfo = 1547;
constexpr uint32_t kWeight = 100;

std::atomic<NasPluginMountInfoFn> gMountInfo{nullptr};

int SystemMountInfo(const char *path, RuveDodNasMountInfo *out)
{
   uint32_t version = 0;
   // A failing call may have filled some of the strings already; Mount frees whatever is there.
   const int result = File_GetMountInfo(path, &out->fsType, &version, &out->remoteIP,
                                        &out->remoteMountPoint, &out->localMountPoint);
   out->version = static_cast<int32_t>(version);
   return result;
}

// Clearing the struct matters because Clone frees both mounts at its end, also one that Mount has
// already freed after a failure.
void FreeMount(RuveDodNasMountInfo *m)
{
   Mem_Free(m->fsType);
   Mem_Free(m->remoteIP);
   Mem_Free(m->remoteMountPoint);
   Mem_Free(m->localMountPoint);
   *m = {};
}

const char *Text(const char *s)
{
   return s != nullptr ? s : "";
}

/* Reads and logs the mount of a path; false when there is no path or no mount. */
bool Mount(const char *path, RuveDodNasMountInfo *out)
{
   if (path == nullptr) {
      return false;
   }
   NasPluginMountInfoFn provider = gMountInfo.load();
   // The test provider, when set, replaces the system query entirely. The pointer is loaded once,
   // so a change during the call cannot mix the two.
   if ((provider != nullptr ? provider : SystemMountInfo)(path, out) != 0) {
      FreeMount(out);
      return false;
   }
   Log_Level(kLogState,
             "RUVEDOD-PLUGIN : %s: Mount info for %s fsType=%s ver=%d remoteIP=%s "
             "remoteMountPoint=%s localMountPoint=%s realPath=%s\n",
             "RuveDodNasPluginClone", path, Text(out->fsType), out->version, Text(out->remoteIP),
             Text(out->remoteMountPoint), Text(out->localMountPoint), path);
   return true;
}

/* The destination with its directory made full; NULL when directory or name is empty. */
char *DestinationPath(const char *destination)
{
   char *dir = nullptr;
   char *name = nullptr;
   File_SplitDirAndName(destination, &dir, &name);
   char *path = nullptr;
   // A bare name such as "copy.img" splits into an empty directory and is placed in the current
   // directory.
   if (dir != nullptr && dir[0] == '\0') {
      Mem_Free(dir);
      dir = File_Cwd(nullptr);
   }
   // Only the directory goes through File_FullPath; the name is joined on unchanged. An empty name
   // leaves path null, which Mount reports as a failure.
   char *fullDir = dir != nullptr && dir[0] != '\0' ? File_FullPath(dir) : nullptr;
   if (fullDir != nullptr && name != nullptr && name[0] != '\0') {
      path = File_JoinPath(fullDir, name);
   }
   Mem_Free(fullDir);
   Mem_Free(dir);
   Mem_Free(name);
   return path;
}

// Two null strings are not equal here, so mounts whose local mount point is unknown are treated as
// different mounts.
bool SameText(const char *a, const char *b)
{
   return a != nullptr && b != nullptr && strcmp(a, b) == 0;
}

void Count(NasPluginStats &s, uint32_t primitive, uint32_t flags, bool success)
{
   switch (primitive) {
   case RUVEDOD_NAS_PRIM_CLONE:
      if (flags & NAS_CLONE_LAZY) {
         s.counters[success ? NAS_STAT_LAZY_OK : NAS_STAT_LAZY_FAILED]++;
      } else {
         s.counters[success ? NAS_STAT_FULL_OK : NAS_STAT_FULL_FAILED]++;
      }
      // A dry run is counted in addition to its kind: flags 0x5 with success raise both
      // NAS_STAT_LAZY_OK and NAS_STAT_DRYRUN_OK.
      if (flags & NAS_CLONE_DRY_RUN) {
         s.counters[success ? NAS_STAT_DRYRUN_OK : NAS_STAT_DRYRUN_FAILED]++;
      }
      break;
   case RUVEDOD_NAS_PRIM_RESERVE_SPACE:
      s.counters[success ? NAS_STAT_RESERVE_OK : NAS_STAT_RESERVE_FAILED]++;
      break;
   case RUVEDOD_NAS_PRIM_EXTENDED_STATS:
      s.counters[success ? NAS_STAT_EXTSTATS_OK : NAS_STAT_EXTSTATS_FAILED]++;
      break;
   default:
      break;
   }
}

// Runs under the state lock. The hit count it prints is an atomic read, so the table lock is not
// taken inside the state lock. The counters are not reset and stay running totals.
void DumpStats(const NasPluginState &state)
{
   for (const NasPluginStats &s : state.stats) {
      const uint32_t *c = s.counters;
      Log(" Pelmor-NAS :: %s: SUCCESSES: RsrvSpace [%u] Cln-Full [%u] Cln-Lazy [%u] cln-DRun "
          "[%u], Ext-stats [%u] \n",
          s.descriptor->name, c[NAS_STAT_RESERVE_OK], c[NAS_STAT_FULL_OK], c[NAS_STAT_LAZY_OK],
          c[NAS_STAT_DRYRUN_OK], c[NAS_STAT_EXTSTATS_OK]);
      Log(" Pelmor-NAS :: %s: FAILURES: RsrvSpace [%u] Cln-Full [%u] Cln-Lazy [%u] cln-DRun "
          "[%u], Ext-stats [%u] \n",
          s.descriptor->name, c[NAS_STAT_RESERVE_FAILED], c[NAS_STAT_FULL_FAILED],
          c[NAS_STAT_LAZY_FAILED], c[NAS_STAT_DRYRUN_FAILED], c[NAS_STAT_EXTSTATS_FAILED]);
   }
   Log(" Pelmor-NAS :: NAS Mapping Used successfully for %u times\n", NasPluginMappingHits());
}

} // namespace

extern "C" {

void RuveDodNasPluginSetMountInfoForTest(NasPluginMountInfoFn provider)
{
   gMountInfo.store(provider);
}

// Takes the lookup's codes as well as the plug-in's: 6 from a failed search becomes
// RUVEDOD_NOTSUPPORTED, while 1 has no case and goes through the default.
RuveDodError RuveDodNasPluginResultToError(uint64_t result)
{
   switch (result) {
   case 0:
      return RUVEDOD_SUCCESS;
   case 3:
      return RUVEDOD_INVAL;
   case 4:
   case 25:
      return RUVEDOD_FILENOTFOUND;
   case 5:
      return RUVEDOD_BUSY;
   case 6:
      return RUVEDOD_NOTSUPPORTED;
   case 8:
      return RUVEDOD_NOSPACE;
   case 10:
      return RUVEDOD_CANCELLED;
   case 11:
      return RUVEDOD_OPENRDONLY;
   case 12:
      return RUVEDOD_FILEEXISTS;
   case 13:
      return RUVEDOD_FILENOPERMISSION;
   case 21:
      return RUVEDOD_TOOBIGFORFS;
   case 22:
      return RUVEDOD_NAMETOOLONG;
   case 13019:
      return RuveDod_MakeError(RUVEDOD_SNAPSHOT, 1);
   case 13021:
      return RuveDod_MakeError(RUVEDOD_SNAPSHOT, 0);
   default:
      return RuveDod_MakeErrorFromPlugin(result);
   }
}

uint8_t RuveDodNasPluginProgress(RuveDodNasProgressBlock *block)
{
   if (block == nullptr || block->weight == nullptr || block->weight->progress == nullptr) {
      return 1;
   }
   auto *progress = static_cast<RuveDodProgressRecord *>(block->weight->progress);
   // Each call adds to cur, so bytesDone counts as the amount since the previous call, not as a
   // running total. With weight 100, 1048576 bytes add 2048 units of 512 bytes.
   progress->cur += (block->bytesDone / 512) * block->weight->weight / 100;
   if (progress->progressFn == nullptr) {
      return 1;
   }
   // The function's answer is passed back to the plug-in as 1 or 0; without a function the answer
   // is 1.
   return progress->progressFn(progress->progressData, progress->cur, progress->max) ? 1 : 0;
}

void RuveDodNasPluginLogStats(const RuveDodPluginDescriptor *descriptor, uint32_t primitive,
                              uint32_t flags, bool success)
{
   // Takes the state lock itself, so the caller must not hold it.
   MXUser_AcquireExclLock(NasPluginStateLock());
   NasPluginState &state = *NasPluginStateGet();
   if (state.stats.empty()) {
      Log_Level(kLogState, "RUVEDOD-PLUGIN : No NAS plugin installed....\n");
      MXUser_ReleaseExclLock(NasPluginStateLock());
      return;
   }
   Log_Level(kLogState,
             "RUVEDOD-PLUGIN :logging stats for plugin [%s] : prim = %x cflag = %d res = %d\n",
             descriptor->name, primitive, flags, success ? 1 : 0);
   for (NasPluginStats &s : state.stats) {
      if (s.descriptor == descriptor) {
         Count(s, primitive, flags, success);
      }
   }
   const int64_t now = NasPluginNow();
   // With statsTime at 10000, the first call at 13600 or later dumps the totals and starts a new
   // interval from its own time.
   if (now - state.statsTime >= NAS_PLUGIN_STATS_SECONDS) {
      DumpStats(state);
      state.statsTime = now;
   }
   MXUser_ReleaseExclLock(NasPluginStateLock());
}

RuveDodError RuveDodNasPluginClone(const char *source, const char *destination, uint32_t flags,
                                   RuveDodProgressRecord *progress)
{
   static const char fn[] = "RuveDodNasPluginClone";
   VERIFY((flags & NAS_CLONE_RESERVED) == 0);
   char *sourcePath = source != nullptr ? File_FullPath(source) : nullptr;
   char *destPath = destination != nullptr ? DestinationPath(destination) : nullptr;
   RuveDodNasMountInfo sourceMount = {};
   RuveDodNasMountInfo destMount = {};
   // Both mounts are read even when the first fails, so that the log line can tell which of them
   // is missing.
   const bool sourceOk = Mount(sourcePath, &sourceMount);
   const bool destOk = Mount(destPath, &destMount);
   // Stays 6 when a mount cannot be read, so the caller gets RUVEDOD_NOTSUPPORTED.
   uint64_t result = 6;
   if (!sourceOk || !destOk) {
      Log_Level(kLogFailure, "RUVEDOD-PLUGIN : %s: Failed to get mount info for '%s' %s or '%s'%s\n",
                fn, Text(sourcePath), sourceOk ? "" : "(failed)", Text(destPath),
                destOk ? "" : " (failed)");
   } else {
      const bool sameMount = SameText(sourceMount.localMountPoint, destMount.localMountPoint);
      const bool lazy = (flags & NAS_CLONE_LAZY) != 0;
      // The plug-in's flags differ from the caller's: 3 stands for lazy, and 4 is added when the
      // mounts differ.
      uint32_t cloneFlags = sameMount ? (lazy ? 3 : 0) : (lazy ? 7 : 4);
      // The shift moves dry run from 4 to 8 and pass-on from 8 to 16, clear of the 4 for different
      // mounts. A lazy dry run on one mount gives 3 | 8 = 11; a full clone with pass-on across
      // mounts gives 4 | 16 = 20.
      cloneFlags |= (flags & (NAS_CLONE_DRY_RUN | NAS_CLONE_PASS_ON)) << 1;
      NasPluginSession session;
      // The destination's mount alone selects the plug-in; the source's mount only affects the
      // flags and the request.
      const uint32_t found = RuveDodNasPluginFindAndStartSession(&destMount, &session);
      if (found != 0) {
         Log_Level(kLogFailure, "RUVEDOD-PLUGIN : %s: Failed to find a matching NAS plugin for '%s'\n",
                   fn, Text(destMount.localMountPoint));
         if (NasPluginCount() >= 2 && found != 6) {
            Log("Pelmor-NAS [%s] : CLONE - Claim [%s] failed (%s)\n",
                Text(destMount.localMountPoint), destPath,
                RuveDod_Err2String(RuveDodNasPluginResultToError(found)));
         }
         result = found;
      } else {
         // The name belongs to the descriptor, and the session's reference keeps its node alive.
         // Ending the session must therefore stay the last step, after the log lines and the
         // statistics.
         const char *name = session.descriptor->name;
         Log_Level(kLogInfo, "RUVEDOD-PLUGIN : %s: Found matching NAS plugin for '%s': %s\n", fn,
                   Text(destMount.localMountPoint), name);
         RuveDodNasProgressWeight weight = {progress, kWeight};
         // The step is turned into bytes, the reverse of the division in RuveDodNasPluginProgress:
         // a step of 128 becomes 65536. Weight and block live on this stack, so they are valid
         // only during the request.
         RuveDodNasProgressBlock block = {&weight, progress != nullptr ? progress->step * 512 : 0,
                                          0, RuveDodNasPluginProgress};
         // The plug-in reports through the pointer in the request and its return value is dropped.
         // A result it leaves untouched therefore counts as success.
         result = 0;
         NasCloneRequest request = {RUVEDOD_NAS_PRIM_CLONE, &block, &result, sourcePath, destPath,
                                    cloneFlags, sameMount ? nullptr : &sourceMount};
         (void)session.descriptor->ops.nas.ExecPrimitive(session.handle, &request);
         if (result != 0) {
            Log_Level(kLogFailure, "RUVEDOD-PLUGIN : %s: Cloning operation failed (%s).\n", fn,
                      RuveDod_Err2String(RuveDodNasPluginResultToError(result)));
            Log("Pelmor-NAS [%s : %s] : CLONE [%s] failed.\n", name,
                Text(destMount.localMountPoint), destPath);
         } else {
            Log("Pelmor-NAS [%s : %s] : CLONE [%s] succeeded.\n", name,
                Text(destMount.localMountPoint), destPath);
         }
         /* The caller's flags: lazy is 0x1 and dry run 0x4 there (doubled in cloneFlags). */
         RuveDodNasPluginLogStats(session.descriptor, RUVEDOD_NAS_PRIM_CLONE, flags, result == 0);
         (void)RuveDodNasPluginEndSession(&session);
      }
   }
   FreeMount(&sourceMount);
   FreeMount(&destMount);
   Mem_Free(sourcePath);
   Mem_Free(destPath);
   return RuveDodNasPluginResultToError(result);
}

} // extern "C"
