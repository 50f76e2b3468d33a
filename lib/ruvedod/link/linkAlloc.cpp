/*
 * The map of a link's allocated chunks: each extent answers for its own sectors, and its bits
 * are carried into the link's map through the sectors they cover. An extent need not begin on
 * a chunk boundary, so one extent bit may touch two chunks of the link's map.
 */
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "base/log.h"
#include "base/utilMem.h"
#include "misc/container/bitvector.h"
#include "ruvedod/plugins/ruveDodPath.h"
#include "ruvedod/descriptor/descriptor.h"
#include "ruvedod/interface/extent.h"
#include "ruvedod/link/link.h"
#include "ruvedod/interface/linkInfo.h"
#include "ruvedod/base/ruveDodState.h"

namespace {

/* The native parent link, opened read-only; NULL without a hint. */
RuveDodError OpenNativeParent(DiskLink *link, const DiskLinkInfo *info, DiskLink **parent)
{
   *parent = nullptr;
   if (info->nativeParentHint == nullptr || info->nativeParentHint[0] == '\0') {
      return RUVEDOD_SUCCESS;
   }
   char *path = nullptr;
   RuveDodError err = RuveDod_GetParentFullPath(link->desc->path, info->nativeParentHint, &path);
   if (err != RUVEDOD_SUCCESS) {
      Log("RUVEDOD-LINK  : Failed to get full parent path for '%s': %s (%d)\n",
          info->nativeParentHint, RuveDod_Err2String(err), err);
      return err;
   }
   err = DiskLinkOps.Open(path, RUVEDOD_OPEN_RDONLY | RUVEDOD_OPEN_LOCK, 96, nullptr, nullptr,
                          parent);
   if (err != RUVEDOD_SUCCESS) {
      Log("RUVEDOD-LINK  : Cannot open parent '%s': %s (%d)\n", path, RuveDod_Err2String(err),
          err);
      *parent = nullptr;
   }
   // The resolved path is needed only for the open and its log line, so it is freed on both
   // outcomes. An opened parent passes to the caller, which has to close it.
   Mem_Free(path);
   return err;
}

/*
 * Sets every chunk of out that the sectors of a set bit of `bits` touch: bit j of bits covers
 * [current + j * chunk, current + (j + 1) * chunk) cut at current + n.
 */
void MapBits(const BitVector *bits, uint64_t chunk, uint64_t current, uint64_t n,
             uint64_t startSector, BitVector *out)
{
   uint64_t first = 0;
   uint64_t length = 0;
   uint64_t from = 0;
   // Works on whole runs of set bits rather than single bits, and each search resumes just behind
   // the run before it. With chunk 128, startSector 0, current 100 and n 300, bit 0 alone covers
   // sectors 100 to 227, so lo is 0 and hi is 227 / 128 = 1: two chunks of out are set for one
   // extent bit.
   while (BitVector_FindNextRun(bits, from, true, &first, &length)) {
      const uint64_t begin = current + first * chunk;
      uint64_t end = current + (first + length) * chunk;
      // The last bit may stand for a partial chunk. Without this cut its sectors would run past
      // the queried piece and could mark a chunk that belongs to the next extent.
      if (end > current + n) {
         end = current + n;
      }
      if (begin < end) {
         const uint64_t lo = (begin - startSector) / chunk;
         // Takes the last covered sector, not the one behind it, so a run that ends exactly on a
         // chunk boundary does not mark the following chunk.
         const uint64_t hi = (end - 1 - startSector) / chunk;
         const uint64_t limit = out->numBits;
         // Chunks past the end of out are dropped rather than written. The test also keeps limit -
         // 1 from wrapping when out has no bits.
         if (lo < limit) {
            BitVector_SetRange(out, lo, (hi < limit ? hi : limit - 1) - lo + 1);
         }
      }
      from = first + length;
   }
}

} // namespace

/* A bit vector's size as the memory account reports it: 16 bytes and 8 per 64 bits, at least 24. */
static int32_t AccountedBytes(uint64_t numBits)
{
   // For 65 bits this gives 16 + 8 * 2 = 32. For 0 bits it gives 16, which is raised to 24.
   const uint64_t bytes = 16 + 8 * ((numBits + 63) / 64);
   const uint64_t counted = bytes < 24 ? 24 : bytes;
   return counted > INT32_MAX ? INT32_MAX : static_cast<int32_t>(counted);
}

// Walks the extents in order, asks each one for the part of the request that falls inside it, and
// merges the answer through MapBits. Bits are only ever added to out, so the caller supplies it
// cleared if it wants this request alone, and after a failure it keeps what earlier extents
// reported.
extern "C" RuveDodError DiskLinkGetAllocatedSectorChunks(DiskLink *link, uint64_t chunkSectors,
                                                         uint64_t startSector,
                                                         uint64_t numSectors, uint32_t arg,
                                                         uint32_t flags, void *arg2,
                                                         BitVector *out)
{
   static const char fn[] = "DiskLinkGetAllocatedSectorChunks";
   if (chunkSectors == 0) {
      return RUVEDOD_INVAL;
   }
   DiskLinkInfo *info = nullptr;
   RuveDodError err = DiskLinkGetInfo(link, &info);
   if (err != RUVEDOD_SUCCESS) {
      return err;
   }
   DiskLink *parent = nullptr;
   // Bit 0 of flags leaves the native parent out. If opening the parent fails, err keeps the loop
   // below from running, and the release code at the end still frees info.
   if ((flags & 1) == 0) {
      err = OpenNativeParent(link, info, &parent);
   }
   ExtentListNode *parentNode = parent != nullptr ? parent->extents : nullptr;
   uint64_t current = startSector;
   uint64_t left = numSectors;
   uint64_t extentStart = 0;
   for (ExtentListNode *node = link->extents; node != nullptr && left > 0 && err == RUVEDOD_SUCCESS;
        node = node->next) {
      Extent *extent = node->extent;
      // Parent extents are paired with the link's own by position, so the parent's node advances
      // even for extents the request skips. Once the parent's list runs out, the remaining extents
      // are queried without a partner.
      ExtentListNode *pair = parentNode;
      if (parentNode != nullptr) {
         parentNode = parentNode->next;
      }
      // Both positions count in the link's sectors: extentStart is where this extent begins,
      // current is the next sector still to be answered.
      const uint64_t extentEnd = extentStart + extent->params.numSectors;
      if (extentEnd <= current) {
         extentStart = extentEnd;
         continue;
      }
      const uint64_t n = left < extentEnd - current ? left : extentEnd - current;
      // Rounds up, so a partial chunk at the end gets its own bit: 300 sectors in chunks of 128
      // need 3 bits.
      const uint64_t numBits = n / chunkSectors + (n % chunkSectors != 0);
      BitVector *bits = BitVector_Alloc(numBits);
      if (bits == nullptr) {
         err = RUVEDOD_INVAL;
         break;
      }
      /* The scratch vector counts in the library's memory while it exists. */
      const int32_t accounted = AccountedBytes(numBits);
      RuveDodAccountMemory(accounted);
      Log_Level(RUVEDOD_LOG_VERBOSE,
                "RUVEDOD-LINK  : %s: numSectors %I64u, offset %I64u, cOffset %I64u.\n", fn, n,
                startSector, current);
      const uint64_t relative = current - extentStart;
      // NOTSUPPORTED doubles as the mark for "not answered yet": it stays when there is no pair or
      // no native operation, and a native operation may return it too. In each case the extent's
      // plain query below is tried.
      err = RUVEDOD_NOTSUPPORTED;
      if (pair != nullptr && extent->ops->GetAllocatedSectorChunksNative != nullptr) {
         Extent *first = extent;
         Extent *second = pair->extent;
         bool parentFirst = info->objParams != nullptr && info->objParams->type == 6;
         if (!parentFirst) {
            char *clone = nullptr;
            err = DiskLinkDBGet(link, "isNativeLinkedClone", &clone);
            if (err != RUVEDOD_SUCCESS) {
               Log("RUVEDOD-LINK  : %s: Failed to acquire native linked clone flag for %s: %s "
                   "(%d)\n",
                   fn, link->desc->path, RuveDod_Err2String(err), err);
               // This break skips the release at the bottom of the loop, so the accounting and the
               // vector are undone here.
               RuveDodAccountMemory(-accounted);
               free(bits);
               break;
            }
            // Only the presence of the key counts; its value is not looked at.
            parentFirst = clone != nullptr;
            Mem_Free(clone);
         }
         if (parentFirst) {
            first = pair->extent;
            second = extent;
         }
         err = extent->ops->GetAllocatedSectorChunksNative(first, second, chunkSectors, relative,
                                                            n, bits);
      }
      if (err == RUVEDOD_NOTSUPPORTED) {
         err = extent->ops->GetAllocatedSectorChunks != nullptr
                  ? extent->ops->GetAllocatedSectorChunks(extent, chunkSectors, relative, n, arg,
                                                          arg2, bits)
                  : RUVEDOD_NOTSUPPORTED;
      }
      if (err == RUVEDOD_SUCCESS) {
         MapBits(bits, chunkSectors, current, n, startSector, out);
         // The position moves only after success. On failure the loop condition ends the walk, so
         // no later extent is asked.
         current += n;
         left -= n;
      }
      RuveDodAccountMemory(-accounted);
      free(bits);
      extentStart = extentEnd;
   }
   DiskLinkFreeInfo(info);
   // The parent is closed only now because the pairs used in the loop point into its extent list.
   if (parent != nullptr) {
      DiskLinkOps.Close(parent);
   }
   return err;
}
