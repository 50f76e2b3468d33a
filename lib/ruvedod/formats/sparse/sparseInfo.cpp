/*
 * The reporting slots of hosted sparse extents: information records, the legacy geometry
 * record, size and space used, and sync.
 */
#include <strings.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "base/log.h"
#include "base/utilMem.h"
#include "objlib/objLib.h"
#include "objlib/objLibError.h"
#include "ruvedod/formats/sparse/gtCache.h"
#include "ruvedod/base/legacyDiskInfo.h"
#include "ruvedod/formats/sparse/sparse.h"

namespace {

enum : uint32_t {
   kAdapterIde = 1,
   kAdapterScsi = 2,
   kAdapterLsiLogic = 3,
};

// On-disk text fields may fill their whole width with no terminating zero, so the scan stops at
// size. A 4-byte field holding "scsi" yields four characters, and one that starts with a zero byte
// yields an empty string.
std::string Bounded(const char *field, size_t size)
{
   return std::string(field, strnlen(field, size));
}

} // namespace

extern "C" {

// Builds a heap record that passes to the caller only on success. Because *out is cleared first, a
// failure leaves the caller with null and nothing to free.
RuveDodError SparseExtentGetInfo(Extent *extent, ExtentInfo **out)
{
   SparseExtent *sparse = SparseExtentOf(extent);
   *out = nullptr;
   ExtentInfo *info = static_cast<ExtentInfo *>(Mem_CallocOrPanic(1, sizeof *info));
   info->fileName = Mem_StrdupOrPanic(sparse->fileName);
   info->numSectors = SparseExtentCapacity(sparse);
   info->access = sparse->head.params.access;
   info->extentType = EXTENT_TYPE_SPARSE;
   info->grainSize = static_cast<uint32_t>(SparseExtentGrainSize(sparse));
   // Without this header the field keeps the zero left by the calloc.
   if (sparse->header != nullptr) {
      info->compressAlgorithm = sparse->header->compressionAlgorithm;
   }
   ObjLibError made = ObjLib_NewExtParams(sparse->fileName, sparse->descBasePath,
                                          &info->objParams);
   if (made != OBJLIB_SUCCESS) {
      // The record already owns its copy of the file name, so it is released as a whole through
      // the extent library's own routine.
      ExtentFreeInfo(info);
      return RuveDod_MakeError(RUVEDOD_OBJLIB, made);
   }
   *out = info;
   return RUVEDOD_SUCCESS;
}

// Only the file name is taken from info, and only in memory; other fields are ignored. A null name
// means no change.
RuveDodError SparseExtentSetInfo(Extent *extent, const ExtentInfo *info)
{
   SparseExtent *sparse = SparseExtentOf(extent);
   // The comparison also protects a caller that passes the extent's own string back: it compares
   // equal, so it is not freed before being copied.
   if (info->fileName != nullptr && strcmp(info->fileName, sparse->fileName) != 0) {
      Mem_Free(sparse->fileName);
      sparse->fileName = Mem_StrdupOrPanic(info->fileName);
   }
   return RUVEDOD_SUCCESS;
}

// Fails with RUVEDOD_INVAL, leaving info untouched, when the extent has no legacy header.
// Otherwise info is overwritten without freeing anything it held, and for a child disk it receives
// a heap copy of the parent name.
RuveDodError SparseExtentGetLegacyInfo(Extent *extent, LegacyDiskInfo *info)
{
   const SparseExtent *sparse = SparseExtentOf(extent);
   const LegacySparseHeader *h = sparse->legacyHeader;
   if (h == nullptr) {
      return RUVEDOD_INVAL;
   }
   *info = {};
   const bool big = (h->flags & LEGACYFLAG_BIG) != 0;
   if (big) {
      info->numMembers = h->numDisks;
      info->memberIndex = h->diskNum;
      // A zero member size in the header stands for the default size.
      info->sectorsPerMember =
         h->singleCOWDiskSize != 0 ? h->singleCOWDiskSize : LEGACY_DEFAULT_SINGLE_COW_SIZE;
   } else {
      info->numMembers = 1;
      info->memberIndex = 0;
      info->sectorsPerMember = SparseUtil_LegacyCapacity(h, sparse->head.params.startSector);
   }
   info->cid = h->generation;
   info->toolsVersion = h->toolsVersion;
   info->virtualHWVersion = h->virtualHWVersion;
   const std::string driveType = Bounded(h->driveType, sizeof h->driveType);
   // The match ignores case, and any other text, including an empty field, is reported as IDE. LSI
   // Logic is never reported: it is stored as "scsi" and so reads back as kAdapterScsi.
   info->adapterId = strcasecmp(driveType.c_str(), "scsi") == 0 ? kAdapterScsi : kAdapterIde;
   if ((h->flags & LEGACYFLAG_ROOT) == 0) {
      info->hasParent = 1;
      info->parent.parentCID = h->u.child.parentGeneration;
      info->parent.parentFileName = Mem_StrdupOrPanic(
         Bounded(h->u.child.parentFileName, LEGACY_PARENT_NAME_SIZE).c_str());
      // Child headers supply no geometry here, so those fields stay zero and capacity comes from
      // the stored sector counts.
      info->capacity = big ? std::max(h->numSectors, h->totalCapacity) : h->numSectors;
   } else if (big) {
      info->geometry.cylinders = h->totalCylinders;
      info->geometry.heads = h->totalHeads;
      info->geometry.sectorsPerTrack = h->totalSectors;
      info->capacity = h->totalCapacity;
   } else {
      info->geometry.cylinders = h->u.root.cylinders;
      info->geometry.heads = h->u.root.heads;
      info->geometry.sectorsPerTrack = h->u.root.sectors;
      // Widening the first factor makes the whole product 64-bit. For example, 1024 cylinders, 16
      // heads and 63 sectors give 1032192.
      info->capacity = uint64_t{h->u.root.cylinders} * h->u.root.heads * h->u.root.sectors;
   }
   return RUVEDOD_SUCCESS;
}

// The header's own flags decide which fields are written, so this call cannot turn a root into a
// child or change the big layout. The capacity, member and hasParent values in info are ignored.
RuveDodError SparseExtentSetLegacyInfo(Extent *extent, const LegacyDiskInfo *info)
{
   SparseExtent *sparse = SparseExtentOf(extent);
   LegacySparseHeader *h = sparse->legacyHeader;
   if (h == nullptr) {
      return RUVEDOD_INVAL;
   }
   // This must run before generation is overwritten, as it tests whether the two were in step.
   // With both at 5 and a new cid of 9, both become 9; with saved 3 and current 5, saved stays 3.
   if (h->savedGeneration == h->generation) {
      h->savedGeneration = info->cid;
   }
   h->generation = info->cid;
   const bool big = (h->flags & LEGACYFLAG_BIG) != 0;
   if ((h->flags & LEGACYFLAG_ROOT) == 0) {
      h->u.child.parentGeneration = info->parent.parentCID;
      SparseUtil_CopyField(h->u.child.parentFileName, LEGACY_PARENT_NAME_SIZE,
                           info->parent.parentFileName);
   } else if (big) {
      h->totalCylinders = info->geometry.cylinders;
      h->totalHeads = info->geometry.heads;
      h->totalSectors = info->geometry.sectorsPerTrack;
   } else {
      h->u.root.cylinders = info->geometry.cylinders;
      h->u.root.heads = info->geometry.heads;
      h->u.root.sectors = info->geometry.sectorsPerTrack;
   }
   if (info->adapterId == kAdapterLsiLogic) {
      Warning("RUVEDOD-SPARSE: Using an lsilogic adapter with a legacy disk.\n");
   }
   SparseUtil_CopyField(h->driveType, sizeof h->driveType,
                        info->adapterId == kAdapterIde ? "ide" : "scsi");
   h->toolsVersion = info->toolsVersion;
   h->virtualHWVersion = info->virtualHWVersion;
   sparse->headerDirty = 1;
   return SparseUtil_WriteHeader(sparse);
}

/*
 * Acknowledged writes whose table entries a deferring policy still holds in memory are put on
 * disk first, so that a successful sync covers them too.
 */
RuveDodError SparseExtentSync(Extent *extent)
{
   SparseExtent *sparse = SparseExtentOf(extent);
   // With no open handle there is nothing to flush or sync, so this counts as success.
   if (sparse->handle == 0) {
      return RUVEDOD_SUCCESS;
   }
   RuveDodError flushed = SparseExtentFlushTableChanges(sparse, true);
   // A failed flush ends the call here, since syncing without those entries would report success
   // for writes that are not covered.
   if (flushed != RUVEDOD_SUCCESS) {
      return flushed;
   }
   return RuveDod_MakeError(RUVEDOD_OBJLIB, ObjLib_Sync(sparse->handle));
}

// All three entries get the same figure, computed from the extent's end sector without asking the
// file system.
RuveDodError SparseExtentGetSizeInfo(Extent *extent, ExtentSizeInfo *sizeInfo)
{
   const SparseExtent *sparse = SparseExtentOf(extent);
   const uint64_t bytes = sparse->endSector * SPARSE_SECTOR_SIZE;
   sizeInfo->bytes[0] = bytes;
   sizeInfo->bytes[1] = bytes;
   sizeInfo->bytes[2] = bytes;
   return RUVEDOD_SUCCESS;
}

RuveDodError SparseExtentGetSpaceUsed(Extent *extent, ExtentSpaceUsed **out)
{
   SparseExtent *sparse = SparseExtentOf(extent);
   *out = nullptr;
   uint64_t bytes = sparse->fileSizeBytes;
   // The recorded size serves when the file is closed, must not be touched, or is read-only. A
   // writable open file may have grown, so its current size is queried instead.
   if (sparse->handle != 0 && !SparseExtentIsNoIO(sparse) && !SparseExtentIsReadOnly(sparse)) {
      ObjLibError sized = ObjLib_GetSize(sparse->handle, &bytes);
      if (sized != OBJLIB_SUCCESS) {
         return RuveDod_MakeError(RUVEDOD_OBJLIB, sized);
      }
   }
   // Allocation waits until the size query has succeeded, so the error return above has nothing to
   // release.
   ExtentSpaceUsed *used = static_cast<ExtentSpaceUsed *>(Mem_CallocOrPanic(1, sizeof *used));
   used->fileName = Mem_StrdupOrPanic(sparse->fileName);
   used->bytesUsed = bytes;
   *out = used;
   return RUVEDOD_SUCCESS;
}

} // extern "C"
