/*
 * Allocation queries: which chunks of a disk hold data, and the chunk size to ask with.
 */
#include "ruvedod/ops/ruveDodMisc.h"

#include <cstdlib>

#include "base/log.h"
#include "misc/container/bitvector.h"
#include "ruvedod/link/chain.h"
#include "ruvedod/interface/extent.h"
#include "ruvedod/interface/linkInfo.h"
#include "ruvedod/base/ruveDodCreate.h"
#include "ruvedod/ops/ruveDodInt.h"
#include "ruvedod/base/ruveDodState.h"

namespace {

// The fallback of RuveDod_GetSectorChunkSize, in sectors. It has to be a power of two, because the
// range query refuses other chunk sizes.
const uint64_t kDefaultChunkSectors = 128;
/* Asks the links below the top for their allocation too: the top link has a native parent. */
const uint32_t kAllocWithNativeParent = 0x1;

// A power of two has a single set bit, so clearing the lowest one leaves nothing: 128 & 127 is 0,
// while 96 & 95 is 64. Zero is tested apart because the mask alone would let it through.
bool IsPowerOfTwo(uint64_t n) {
   return n != 0 && (n & (n - 1)) == 0;
}

} // namespace

extern "C" {

// nbBits works both ways: on entry it limits how many bits the caller wants, on success it holds
// how many chunks the bitmap describes. The caller then owns *bitVector. A failure after the
// argument check leaves *bitVector null and *nbBits as it was.
RuveDodError RuveDodGetAllocatedSectorChunksInRangeInt(
   DiskHandle handle, uint32_t linkOffset, uint32_t numLinks, uint64_t chunkSectors,
   uint64_t startSector, uint32_t flags, RuveDodAllocProgressFn progressFn, void *progressData,
   uint64_t *nbBits, BitVector **bitVector) {
   static const char fn[] = "RuveDodGetAllocatedSectorChunksInRangeInt";
   // The modulo runs after the power-of-two test has ruled out zero, so it cannot divide by zero.
   // The start must lie on a chunk boundary: with chunks of 128 sectors, 256 is accepted and 200
   // is refused.
   if (handle == nullptr || nbBits == nullptr || bitVector == nullptr ||
       !IsPowerOfTwo(chunkSectors) || startSector % chunkSectors != 0) {
      Log("RUVEDOD-LIB_MISC   : %s : invalid parameter, chunkSize=%I64u, nbBits=%I64u, "
          "offset=%I64u\n",
          fn, chunkSectors, nbBits != nullptr ? *nbBits : 0, startSector);
      return RUVEDOD_INVAL;
   }
   Log_Level(RUVEDOD_LOG_TRACE, "RUVEDOD-LIB_MISC   : %s: chunk size is %I64u.\n", fn,
             chunkSectors);
   *bitVector = nullptr;
   DiskChain *chain = handle->chain;
   DiskChainInfo *info = nullptr;
   RuveDodError err = chain->ops->GetInfo(chain, &info);
   if (!RuveDod_IsSuccess(err)) {
      return err;
   }
   // These values are copied out because the link information is gone after FreeInfo.
   const uint64_t capacity = info->linkInfo[0]->capacity;
   const bool nativeParent = info->linkInfo[0]->nativeParentHint != nullptr;
   const uint32_t chainLinks = info->numLinks;
   chain->ops->FreeInfo(info);
   // A start at or past the end is no error: the caller gets zero bits and a null bitmap.
   if (startSector >= capacity) {
      *nbBits = 0;
      return RUVEDOD_SUCCESS;
   }
   if (numLinks == 0) {
      numLinks = chainLinks;
      if (linkOffset == 0 && nativeParent && (handle->flags & RUVEDOD_OPEN_PARENT) != 0) {
         flags |= kAllocWithNativeParent;
      }
   }
   const uint64_t remaining = capacity - startSector;
   // Rounds up without adding first, so a huge remainder cannot overflow. 1000 sectors in chunks
   // of 128 give 7, plus 1 for the 104 left over, so 8.
   uint64_t chunks = remaining / chunkSectors + (remaining % chunkSectors != 0);
   if (*nbBits < chunks) {
      chunks = *nbBits;
   }
   BitVector *bits = BitVector_Alloc(chunks);
   if (bits == nullptr) {
      Log("RUVEDOD-LIB_MISC   : %s: BitVector_Alloc failed for %I64u bits\n", fn, chunks);
      return RUVEDOD_INVAL;
   }
   // The last chunk may reach past the end of the disk: 8 chunks of 128 make 1024 sectors, cut
   // back to the 1000 that remain. If the caller asked for 4 bits, the length is 512 and needs no
   // cut.
   uint64_t length = chunks * chunkSectors;
   if (length > remaining) {
      length = remaining;
   }
   // A chain may lack this operation. NOTSUPPORTED then takes the same failure path as a failed
   // query, which frees the bitmap before it was handed out.
   err = chain->ops->GetAllocatedSectorChunks != nullptr
            ? chain->ops->GetAllocatedSectorChunks(chain, linkOffset, numLinks, chunkSectors,
                                                   startSector, length, flags, progressFn,
                                                   progressData, bits)
            : RUVEDOD_NOTSUPPORTED;
   if (!RuveDod_IsSuccess(err)) {
      Log("RUVEDOD-LIB_MISC   : %s: failed to get allocated sector bitmap with '%s' (%d).\n", fn,
          RuveDod_Err2String(err), err);
      free(bits);
      return err;
   }
   *nbBits = length / chunkSectors + (length % chunkSectors != 0);
   *bitVector = bits;
   Log("RUVEDOD-LIB_MISC   : %s: bitmap returned with nbBits %I64u\n", fn, *nbBits);
   return RUVEDOD_SUCCESS;
}

RuveDodError RuveDod_GetAllocatedSectorChunksInRange(
   DiskHandle handle, uint32_t linkOffset, uint32_t numLinks, uint64_t chunkSectors,
   uint64_t startSector, uint32_t flags, RuveDodAllocProgressFn progressFn, void *progressData,
   uint64_t *nbBits, BitVector **bitVector) {
   return RuveDodGetAllocatedSectorChunksInRangeInt(handle, linkOffset, numLinks, chunkSectors,
                                                    startSector, flags, progressFn,
                                                    progressData, nbBits, bitVector);
}

// The smallest grain among the extents of links firstLink to lastLink, both included: grains of
// 128, 16 and 64 give 16. The answer is 0 for null information, a lastLink beyond the chain or a
// range without extents.
uint64_t RuveDodMinGrainSize(DiskHandle handle, const DiskChainInfo *chainInfo,
                             uint32_t lastLink, uint32_t firstLink) {
   (void)handle;
   if (chainInfo == nullptr || lastLink >= chainInfo->numLinks) {
      return 0;
   }
   uint64_t grain = 0;
   for (uint32_t l = firstLink; l <= lastLink; l++) {
      const DiskLinkInfo *link = chainInfo->linkInfo[l];
      for (int32_t e = 0; e < link->numExtents; e++) {
         const uint64_t extentGrain = link->extentInfo[e]->grainSize;
         if (grain == 0 || extentGrain < grain) {
            grain = extentGrain;
         }
      }
   }
   return grain;
}

// Once GetInfo has succeeded, errors are carried in err instead of returned, so that the
// information is freed on the way out. *chunkSectors is written on success alone.
RuveDodError RuveDod_GetSectorChunkSize(DiskHandle handle, uint32_t linkOffset,
                                        uint32_t numLinks, uint64_t *chunkSectors) {
   if (handle == nullptr || chunkSectors == nullptr) {
      return RUVEDOD_INVAL;
   }
   DiskChain *chain = handle->chain;
   DiskChainInfo *info = nullptr;
   RuveDodError err = chain->ops->GetInfo(chain, &info);
   if (!RuveDod_IsSuccess(err)) {
      return err;
   }
   const uint32_t count = info->numLinks;
   uint32_t last = 0;
   uint32_t n = 0;
   if (linkOffset >= count) {
      err = RUVEDOD_INVAL;
   } else if (numLinks == 0) {
      // last is inclusive. In a chain of 5 links, offset 1 with a count of 0 gives last 4 and n 4;
      // a count of 3 gives last 3.
      last = count - 1;
      n = count - linkOffset;
   } else {
      last = linkOffset + numLinks - 1;
      n = numLinks;
      // The sum is 32 bits wide, so a huge count can wrap: offset 2 with 0xFFFFFFFF links gives
      // last 0, which the comparison with count would accept. Being below linkOffset gives it
      // away.
      if (last < linkOffset || last >= count) {
         err = RUVEDOD_INVAL;
      }
   }
   if (RuveDod_IsSuccess(err)) {
      uint64_t chunk = kDefaultChunkSectors;
      if (RuveDodCreateTypeIsHostedSparse(info->linkInfo[last]->createType)) {
         chunk = RuveDodMinGrainSize(handle, info, last, linkOffset);
      } else if (n >= 2 && RuveDodCreateTypeIsHostedSparse(info->linkInfo[last - 1]->createType)) {
         // The last link is not hosted sparse but the one before it is, so the last is left out of
         // the minimum. Requiring n >= 2 keeps last - 1 from dropping below linkOffset.
         chunk = RuveDodMinGrainSize(handle, info, last - 1, linkOffset);
      }
      /* Extents without grains answer 0: such links take the default chunk. */
      if (chunk == 0) {
         chunk = kDefaultChunkSectors;
      }
      *chunkSectors = chunk;
      Log_Level(RUVEDOD_LOG_VERBOSE, "RUVEDOD-LIB_MISC   : %s: chunk size = %I64u\n",
                "RuveDod_GetSectorChunkSize", chunk);
   }
   chain->ops->FreeInfo(info);
   return err;
}

} // extern "C"
