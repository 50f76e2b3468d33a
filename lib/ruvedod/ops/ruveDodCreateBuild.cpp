/*
 * The builders of the hosted create types: each turns a parameter block into the custom form
 * (one extent record per file, and the descriptor's path when the type has one of its own)
 * and hands back that form. The records own their names and object parameters; free the form
 * with RuveDodFreeCustomForm.
 */
#include <cstring>

#include "base/log.h"
#include "base/utilMem.h"
#include "diskgeo/diskGeometry.h"
#include "misc/container/ddb.h"
#include "objlib/objLib.h"
#include "objlib/objLibRegistry.h"
#include "ruvedod/interface/extent.h"
#include "ruvedod/ops/ruveDodCreateBuild.h"
#include "ruvedod/base/ruveDodSize.h"
#include "ruvedod/base/ruveDodState.h"

// Turns one caller parameter block into a newly allocated custom form whose extent records say
// what to create on disk. The builders share one path: validate, get a zeroed form from
// RuveDodNewCustomForm, fill the common part of each record through InitRecord, then set the
// fields particular to the extent type. A failed object-parameter copy in a record frees the
// half-built form, so *out is written only on success. Checks that can refuse the request run
// before the form is allocated, which is why those early returns have nothing to release.
#define CREATE_LOG_PREFIX "RUVEDOD-LIB_CREATE   : "

namespace {

/* Extents of the legacy sparse set. */
const uint64_t kLegacyExtentSectors = 0x3FF800;

/* The fields every record shares; false when its object parameters cannot be copied. */
bool InitRecord(const RuveDodCreateParam *param, ExtentCreateParam *record, uint32_t type,
                char *backingFile, uint64_t length)
{
   record->type = type;
   record->perm = RUVEDOD_EXTENT_PERM_RW;
   record->hintFile = Mem_StrdupOrPanic(param->hintFile);
   record->backingFile = backingFile;
   record->length = length;
   return param->objExtParams == nullptr ||
          ObjLib_CopyExtParams(param->objExtParams, &record->objExtParams) == OBJLIB_SUCCESS;
}

// Common exit of the builders whose only late failure is a record's object-parameter copy. It
// consumes the form: on failure the form is freed and *out keeps its old value, on success
// ownership passes to the caller.
RuveDodError Done(RuveDodCreateParam *form, bool ok, RuveDodCreateParam **out)
{
   if (!ok) {
      RuveDodFreeCustomForm(form);
      return RUVEDOD_INVAL;
   }
   *out = form;
   return RUVEDOD_SUCCESS;
}

/* The piece size of types 7 and 8. */
RuveDodError SplitSize(const RuveDodCreateParam *param, uint64_t capacity, uint64_t maxExtent,
                       uint8_t single, uint64_t *size)
{
   if (single) {
      *size = capacity;
      return RUVEDOD_SUCCESS;
   }
   if (maxExtent != 0) {
      *size = maxExtent;
      return RUVEDOD_SUCCESS;
   }
   return RuveDodGetMaxExtentSize(param->fileName, capacity, size);
}

} // namespace

extern "C" {

/* The form's frame: everything but the extents. */
RuveDodCreateParam *RuveDodNewCustomForm(const RuveDodCreateParam *param, int32_t numExtents,
                                         uint8_t encodingInHeader, uint32_t encoding,
                                         bool ownDescriptor)
{
   RuveDodCreateParam *form =
      static_cast<RuveDodCreateParam *>(Mem_CallocOrPanic(1, sizeof *form));
   form->adapterType = param->adapterType;
   form->createType = RUVEDOD_CREATE_CUSTOM;
   form->logicalSectorSize = param->logicalSectorSize;
   form->physicalSectorSize = param->physicalSectorSize;
   form->createFlags = param->createFlags;
   // Only the pointer is copied, and freeing the form does not release it, so the caller's crypto
   // parameter must outlive the form.
   form->cryptoParam = param->cryptoParam;
   form->hintFile = Mem_StrdupOrPanic(param->hintFile);
   form->fileName = ownDescriptor ? Mem_StrdupOrPanic(param->fileName) : nullptr;
   form->u.custom.numExtents = numExtents;
   form->u.custom.encodingInHeader = encodingInHeader;
   form->u.custom.encoding = encoding;
   // The form's own createType is now the custom one, so the type the caller asked for survives
   // only here.
   form->u.custom.descriptorCreateType = param->createType;
   // At least one record is allocated even for a count of 0; numExtents keeps the real count, so
   // loops over the records still visit none.
   form->u.custom.extents = static_cast<ExtentCreateParam *>(
      Mem_CallocOrPanic(static_cast<size_t>(numExtents > 0 ? numExtents : 1),
                        sizeof(ExtentCreateParam)));
   if (param->objExtParams != nullptr) {
      ObjLib_CopyExtParams(param->objExtParams, &form->objExtParams);
   }
   return form;
}

// Accepts null and forms that were only partly filled, since records the builder never reached are
// still all zero. Every string hung on a record or the form must be a separate heap copy, as each
// is freed here on its own.
void RuveDodFreeCustomForm(RuveDodCreateParam *form)
{
   if (form == nullptr) {
      return;
   }
   struct RuveDodCreateCustom *custom = &form->u.custom;
   for (int32_t i = 0; custom->extents != nullptr && i < custom->numExtents; i++) {
      ExtentCreateParam *record = &custom->extents[i];
      Mem_Free(record->backingFile);
      Mem_Free(record->objectName);
      Mem_Free(record->basePath);
      Mem_Free(record->hintFile);
      ObjLib_FreeExtParams(&record->objExtParams);
      // The record's type decides which pointer is looked at: legacyMagic for sparse records,
      // devicePath for the others. A builder must therefore set the type before it stores either
      // one, which InitRecord does.
      if (record->type == EXTENT_TYPE_SPARSE && record->legacyMagic != nullptr) {
         Mem_Free(record->legacyMagic->driveType);
         Mem_Free(record->legacyMagic);
      } else if (record->type != EXTENT_TYPE_SPARSE) {
         Mem_Free(record->devicePath);
      }
   }
   Mem_Free(custom->extents);
   Mem_Free(form->fileName);
   Mem_Free(form->hintFile);
   ObjLib_FreeExtParams(&form->objExtParams);
   Mem_Free(form);
}

// The descriptor shares the extent's file, so the record gets the caller's own file name and the
// form gets no separate descriptor path.
RuveDodError RuveDodBuildEmbeddedSparse(const RuveDodCreateParam *param, uint8_t encodingInHeader,
                                        uint32_t encoding, RuveDodCreateParam **out)
{
   RuveDodCreateParam *form = RuveDodNewCustomForm(param, 1, encodingInHeader, encoding, false);
   ExtentCreateParam *e = &form->u.custom.extents[0];
   const bool ok = InitRecord(param, e, EXTENT_TYPE_SPARSE, Mem_StrdupOrPanic(param->fileName),
                              param->u.sparse.capacity);
   e->grainSize = param->u.sparse.grainSize;
   // The room for the descriptor comes from the library-wide settings, not from the caller's
   // block.
   e->embeddedDescSize = RuveDodLibSettings.embeddedDescSectors;
   e->sparseLegacyType = RUVEDOD_SPARSE_NEW;
   // The stream type fixes its compression setting and ignores the one in the caller's block;
   // other types pass the caller's choice through.
   if (param->createType == RUVEDOD_CREATE_STREAM_PACKED) {
      e->streamOptimized = 1;
      e->compressAlgorithm = 1;
   } else {
      e->compressAlgorithm = param->u.sparse.compressAlgorithm;
   }
   return Done(form, ok, out);
}

// The descriptor keeps the caller's path while the data goes to a second file whose name is
// derived from it, with no index because there is just one extent.
RuveDodError RuveDodBuildFlatSingle(const RuveDodCreateParam *param, uint8_t forClone,
                                    uint8_t encodingInHeader, uint32_t encoding,
                                    RuveDodCreateParam **out)
{
   RuveDodCreateParam *form = RuveDodNewCustomForm(param, 1, encodingInHeader, encoding, true);
   ExtentCreateParam *e = &form->u.custom.extents[0];
   const bool ok = InitRecord(param, e, EXTENT_TYPE_FLAT,
                              RuveDodMakeExtentFileName(param->fileName, RUVEDOD_EXTENT_NO_INDEX,
                                                        "flat"),
                              param->u.flat.capacity);
   e->create = 1;
   e->backingFileOffset = 0;
   e->allocate = param->u.flat.allocateType;
   e->suppressSparse = forClone;
   return Done(form, ok, out);
}

// Builds either a root set or a child's set, as root says. Only a root has its capacity rounded to
// a geometry and the geometry stored in its extents; a child keeps the capacity it was given.
RuveDodError RuveDodBuildLegacySparse(const RuveDodCreateParam *param, uint8_t root,
                                      uint8_t encodingInHeader, uint32_t encoding,
                                      RuveDodCreateParam **out)
{
   const uint32_t adapter = param->adapterType;
   if (adapter != RUVEDOD_ADAPTER_IDE && adapter != RUVEDOD_ADAPTER_BUSLOGIC) {
      Log(CREATE_LOG_PREFIX "Invalid adapter type (%d)\n", static_cast<int32_t>(adapter));
      return RUVEDOD_INVAL;
   }
   uint64_t capacity = param->u.legacySparse.capacity;
   // Limits are in sectors and are tested before any rounding. They keep the set small: 0x10000000
   // sectors need 65 extents and 0x20000000 need 129.
   const uint64_t limit = adapter == RUVEDOD_ADAPTER_IDE ? 0x10000000ull : 0x20000000ull;
   if (capacity > limit) {
      Log(CREATE_LOG_PREFIX "Too big a disk for legacy use (%I64u)\n", capacity);
      return RUVEDOD_INVAL;
   }
   DiskGeometry geometry = {};
   if (root) {
      uint32_t rounded = 0;
      // A refused conversion and a rounded capacity of 0 are treated alike, so a root set has at
      // least one extent.
      if (!DiskGeometry_Legacy(adapter, capacity, &rounded, &geometry) || rounded == 0) {
         Log(CREATE_LOG_PREFIX "Disk is too small\n");
         return RUVEDOD_INVAL;
      }
      capacity = rounded;
      /* Written back: the caller's capacity is the disk's. */
      const_cast<RuveDodCreateParam *>(param)->u.legacySparse.capacity = capacity;
   }
   // Rounds up so that a remainder gets its own extent. For 10000000 sectors and 4192256 per
   // extent the count is 3: two full extents and a last one of 1615488.
   const uint64_t count = (capacity + kLegacyExtentSectors - 1) / kLegacyExtentSectors;
   RuveDodCreateParam *form =
      RuveDodNewCustomForm(param, static_cast<int32_t>(count), encodingInHeader, encoding, false);
   bool ok = true;
   // A failed copy stops the loop after the current record is finished; Done then frees that
   // record and the earlier ones.
   for (uint64_t k = 0; k < count && ok; k++) {
      ExtentCreateParam *e = &form->u.custom.extents[k];
      const uint64_t length =
         k + 1 < count ? kLegacyExtentSectors : capacity - (count - 1) * kLegacyExtentSectors;
      ok = InitRecord(param, e, EXTENT_TYPE_SPARSE,
                      RuveDodMakeLegacyExtentFileName(param->fileName, static_cast<uint32_t>(k)),
                      length);
      e->grainSize = 128;
      e->embeddedDescSize = 0;
      e->sparseLegacyType = RUVEDOD_SPARSE_LEGACY;
      e->dynamicAllocGT = param->u.legacySparse.dynamicAllocGT;
      // Each extent owns its own block and driveType string. Set-wide values are repeated in every
      // one, and diskNum, counted from 0, tells them apart.
      RuveDodLegacyMagic *magic =
         static_cast<RuveDodLegacyMagic *>(Mem_CallocOrPanic(1, sizeof *magic));
      magic->isRoot = root;
      magic->driveType = Mem_StrdupOrPanic(adapter == RUVEDOD_ADAPTER_IDE ? "ide" : "scsi");
      magic->diskNum = static_cast<uint32_t>(k);
      magic->numDisks = static_cast<uint32_t>(count);
      magic->totalCapacity = static_cast<uint32_t>(capacity);
      if (root) {
         magic->root.totalCylinders = geometry.cylinders;
         magic->root.totalHeads = geometry.heads;
         magic->root.totalSectors = geometry.sectors;
      }
      e->legacyMagic = magic;
   }
   return Done(form, ok, out);
}

// Sparse and flat pieces read different members of the parameter block, so the create type must be
// settled before capacity or size is fetched.
RuveDodError RuveDodBuildSplit(const RuveDodCreateParam *param, uint8_t forClone,
                               uint8_t encodingInHeader, uint32_t encoding,
                               RuveDodCreateParam **out)
{
   const bool sparse = param->createType == RUVEDOD_CREATE_SPARSE_SPLIT;
   const uint64_t capacity = sparse ? param->u.sparse.capacity : param->u.splitFlat.capacity;
   uint64_t size = 0;
   RuveDodError err =
      sparse ? SplitSize(param, capacity, param->u.sparse.maxExtentSize,
                         param->u.sparse.singleExtent, &size)
             : SplitSize(param, capacity, param->u.splitFlat.maxExtentSize, 0, &size);
   if (err != RUVEDOD_SUCCESS) {
      return err;
   }
   // Guards the division below.
   if (size == 0) {
      return RUVEDOD_INVAL;
   }
   // Rounds up, so with capacity 10 and size 4 there are 3 pieces, of 4, 4 and 2 sectors; the loop
   // takes each length from what is left.
   const uint64_t count = (capacity + size - 1) / size;
   RuveDodCreateParam *form =
      RuveDodNewCustomForm(param, static_cast<int32_t>(count), encodingInHeader, encoding, true);
   bool ok = true;
   uint64_t left = capacity;
   for (uint64_t k = 0; k < count && ok; k++) {
      ExtentCreateParam *e = &form->u.custom.extents[k];
      const uint64_t length = left < size ? left : size;
      left -= length;
      ok = InitRecord(param, e, sparse ? EXTENT_TYPE_SPARSE : EXTENT_TYPE_FLAT,
                      RuveDodMakeExtentFileName(param->fileName, static_cast<uint32_t>(k),
                                                sparse ? "s" : "f"),
                      length);
      if (sparse) {
         e->grainSize = param->u.sparse.grainSize;
         e->embeddedDescSize = 0;
         e->sparseLegacyType = RUVEDOD_SPARSE_NEW;
         e->compressAlgorithm = param->u.sparse.compressAlgorithm;
      } else {
         e->create = 1;
         e->backingFileOffset = 0;
         e->allocate = param->u.splitFlat.allocate ? RUVEDOD_ALLOC_ZERO_PRE
                                                   : RUVEDOD_ALLOC_ON_DEMAND;
         e->suppressSparse = forClone;
      }
   }
   return Done(form, ok, out);
}

// Reports a failed object-parameter copy as RUVEDOD_OBJLIB rather than RUVEDOD_INVAL, so it cleans
// up itself instead of going through Done.
RuveDodError RuveDodBuildKravo(const RuveDodCreateParam *param, uint8_t encodingInHeader,
                               uint32_t encoding, RuveDodCreateParam **out)
{
   static const char fn[] = "RuveDodCreateKravo";
   const uint32_t type = param->createType;
   if (RuveDodCreateTypeIsLegacy(type)) {
      Warning(CREATE_LOG_PREFIX ":CreateKravo: creation of legacy disks not supported\n");
      return RUVEDOD_NOTSUPPORTED;
   }
   // These types sit on a device given by devicePath; they refuse a crypto parameter and get the
   // path stored in the record at the end.
   const bool device = type == RUVEDOD_CREATE_NATIVE_DEVICE_MAP ||
                       type == RUVEDOD_CREATE_NATIVE_DEVICE_PASSTHROUGH ||
                       type == RUVEDOD_CREATE_NATIVE_RAW_DEVICE;
   if (device && param->cryptoParam != nullptr) {
      Log(CREATE_LOG_PREFIX "Encrypted disks are not compatible with create type %s.\n",
          RuveDodCreateTypeName(type));
      return RUVEDOD_INVAL;
   }
   // The replacement goes into a local, leaving the caller's block unchanged.
   uint32_t allocType = param->u.native.allocType;
   if (allocType == 0) {
      Log(CREATE_LOG_PREFIX "Invalid allocation type: switching to zeroedthick.\n");
      allocType = RUVEDOD_ALLOC_SCRUBBED;
   }
   // For these four types an object back-end lacking the capability gets no backing file name in
   // the record. The name is still built, because it is passed on as a hint below.
   bool named = true;
   if (type == RUVEDOD_CREATE_NATIVE_FLAT || type == RUVEDOD_CREATE_NATIVE_DELTA ||
       type == RUVEDOD_CREATE_NATIVE_SPACE_SPARSE || type == RUVEDOD_CREATE_NATIVE_NEBB_SPARSE) {
      named = param->objExtParams == nullptr ||
              ObjLib_IsCapabilitySupported(static_cast<ObjLibObjType>(param->objExtParams->type),
                                           "namespaceFileNeeded");
   }
   char *name = type == RUVEDOD_CREATE_NATIVE_RAW_DEVICE
                   ? Mem_StrdupOrPanic(param->u.native.devicePath)
                   : RuveDodMakeNativeExtentFileName(param->fileName, type);
   RuveDodCreateParam *form = RuveDodNewCustomForm(param, 1, encodingInHeader, encoding, true);
   ExtentCreateParam *e = &form->u.custom.extents[0];
   // Native types without a case of their own, the flat one among them, keep this default.
   uint32_t extentType = EXTENT_TYPE_KRAVO;
   switch (type) {
   case RUVEDOD_CREATE_NATIVE_DELTA:
      extentType = EXTENT_TYPE_KRAVOSPARSE;
      break;
   case RUVEDOD_CREATE_NATIVE_DEVICE_MAP:
   case RUVEDOD_CREATE_NATIVE_DEVICE_PASSTHROUGH:
      extentType = EXTENT_TYPE_KRAVORDM;
      break;
   case RUVEDOD_CREATE_NATIVE_RAW_DEVICE:
      extentType = EXTENT_TYPE_KRAVORAW;
      break;
   case RUVEDOD_CREATE_NATIVE_SPACE_SPARSE:
      extentType = EXTENT_TYPE_SESPARSE;
      break;
   case RUVEDOD_CREATE_NATIVE_NEBB_SPARSE:
      extentType = EXTENT_TYPE_NEBBSPARSE;
      break;
   default:
      break;
   }
   bool ok = InitRecord(param, e, extentType, named ? Mem_StrdupOrPanic(name) : nullptr,
                        param->u.native.capacity);
   // The hint goes into the record's own copy of the object parameters, so the caller's are not
   // altered. The parameter dictionary is created only if the copy came without one.
   if (ok && e->objExtParams != nullptr && name != nullptr) {
      if (e->objExtParams->backendParams == nullptr) {
         e->objExtParams->backendParams = DDB_Create();
      }
      DDB_Set(e->objExtParams->backendParams, "obj.backingFileNameHint", "%s", name);
   }
   // The record holds its own duplicate, so this working copy is released on both the success and
   // the failure path.
   Mem_Free(name);
   if (!ok) {
      Log(CREATE_LOG_PREFIX "%s : Failed to copy object params %s %d\n", fn,
          RuveDod_Err2String(RUVEDOD_OBJLIB), RUVEDOD_OBJLIB);
      RuveDodFreeCustomForm(form);
      return RUVEDOD_OBJLIB;
   }
   e->create = 1;
   // The same cowGran value lands in a different field for these two extent types, and the
   // allocation type is not recorded for them.
   if (extentType == EXTENT_TYPE_KRAVOSPARSE || extentType == EXTENT_TYPE_SESPARSE) {
      e->deltaGrain = param->u.native.cowGran;
   } else {
      e->cowGran = param->u.native.cowGran;
      e->allocate = allocType;
   }
   if (device) {
      e->devicePath = Mem_StrdupOrPanic(param->u.native.devicePath);
   }
   *out = form;
   return RUVEDOD_SUCCESS;
}

} // extern "C"
