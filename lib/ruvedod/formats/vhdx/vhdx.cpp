/*
 * VHDX extents, read only: fixed, dynamic and differencing disks. The headers, the region
 * table, the metadata, the BAT and the sector bitmaps are read through the log-aware reader,
 * so that a pending log is applied in memory; the file is never written.
 */
#include <algorithm>
#include <bit>
#include <cinttypes>
#include <cstring>
#include <string>

#include "base/log.h"
#include "base/utilMem.h"
#include "file/file.h"
#include "misc/codec/crc32.h"
#include "objlib/objLib.h"
#include "ruvedod/interface/doNothing.h"
#include "ruvedod/formats/flat/flatCommon.h"
#include "ruvedod/base/legacyDiskInfo.h"
#include "ruvedod/interface/linkInterface.h"
#include "ruveDod.h"
#include "ruvedod/base/ruveDodCrypto.h"
#include "ruvedod/base/ruveDodObjType.h"
#include "ruvedod/formats/vhdx/vhdx.h"
#include "ruvedod/formats/vhdx/vhdxLogUtil.h"
#include "ruvedod/formats/vhd/vpcFlat.h"
#include "ruvedod/formats/vhd/vpcSparse.h"
#include "unicode/codeset.h"

namespace {

constexpr const char kPrefix[] = "RUVEDOD-Vhdx:";
constexpr uint32_t kObjOpenNoIO = 0x20000;
constexpr uint32_t kObjOpenExtra = 0x401;
// The unit of several on-disk rules below: block sizes are multiples of it, a sector bitmap block
// is this long, and the offset in a BAT entry is a multiple of it.
constexpr uint64_t kMiB = 1024 * 1024;
// 2^46 bytes, 64 TiB. With blocks of at least 1 MiB this caps a disk at 2^26 data blocks, so the
// 64-bit sums in SizeTables cannot overflow.
constexpr uint64_t kMaxVirtualDiskSize = 0x400000000000ull;
// Works out to 2047. It bounds the entry loops over both the region table and the metadata table,
// whose counts come from the file: 32 + 2047 * 32 is exactly 64 KiB.
constexpr uint32_t kMaxTableEntries = (64 * 1024 - 32) / 32;

enum VhdxDiskKind : uint32_t { VHDX_FIXED = 0, VHDX_DYNAMIC = 1, VHDX_DIFFERENCING = 2 };

// The Extent handed to callers is vpc.head, and Of casts it back to this record, so vpc has to
// stay the first member and head the first member of vpc. The record must start out zeroed: a null
// locator is freed harmlessly, and a batPageBytes of 0 means that no page is held.
struct VhdxExtent {
   VpcExtentHead vpc;
   VhdxHeader header;            /* the current one */
   VhdxLogReplay replay;
   VhdxRegionEntry batRegion;
   VhdxRegionEntry metadataRegion;
   uint32_t blockSize;
   uint32_t fileParameterFlags;
   uint8_t *locator;             /* the parent locator item */
   uint32_t locatorLength;
   uint64_t locatorOffset;
   uint64_t virtualDiskSize;
   uint32_t chunkRatio;
   uint32_t batEntryCount;
   uint32_t diskKind;
   uint32_t logicalSectorSize;
   uint32_t physicalSectorSize;
   uint64_t fileLimit;           /* what offsets must stay below: the file or the log's end */
   /* The last 4 KiB page of the BAT read, with the log laid over it: the file never changes
    * under a read-only extent, so it stays valid. */
   uint64_t batPageOffset;
   uint32_t batPageBytes;        /* 0 when none is held */
   uint8_t batPage[4096];
};

// Valid only for extents that VhdxExtentOpen produced, as nothing here checks the kind of record
// behind the pointer.
VhdxExtent *Of(Extent *extent)
{
   return reinterpret_cast<VhdxExtent *>(extent);
}

bool SameGuid(const VhdxGuid &a, const VhdxGuid &b)
{
   return memcmp(a.bytes, b.bytes, sizeof a.bytes) == 0;
}

// Needs vhdx->replay to be loaded, so nothing before VhdxLoadLog in the open may use it. Table,
// metadata and bitmap reads go through here; reading them straight from the handle would miss
// updates that exist only in the log.
RuveDodError Read(VhdxExtent *vhdx, uint64_t offset, uint64_t bytes, void *buffer)
{
   return VhdxLogRead(vhdx->vpc.handle, &vhdx->replay, offset, bytes, buffer);
}

// Subtracts instead of adding, so that a huge length cannot wrap. With offset 100, limit 200 and
// length 2^64 - 50, the sum would wrap to 50 and pass, while the comparison with 200 - 100 fails.
// An empty range that starts exactly at the limit counts as inside.
bool Inside(uint64_t offset, uint64_t length, uint64_t limit)
{
   return offset <= limit && length <= limit - offset;
}

/* --- open --------------------------------------------------------------------------------- */

bool HeaderValid(VhdxHeader *header)
{
   if (header->signature != VhdxSignature("head")) {
      return false;
   }
   // The checksum covers the whole header with its own field taken as zero. The field is cleared
   // for the computation and then put back, so the caller's copy stays as it was read.
   const uint32_t stored = header->checksum;
   header->checksum = 0;
   const uint32_t computed = Crc32c_Update(0, header, sizeof *header);
   header->checksum = stored;
   return computed == stored;
}

// Chooses between the two header copies: the valid one if only one is valid, otherwise the one
// with the higher sequence number. With sequence numbers 7 and 8, both valid, the second is taken.
// It reads the handle directly, because the log can only be located once a header has been chosen.
RuveDodError LoadHeader(VhdxExtent *vhdx)
{
   // Both headers share one allocation, so freeing first releases second as well. The chosen
   // header is copied into the record before that happens.
   VhdxHeader *first = static_cast<VhdxHeader *>(Mem_MallocOrPanic(2 * sizeof(VhdxHeader)));
   VhdxHeader *second = first + 1;
   RuveDodError result = RUVEDOD_SUCCESS;
   if (ObjLib_Read(vhdx->vpc.handle, first, sizeof *first, VHDX_HEADER1_OFFSET) != OBJLIB_SUCCESS) {
      Log("%s Cannot read the first VHDX header.\n", kPrefix);
      result = RUVEDOD_INVALIDDISK;
   } else if (ObjLib_Read(vhdx->vpc.handle, second, sizeof *second, VHDX_HEADER2_OFFSET) !=
              OBJLIB_SUCCESS) {
      Log("%s Cannot read the second VHDX header.\n", kPrefix);
      result = RUVEDOD_INVALIDDISK;
   }
   const VhdxHeader *chosen = nullptr;
   if (result == RUVEDOD_SUCCESS) {
      const bool valid1 = HeaderValid(first);
      const bool valid2 = HeaderValid(second);
      if (!valid1 && !valid2) {
         Log("%s Both headers are invalid.\n", kPrefix);
         result = RUVEDOD_INVALIDDISK;
      } else if (valid1 && valid2 && first->sequenceNumber == second->sequenceNumber) {
         // With two valid headers of equal sequence number, nothing tells which is current, so the
         // disk is refused rather than one being picked arbitrarily.
         Log("%s Both headers have the same sequence number: %I64u.\n", kPrefix,
             first->sequenceNumber);
         result = RUVEDOD_INVALIDDISK;
      } else if (valid1 && valid2) {
         chosen = first->sequenceNumber > second->sequenceNumber ? first : second;
      } else {
         chosen = valid1 ? first : second;
      }
   }
   if (chosen != nullptr) {
      vhdx->header = *chosen;
      // Checked on the chosen header only; the version in the other copy does not matter.
      if (chosen->version != 1) {
         Log("%s VHDX version %u not supported. Only version 1 supported.\n", kPrefix,
             chosen->version);
         result = RUVEDOD_UNSUPPORTEDDISKVERSION;
      }
   }
   Mem_Free(first);
   return result;
}

// Finds the BAT and metadata regions and stores their entries. It must run after the log is loaded
// and fileLimit is raised, since the table itself, or the place that it points to, may exist only
// in the log.
RuveDodError LoadRegions(VhdxExtent *vhdx)
{
   VhdxRegionTableHeader table;
   if (Read(vhdx, VHDX_REGION_TABLE_OFFSET, sizeof table, &table) != RUVEDOD_SUCCESS) {
      Log("%s Cannot read region header.\n", kPrefix);
      return RUVEDOD_INVALIDDISK;
   }
   if (table.signature != VhdxSignature("regi")) {
      Log("%s Region table signature doesn`t match.\n", kPrefix);
      return RUVEDOD_INVALIDDISK;
   }
   // The count comes from the file and drives the loop below, so it is limited to what the table
   // can hold before any entry is read.
   if (table.entryCount > kMaxTableEntries) {
      Log("%s \"%s\" : region table EntryCount %u exceeds the table.\n", kPrefix,
          vhdx->vpc.fileName, table.entryCount);
      return RUVEDOD_INVALIDDISK;
   }
   /* One bit per required region: a region named twice must not stand in for a missing one. */
   unsigned found = 0;
   for (uint32_t i = 0; i < table.entryCount; i++) {
      VhdxRegionEntry entry;
      // Entries of 32 bytes follow a 16-byte header: entry 0 lies 16 bytes into the table, entry 2
      // at 16 + 64 = 80.
      if (Read(vhdx, VHDX_REGION_TABLE_OFFSET + 16 + uint64_t{i} * 32, sizeof entry, &entry) !=
          RUVEDOD_SUCCESS) {
         Log("%s Cannot read region entry.\n", kPrefix);
         return RUVEDOD_INVALIDDISK;
      }
      const bool bat = SameGuid(entry.guid, VHDX_REGION_BAT);
      if (!bat && !SameGuid(entry.guid, VHDX_REGION_METADATA)) {
         // A region of unknown kind may be skipped only if the file does not mark it as required;
         // otherwise the disk would be read without something its contents depend on.
         if ((entry.required & 1) != 0) {
            Log("%s Required region not recognized.\n", kPrefix);
            return RUVEDOD_NOTSUPPORTED;
         }
         continue;
      }
      // Tested against fileLimit rather than the bare file size, because a pending log may have
      // moved a region beyond the current end of the file.
      if (!Inside(entry.fileOffset, entry.length, vhdx->fileLimit)) {
         Log("%s \"%s\" : %s region FileOffset %I64u and Length %u lie outside the file.\n",
             kPrefix, vhdx->vpc.fileName, bat ? "BAT" : "Metadata", entry.fileOffset,
             entry.length);
         return RUVEDOD_INVALIDDISK;
      }
      (bat ? vhdx->batRegion : vhdx->metadataRegion) = entry;
      // Bit 0 stands for the BAT and bit 1 for the metadata, so 3 means both were seen. If a
      // region is named twice, the later entry replaces the earlier one.
      found |= bat ? 1u : 2u;
   }
   if (found != 3) {
      Log("%s Could not read all of the required regions (%d read, %d required).\n", kPrefix,
          std::popcount(found), 2);
      return RUVEDOD_INVALIDDISK;
   }
   return RUVEDOD_SUCCESS;
}

/* Reads a fixed-size metadata item, checking its length. */
bool ReadItem(VhdxExtent *vhdx, const VhdxMetadataEntry &entry, void *out, uint32_t size)
{
   // A longer item is accepted and only its first size bytes are read. The caller must already
   // have checked that the item lies inside the metadata region.
   return entry.length >= size &&
          Read(vhdx, vhdx->metadataRegion.fileOffset + entry.offset, size, out) ==
             RUVEDOD_SUCCESS;
}

// Fills in the block size, disk size, sector sizes, disk kind and parent locator. The range checks
// made here are what later arithmetic leans on: SizeTables, Position and PartialBlock divide by
// the block and logical sector sizes without testing them again.
RuveDodError LoadMetadata(VhdxExtent *vhdx)
{
   const VhdxRegionEntry &region = vhdx->metadataRegion;
   VhdxMetadataTableHeader table;
   if (region.length < sizeof table ||
       Read(vhdx, region.fileOffset, sizeof table, &table) != RUVEDOD_SUCCESS) {
      Log("%s Cannot read metadata table header.\n", kPrefix);
      return RUVEDOD_INVALIDDISK;
   }
   if (memcmp(table.signature, "metadata", 8) != 0) {
      Log("%s Metadata header signature doesn`t match.\n", kPrefix);
      return RUVEDOD_INVALIDDISK;
   }
   // The entry table has to fit its region as well as the general limit. The count is widened to
   // 64 bits first, so the product cannot wrap.
   if (table.entryCount > kMaxTableEntries || 32 + uint64_t{table.entryCount} * 32 > region.length) {
      Log("%s \"%s\" : metadata table EntryCount %u exceeds its region.\n", kPrefix,
          vhdx->vpc.fileName, table.entryCount);
      return RUVEDOD_INVALIDDISK;
   }
   // The kind stays dynamic unless the file parameters say otherwise. Flag bit 0 makes it fixed
   // and bit 1 differencing; bit 1 is tested last, so it wins when both are set.
   vhdx->diskKind = VHDX_DYNAMIC;
   /* One bit per required item: an item named twice must not stand in for a missing one. */
   unsigned found = 0;
   bool haveLocator = false;
   for (uint32_t i = 0; i < table.entryCount; i++) {
      VhdxMetadataEntry entry;
      if (Read(vhdx, region.fileOffset + 32 + uint64_t{i} * 32, sizeof entry, &entry) !=
          RUVEDOD_SUCCESS) {
         Log("%s Cannot read metadata table entry.\n", kPrefix);
         return RUVEDOD_INVALIDDISK;
      }
      // Only the items whose contents are read below need their range checked. The offset and
      // length of an item that is merely skipped are never used.
      const bool known = SameGuid(entry.itemId, VHDX_ITEM_FILE_PARAMETERS) ||
                         SameGuid(entry.itemId, VHDX_ITEM_VIRTUAL_DISK_SIZE) ||
                         SameGuid(entry.itemId, VHDX_ITEM_LOGICAL_SECTOR_SIZE) ||
                         SameGuid(entry.itemId, VHDX_ITEM_PHYSICAL_SECTOR_SIZE) ||
                         SameGuid(entry.itemId, VHDX_ITEM_PARENT_LOCATOR);
      if (known && !Inside(entry.offset, entry.length, region.length)) {
         Log("%s \"%s\" : metadata item %u (Offset %u, Length %u) lies outside its region.\n",
             kPrefix, vhdx->vpc.fileName, i, entry.offset, entry.length);
         return RUVEDOD_INVALIDDISK;
      }
      if (SameGuid(entry.itemId, VHDX_ITEM_FILE_PARAMETERS)) {
         VhdxFileParameters parameters;
         if (!ReadItem(vhdx, entry, &parameters, sizeof parameters)) {
            Log("%s Cannot read FileParamters metadata.\n", kPrefix);
            return RUVEDOD_INVALIDDISK;
         }
         // Keeps the block size between 1 MiB and 256 MiB in whole MiB. That makes it nonzero and
         // a multiple of both logical sector sizes, so a block holds a whole number of sectors.
         if (parameters.blockSize < kMiB || parameters.blockSize > 256 * kMiB ||
             parameters.blockSize % kMiB != 0) {
            Log("%s %u - Invalid block size.\n", kPrefix, parameters.blockSize);
            return RUVEDOD_INVALIDDISK;
         }
         vhdx->blockSize = parameters.blockSize;
         vhdx->fileParameterFlags = parameters.flags;
         if ((parameters.flags & 1) != 0) {
            vhdx->diskKind = VHDX_FIXED;
         }
         if ((parameters.flags & 2) != 0) {
            vhdx->diskKind = VHDX_DIFFERENCING;
         }
         found |= 1u;
      } else if (SameGuid(entry.itemId, VHDX_ITEM_VIRTUAL_DISK_SIZE)) {
         if (!ReadItem(vhdx, entry, &vhdx->virtualDiskSize, 8)) {
            Log("%s Cannot read virtual disk size.\n", kPrefix);
            return RUVEDOD_INVALIDDISK;
         }
         // A size equal to the limit is still accepted.
         if (vhdx->virtualDiskSize > kMaxVirtualDiskSize) {
            Log("%s %I64u - virtual disk size too big.\n", kPrefix, vhdx->virtualDiskSize);
            return RUVEDOD_INVALIDDISK;
         }
         found |= 2u;
      } else if (SameGuid(entry.itemId, VHDX_ITEM_LOGICAL_SECTOR_SIZE)) {
         if (!ReadItem(vhdx, entry, &vhdx->logicalSectorSize, 4)) {
            Log("%s Cannot read logical sector size.\n", kPrefix);
            return RUVEDOD_INVALIDDISK;
         }
         // These two values keep the divisions in PartialBlock exact: a block of 2 MiB holds 4096
         // sectors of 512 bytes or 512 sectors of 4096.
         if (vhdx->logicalSectorSize != 512 && vhdx->logicalSectorSize != 4096) {
            Log("%s %u - Invalid logical sector size. Only 512 and 4096 are valid.\n", kPrefix,
                vhdx->logicalSectorSize);
            return RUVEDOD_INVALIDDISK;
         }
         found |= 4u;
      } else if (SameGuid(entry.itemId, VHDX_ITEM_PHYSICAL_SECTOR_SIZE)) {
         if (!ReadItem(vhdx, entry, &vhdx->physicalSectorSize, 4)) {
            Log("%s Cannot read physical sector size.\n", kPrefix);
            return RUVEDOD_INVALIDDISK;
         }
         found |= 8u;
      } else if (SameGuid(entry.itemId, VHDX_ITEM_PARENT_LOCATOR)) {
         // Frees an earlier locator, so a second locator item replaces the first instead of
         // leaking it. From here on the buffer belongs to the record, and Release frees it even if
         // the read below fails.
         Mem_Free(vhdx->locator);
         vhdx->locator = static_cast<uint8_t *>(Mem_CallocOrPanic(1, entry.length + 1));
         vhdx->locatorLength = entry.length;
         vhdx->locatorOffset = region.fileOffset + entry.offset;
         if (Read(vhdx, vhdx->locatorOffset, entry.length, vhdx->locator) != RUVEDOD_SUCCESS) {
            Log("%s Cannot read parent locator.\n", kPrefix);
            return RUVEDOD_INVALIDDISK;
         }
         haveLocator = true;
      } else if (!SameGuid(entry.itemId, VHDX_ITEM_PAGE83) && (entry.flags & 4) != 0) {
         // The same rule as for regions: an unknown item stops the open only if its flags mark it
         // as required. The page 83 item is exempt; it is passed over even when marked.
         Log("%s Required metadata entry not recognized.\n", kPrefix);
         return RUVEDOD_NOTSUPPORTED;
      }
   }
   // All four bits must be set: 1 for the file parameters, 2 for the disk size, 4 for the logical
   // and 8 for the physical sector size.
   if (found != 0xF) {
      Log("%s Could not read all of the required metadata entries (%d read, %d required).\n",
          kPrefix, std::popcount(found), 4);
      return RUVEDOD_INVALIDDISK;
   }
   // Only a differencing disk needs a locator, because ParentPath has nothing else from which to
   // find the parent.
   if (vhdx->diskKind == VHDX_DIFFERENCING && !haveLocator) {
      Log("%s Could not read the parent locator entry.\n", kPrefix);
      return RUVEDOD_INVALIDDISK;
   }
   return RUVEDOD_SUCCESS;
}

/* The table geometry from the metadata, checked against the BAT region. */
bool SizeTables(VhdxExtent *vhdx)
{
   // The number of data blocks covered by one sector bitmap block, which has 2^23 bits, one for
   // each logical sector. With 512-byte sectors and 2 MiB blocks this is 2^32 / 2^21 = 2048. The
   // product is formed in 64 bits, since 2^23 * 512 already exceeds 32.
   vhdx->chunkRatio =
      static_cast<uint32_t>((uint64_t{1} << 23) * vhdx->logicalSectorSize / vhdx->blockSize);
   // Rounded up, so a disk that ends partway into a block still gets an entry for it.
   const uint64_t dataBlocks = (vhdx->virtualDiskSize + vhdx->blockSize - 1) / vhdx->blockSize;
   uint64_t entries = 0;
   if (vhdx->diskKind == VHDX_DIFFERENCING) {
      // A differencing disk has complete chunks, each with ratio data entries followed by one
      // bitmap entry. For 3000 blocks and a ratio of 2048 that is 2 chunks of 2049, so 4098
      // entries.
      entries = (dataBlocks + vhdx->chunkRatio - 1) / vhdx->chunkRatio * (vhdx->chunkRatio + 1);
   } else if (dataBlocks != 0) {
      // Other kinds need no entries after the last data block, so bitmap slots are counted only
      // between chunks: 3000 blocks at a ratio of 2048 give 3000 + 2999 / 2048 = 3001. An empty
      // disk is kept out of this branch, as dataBlocks - 1 would wrap.
      entries = dataBlocks + (dataBlocks - 1) / vhdx->chunkRatio;
   }
   // Passing this test also bounds the count by the 32-bit region length divided by 8, so the
   // narrowing to batEntryCount loses nothing.
   if (entries * 8 > vhdx->batRegion.length) {
      Log("%s \"%s\" : %I64u BAT entries do not fit the BAT region of %u bytes.\n", kPrefix,
          vhdx->vpc.fileName, entries, vhdx->batRegion.length);
      return false;
   }
   vhdx->batEntryCount = static_cast<uint32_t>(entries);
   return true;
}

// Takes a record at any stage of the open, since a handle of 0 is skipped and the buffers may
// still be null. The extent pointer is dead afterwards.
void Release(VhdxExtent *vhdx)
{
   if (vhdx->vpc.handle != 0) {
      ObjLib_Close(&vhdx->vpc.handle);
   }
   VhdxFreeLog(&vhdx->replay);
   Mem_Free(vhdx->locator);
   Mem_Free(vhdx->vpc.fileName);
   Mem_Free(vhdx->vpc.descBasePath);
   Mem_Free(vhdx);
}

// Builds the record in a fixed order, each step resting on the ones before: file, header, log,
// regions, metadata, table sizes. After a failure the remaining steps are skipped, and a single
// exit logs the message and releases everything. The caller receives an extent only on success.
RuveDodError VhdxExtentOpen(ExtentOpenParams *params, const char *line, const char *descBasePath,
                            uint32_t extraSize, CryptoKeyedData *, Extent **out)
{
   *out = nullptr;
   if ((params->openFlags & (RUVEDOD_OPEN_NOIO | RUVEDOD_OPEN_RDONLY)) == 0) {
      Log("%s \"%s\" : failed to %s (%d): %s\n", kPrefix, line != nullptr ? line : "", "open",
          RUVEDOD_OPENRDONLY, "VHDX cannot be opened for writing.");
      return RUVEDOD_OPENRDONLY;
   }
   RuveDodError result = RUVEDOD_SUCCESS;
   VhdxExtent *vhdx = reinterpret_cast<VhdxExtent *>(VpcExtentNew(
      params, line, descBasePath, extraSize, sizeof(VhdxExtent), &VhdxExtentInterface, kPrefix, &result));
   // No record exists in this case, so there is nothing to release, and the reason is already in
   // result.
   if (vhdx == nullptr) {
      return result;
   }
   const char *message = nullptr;
   const char *fileName = vhdx->vpc.fileName;
   // The no-I/O bit is taken out even when the caller asked for such an open, because the header,
   // log and tables still have to be read through this handle.
   const uint32_t objFlags =
      (RuveDodOpenFlagsToObjLibFlags(params->openFlags) & ~kObjOpenNoIO) | kObjOpenExtra;
   result = FlatCommonOpenObject(&vhdx->vpc.handle, fileName, objFlags, params->openFlags,
                                 kPrefix, &message);
   uint64_t size = 0;
   if (result == RUVEDOD_SUCCESS && ObjLib_GetSize(vhdx->vpc.handle, &size) != OBJLIB_SUCCESS) {
      message = "Failed to get file size.";
      result = RUVEDOD_INVALIDDISK;
   }
   vhdx->fileLimit = size;
   // Must come before LoadHeader, whose checksum test uses these tables.
   Crc32c_InitTables();
   if (result == RUVEDOD_SUCCESS && (result = LoadHeader(vhdx)) != RUVEDOD_SUCCESS) {
      message = "Failed to load the VHDX header.";
   }
   // Needs the header chosen by LoadHeader, and must itself come before LoadRegions, the first
   // step that reads through the log.
   if (result == RUVEDOD_SUCCESS &&
       (result = VhdxLoadLog(vhdx->vpc.handle, fileName, &vhdx->header, &vhdx->replay)) !=
          RUVEDOD_SUCCESS) {
      message = "Failed to load the redo log.";
   }
   // Raised to the log's end when that lies further out, so that regions and bitmaps which the log
   // places past the current end of the file pass the range checks.
   vhdx->fileLimit = std::max(size, vhdx->replay.lastFileOffset);
   if (result == RUVEDOD_SUCCESS && (result = LoadRegions(vhdx)) != RUVEDOD_SUCCESS) {
      message = "Failed to read the VHDX regions.";
   }
   if (result == RUVEDOD_SUCCESS && (result = LoadMetadata(vhdx)) != RUVEDOD_SUCCESS) {
      message = "Failed to read the VHDX metadata.";
   }
   if (result == RUVEDOD_SUCCESS && !SizeTables(vhdx)) {
      message = "Failed to read the VHDX metadata.";
      result = RUVEDOD_INVALIDDISK;
   }
   if (result == RUVEDOD_SUCCESS) {
      const uint64_t capacity = vhdx->virtualDiskSize / 512;
      // A sector count of 0 in the parameters means the whole disk and is filled in here. A
      // smaller count than the disk's is kept, while a larger one is refused, since it would
      // address sectors that the disk does not have.
      if (vhdx->vpc.head.params.numSectors == 0) {
         vhdx->vpc.head.params.numSectors = capacity;
      } else if (vhdx->vpc.head.params.numSectors > capacity) {
         message = "Size of extent in descriptor file larger than real size";
         result = RUVEDOD_INVALIDDISK;
      }
   }
   if (result != RUVEDOD_SUCCESS) {
      // Has to precede Release, which frees the string that fileName points to.
      Log("%s \"%s\" : failed to %s (%d): %s\n", kPrefix, fileName, "open", result,
          message != nullptr ? message : "");
      Release(vhdx);
      return result;
   }
   *out = &vhdx->vpc.head;
   return RUVEDOD_SUCCESS;
}

// Releases the record whatever VpcCloseHandle returns, so the extent must not be used again even
// when this reports an error.
RuveDodError VhdxExtentClose(Extent *extent)
{
   VhdxExtent *vhdx = Of(extent);
   RuveDodError result = VpcCloseHandle(&vhdx->vpc, kPrefix, "VhdxExtentClose");
   Release(vhdx);
   return result;
}

/* --- I/O ---------------------------------------------------------------------------------- */

/* The BAT entry of a BAT index, checked against the table. */
RuveDodError BatEntry(VhdxExtent *vhdx, uint64_t index, uint64_t *entry)
{
   // The caller computes the index from a sector number, so a request beyond the disk's end is
   // caught here rather than reading past the table.
   if (index >= vhdx->batEntryCount) {
      Log("%s \"%s\" : BAT index %I64u is beyond the %u entries.\n", kPrefix,
          vhdx->vpc.fileName, index, vhdx->batEntryCount);
      return RUVEDOD_INVALIDDISK;
   }
   const uint64_t offset = vhdx->batRegion.fileOffset + index * 8;
   // A hit requires all 8 bytes of the entry to lie in the held page, not just the first.
   if (vhdx->batPageBytes == 0 || offset < vhdx->batPageOffset ||
       offset + 8 > vhdx->batPageOffset + vhdx->batPageBytes) {
      // Pages are aligned to file offsets, not to the start of the BAT. For a BAT at 3 MiB, index
      // 600 lies 4800 bytes in, so the page starts 4096 bytes in and the entry is found at byte
      // 704 of it.
      const uint64_t page = offset / 4096 * 4096;
      const uint64_t end = std::min(vhdx->batRegion.fileOffset + vhdx->batRegion.length,
                                    std::min(page + 4096, vhdx->fileLimit));
      // An entry that is not wholly inside the page, as when a BAT offset that is no multiple of 8
      // makes it straddle two pages, is read on its own and leaves the held page alone.
      if (end < offset + 8 || end - page > sizeof vhdx->batPage) {
         return Read(vhdx, offset, 8, entry);
      }
      // Dropped before the read, so that a failure halfway cannot leave overwritten bytes passing
      // for the old page.
      vhdx->batPageBytes = 0;
      RuveDodError result = Read(vhdx, page, end - page, vhdx->batPage);
      if (result != RUVEDOD_SUCCESS) {
         return result;
      }
      vhdx->batPageOffset = page;
      vhdx->batPageBytes = static_cast<uint32_t>(end - page);
   }
   memcpy(entry, vhdx->batPage + (offset - vhdx->batPageOffset), 8);
   return RUVEDOD_SUCCESS;
}

// Where a request's first sector falls, and how much of the request can be served from that one
// block.
struct BlockPosition {
   uint64_t block;
   uint64_t batIndex;
   uint64_t offsetInBlock;       /* bytes */
   uint64_t sectors;             /* of the piece, up to the block's end */
};

// Sectors here are 512 bytes whatever the logical sector size. With 2 MiB blocks and a ratio of
// 2048, sector 8388618 lies in block 2048, 5120 bytes in, with up to 4086 sectors to the block's
// end. Its BAT index is 2049, because slot 2048 belongs to the first chunk's bitmap.
BlockPosition Position(const VhdxExtent *vhdx, uint64_t sector, uint64_t sectors)
{
   const uint64_t p = sector * 512;
   BlockPosition at;
   at.block = p / vhdx->blockSize;
   at.batIndex = at.block + at.block / vhdx->chunkRatio;
   at.offsetInBlock = p % vhdx->blockSize;
   // Cutting at the block's end lets callers treat a piece as having a single BAT entry. The
   // result is at least 1 whenever sectors is.
   at.sectors = std::min(sectors, (vhdx->blockSize - at.offsetInBlock) / 512);
   return at;
}

/* Hands a run to the chain; false (the run's bytes reported with the error) when it fails. */
bool HandOver(DiskLink *link, DiskChain *chain, Extent *extent, IOVector *run,
              RuveDodIOCompletion *completion, uint32_t mode, ChainIOHook *hook,
              uint32_t rwFlags, RuveDodError *error)
{
   // Noted beforehand, because the run is given away by the call and is not looked at afterwards.
   const uint64_t bytes = run->numBytes;
   *error = link->ops->ParentRWv(link, chain, extent, run, completion, mode, hook, rwFlags);
   // RUVEDOD_ASYNC is the only answer taken as accepted. In that case nothing is reported here, or
   // the bytes would be counted twice.
   if (*error != RUVEDOD_ASYNC) {
      DiskLinkIOCompletionDone(completion, bytes, *error);
      return false;
   }
   return true;
}

/*
 * The runs of a partially present block, by the bits of its chunk's sector bitmap. Every
 * byte of the piece is reported, with the error when one occurs.
 */
RuveDodError PartialBlock(VhdxExtent *vhdx, DiskLink *link, DiskChain *chain, IOVector *piece,
                          const BlockPosition &at, RuveDodIOCompletion *completion,
                          ChainIOHook *hook, uint32_t rwFlags, const char **what)
{
   // A chunk takes ratio + 1 BAT slots, its bitmap slot being the last. At a ratio of 2048, BAT
   // index 2051 is in chunk 1 with a remainder of 2, the third data block of that chunk.
   const uint64_t chunk = at.batIndex / (uint64_t{vhdx->chunkRatio} + 1);
   const uint64_t lss = vhdx->logicalSectorSize;
   // The bit number within the chunk's bitmap. For that third block, with 2 MiB blocks, 512-byte
   // sectors and an offset of 5120, it is 2 * 4096 + 10 = 8202.
   const uint64_t firstBit =
      (at.batIndex % (uint64_t{vhdx->chunkRatio} + 1)) * (vhdx->blockSize / lss) +
      at.offsetInBlock / lss;
   // The last bit is inclusive. A piece of 4096 bytes at that offset ends in bit 8209, so bytes
   // 1025 and 1026 of the bitmap are needed and byteCount is 2.
   const uint64_t lastBit = (at.offsetInBlock + piece->numBytes - 1) / lss -
                            at.offsetInBlock / lss + firstBit;
   const uint64_t firstByte = firstBit / 8;
   const uint64_t byteCount = lastBit / 8 - firstByte + 1;
   uint64_t bitmapEntry = 0;
   // The index of the chunk's bitmap slot: 2048 for chunk 0 and 4097 for chunk 1 at a ratio of
   // 2048.
   RuveDodError result = BatEntry(vhdx, (chunk + 1) * vhdx->chunkRatio + chunk, &bitmapEntry);
   uint8_t *bits = nullptr;
   if (result != RUVEDOD_SUCCESS) {
      Log("%s Failed to read bat entry.\n", kPrefix);
      *what = "Failed to read bat entry.";
   } else {
      // The low 20 bits of an entry are not part of the offset; clearing them leaves a multiple of
      // 1 MiB.
      const uint64_t bitmapOffset = bitmapEntry & ~uint64_t{0xFFFFF};
      bits = static_cast<uint8_t *>(Mem_MallocOrPanic(byteCount));
      // A bitmap block is 1 MiB, so a bit number of 8 Mi or more would fall into whatever follows
      // it in the file.
      if (lastBit >= 8 * kMiB || !Inside(bitmapOffset + firstByte, byteCount, vhdx->fileLimit)) {
         result = RUVEDOD_INVALIDDISK;
      } else {
         result = Read(vhdx, bitmapOffset + firstByte, byteCount, bits);
      }
      if (result != RUVEDOD_SUCCESS) {
         Log("%s Failed to read the bitmap.\n", kPrefix);
         *what = "Failed to read data from partially present block";
      }
   }
   // Nothing has been handed on yet, so the whole piece is reported and freed here. The caller
   // relies on this and does neither for this block state.
   if (result != RUVEDOD_SUCCESS) {
      DiskLinkIOCompletionDone(completion, piece->numBytes, result);
      IOV_Free(piece);
      Mem_Free(bits);
      return result;
   }
   /* Bit of the logical sector that holds byte `offset` of the block. */
   auto bitAt = [&](uint64_t offset) {
      // Both offsets are reduced to logical sectors before subtracting, which keeps the result
      // right when the piece starts inside a 4096-byte sector.
      const uint64_t bit = offset / lss - at.offsetInBlock / lss + firstBit;
      // Bits count from the low end of each byte, and bits starts at firstByte. Bit 8202 is
      // therefore bit 2 of bits[0] when firstByte is 1025.
      return (bits[bit / 8 - firstByte] >> (bit % 8) & 1) != 0;
   };
   uint64_t offset = at.offsetInBlock;
   result = RUVEDOD_ASYNC;
   while (piece != nullptr) {
      const bool set = bitAt(offset);
      uint64_t run = 1;
      // Steps by 512 bytes even when logical sectors are 4096; neighbouring steps then test the
      // same bit, which only lengthens the run. The length test comes first, so bitAt never looks
      // beyond the bytes read.
      while (run < piece->numSectors && bitAt(offset + run * 512) == set) {
         run++;
      }
      IOVector *front = piece;
      // Either the run is split off and piece keeps the remainder, or the run is all that is left
      // and piece becomes null, which ends the loop and leaves nothing to free.
      if (run < piece->numSectors) {
         front = IOV_SplitFront(piece, run, 512);
      } else {
         piece = nullptr;
      }
      offset += run * 512;
      RuveDodError handed = RUVEDOD_SUCCESS;
      if (!HandOver(link, chain, &vhdx->vpc.head, front, completion,
                    set ? uint32_t{LINK_RUN_IN_EXTENT} : uint32_t{LINK_RUN_FROM_PARENT}, hook,
                    rwFlags, &handed)) {
         Log("%s %s\n", kPrefix,
             set ? "Failed to read present chunk from the block."
                 : "Failed to read not present chunk from the block.");
         *what = "Failed to read data from partially present block";
         // HandOver has already reported the failed run, so only the part not yet handed on is
         // reported and freed.
         if (piece != nullptr) {
            DiskLinkIOCompletionDone(completion, piece->numBytes, handed);
            IOV_Free(piece);
         }
         result = handed;
         break;
      }
   }
   Mem_Free(bits);
   return result;
}

// Sorts a read into pieces of one block each and passes them down the chain, marked by block state
// as coming from this extent, from the parent or as zeros. It owns iov and frees it on every path.
// Once reading has begun it returns RUVEDOD_ASYNC even on failure, because errors then travel
// through the completion.
RuveDodError VhdxExtentRWv(Extent *extent, DiskLink *link, DiskChain *chain, IOVector *iov,
                           RuveDodIOCompletion *completion, ChainIOHook *hook, uint32_t rwFlags)
{
   static const char fn[] = "VhdxProcessBlock";
   VhdxExtent *vhdx = Of(extent);
   if (iov->read == 0) {
      IOV_Free(iov);
      return RUVEDOD_NOTSUPPORTED;
   }
   while (iov->numSectors > 0) {
      const BlockPosition at = Position(vhdx, iov->startSector, iov->numSectors);
      IOVector *piece = IOV_SplitFront(iov, at.sectors, 512);
      uint64_t entry = 0;
      RuveDodError result = BatEntry(vhdx, at.batIndex, &entry);
      const char *what = "Failed to read bat entry.";
      /* Whether the piece's bytes are still to be reported when it fails. */
      bool unreported = true;
      if (result == RUVEDOD_SUCCESS) {
         unreported = false;
         RuveDodError handed = RUVEDOD_ASYNC;
         // The low three bits of the entry hold the block state; the offset in the upper bits is
         // not needed here, as VhdxExtentDoRWv looks the entry up again.
         switch (entry & 7) {
         case VHDX_BLOCK_NOT_PRESENT:
         case VHDX_BLOCK_UNDEFINED:
         case VHDX_BLOCK_UNMAPPED:
            what = (entry & 7) == VHDX_BLOCK_UNDEFINED ? "Failed to read data from undefined block"
                                                       : "Failed to read data from unpresent block";
            // The return value can be ignored, here and below: handed carries the outcome, and a
            // failed run has already been reported.
            HandOver(link, chain, extent, piece, completion, LINK_RUN_FROM_PARENT, hook, rwFlags,
                     &handed);
            break;
         case VHDX_BLOCK_ZERO:
            what = "Failed to read data from zero block";
            HandOver(link, chain, extent, piece, completion, LINK_RUN_ZEROS, hook, rwFlags,
                     &handed);
            break;
         case VHDX_BLOCK_FULLY_PRESENT:
            what = "Failed to read data from fully present block";
            HandOver(link, chain, extent, piece, completion, LINK_RUN_IN_EXTENT, hook, rwFlags,
                     &handed);
            break;
         case VHDX_BLOCK_PARTIALLY_PRESENT:
            what = "Failed to read data from partially present block";
            handed = PartialBlock(vhdx, link, chain, piece, at, completion, hook, rwFlags, &what);
            break;
         default:
            // The piece was never passed to anyone, so it goes back to being unreported and the
            // common failure path accounts for it and frees it.
            Log("%s Invalid block state.\n", kPrefix);
            handed = RUVEDOD_INVALIDDISK;
            unreported = true;
            break;
         }
         result = handed;
      }
      if (result != RUVEDOD_ASYNC) {
         Log("%s %s: Failed to read block %I64u - %s", kPrefix, fn, at.block, what);
         /* The request ends with this result: what is not handed on is reported with it.
          * A failed hand-over has reported its own bytes already, so when nothing is left
          * the request may be finished and its record reused: no report at all then. */
         uint64_t left = iov->numBytes;
         if (unreported) {
            left += piece->numBytes;
            IOV_Free(piece);
         }
         if (left > 0) {
            DiskLinkIOCompletionDone(completion, left, result);
         }
         IOV_Free(iov);
         return RUVEDOD_ASYNC;
      }
   }
   IOV_Free(iov);
   return RUVEDOD_ASYNC;
}

// Reads data that is stored in this extent. It does not look at the block state, so it suits only
// runs that VhdxExtentRWv has marked as being in the extent.
RuveDodError VhdxExtentDoRWv(Extent *extent, DiskChain *, IOVector *iov,
                             RuveDodIOCompletion *completion, uint32_t)
{
   static const char fn[] = "VhdxExtentDoRWv";
   VhdxExtent *vhdx = Of(extent);
   if (iov->read == 0) {
      return RUVEDOD_NOTSUPPORTED;
   }
   // Splitting consumes the vector, so it works on a clone. Unlike in VhdxExtentRWv, the caller
   // keeps iov, and the early return above does not free it.
   IOVector *rest = IOV_Clone(iov);
   while (rest->numSectors > 0) {
      const BlockPosition at = Position(vhdx, rest->startSector, rest->numSectors);
      IOVector *piece = IOV_SplitFront(rest, at.sectors, 512);
      uint64_t entry = 0;
      RuveDodError result = BatEntry(vhdx, at.batIndex, &entry);
      if (result != RUVEDOD_SUCCESS) {
         Log("%s Failed to read bat entry.\n", kPrefix);
         Log("%s%s: Failed to read extent.\n", kPrefix, fn);
         // Only this piece fails; the loop goes on, and each later piece reports its own result to
         // the same completion.
         DiskLinkIOCompletionDone(completion, piece->numBytes, result);
      } else {
         // An entry of 0x700006 gives the block offset 0x700000, and a piece 5120 bytes into the
         // block is then read at 0x701400. Block data comes straight from the file handle, not
         // through the log reader.
         const uint64_t blockOffset = entry & ~uint64_t{0xFFFFF};
         if (blockOffset >= vhdx->replay.replayFileSize &&
             blockOffset < vhdx->replay.lastFileOffset) {
            /* The log placed the block beyond the file's current end: it reads as zeros. */
            IOV_ZeroFill(piece);
            DiskLinkIOCompletionDone(completion, piece->numBytes, RUVEDOD_SUCCESS);
         } else {
            // Each file read gets its own child with the piece's byte count, created before the
            // read starts because the completion callback receives it.
            DiskLinkIOChild *child = DiskLinkIOCompletionNew(completion, piece->numBytes);
            RuveDodCryptoRWv(nullptr, vhdx->vpc.handle, true, piece->entries, piece->numEntries,
                             blockOffset + at.offsetInBlock, piece->numBytes, 0,
                             DiskLinkIOCompletionDoneObjLib, child);
         }
      }
      IOV_Free(piece);
   }
   IOV_Free(rest);
   return RUVEDOD_ASYNC;
}

/* --- information ------------------------------------------------------------------------- */

RuveDodError VhdxExtentGetInfo(Extent *extent, ExtentInfo **out)
{
   VhdxExtent *vhdx = Of(extent);
   // The block size is at least 1 MiB, or 2048 sectors, so the minimum comes out as 128.
   return VpcNewExtentInfo(&vhdx->vpc, vhdx->virtualDiskSize / 512, EXTENT_TYPE_VHDX,
                           std::min<uint32_t>(vhdx->blockSize / 512, 128), out);
}

// Compares a UTF-16LE key from the file with an ASCII name, byte by byte, so alignment does not
// matter. The match is exact in case and length: "relative_path" has 13 letters and needs a key of
// 26 bytes, without a terminator.
bool KeyIs(const uint8_t *key, uint16_t length, const char *name)
{
   const size_t n = strlen(name);
   if (length != n * 2) {
      return false;
   }
   for (size_t i = 0; i < n; i++) {
      if (key[2 * i] != static_cast<uint8_t>(name[i]) || key[2 * i + 1] != 0) {
         return false;
      }
   }
   return true;
}

RuveDodError LocatorValue(const uint8_t *value, uint16_t length, char **out)
{
   *out = nullptr;
   size_t outLength = 0;
   // The length is in bytes, so at most 260 bytes, or 130 UTF-16 units, are accepted, and an odd
   // length is refused as half a unit. Because out is cleared first, a refused value leaves no
   // stale pointer in the caller's slot.
   if (length >= 261 || length % 2 != 0 ||
       !CodeSet_GenericToGeneric("UTF-16LE", value, length, "UTF-8", CODESET_POLICY_STOP, out,
                                 &outLength)) {
      return RUVEDOD_INVAL;
   }
   return RUVEDOD_SUCCESS;
}

// Turns the parent locator into a path. A relative path is preferred, then the volume path, then
// the absolute one, whatever their order in the item. On success the string in out belongs to the
// caller.
RuveDodError ParentPath(VhdxExtent *vhdx, char **out)
{
   *out = nullptr;
   VhdxParentLocatorHeader header;
   if (vhdx->locatorLength < sizeof header) {
      return RUVEDOD_INVALIDDISK;
   }
   memcpy(&header, vhdx->locator, sizeof header);
   // Ensures that all the 12-byte entries fit in the item before the loop reads them, with the
   // product taken in 64 bits so that a huge count cannot wrap.
   if (!SameGuid(header.locatorType, VHDX_PARENT_LOCATOR_TYPE) || header.keyValueCount == 0 ||
       sizeof header + uint64_t{header.keyValueCount} * 12 > vhdx->locatorLength) {
      return RUVEDOD_INVALIDDISK;
   }
   char *volume = nullptr;
   char *absolute = nullptr;
   char *relative = nullptr;
   RuveDodError result = RUVEDOD_SUCCESS;
   // Stops at the first relative path, as nothing found later could be preferred to it. Entries
   // after that one are not checked.
   for (uint32_t i = 0; i < header.keyValueCount && relative == nullptr; i++) {
      VhdxParentLocatorEntry entry;
      memcpy(&entry, vhdx->locator + sizeof header + i * 12, sizeof entry);
      // Key and value offsets count from the start of the locator item, so both ranges are checked
      // against its length before any pointer is formed.
      if (!Inside(entry.keyOffset, entry.keyLength, vhdx->locatorLength) ||
          !Inside(entry.valueOffset, entry.valueLength, vhdx->locatorLength)) {
         Log("%s \"%s\" : parent locator entry %u lies outside its item.\n", kPrefix,
             vhdx->vpc.fileName, i);
         result = RUVEDOD_INVALIDDISK;
         break;
      }
      const uint8_t *key = vhdx->locator + entry.keyOffset;
      const uint8_t *value = vhdx->locator + entry.valueOffset;
      char **slot = KeyIs(key, entry.keyLength, "relative_path")         ? &relative
                    : KeyIs(key, entry.keyLength, "volume_path")         ? &volume
                    : KeyIs(key, entry.keyLength, "absolute_win32_path") ? &absolute
                                                                         : nullptr;
      if (slot != nullptr) {
         // A key that appears twice keeps its last value; the earlier string is freed here.
         Mem_Free(*slot);
         if ((result = LocatorValue(value, entry.valueLength, slot)) != RUVEDOD_SUCCESS) {
            break;
         }
      }
   }
   if (result == RUVEDOD_SUCCESS) {
      if (relative != nullptr) {
         // The relative path is meant from the child's location, so the child's name is made a
         // full path first. Otherwise the result would depend on the current directory.
         char *child = File_FullPath(vhdx->vpc.fileName);
         if (child == nullptr) {
            result = RUVEDOD_FILENOTFOUND;
         } else {
            *out = VpcJoinLocatorPath(child, relative);
            Mem_Free(child);
            result = *out != nullptr ? RUVEDOD_SUCCESS : RUVEDOD_INVALIDDISK;
         }
      } else if (volume != nullptr) {
         *out = volume;
         // Ownership has moved to out, and clearing the local keeps the common frees below from
         // releasing the returned string.
         volume = nullptr;
      } else if (absolute != nullptr) {
         *out = absolute;
         absolute = nullptr;
      } else {
         result = RUVEDOD_INVALIDDISK;
      }
   }
   Mem_Free(volume);
   Mem_Free(absolute);
   Mem_Free(relative);
   return result;
}

RuveDodError VhdxExtentGetLegacyInfo(Extent *extent, LegacyDiskInfo *info)
{
   VhdxExtent *vhdx = Of(extent);
   // Filled in before the parent is looked up, so after a failure below info holds the disk's size
   // but no parent.
   VpcFillLegacyInfo(info, vhdx->virtualDiskSize / 512, 10);
   if (vhdx->diskKind == VHDX_DIFFERENCING) {
      char *parent = nullptr;
      RuveDodError result = ParentPath(vhdx, &parent);
      if (result != RUVEDOD_SUCCESS) {
         return result;
      }
      // Set only once a path exists. The path string passes to info and is not freed here.
      info->hasParent = 1;
      info->parent.parentCID = 0;
      info->parent.parentFileName = parent;
   }
   return RUVEDOD_SUCCESS;
}

RuveDodError VhdxExtentGetSizeInfo(Extent *extent, ExtentSizeInfo *sizeInfo)
{
   return VpcGetSizeInfo(&Of(extent)->vpc, kPrefix, sizeInfo);
}

RuveDodError VhdxExtentGetSpaceUsed(Extent *extent, ExtentSpaceUsed **out)
{
   return VpcGetSpaceUsed(&Of(extent)->vpc, kPrefix, out);
}

constexpr ExtentInterface Table()
{
   // Starts from the defaults, so a slot not assigned below keeps what ExtentTableWithDefaults put
   // there.
   ExtentInterface t = ExtentTableWithDefaults("vhdx");
   t.Open = VhdxExtentOpen;
   t.Close = VhdxExtentClose;
   t.RWv = VhdxExtentRWv;
   t.DoRWv = VhdxExtentDoRWv;
   t.GetInfo = VhdxExtentGetInfo;
   t.SetInfo = VpcSparseExtentSetInfo;
   t.GetLegacyInfo = VhdxExtentGetLegacyInfo;
   t.WaitForIO = VpcSparseExtentWaitForIO;
   t.GetSizeInfo = VhdxExtentGetSizeInfo;
   t.GetSpaceUsed = VhdxExtentGetSpaceUsed;
   t.GetOpaqueInfo = nullptr;
   return t;
}

} // namespace

const ExtentInterface VhdxExtentInterface = Table();

// Recognises the format by the first 8 bytes alone. A match does not mean that the disk can be
// opened; headers and tables are examined only in VhdxExtentOpen.
extern "C" bool VhdxExtentIsVhdxExtent(uint32_t handle)
{
   static const char fn[] = "VhdxExtentIsVhdxExtent";
   uint64_t size = 0;
   ObjLibError sized = ObjLib_GetSize(handle, &size);
   // An empty file is turned away here with its own message, before a read of zero bytes is
   // attempted.
   if (sized != OBJLIB_SUCCESS || size == 0) {
      Log("%s %s: %s (%d)\n", kPrefix, fn, sized != OBJLIB_SUCCESS ? "Failed to get file size"
                                                                   : "Empty file",
          static_cast<int>(sized != OBJLIB_SUCCESS ? RuveDod_MakeErrorFromObjLib(sized)
                                                   : RUVEDOD_INVAL));
      return false;
   }
   uint8_t head[520] = {};
   // The read is limited to the file's size, so a short file is not asked for bytes it lacks. The
   // buffer starts as zeros, so a file of fewer than 8 bytes simply fails the comparison.
   ObjLibError read = ObjLib_Read(handle, head, std::min<uint64_t>(size, sizeof head), 0);
   if (read != OBJLIB_SUCCESS) {
      Log("%s %s: %s (%d)\n", kPrefix, fn, "Failed to read the file type identifier",
          static_cast<int>(RuveDod_MakeErrorFromObjLib(read)));
      return false;
   }
   uint64_t signature = 0;
   uint64_t wanted = 0;
   memcpy(&signature, head, 8);
   memcpy(&wanted, "vhdxfile", 8);
   return signature == wanted;
}
