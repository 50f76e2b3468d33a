/*
 * Block tracking over the handle's chain. The descriptor records the change-tracking file by
 * its base name, so the pair moves together; a name with a directory (or an absolute one,
 * from an older writer) is taken relative to the descriptor's directory as it stands.
 */
#include "ruvedod/tracking/ruveDodBlockTrack.h"

#include <atomic>
#include <cstring>

#include "base/log.h"
#include "base/utilMem.h"
#include "file/file.h"
#include "pendrix/mxuser.h"
#include "ruvedod/link/chain.h"
#include "ruvedod/tracking/changeTracker.h"
#include "ruvedod/interface/linkInfo.h"
#include "ruvedod/base/ruveDodCreate.h"
#include "ruvedod/base/ruveDodHandle.h"
#include "ruvedod/plugins/ruveDodPath.h"
#include "string/str.h"

namespace {

// The handle keeps its tracker as an untyped pointer. This plain read is for code that holds the
// trackerLock; a look without the lock goes through IsTracked.
ChangeTracker *TrackerOf(DiskHandle handle) {
   return static_cast<ChangeTracker *>(handle->changeTracker);
}

/*
 * Attaches or detaches the handle's tracker, under its trackerLock. The store is atomic so
 * that the I/O path may look without the lock (IsTracked) and pass by an untracked disk.
 */
void SetTracker(DiskHandle handle, ChangeTracker *tracker) {
   // The release store pairs with the acquire load in IsTracked, so a thread that sees the new
   // pointer also sees the tracker's finished set-up.
   std::atomic_ref<void *>(handle->changeTracker).store(tracker, std::memory_order_release);
}

/*
 * Whether a tracker may be attached, read without the lock: a request that finds none is
 * ordered before an attach that runs at the same time, as it could have been under the lock;
 * one that finds one takes the lock and looks again.
 */
bool IsTracked(DiskHandle handle) {
   return std::atomic_ref<void *>(handle->changeTracker).load(std::memory_order_acquire) !=
          nullptr;
}

/* Holds a handle's trackerLock for a scope; a handle without one needs none (no I/O yet). */
class TrackerGuard {
public:
   // The lock pointer is taken from the handle once, so the destructor releases exactly what the
   // constructor acquired.
   explicit TrackerGuard(DiskHandle handle) : mLock(handle->trackerLock) {
      if (mLock != nullptr) {
         MXUser_AcquireExclLock(mLock);
      }
   }
   ~TrackerGuard() {
      if (mLock != nullptr) {
         MXUser_ReleaseExclLock(mLock);
      }
   }
   // A copy would release the same lock a second time.
   TrackerGuard(const TrackerGuard &) = delete;
   TrackerGuard &operator=(const TrackerGuard &) = delete;

private:
   MXUserExclLock *mLock;
};

/* The chain's information, or NULL after the warning of the asking operation. */
DiskChainInfo *GetInfoOrWarn(DiskHandle handle, const char *fn) {
   // On success the caller owns the information and has to give it back through FreeInfo, on its
   // early returns too.
   DiskChain *chain = handle->chain;
   DiskChainInfo *info = nullptr;
   const RuveDodError err = chain->ops->GetInfo(chain, &info);
   if (!RuveDod_IsSuccess(err)) {
      Warning("%s: Failed to get change tracker info: %s.\n", fn, RuveDod_Err2String(err));
      return nullptr;
   }
   return info;
}

// The chain that made the information also frees it. NULL is accepted so that error paths can call
// this without a test of their own.
void FreeInfo(DiskHandle handle, DiskChainInfo *info) {
   if (info != nullptr) {
      handle->chain->ops->FreeInfo(info);
   }
}

// Link 0 is the top link. The result points into info, so it must not be used after FreeInfo.
DiskLinkInfo *TopLink(DiskChainInfo *info) {
   return info != nullptr && info->numLinks > 0 && info->linkInfo != nullptr
             ? info->linkInfo[0]
             : nullptr;
}

/* Records the change-tracking file of a disk in its descriptor, by base name (NULL clears). */
RuveDodError StoreName(DiskHandle handle, const char *ctkPath) {
   // For example "/vol/a/disk-ctk.dod" is stored as "disk-ctk.dod", while a name without a slash
   // is stored whole.
   const char *slash = ctkPath != nullptr ? strrchr(ctkPath, '/') : nullptr;
   const char *name = slash != nullptr ? slash + 1 : ctkPath;
   DiskChain *chain = handle->chain;
   // This operation is optional for a chain; without it the name can be neither set nor cleared.
   if (chain->ops->SetChangeTrackFileName == nullptr) {
      return RUVEDOD_NOTSUPPORTED;
   }
   return chain->ops->SetChangeTrackFileName(chain, 0, name);
}

} // namespace

extern "C" {

// Both branches return an allocated string, which the caller frees with Mem_Free.
char *RuveDodBlockTrackPath(const char *diskPath, const char *ctkName) {
   return diskPath != nullptr ? RuveDodPathRelativeTo(diskPath, ctkName)
                              : Mem_StrdupOrPanic(ctkName);
}

RuveDodError RuveDodBlockTrackResume(DiskHandle handle, const char *path, uint32_t flags,
                                     DiskChainInfo *chainInfo) {
   if (handle == nullptr || handle->changeTracker != nullptr ||
       (flags & RUVEDOD_OPEN_NOIO) != 0) {
      // Having nothing to attach is no error, so an open of an untracked disk carries on.
      return RUVEDOD_SUCCESS;
   }
   DiskLinkInfo *top = TopLink(chainInfo);
   if (top == nullptr || top->changeTrackFileName == nullptr) {
      return RUVEDOD_SUCCESS;
   }
   // The path the caller opened the disk by comes first; the descriptor's own file name serves
   // only when none was given.
   const char *diskPath = path != nullptr ? path : top->descFileName;
   char *ctkPath = RuveDodBlockTrackPath(diskPath, top->changeTrackFileName);
   if ((flags & RUVEDOD_OPEN_NOCHANGETRACK) != 0) {
      /* A read-only open cannot write, and so leaves the file as it is. */
      TrackerGuard guard(handle);
      if ((flags & RUVEDOD_OPEN_RDONLY) == 0 && handle->untrackedCtkPath == nullptr) {
         // The handle takes over the string, and the local pointer is cleared so that the Mem_Free
         // below does not free what the handle now holds. If a path was kept earlier, it stays and
         // the new one is freed.
         handle->untrackedCtkPath = ctkPath;
         ctkPath = nullptr;
      }
      Mem_Free(ctkPath);
      return RUVEDOD_SUCCESS;
   }
   Log(BLOCKTRACK_LOG_PREFIX "Resuming from change tracking info file %s.\n", ctkPath);
   ChangeTracker *tracker = nullptr;
   // The file is opened before the lock is taken; the lock covers only the attaching. On failure
   // the handle gets no tracker and the caller gets the translated error.
   const uint32_t err = ChangeTracker_Resume(ctkPath, diskPath, flags, top->capacity, &tracker);
   if (err != CTK_OK) {
      Log(BLOCKTRACK_LOG_PREFIX "Could not open change tracker %s: %s.\n", ctkPath,
          ChangeTracker_ErrorText(err));
   } else {
      TrackerGuard guard(handle);
      SetTracker(handle, tracker);
   }
   Mem_Free(ctkPath);
   return RuveDod_MakeErrorFromChangeTracker(err);
}

RuveDodError RuveDodBlockTrackStop(DiskHandle handle, uint32_t mode) {
   if (handle == nullptr || mode == RUVEDOD_BLOCKTRACK_NONE) {
      return RUVEDOD_SUCCESS;
   }
   uint32_t ctkErr = CTK_OK;
   RuveDodError descErr = RUVEDOD_SUCCESS;
   if (mode == RUVEDOD_BLOCKTRACK_SUSPEND) {
      TrackerGuard guard(handle);
      // Closing and detaching share one lock scope, so a write completion finds either the open
      // tracker or none, never a closed one. The pointer is cleared even when the close reports an
      // error.
      ctkErr = ChangeTracker_Close(TrackerOf(handle));
      SetTracker(handle, nullptr);
   } else {
      // The path is fetched before the guard below because RuveDod_BlockTrackFileName takes the
      // same trackerLock itself.
      char *path = RuveDod_BlockTrackFileName(handle);
      bool tracked = path != nullptr;
      {
         TrackerGuard guard(handle);
         // A tracker without a file yields no path, so an attached tracker also counts as tracked.
         tracked = tracked || handle->changeTracker != nullptr;
         // The path is passed along with the tracker because a disk may be named as tracked in its
         // descriptor while no tracker is attached.
         ctkErr = ChangeTracker_Unlink(TrackerOf(handle), path);
         SetTracker(handle, nullptr);
         /* No file is left for untracked writes to vouch for. */
         Mem_Free(handle->untrackedCtkPath);
         // With the pointer cleared, RuveDodBlockTrackBeforeUntrackedWrite returns at once and the
         // freed string is not used again.
         handle->untrackedCtkPath = nullptr;
      }
      Mem_Free(path);
      /* An untracked disk has no name to clear, and its descriptor is left as it is. */
      if (ctkErr == CTK_OK && tracked) {
         // The name is cleared only after the file was deleted without error; a failed deletion
         // leaves the descriptor still naming it.
         descErr = StoreName(handle, nullptr);
         if (!RuveDod_IsSuccess(descErr)) {
            Log(BLOCKTRACK_LOG_PREFIX "Warning: Could not update disk descriptor.");
         }
      }
   }
   if (ctkErr != CTK_OK) {
      Log(BLOCKTRACK_LOG_PREFIX "Warning: could not %s change tracking info: %s (%d).\n",
          mode == RUVEDOD_BLOCKTRACK_SUSPEND ? "suspend" : "stop",
          ChangeTracker_ErrorText(ctkErr), ctkErr);
   }
   // A descriptor error can arise only when the tracker step succeeded, so returning it first
   // never hides a tracker error.
   if (!RuveDod_IsSuccess(descErr)) {
      return descErr;
   }
   return RuveDod_MakeErrorFromChangeTracker(ctkErr);
}

RuveDodError RuveDodBlockTrackPreChildCreate(DiskHandle parent, RuveDodCreateParam *param) {
   if (param == nullptr) {
      return RUVEDOD_INVAL;
   }
   // An untracked parent lets any create type pass. So does a NULL parent, for which
   // RuveDod_BlockTrackIsActive logs and answers false.
   if (RuveDod_BlockTrackIsActive(parent) &&
       !RuveDodCreateTypeIsChangeTrackingSupported(param->createType)) {
      Log(BLOCKTRACK_LOG_PREFIX "Change tracking not supported for disk type %d\n",
          param->createType);
      return RUVEDOD_INVAL;
   }
   return RUVEDOD_SUCCESS;
}

RuveDodError RuveDodBlockTrackPostChildCreate(DiskHandle source, const char *newDiskPath,
                                              DiskHandle newHandle) {
   if (source == nullptr || newHandle == nullptr || newDiskPath == nullptr) {
      return RUVEDOD_INVAL;
   }
   // The first 0 keeps the source's capacity; the second means that a later failure does not
   // delete the new tracker and its file.
   return RuveDodBlockTrackCloneInto(source, newDiskPath, newHandle, 0, 0);
}

RuveDodError RuveDodBlockTrackCloneInto(DiskHandle source, const char *newDiskPath,
                                        DiskHandle newHandle, uint64_t newCapacity,
                                        uint8_t discardOnFailure) {
   if (source == nullptr || newHandle == nullptr || newDiskPath == nullptr) {
      return RUVEDOD_INVAL;
   }
   ChangeTracker *created = nullptr;
   uint32_t err = CTK_OK;
   bool cloned = false;
   {
      TrackerGuard guard(source);
      if (TrackerOf(source) != nullptr) {
         err = ChangeTracker_Clone(TrackerOf(source), newDiskPath, &created);
         // This is set whatever the clone returned, so a failed clone of an open tracker is
         // reported and not tried again from the file.
         cloned = true;
      }
   }
   if (!cloned) {
      // The source's lock has been dropped by now, which this call needs since it takes that lock
      // itself.
      char *path = RuveDod_BlockTrackFileName(source);
      if (path == nullptr) {
         return RUVEDOD_SUCCESS;
      }
      DiskChain *chain = source->chain;
      DiskChainInfo *info = nullptr;
      const RuveDodError infoErr = chain->ops->GetInfo(chain, &info);
      if (!RuveDod_IsSuccess(infoErr) || TopLink(info) == nullptr) {
         Mem_Free(path);
         FreeInfo(source, info);
         // When the information was obtained but holds no top link, the error is INVAL; otherwise
         // the chain's own error is passed on.
         return RuveDod_IsSuccess(infoErr) ? RUVEDOD_INVAL : infoErr;
      }
      // The capacity is read out of info, so info is freed only after this call.
      err = ChangeTracker_CloneFile(path, TopLink(info)->capacity, 0, newDiskPath, &created);
      Mem_Free(path);
      FreeInfo(source, info);
   }
   // A clone with capacity 1000 is resized for a newCapacity of 2000, and left alone for 0 or
   // 1000. No lock is held, as the new tracker is not yet attached to a handle.
   if (err == CTK_OK && newCapacity != 0 && created->capacity != newCapacity) {
      err = ChangeTracker_Resize(created, newCapacity);
   }
   if (err != CTK_OK) {
      if (created != nullptr && discardOnFailure) {
         (void)ChangeTracker_Unlink(created, nullptr);
      }
      return RuveDod_MakeErrorFromChangeTracker(err);
   }
   {
      TrackerGuard guard(newHandle);
      (void)ChangeTracker_Close(TrackerOf(newHandle));
      // Any tracker that newHandle carried has just been closed under the same lock. From here on
      // the handle owns the new one.
      SetTracker(newHandle, created);
   }
   const RuveDodError stored = StoreName(newHandle, created->path);
   if (!RuveDod_IsSuccess(stored) && discardOnFailure) {
      // The tracker is already attached at this point, so it is deleted and detached under the
      // lock, out of reach of I/O on newHandle.
      TrackerGuard guard(newHandle);
      (void)ChangeTracker_Unlink(TrackerOf(newHandle), nullptr);
      SetTracker(newHandle, nullptr);
   }
   return stored;
}

char *RuveDod_BlockTrackFileName(DiskHandle handle) {
   static const char fn[] = "RuveDod_BlockTrackFileName";
   if (handle == nullptr) {
      Log(BLOCKTRACK_LOG_PREFIX "%s provided invalid diskHandle.\n", fn);
      return nullptr;
   }
   {
      TrackerGuard guard(handle);
      ChangeTracker *tracker = TrackerOf(handle);
      if (tracker != nullptr) {
         // An attached tracker settles the answer without a look at the descriptor: a copy of its
         // path, or NULL when it has no file. The caller frees the copy.
         return tracker->path != nullptr ? Mem_StrdupOrPanic(tracker->path) : nullptr;
      }
   }
   DiskChainInfo *info = GetInfoOrWarn(handle, fn);
   if (info == nullptr) {
      return nullptr;
   }
   DiskLinkInfo *top = TopLink(info);
   char *result = nullptr;
   if (top == nullptr) {
      Warning(" %s linkInfo is NULL.\n", fn);
   } else if (top->changeTrackFileName != nullptr && top->changeTrackFileName[0] == '/') {
      // An absolute name is returned as it stands, without the descriptor's directory.
      result = Mem_StrdupOrPanic(top->changeTrackFileName);
   } else if (top->changeTrackFileName != nullptr && top->descFileName != nullptr) {
      // A relative name is placed in the descriptor's directory: "/vol/a/disk.dod" with
      // "disk-ctk.dod" gives "/vol/a/disk-ctk.dod". If no full path can be had, the descriptor's
      // name is split as it is.
      char *full = File_FullPath(top->descFileName);
      char *volume = nullptr;
      char *directory = nullptr;
      File_SplitVolumeDirName(full != nullptr ? full : top->descFileName, &volume, &directory,
                              nullptr);
      // The format puts no separator between directory and name, so the directory part has to end
      // with one.
      result = Str_AllocPrintfOrPanic(nullptr, "%s%s%s", volume, directory,
                                      top->changeTrackFileName);
      Mem_Free(volume);
      Mem_Free(directory);
      Mem_Free(full);
   }
   FreeInfo(handle, info);
   return result;
}

bool RuveDod_BlockTrackIsActive(DiskHandle handle) {
   static const char fn[] = "RuveDod_BlockTrackIsActive";
   if (handle == nullptr) {
      Log(BLOCKTRACK_LOG_PREFIX "%s called on invalid disk handle.\n", fn);
      return false;
   }
   {
      TrackerGuard guard(handle);
      // An attached tracker is enough, even one without a file; the descriptor is asked only when
      // there is none.
      if (handle->changeTracker != nullptr) {
         return true;
      }
   }
   DiskChainInfo *info = GetInfoOrWarn(handle, fn);
   if (info == nullptr) {
      return false;
   }
   DiskLinkInfo *top = TopLink(info);
   // The answer is worked out before FreeInfo, because top points into info.
   const bool active = top != nullptr && top->changeTrackFileName != nullptr;
   FreeInfo(handle, info);
   return active;
}

RuveDodError RuveDod_BlockTrackRdmClone(const char *srcChangeTrackPath, DiskHandle handle) {
   static const char fn[] = "RuveDod_BlockTrackRdmClone";
   if (srcChangeTrackPath == nullptr || handle == nullptr) {
      return RUVEDOD_INVAL;
   }
   DiskChain *chain = handle->chain;
   DiskChainInfo *info = nullptr;
   RuveDodError err = chain->ops->GetInfo(chain, &info);
   if (!RuveDod_IsSuccess(err)) {
      return err;
   }
   DiskLinkInfo *top = TopLink(info);
   // The copy's name is derived from the top descriptor's file name, not from the source's;
   // without a top link there is none and the call ends with INVAL.
   char *dest = top != nullptr ? ChangeTracker_FileName(top->descFileName) : nullptr;
   if (dest == nullptr) {
      err = RUVEDOD_INVAL;
   } else if (!File_Copy(srcChangeTrackPath, dest, true)) {
      Log(BLOCKTRACK_LOG_PREFIX "%s: Failed to copy change tracking info from %s to %s.\n", fn,
          srcChangeTrackPath, dest);
      err = RUVEDOD_INVAL;
   } else {
      ChangeTracker *tracker = nullptr;
      // Tracking continues on the copy, with the flags the handle already has and the capacity of
      // its top link.
      const uint32_t ctkErr = ChangeTracker_Resume(dest, top->descFileName, handle->flags,
                                                   top->capacity, &tracker);
      if (ctkErr != CTK_OK) {
         Log(BLOCKTRACK_LOG_PREFIX "%s: Failed to resume change tracker from %s.\n", fn, dest);
         err = RuveDod_MakeErrorFromChangeTracker(ctkErr);
      } else {
         {
            // The swap waits until the new tracker has been resumed, so a failed resume leaves the
            // handle's present tracker attached.
            TrackerGuard guard(handle);
            (void)ChangeTracker_Close(TrackerOf(handle));
            SetTracker(handle, tracker);
         }
         /* Without the name the next open would not resume tracking: that is a failure. */
         err = StoreName(handle, dest);
      }
   }
   Mem_Free(dest);
   FreeInfo(handle, info);
   return err;
}

RuveDodError RuveDod_BlockTrackSetFileName(DiskHandle handle) {
   static const char fn[] = "RuveDod_BlockTrackSetFileName";
   if (handle == nullptr) {
      return RUVEDOD_INVAL;
   }
   DiskChain *chain = handle->chain;
   DiskChainInfo *info = nullptr;
   RuveDodError err = chain->ops->GetInfo(chain, &info);
   if (!RuveDod_IsSuccess(err)) {
      return err;
   }
   DiskLinkInfo *top = TopLink(info);
   char *name = top != nullptr ? ChangeTracker_FileName(top->descFileName) : nullptr;
   // Only the name is recorded here, cut to its base name by StoreName; no file is made and no
   // tracker attached.
   err = name != nullptr ? StoreName(handle, name) : RUVEDOD_INVAL;
   if (!RuveDod_IsSuccess(err)) {
      Log(BLOCKTRACK_LOG_PREFIX "%s: Failed to set change block tracking file name : %s (%d).\n",
          fn, RuveDod_Err2String(err), err);
   }
   Mem_Free(name);
   FreeInfo(handle, info);
   return err;
}

RuveDodError RuveDodBlockTrackBeforeUntrackedWrite(DiskHandle handle) {
   // The lock is held across the marking, so a second write arriving meanwhile waits until the
   // file is marked.
   TrackerGuard guard(handle);
   /* A tracker attached since the open (a clone's set-up) sees the writes itself. */
   if (handle->untrackedCtkPath == nullptr || handle->changeTracker != nullptr) {
      return RUVEDOD_SUCCESS;
   }
   // The path is forgotten only after the mark succeeded. A failure keeps it, so the next write
   // tries again; after a success later writes return at the test above.
   const uint32_t err = ChangeTracker_MarkUnclean(handle->untrackedCtkPath);
   if (err != CTK_OK) {
      return RuveDod_MakeErrorFromChangeTracker(err);
   }
   Mem_Free(handle->untrackedCtkPath);
   handle->untrackedCtkPath = nullptr;
   return RUVEDOD_SUCCESS;
}

void RuveDodBlockTrackMarkWrite(DiskHandle handle, uint64_t startSector, uint64_t numSectors) {
   if (!IsTracked(handle)) {
      return;
   }
   TrackerGuard guard(handle);
   // The look without the lock may be out of date: a suspend or stop can detach the tracker before
   // the lock is won, so the pointer is tested again.
   if (handle->changeTracker != nullptr) {
      (void)ChangeTracker_SetChanged(TrackerOf(handle), startSector, numSectors);
   }
}

void RuveDodBlockTrackTick(DiskHandle handle) {
   if (!IsTracked(handle)) {
      return;
   }
   TrackerGuard guard(handle);
   // As in RuveDodBlockTrackMarkWrite, the tracker may have gone between the first look and the
   // lock.
   if (handle->changeTracker != nullptr) {
      (void)ChangeTracker_Tick(TrackerOf(handle), false);
   }
}

} // extern "C"
