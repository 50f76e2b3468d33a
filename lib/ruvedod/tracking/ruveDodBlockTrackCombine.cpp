/*
 * The combine watch of a disk handle. A combine writes into its destination, a link below the
 * handle's top link whose change-tracking file no open tracker watches; left alone, that file
 * would stay clean at its old epoch while the combined blocks changed under it.
 *
 * Order on disk: the destination's tracker is resumed before the first write (the resume
 * rewrites the header unclean and syncs it); every run is marked before it is written; once
 * the combine has flushed the destination's data the tracker is closed, which writes the
 * stamps, syncs them and writes the clean mark last. When that data flush failed the file is
 * left unclean, so the next open starts a new epoch. A handle opened without tracking only
 * marks the destination's file unclean.
 */
#include <mutex>

#include "base/log.h"
#include "base/utilMem.h"
#include "ruvedod/interface/chainInterface.h"
#include "ruvedod/interface/linkInfo.h"
#include "ruvedod/base/ruveDodHandle.h"
#include "ruvedod/tracking/changeTrackerInt.h"
#include "ruvedod/tracking/ruveDodBlockTrack.h"

namespace {

struct CombineSession {
   std::mutex lock;              /* runs are marked from I/O threads */
   ChangeTracker *tracker = nullptr;
};

RuveDodError Begin(void *context, const DiskLinkInfo *dest, uint32_t destOpenFlags,
                   void **session) {
   *session = nullptr;
   const DiskHandle handle = static_cast<DiskHandle>(context);
   /* A destination that cannot take writes keeps what it vouches for. */
   if (dest == nullptr || dest->changeTrackFileName == nullptr ||
       (destOpenFlags & (RUVEDOD_OPEN_NOIO | RUVEDOD_OPEN_RDONLY)) != 0) {
      return RUVEDOD_SUCCESS;
   }
   char *ctkPath = RuveDodBlockTrackPath(dest->descFileName, dest->changeTrackFileName);
   uint32_t err = CTK_OK;
   if ((handle->flags & RUVEDOD_OPEN_NOCHANGETRACK) != 0) {
      err = ChangeTracker_MarkUnclean(ctkPath);
   } else {
      ChangeTracker *tracker = nullptr;
      err = ChangeTracker_Resume(ctkPath, dest->descFileName, destOpenFlags, dest->capacity,
                                 &tracker);
      if (err == CTK_OK) {
         CombineSession *s = new CombineSession;
         s->tracker = tracker;
         *session = s;
      }
   }
   if (err != CTK_OK) {
      Log(BLOCKTRACK_LOG_PREFIX "Could not open change tracker %s of the combine's "
          "destination: %s.\n", ctkPath, ChangeTracker_ErrorText(err));
   }
   Mem_Free(ctkPath);
   return RuveDod_MakeErrorFromChangeTracker(err);
}

void Written(void *session, uint64_t startSector, uint64_t numSectors) {
   CombineSession *s = static_cast<CombineSession *>(session);
   std::lock_guard<std::mutex> guard(s->lock);
   (void)ChangeTracker_SetChanged(s->tracker, startSector, numSectors);
}

void End(void *session, bool synced) {
   CombineSession *s = static_cast<CombineSession *>(session);
   if (synced) {
      (void)ChangeTracker_Close(s->tracker);
   } else {
      Log(BLOCKTRACK_LOG_PREFIX "The combined data of \"%s\" was not flushed; its change "
          "tracking stays unclean.\n", s->tracker->path != nullptr ? s->tracker->path : "");
      ChangeTrackerFree(s->tracker);
   }
   delete s;
}

} // namespace

extern "C" {

const ChainCombineWatch RuveDodBlockTrackCombineWatch = {
   .Begin = Begin,
   .Written = Written,
   .End = End,
};

} // extern "C"
