/*
 * What the chain gathers from its links: their information records, sizes, space, allocation
 * maps, fragmentation and check results, and the write-back of information.
 */
#include <vector>

#include "base/log.h"
#include "base/utilMem.h"
#include "misc/container/bitvector.h"
#include "ruvedod/link/chainInt.h"
#include "ruvedod/interface/extent.h"
#include "ruvedod/interface/linkInfo.h"
#include "ruveDod.h"
#include "ruvedod/base/ruveDodSize.h"

using namespace ChainInt;

/* The check results of a chain: one entry per link, NULL where the link left none. */
struct RuveDodCheckResults {
   uint32_t count;
   // Allocated with room for every link of the chain, while count covers only the links that were
   // reached, so loops must stop at count.
   DiskLinkCheckResult **results;
};

namespace {

constexpr int kLogSetInfo = 1547;

/* The links of [offset, offset + count), or false when the range leaves the chain. */
bool Range(DiskChain *chain, uint32_t offset, uint32_t count, std::vector<DiskLink *> &links)
{
   // In a chain of three links, offset 1 with count 2 yields the two lower links; count 3 meets
   // NULL on its third step and fails. A count of 0 succeeds with no links, whatever the offset.
   // After a failure the vector may already hold some links.
   DiskLinkNode *node = NodeAt(chain, offset);
   for (uint32_t i = 0; i < count; i++, node = node->next) {
      if (node == nullptr) {
         return false;
      }
      links.push_back(node->link);
   }
   return true;
}

// Calls the shared table's slot without a test, which holds because DiskChainGetSpaceUsedInfo
// returns early when that slot is empty.
void FreeLists(std::vector<DiskLinkSpaceUsed *> &lists)
{
   for (DiskLinkSpaceUsed *list : lists) {
      DiskLinkOps.FreeSpaceUsedInfo(list);
   }
}

} // namespace

extern "C" {

// Also serves a half-filled record: numLinks counts only the entries that were filled, so nothing
// beyond them is touched.
void DiskChainFreeInfo(DiskChainInfo *info)
{
   if (info == nullptr) {
      return;
   }
   for (uint32_t i = 0; i < info->numLinks; i++) {
      DiskLinkOps.FreeInfo(info->linkInfo[i]);
   }
   Mem_Free(info->linkInfo);
   Mem_Free(info);
}

// Gathers one record per link, top first. It is all or nothing: on a failure the records read so
// far are released and the output stays NULL. On success the caller releases the result with
// DiskChainFreeInfo.
RuveDodError DiskChainGetInfo(DiskChain *chain, DiskChainInfo **out)
{
   *out = nullptr;
   DiskChainInfo *info = static_cast<DiskChainInfo *>(Mem_CallocOrPanic(1, sizeof *info));
   const uint32_t count = CountLinks(chain);
   info->linkInfo = static_cast<DiskLinkInfo **>(Mem_CallocOrPanic(count, sizeof(void *)));
   info->fullChain = chain->fullChain;
   for (DiskLinkNode *node = chain->links; node != nullptr; node = node->next) {
      DiskLink *link = node->link;
      const RuveDodError err = link->ops->GetInfo(link, &info->linkInfo[info->numLinks]);
      if (!RuveDod_IsSuccess(err)) {
         DiskChainFreeInfo(info);
         return err;
      }
      // Counted only after success, so the cleanup above leaves out the entry of the link that
      // failed.
      info->numLinks++;
   }
   *out = info;
   return RUVEDOD_SUCCESS;
}

// Record i goes to link i, counted from the top, and the walk ends with the shorter of the two. A
// failure stops it: links already written keep their new information, and the chain's own fields
// stay unchanged.
RuveDodError DiskChainSetInfo(DiskChain *chain, DiskChainInfo *info)
{
   Log_Level(kLogSetInfo, "RUVEDOD-CHAIN : SetInfo: numLinks = %d\n", info->numLinks);
   uint32_t i = 0;
   for (DiskLinkNode *node = chain->links; node != nullptr && i < info->numLinks;
        node = node->next, i++) {
      DiskLink *link = node->link;
      const RuveDodError err = link->ops->SetInfo(link, info->linkInfo[i]);
      if (!RuveDod_IsSuccess(err)) {
         return err;
      }
   }
   if (info->numLinks > 0) {
      // The chain's cached capacity follows the first record, and its fullChain flag is set when
      // the last record names no parent. Without records there is nothing to take them from.
      chain->capacity = info->linkInfo[0]->capacity;
      chain->fullChain = info->linkInfo[info->numLinks - 1]->parentCID == RUVEDOD_NO_PARENT_CID;
   }
   return RUVEDOD_SUCCESS;
}

/* The percentage is taken in 64 bits: fragmented x 100 overflows 32 bits above 42,949,672. */
RuveDodError DiskChainGetFragmentation(DiskChain *chain, uint32_t *percent)
{
   // The counts are summed over the links before dividing, so large links weigh more. With 10 of
   // 100 and 90 of 300 fragmented, the result is 100 * 100 / 400 = 25, not the 20 that averaging
   // 10% and 30% would give.
   uint32_t fragmented = 0;
   uint32_t total = 0;
   RuveDodError result = RUVEDOD_SUCCESS;
   for (DiskLinkNode *node = chain->links; node != nullptr; node = node->next) {
      DiskLink *link = node->link;
      uint32_t f = 0;
      uint32_t t = 0;
      result = link->ops->GetFragmentation(link, &f, &t);
      // Added before the result is tested, so the percentage is also set when a link fails, from
      // the counts up to and including that link.
      fragmented += f;
      total += t;
      if (!RuveDod_IsSuccess(result)) {
         break;
      }
   }
   *percent = total != 0 ? static_cast<uint32_t>(static_cast<uint64_t>(fragmented) * 100 / total)
                         : 0;
   return result;
}

RuveDodError DiskChainGetSizeInfo(DiskChain *chain, uint32_t linkOffset, uint32_t numLinks,
                                  RuveDodSizeInfo *out)
{
   *out = {};
   // Starts with all bits set because each link's flags are ANDed in: flags 3 and 1 leave 1, a bit
   // survives only if every link of the range has it. An empty range keeps all bits, with sizes of
   // zero.
   out->flags = 0xFFFFFFFFu;
   std::vector<DiskLink *> links;
   if (!Range(chain, linkOffset, numLinks, links)) {
      return RUVEDOD_INVAL;
   }
   for (DiskLink *link : links) {
      if (link->ops->GetSizeInfo == nullptr) {
         return RUVEDOD_NOTSUPPORTED;
      }
      ExtentSizeInfo size = {};
      const RuveDodError err = link->ops->GetSizeInfo(link, &size);
      if (!RuveDod_IsSuccess(err)) {
         return err;
      }
      for (int i = 0; i < 4; i++) {
         // Summed directly into the caller's structure, so after an error it holds the totals of
         // the links before the failing one and must not be used.
         out->bytes[i] += size.bytes[i];
      }
      out->flags &= size.flags;
   }
   return RUVEDOD_SUCCESS;
}

void DiskChainFreeSpaceUsedInfo(DiskChainSpaceUsed *list)
{
   if (list == nullptr) {
      return;
   }
   // The slot needs no test here, since DiskChainGetSpaceUsedInfo builds no list without it.
   for (uint32_t i = 0; i < list->count; i++) {
      DiskLinkOps.FreeSpaceUsedInfo(list->links[i]);
   }
   Mem_Free(list->links);
   Mem_Free(list);
}

RuveDodError DiskChainGetSpaceUsedInfo(DiskChain *chain, DiskChainSpaceUsed **out)
{
   // Tested first, so that no list is gathered that could not be released again.
   if (DiskLinkOps.FreeSpaceUsedInfo == nullptr) {
      return RUVEDOD_NOTSUPPORTED;
   }
   std::vector<DiskLinkSpaceUsed *> lists;
   for (DiskLinkNode *node = chain->links; node != nullptr; node = node->next) {
      DiskLink *link = node->link;
      DiskLinkSpaceUsed *list = nullptr;
      const RuveDodError err = link->ops->GetSpaceUsedInfo != nullptr
                                  ? link->ops->GetSpaceUsedInfo(link, &list)
                                  : RUVEDOD_NOTSUPPORTED;
      if (!RuveDod_IsSuccess(err)) {
         FreeLists(lists);
         return err;
      }
      lists.push_back(list);
   }
   DiskChainSpaceUsed *result = static_cast<DiskChainSpaceUsed *>(Mem_CallocOrPanic(1, sizeof *result));
   result->count = static_cast<uint32_t>(lists.size());
   result->links =
      static_cast<DiskLinkSpaceUsed **>(Mem_CallocOrPanic(lists.size(), sizeof(void *)));
   for (size_t i = 0; i < lists.size(); i++) {
      // Ownership of each link's list moves to the result; DiskChainFreeSpaceUsedInfo releases
      // them together.
      result->links[i] = lists[i];
   }
   *out = result;
   return RUVEDOD_SUCCESS;
}

RuveDodError DiskChainGetAllocatedSectorChunks(DiskChain *chain, uint32_t linkOffset,
                                               uint32_t numLinks, uint64_t chunkSectors,
                                               uint64_t startSector, uint64_t numSectors,
                                               uint32_t flags, RuveDodChainProgressFn progressFn,
                                               void *progressData, void *bitVector)
{
   std::vector<DiskLink *> links;
   if (!Range(chain, linkOffset, numLinks, links)) {
      return RUVEDOD_INVAL;
   }
   RuveDodProgressRecord *progress =
      DiskChainNewProgress(static_cast<uint64_t>(numLinks) * numSectors, progressFn, progressData);
   RuveDodError err = RUVEDOD_SUCCESS;
   for (size_t i = 0; i < links.size() && RuveDod_IsSuccess(err); i++) {
      DiskLink *link = links[i];
      err = link->ops->GetAllocatedSectorChunks != nullptr
               ? link->ops->GetAllocatedSectorChunks(link, chunkSectors, startSector, numSectors,
                                                     linkOffset + static_cast<uint32_t>(i), flags,
                                                     progress, static_cast<BitVector *>(bitVector))
               : RUVEDOD_NOTSUPPORTED;
   }
   Mem_Free(progress);
   return err;
}

RuveDodError DiskChainInvalidateGrains(DiskChain *chain, uint32_t linkOffset, uint32_t numLinks,
                                       uint64_t grainSectors, RuveDodChainProgressFn progressFn,
                                       void *progressData, BitVector *grains)
{
   std::vector<DiskLink *> links;
   if (!Range(chain, linkOffset, numLinks, links)) {
      return RUVEDOD_INVAL;
   }
   RuveDodProgressRecord *progress =
      DiskChainNewProgress(BitVector_PopCount(grains) * grainSectors, progressFn, progressData);
   RuveDodError err = RUVEDOD_SUCCESS;
   for (size_t i = 0; i < links.size() && RuveDod_IsSuccess(err); i++) {
      DiskLink *link = links[i];
      // Each link of the range gets the same grains. The first failure ends the loop, and links
      // handled before it are not restored.
      err = link->ops->InvalidateGrains != nullptr
               ? link->ops->InvalidateGrains(link, grainSectors, progress, grains)
               : RUVEDOD_NOTSUPPORTED;
   }
   Mem_Free(progress);
   return err;
}

void DiskChainFreeCheckResults(RuveDodCheckResults *results)
{
   if (results == nullptr) {
      return;
   }
   for (uint32_t i = 0; i < results->count; i++) {
      // An empty slot is normal: that link left no result.
      if (results->results[i] != nullptr && DiskLinkOps.FreeCheckResults != nullptr) {
         DiskLinkOps.FreeCheckResults(results->results[i]);
      }
   }
   Mem_Free(results->results);
   Mem_Free(results);
}

// The output is written only if all links succeed and at least one leaves a result. Otherwise it
// is untouched, even on SUCCESS, so the caller must set it to NULL beforehand.
RuveDodError DiskChainCheck(DiskChain *chain, RuveDodCheckSummary *summary,
                            RuveDodCheckResults **out)
{
   RuveDodCheckResults *list = static_cast<RuveDodCheckResults *>(Mem_CallocOrPanic(1, sizeof *list));
   list->results =
      static_cast<DiskLinkCheckResult **>(Mem_CallocOrPanic(CountLinks(chain), sizeof(void *)));
   RuveDodError err = RUVEDOD_SUCCESS;
   bool any = false;
   for (DiskLinkNode *node = chain->links; node != nullptr && RuveDod_IsSuccess(err);
        node = node->next) {
      DiskLink *link = node->link;
      // The slot is counted before the check runs, so a result left by a failing link is still
      // released with the list.
      DiskLinkCheckResult **slot = &list->results[list->count++];
      err = link->ops->Check != nullptr ? link->ops->Check(link, summary, slot)
                                        : RUVEDOD_NOTSUPPORTED;
      any = any || *slot != nullptr;
   }
   if (RuveDod_IsSuccess(err) && any) {
      *out = list;
   } else {
      DiskChainFreeCheckResults(list);
   }
   return err;
}

// Results are matched to links by position, so the chain must have the same links in the same
// order as when it was checked. NULL results mean nothing to repair and give SUCCESS.
RuveDodError DiskChainRepair(DiskChain *chain, RuveDodCheckResults *results)
{
   uint32_t i = 0;
   for (DiskLinkNode *node = chain->links; node != nullptr && results != nullptr &&
                                           i < results->count;
        node = node->next, i++) {
      DiskLink *link = node->link;
      if (results->results[i] == nullptr) {
         continue;
      }
      const RuveDodError err = link->ops->Repair != nullptr
                                  ? link->ops->Repair(link, results->results[i])
                                  : RUVEDOD_NOTSUPPORTED;
      if (!RuveDod_IsSuccess(err)) {
         return err;
      }
   }
   return RUVEDOD_SUCCESS;
}

RuveDodError DiskChainSetChangeTrackFileName(DiskChain *chain, uint32_t linkIndex,
                                             const char *name)
{
   DiskLinkNode *node = NodeAt(chain, linkIndex);
   if (node == nullptr) {
      return RUVEDOD_INVAL;
   }
   DiskLink *link = node->link;
   return link->ops->SetChangeTrackFileName != nullptr
             ? link->ops->SetChangeTrackFileName(link, name)
             : RUVEDOD_NOTSUPPORTED;
}

RuveDodProgressRecord *DiskChainNewProgress(uint64_t work, RuveDodChainProgressFn fn, void *data)
{
   if (fn == nullptr) {
      return nullptr;
   }
   RuveDodProgressRecord *progress =
      static_cast<RuveDodProgressRecord *>(Mem_CallocOrPanic(1, sizeof *progress));
   // Neither max nor step may be zero. Work of 250,000 gives a step of 250; work of 500 would
   // divide down to 0 and gets 1.
   progress->max = work != 0 ? work : 1;
   progress->step = progress->max / 1000 != 0 ? progress->max / 1000 : 1;
   progress->progressFn = fn;
   progress->progressData = data;
   return progress;
}

} // extern "C"
