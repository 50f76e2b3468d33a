/*
 * The clone itself: the checks of the source and the parameter block, the destination's
 * creation (a whole disk, a child of a given parent, or a sibling of the source), its open,
 * metadata and hints, and the chain copy that fills it. A destination that was created is
 * deleted again when a later step fails.
 */
#include "ruvedod/ops/ruveDodClone.h"

#include <condition_variable>
#include <cstring>
#include <mutex>

#include "base/log.h"
#include "base/utilMem.h"
#include "objlib/objLib.h"
#include "ruvedod/link/chain.h"
#include "ruvedod/link/chainCopy.h"
#include "ruvedod/tracking/ruveDodBlockTrack.h"
#include "ruvedod/ops/ruveDodChild.h"
#include "ruvedod/base/ruveDodCreate.h"
#include "ruvedod/ops/ruveDodDigest.h"
#include "ruvedod/ops/ruveDodIOFilter.h"
#include "ruvedod/base/ruveDodIORecord.h"
#include "ruvedod/ops/ruveDodInfo.h"
#include "ruvedod/ops/ruveDodInt.h"
#include "ruvedod/base/ruveDodKeyCache.h"
#include "ruvedod/ops/ruveDodMisc.h"
#include "ruvedod/base/ruveDodSize.h"
#include "ruvedod/base/ruveDodState.h"
#include "unicode/unicodeTypes.h"

// Copies a disk chain into a newly created destination, either as a whole disk or as a child.
// RuveDod_Clone and RuveDod_CloneChild settle the encoding, key ring and mode, and
// RuveDodCloneGrow sizes the progress total and handles the digest before RuveDodCloneGrowInt does
// the work. That method runs its steps on one shared err: a failure skips the main steps left and
// falls into a common cleanup. One CloneProgress serves both creation and copy, so the caller sees
// a single run of progress. An asynchronous copy reports through CopyEnd, which holds the clone's
// thread until then.
#define CLONE_LOG_PREFIX "RUVEDOD-LIB_CLONE   : "

namespace {

/* Performance hints of a clone: the destination while it is set up, both during the copy,
 * the source afterwards and the destination's chain directly. */
enum : uint32_t {
   HINT_NONE = 0,
   HINT_CLONE_DESTINATION = 1,
   HINT_DEFAULT = 2,
   HINT_SEQUENTIAL_COPY = 3,
   HINT_CHAIN_CLONE = 5,
};

/* Keys a child clone takes from its source; the first three stay with the destination when
 * it has them. */
const char *const kChildCloneKeys[] = {
   "grain", "logicalSectorSize", "physicalSectorSize", "longContentID", "toolsVersion",
   "KMFilters", "fcd.snap.Id", "fcd.snap.CreateTime", "fcd.snap.Desc",
};
// Counts from the front of kChildCloneKeys. A key inserted before physicalSectorSize would push
// that one to index 3 and make it overwrite the destination's value, so the kept keys must stay
// together at the front.
const size_t kDestinationKeptKeys = 3;

/* The end of the chain copy, waited for on the clone's thread. */
struct CopyEnd {
   std::mutex lock;
   std::condition_variable cv;
   bool done = false;
   RuveDodError result = RUVEDOD_SUCCESS;

   // The notify happens under the lock because end lives on the waiting thread's stack: Wait
   // cannot return, and the object cannot go away, until guard lets go of the mutex.
   static void Done(void *data, RuveDodError err)
   {
      CopyEnd *end = static_cast<CopyEnd *>(data);
      std::lock_guard<std::mutex> guard(end->lock);
      end->result = err;
      end->done = true;
      end->cv.notify_all();
   }
   RuveDodError Wait()
   {
      std::unique_lock<std::mutex> guard(lock);
      // The predicate covers an end that came before the wait began as well as spurious wakeups.
      cv.wait(guard, [this] { return done; });
      return result;
   }
};

uint32_t CountLinks(DiskHandle handle)
{
   uint32_t count = 0;
   for (const DiskLinkNode *node = handle->chain->links; node != nullptr; node = node->next) {
      count++;
   }
   return count;
}

// Zero stands for no usable capacity: the request failed, or the flag came back cleared. The
// callers fall back to the source's capacity then.
uint64_t ParamCapacity(RuveDodCreateParam *p)
{
   RuveDodCreateParamGetSet request = {};
   request.flags = RUVEDOD_PARAM_GET_CAPACITY;
   if (RuveDodCreateParamGetOrSet(p, &request) != RUVEDOD_SUCCESS ||
       (request.flags & RUVEDOD_PARAM_GET_CAPACITY) == 0) {
      return 0;
   }
   return request.capacity;
}

const char *ParamFileName(RuveDodCreateParam *p)
{
   RuveDodCreateParamGetSet request = {};
   request.flags = RUVEDOD_PARAM_GET_FILENAME;
   if (RuveDodCreateParamGetOrSet(p, &request) != RUVEDOD_SUCCESS) {
      return nullptr;
   }
   return request.fileName;
}

/* The capacity of a custom parameter block: the sum of its extents. */
uint64_t CustomCapacity(const RuveDodCreateParam *p)
{
   uint64_t sectors = 0;
   for (int32_t i = 0; p->u.custom.extents != nullptr && i < p->u.custom.numExtents; i++) {
      sectors += p->u.custom.extents[i].length;
   }
   return sectors;
}

/* The capacity rules of step 6; INVAL with its line for a custom block of another size. */
RuveDodError SetCapacity(RuveDodCreateParam *p, uint64_t srcCapacity, uint8_t keepCapacity)
{
   // Custom extents fix the size, so their total must equal the source's exactly, whatever
   // keepCapacity says: a source of 4096 sectors takes extents of 1024 and 3072 but not two of
   // 4096.
   if (p->createType == RUVEDOD_CREATE_CUSTOM) {
      if (CustomCapacity(p) != srcCapacity) {
         Log(CLONE_LOG_PREFIX "The total capacity of your disk is different than the source.\n");
         return RUVEDOD_INVAL;
      }
      return RUVEDOD_SUCCESS;
   }
   // keepCapacity has an effect only if the block has a capacity. With a source of 2048 sectors
   // and a block of 4096, the block stays at 4096 when it is set and becomes 2048 when it is not.
   if (!keepCapacity || ParamCapacity(p) == 0) {
      RuveDodCreateParamGetSet request = {};
      request.flags = RUVEDOD_PARAM_SET_CAPACITY;
      request.capacity = srcCapacity;
      (void)RuveDodCreateParamGetOrSet(p, &request);
   }
   // This runs before RuveDodCloneGrowInt fills in missing object parameters, so a native block
   // that came without them has the zeroed type changed too. Object types 2 and 3 keep it.
   if (RuveDodCreateTypeIsNative(p->createType) &&
       p->u.native.allocType == RUVEDOD_ALLOC_ZEROED_SCRUBBED &&
       (p->objExtParams == nullptr ||
        (p->objExtParams->type != 2 && p->objExtParams->type != 3))) {
      p->u.native.allocType = RUVEDOD_ALLOC_SCRUBBED;
   }
   return RUVEDOD_SUCCESS;
}

/* Step 15 of a child clone: the listed keys the source has. */
RuveDodError CopyChildKeys(DiskHandle src, DiskHandle dst)
{
   for (size_t i = 0; i < sizeof kChildCloneKeys / sizeof kChildCloneKeys[0]; i++) {
      const char *key = kChildCloneKeys[i];
      if (i < kDestinationKeptKeys) {
         char *present = nullptr;
         const RuveDodError got = RuveDodDBGet(dst, key, 0, &present);
         const bool kept = got == RUVEDOD_SUCCESS && present != nullptr;
         Mem_Free(present);
         if (kept) {
            continue;
         }
      }
      char *value = nullptr;
      RuveDodError err = RuveDodDBGet(src, key, 0, &value);
      // A read that succeeds with a null value is passed over. A read that fails ends the loop
      // with its error and leaves the keys copied so far in place.
      if (err == RUVEDOD_SUCCESS && value != nullptr) {
         err = RuveDodDBSet(dst, key, value, 0, 0);
      }
      Mem_Free(value);
      if (err != RUVEDOD_SUCCESS) {
         return err;
      }
   }
   return RUVEDOD_SUCCESS;
}

/* Step 10 with a parent path: the destination as a new child of that parent. */
RuveDodError CreateUnderParent(const char *parentPath, RuveDodCreateParam *p,
                               const char *policy, const char *spifSpecList,
                               KeySafeUserRing *keyRing, CloneProgress *progress)
{
   static const char fn[] = "RuveDodCloneGrowInt";
   DiskHandle parent = nullptr;
   RuveDodError err =
      RuveDod_Open(parentPath, RUVEDOD_OPEN_NOIO | RUVEDOD_OPEN_RDONLY, keyRing, &parent);
   if (err != RUVEDOD_SUCCESS) {
      return err;
   }
   // From here on the parent is open and has to be closed on every path, which is why errors set
   // err and fall through instead of returning.
   uint8_t isDigest = 0;
   err = RuveDodIsDigest(parent, &isDigest);
   if (err != RUVEDOD_SUCCESS) {
      Log(CLONE_LOG_PREFIX "%s: Failed to query if the disk %s is a digest disk %s.\n", fn,
          parentPath, RuveDod_Err2String(err));
   }
   // The child cannot bring a filter setup of its own, so a policy or filter list is accepted only
   // if it matches the parent's. A digest parent is exempt, and so is a clone that names neither.
   if (err == RUVEDOD_SUCCESS && (policy != nullptr || spifSpecList != nullptr) && !isDigest) {
      char *copy = nullptr;
      uint8_t matched = 0;
      const RuveDodError match = RuveDod_MatchFilterConfigWithHandle(
         parent, spifSpecList != nullptr ? spifSpecList : "", policy, &copy, nullptr, &matched);
      Mem_Free(copy);
      if (match != RUVEDOD_SUCCESS || !matched) {
         Log(CLONE_LOG_PREFIX "%s: IO filter policy %s spifSpecList %s cannot be changed for "
                              "cloned child %s.\n",
             fn, policy != nullptr ? policy : "", spifSpecList != nullptr ? spifSpecList : "",
             ParamFileName(p));
         err = RUVEDOD_INVAL;
      }
   }
   if (err == RUVEDOD_SUCCESS) {
      const uint32_t flags = p->createFlags;
      p->createFlags |= RUVEDOD_CREATE_FLAG_SKIP_POST_PROCESS | RUVEDOD_CREATE_FLAG_NO_DIGEST;
      err = RuveDod_CreateChild(parent, p, RuveDodCloneProgress, progress);
      if (err != RUVEDOD_SUCCESS) {
         Log(CLONE_LOG_PREFIX ":%s: Fail to create child without digest for file %s status %s "
                              "%d\n",
             fn, ParamFileName(p), RuveDod_Err2String(err), err);
      }
      // RUVEDOD_CREATE_FLAG_NO_DIGEST goes away again unless the caller had set it. The skip of
      // the post-processing stays on in p, as it does on the other two creation paths.
      p->createFlags = flags | RUVEDOD_CREATE_FLAG_SKIP_POST_PROCESS;
   }
   (void)RuveDod_Close(parent);
   return err;
}

/*
 * Step 11: the destination. It is written through the page cache and synced once the copy is
 * over, which lets the kernel write behind the copy; a caller that opened the source unbuffered
 * gets an unbuffered destination too, when its files allow it.
 */
RuveDodError OpenDestination(const char *fileName, uint8_t wholeDisk, bool direct,
                             KeySafeUserRing *keyRing, DiskHandle *dst, RuveDodInfo **info)
{
   uint32_t flags = RUVEDOD_OPEN_LOCK | RUVEDOD_OPEN_NOCIDUPDATE;
   if (!wholeDisk) {
      flags |= RUVEDOD_OPEN_PARENT;
   }
   // The start value is a failure so that the buffered open below runs both when direct is false
   // and when the unbuffered open failed.
   RuveDodError err = RUVEDOD_INVAL;
   if (direct) {
      err = RuveDodOpenInt(fileName, 0, 1, flags | RUVEDOD_OPEN_DIRECT, keyRing, dst, info,
                           nullptr);
   }
   if (err != RUVEDOD_SUCCESS) {
      err = RuveDodOpenInt(fileName, 0, 1, flags, keyRing, dst, info, nullptr);
   }
   return err;
}

/*
 * Whether a new whole-disk destination reads as zeros wherever nothing is written to it, so
 * that the copy may leave the source's holes and zero runs out. A preallocated flat disk is
 * fully written, as its create type promises, and custom extents may name old files.
 */
bool DestinationReadsZeros(const RuveDodCreateParam *p, uint8_t wholeDisk)
{
   // A child is ruled out first: where it holds nothing, reads go to its parent, so a zero run
   // left out of the copy would show the parent's data.
   return wholeDisk && (RuveDodCreateTypeIsHostedSparse(p->createType) ||
                        (p->createType == RUVEDOD_CREATE_FLAT_SINGLE &&
                         p->u.flat.allocateType == RUVEDOD_ALLOC_ON_DEMAND));
}

/*
 * Step 17: the chain copy and its end, run on this thread once the copy's I/O is over. A
 * buffered destination is synced before the copy counts as done.
 */
RuveDodError CopyChains(DiskHandle src, DiskHandle dst, uint32_t srcCID, CloneProgress *progress,
                        uint8_t wholeDisk, bool dstZeroed)
{
   DiskChain *from = src->chain;
   CopyEnd end;
   const uint8_t copyFlags =
      (wholeDisk ? DISKCHAIN_COPY_WHOLE_DISK : 0u) | (dstZeroed ? DISKCHAIN_COPY_DEST_ZEROED : 0u);
   // end is on this stack frame, so after RUVEDOD_ASYNC the function has to stay until Done has
   // run. Another return is taken as final and Done is not waited for.
   RuveDodError result = from->ops->CloneChain(from, dst->chain, RuveDodCloneProgress, progress,
                                               CopyEnd::Done, &end, copyFlags);
   if (result == RUVEDOD_ASYNC) {
      result = end.Wait();
      RuveDodWaitIO(src);
      RuveDodWaitIO(dst);
   }
   if (result == RUVEDOD_SUCCESS && (dst->flags & RUVEDOD_OPEN_DIRECT) == 0) {
      result = RuveDod_Sync(dst, nullptr);
   }
   // Called after a failed copy or sync as well, with that result and the content ID that the
   // source had before the copy.
   return RuveDodCloneDone(src, dst, srcCID, result, nullptr, nullptr);
}

} // namespace

extern "C" {

// keepCapacity lets the block's capacity win over the source's; wholeDisk picks between a full
// copy and a child, and parentPath counts only for a child. On return p may have other create
// flags and another capacity, but object or crypto parameters that were added during the clone are
// taken out again.
RuveDodError RuveDodCloneGrowInt(DiskHandle src, const char *parentPath, RuveDodCreateParam *p,
                                 CloneProgress *progress, KeySafeUserRing *keyRing,
                                 uint8_t keepCapacity, uint8_t wholeDisk, uint8_t encodingFlag,
                                 uint32_t encoding)
{
   static const char fn[] = "RuveDodCloneGrowInt";
   RuveDodDumpCreateParam(p, wholeDisk ? 0 : 1);
   if (!RuveDod_IsValidHandle(src) || p == nullptr) {
      Log(CLONE_LOG_PREFIX "Invalid handle\n");
      return RUVEDOD_INVAL;
   }
   if (p->createType < RUVEDOD_CREATE_CUSTOM || p->createType > RUVEDOD_CREATE_TYPE_LAST) {
      Log(CLONE_LOG_PREFIX "Invalid type (%d)\n", static_cast<int32_t>(p->createType));
      return RUVEDOD_INVAL;
   }
   // Remembered so that the cleanup can tell the caller's crypto parameters from ones added to p
   // during the clone, which are freed here.
   RuveDodCryptoCreateParam *const callerCrypto = p->cryptoParam;
   char *policy = p->objExtParams != nullptr ? Mem_StrdupOrPanic(p->objExtParams->policy) : nullptr;
   char *spifSpecList = Mem_StrdupOrPanic(p->spifSpecList);
   Log_Level(1544,
             CLONE_LOG_PREFIX "%s: Same IO filter config: %d crypto param set: %d encrypt data: "
                              "%d can change config %d.\n",
             fn, 1, callerCrypto != nullptr, callerCrypto != nullptr && callerCrypto->encrypt, 1);

   RuveDodError err = RUVEDOD_SUCCESS;
   // True says that filters were attached at the start, not that the detach worked, so the cleanup
   // attaches them again after a failed detach too.
   const bool filtersDetached = RuveDodVDFMFiltersAttached(src);
   if (filtersDetached) {
      err = RuveDod_VDFMFilterDetachAll(src, 0);
      if (err != RUVEDOD_SUCCESS) {
         Log(CLONE_LOG_PREFIX "%s: RuveDod_VDFMFilterDetachAll failed: %s (0x%x).\n", fn,
             RuveDod_Err2String(err), err);
      }
   }
   RuveDodInfo *srcInfo = nullptr;
   DiskChainInfo *chainInfo = nullptr;
   ObjLibExtParams *madeParams = nullptr;
   DiskHandle dst = nullptr;
   RuveDodInfo *dstInfo = nullptr;
   bool created = false;
   char *fileName = nullptr;
   if (err == RUVEDOD_SUCCESS) {
      err = RuveDodGetInfoInt(src, &srcInfo, 0, 0, &chainInfo);
      // A sibling shares the source's parent, so the source must show one: more than one link in
      // its chain, or a native parent hint. A chain that is not complete is refused next, for
      // whole disks as well.
      if (err == RUVEDOD_SUCCESS && !wholeDisk && srcInfo->numLinks == 1 &&
          srcInfo->nativeParentHint == nullptr) {
         Log(CLONE_LOG_PREFIX "Cannot create a sibling for a child link in a single-link "
                              "chain.\n");
         err = RUVEDOD_INVAL;
      } else if (err == RUVEDOD_SUCCESS && !chainInfo->fullChain) {
         err = RUVEDOD_PARTIALCHAIN;
      }
      if (err == RUVEDOD_SUCCESS &&
          (p->adapterType < RUVEDOD_ADAPTER_IDE || p->adapterType > RUVEDOD_ADAPTER_NONE)) {
         err = RuveDodGetAdapterType(src, p);
         if (err != RUVEDOD_SUCCESS) {
            Log(CLONE_LOG_PREFIX "Invalid adapter type\n");
            err = RUVEDOD_INVAL;
         }
      }
      if (err == RUVEDOD_SUCCESS) {
         err = SetCapacity(p, srcInfo->capacity, keepCapacity);
      }
      if (err == RUVEDOD_SUCCESS && RuveDod_BlockTrackIsActive(src) &&
          !RuveDodCreateTypeIsChangeTrackingSupported(p->createType)) {
         Log(CLONE_LOG_PREFIX "Change tracking not supported for disk type %d\n",
             static_cast<int32_t>(p->createType));
         err = RUVEDOD_INVAL;
      }
      if (err == RUVEDOD_SUCCESS && p->objExtParams == nullptr) {
         err = RuveDodCloneObjExtParams(srcInfo, srcInfo->linkNames[0], ParamFileName(p),
                                        p->createType, -1, nullptr, p->createFlags, &madeParams);
         if (err != RUVEDOD_SUCCESS) {
            Log(CLONE_LOG_PREFIX "%s Failed to clone object params: %s %d.\n", fn,
                RuveDod_Err2String(err), err);
         }
         // Assigned after a failure too. The cleanup goes by madeParams but frees through p, which
         // leaves the caller's block without object parameters, as it came.
         p->objExtParams = madeParams;
      }
      fileName = Mem_StrdupOrPanic(ParamFileName(p));
      if (err == RUVEDOD_SUCCESS && fileName == nullptr) {
         err = RUVEDOD_INVAL;
      }
      if (err == RUVEDOD_SUCCESS && wholeDisk && RuveDodCreateTypeIsNative(p->createType)) {
         const RuveDodError native = RuveDodCreateNativeClone(src, p, progress);
         if (native == RUVEDOD_CANCELLED) {
            err = native;
         } else {
            Log(CLONE_LOG_PREFIX "Failed to clone disk using Object Cloning\n");
         }
      }
      if (err == RUVEDOD_SUCCESS) {
         // inCreate is set just for the creation, so progress calls made here can be told from
         // those of the copy, which go through the same RuveDodCloneProgress.
         progress->inCreate = 1;
         if (wholeDisk) {
            p->createFlags |= RUVEDOD_CREATE_FLAG_SKIP_POST_PROCESS;
            err = RuveDodCreateInt(p, 1, encodingFlag, encoding, RuveDodCloneProgress, progress);
         } else if (parentPath != nullptr) {
            err = CreateUnderParent(parentPath, p, policy, spifSpecList, keyRing, progress);
         } else {
            p->createFlags |= RUVEDOD_CREATE_FLAG_SKIP_POST_PROCESS;
            err = RuveDodCreateSiblingInt(src, p, RuveDodCloneProgress, progress, 0);
         }
         progress->inCreate = 0;
         // True only after a successful creation. A creation that failed because the name was
         // taken must not lead to the unlink below, which would delete the disk that was already
         // there.
         created = err == RUVEDOD_SUCCESS;
      }
      if (err == RUVEDOD_SUCCESS) {
         err = OpenDestination(fileName, wholeDisk, (src->flags & RUVEDOD_OPEN_DIRECT) != 0,
                               keyRing, &dst, &dstInfo);
      }
      // With keepCapacity the block may ask for less than the source has: 2048 sectors for a
      // source of 4096 end here with RUVEDOD_RAWTOOSMALL. A larger destination passes.
      if (err == RUVEDOD_SUCCESS && dstInfo->capacity < srcInfo->capacity) {
         Log(CLONE_LOG_PREFIX "The destination disk isn't large enough: %I64u < %I64u\n",
             dstInfo->capacity, srcInfo->capacity);
         err = RUVEDOD_RAWTOOSMALL;
      }
      if (err == RUVEDOD_SUCCESS && keyRing != nullptr && srcInfo->descriptorEncrypted) {
         err = RuveDod_ReencryptDescriptor(dst, keyRing);
      }
      if (err == RUVEDOD_SUCCESS) {
         (void)RuveDod_SetPerformanceHint(dst, HINT_CLONE_DESTINATION);
         DiskChain *chain = dst->chain;
         if (chain->ops->SetPerformanceHint != nullptr) {
            (void)chain->ops->SetPerformanceHint(chain, HINT_CHAIN_CLONE);
         }
         if (wholeDisk) {
            err = RuveDodDBCopy(src, dst, 0, 0);
            if (err == RUVEDOD_SUCCESS) {
               // Set after the source's metadata is copied, so that a deletable entry brought over
               // from the source does not win.
               err = RuveDodDBSet(dst, "deletable", "true", 0, 0);
            }
         } else {
            err = CopyChildKeys(src, dst);
         }
      }
      if (err == RUVEDOD_SUCCESS) {
         err = RuveDodDigestSetDDBEntries(src, dst, p);
         if (err != RUVEDOD_SUCCESS) {
            Log(CLONE_LOG_PREFIX "Cannot create digest metadata on destination: %s (%d)\n",
                RuveDod_Err2String(err), err);
         }
      }
      if (err == RUVEDOD_SUCCESS) {
         (void)RuveDod_SetPerformanceHint(src, HINT_SEQUENTIAL_COPY);
         (void)RuveDod_SetPerformanceHint(dst, HINT_SEQUENTIAL_COPY);
         Log_Level(1545,
                   CLONE_LOG_PREFIX "%s: Calling RuveDodCloneChain: fileName %s, wholeDisk %u.\n",
                   fn, fileName, wholeDisk);
         err = CopyChains(src, dst, srcInfo->contentID, progress, wholeDisk,
                          DestinationReadsZeros(p, wholeDisk));
      }
      // This runs as long as the destination is open, after a failed copy too, but its own error
      // counts only if nothing failed before.
      if ((p->createFlags & RUVEDOD_CREATE_FLAG_FINALIZE_COPY) != 0 && dst != nullptr) {
         const RuveDodError finalized =
            RuveDod_FinalizeCopiedChild(dst, progress->progressFn, progress->progressData);
         if (finalized != RUVEDOD_SUCCESS) {
            Log(CLONE_LOG_PREFIX "%s: Failed to finalize '%s': %s (%d)\n", fn, fileName,
                RuveDod_Err2String(finalized), finalized);
            err = err == RUVEDOD_SUCCESS ? finalized : err;
         }
      }
      if (err == RUVEDOD_SUCCESS) {
         (void)RuveDod_SetPerformanceHint(src, HINT_DEFAULT);
         // A failed close makes the whole clone fail, and the destination is then deleted below.
         // dst is cleared so that the failure path does not close it a second time.
         err = RuveDod_Close(dst);
         dst = nullptr;
         // A dry run does the full copy and then throws the result away. A failure to delete it is
         // logged, and the clone still counts as a success.
         if (err == RUVEDOD_SUCCESS && (p->createFlags & RUVEDOD_CREATE_FLAG_DRY_RUN) != 0) {
            const RuveDodError removed = RuveDod_Unlink(fileName, keyRing);
            if (removed != RUVEDOD_SUCCESS) {
               Log(CLONE_LOG_PREFIX "Failed to delete the destination '%s' during the dry run "
                                    "clone : %s (%d).\n",
                   fileName, RuveDod_Err2String(removed), removed);
            }
         }
      }
      // The destination was opened with a lock, so the handle is closed before the file is
      // unlinked.
      if (err != RUVEDOD_SUCCESS) {
         if (dst != nullptr) {
            (void)RuveDod_Close(dst);
            dst = nullptr;
         }
         if (created) {
            (void)RuveDod_Unlink(fileName, keyRing);
         }
         Log(CLONE_LOG_PREFIX "Failed to clone : %s (%d).\n", RuveDod_Err2String(err), err);
      }
   }
   if (filtersDetached) {
      // Uses srcInfo, so it has to come before that is freed below. A failed attach gives a
      // warning and leaves the clone's result as it is.
      const RuveDodError attached = RuveDod_VDFMFilterAttachAll(src, srcInfo);
      if (attached != RUVEDOD_SUCCESS) {
         Warning(CLONE_LOG_PREFIX "%s: RuveDod_VDFMFilterAttachAll failed on the source: %s "
                                  "(0x%x).\n",
                 fn, RuveDod_Err2String(attached), attached);
      }
   }
   if (madeParams != nullptr) {
      ObjLib_FreeExtParams(&p->objExtParams);
   }
   if (callerCrypto == nullptr && p->cryptoParam != nullptr) {
      RuveDodCryptoCreateParamFree(p->cryptoParam);
      p->cryptoParam = nullptr;
   }
   RuveDod_FreeInfo(dstInfo);
   RuveDod_FreeInfo(srcInfo);
   if (chainInfo != nullptr) {
      src->chain->ops->FreeInfo(chainInfo);
   }
   Mem_Free(fileName);
   Mem_Free(policy);
   Mem_Free(spifSpecList);
   return err;
}

RuveDodError RuveDodCloneGrow(DiskHandle src, const char *parentPath, RuveDodCreateParam *p,
                              RuveDodProgressFn progressFn, void *progressData,
                              KeySafeUserRing *keyRing, uint8_t keepCapacity, uint8_t wholeDisk,
                              uint8_t encodingFlag, uint32_t encoding)
{
   if (!RuveDod_IsInitialized()) {
      return RUVEDOD_NOINIT;
   }
   if (!RuveDod_IsValidHandle(src) || p == nullptr) {
      Log(CLONE_LOG_PREFIX "Invalid handle\n");
      return RUVEDOD_INVAL;
   }
   const uint64_t given = ParamCapacity(p);
   // For a block that is not custom this is the choice SetCapacity makes later; it is made here
   // too because the progress total is needed before the clone starts.
   const uint64_t capacity = keepCapacity && given != 0 ? given : src->chain->capacity;
   RuveDodSizeInfo size = {};
   RuveDodError err =
      RuveDod_GetSizeInfo(src, 0, wholeDisk ? CountLinks(src) : 1, &size);
   if (err != RUVEDOD_SUCCESS) {
      return err;
   }
   // Counted in units of 512 bytes, and doubled below for types whose creation is a phase of its
   // own. If the size is 1 GiB, copyWork is 2097152; with a capacity of 8388608 sectors, a hosted
   // flat disk gets a total of 16777216, a native flat one 4194304 and a one-phase type 2097152.
   const uint64_t copyWork = size.bytes[0] / 512;
   CloneProgress progress = {};
   progress.progressFn = progressFn;
   progress.progressData = progressData;
   if (RuveDodCreateTypeIsHostedFlat(p->createType)) {
      progress.twoPhase = 1;
      progress.totalWork = capacity * 2;
   } else if (p->createType == RUVEDOD_CREATE_NATIVE_FLAT ||
              p->createType == RUVEDOD_CREATE_NATIVE_SPACE_SPARSE) {
      progress.twoPhase = 1;
      progress.totalWork = copyWork * 2;
   } else {
      progress.totalWork = copyWork;
   }
   char *digestName = nullptr;
   err = RuveDodCloneGrowDigest(src, parentPath, p, &progress, keyRing, wholeDisk, encodingFlag,
                                encoding, &digestName);
   if (err != RUVEDOD_SUCCESS) {
      return err;
   }
   err = RuveDodCloneGrowInt(src, parentPath, p, &progress, keyRing, keepCapacity, wholeDisk,
                             encodingFlag, encoding);
   // The digest is made ahead of the clone, so a failed clone would leave it behind; a null name
   // means that there is none to delete.
   if (err != RUVEDOD_SUCCESS && digestName != nullptr) {
      (void)RuveDod_Unlink(digestName, keyRing);
   }
   Mem_Free(digestName);
   return err;
}

RuveDodError RuveDod_Clone(DiskHandle src, RuveDodCreateParam *p, RuveDodProgressFn progressFn,
                           void *progressData)
{
   if (!RuveDod_IsInitialized()) {
      return RUVEDOD_NOINIT;
   }
   if (!RuveDod_IsValidHandle(src) || p == nullptr) {
      Log(CLONE_LOG_PREFIX "Invalid handle\n");
      return RUVEDOD_INVAL;
   }
   RuveDodInfo *info = nullptr;
   RuveDodError err = RuveDodGetInfoInt(src, &info, 0, 1, nullptr);
   if (err != RUVEDOD_SUCCESS) {
      return err;
   }
   const uint8_t encodingInHeader = info->encodingInHeader;
   const uint32_t encoding = info->encoding;
   RuveDod_FreeInfo(info);
   KeySafeUserRing *keyRing = p->cryptoParam != nullptr ? p->cryptoParam->keyRing : nullptr;
   // keepCapacity is 0, so the clone takes the source's capacity even if p names another, and the
   // encoding is the one read from the source.
   return RuveDodCloneGrow(src, nullptr, p, progressFn, progressData, keyRing, 0, 1,
                           encodingInHeader, encoding);
}

RuveDodError RuveDod_CloneChild(DiskHandle src, const char *parentPath, RuveDodCreateParam *p,
                                RuveDodProgressFn progressFn, void *progressData,
                                uint32_t reserved)
{
   (void)reserved;
   if (!RuveDod_IsInitialized()) {
      return RUVEDOD_NOINIT;
   }
   if (p == nullptr) {
      Log(CLONE_LOG_PREFIX "Invalid handle\n");
      return RUVEDOD_INVAL;
   }
   if ((p->createFlags & RUVEDOD_CREATE_FLAG_NATIVE_SNAPSHOT) != 0) {
      // The bit is stored in the caller's block and makes RuveDodCloneGrowInt finalize the
      // destination before closing it.
      p->createFlags |= RUVEDOD_CREATE_FLAG_FINALIZE_COPY;
   }
   // No key ring is passed, so the parent and the destination are opened without one and the
   // descriptor is not re-encrypted. A null parentPath leads to a sibling of the source. The
   // source handle is checked by RuveDodCloneGrow.
   return RuveDodCloneGrow(src, parentPath, p, progressFn, progressData, nullptr, 0, 0, 1,
                           static_cast<uint32_t>(Unicode_GetCurrentEncoding()));
}

} // extern "C"
