/*
 * What a clone's destination is made from: its object parameters, a create parameter block
 * shaped after the source, the keys a raw-device-mapping clone carries over, and the clones
 * that the storage would make itself, which this platform does not offer.
 */
#include "ruvedod/ops/ruveDodClone.h"

#include <cstring>

#include "base/log.h"
#include "base/utilMem.h"
#include "objlib/objLib.h"
#include "objlib/objLibRegistry.h"
#include "ruvedod/ops/digestLib.h"
#include "ruvedod/ops/ruveDodChild.h"
#include "ruvedod/base/ruveDodCreate.h"
#include "ruvedod/ops/ruveDodDigest.h"
#include "ruvedod/ops/ruveDodInfo.h"
#include "ruvedod/ops/ruveDodInt.h"
#include "ruvedod/base/ruveDodKeyCache.h"
#include "ruvedod/ops/ruveDodMisc.h"

// Prepares what a clone needs besides the copy of its data. A parameter block is shaped from an
// open source, object parameters are derived for the destination's storage, and a digest disk is
// cloned by handing a second, smaller block back to RuveDodCloneGrowInt. A raw-device-mapping
// clone is finished by path, once both disks exist. Results leave through out pointers and belong
// to the caller, while disk information read on the way is freed before return.
#define CLONE_LOG_PREFIX "RUVEDOD-LIB_CLONE   : "

namespace {

/* Keys a raw-device-mapping clone takes from its source. */
const char *const kRdmCloneKeys[] = {
   "uuid", "fcd.uuid", "fcd.name", "fcd.createTime", "fcd.snap.Id", "fcd.snap.CreateTime",
   "fcd.snap.Desc", "KMFilters", "iofilters.dirty",
};

// Lets a log line print a name that may be null, since a null argument for %s is undefined.
const char *OrEmpty(const char *text)
{
   return text != nullptr ? text : "";
}

/* The allocation of a native destination like the source: its provisioning mapped. */
uint32_t NativeAllocLikeSource(const RuveDodInfo *info, const ObjLibExtParams *destParams)
{
   // A source without object parameters goes in as -1. When RuveDodCloneAllocType cannot map the
   // value, the allocation falls back to 0, so this helper has no failure to report.
   const int32_t provisioning =
      info->objParams != nullptr ? static_cast<int32_t>(info->objParams->allocType) : -1;
   int32_t alloc = 0;
   if (RuveDodCloneAllocType(provisioning, &alloc) != RUVEDOD_SUCCESS) {
      alloc = 0;
   }
   // Zeroed-scrubbed is kept only for a DREEN or NEBB destination. For another type, or when
   // destParams is null, it is lowered to RUVEDOD_ALLOC_SCRUBBED; other allocations pass
   // unchanged.
   if (alloc == RUVEDOD_ALLOC_ZEROED_SCRUBBED &&
       (destParams == nullptr || (destParams->type != OBJLIB_TYPE_DREEN &&
                                  destParams->type != OBJLIB_TYPE_NEBB))) {
      alloc = RUVEDOD_ALLOC_SCRUBBED;
   }
   return static_cast<uint32_t>(alloc);
}

} // namespace

extern "C" {

// Settles the object type first and then builds the parameters around it. On success the caller
// owns *out and releases it with ObjLib_FreeExtParams.
RuveDodError RuveDodCloneObjExtParams(const RuveDodInfo *srcInfo, const char *srcPath,
                                      const char *fileName, uint32_t createType,
                                      int32_t objType, const char *policy, uint32_t createFlags,
                                      ObjLibExtParams **out)
{
   if (srcInfo == nullptr || fileName == nullptr || out == nullptr) {
      return RUVEDOD_INVAL;
   }
   *out = nullptr;
   int32_t type = objType;
   // A type that ObjLib recognises is a firm request: it is used or refused, not replaced. An
   // unrecognised value means that the type is chosen here.
   if (ObjLib_IsValidObjType(static_cast<ObjLibObjType>(objType))) {
      if (!RuveDodIsObjectTypeAllowed(createType, objType)) {
         Log(CLONE_LOG_PREFIX "%s is not supported on %s.\n",
             OrEmpty(RuveDodCreateTypeName(createType)),
             OrEmpty(ObjLib_GetBackendName(static_cast<ObjLibObjType>(objType))));
         return RUVEDOD_INVAL;
      }
   } else if (srcInfo->objParams != nullptr && srcInfo->objParams->type == OBJLIB_TYPE_VESK &&
              (createFlags & RUVEDOD_CREATE_FLAG_FIRST_CLASS) == 0) {
      // The clone stays on the source's VESK storage unless a first-class disk is wanted; in that
      // case, as for other sources, the default for the file name and create type decides.
      type = OBJLIB_TYPE_VESK;
   } else {
      const RuveDodError err = RuveDodGetDefaultObjectType(fileName, createType, &type);
      if (err != RUVEDOD_SUCCESS) {
         Log(CLONE_LOG_PREFIX "Could not get default Object Type for %s - %s:%d.\n", fileName,
             RuveDod_Err2String(err), err);
         return err;
      }
   }
   // There is nothing to inherit from such a source, so a fresh set is made from the name, type
   // and policy.
   if (srcInfo->objParams == nullptr) {
      return RuveDod_CreateObjExtParams(fileName, createType, static_cast<ObjLibObjType>(type),
                                        policy, nullptr, out);
   }
   // The source's set is the template. Of createFlags, only the first-class bit is passed on.
   const ObjLibError cloned = ObjLib_CloneExtParams(
      srcInfo->objParams, srcPath, fileName, static_cast<ObjLibObjType>(type), 1, policy,
      nullptr, createFlags & RUVEDOD_CREATE_FLAG_FIRST_CLASS, out);
   // ObjLib has its own error codes, so the result is translated before it reaches callers that
   // expect a RuveDodError.
   if (cloned != OBJLIB_SUCCESS) {
      const RuveDodError err = RuveDod_MakeErrorFromObjLib(cloned);
      Log(CLONE_LOG_PREFIX "CloneExtParams failed %s:%d.\n", RuveDod_Err2String(err), err);
      return err;
   }
   return RUVEDOD_SUCCESS;
}

RuveDodError RuveDod_CustomizeCloneCreateParam(DiskHandle src, uint32_t mode,
                                               const char *fileName, uint32_t adapterType,
                                               uint32_t createType, uint32_t allocType,
                                               RuveDodCryptoCreateParam *crypto,
                                               RuveDodCreateParam *out)
{
   if (!RuveDod_IsValidHandle(src) || out == nullptr || mode < RUVEDOD_CLONE_PARAM_LIKE_SOURCE ||
       mode > RUVEDOD_CLONE_PARAM_CHILD) {
      return RUVEDOD_INVAL;
   }
   // The child code fills out by itself, so the other arguments, crypto included, are not used in
   // this mode.
   if (mode == RUVEDOD_CLONE_PARAM_CHILD) {
      return RuveDodChildCreateParamFromParent(src, fileName, out);
   }
   // Whatever the block held before is dropped without being freed, so the caller must not pass
   // one that still owns strings.
   memset(out, 0, sizeof *out);
   // Mode 1 ignores the three type arguments, so they are checked only here. allocType is tested
   // even when the create type carries no allocation.
   if (mode == RUVEDOD_CLONE_PARAM_AS_GIVEN) {
      if (createType < RUVEDOD_CREATE_CUSTOM || createType > RUVEDOD_CREATE_TYPE_LAST) {
         Log(CLONE_LOG_PREFIX "Invalid createType for customizing clone createParam.\n");
         return RUVEDOD_INVAL;
      }
      if (adapterType < RUVEDOD_ADAPTER_IDE || adapterType > RUVEDOD_ADAPTER_NONE) {
         Log(CLONE_LOG_PREFIX "Invalid adapterType for customizing clone createParam.\n");
         return RUVEDOD_INVAL;
      }
      if (allocType > RUVEDOD_ALLOC_ZERO_PRE) {
         Log(CLONE_LOG_PREFIX "Invalid allocType for customizing clone createParam.\n");
         return RUVEDOD_INVAL;
      }
   }
   RuveDodInfo *info = nullptr;
   // From here each path has to reach RuveDod_FreeInfo at the end, which is why the switch below
   // records its errors instead of returning.
   RuveDodError err = RuveDodGetInfoInt(src, &info, 0, 0, nullptr);
   if (err != RUVEDOD_SUCCESS) {
      return err;
   }
   const bool likeSource = mode == RUVEDOD_CLONE_PARAM_LIKE_SOURCE;
   if (likeSource) {
      out->createType = info->createType;
      err = RuveDodGetAdapterType(src, out);
      // An unreadable adapter type does not stop the work: it is logged, the field becomes 0 and
      // the error is cleared. A caller that needs a real adapter has to look at the field.
      if (err != RUVEDOD_SUCCESS) {
         Log(CLONE_LOG_PREFIX "Couldn't get adapter type of src disk while creating clone  "
                              "param : %s (%d).\n",
             RuveDod_Err2String(err), err);
         out->adapterType = 0;
         err = RUVEDOD_SUCCESS;
      }
   } else {
      out->createType = createType;
      out->adapterType = adapterType;
   }
   // Only the pointer is stored, so the crypto block must live as long as out is in use.
   out->cryptoParam = crypto;
   out->hintFile = nullptr;
   RuveDodCreateParamGetSet request = {};
   // createType is filled in before this request because the member of u that applies depends on
   // it. The capacity is the source's in both modes, and the grain is 128 whatever the source
   // uses.
   request.flags = RUVEDOD_PARAM_SET_CAPACITY | RUVEDOD_PARAM_SET_GRAIN;
   request.capacity = info->capacity;
   request.grain = 128;
   (void)RuveDodCreateParamGetOrSet(out, &request);
   switch (out->createType) {
   case RUVEDOD_CREATE_FLAT_SINGLE:
      // A flat disk modelled on the source is made on demand whatever the source's provisioning,
      // whereas the native types below map it.
      out->u.flat.allocateType =
         likeSource ? static_cast<uint32_t>(RUVEDOD_ALLOC_ON_DEMAND) : allocType;
      break;
   case RUVEDOD_CREATE_NATIVE_FLAT:
   case RUVEDOD_CREATE_NATIVE_DELTA:
   case RUVEDOD_CREATE_NATIVE_DEVICE_MAP:
   case RUVEDOD_CREATE_NATIVE_DEVICE_PASSTHROUGH:
   case RUVEDOD_CREATE_NATIVE_RAW_DEVICE:
   case RUVEDOD_CREATE_NATIVE_SPACE_SPARSE:
      out->u.native.allocType =
         likeSource ? NativeAllocLikeSource(info, out->objExtParams) : allocType;
      break;
   // These are refused even when the type was taken from the source, so a legacy source gets past
   // this switch only in mode 2 with another create type.
   case RUVEDOD_CREATE_NATIVE_LEGACY_FLAT:
   case RUVEDOD_CREATE_NATIVE_LEGACY_DELTA:
   case 15:
      Log(CLONE_LOG_PREFIX "Unsupported legacy type while creating clone createParam.\n");
      err = RUVEDOD_INVAL;
      break;
   case RUVEDOD_CREATE_TRANSPORT_PLUGIN:
      Log(CLONE_LOG_PREFIX "Unsupported plugin create type while creating clone createParam.\n");
      err = RUVEDOD_INVAL;
      break;
   default:
      break;
   }
   // After a failure out holds no name to free; after success it holds its own copy.
   out->fileName = err == RUVEDOD_SUCCESS ? Mem_StrdupOrPanic(fileName) : nullptr;
   RuveDod_FreeInfo(info);
   return err;
}

// Works on two disks that already exist. The keys go over before the sidecars, and the first
// failure ends the sequence; entries written by then stay in the destination.
RuveDodError RuveDod_PostCloneRDM(const char *srcPath, const char *dstPath, void *sidecarArg1,
                                  void *sidecarArg2)
{
   static const char fn[] = "RuveDod_PostCloneRDM";
   if (srcPath == nullptr || dstPath == nullptr) {
      return RUVEDOD_INVAL;
   }
   DiskHandle src = nullptr;
   RuveDodError err = RuveDod_Open(srcPath, RUVEDOD_OPEN_NOIO, nullptr, &src);
   if (err != RUVEDOD_SUCCESS) {
      Log(CLONE_LOG_PREFIX "%s: Failed to open '%s': %s (%d)\n", fn, srcPath,
          RuveDod_Err2String(err), err);
      return err;
   }
   DiskHandle dst = nullptr;
   RuveDodInfo *dstInfo = nullptr;
   err = RuveDod_OpenWithInfo(dstPath, RUVEDOD_OPEN_NOIO, nullptr, &dst, &dstInfo);
   if (err != RUVEDOD_SUCCESS) {
      Log(CLONE_LOG_PREFIX "%s: Failed to open '%s': %s (%d)\n", fn, dstPath,
          RuveDod_Err2String(err), err);
      (void)RuveDod_Close(src);
      return err;
   }
   for (const char *key : kRdmCloneKeys) {
      char *value = nullptr;
      // The value is read only to learn whether the key is there, as the copy itself runs from
      // handle to handle. A successful read with a null value skips the key and leaves the
      // destination's entry alone: with uuid set and fcd.uuid absent, uuid is copied and the loop
      // goes on to fcd.name.
      err = RuveDodDBGet(src, key, 0, &value);
      if (err == RUVEDOD_SUCCESS && value != nullptr) {
         err = RuveDodDBCopyEntry(src, dst, key, 0, 0);
      }
      Mem_Free(value);
      if (err != RUVEDOD_SUCCESS) {
         break;
      }
   }
   if (err == RUVEDOD_SUCCESS) {
      // The first opaque argument is called as a progress function with the second as its data, so
      // it must be a RuveDodProgressFn or null.
      err = RuveDodCloneSidecarsInt(src, dst, reinterpret_cast<RuveDodProgressFn>(sidecarArg1),
                                    sidecarArg2, fn);
   }
   RuveDod_FreeInfo(dstInfo);
   (void)RuveDod_Close(dst);
   (void)RuveDod_Close(src);
   return err;
}

// No argument is used, so both disks stay as they were and the caller has to copy the data another
// way.
RuveDodError RuveDod_NativeClone(DiskHandle src, DiskHandle dst, const char *dstPath,
                                 uint32_t flags, RuveDodCryptoCreateParam *crypto,
                                 RuveDodProgressFn progressFn, void *progressData)
{
   (void)src;
   (void)dst;
   (void)dstPath;
   (void)flags;
   (void)crypto;
   (void)progressFn;
   (void)progressData;
   Log(CLONE_LOG_PREFIX "Failed to native clone on non-Hyx platform.\n");
   return RUVEDOD_UNSUPPORTEDFEATURE;
}

RuveDodError RuveDodCreateNativeClone(DiskHandle src, RuveDodCreateParam *p,
                                      CloneProgress *progress)
{
   (void)src;
   (void)p;
   (void)progress;
   Log(CLONE_LOG_PREFIX "Failed to object clone on non-Hyx platform.\n");
   return RUVEDOD_UNSUPPORTEDFEATURE;
}

namespace {

/* The parent's digest disk, which the digest of a child clone takes as its parent. */
RuveDodError CloneDigestParent(const char *fn, const char *parentPath, KeySafeUserRing *keyRing,
                               char **out)
{
   *out = nullptr;
   DiskHandle parent = nullptr;
   // Opening without I/O and read-only is enough to fetch one DDB entry.
   RuveDodError err =
      RuveDod_Open(parentPath, RUVEDOD_OPEN_NOIO | RUVEDOD_OPEN_RDONLY, keyRing, &parent);
   if (!RuveDod_IsSuccess(err)) {
      Log("RUVEDOD-LIB_CLONE   :%s: Fail to open %s file status %s %d\n", fn, parentPath,
          RuveDod_Err2String(err), err);
      return err;
   }
   char *name = nullptr;
   err = RuveDodDBGet(parent, "digestFilename", 0, &name);
   if (!RuveDod_IsSuccess(err)) {
      Log("RUVEDOD-LIB_CLONE   :%s: Fail to get digest ddb for %s file status %s %d\n", fn,
          parentPath, RuveDod_Err2String(err), err);
   } else if (name == nullptr) {
      // A child's digest needs a digest to sit on, so a parent without one is refused rather than
      // giving a digest with no parent.
      Log("RUVEDOD-LIB_CLONE   :%s: Invalid attempt to take clone of child whose parent, %s, has "
                           "no digest.\n",
          fn, parentPath);
      err = RUVEDOD_INVAL;
   } else {
      *out = name[0] == '/' ? Mem_StrdupOrPanic(name) : RuveDodPathRelativeTo(parentPath, name);
   }
   // The result is a separate string, either a copy of an absolute name or a name resolved against
   // parentPath, so the DDB value can go.
   Mem_Free(name);
   (void)RuveDod_Close(parent);
   return err;
}

} // namespace

/*
 * The clone of the source's open digest disk, made first: a digest named after the
 * destination and sized for its capacity, cloned from the source's digest disk (under the
 * parent's digest for a child clone). An encrypted destination is refused: digests stay plain.
 */
RuveDodError RuveDodCloneGrowDigest(DiskHandle src, const char *parentPath,
                                    RuveDodCreateParam *p, CloneProgress *progress,
                                    KeySafeUserRing *keyRing, uint8_t wholeDisk,
                                    uint8_t encodingFlag, uint32_t encoding, char **digestName)
{
   static const char fn[] = "RuveDodCloneGrowDigest";
   *digestName = nullptr;
   // Nothing to clone counts as success with a null *digestName, so a caller must test the name,
   // not the result, to learn whether a digest was made.
   if (!RuveDod_HasOpenDigest(src) || (p->createFlags & RUVEDOD_CREATE_FLAG_NO_DIGEST) != 0) {
      return RUVEDOD_SUCCESS;
   }
   if (p->cryptoParam != nullptr && p->cryptoParam->encrypt) {
      Log(CLONE_LOG_PREFIX "%s: Cannot encrypt digest disk.\n", fn);
      return RUVEDOD_NOTSUPPORTED;
   }
   // Stays null for an independent copy, whose digest then has no parent either.
   char *digestParent = nullptr;
   if (parentPath != nullptr) {
      const RuveDodError err = CloneDigestParent(fn, parentPath, keyRing, &digestParent);
      if (!RuveDod_IsSuccess(err)) {
         return err;
      }
   }
   RuveDodCreateParamGetSet request = {};
   request.flags = RUVEDOD_PARAM_GET_FILENAME | RUVEDOD_PARAM_GET_CAPACITY |
                   RUVEDOD_PARAM_GET_GRAIN;
   // Errors are now carried in err instead of returned, so that the releases at the end run on
   // each path.
   RuveDodError err = RuveDodCreateParamGetOrSet(p, &request);
   DiskHandle srcDigest = RuveDod_GetDigestDiskHandle(src);
   RuveDodInfo *srcInfo = nullptr;
   RuveDodInfo *digestInfo = nullptr;
   if (RuveDod_IsSuccess(err) && request.fileName == nullptr) {
      err = RUVEDOD_INVAL;
   }
   if (RuveDod_IsSuccess(err)) {
      err = RuveDodGetInfoInt(src, &srcInfo, 0, 1, nullptr);
   }
   if (RuveDod_IsSuccess(err)) {
      err = RuveDodGetInfoInt(srcDigest, &digestInfo, 0, 0, nullptr);
      if (!RuveDod_IsSuccess(err)) {
         Log(CLONE_LOG_PREFIX "%s: Failed to acquire src digest disk info: %s (%d).\n", fn,
             RuveDod_Err2String(err), err);
      }
   }
   char *name = nullptr;
   ObjLibExtParams *obj = nullptr;
   if (RuveDod_IsSuccess(err)) {
      name = RuveDodMakeExtentFileName(request.fileName, RUVEDOD_EXTENT_NO_INDEX, "digest");
      // A grown disk needs a digest for its new size, so the requested capacity comes first and 0
      // means the source's.
      const uint64_t capacity = request.capacity != 0 ? request.capacity : srcInfo->capacity;
      uint64_t digestSize = 0;
      (void)DigestLib_FileEstimateSize(static_cast<DigestHandle *>(src->digest), capacity,
                                       &digestSize);
      const ObjLibObjType srcType = digestInfo->objParams != nullptr
                                       ? static_cast<ObjLibObjType>(digestInfo->objParams->type)
                                       : -1;
      // A DREEN digest can be larger than the estimate, and the copy needs room for all of it.
      // With an estimate of 1000 sectors and a source digest of 1024, the log reports 24 * 512 =
      // 12288 bytes and digestSize becomes 1024. A source without object parameters has type -1
      // and skips this.
      if (srcType == OBJLIB_TYPE_DREEN && digestInfo->capacity > digestSize) {
         Log(CLONE_LOG_PREFIX "%s: Attemping to clone a padded Dreen digest disk, adding %I64u "
                              "bytes to destination digest disk\n",
             fn, (digestInfo->capacity - digestSize) * 512);
         digestSize = digestInfo->capacity;
      }
      const uint32_t grain = static_cast<uint32_t>(request.grain);
      Log(CLONE_LOG_PREFIX "%s: cloning digest with name='%s', grain=%u, capacity=%I64u, "
                           "digest=%I64u.\n",
          fn, name, grain, capacity, digestSize);
      err = RuveDod_CreateDigestObjExtParams(
         name, p->createFlags, p->objExtParams != nullptr ? p->objExtParams->type : -1,
         p->createType, nullptr, &obj);
      // Starting from zero leaves cryptoParam null, which keeps the digest plain. The block only
      // borrows name and obj; both are released or handed on separately.
      RuveDodCreateParam d = {};
      d.createType = p->createType;
      d.adapterType = p->adapterType;
      d.createFlags = p->createFlags;
      d.objExtParams = obj;
      RuveDodCreateParamGetSet set = {};
      // A grain of 0 means that the request gave none, so its bit is left out.
      set.flags = RUVEDOD_PARAM_SET_FILENAME | RUVEDOD_PARAM_SET_CAPACITY |
                  (grain != 0 ? RUVEDOD_PARAM_SET_GRAIN : 0);
      set.fileName = name;
      set.capacity = digestSize;
      set.grain = grain;
      if (RuveDod_IsSuccess(err)) {
         err = RuveDodCreateParamGetOrSet(&d, &set);
      }
      if (RuveDod_IsSuccess(err)) {
         // keepCapacity is 1 so that the size worked out above is used; in a grow it differs from
         // that of the source's digest.
         err = RuveDodCloneGrowInt(srcDigest, digestParent, &d, progress, keyRing, 1, wholeDisk,
                                   encodingFlag, encoding);
         if (!RuveDod_IsSuccess(err)) {
            Log(CLONE_LOG_PREFIX "%s: cloning of the digest failed: %s (%d).\n", fn,
                RuveDod_Err2String(err), err);
         }
      }
      // The clone reads this set through d, so it is freed only afterwards.
      ObjLib_FreeExtParams(&obj);
   }
   RuveDod_FreeInfo(srcInfo);
   RuveDod_FreeInfo(digestInfo);
   Mem_Free(digestParent);
   // A failed clone leaves *digestName null. On success the string passes to the caller, who frees
   // it.
   if (!RuveDod_IsSuccess(err)) {
      Mem_Free(name);
      return err;
   }
   *digestName = name;
   return RUVEDOD_SUCCESS;
}

} // extern "C"
