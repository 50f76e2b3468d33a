/*
 * Hiding a partition in the raw copies of its table, so that a disk that maps the device
 * without that partition does not show it. Rewriting MBR and GPT entries in place is not
 * built yet: every request answers false, and callers refuse the selection.
 */
#include "partition/partition.h"

extern "C" bool Partition_Hide(PartitionTable *table, const PartitionRecord *record,
                               uint32_t sectorSize)
{
   (void)table;
   (void)record;
   (void)sectorSize;
   return false;
}
