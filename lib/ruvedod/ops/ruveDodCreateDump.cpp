/*
 * The parameter dump that every create writes before it starts, so that a failed create can
 * be read back from the log: one line for the disk, and for the custom form the fields of
 * every extent.
 */
#include "base/log.h"
#include "base/utilMem.h"
#include "objlib/objLibRegistry.h"
#include "ruvedod/base/ruveDodCreate.h"
#include "string/str.h"
#include "string/strutil.h"

// Turns the parameters of a create into log text. RuveDodDumpCreateParam gathers the parts of one
// line from small naming helpers, frees what it allocated and then passes the records of a custom
// form to RuveDodDumpExtentCreateParam. The dump is not read-only: a single flat disk with
// allocation type 0 has that type changed in the caller's object, so code that runs after the dump
// sees the new value. Null texts and unknown numbers are replaced by printable words, so a
// half-filled parameter block can be logged too.
#define CREATE_LOG_PREFIX "RUVEDOD-LIB_CREATE   : "

namespace {

// Stands in where absence needs no mark, since a null must not reach a %s conversion. OrNull does
// the same job but keeps the absence visible in the log.
const char *OrEmpty(const char *text)
{
   return text != nullptr ? text : "";
}

const char *OrNull(const char *text)
{
   return text != nullptr ? text : "(null)";
}

// A value other than 0 counts as set, so 2 prints TRUE as well.
const char *TrueFalse(uint32_t value)
{
   return value != 0 ? "TRUE" : "FALSE";
}

const char *AdapterName(uint32_t adapterType)
{
   switch (adapterType) {
   case RUVEDOD_ADAPTER_IDE:
      return "ide";
   case RUVEDOD_ADAPTER_BUSLOGIC:
      return "buslogic";
   case RUVEDOD_ADAPTER_LSILOGIC:
      return "lsilogic";
   case RUVEDOD_ADAPTER_LEGACY:
      return "legacyHyx";
   default:
      return "Invalid";
   }
}

/* The name of an allocation type, or its number in `buffer` when it has none. */
const char *AllocationName(uint32_t allocation, char *buffer, size_t size)
{
   switch (allocation) {
   case RUVEDOD_ALLOC_ON_DEMAND:
      return "ON_DEMAND_ALLOCATE";
   case RUVEDOD_ALLOC_SCRUBBED:
      return "KRAVO_SCRUBBED_PRE_ALLOCATE";
   case RUVEDOD_ALLOC_ZERO_PRE:
      return "ZERO_PRE_ALLOCATE";
   default:
      // Here the result points into the caller's buffer and lasts as long as that does. The
      // largest value, 4294967295, takes 11 bytes with its terminator and fits the 16 that the
      // callers supply.
      Str_PrintfOrPanic(buffer, size, "%u", allocation);
      return buffer;
   }
}

const char *PermName(uint32_t perm)
{
   switch (perm) {
   case RUVEDOD_EXTENT_PERM_RDONLY:
      return "Read Only";
   case RUVEDOD_EXTENT_PERM_RW:
      return "Read/Write";
   case RUVEDOD_EXTENT_PERM_NOACCESS:
      return "No Access";
   default:
      return "*INVALID*";
   }
}

/* Extent types: 0 sparse, 1 flat, and the kravo family that the dump shows as one. */
bool IsKravoType(uint32_t type)
{
   switch (type) {
   case 3: case 8: case 9: case 11: case 12: case 14: case 15: case 19:
      return true;
   default:
      return false;
   }
}

// Type 8 is shown as KRAVO, but its dump ends at the type line, without the create,
// allocateOnDemand, cowGran and devicePath fields.
bool HasKravoFields(uint32_t type)
{
   return IsKravoType(type) && type != 8;
}

/* The info text of the create line; a new text. */
char *CreateInfo(const RuveDodCreateParam *param)
{
   // Holds the digits of an unnamed allocation type just until they are printed into the new text;
   // no pointer to it leaves the function.
   char number[16];
   switch (param->createType) {
   case RUVEDOD_CREATE_CUSTOM:
      return Str_AllocPrintfOrPanic(nullptr, "numExtents=%d", param->u.custom.numExtents);
   case RUVEDOD_CREATE_SPARSE_SINGLE:
   case RUVEDOD_CREATE_SPARSE_SPLIT:
   case RUVEDOD_CREATE_STREAM_PACKED:
      return Str_AllocPrintfOrPanic(nullptr, "grainSize=%I64u", param->u.sparse.grainSize);
   case RUVEDOD_CREATE_FLAT_SINGLE:
      return Str_AllocPrintfOrPanic(
         nullptr, "allocateType=%s",
         AllocationName(param->u.flat.allocateType, number, sizeof number));
   case RUVEDOD_CREATE_LEGACY_SPARSE:
      return Str_AllocPrintfOrPanic(nullptr, "dynamicAllocGT=%s",
                                    TrueFalse(param->u.legacySparse.dynamicAllocGT));
   case RUVEDOD_CREATE_FLAT_SPLIT:
      return Str_AllocPrintfOrPanic(nullptr, "allocate=%s",
                                    TrueFalse(param->u.splitFlat.allocate));
   case RUVEDOD_CREATE_DEVICE_WHOLE:
      return Str_AllocPrintfOrPanic(nullptr, "device='%s'", OrNull(param->u.fullDevice.device));
   case RUVEDOD_CREATE_NATIVE_FLAT:
   case RUVEDOD_CREATE_NATIVE_DELTA:
   case RUVEDOD_CREATE_NATIVE_SPACE_SPARSE:
   case RUVEDOD_CREATE_NATIVE_NEBB_SPARSE:
      return Str_AllocPrintfOrPanic(nullptr, "cowGran=%d allocType=%d", param->u.native.cowGran,
                                    param->u.native.allocType);
   case RUVEDOD_CREATE_NATIVE_DEVICE_MAP:
   case RUVEDOD_CREATE_NATIVE_DEVICE_PASSTHROUGH:
   case RUVEDOD_CREATE_NATIVE_RAW_DEVICE:
      return Str_AllocPrintfOrPanic(nullptr, "devicePath='%s'",
                                    OrNull(param->u.native.devicePath));
   default:
      // Types without details still get an allocated text, an empty one, so the caller can free
      // the result in the same way for them.
      return Str_AllocPrintfOrPanic(nullptr, "%s", "");
   }
}

bool IsCompressed(const RuveDodCreateParam *param)
{
   // For the two sparse types an algorithm other than 0 decides; the stream-packed type counts as
   // compressed without a look at that field.
   switch (param->createType) {
   case RUVEDOD_CREATE_SPARSE_SINGLE:
   case RUVEDOD_CREATE_SPARSE_SPLIT:
      return param->u.sparse.compressAlgorithm != 0;
   case RUVEDOD_CREATE_STREAM_PACKED:
      return true;
   default:
      return false;
   }
}


void DumpLegacyMagic(const RuveDodLegacyMagic *magic)
{
   if (magic == nullptr) {
      Log("legacyMagic: (NULL)\n");
      return;
   }
   Log("legacyMagic.isRoot: %s\n", TrueFalse(magic->isRoot));
   Log("legacyMagic.generation: %d\n", magic->generation);
   Log("legacyMagic.driveType: %s\n", OrNull(magic->driveType));
   Log("legacyMagic.virtualHWVersion: %d\n", magic->virtualHWVersion);
   Log("legacyMagic.toolsVersion: %d\n", magic->toolsVersion);
   Log("legacyMagic.diskNum: %d\n", magic->diskNum);
   Log("legacyMagic.numDisks: %d\n", magic->numDisks);
   // isRoot picks the group to read: a root has its own geometry, a child the generation and file
   // name of its parent.
   if (magic->isRoot) {
      Log("legacyMagic.totalCylinders: %d\n", magic->root.totalCylinders);
      Log("legacyMagic.totalHeads: %d\n", magic->root.totalHeads);
      Log("legacyMagic.totalSectors: %d\n", magic->root.totalSectors);
   } else {
      Log("legacyMagic.parentGeneration: %d\n", magic->child.parentGeneration);
      // The precision caps the read at the size of the field, so a name that fills it without a
      // terminator does not run on into what follows.
      Log("legacyMagic.parentFileName: %.*s\n",
          static_cast<int>(sizeof magic->child.parentFileName), magic->child.parentFileName);
   }
   Log("legacyMagic.totalCapacity: %d\n", magic->totalCapacity);
   Log("legacyMagic.singleCOWDiskSize: %d\n", magic->singleCOWDiskSize);
}

const char *SparseLegacyTypeName(uint32_t type)
{
   switch (type) {
   case RUVEDOD_SPARSE_NEW:
      return "NEW";
   case RUVEDOD_SPARSE_LEGACY:
      return "LEGACY";
   default:
      return "*INVALID*";
   }
}

} // namespace

// Logs the fields shared by the types, then those of the extent's own group. Type 0 shows the
// sparse fields and the legacy block, type 1 the allocation and offset, type 12 the kravo fields;
// type 10 prints as *INVALID* with nothing after it.
extern "C" void RuveDodDumpExtentCreateParam(const ExtentCreateParam *extent)
{
   char number[16];
   // Logged ahead of the null test, so a missing extent still leaves a trace.
   Log("%s: %p\n", "RuveDodDumpExtentCreateParam", static_cast<const void *>(extent));
   Log("----------------------------------\n");
   if (extent == nullptr) {
      return;
   }
   Log("backingFile: %s\n", OrNull(extent->backingFile));
   Log("perm: %s\n", PermName(extent->perm));
   Log("hintFile: %s\n", OrNull(extent->hintFile));
   Log("length: %I64u\n", extent->length);
   const char *typeName = extent->type == 1   ? "FLAT"
                          : extent->type == 0 ? "SPARSE"
                          : IsKravoType(extent->type) ? "KRAVO"
                                                      : "*INVALID*";
   Log("type: %s\n", typeName);
   if (extent->type == 0) {
      Log("grainSize: %I64u\n", extent->grainSize);
      Log("embeddedDescSize: %I64u\n", extent->embeddedDescSize);
      Log("sparseLegacyType: %s\n", SparseLegacyTypeName(extent->sparseLegacyType));
      Log("dynamicAllocGT: %s\n", TrueFalse(extent->dynamicAllocGT));
      DumpLegacyMagic(extent->legacyMagic);
   } else if (extent->type == 1) {
      Log("allocate: %s\n", AllocationName(extent->allocate, number, sizeof number));
      Log("create: %s\n", TrueFalse(extent->create));
      Log("backingFileOffset: %I64u\n", extent->backingFileOffset);
   } else if (HasKravoFields(extent->type)) {
      Log("create: %s\n", TrueFalse(extent->create));
      Log("allocateOnDemand: %d\n", extent->allocate == RUVEDOD_ALLOC_ON_DEMAND ? 1 : 0);
      Log("cowGran: %d\n", extent->cowGran);
      Log("devicePath: '%s'\n", OrNull(extent->devicePath));
   }
}

extern "C" const char *RuveDodObjBackendName(const ObjLibExtParams *objParams)
{
   if (objParams == nullptr) {
      return "";
   }
   // Plain files are named without asking the registry. For other types a null answer from it
   // becomes an empty text.
   if (objParams->type == OBJLIB_TYPE_FILE) {
      return "file";
   }
   return OrEmpty(ObjLib_GetBackendName(static_cast<ObjLibObjType>(objParams->type)));
}

extern "C" void RuveDodDumpCreateParam(RuveDodCreateParam *param, uint8_t isChild)
{
   if (param == nullptr) {
      return;
   }
   // Has to come before CreateInfo, so that the line shows the type now in force and not the 0
   // that was passed in.
   if (param->createType == RUVEDOD_CREATE_FLAT_SINGLE && param->u.flat.allocateType == 0) {
      Log(CREATE_LOG_PREFIX "Invalid allocation type: switching to zeroedthick.\n");
      param->u.flat.allocateType = RUVEDOD_ALLOC_SCRUBBED;
   }
   char *info = CreateInfo(param);
   const char *typeName = OrEmpty(RuveDodCreateTypeName(param->createType));
   const char *policy = param->objExtParams != nullptr ? OrEmpty(param->objExtParams->policy) : "";
   bool compressed = IsCompressed(param);

   // A child's line leaves out capacity, adapter and object type. The flag words carry their space
   // behind them here and in front in the other branch, to fit the two formats.
   if (isChild) {
      Log(CREATE_LOG_PREFIX "CREATE CHILD: \"%s\" -- %s %s%s%s policy='%s' spifSpecList='%s'\n",
          OrEmpty(param->fileName), typeName, compressed ? "COMPRESSED " : "",
          param->cryptoParam != nullptr ? "ENCRYPTED " : "", info, policy,
          OrEmpty(param->spifSpecList));
   } else {
      RuveDodCreateParamGetSet request = {};
      request.flags = RUVEDOD_PARAM_GET_CAPACITY;
      uint64_t capacity = 0;
      // The capacity is used when the call succeeds and the flag is still set in the request
      // afterwards. Otherwise 0 is logged and the dump goes on.
      if (RuveDodCreateParamGetOrSet(param, &request) == RUVEDOD_SUCCESS &&
          (request.flags & RUVEDOD_PARAM_GET_CAPACITY) != 0) {
         capacity = request.capacity;
      }
      // Capacity counts 512-byte sectors, so 2097152 of them are formatted as 1073741824 bytes.
      char *size = Str_FormatByteSize(capacity * 512);
      Log(CREATE_LOG_PREFIX "CREATE: \"%s\" -- %s capacity=%I64u (%s) adapter=%s%s%s info=%s "
                            "objType=%s policy='%s' spifSpecList='%s'\n",
          OrEmpty(param->fileName), typeName, capacity, OrEmpty(size),
          AdapterName(param->adapterType), compressed ? " COMPRESSED" : "",
          param->cryptoParam != nullptr ? " ENCRYPTED" : "", info,
          RuveDodObjBackendName(param->objExtParams), policy, OrEmpty(param->spifSpecList));
      Mem_Free(size);
   }
   Mem_Free(info);

   // Runs for children too. A count without an array is skipped, which keeps a half-built form
   // from being read through a null pointer.
   if (param->createType == RUVEDOD_CREATE_CUSTOM && param->u.custom.extents != nullptr) {
      for (int32_t i = 0; i < param->u.custom.numExtents; i++) {
         RuveDodDumpExtentCreateParam(&param->u.custom.extents[i]);
      }
   }
}
