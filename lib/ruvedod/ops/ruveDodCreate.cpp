/*
 * Making a new disk from a create parameter block: the checks of the block, the create log
 * line, the builder of its type (which gives the custom form), the custom create (the extent
 * checks, the free-space check, the chain's create), and the post-create step that reopens the
 * new disk and writes its identity and DDB entries.
 *
 * Every value that would stop the process further down (an extent type without a table, an
 * allocation type without a name) is refused here, before the log line and before any file.
 */
#include <cctype>
#include <cstring>

#include "base/log.h"
#include "base/utilMem.h"
#include "diskgeo/diskGeometry.h"
#include "file/file.h"
#include "objlib/objLib.h"
#include "objlib/objLibRegistry.h"
#include "ruvedod/link/chain.h"
#include "ruvedod/interface/extent.h"
#include "ruvedod/link/link.h"
#include "ruvedod/base/ruveDodContentId.h"
#include "ruvedod/interface/linkInfo.h"
#include "ruvedod/base/ruveDodCreate.h"
#include "ruvedod/ops/ruveDodCreateBuild.h"
#include "ruvedod/ops/ruveDodInfo.h"
#include "ruvedod/ops/ruveDodInt.h"
#include "ruvedod/base/ruveDodKeyCache.h"
#include "ruvedod/ops/ruveDodMisc.h"
#include "ruvedod/base/ruveDodSize.h"
#include "ruvedod/base/ruveDodState.h"
#include "unicode/unicodeTypes.h"

// Turns one parameter block into a finished disk. RuveDodCreateInt checks the block and readies
// its crypto part; CreatePrepared then settles storage and geometry, has Build translate the type
// into a custom block and gives that to RuveDodCreateCustom. What the post-create step needs is
// gathered on the way in a PostCreateArgs. The caller's block is also working storage: default
// sector sizes are written into it, while a key cache or object parameters made for one create are
// taken out again at the end.
#define CREATE_LOG_PREFIX "RUVEDOD-LIB_CREATE   : "

namespace {

// Starting content ID of a new disk. RuveDodPostCreate stores it and derives the long content ID
// from it, so that the two agree.
const uint32_t kNewDiskCID = 0xFFFFFFFE;

// Build sends a type without a case of its own to the kravo builder. This list is what keeps the
// numbers below from ending up there, so a type gaining or losing a builder must be changed in
// both places.
bool HasBuilder(uint32_t type)
{
   switch (type) {
   case 13: case 14: case 15: case 18: case 20: case 21: case 23: case 25: case 28:
      return false;
   default:
      return true;
   }
}

// 0 is accepted too, which lets types that carry no allocation pass the same test in CheckParam.
bool IsNamedAllocation(uint32_t allocation)
{
   return allocation == 0 || allocation == RUVEDOD_ALLOC_ON_DEMAND ||
          allocation == RUVEDOD_ALLOC_SCRUBBED || allocation == RUVEDOD_ALLOC_ZEROED_SCRUBBED ||
          allocation == RUVEDOD_ALLOC_ZERO_PRE;
}

/* Flat lines and the kravo family carry an allocation. */
bool CarriesAllocation(uint32_t extentType)
{
   return extentType == EXTENT_TYPE_FLAT || extentType == EXTENT_TYPE_KRAVO ||
          extentType == EXTENT_TYPE_LEGACYKRAVO || extentType == EXTENT_TYPE_KRAVORDM ||
          extentType == EXTENT_TYPE_KRAVORAW;
}

/* The checks of step 2 and the refusals of values from outside that nothing further down
 * could take. */
RuveDodError CheckParam(const RuveDodCreateParam *param)
{
   const uint32_t type = param->createType;
   // The type is unsigned, so a negative value from a caller arrives as a huge one and fails the
   // upper bound; the cast in the log shows it as negative again.
   if (type < 1 || type > RUVEDOD_CREATE_TYPE_LAST) {
      Log(CREATE_LOG_PREFIX "Invalid create type (%d)\n", static_cast<int32_t>(type));
      return RUVEDOD_INVAL;
   }
   if (type == RUVEDOD_CREATE_LEGACY_FLAT_SPLIT || type == RUVEDOD_CREATE_LEGACY_FLAT_SINGLE ||
       !HasBuilder(type)) {
      Log(CREATE_LOG_PREFIX "Unsupported create type (%d)\n", static_cast<int32_t>(type));
      return RUVEDOD_INVAL;
   }
   if (param->adapterType < RUVEDOD_ADAPTER_IDE || param->adapterType > RUVEDOD_ADAPTER_NONE) {
      Log(CREATE_LOG_PREFIX "Invalid adapter type (%d)\n",
          static_cast<int32_t>(param->adapterType));
      return RUVEDOD_INVAL;
   }
   // Stays 0 for types that keep no allocation in u. Reading u.flat or u.native for another type
   // would interpret a different union member.
   uint32_t allocation = 0;
   if (type == RUVEDOD_CREATE_FLAT_SINGLE) {
      allocation = param->u.flat.allocateType;
   } else if (RuveDodCreateTypeIsNative(type)) {
      allocation = param->u.native.allocType;
   }
   if (!IsNamedAllocation(allocation)) {
      Log(CREATE_LOG_PREFIX "Invalid allocation type (%u)\n", allocation);
      return RUVEDOD_INVAL;
   }
   // Only a custom block brings its own extent list; for other types the builders make one later.
   // A null list is skipped here and left to the chain's descriptor check.
   if (type == RUVEDOD_CREATE_CUSTOM && param->u.custom.extents != nullptr) {
      for (int32_t i = 0; i < param->u.custom.numExtents; i++) {
         const ExtentCreateParam *extent = &param->u.custom.extents[i];
         if (!ExtentTypeHasOps(extent->type)) {
            Log(CREATE_LOG_PREFIX "Invalid type for extent %d (%u)\n", i, extent->type);
            return RUVEDOD_INVAL;
         }
         // The allocation of other extent types, such as sparse ones, is not looked at, so a stray
         // value there is no reason for refusal.
         if (CarriesAllocation(extent->type) && !IsNamedAllocation(extent->allocate)) {
            Log(CREATE_LOG_PREFIX "Invalid allocation type (%u)\n", extent->allocate);
            return RUVEDOD_INVAL;
         }
      }
   }
   return RUVEDOD_SUCCESS;
}

/* An I/O-filter policy cannot be served by this system's filter library. */
bool IsFilterPolicy(const char *policy)
{
   if (policy == nullptr) {
      return false;
   }
   // Leading white space is skipped because the policy counts as XML only if its first visible
   // character is '<'. Plain text that merely mentions the namespace is therefore not matched.
   while (*policy == ' ' || *policy == '\t' || *policy == '\r' || *policy == '\n' ||
          *policy == '\v' || *policy == '\f') {
      policy++;
   }
   return *policy == '<' && strstr(policy, "<namespace>IOFILTERS</namespace>") != nullptr;
}

/* The capacity of the types that map a device, from the device when the caller gave none. */
void DeviceCapacity(RuveDodCreateParam *param)
{
   const uint32_t type = param->createType;
   // Applies only to the three device-mapping types and only when the capacity is 0; a capacity
   // from the caller is kept even if the device has another size.
   if ((type != RUVEDOD_CREATE_NATIVE_DEVICE_MAP &&
        type != RUVEDOD_CREATE_NATIVE_DEVICE_PASSTHROUGH &&
        type != RUVEDOD_CREATE_NATIVE_RAW_DEVICE) ||
       param->u.native.capacity != 0) {
      return;
   }
   const int64_t bytes = param->u.native.devicePath != nullptr
                            ? File_GetSizeByName(param->u.native.devicePath)
                            : -1;
   // A partial last sector is dropped: 1,000,000 bytes give 1953 sectors, or 999,936 bytes. When
   // no usable size is found, a passthrough disk gets 8192 sectors, which is 4 MiB, and the other
   // two types keep 0 for the geometry step to judge.
   if (bytes >= 512) {
      param->u.native.capacity = static_cast<uint64_t>(bytes) / 512;
   } else if (type == RUVEDOD_CREATE_NATIVE_DEVICE_PASSTHROUGH) {
      param->u.native.capacity = 8192;
   }
}

// Collected by CreatePrepared and partly overwritten by Build before RuveDodPostCreate receives
// the values one by one.
struct PostCreateArgs {
   const char *fileName;
   uint32_t adapter;
   uint64_t capacity;
   // Worked out from the capacity for most types and filled by the builder for the two device
   // types. A geometry given by the caller replaces it for non-device types.
   DiskGeometry physical;
   // Zero cylinders mean that there is no BIOS geometry to record.
   DiskGeometry bios;
   uint32_t logical;
   uint32_t physicalSize;
   uint32_t createType;
   uint8_t thin;
   void *keySafe;
};

// The second argument is evaluated before the call, so a step written inside it runs even after an
// earlier failure. Only the error that came first is returned.
RuveDodError FirstError(RuveDodError first, RuveDodError next)
{
   return first != RUVEDOD_SUCCESS ? first : next;
}

RuveDodError SetNumber(DiskHandle handle, const char *key, uint32_t value)
{
   // The longest value, 4294967295, takes ten digits and a terminator, so 16 bytes are enough.
   char text[16];
   snprintf(text, sizeof text, "%u", value);
   return RuveDodDBSet(handle, key, text, 0, 1);
}

// Passes the block to the builder of its type, which returns the custom form in *form. The caller
// frees that form whatever the result. forClone matters only to the flat-single and split
// builders.
RuveDodError Build(RuveDodCreateParam *param, uint8_t forClone, uint8_t encodingInHeader,
                   uint32_t encoding, PostCreateArgs *post, RuveDodCreateParam **form)
{
   switch (param->createType) {
   case RUVEDOD_CREATE_SPARSE_SINGLE:
   case RUVEDOD_CREATE_STREAM_PACKED:
      return RuveDodBuildEmbeddedSparse(param, encodingInHeader, encoding, form);
   case RUVEDOD_CREATE_FLAT_SINGLE:
      return RuveDodBuildFlatSingle(param, forClone, encodingInHeader, encoding, form);
   case RUVEDOD_CREATE_LEGACY_SPARSE: {
      RuveDodError err = RuveDodBuildLegacySparse(param, 1, encodingInHeader, encoding, form);
      // Taken after the builder has run, so a capacity adjusted there is the one recorded.
      post->capacity = param->u.legacySparse.capacity;
      return err;
   }
   case RUVEDOD_CREATE_SPARSE_SPLIT:
   case RUVEDOD_CREATE_FLAT_SPLIT:
      return RuveDodBuildSplit(param, forClone, encodingInHeader, encoding, form);
   // The device builders also report geometry and sector sizes, replacing the values that
   // CreatePrepared put in post.
   case RUVEDOD_CREATE_DEVICE_WHOLE:
      return RuveDodBuildFullDevice(param, encodingInHeader, encoding, &post->physical,
                                    &post->bios, &post->logical, &post->physicalSize, form);
   case RUVEDOD_CREATE_DEVICE_PARTITIONS:
      return RuveDodBuildPartitionedDevice(param, encodingInHeader, encoding, &post->physical,
                                           &post->bios, &post->logical, &post->physicalSize,
                                           form);
   case RUVEDOD_CREATE_TRANSPORT_PLUGIN:
      Log(CREATE_LOG_PREFIX "Creating disk types backed by plugins is not supported.\n");
      return RUVEDOD_INVAL;
   default:
      return RuveDodBuildKravo(param, encodingInHeader, encoding, form);
   }
}

/* The create of a checked parameter block whose crypto parameters are ready. */
RuveDodError CreatePrepared(RuveDodCreateParam *param, uint8_t forClone, uint8_t encodingInHeader,
                            uint32_t encoding, RuveDodProgressFn progressFunc, void *progressData);

} // namespace

extern "C" {

// Common last stage for custom blocks from a caller and forms made by Build. Both checks come
// before the chain's create, so a refusal by either happens before the chain is asked to make
// anything.
RuveDodError RuveDodCreateCustom(RuveDodCreateParam *custom, RuveDodProgressFn progressFunc,
                                 void *progressData)
{
   const DiskChainInterface *chain = DiskChainGetInterface();
   RuveDodError err = chain->CheckExtentDescriptors(custom);
   if (err != RUVEDOD_SUCCESS) {
      return err;
   }
   // Only the first extent decides for the whole disk. An empty list counts as flat, so the
   // free-space check still runs.
   const uint32_t first =
      custom->u.custom.numExtents > 0 ? custom->u.custom.extents[0].type : EXTENT_TYPE_FLAT;
   if (first == EXTENT_TYPE_KRAVOSPARSE || first == EXTENT_TYPE_SESPARSE ||
       first == EXTENT_TYPE_NEBBSPARSE) {
      Log_Level(1544,
                CREATE_LOG_PREFIX "%s: skipping free space check (probably because of kravo "
                                  "sparse or sesparse)\n",
                "RuveDodCreateCustom");
   } else {
      err = RuveDodCheckFreeSpace(custom);
      if (err != RUVEDOD_SUCCESS) {
         return err;
      }
   }
   return chain->Create(custom, progressFunc, progressData);
}

// form is only a label for the log line; the decision rests on the object type alone.
RuveDodError RuveDodCheckObjectBacking(const ObjLibExtParams *objParams, const char *form)
{
   const ObjLibObjType objType = static_cast<ObjLibObjType>(objParams->type);
   /* A type no back-end was registered for cannot hold a disk either. */
   if (!ObjLib_IsValidObjType(objType) || ObjLib_GetBackendOps(objType) == nullptr) {
      Log(CREATE_LOG_PREFIX "Object backing type invalid: %u\n", objParams->type);
      return RUVEDOD_INVAL;
   }
   Log(CREATE_LOG_PREFIX "%s: Creating disk backed by '%s'\n", form,
       RuveDodObjBackendName(objParams));
   return RUVEDOD_SUCCESS;
}

// Reopens the disk that has just been made and writes what the chain's create does not take as
// arguments. After the open, steps continue past a failure, so that info and handle are released
// at one place and the first error is the one reported.
RuveDodError RuveDodPostCreate(const char *fileName, uint32_t adapter, uint64_t capacity,
                               const DiskGeometry *physical, const DiskGeometry *bios,
                               uint32_t logical, uint32_t physicalSize, uint32_t createType,
                               uint8_t thin, void *keySafe)
{
   (void)capacity;
   DiskHandle handle = nullptr;
   RuveDodInfo *info = nullptr;
   RuveDodError err = RuveDodOpenInt(fileName, 0, 1,
                                     RUVEDOD_OPEN_NOIO | RUVEDOD_OPEN_SPECIAL_FASTUPDATE, keySafe,
                                     &handle, &info, nullptr);
   if (err != RUVEDOD_SUCCESS) {
      return err;
   }
   // These three fields change only in memory until RuveDod_SetInfo below writes them, whereas the
   // DDB entries go through the handle at once.
   info->createType = createType;
   info->contentID = kNewDiskCID;
   info->parentContentID = RUVEDOD_NO_PARENT_CID;
   // Room for 32 characters and the terminator.
   char longContentID[33];
   RuveDodGenerateLongContentID(info->contentID, longContentID);
   err = RuveDodDBSet(handle, "longContentID", longContentID, 0, 1);
   char *uuid = RuveDodGenerateDiskUuid();
   // A null uuid comes from a failed system call, so the last OS error is turned into the result.
   err = FirstError(err, uuid != nullptr ? RuveDodDBSet(handle, "uuid", uuid, 0, 1)
                                         : RuveDodMakeErrorFromLastOsError());
   Mem_Free(uuid);
   err = FirstError(err, RuveDodSetGeometryDDB(handle, physical, 0, 0, 1));
   if (bios->cylinders != 0) {
      err = FirstError(err, RuveDodSetGeometryDDB(handle, bios, 1, 0, 1));
   }
   // The usual size of 512 is left unrecorded; a disk with 4096-byte sectors gets the text "4096".
   if (logical != 512) {
      err = FirstError(err, SetNumber(handle, "logicalSectorSize", logical));
   }
   if (physicalSize != 512) {
      err = FirstError(err, SetNumber(handle, "physicalSectorSize", physicalSize));
   }
   if (thin) {
      err = FirstError(err, RuveDodDBSet(handle, "thinProvisioned", "1", 0, 1));
   }
   // A disk without an adapter gets no adapterType entry at all.
   if (adapter != RUVEDOD_ADAPTER_NONE) {
      char *name = RuveDodAdapterTypeName(adapter);
      err = FirstError(err, RuveDodDBSet(handle, "adapterType", name, 0, 1));
      Mem_Free(name);
   }
   err = FirstError(err, RuveDodDBSet(handle, "virtualHWVersion", "14", 0, 1));
   err = FirstError(err, RuveDod_SetInfo(handle, info));
   // Kept in its own variable so that a filter failure is logged even when an earlier error is the
   // one returned.
   const RuveDodError filters = RuveDodFilterAndSidecarReinit(handle, info, 1);
   if (filters != RUVEDOD_SUCCESS) {
      Log(CREATE_LOG_PREFIX "%s: Failed to reinitialize filters and their sidecars: %s\n",
          "RuveDodPostCreate", RuveDod_Err2String(filters));
   }
   err = FirstError(err, filters);
   RuveDod_FreeInfo(info);
   // A failed close counts as a failed create, because CreatePrepared must then unlink the disk.
   const RuveDodError closed = RuveDod_Close(handle);
   return FirstError(err, closed);
}

// Runs the checks in a fixed order: library state, null block, then the values. The dump comes
// after them because it names the types and allocations it prints.
RuveDodError RuveDodCreateInt(RuveDodCreateParam *param, uint8_t forClone,
                              uint8_t encodingInHeader, uint32_t encoding,
                              RuveDodProgressFn progressFunc, void *progressData)
{
   if (!RuveDod_IsInitialized()) {
      return RUVEDOD_NOINIT;
   }
   if (param == nullptr) {
      Log(CREATE_LOG_PREFIX "Invalid create param\n");
      return RUVEDOD_INVAL;
   }
   RuveDodError err = CheckParam(param);
   if (err != RUVEDOD_SUCCESS) {
      return err;
   }
   RuveDodDumpCreateParam(param, 0);
   // 0 means that the caller left the size open. The default is written into the caller's block,
   // so it is still there afterwards.
   if (param->logicalSectorSize == 0) {
      param->logicalSectorSize = 512;
   }
   if (param->physicalSectorSize == 0) {
      param->physicalSectorSize = 512;
   }
   // Becomes true only when the prepare step made the key cache itself; a cache supplied by the
   // caller is left alone.
   bool madeCache = false;
   err = RuveDodCryptoCreateParamPrepare(param->cryptoParam, &madeCache);
   if (err == RUVEDOD_SUCCESS) {
      err = CreatePrepared(param, forClone, encodingInHeader, encoding, progressFunc,
                           progressData);
   }
   // Runs even if the prepare step or the create failed, so that a cache made here does not
   // outlive the call.
   if (madeCache) {
      /* A key cache made for this create goes with it. */
      RuveDodKeyCacheFree(param->cryptoParam->keyCache);
      // Cleared so that a caller using the block again does not hand in a freed cache.
      param->cryptoParam->keyCache = nullptr;
   }
   return err;
}

RuveDodError RuveDod_Create(RuveDodCreateParam *param, RuveDodProgressFn progressFunc,
                            void *progressData)
{
   // The encoding is recorded with the new disk, so one that is not valid is refused before the
   // block is looked at.
   const StringEncoding encoding = Unicode_GetCurrentEncoding();
   if (!Unicode_IsEncodingValid(encoding)) {
      Log(CREATE_LOG_PREFIX "%s : Current system encoding not supported.\n", "RuveDod_Create");
      return RUVEDOD_ENCODING;
   }
   return RuveDodCreateInt(param, 0, 1, static_cast<uint32_t>(encoding), progressFunc,
                           progressData);
}

} // extern "C"

namespace {

// Once object parameters have been made here there is no early return: later failures go into err
// and skip the following steps, so that the release at the bottom is reached.
RuveDodError CreatePrepared(RuveDodCreateParam *param, uint8_t forClone, uint8_t encodingInHeader,
                            uint32_t encoding, RuveDodProgressFn progressFunc, void *progressData)
{
   /* The new disk is reopened (and, on failure, removed) with the ring its keys are sealed
    * to: the open takes a credential ring, not the key safe itself. */
   KeySafeUserRing *ring = param->cryptoParam != nullptr && param->cryptoParam->encrypt
                              ? param->cryptoParam->keyRing
                              : nullptr;
   RuveDodError err = RUVEDOD_SUCCESS;
   RuveDodCreateParamGetSet request = {};
   request.flags = RUVEDOD_PARAM_GET_CAPACITY | RUVEDOD_PARAM_GET_FILENAME;
   err = RuveDodCreateParamGetOrSet(param, &request);
   if (err != RUVEDOD_SUCCESS) {
      return err;
   }
   // Saved now, because request is cleared and used again further down.
   const char *fileName = request.fileName;
   // Checked before object parameters are made and before anything is created, so there is nothing
   // to undo.
   if (param->objExtParams != nullptr && IsFilterPolicy(param->objExtParams->policy)) {
      return RuveDod_MakeError(RUVEDOD_FILTLIB, 28);
   }
   // Remembers that the caller gave no object parameters; only a set made here may be freed at the
   // end.
   const bool chosen = param->objExtParams == nullptr;
   if (chosen) {
      ObjLibExtParams *objParams = nullptr;
      err = RuveDod_CreateObjExtParams(fileName, param->createType,
                                       static_cast<ObjLibObjType>(0), nullptr, nullptr,
                                       &objParams);
      if (err != RUVEDOD_SUCCESS) {
         return err;
      }
      param->objExtParams = objParams;
   }
   RuveDodCreateParam *form = nullptr;
   PostCreateArgs post = {};
   post.fileName = fileName;
   post.adapter = param->adapterType;
   post.capacity = request.capacity;
   post.logical = param->logicalSectorSize;
   post.physicalSize = param->physicalSectorSize;
   post.createType = param->createType;
   err = RuveDodCheckObjectBacking(param->objExtParams, "CREATE");
   const uint32_t type = param->createType;
   const bool device =
      type == RUVEDOD_CREATE_DEVICE_WHOLE || type == RUVEDOD_CREATE_DEVICE_PARTITIONS;
   // The two device types are left out because their builders read the geometry from the device.
   if (err == RUVEDOD_SUCCESS && !device && type != RUVEDOD_CREATE_TRANSPORT_PLUGIN) {
      DeviceCapacity(param);
      request = {};
      request.flags = RUVEDOD_PARAM_GET_CAPACITY;
      // The capacity is fetched again because DeviceCapacity may just have filled it in; if that
      // fails, the earlier figure stands.
      if (RuveDodCreateParamGetOrSet(param, &request) == RUVEDOD_SUCCESS) {
         post.capacity = request.capacity;
      }
      // The geometry is computed before Build, so a size that cannot be expressed is refused while
      // nothing exists yet.
      if (!DiskGeometry_FromCapacity(param->adapterType, post.capacity, 0, &post.physical)) {
         Log(CREATE_LOG_PREFIX "Invalid disk size of %I64u sectors specified\n", post.capacity);
         err = RUVEDOD_INVAL;
      }
   }
   if (err == RUVEDOD_SUCCESS) {
      // A custom block already has the form that the chain needs, so it is used directly and form
      // stays null.
      if (type == RUVEDOD_CREATE_CUSTOM) {
         param->u.custom.descriptorCreateType = RUVEDOD_CREATE_CUSTOM;
         err = RuveDodCreateCustom(param, progressFunc, progressData);
      } else {
         err = Build(param, forClone, encodingInHeader, encoding, &post, &form);
         if (err == RUVEDOD_SUCCESS) {
            // No progress function is passed on for a device disk, so its caller hears nothing
            // until the call returns.
            err = RuveDodCreateCustom(form, device ? nullptr : progressFunc,
                                      device ? nullptr : progressData);
         }
         RuveDodFreeCustomForm(form);
      }
   }
   if (err == RUVEDOD_SUCCESS) {
      // A nonzero sector count marks a geometry as given by the caller, and it then replaces the
      // computed one whole, cylinders and heads included.
      if (!device && param->physicalGeometry.sectors != 0) {
         post.physical = param->physicalGeometry;
      }
      // Only these two types can be marked thin here, and only when allocated on demand; a custom
      // disk with such an extent gets no thinProvisioned entry from this step.
      post.thin = (type == RUVEDOD_CREATE_FLAT_SINGLE &&
                   param->u.flat.allocateType == RUVEDOD_ALLOC_ON_DEMAND) ||
                  (type == RUVEDOD_CREATE_NATIVE_FLAT &&
                   param->u.native.allocType == RUVEDOD_ALLOC_ON_DEMAND);
      err = RuveDodPostCreate(post.fileName, post.adapter, post.capacity, &post.physical,
                              &post.bios, post.logical, post.physicalSize, post.createType,
                              post.thin, ring);
      if (err != RUVEDOD_SUCCESS) {
         Log(CREATE_LOG_PREFIX "Encountered error in RuveDodPostCreate, unlinking disk: %s.\n",
             RuveDod_Err2String(err));
         // Removes the disk so that a half-described one is not left behind. A failure to unlink
         // is only logged, and err still holds the post-create error.
         const RuveDodError unlinked = RuveDod_Unlink(post.fileName, ring);
         if (unlinked != RUVEDOD_SUCCESS) {
            Log(CREATE_LOG_PREFIX "We could not clean-up the failed PostCreate: %s.\n",
                RuveDod_Err2String(unlinked));
         }
      }
   }
   if (chosen) {
      // Takes the set back out of the caller's block, which is then without object parameters as
      // it was on entry.
      ObjLib_FreeExtParams(&param->objExtParams);
   }
   return err;
}

} // namespace
