/*
 * Free-space checks before a create, and the space and sizes of an open disk's links.
 */
#include <cstring>

#include "base/log.h"
#include "base/utilMem.h"
#include "file/file.h"
#include "platform/platformError.h"
#include "ruvedod/link/chain.h"
#include "ruvedod/ops/digestLib.h"
#include "ruvedod/interface/linkInfo.h"
#include "ruvedod/base/ruveDodCreate.h"
#include "ruvedod/ops/ruveDodInt.h"
#include "ruvedod/base/ruveDodSize.h"
#include "ruvedod/base/ruveDodState.h"

// Compares the space a new disk needs with what its file systems offer, and adds up the space and
// sizes of an open disk's links together with those of its digest disk. The create check asks the
// chain interface for the needs per file system and then either compares free space or looks for
// the reason the extents do not fit. The queries on an open disk call optional operations of its
// chain and, where there is a digest, of the digest's chain, and merge both answers. Lists from a
// chain are freed through that same chain.
#define SIZE_LOG_PREFIX "RUVEDOD-LIB_SIZE   : "

namespace {

// Each file system is judged on its own, and the first one that falls short decides. An empty list
// passes.
RuveDodError CheckRoom(const RuveDodFsUsage *list)
{
   for (const RuveDodFsUsage *usage = list; usage != nullptr; usage = usage->next) {
      int64_t freeBytes = File_GetFreeBytes(usage->path);
      // Must be caught before the cast below, which would turn -1 into a huge amount of free
      // space.
      if (freeBytes == -1) {
         Log(SIZE_LOG_PREFIX "%s: free space check failed on %s.\n", "RuveDodCheckFreeSpace",
             usage->path);
         return RUVEDOD_INVAL;
      }
      // Whole 512-byte sectors, rounded down, to match the unit of amount. 1000000 free bytes give
      // 1953 sectors; a need of 1900 with a reserve of 100 is then refused, while an exact fit
      // passes.
      uint64_t available = static_cast<uint64_t>(freeBytes) / 512;
      Log_Level(RUVEDOD_LOG_TRACE,
                SIZE_LOG_PREFIX "Disk space check \"%s\" needed: %I64u avail: %I64u\n",
                usage->path, usage->amount, available);
      if (available < usage->amount + RuveDodLibSettings.freeSpaceReserveSectors) {
         return RUVEDOD_NOSPACE;
      }
   }
   return RUVEDOD_SUCCESS;
}

/*
 * The extents do not fit their file systems' size limits. A directory that does not exist
 * explains it with the system's own error; otherwise the file system is too small. An OS
 * error of 0 never passes for success (RuveDodMakeErrorFromLastOsError).
 */
RuveDodError ExplainMisfit(const RuveDodFsUsage *list)
{
   // With no file system to examine, the last system error is the only explanation left.
   if (list == nullptr) {
      return RuveDodMakeErrorFromLastOsError();
   }
   for (const RuveDodFsUsage *usage = list; usage != nullptr; usage = usage->next) {
      char *directory = RuveDodFileDirectory(usage->path);
      Log(SIZE_LOG_PREFIX "Existence check: \"%s\" maps to \"%s\".\n", usage->path, directory);
      bool exists = File_Exists(directory);
      Mem_Free(directory);
      if (!exists) {
         return RuveDodMakeErrorFromLastOsError();
      }
   }
   return RUVEDOD_TOOBIGFORFS;
}

/* Adds the totals of the chain list's link `index` into merged; false when it cannot grow. */
bool MergeLink(const DiskChainSpaceUsed *chainList, uint32_t index, RuveDodSpaceList *merged)
{
   // Having no list or no such link counts as nothing to add, not as an error. That covers a disk
   // without a digest and a digest chain with fewer links than the disk's own.
   if (chainList == nullptr || index >= chainList->count) {
      return true;
   }
   const DiskLinkSpaceUsed *link = chainList->links[index];
   return link == nullptr || RuveDodMergeSpaceLists(link->totals, merged);
}

// Pass the chain that produced the list, since its own operation has to free it. The chain is not
// touched when the list is null.
void FreeChainList(DiskChain *chain, DiskChainSpaceUsed *list)
{
   if (list != nullptr && chain->ops->FreeSpaceUsedInfo != nullptr) {
      chain->ops->FreeSpaceUsedInfo(list);
   }
}

/* The digest disk's chain, when the handle has a digest; NULL when it has none. */
DiskChain *DigestChain(DiskHandle handle)
{
   if (handle->digest == nullptr) {
      return nullptr;
   }
   DiskHandle digestHandle =
      DigestLib_FileGetDiskHandle(static_cast<DigestHandle *>(handle->digest));
   // A digest that is present must have an open disk with a chain; anything else is a broken
   // state, not an error to return.
   if (digestHandle == nullptr || digestHandle->chain == nullptr) {
      NOT_REACHED();
   }
   return digestHandle->chain;
}

// The operation is optional, and a chain without it gives RUVEDOD_NOTSUPPORTED. On success the
// caller releases the list with FreeChainList.
RuveDodError GetSpaceUsedInfo(DiskChain *chain, DiskChainSpaceUsed **out)
{
   if (chain->ops->GetSpaceUsedInfo == nullptr) {
      return RUVEDOD_NOTSUPPORTED;
   }
   return chain->ops->GetSpaceUsedInfo(chain, out);
}

} // namespace

// Tells whether the disk described by createParam can be created in the space there is. Parameters
// without objExtParams are treated as a plain file and checked; other object types succeed with no
// check.
extern "C" RuveDodError RuveDodCheckFreeSpace(RuveDodCreateParam *createParam)
{
   if (createParam == nullptr) {
      return RUVEDOD_INVAL;
   }
   if (createParam->objExtParams != nullptr &&
       createParam->objExtParams->type != OBJLIB_TYPE_FILE) {
      return RUVEDOD_SUCCESS;
   }
   const DiskChainInterface *chainOps = DiskChainGetInterface();
   if (chainOps->CheckExtents == nullptr) {
      return RUVEDOD_NOTSUPPORTED;
   }
   RuveDodFsUsage *list = nullptr;
   uint8_t allFit = 0;
   RuveDodError error = chainOps->CheckExtents(createParam, &list, &allFit);
   if (RuveDod_IsSuccess(error)) {
      // allFit speaks of size limits and not of free space, so free space is compared only when
      // the limits are met.
      error = allFit ? CheckRoom(list) : ExplainMisfit(list);
   }
   RuveDodFreeFileSystemList(list);
   return error;
}

// Merges the space of numLinks links, starting at linkOffset, into one new list, with the digest's
// links included unless noDigest is set. *out is written only on success, and the caller then
// frees the list.
extern "C" RuveDodError RuveDodGetSpaceUsedInt(DiskHandle handle, uint32_t linkOffset,
                                               uint32_t numLinks, uint8_t noDigest,
                                               RuveDodSpaceList **out)
{
   if (!RuveDod_IsValidHandle(handle) || out == nullptr) {
      return RUVEDOD_INVAL;
   }
   DiskChain *chain = handle->chain;
   DiskChainSpaceUsed *chainList = nullptr;
   RuveDodError error = GetSpaceUsedInfo(chain, &chainList);
   if (!RuveDod_IsSuccess(error)) {
      return error;
   }
   DiskChain *digestChain = noDigest ? nullptr : DigestChain(handle);
   DiskChainSpaceUsed *digestList = nullptr;
   if (digestChain != nullptr) {
      error = GetSpaceUsedInfo(digestChain, &digestList);
      if (!RuveDod_IsSuccess(error)) {
         // The disk's own list already exists here and would leak on a plain return.
         FreeChainList(chain, chainList);
         return error;
      }
   }

   RuveDodSpaceList *merged = nullptr;
   uint32_t total = chainList != nullptr ? chainList->count : 0;
   // The range is measured against the disk's own chain alone. A chain with no links refuses every
   // offset.
   if (linkOffset >= total) {
      Log(SIZE_LOG_PREFIX "Bogus linkOffset: %d. Total number of links: %d\n", linkOffset,
          total);
      error = RUVEDOD_INVAL;
   } else if (numLinks > total - linkOffset) {
      Log(SIZE_LOG_PREFIX "Bogus numLinks:%d\n", numLinks);
      error = RUVEDOD_INVAL;
   } else {
      merged = RuveDodNewSpaceList();
      for (uint32_t index = linkOffset; index < linkOffset + numLinks; index++) {
         if (!MergeLink(chainList, index, merged) || !MergeLink(digestList, index, merged)) {
            error = RUVEDOD_INVAL;
            break;
         }
      }
   }
   // The merged list holds the totals by now, so both chain lists can go, whether or not merging
   // worked.
   FreeChainList(chain, chainList);
   if (digestChain != nullptr) {
      FreeChainList(digestChain, digestList);
   }
   if (!RuveDod_IsSuccess(error)) {
      RuveDodFreeSpaceList(merged);
      return error;
   }
   *out = merged;
   return RUVEDOD_SUCCESS;
}

// Handle checks are left to RuveDodGetSpaceUsedInt, which is asked for link 0 alone. *bytes keeps
// its old value on every error.
extern "C" RuveDodError RuveDod_BottomLinkSpaceUsed(DiskHandle handle, uint8_t noDigest,
                                                    uint64_t *bytes)
{
   if (!RuveDod_IsInitialized()) {
      return RUVEDOD_NOINIT;
   }
   if (bytes == nullptr) {
      return RUVEDOD_INVAL;
   }
   RuveDodSpaceList *list = nullptr;
   RuveDodError error = RuveDodGetSpaceUsedInt(handle, 0, 1, noDigest, &list);
   if (!RuveDod_IsSuccess(error)) {
      Log(SIZE_LOG_PREFIX "%s: Failed to get the space used: %s (%d).\n",
          "RuveDod_BottomLinkSpaceUsed", RuveDod_Err2String(error), error);
      return error;
   }
   /* The opened link's files may lie on several file systems: their sum is what it takes. */
   uint64_t sum = 0;
   for (uint64_t i = 0; i < RuveDodSpaceListCount(list); i++) {
      sum += RuveDodSpaceListRecord(list, i)->amount;
   }
   RuveDodFreeSpaceList(list);
   *bytes = sum;
   return RUVEDOD_SUCCESS;
}

// Fills *out with the sizes of the chosen links, the digest's added in. The link range is handed
// to the chains as given.
extern "C" RuveDodError RuveDod_GetSizeInfo(DiskHandle handle, uint32_t linkOffset,
                                            uint32_t numLinks, RuveDodSizeInfo *out)
{
   if (!RuveDod_IsInitialized()) {
      return RUVEDOD_NOINIT;
   }
   if (out == nullptr || !RuveDod_IsValidHandle(handle)) {
      return RUVEDOD_INVAL;
   }
   DiskChain *chain = handle->chain;
   if (chain->ops->GetSizeInfo == nullptr) {
      return RUVEDOD_NOTSUPPORTED;
   }
   // Starts at zero, so that without a digest the addition at the end changes nothing.
   RuveDodSizeInfo digestSize = {};
   DiskChain *digestChain = DigestChain(handle);
   if (digestChain != nullptr) {
      if (digestChain->ops->GetSizeInfo == nullptr) {
         return RUVEDOD_NOTSUPPORTED;
      }
      // The digest is asked first and into a local value, so its failure leaves *out untouched.
      RuveDodError error = digestChain->ops->GetSizeInfo(digestChain, linkOffset, numLinks,
                                                         &digestSize);
      if (!RuveDod_IsSuccess(error)) {
         return error;
      }
   }
   RuveDodError error = chain->ops->GetSizeInfo(chain, linkOffset, numLinks, out);
   if (!RuveDod_IsSuccess(error)) {
      return error;
   }
   for (int i = 0; i < 4; i++) {
      out->bytes[i] += digestSize.bytes[i];
   }
   return RUVEDOD_SUCCESS;
}
