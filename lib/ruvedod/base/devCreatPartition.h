/* A raw-device disk's partition selection: the device, its partitions and which are mapped. */
#pragma once

#include <cstdint>

#include "diskgeo/diskGeometry.h"

struct PartitionTable;
struct PartitionRecord;

struct DevCreatDevice {
   uint64_t sizeBytes;
   uint32_t logicalSectorSize;
   uint32_t physicalSectorSize;
   DiskGeometry physicalGeometry;
   DiskGeometry biosGeometry;
   uint8_t isIde;
   char *path;                     /* owned */
   PartitionTable *table;          /* owned */
};

struct DevCreatPartitionEntry {
   uint8_t keep;                   /* mapped, not hidden */
   uint64_t start;                 /* 512-byte sectors */
   uint64_t length;                /* 512-byte sectors */
   char *typeName;                 /* owned */
   PartitionRecord *record;        /* in the device record's table */
};

struct DevCreatPartitionList {
   char *devicePath;               /* owned */
   int32_t numEntries;
   DevCreatPartitionEntry *entries;
   DevCreatDevice *device;         /* owned */
};
