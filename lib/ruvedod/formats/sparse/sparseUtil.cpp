/*
 * Helpers shared by the hosted sparse modules: version rule, table addressing, the layout of
 * a new file, header loading and writing, pregenerated table edits, the legacy header dump.
 */
#include "ruvedod/formats/sparse/sparseUtil.h"

#include <algorithm>
#include <cinttypes>
#include <cstring>

#include "base/log.h"
#include "public/memaligned.h"
#include "objlib/objLib.h"
#include "objlib/objLibError.h"
#include "ruvedod/base/ruveDodCreate.h"
#include "ruvedod/formats/sparse/sparse.h"

namespace {

// Rounds up without adding to the value first, so a value near the 64-bit limit can't wrap: 1025
// over 512 is 2 plus 1 for the remainder, giving 3. A unit of 0 yields 0 instead of a division
// fault, which lets the count helpers below take header values unchecked.
uint64_t CeilDiv(uint64_t value, uint64_t unit)
{
   return unit == 0 ? 0 : value / unit + (value % unit != 0 ? 1 : 0);
}

// Clearing the lowest set bit leaves nothing only when a single bit was set: 8 & 7 is 0, 12 & 11
// is 8. Zero would pass that test too, so it is excluded first.
bool IsPowerOfTwo(uint64_t value)
{
   return value != 0 && (value & (value - 1)) == 0;
}

/* The GT bytes of a pregenerated-layout edit: a legacy table is 2048 or 16384 bytes. */
uint64_t GTBytes(const SparseExtent *sparse)
{
   return uint64_t{SparseExtentGTEsPerGT(sparse)} * 4;
}

// Sticks at UINT64_MAX instead of wrapping, so oversized header fields give a huge product and
// never a small, plausible one. The limit is tested by division, because the product itself could
// already have wrapped, and the test for a zero factor keeps that division valid.
uint64_t SaturatingMul(uint64_t a, uint64_t b)
{
   if (a != 0 && b > UINT64_MAX / a) {
      return UINT64_MAX;
   }
   return a * b;
}

/* Reads or writes one table at `sector`, setting entry i on the way. */
RuveDodError EditTable(const SparseExtent *sparse, uint64_t sector, uint32_t i, uint32_t value,
                       const char *readFailure, const char *writeFailure)
{
   // The whole table is read, changed and written back, as the object is accessed in table-sized
   // pieces here. The index is not checked at this level: SparseUtil_SetGTE does that before
   // calling. Both message formats must take exactly one string, the file name.
   const uint64_t bytes = GTBytes(sparse);
   uint32_t *table = static_cast<uint32_t *>(Mem_AlignedCallocOrPanic(1, bytes));
   ObjLibError result = ObjLib_Read(sparse->handle, table, bytes, sector * SPARSE_SECTOR_SIZE);
   if (result != OBJLIB_SUCCESS) {
      Log(readFailure, sparse->fileName);
   } else {
      // Reached only after a good read; otherwise the zero-filled buffer would be written over the
      // other entries.
      table[i] = value;
      result = ObjLib_Write(sparse->handle, table, bytes, sector * SPARSE_SECTOR_SIZE);
      if (result != OBJLIB_SUCCESS) {
         Log(writeFailure, sparse->fileName);
      }
   }
   Aligned_Free(table);
   return result == OBJLIB_SUCCESS ? RUVEDOD_SUCCESS : RuveDod_MakeErrorFromObjLib(result);
}

} // namespace

// A new-style header carries its own table size, while a legacy extent has one of two fixed sizes
// picked by legacyBig. The legacy header itself is not looked at.
uint32_t SparseExtentGTEsPerGT(const SparseExtent *sparse)
{
   if (sparse->header != nullptr) {
      return sparse->header->numGTEsPerGT;
   }
   return sparse->legacyBig ? LEGACY_BIG_GTES_PER_GT : LEGACY_GTES_PER_GT;
}

// With no new-style header the legacy one is dereferenced, so one of the two must be loaded before
// this is called. The same holds for the table count and the capacity below.
uint64_t SparseExtentGrainSize(const SparseExtent *sparse)
{
   return sparse->header != nullptr ? sparse->header->grainSize
                                    : sparse->legacyHeader->grainSize;
}

uint64_t SparseExtentNumGTs(const SparseExtent *sparse)
{
   // The new format derives the count from the capacity, whereas the legacy header stores it.
   if (sparse->header != nullptr) {
      return SparseUtil_NumGTs(sparse->header->capacity, sparse->header->grainSize,
                               sparse->header->numGTEsPerGT);
   }
   return sparse->legacyHeader->numRootEntries;
}

uint64_t SparseExtentCapacity(const SparseExtent *sparse)
{
   if (sparse->header != nullptr) {
      return sparse->header->capacity;
   }
   return SparseUtil_LegacyCapacity(sparse->legacyHeader, sparse->head.params.startSector);
}

extern "C" {

// The incompatible flags are tested first, so they decide the version even when the magic-entry
// flag is set as well.
uint32_t SparseUtil_VersionForFlags(uint32_t flags)
{
   if ((flags & SPARSEFLAG_INCOMPAT_FLAGS) != 0) {
      return 3;
   }
   return (flags & SPARSEFLAG_MAGIC_GTE) != 0 ? 2 : 1;
}

uint64_t SparseUtil_NumGTs(uint64_t capacity, uint64_t grainSize, uint32_t numGTEsPerGT)
{
   // One table covers entries times grain size sectors. With 512 entries and grains of 128 sectors
   // that is 65536, so a capacity of 100000 needs 2 tables. A partly used last table counts as a
   // whole one.
   return CeilDiv(capacity, SaturatingMul(numGTEsPerGT, grainSize));
}

uint64_t SparseUtil_GDSectors(uint64_t numGTs)
{
   // Directory entries take 4 bytes each, so with 512-byte sectors 128 tables fit in one sector
   // and 129 need two.
   return CeilDiv(SaturatingMul(numGTs, 4), SPARSE_SECTOR_SIZE);
}

uint64_t SparseUtil_GTSectors(uint32_t numGTEsPerGT)
{
   // The count is widened before the multiplication, which could otherwise wrap in 32 bits.
   return CeilDiv(uint64_t{numGTEsPerGT} * 4, SPARSE_SECTOR_SIZE);
}

// Places the parts of a new file by advancing one sector cursor, so the order of the steps is the
// order on disk. Example: new header only, 20 descriptor sectors, 2 preallocated tables of 4
// sectors, 1 directory sector, grain 128. The header is at 0, the descriptor at 1, the blocks of 9
// sectors at 21 and 30, and the end at 39 is rounded up to an overhead of 128.
void SparseUtil_ComputeLayout(const ExtentCreateParam *param, uint32_t newExtentGTEsPerGT,
                              SparseLayout *layout)
{
   *layout = {};
   // The two tests are independent: a type that is neither purely new nor purely legacy gets both
   // headers. The legacy table size then applies to the whole file.
   layout->legacyHeader = param->sparseLegacyType != RUVEDOD_SPARSE_NEW;
   layout->newHeader = param->sparseLegacyType != RUVEDOD_SPARSE_LEGACY;
   layout->numGTEsPerGT = layout->legacyHeader ? LEGACY_GTES_PER_GT : newExtentGTEsPerGT;
   uint64_t capacity = param->length;
   // A legacy-only extent that is not the root sizes its directory by the total capacity in its
   // legacy parameters, not by its own length.
   if (!layout->newHeader && param->legacyMagic != nullptr && !param->legacyMagic->isRoot) {
      capacity = param->legacyMagic->totalCapacity;
   }
   layout->numGTs = SparseUtil_NumGTs(capacity, param->grainSize, layout->numGTEsPerGT);
   layout->gdSectors = SparseUtil_GDSectors(layout->numGTs);
   layout->gtSectors = SparseUtil_GTSectors(layout->numGTEsPerGT);
   uint64_t next = layout->legacyHeader ? LEGACY_HEADER_SECTORS : 0;
   if (layout->newHeader) {
      layout->newHeaderSector = next;
      next++;
   }
   if (param->embeddedDescSize != 0) {
      layout->descriptorOffset = next;
      layout->descriptorSize = param->embeddedDescSize;
      next += param->embeddedDescSize;
   }
   layout->blockSectors = layout->gdSectors;
   // With dynamic allocation a block reserves the directory alone; otherwise its tables follow it
   // directly, which is the arrangement the pregenerated sector helpers below compute with.
   if (!param->dynamicAllocGT) {
      layout->blockSectors += layout->gtSectors * layout->numGTs;
   }
   layout->firstBlock = next;
   next += layout->blockSectors;
   // Only the new format has a second copy of the block. The end is rounded up to a grain boundary
   // so that grain data start aligned; a legacy-only layout ends right behind its single block.
   if (layout->newHeader) {
      layout->secondBlock = next;
      next += layout->blockSectors;
      next = CeilDiv(next, param->grainSize) * param->grainSize;
   }
   layout->overhead = next;
}

// The start sector matters only for BIG extents, whose headers describe the whole disk; the other
// extents take their capacity from their own fields.
uint64_t SparseUtil_LegacyCapacity(const LegacySparseHeader *header, uint64_t startSector)
{
   const bool root = (header->flags & LEGACYFLAG_ROOT) != 0;
   if ((header->flags & LEGACYFLAG_BIG) == 0) {
      if (!root) {
         return header->numSectors;
      }
      // Three header fields are multiplied, which can exceed 64 bits, hence the saturating
      // product.
      return SaturatingMul(SaturatingMul(header->u.root.cylinders, header->u.root.heads),
                           header->u.root.sectors);
   }
   uint64_t whole = root ? header->totalCapacity
                         : std::max<uint64_t>(header->numSectors, header->totalCapacity);
   // What remains of the disk behind this extent's start, or 0 when the start is at or past the
   // end, is capped at the size of one extent file. For a disk of 10000000 sectors and files of
   // 4000000, the extent at 0 gets 4000000 and the one at 8000000 gets the remaining 2000000.
   uint64_t rest = whole > startSector ? whole - startSector : 0;
   return std::min<uint64_t>(rest, header->singleCOWDiskSize);
}

bool SparseUtil_LegacyIsConsistent(const LegacySparseHeader *header)
{
   return (header->flags & LEGACYFLAG_INCONSISTENT) == 0 &&
          header->savedGeneration == header->generation;
}

// Changes the header in memory only and returns true when it did, so the result tells whether the
// header needs writing.
bool SparseUtil_LegacyMarkConsistency(LegacySparseHeader *header, bool damaged)
{
   if (damaged) {
      // Both marks must already be present to skip the update; if only one is, both are set again.
      // At generation 7 the damaged state is the flag plus a saved generation of 8, and the repair
      // below brings it back to 7.
      if ((header->flags & LEGACYFLAG_INCONSISTENT) != 0 &&
          header->savedGeneration == header->generation + 1) {
         return false;
      }
      header->flags |= LEGACYFLAG_INCONSISTENT;
      header->savedGeneration = header->generation + 1;
      return true;
   }
   if (SparseUtil_LegacyIsConsistent(header)) {
      return false;
   }
   header->flags &= ~LEGACYFLAG_INCONSISTENT;
   header->savedGeneration = header->generation;
   return true;
}

bool SparseUtil_HeaderLooksSane(const SparseExtentHeader *header, const char **reason)
{
   // The checks stop at the first failure, so the reason names that one alone. On success the
   // reason is left untouched, and callers must not read it then.
   if (header->magicNumber != SPARSE_MAGICNUMBER) {
      *reason = "Failed to load header.";
   } else if (!IsPowerOfTwo(header->numGTEsPerGT)) {
      *reason = "Invalid number of entries per grain table.";
   } else if (header->capacity > SPARSE_MAX_SECTORS) {
      *reason = "Capacity too large.";
   } else {
      return true;
   }
   return false;
}

RuveDodError SparseUtil_LoadHeaderFromBuffer(const void *buffer, SparseExtentHeader *header)
{
   // The copy comes before the magic test, so the output is overwritten even when the result is an
   // error. The buffer must hold at least a full header but needs no particular alignment.
   memcpy(header, buffer, sizeof *header);
   return header->magicNumber == SPARSE_MAGICNUMBER ? RUVEDOD_SUCCESS : RUVEDOD_INVAL;
}

RuveDodError SparseUtil_LoadHeaderFromObject(uint32_t object, uint64_t byteOffset,
                                             SparseExtentHeader *header)
{
   // Reads a whole sector through an aligned buffer instead of straight into the caller's
   // structure. A failed read keeps its own error and leaves the caller's header unchanged.
   void *buffer = Mem_AlignedCallocOrPanic(1, SPARSE_SECTOR_SIZE);
   ObjLibError read = ObjLib_Read(object, buffer, SPARSE_SECTOR_SIZE, byteOffset);
   RuveDodError result = read == OBJLIB_SUCCESS ? SparseUtil_LoadHeaderFromBuffer(buffer, header)
                                                : RuveDod_MakeErrorFromObjLib(read);
   Aligned_Free(buffer);
   return result;
}

RuveDodError SparseUtil_LoadLegacyHeader(uint32_t object, LegacySparseHeader *header)
{
   uint64_t size = 0;
   ObjLibError result = ObjLib_GetSize(object, &size);
   if (result != OBJLIB_SUCCESS) {
      return RuveDod_MakeErrorFromObjLib(result);
   }
   // A file too short for the header is reported as an invalid disk, not as a read error.
   if (size < sizeof *header) {
      return RUVEDOD_INVALIDDISK;
   }
   result = ObjLib_Read(object, header, sizeof *header, 0);
   if (result != OBJLIB_SUCCESS) {
      return RuveDod_MakeErrorFromObjLib(result);
   }
   return header->magicNumber == LEGACY_SPARSE_MAGICNUMBER ? RUVEDOD_SUCCESS
                                                           : RUVEDOD_INVALIDDISK;
}

RuveDodError SparseUtil_WriteHeader(SparseExtent *sparse)
{
   ObjLibError result;
   if (sparse->header != nullptr) {
      result = ObjLib_Write(sparse->handle, sparse->header, SPARSE_SECTOR_SIZE, 0);
   } else {
      LegacySparseHeader *legacy = sparse->legacyHeader;
      // The free sector is refreshed from the current end of the extent at each write, clamped
      // before it is narrowed to 32 bits. Big legacy extents keep the value they have.
      if (!sparse->legacyBig) {
         legacy->freeSector = static_cast<uint32_t>(std::min<uint64_t>(sparse->endSector,
                                                                       SPARSE_MAX_SECTORS));
      }
      result = ObjLib_Write(sparse->handle, legacy, sizeof *legacy, 0);
   }
   if (result != OBJLIB_SUCCESS) {
      return RuveDod_MakeErrorFromObjLib(result);
   }
   // Cleared only after a good write, so a failed one leaves the header pending.
   sparse->headerDirty = 0;
   return RUVEDOD_SUCCESS;
}

// Must succeed before a table is changed, as SetGTENow does, so that a process killed midway
// leaves the mark on disk. Only the first change pays for a header write; later calls return at
// once while the mark is set. Legacy extents have no such field and simply succeed.
RuveDodError SparseUtil_MarkUnclean(SparseExtent *sparse)
{
   if (sparse->header == nullptr || sparse->header->uncleanShutdown != 0) {
      return RUVEDOD_SUCCESS;
   }
   sparse->header->uncleanShutdown = 1;
   sparse->headerDirty = 1;
   RuveDodError result = SparseUtil_WriteHeader(sparse);
   if (result != RUVEDOD_SUCCESS) {
      Log("RUVEDOD-SPUTIL:  Failed to mark disk as unclean : %s (%d).\n",
          RuveDod_Err2String(result), static_cast<int>(result));
      /* Not on disk yet: the next change tries again instead of going ahead unmarked. */
      sparse->header->uncleanShutdown = 0;
   }
   return result;
}

// Computes the position without reading the directory, so it holds only for tables laid out
// contiguously behind it. With a directory of 1 sector at 30 and tables of 4 sectors, table 1 is
// at 30 + 1 + 4 = 35. The table index is not checked.
uint64_t SparseUtil_PregeneratedGTSector(const SparseExtent *sparse, uint64_t k)
{
   uint64_t gdOffset = sparse->header != nullptr ? sparse->header->gdOffset
                                                 : sparse->legacyHeader->rootOffset;
   return gdOffset + SparseUtil_GDSectors(SparseExtentNumGTs(sparse)) +
          k * (GTBytes(sparse) / SPARSE_SECTOR_SIZE);
}

// Only the new header has a redundant directory, so it must be present here.
uint64_t SparseUtil_PregeneratedRGTSector(const SparseExtent *sparse, uint64_t k)
{
   return sparse->header->rgdOffset + SparseUtil_GDSectors(SparseExtentNumGTs(sparse)) +
          k * (GTBytes(sparse) / SPARSE_SECTOR_SIZE);
}

RuveDodError SparseUtil_SetGTE(SparseExtent *sparse, uint64_t k, uint32_t i, uint32_t value)
{
   // Guards the table buffer in EditTable against an index past its end.
   if (i >= SparseExtentGTEsPerGT(sparse)) {
      return RUVEDOD_INVAL;
   }
   RuveDodError result = EditTable(sparse, SparseUtil_PregeneratedGTSector(sparse, k), i, value,
                                   "RUVEDOD-SPUTIL: [%s] Unable to read in GT.\n",
                                   "RUVEDOD-SPUTIL: [%s] Unable to write out GT.\n");
   // The redundant copy is edited only after the primary one succeeded. An error from this second
   // step therefore means that the primary table already holds the new value.
   if (result == RUVEDOD_SUCCESS && sparse->header != nullptr &&
       (sparse->header->flags & SPARSEFLAG_USE_REDUNDANT) != 0) {
      result = EditTable(sparse, SparseUtil_PregeneratedRGTSector(sparse, k), i, value,
                         "RUVEDOD-SPUTIL: [%s] Unable to read in RGT.\n",
                         "RUVEDOD-SPUTIL: [%s] Unable to write out RGT.\n");
   }
   return result;
}

// The zero fill clears old bytes and supplies the terminator, since at most size - 1 characters
// are copied: ten characters into a field of 8 keep the first seven. Null text gives an empty
// field, and the size test keeps size - 1 from wrapping.
void SparseUtil_CopyField(char *field, size_t size, const char *text)
{
   memset(field, 0, size);
   if (text != nullptr && size != 0) {
      memcpy(field, text, strnlen(text, size - 1));
   }
}

void SparseUtil_DumpLegacyHeader(const char *fileName, const LegacySparseHeader *h)
{
   const char *m = reinterpret_cast<const char *>(&h->magicNumber);
   const bool root = (h->flags & LEGACYFLAG_ROOT) != 0;
   // Header text fields may fill their whole width with no terminator, so each is copied into a
   // zeroed buffer one byte longer before it is printed as a string.
   char driveType[sizeof h->driveType + 1] = {};
   memcpy(driveType, h->driveType, sizeof h->driveType);
   char name[sizeof h->name + 1] = {};
   memcpy(name, h->name, sizeof h->name);
   char description[sizeof h->description + 1] = {};
   memcpy(description, h->description, sizeof h->description);
   Warning("****** Dumping legacy header of \"%s\" ******\n", fileName);
   Warning("\tmagicNumber: %#x (%c%c%c%c)\n", h->magicNumber, m[0], m[1], m[2], m[3]);
   Warning("\tversion: %u\n", h->version);
   Warning("\tflags: %#x : %s%s%s%s%s\n", h->flags, root ? "ROOT " : "",
           (h->flags & LEGACYFLAG_BIG) != 0 ? "BIG " : "",
           (h->flags & LEGACYFLAG_VERSIONED) != 0 ? "VERSIONED " : "",
           (h->flags & LEGACYFLAG_CHECKCAPABLE) != 0 ? "CHECKCAPABLE " : "",
           (h->flags & LEGACYFLAG_INCONSISTENT) != 0 ? "INCONSISTENT" : "");
   Warning("\tnumSectors: %u\n", h->numSectors);
   Warning("\tgrainSize: %u\n", h->grainSize);
   Warning("\trootOffset: %u\n", h->rootOffset);
   Warning("\tnumRootEntries: %u\n", h->numRootEntries);
   Warning("\tfreeSector (useless): %u\n", h->freeSector);
   // Root and child extents share the same union, so the root flag decides which member may be
   // read.
   if (root) {
      Warning("\t  cylinders: %u\n", h->u.root.cylinders);
      Warning("\t  heads: %u\n", h->u.root.heads);
      Warning("\t  sectors: %u\n", h->u.root.sectors);
   } else {
      char parent[LEGACY_PARENT_NAME_SIZE + 1] = {};
      memcpy(parent, h->u.child.parentFileName, LEGACY_PARENT_NAME_SIZE);
      Warning("\t  parentFileName: %s\n", parent);
      Warning("\t  parentGeneration: %u\n", h->u.child.parentGeneration);
   }
   Warning("\tgeneration: %u\n", h->generation);
   Warning("\tname: %s\n", name);
   Warning("\tdescription: %s\n", description);
   Warning("\tsavedGeneration: %u\n", h->savedGeneration);
   Warning("\tdriveType: %s\n", driveType);
   Warning("\tdiskNum: %u\n", h->diskNum);
   Warning("\tnumDisks: %u\n", h->numDisks);
   Warning("\ttotalCylinders: %u\n", h->totalCylinders);
   Warning("\ttotalHeads: %u\n", h->totalHeads);
   Warning("\ttotalSectors: %u\n", h->totalSectors);
   Warning("\ttotalCapacity: %u\n", h->totalCapacity);
   Warning("\tsequenceNumber: %u\n", h->sequenceNumber);
   Warning("\tsingleCOWDiskSize: %u\n", h->singleCOWDiskSize);
   Warning("\tvirtualHWVersion: %u\n", h->virtualHWVersion);
   Warning("\ttoolsVersion: %u\n", h->toolsVersion);
   Warning("****** end of legacy header dump ******\n");
}

} // extern "C"
