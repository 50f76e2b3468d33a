/*
 * The builders of disks over host devices: a whole device as one flat extent (type 9), and a
 * partitioned device walked from sector 0 (type 10), whose partition tables live in a file
 * of their own beside the descriptor so that hidden partitions stay hidden from the guest.
 */
#include <cstring>

#include "base/log.h"
#include "base/utilMem.h"
#include "file/fileIO.h"
#include "objlib/objLib.h"
#include "partition/partition.h"
#include "platform/platformSyscall.h"
#include "ruvedod/ops/devCreat.h"
#include "ruvedod/interface/extent.h"
#include "ruvedod/formats/hostdisk/hostDisk.h"
#include "ruvedod/ops/ruveDodCreateBuild.h"

// Describes a disk laid over a host device as a custom create form whose extent records point at
// ranges of that device. Both builders hand back geometry and sector sizes through out arguments,
// start an empty form, add records with Append, and pass the form on when they succeed or free it
// when they fail. The partitioned builder hides partitions in the in-memory table while it walks,
// so WriteTableFile has to run after the walk. Extent lengths and offsets count 512-byte sectors,
// whatever sector size the device reports.
#define CREATE_LOG_PREFIX "RUVEDOD-LIB_CREATE   : "

namespace {

// A mismatch is logged and the build goes on. Adapters other than IDE count as SCSI, so BusLogic
// over an IDE device logs "adapter is SCSI, device is IDE"; RUVEDOD_ADAPTER_NONE is passed over.
void LogAdapterMismatch(uint32_t adapter, bool ide)
{
   if (adapter == RUVEDOD_ADAPTER_NONE || (adapter == RUVEDOD_ADAPTER_IDE) == ide) {
      return;
   }
   Log(CREATE_LOG_PREFIX "Mismatched adapter type (adapter is %s, device is %s)\n",
       adapter == RUVEDOD_ADAPTER_IDE ? "IDE" : "SCSI", ide ? "IDE" : "SCSI");
}

/* Appends an extent record with the shared fields; false when the object parameters could not
 * be copied. */
bool Append(RuveDodCreateParam *form, const RuveDodCreateParam *param, uint32_t type,
            uint32_t perm, const char *backingFile, uint64_t length, ExtentCreateParam **out)
{
   struct RuveDodCreateCustom *custom = &form->u.custom;
   // The array may move when it grows, so a pointer from an earlier Append is stale after the next
   // one.
   custom->extents = static_cast<ExtentCreateParam *>(Mem_ReallocOrPanic(
      custom->extents, static_cast<size_t>(custom->numExtents + 1) * sizeof(ExtentCreateParam)));
   // The count rises before the object parameters are copied, so a record whose copy fails already
   // belongs to the form and goes with it when the caller frees it.
   ExtentCreateParam *e = &custom->extents[custom->numExtents++];
   *e = {};
   e->type = type;
   e->perm = perm;
   e->hintFile = Mem_StrdupOrPanic(param->hintFile);
   e->backingFile = Mem_StrdupOrPanic(backingFile);
   e->length = length;
   e->allocate = RUVEDOD_ALLOC_ON_DEMAND;
   *out = e;
   return param->objExtParams == nullptr ||
          ObjLib_CopyExtParams(param->objExtParams, &e->objExtParams) == OBJLIB_SUCCESS;
}

DiskGeometry FromHost(const HostDiskGeometry &g)
{
   return DiskGeometry{g.cylinders, g.heads, g.sectorsPerTrack};
}

/* Writes the raw copy of every table location in order into a new file at path. */
RuveDodError WriteTableFile(const char *path, const char *hint, const PartitionTable *table)
{
   RuveDodError err = RuveDodCreateObjectWithPermHint(path, hint);
   if (err != RUVEDOD_SUCCESS) {
      return err;
   }
   FileIODescriptor fd;
   FileIO_Invalidate(&fd);
   FileIOResult result = FileIO_Open(&fd, path, FILEIO_OPEN_ACCESS_READ | FILEIO_OPEN_ACCESS_WRITE,
                                     FILEIO_ACTION_OPEN);
   if (result != FILEIO_SUCCESS) {
      Log(CREATE_LOG_PREFIX "Couldn't open partition table backing file `%s'.\n", path);
      Platform_Unlink(path);
      return RuveDod_MakeErrorFromFileIO(result);
   }
   uint64_t offset = 0;
   for (int32_t i = 0; table != nullptr && i < table->numLocations; i++) {
      const PartitionLocation *location = &table->locations[i];
      result = FileIO_Pwrite(&fd, location->data, location->size, offset);
      // The first failed write fixes the error and removes the file. The loop runs on to reach the
      // close below, and the inner test keeps later failures from replacing the first.
      if (result != FILEIO_SUCCESS) {
         Log(CREATE_LOG_PREFIX "Failed to write partition table: %s (%d)\n",
             FileIO_MsgError(result), static_cast<int32_t>(result));
         if (err == RUVEDOD_SUCCESS) {
            err = RuveDod_MakeErrorFromFileIO(result);
            Platform_Unlink(path);
         }
      }
      // Copies start on 512-byte boundaries: 700 bytes move the offset by 1024. The partitioned
      // builder rounds copySectors the same way; if the two differed, extents would read the wrong
      // part of the file.
      offset += (location->size + 511) / 512 * 512;
   }
   result = FileIO_Close(&fd);
   if (result != FILEIO_SUCCESS) {
      Log(CREATE_LOG_PREFIX "Error while closing descriptor for \"%s\": %s (%d)\n", path,
          FileIO_MsgError(result), static_cast<int32_t>(result));
      return RuveDod_MakeErrorFromFileIO(result);
   }
   return err;
}

} // namespace

extern "C" {

RuveDodError RuveDodBuildFullDevice(const RuveDodCreateParam *param, uint8_t encodingInHeader,
                                    uint32_t encoding, DiskGeometry *physical,
                                    DiskGeometry *bios, uint32_t *logical, uint32_t *physicalSize,
                                    RuveDodCreateParam **out)
{
   const char *device = param->u.fullDevice.device;
   if (device == nullptr) {
      return RUVEDOD_INVAL;
   }
   HostDiskFacts facts = {};
   const ObjLibError got = HostDisk_GetFacts(device, &facts);
   if (got != OBJLIB_SUCCESS) {
      return RuveDod_MakeErrorFromObjLib(got);
   }
   LogAdapterMismatch(param->adapterType, facts.ide != 0);
   *physical = FromHost(facts.physical);
   *bios = FromHost(facts.bios);
   *logical = facts.logicalSectorSize;
   *physicalSize = facts.physicalSectorSize;
   RuveDodCreateParam *form = RuveDodNewCustomForm(param, 0, encodingInHeader, encoding, true);
   ExtentCreateParam *e = nullptr;
   // The capacity is cut to whole 512-byte sectors: 1,049,000 bytes give 2048 sectors and the last
   // 424 bytes are dropped.
   if (!Append(form, param, EXTENT_TYPE_FLAT, RUVEDOD_EXTENT_PERM_RW, device,
               facts.capacityBytes / 512, &e)) {
      RuveDodFreeCustomForm(form);
      return RUVEDOD_OBJLIB;
   }
   *out = form;
   return RUVEDOD_SUCCESS;
}

// Walks the device from sector 0 to its end, one extent per step. With zeroLeadingGap off, a
// one-sector table at 0, a kept entry at 63 of length 1000 and an end of 2000, the extents are 0
// to 1 from the table file, 1 to 63 read-only from the device, 63 to 1063 read/write from the
// device and 1063 to 2000 zero. Locations and entries are taken by rising index, so both lists
// have to be in ascending order.
RuveDodError RuveDodBuildPartitionedDevice(const RuveDodCreateParam *param,
                                           uint8_t encodingInHeader, uint32_t encoding,
                                           DiskGeometry *physical, DiskGeometry *bios,
                                           uint32_t *logical, uint32_t *physicalSize,
                                           RuveDodCreateParam **out)
{
   const DevCreatPartitionList *list = param->u.partitioned.partitions;
   if (list == nullptr || list->device == nullptr) {
      return RUVEDOD_INVAL;
   }
   const DevCreatDevice *device = list->device;
   LogAdapterMismatch(param->adapterType, device->isIde != 0);
   *physical = device->physicalGeometry;
   *bios = device->biosGeometry;
   *logical = device->logicalSectorSize;
   *physicalSize = device->physicalSectorSize;
   const uint32_t sectorSize = device->logicalSectorSize != 0 ? device->logicalSectorSize : 512;
   PartitionTable *table = device->table;
   const int32_t numLocations = table != nullptr ? table->numLocations : 0;
   const uint64_t end = device->sizeBytes / 512;
   char *tableFile = RuveDodMakeExtentFileName(param->fileName, RUVEDOD_EXTENT_NO_INDEX, "pt");
   RuveDodCreateParam *form = RuveDodNewCustomForm(param, 0, encodingInHeader, encoding, true);
   bool ok = true;
   RuveDodError err = RUVEDOD_SUCCESS;
   uint64_t current = 0;
   uint64_t tableOffset = 0;
   int32_t nextLocation = 0;
   int32_t nextEntry = 0;
   bool passedEntry = false;
   while (current < end && ok && err == RUVEDOD_SUCCESS) {
      // Locations count in the device's own sectors, entries in 512-byte ones: sector 2 of a
      // 4096-byte device lies at 2 * 4096 / 512 = 16. A list that has run out yields end.
      const uint64_t locationAt =
         nextLocation < numLocations
            ? table->locations[nextLocation].firstSector * sectorSize / 512
            : end;
      const uint64_t entryAt = nextEntry < list->numEntries ? list->entries[nextEntry].start : end;
      const uint64_t boundary = locationAt <= entryAt ? locationAt : entryAt;
      ExtentCreateParam *e = nullptr;
      if (boundary > current) {
         const uint64_t length = (boundary < end ? boundary : end) - current;
         // Ahead of the first entry a gap shows the device's own sectors read-only, unless
         // zeroLeadingGap asks for zeros. Gaps after an entry read as zeros, so host data between
         // partitions stays out of the disk.
         if (!passedEntry && !param->u.partitioned.zeroLeadingGap) {
            ok = Append(form, param, EXTENT_TYPE_FLAT, RUVEDOD_EXTENT_PERM_RDONLY, device->path,
                        length, &e);
            e->backingFileOffset = current;
         } else {
            ok = Append(form, param, EXTENT_TYPE_ZERO, RUVEDOD_EXTENT_PERM_RW,
                        RUVEDOD_ZERO_EXTENT_PLACEHOLDER, length, &e);
         }
         current += length;
         continue;
      }
      if (nextLocation < numLocations && locationAt == current) {
         const PartitionLocation *location = &table->locations[nextLocation++];
         const uint64_t copySectors = (location->size + 511) / 512;
         const uint64_t toEntry = entryAt > current ? entryAt - current : copySectors;
         // A copy that would run into an entry further on is cut at its start: 32 sectors at
         // sector 1 with an entry at 20 give an extent of 19.
         uint64_t length = copySectors < toEntry ? copySectors : toEntry;
         if (length > end - current) {
            length = end - current;
         }
         ok = Append(form, param, EXTENT_TYPE_FLAT, RUVEDOD_EXTENT_PERM_RW, tableFile, length, &e);
         e->suppressSparse = 1;
         e->backingFileOffset = tableOffset;
         // Moves by the whole copy, not by the shortened length, because WriteTableFile writes the
         // location in full; in the example above by 32, not 19.
         tableOffset += copySectors;
         current += length;
         continue;
      }
      const DevCreatPartitionEntry *entry = &list->entries[nextEntry++];
      passedEntry = true;
      // A kept partition maps to the same sectors of the device. One that is not kept fills its
      // space with zeros and is hidden in the table as well.
      if (entry->keep) {
         ok = Append(form, param, EXTENT_TYPE_FLAT, RUVEDOD_EXTENT_PERM_RW, device->path,
                     entry->length, &e);
         e->suppressSparse = 1;
         e->backingFileOffset = entry->start;
      } else {
         ok = Append(form, param, EXTENT_TYPE_ZERO, RUVEDOD_EXTENT_PERM_RW,
                     RUVEDOD_ZERO_EXTENT_PLACEHOLDER, entry->length, &e);
         if (!Partition_Hide(table, entry->record, sectorSize)) {
            Log(CREATE_LOG_PREFIX "Couldn't hide partition\n");
            err = RUVEDOD_INVAL;
         }
      }
      current += entry->length;
   }
   if (!ok && err == RUVEDOD_SUCCESS) {
      err = RUVEDOD_OBJLIB;
   }
   // Written after the loop, since a file written earlier would still list the partitions hidden
   // during it. A walk that failed has created no table file yet.
   if (err == RUVEDOD_SUCCESS && numLocations > 0) {
      err = WriteTableFile(tableFile, param->hintFile, table);
   }
   Mem_Free(tableFile);
   if (err != RUVEDOD_SUCCESS) {
      RuveDodFreeCustomForm(form);
      return err;
   }
   *out = form;
   return RUVEDOD_SUCCESS;
}

} // extern "C"
