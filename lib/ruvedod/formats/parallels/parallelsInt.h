/*
 * The record of an open Parallels sparse extent, shared by its open and information code and
 * its block I/O.
 */
#pragma once

#include <cstdint>

#include "ruvedod/interface/extent.h"

struct ParallelsSparseExtent {
   Extent head;
   char *path;
   char *descriptorDir;
   uint32_t handle;
   uint8_t header[64];
   uint32_t blockSize;          /* sectors, never 0 */
   uint32_t numEntries;
   uint64_t totalSectors;       /* of the image, from the header */
   uint64_t *blockTable;        /* numEntries first sectors in the file; 0 = not allocated */
   uint32_t allocatedBlocks;
   uint64_t fileSectors;
   uint64_t fileOffset;         /* sectors of the image before this extent's sector 0 */
   uint32_t numMembers;         /* of a bundle, kept by SetLegacyInfo */
   uint32_t memberIndex;
   uint32_t sectorsPerTrack;
   char *parentFileName;        /* of a bundle member with a parent */
   uint8_t inBundle;
};

inline ParallelsSparseExtent *ParallelsSparseOf(Extent *extent)
{
   return reinterpret_cast<ParallelsSparseExtent *>(extent);
}

extern "C" {
RuveDodError ParallelsSparseExtentRWv(Extent *extent, DiskLink *link, DiskChain *chain,
                                      IOVector *iov, RuveDodIOCompletion *completion,
                                      ChainIOHook *hook, uint32_t rwFlags);
RuveDodError ParallelsSparseExtentDoRWv(Extent *extent, DiskChain *chain, IOVector *iov,
                                        RuveDodIOCompletion *completion, uint32_t rwFlags);
uint8_t ParallelsSparseExtentWaitForIO(Extent *extent);
RuveDodError ParallelsSparseExtentSync(Extent *extent);
RuveDodError ParallelsSparseExtentGetAllocatedSectorChunks(Extent *extent, uint64_t chunkSectors,
                                                           uint64_t startSector,
                                                           uint64_t numSectors, uint32_t flags,
                                                           void *arg, BitVector *chunks);
}
