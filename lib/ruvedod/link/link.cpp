/*
 * Links: opening and closing one descriptor with its extents, the vectored request that is
 * split over the extents, the two hand-over slots between the extents and the chain, and
 * sync, wait and poll over all extents.
 */
#include "ruvedod/link/link.h"
#include "ruvedod/link/linkCreate.h"

#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "base/log.h"
#include "base/utilMem.h"
#include "crypto/cryptoKeyedData.h"
#include "misc/container/ddb.h"
#include "ruvedod/link/chain.h"
#include "ruvedod/descriptor/descriptor.h"
#include "ruvedod/descriptor/descriptorRead.h"
#include "ruvedod/descriptor/descriptorWrite.h"
#include "ruvedod/formats/nbd/nbdExtent.h"
#include "ruvedod/interface/doNothing.h"
#include "ruvedod/interface/extent.h"
#include "ruvedod/interface/linkInfo.h"
#include "ruvedod/link/linkNative.h"
#include "ruveDod.h"
#include "ruvedod/base/ruveDodContentId.h"
#include "ruvedod/base/ruveDodCreate.h"
#include "ruvedod/plugins/ruveDodPath.h"
#include "ruvedod/base/ruveDodState.h"
#include "string/strutil.h"

namespace {

constexpr uint32_t kSectorSize = 512;
constexpr char kResumeKey[] = "resumeConsolidateSector";
constexpr char kLongContentIDKey[] = "longContentID";

/* The descriptor's DDB is dumped once per process, by the first link opened verbosely. */
std::atomic<uint8_t> gDDBDumped{0};

/*
 * Stores a key of the link's disk database: the remote one of an NBD link (its result ignored,
 * as a disk over TCP has none), else the DDB. True when the descriptor must be written back.
 */
bool LinkDDBSet(DiskLink *link, const char *key, const char *value)
{
   if (link->nbdClient != nullptr) {
      (void)NbdExtentDBSet(static_cast<NBD_Context *>(link->nbdClient), key, value);
      return false;
   }
   DDB_Set(link->desc->ddb, key, "%s", value);
   link->desc->changed = 1;
   return true;
}

/* The first write through the chain: a new CID and long content ID, written at once unless a
 * resumable combine will write the descriptor in the next step anyway. */
RuveDodError RenewContentIDs(DiskLink *link)
{
   link->contentIdUpdated = 1;
   Descriptor *desc = link->desc;
   desc->CID = RuveDodNewContentID();
   char longContentID[33];
   RuveDodGenerateLongContentID(desc->CID, longContentID);
   if (LinkDDBSet(link, kLongContentIDKey, longContentID) &&
       link->resumeConsolidateSector == 0) {
      return DescriptorWrite(desc, DiskLinkFirstExtent(link));
   }
   return RUVEDOD_SUCCESS;
}

RuveDodError ClearResumeSector(DiskLink *link)
{
   link->resumeConsolidateSector = 0;
   if (!LinkDDBSet(link, kResumeKey, "0")) {
      return RUVEDOD_SUCCESS;
   }
   return DescriptorWrite(link->desc, DiskLinkFirstExtent(link));
}

/* What a request must pass before it is split; SUCCESS when it may go on. */
RuveDodError CheckRequest(DiskLink *link, const IOVector *iov, uint32_t *rwFlags)
{
   if ((link->openFlags & RUVEDOD_OPEN_NOIO) != 0) {
      return RUVEDOD_NOIO;
   }
   if (!iov->read && (link->openFlags & RUVEDOD_OPEN_RDONLY) != 0) {
      return RUVEDOD_RDONLY;
   }
   const uint64_t capacity = link->capacity;
   if (iov->numSectors > capacity || iov->startSector >= capacity ||
       iov->startSector + iov->numSectors > capacity) {
      return RUVEDOD_OUTOFRANGE;
   }
   if (iov->read) {
      return RUVEDOD_SUCCESS;
   }
   if (!link->contentIdUpdated && (*rwFlags & LINK_RW_UPDATE_CID) != 0) {
      const RuveDodError err = RenewContentIDs(link);
      if (!RuveDod_IsSuccess(err)) {
         return err;
      }
   }
   *rwFlags &= ~LINK_RW_UPDATE_CID;
   if (link->resumeConsolidateSector != 0) {
      return ClearResumeSector(link);
   }
   return RUVEDOD_SUCCESS;
}

void FailRequest(const IOVector *iov, RuveDodIOCompletion *completion, RuveDodError err)
{
   Log("RUVEDOD-LINK  : %s failed : %s (%d).\n", "DiskLinkRWv", RuveDod_Err2String(err), err);
   if (Log_IsChannelOn(RUVEDOD_LOG_VERBOSE)) {
      IOV_Dump(iov);
   }
   DiskLinkIOCompletionDone(completion, iov->numBytes, err);
}

/* The link's copy of a request's entries: pooled up to 128 entries, allocated above. */
struct EntryCopy {
   struct iovec *entries = nullptr;
   bool pooled = false;

   void Take(DiskLink *link, const IOVector *iov)
   {
      const size_t bytes = static_cast<size_t>(iov->numEntries) * sizeof(struct iovec);
      pooled = iov->numEntries <= LINK_POOLED_ENTRIES;
      entries = static_cast<struct iovec *>(pooled ? BufferPool_Get(&link->entryPool)
                                                   : Mem_MallocOrPanic(bytes > 0 ? bytes : 1));
      if (bytes > 0) {
         memcpy(entries, iov->entries, bytes);
      }
   }
   void GiveBack()
   {
      if (entries == nullptr) {
         return;
      }
      if (pooled) {
         BufferPool_Put(entries);
      } else {
         Mem_Free(entries);
      }
      entries = nullptr;
   }
};

bool RefusedByAccess(const Extent *extent, bool read)
{
   if (RuveDodLibSettings.ignoreExtentAccess) {
      return false;
   }
   const uint32_t access = extent->params.access;
   return access == EXTENT_ACCESS_NOACCESS || (access == EXTENT_ACCESS_RDONLY && !read);
}

bool CrossesExtentEnd(const DiskLink *link, const IOVector *iov)
{
   for (const ExtentListNode *node = link->extents; node != nullptr; node = node->next) {
      const uint64_t end = node->extent->params.startSector + node->extent->params.numSectors;
      if (iov->startSector < end) {
         return iov->startSector + iov->numSectors > end;
      }
   }
   return false;
}

/*
 * An extent without a RWv of its own runs a piece in itself: out through the link's and the
 * chain's ParentRWv and back through the link's ExtentDoRWv, which undo each other's sector
 * shift, to the extent's DoRWv, the piece freed once that returns. True when all of those are
 * this library's own and no hook watches the run, so that the piece may go to DoRWv directly:
 * four calls fewer a request.
 */
bool RunsInExtent(const DiskLink *link, const DiskChain *chain, const Extent *extent,
                  const ChainIOHook *hook)
{
   return hook == nullptr && extent->ops->RWv == ExtentDefaultRWv &&
          link->ops->ParentRWv == DiskLinkParentRWv &&
          chain->ops->ParentRWv == DiskChainParentRWv &&
          link->ops->ExtentDoRWv == DiskLinkExtentDoRWv;
}

/* Entries of a piece that may live on the stack (see ServeRestOnStack). */
constexpr uint32_t kStackPieceEntries = 4;

/*
 * Serves the whole rest of the request in an extent that RunsInExtent, its piece on the stack
 * rather than from the vector pool: DoRWv is done with a piece when it returns. False, with
 * nothing done, for a rest of many entries or one without buffers (the pooled way cuts those).
 */
bool ServeRestOnStack(Extent *extent, DiskChain *chain, IOVector *work,
                      RuveDodIOCompletion *completion, uint32_t rwFlags, EntryCopy *copy)
{
   if (work->numEntries == 0 || work->numEntries > kStackPieceEntries ||
       work->entries[0].iov_base == IOV_NO_BUFFER_ADDRESS) {
      return false;
   }
   struct iovec entries[kStackPieceEntries];
   IOVector piece;
   IOV_CopyWithStorage(work, kStackPieceEntries, entries, &piece);
   piece.startSector -= extent->params.startSector;
   work->startSector += work->numSectors;
   work->numSectors = 0;
   work->numBytes = 0;
   work->numEntries = 0;
   copy->GiveBack();
   const uint64_t pieceBytes = piece.numBytes;
   const RuveDodError result = extent->ops->DoRWv(extent, chain, &piece, completion, rwFlags);
   Mem_Free(piece.allocEntries);
   if (result != RUVEDOD_ASYNC) {
      DiskLinkIOCompletionDone(completion, pieceBytes, result);
   }
   return true;
}

/* Failure of an open: what was opened is closed, the line names the disk. */
RuveDodError FailOpen(RuveDodError err, char *displayName, const char *reason,
                      Descriptor *desc, Extent *first, CryptoKeyedData *crypto)
{
   if (first != nullptr) {
      (void)DiskLinkCloseExtents(first->node);
   }
   DescriptorFree(desc);
   if (crypto != nullptr) {
      CryptoKeyedData_Release(crypto);
   }
   Log("RUVEDOD-LINK  : \"%s\" : failed to open (%s).  %s\n", displayName,
       RuveDod_Err2String(err), reason);
   Mem_Free(displayName);
   return err;
}

/* The resume position of a combine into this link, "0" or absent when none runs. */
void ReadResumeSector(DiskLink *link)
{
   char *value = nullptr;
   (void)DiskLinkDBGet(link, kResumeKey, &value);
   if (value != nullptr) {
      uint64_t sector = 0;
      if (sscanf(value, "%" SCNu64, &sector) == 1) {
         link->resumeConsolidateSector = sector;
      }
      Mem_Free(value);
   }
}

} // namespace

extern "C" {

Extent *DiskLinkFirstExtent(const DiskLink *link)
{
   return link->extents != nullptr ? link->extents->extent : nullptr;
}

bool DiskLinkIsReadOnly(const DiskLink *link)
{
   return (link->openFlags & RUVEDOD_OPEN_RDONLY) != 0;
}

bool DiskLinkIsNoIOOrReadOnly(const DiskLink *link)
{
   return (link->openFlags & (RUVEDOD_OPEN_NOIO | RUVEDOD_OPEN_RDONLY)) != 0;
}

RuveDodError DiskLinkCloseExtents(ExtentListNode *head)
{
   VERIFY(head != nullptr);
   RuveDodError result = RUVEDOD_SUCCESS;
   for (ExtentListNode *node = head; node != nullptr;) {
      ExtentListNode *next = node->next;
      Extent *extent = node->extent;
      const RuveDodError closed = extent->ops->Close(extent);
      if (!RuveDod_IsSuccess(closed)) {
         result = closed;
      }
      node = next;
   }
   return result;
}

RuveDodError DiskLinkOpen(const char *path, uint32_t openFlags, int32_t extraSize,
                          void *openParams, void *keyCache, DiskLink **out)
{
   char *displayName = RuveDodSafeDisplayName(path);
   Descriptor *desc = nullptr;
   Extent *first = nullptr;
   CryptoKeyedData *crypto = nullptr;
   *out = nullptr;
   RuveDodError err =
      DescriptorOpen(path, &desc, openFlags, static_cast<KeySafeUserRing *>(openParams),
                     static_cast<RuveDodKeyCache *>(keyCache), &first, &crypto);
   if (!RuveDod_IsSuccess(err)) {
      return FailOpen(err, displayName, "", nullptr, nullptr, nullptr);
   }
   if ((openFlags & RUVEDOD_OPEN_CHECKONLY) != 0) {
      if (desc->kind >= DESCRIPTOR_KIND_BIGCOW && desc->kind <= DESCRIPTOR_KIND_SPARSE_NO_AREA) {
         return FailOpen(RuveDod_MakeError(RUVEDOD_INVALIDDISK, 0), displayName,
                         " Invalid descriptor file", desc, first, crypto);
      }
      if (first != nullptr) {
         (void)DiskLinkCloseExtents(first->node);
      }
      if (crypto != nullptr) {
         CryptoKeyedData_Release(crypto);
      }
      DescriptorFree(desc);
      Mem_Free(displayName);
      return RUVEDOD_SUCCESS;
   }
   if ((openFlags & RUVEDOD_OPEN_SPECIAL_FASTUPDATE) != 0) {
      desc->directWrite = 1;
   }

   const size_t spareOffset =
      (sizeof(DiskLink) + alignof(std::max_align_t) - 1) & ~(alignof(std::max_align_t) - 1);
   const size_t spare = extraSize > 0 ? static_cast<size_t>(extraSize) : 0;
   char *block = static_cast<char *>(Mem_CallocOrPanic(1, spareOffset + spare));
   DiskLink *link = reinterpret_cast<DiskLink *>(block);
   link->ops = &DiskLinkOps;
   if (spare != 0) {
      link->node = block + spareOffset;
      if (spare >= sizeof(DiskLink *)) {
         *static_cast<DiskLink **>(link->node) = link;
      }
   }
   link->extents = first != nullptr ? first->node : nullptr;
   link->desc = desc;
   if (desc->kind == DESCRIPTOR_KIND_NBD) {
      link->nbdClient = NbdExtentGetClient(first); /* its database replaces the DDB */
   }
   if (desc->kind == DESCRIPTOR_KIND_PLUGIN) {
      link->pluginDisk = desc->plugin; /* its database answers keys the DDB lacks */
   }
   link->openFlags = openFlags;
   link->crypto = crypto;
   if (desc->changeTrackPath != nullptr) {
      link->changeTrackFileName = Mem_StrdupOrPanic(desc->changeTrackPath);
   }
   ReadResumeSector(link);

   for (ExtentListNode *node = link->extents; node != nullptr; node = node->next) {
      if (node->extent->params.numSectors == 0) {
         Mem_Free(link->changeTrackFileName);
         Mem_Free(link);
         return FailOpen(RuveDod_MakeError(RUVEDOD_INVALIDDISK, 0), displayName, "", desc,
                         first, crypto);
      }
      link->capacity += node->extent->params.numSectors;
   }
   BufferPool_Init(&link->entryPool, LINK_ENTRY_POOL_BUFFER);
   if (Log_IsChannelOn(RUVEDOD_LOG_VERBOSE) && gDDBDumped.exchange(1) == 0) {
      Log_Level(RUVEDOD_LOG_VERBOSE, "RUVEDOD-LINK  : DDB for '%s':\n", displayName);
      DDB_Dump(desc->ddb);
   }
   *out = link;
   if ((openFlags & RUVEDOD_OPEN_NOIO) == 0) {
      const char *typeName = RuveDodCreateTypeName(desc->createType);
      char *size = Str_FormatByteSize(link->capacity * kSectorSize);
      Log_Level(RUVEDOD_LOG_VERBOSE, "RUVEDOD-LINK  : Opened '%s' (%#x): %s, %I64u sectors / %s.\n",
                displayName, openFlags, typeName != nullptr ? typeName : "", link->capacity,
                size);
      Mem_Free(size);
   }
   Mem_Free(displayName);
   return RUVEDOD_SUCCESS;
}

RuveDodError DiskLinkClose(DiskLink *link)
{
   Descriptor *desc = link->desc;
   RuveDodError result = RUVEDOD_SUCCESS;
   if ((link->openFlags & RUVEDOD_OPEN_RDONLY) == 0) {
      if (DescriptorNeedsUriUpdate(desc)) {
         Log("RUVEDOD-LINK  : Update %s due to legacy nebb uri.\n", desc->path);
         desc->changed = 1;
      }
      result = DescriptorWrite(desc, DiskLinkFirstExtent(link));
   }
   if (link->extents != nullptr) {
      const RuveDodError closed = DiskLinkCloseExtents(link->extents);
      if (!RuveDod_IsSuccess(closed)) {
         result = closed;
      }
   }
   Mem_Free(link->changeTrackFileName);
   if (link->crypto != nullptr) {
      CryptoKeyedData_Release(link->crypto);
   }
   Log_Level(RUVEDOD_LOG_VERBOSE, "RUVEDOD-LINK  : Closed %s.\n", desc->path);
   DescriptorFree(desc);
   BufferPool_Drain(&link->entryPool);
   Mem_Free(link);
   return result;
}

/*
 * Every outcome arrives through the completion. Each piece handed to an extent belongs to it
 * from then on, whatever its RWv answers; only a piece refused here is freed here.
 */
RuveDodError DiskLinkRWv(DiskLink *link, DiskChain *chain, IOVector *iov,
                         RuveDodIOCompletion *completion, ChainIOHook *hook, uint32_t rwFlags)
{
   const RuveDodError refused = CheckRequest(link, iov, &rwFlags);
   if (!RuveDod_IsSuccess(refused)) {
      FailRequest(iov, completion, refused);
      return RUVEDOD_ASYNC;
   }
   IOVector work = *iov;
   work.allocEntries = nullptr;
   EntryCopy copy;
   /* A split inside the request rewrites the entry it cuts, so such a request works on a
    * copy; one that one extent serves whole leaves the caller's entries as they are. */
   if (CrossesExtentEnd(link, iov)) {
      copy.Take(link, iov);
      work.entries = copy.entries;
   }

   /* The next node is read before a piece is handed on: the last piece may finish the request
    * on another thread, and its owner may then close the extents at once. */
   ExtentListNode *next = nullptr;
   for (ExtentListNode *node = link->extents; node != nullptr && work.numSectors > 0;
        node = next) {
      next = node->next;
      Extent *extent = node->extent;
      const uint64_t end = extent->params.startSector + extent->params.numSectors;
      if (work.startSector >= end) {
         continue;
      }
      const uint64_t take =
         work.numSectors < end - work.startSector ? work.numSectors : end - work.startSector;
      const bool inExtent = RunsInExtent(link, chain, extent, hook);
      if (inExtent && take == work.numSectors && !RefusedByAccess(extent, work.read != 0) &&
          ServeRestOnStack(extent, chain, &work, completion, rwFlags, &copy)) {
         break;
      }
      IOVector *piece = IOV_SplitFront(&work, take, kSectorSize);
      piece->startSector -= extent->params.startSector;
      if (work.numSectors == 0) {
         copy.GiveBack();
      }
      const uint64_t pieceBytes = piece->numBytes;
      RuveDodError result;
      if (RefusedByAccess(extent, piece->read != 0)) {
         result = RUVEDOD_PERMISSIONS;
         IOV_Free(piece);
      } else if (inExtent) {
         result = extent->ops->DoRWv(extent, chain, piece, completion, rwFlags);
         IOV_Free(piece);
      } else {
         result = extent->ops->RWv(extent, link, chain, piece, completion, hook, rwFlags);
      }
      if (result != RUVEDOD_ASYNC) {
         DiskLinkIOCompletionDone(completion, pieceBytes + work.numBytes, result);
         break;
      }
   }
   copy.GiveBack();
   return RUVEDOD_ASYNC;
}

RuveDodError DiskLinkParentRWv(DiskLink *link, DiskChain *chain, Extent *extent, IOVector *iov,
                               RuveDodIOCompletion *completion, uint32_t mode, ChainIOHook *hook,
                               uint32_t rwFlags)
{
   iov->startSector += extent->params.startSector;
   return chain->ops->ParentRWv(chain, link, extent, iov, completion, mode, hook, rwFlags);
}

RuveDodError DiskLinkExtentDoRWv(DiskLink *, DiskChain *chain, Extent *extent, IOVector *iov,
                                 RuveDodIOCompletion *completion, uint32_t rwFlags)
{
   iov->startSector -= extent->params.startSector;
   return extent->ops->DoRWv(extent, chain, iov, completion, rwFlags);
}

RuveDodError DiskLinkSync(DiskLink *link)
{
   RuveDodError result = RUVEDOD_SUCCESS;
   for (ExtentListNode *node = link->extents; node != nullptr; node = node->next) {
      Extent *extent = node->extent;
      if (extent->ops->Sync == nullptr) {
         continue;
      }
      const RuveDodError synced = extent->ops->Sync(extent);
      if (!RuveDod_IsSuccess(synced)) {
         result = synced;
      }
   }
   return result;
}

uint8_t DiskLinkWaitForIO(DiskLink *link)
{
   uint8_t waited = 0;
   for (;;) {
      uint8_t pass = 0;
      for (ExtentListNode *node = link->extents; node != nullptr; node = node->next) {
         Extent *extent = node->extent;
         if (extent->ops->WaitForIO != nullptr && extent->ops->WaitForIO(extent)) {
            pass = 1;
         }
      }
      if (!pass) {
         return waited;
      }
      waited = 1;
   }
}

void DiskLinkPoll(DiskLink *link)
{
   for (ExtentListNode *node = link->extents; node != nullptr; node = node->next) {
      Extent *extent = node->extent;
      if (extent->ops->Poll != nullptr) {
         extent->ops->Poll(extent);
      }
   }
}

void DiskLinkLogName(DiskLink *link)
{
   Log("RUVEDOD-LINK  :  | %s\n", link->desc->path);
}

const DiskLinkInterface DiskLinkOps = {
   .typeName = "link",
   .Open = DiskLinkOpen,
   .Close = DiskLinkClose,
   .ParentRWv = DiskLinkParentRWv,
   .RWv = DiskLinkRWv,
   .ExtentDoRWv = DiskLinkExtentDoRWv,
   .CheckExtentDescriptors = DiskLinkCheckExtentDescriptors,
   .CheckExtents = DiskLinkCheckExtents,
   .Create = DiskLinkCreate,
   .Grow = DiskLinkGrow,
   .LogName = DiskLinkLogName,
   .IsAttachPossible = DiskLinkIsAttachPossible,
   .GetInfo = DiskLinkGetInfo,
   .SetInfo = DiskLinkSetInfo,
   .FreeInfo = DiskLinkFreeInfo,
   .DBGet = DiskLinkDBGet,
   .DBSet = DiskLinkDBSet,
   .DBRemove = DiskLinkDBRemove,
   .GetFragmentation = DiskLinkGetFragmentation,
   .Defragment = DiskLinkDefragment,
   .Shrink = DiskLinkShrink,
   .DeepRekey = DiskLinkDeepRekey,
   .ReencryptDescriptor = DiskLinkReencryptDescriptor,
   .GetReclaimableSectors = DiskLinkGetReclaimableSectors,
   .DBEnum = DiskLinkDBEnum,
   .Check = DiskLinkCheck,
   .Repair = DiskLinkRepair,
   .FreeCheckResults = DiskLinkFreeCheckResults,
   .WaitForIO = DiskLinkWaitForIO,
   .SetPerformanceHint = DiskLinkSetPerformanceHint,
   .Poll = DiskLinkPoll,
   .InvalidateGrains = DiskLinkInvalidateGrains,
   .GetAllocatedSectorChunks = DiskLinkGetAllocatedSectorChunks,
   .NativeKravoClone = DiskLinkNativeKravoClone,
   .SetChangeTrackFileName = DiskLinkSetChangeTrackFileName,
   .RereadDescriptor = DiskLinkRereadDescriptor,
   .Sync = DiskLinkSync,
   .UpdateConsolidateInfo = DiskLinkUpdateConsolidateInfo,
   .GetResumeConsolidateSector = DiskLinkGetResumeConsolidateSector,
   .SetResumeConsolidateSector = DiskLinkSetResumeConsolidateSector,
   .GetSizeInfo = DiskLinkGetSizeInfo,
   .GetSpaceUsedInfo = DiskLinkGetSpaceUsedInfo,
   .FreeSpaceUsedInfo = DiskLinkFreeSpaceUsedInfo,
   .CloneFileCopy = DiskLinkCloneFileCopy,
   .StartExtentOp = DiskLinkStartExtentOp,
   .Unmap = DiskLinkUnmap,
   .NativeClone = DiskLinkNativeClone,
   .NativeSnap = DiskLinkNativeSnap,
   .PrepareNativeSnap = DiskLinkPrepareNativeSnap,
   .Revert = DiskLinkRevert,
   .CopyDiffs = DiskLinkCopyDiffs,
   .GetExtentOpaqueInfo = DiskLinkGetExtentOpaqueInfo,
   .FinalizeCopiedChild = DiskLinkFinalizeCopiedChild,
   .GetKeySafe = DiskLinkGetKeySafe,
   .SetKeySafe = DiskLinkSetKeySafe,
   .ExtentPrivateOp = DiskLinkExtentPrivateOp,
   .DBSetMulti = DiskLinkDBSetMulti,
   .DBRemoveMulti = DiskLinkDBRemoveMulti,
   .SetCallback = DiskLinkSetCallback,
   .MoveDescriptor = DiskLinkMoveDescriptor,
};

} // extern "C"
