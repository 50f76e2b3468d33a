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
 *
 * Epochs: the links above the destination track with clones of its file, under its change
 * UUID, and their epochs ran ahead while the destination was a read-only parent. A change id
 * taken from such a link names one of those epochs, and the combined blocks land in the
 * destination: they are stamped above every epoch of its UUID that those links can have
 * handed out, so that a query with such an id against the destination reports them. When one
 * of those epochs cannot be known, the destination's file is left unclean instead, and every
 * old change id then answers that the changes are unknown.
 */
#include <cstring>
#include <mutex>

#include "base/log.h"
#include "base/utilMem.h"
#include "pendrix/mxuser.h"
#include "ruvedod/interface/chainInterface.h"
#include "ruvedod/interface/linkInfo.h"
#include "ruvedod/base/ruveDodHandle.h"
#include "ruvedod/tracking/changeTrackerInt.h"
#include "ruvedod/tracking/ruveDodBlockTrack.h"

namespace {

struct CombineSession {
   std::mutex lock;              /* runs are marked from I/O threads */
   ChangeTracker *tracker = nullptr;
   bool vouches = true;          /* false: the file stays unclean whatever the flush did */
};

bool SameFile(const char *a, const char *b) {
   return a != nullptr && b != nullptr && strcmp(a, b) == 0;
}

/* The handle's own tracker watches the top link; its next epoch is the one its file's header
 * takes at its close. False when none is attached. */
bool LiftAboveHandlesTracker(DiskHandle handle, ChangeTracker *tracker, bool *lifted) {
   if (handle->trackerLock != nullptr) {
      MXUser_AcquireExclLock(handle->trackerLock);
   }
   const ChangeTracker *own = static_cast<const ChangeTracker *>(handle->changeTracker);
   if (own != nullptr) {
      *lifted = ChangeTrackerLiftEpoch(tracker, own->changeUuid, own->nextEpoch);
   }
   if (handle->trackerLock != nullptr) {
      MXUser_ReleaseExclLock(handle->trackerLock);
   }
   return own != nullptr;
}

/*
 * Lifts the destination's next epoch above the epochs of every tracked link above it: the
 * sources, and any links above the range, which at worst lifts it further than needed. False
 * when some link's epoch cannot be known.
 */
bool LiftAboveLinksAbove(DiskHandle handle, const DiskLinkInfo *dest, ChangeTracker *tracker) {
   DiskChain *chain = handle->chain;
   DiskChainInfo *info = nullptr;
   const RuveDodError err = chain->ops->GetInfo(chain, &info);
   if (!RuveDod_IsSuccess(err)) {
      Log(BLOCKTRACK_LOG_PREFIX "Could not get the links above the combine's destination: "
          "%s.\n", RuveDod_Err2String(err));
      return false;
   }
   bool lifted = true;
   for (uint32_t i = 0; i < info->numLinks && lifted; i++) {
      const DiskLinkInfo *link = info->linkInfo[i];
      if (SameFile(link->descFileName, dest->descFileName)) {
         break;
      }
      if (link->changeTrackFileName == nullptr) {
         continue;
      }
      if (i == 0 && LiftAboveHandlesTracker(handle, tracker, &lifted)) {
         continue;
      }
      char *ctkPath = RuveDodBlockTrackPath(link->descFileName, link->changeTrackFileName);
      char uuid[CTK_UUID_TEXT_SIZE];
      uint32_t epoch = 0;
      const uint32_t peeked = ChangeTrackerPeekFile(ctkPath, uuid, &epoch);
      lifted = peeked == CTK_OK && ChangeTrackerLiftEpoch(tracker, uuid, epoch);
      if (peeked != CTK_OK) {
         Log(BLOCKTRACK_LOG_PREFIX "Could not read the epoch of change tracker %s: %s.\n",
             ctkPath, ChangeTracker_ErrorText(peeked));
      }
      Mem_Free(ctkPath);
   }
   chain->ops->FreeInfo(info);
   return lifted;
}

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
         s->vouches = LiftAboveLinksAbove(handle, dest, tracker);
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
   const char *path = s->tracker->path != nullptr ? s->tracker->path : "";
   if (synced && s->vouches) {
      (void)ChangeTracker_Close(s->tracker);
   } else {
      if (!synced) {
         Log(BLOCKTRACK_LOG_PREFIX "The combined data of \"%s\" was not flushed; its change "
             "tracking stays unclean.\n", path);
      } else {
         Log(BLOCKTRACK_LOG_PREFIX "The change tracking of \"%s\" cannot vouch for the change "
             "ids of the combined links; it stays unclean.\n", path);
      }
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
