/*
 * The allocation map of RuveDod_GetAllocatedSectorChunksInRange for callers that do not see
 * the bit vector's layout.
 */
#include "ruveDod.h"

#include "base/utilMem.h"
#include "misc/container/bitvector.h"

extern "C" bool RuveDod_ChunkIsAllocated(const BitVector *map, uint64_t chunk)
{
   if (map == nullptr || chunk >= map->numBits) {
      return false;
   }
   return ((map->words[chunk / 32] >> (chunk % 32)) & 1u) != 0;
}

extern "C" void RuveDod_FreeChunkBitmap(BitVector *map)
{
   Mem_Free(map);
}
