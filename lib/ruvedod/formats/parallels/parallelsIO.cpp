/*
 * Block I/O of the Parallels sparse extent. The image is opened for conversion: the extent
 * never allocates a block, so a request is split at block boundaries, runs in allocated
 * blocks are served by the extent and the others by the link (the parent, or zeros).
 *
 * A write with data into a block the table does not hold cannot be stored anywhere: an entry
 * of 0 would put it at file sector 0 + offset, over the header and the block table. RWv
 * refuses such a write before any run is handed on, and DoRWv refuses every run in such a
 * block, which is what a caller bypassing the extent's access (or storing explicit zeros for a
 * member with a parent) would otherwise send there.
 */
#include <algorithm>

#include "base/log.h"
#include "misc/container/bitvector.h"
#include "misc/container/iovector.h"
#include "objlib/objLib.h"
#include "ruvedod/base/ioCompletion.h"
#include "ruvedod/interface/linkInterface.h"
#include "ruvedod/formats/parallels/parallelsInt.h"
#include "ruvedod/base/ruveDodCrypto.h"
#include "ruvedod/base/ruveDodState.h"

namespace {

struct BlockPosition {
   uint64_t block;
   uint64_t within;             /* sectors into the block */
   uint64_t sectors;            /* of the run that stays inside the block */
};

BlockPosition Position(const ParallelsSparseExtent *p, uint64_t sector, uint64_t count)
{
   const uint64_t position = p->fileOffset + sector;
   const uint64_t within = position % p->blockSize;
   return {position / p->blockSize, within, std::min<uint64_t>(p->blockSize - within, count)};
}

/* True when every block of the range has a table entry. */
bool InTable(const ParallelsSparseExtent *p, uint64_t sector, uint64_t count)
{
   const uint64_t tableSectors = uint64_t{p->numEntries} * p->blockSize;
   if (p->fileOffset > tableSectors) {
      return count == 0;
   }
   const uint64_t limit = tableSectors - p->fileOffset;
   return sector <= limit && count <= limit - sector;
}

/* True when some block of the range (inside the table) is not allocated. */
bool TouchesUnallocated(const ParallelsSparseExtent *p, uint64_t sector, uint64_t count)
{
   while (count > 0) {
      const BlockPosition at = Position(p, sector, count);
      if (p->blockTable[at.block] == 0) {
         return true;
      }
      sector += at.sectors;
      count -= at.sectors;
   }
   return false;
}

bool IsZeroData(const IOVector *iov)
{
   return (iov->numEntries > 0 && iov->entries[0].iov_base == IOV_NO_BUFFER_ADDRESS) ||
          IOV_IsAllZero(iov);
}

void LogRefusedWrite(const ParallelsSparseExtent *p, const IOVector *iov)
{
   Log("RUVEDOD-PARALLELSSPARSE: \"%s\" : write of %I64u sectors at %I64u refused: the image "
       "holds no block there.\n",
       p->path, iov->numSectors, iov->startSector);
}

} // namespace

extern "C" {

RuveDodError ParallelsSparseExtentRWv(Extent *extent, DiskLink *link, DiskChain *chain,
                                      IOVector *iov, RuveDodIOCompletion *completion,
                                      ChainIOHook *hook, uint32_t rwFlags)
{
   ParallelsSparseExtent *p = ParallelsSparseOf(extent);
   if (!InTable(p, iov->startSector, iov->numSectors)) {
      IOV_Free(iov);
      return RUVEDOD_INVAL;
   }
   if (iov->read == 0 && !IsZeroData(iov) &&
       TouchesUnallocated(p, iov->startSector, iov->numSectors)) {
      LogRefusedWrite(p, iov);
      IOV_Free(iov);
      return RUVEDOD_NOTSUPPORTED;
   }
   while (iov->numSectors > 0) {
      const BlockPosition at = Position(p, iov->startSector, iov->numSectors);
      const uint32_t mode = p->blockTable[at.block] != 0 ? uint32_t{LINK_RUN_IN_EXTENT}
                                                         : uint32_t{LINK_RUN_FROM_PARENT};
      IOVector *run = IOV_SplitFront(iov, at.sectors, 512);
      const uint64_t bytes = run->numBytes;
      const RuveDodError handed =
         link->ops->ParentRWv(link, chain, extent, run, completion, mode, hook, rwFlags);
      if (handed != RUVEDOD_ASYNC) {
         DiskLinkIOCompletionDone(completion, bytes, handed);
      }
   }
   IOV_Free(iov);
   return RUVEDOD_ASYNC;
}

RuveDodError ParallelsSparseExtentDoRWv(Extent *extent, DiskChain *, IOVector *iov,
                                        RuveDodIOCompletion *completion, uint32_t)
{
   ParallelsSparseExtent *p = ParallelsSparseOf(extent);
   if (!InTable(p, iov->startSector, iov->numSectors)) {
      return RUVEDOD_INVAL;
   }
   if (TouchesUnallocated(p, iov->startSector, iov->numSectors)) {
      if (iov->read == 0) {
         LogRefusedWrite(p, iov);
      }
      return RUVEDOD_NOTSUPPORTED;
   }
   IOVector *rest = IOV_Clone(iov);
   while (rest->numSectors > 0) {
      const BlockPosition at = Position(p, rest->startSector, rest->numSectors);
      IOVector *piece = IOV_SplitFront(rest, at.sectors, 512);
      const bool read = piece->read != 0;
      Log_Level(RUVEDOD_LOG_VERBOSE,
                "RUVEDOD-PARALLELSSPARSE: DoBlockRWv Processing File %s %I64u sectors %I64u "
                "bytes(%s).\n",
                p->path, piece->numSectors, piece->numBytes, read ? "read" : "write");
      DiskLinkIOChild *child = DiskLinkIOCompletionNew(completion, piece->numBytes);
      const uint64_t fileSector = uint64_t{p->blockTable[at.block]} + at.within;
      RuveDodCryptoRWv(nullptr, p->handle, read, piece->entries, piece->numEntries,
                       fileSector * 512, piece->numBytes, 0, DiskLinkIOCompletionDoneObjLib,
                       child);
      IOV_Free(piece);
   }
   IOV_Free(rest);
   return RUVEDOD_ASYNC;
}

uint8_t ParallelsSparseExtentWaitForIO(Extent *extent)
{
   const ParallelsSparseExtent *p = ParallelsSparseOf(extent);
   return p->handle != 0 ? ObjLib_Wait(p->handle, 0, 0) : 0;
}

RuveDodError ParallelsSparseExtentSync(Extent *extent)
{
   const ParallelsSparseExtent *p = ParallelsSparseOf(extent);
   return p->handle != 0 ? RuveDod_MakeErrorFromObjLib(ObjLib_Sync(p->handle))
                         : RUVEDOD_SUCCESS;
}

/*
 * Only the whole extent can be asked for. Each allocated block sets the chunks that hold any
 * of its sectors, counted from this extent's sector 0.
 */
RuveDodError ParallelsSparseExtentGetAllocatedSectorChunks(Extent *extent, uint64_t chunkSectors,
                                                           uint64_t startSector,
                                                           uint64_t numSectors, uint32_t,
                                                           void *, BitVector *chunks)
{
   const ParallelsSparseExtent *p = ParallelsSparseOf(extent);
   const uint64_t sectors = p->head.params.numSectors;
   if (startSector != 0 || numSectors != sectors) {
      return RUVEDOD_NOTSUPPORTED;
   }
   if (chunkSectors == 0 || chunks == nullptr) {
      return RUVEDOD_INVAL;
   }
   for (uint32_t block = 0; block < p->numEntries; block++) {
      if (p->blockTable[block] == 0) {
         continue;
      }
      const uint64_t blockFirst = uint64_t{block} * p->blockSize;
      if (blockFirst + p->blockSize <= p->fileOffset) {
         continue;
      }
      const uint64_t first = std::max(blockFirst, p->fileOffset) - p->fileOffset;
      const uint64_t end =
         std::min(blockFirst + p->blockSize, p->fileOffset + sectors) - p->fileOffset;
      if (first >= end) {
         continue;
      }
      const uint64_t firstChunk = first / chunkSectors;
      BitVector_SetRange(chunks, firstChunk, (end + chunkSectors - 1) / chunkSectors - firstChunk);
   }
   return RUVEDOD_SUCCESS;
}

} // extern "C"
