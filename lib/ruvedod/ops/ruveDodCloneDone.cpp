/*
 * The progress of a clone over its two phases, and the end of its copy: the destination's
 * identity, its change tracking and its sidecars.
 */
#include "ruvedod/ops/ruveDodClone.h"

#include "base/log.h"
#include "base/utilMem.h"
#include "ruvedod/tracking/ruveDodBlockTrack.h"
#include "ruvedod/ops/ruveDodInfo.h"
#include "ruvedod/ops/ruveDodMisc.h"
#include "ruvedod/ops/ruveDodSidecar.h"

#define CLONE_LOG_PREFIX "RUVEDOD-LIB_CLONE   : "

namespace {

RuveDodError FirstError(RuveDodError first, RuveDodError next)
{
   return first != RUVEDOD_SUCCESS ? first : next;
}

/* a * b / c without overflow for the sizes of disks; c is not 0. */
uint64_t Scale(uint64_t a, uint64_t b, uint64_t c)
{
   return static_cast<uint64_t>(static_cast<unsigned __int128>(a) * b / c);
}

/* The sidecar steps of a finished clone; each runs only when the one before succeeded. */
RuveDodError CloneSidecars(DiskHandle src, DiskHandle dst)
{
   RuveDodError err = RuveDodDBRemove(dst, "sidecars", 1);
   if (err == RUVEDOD_SUCCESS) {
      err = RuveDodDBCopyEntry(src, dst, "iofilters.dirty", 0, 0);
   }
   return err == RUVEDOD_SUCCESS
             ? RuveDodCloneSidecarsInt(src, dst, nullptr, nullptr, "RuveDodCloneDone")
             : err;
}

} // namespace

extern "C" {

RuveDodError RuveDodCloneSidecarsInt(DiskHandle src, DiskHandle dst, RuveDodProgressFn progressFn,
                                     void *progressData, const char *fn)
{
   RuveDodError err = RuveDodSidecarClone(src, dst, progressFn, progressData, 1);
   if (err != RUVEDOD_SUCCESS) {
      Log(CLONE_LOG_PREFIX "%s: Sidecar clone failed: %s\n", fn, RuveDod_Err2String(err));
      return err;
   }
   err = RuveDodSidecarReinit(dst, 1);
   if (err != RUVEDOD_SUCCESS) {
      Log(CLONE_LOG_PREFIX "%s: Failed to reinitialize sidecars: %s.\n", fn,
          RuveDod_Err2String(err));
      return err;
   }
   char *filters = nullptr;
   err = RuveDodDBGet(src, "iofilters", 0, &filters);
   if (err != RUVEDOD_SUCCESS) {
      Log(CLONE_LOG_PREFIX "%s: Failed to read IO filters: %s.\n", fn, RuveDod_Err2String(err));
   }
   Mem_Free(filters);
   return err;
}

/*
 * Each phase is weighed against its own max, so creation fills the first tenth of a two-phase
 * clone whatever sizes it reports in, and a creation that reports nothing is credited when
 * the copy starts. A one-phase clone counts the copy only. What the caller hears never falls
 * and reaches totalWork exactly once.
 */
bool RuveDodCloneProgress(void *context, uint64_t pos, uint64_t max)
{
   CloneProgress *progress = static_cast<CloneProgress *>(context);
   if (progress == nullptr) {
      return true;
   }
   Log_Level(1554,
             CLONE_LOG_PREFIX "pos: %I64u max: %I64u workDone: %I64u lastPos: %I64u totalWork: "
                              "%I64u.\n",
             pos, max, progress->workDone, progress->lastPos, progress->totalWork);
   if (progress->totalWork == 0) {
      progress->totalWork = max;
   }
   const uint64_t total = progress->totalWork;
   const uint64_t cur = pos < max ? pos : max;
   const uint64_t createShare = progress->twoPhase ? total / 10 : 0;
   uint64_t done = 0;
   if (max == 0 || total == 0) {
      done = progress->inCreate ? 0 : total;
   } else if (progress->inCreate) {
      done = Scale(cur, createShare, max);
   } else {
      done = createShare + Scale(cur, total - createShare, max);
   }
   if (pos >= max && !progress->inCreate && total - done < 6) {
      done = total;
   }
   progress->lastPos = pos >= max ? 0 : cur;
   if (done <= progress->workDone || progress->totalReported) {
      return true;
   }
   progress->workDone = done < total ? done : total;
   progress->totalReported = progress->workDone == total ? 1 : 0;
   return progress->progressFn == nullptr ||
          progress->progressFn(progress->progressData, progress->workDone, total);
}

RuveDodError RuveDodCloneDone(DiskHandle src, DiskHandle dst, uint32_t srcCID,
                              RuveDodError result, RuveDodCallback doneFn, void *doneData)
{
   result = FirstError(result, RuveDod_SetPerformanceHint(dst, 0));
   if (result == RUVEDOD_SUCCESS) {
      RuveDodInfo *info = nullptr;
      result = RuveDod_GetInfo(dst, &info);
      if (result == RUVEDOD_SUCCESS) {
         info->contentID = srcCID;
         result = RuveDod_SetInfo(dst, info);
         const uint64_t capacity = info->capacity;
         char *path = Mem_StrdupOrPanic(info->linkNames[0]);
         RuveDod_FreeInfo(info);
         if (result == RUVEDOD_SUCCESS) {
            result = RuveDodBlockTrackStop(dst, RUVEDOD_BLOCKTRACK_SUSPEND);
         }
         if (result == RUVEDOD_SUCCESS) {
            result = RuveDodBlockTrackCloneInto(src, path, dst, capacity, 1);
         }
         Mem_Free(path);
      }
   }
   if (result == RUVEDOD_SUCCESS) {
      result = CloneSidecars(src, dst);
   }
   if (doneFn != nullptr) {
      doneFn(doneData, result);
   }
   return result;
}

} // extern "C"
