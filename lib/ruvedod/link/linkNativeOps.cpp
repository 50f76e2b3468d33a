/*
 * The native clone, revert and copy of a link: the checks, the descriptor and the native
 * parent keys around an extent type's native slots. No extent type of this system fills
 * those slots, so each operation refuses before it touches a file unless a type does.
 */
#include <cstdio>
#include <cstring>

#include "base/log.h"
#include "base/utilMem.h"
#include "crypto/cryptoKeyedData.h"
#include "file/file.h"
#include "misc/container/ddb.h"
#include "objlib/objLib.h"
#include "ruvedod/plugins/ruveDodPath.h"
#include "ruvedod/descriptor/descriptor.h"
#include "ruvedod/descriptor/descriptorWrite.h"
#include "ruvedod/interface/extent.h"
#include "ruvedod/link/linkCreate.h"
#include "ruvedod/interface/linkInfo.h"
#include "ruvedod/link/linkNative.h"
#include "ruvedod/base/ruveDodCreate.h"
#include "ruvedod/base/ruveDodKeyCache.h"
#include "ruvedod/base/ruveDodRelativeName.h"

namespace {

/* INVAL with the multiple-extents line unless the information has exactly one extent. */
RuveDodError OneExtent(const char *fn, const DiskLinkInfo *info)
{
   // Zero extents fail as well, so a caller that gets success may read extentInfo[0] without a
   // further test.
   if (info->numExtents != 1) {
      Log("RUVEDOD-LINK  :%s: Multiple extents are not supported : %d\n", fn, info->numExtents);
      return RUVEDOD_INVAL;
   }
   return RUVEDOD_SUCCESS;
}

/*
 * The destination's data key when it is encrypted: the cached key of a given id, or a new
 * one that the key cache keeps under a new id, so that the descriptor seals it.
 */
RuveDodError DestinationKey(RuveDodCryptoCreateParam *crypto)
{
   // Without a crypto parameter, or with encryption off, no key is needed and that is a success.
   if (crypto == nullptr || !crypto->encrypt) {
      return RUVEDOD_SUCCESS;
   }
   if (crypto->keyId != 0) {
      // An ID without a key cache gives the same RUVEDOD_NEEDKEY as an ID the cache does not know.
      CryptoKeyedData *key = crypto->keyCache != nullptr
                                ? RuveDodKeyCacheLookup(crypto->keyCache, crypto->keyId)
                                : nullptr;
      if (key == nullptr) {
         return RUVEDOD_NEEDKEY;
      }
      // The lookup serves just to show that the key is there. Its reference is given back at once,
      // and CloneDescriptor takes its own when it writes the descriptor.
      CryptoKeyedData_Release(key);
      return RUVEDOD_SUCCESS;
   }
   return DiskLinkNewCryptoKey(crypto);
}

/* Steps of NativeClone after the extent clone made the new object; a failure unlinks it. */
RuveDodError CloneDescriptor(RuveDodCreateParam *dst, ExtentCreateParam *extent)
{
   // The log lines carry the name of the public operation, not of this helper.
   static const char fn[] = "DiskLinkNativeClone";
   RuveDodError err = DestinationKey(dst->cryptoParam);
   if (!RuveDod_IsSuccess(err)) {
      Log("RUVEDOD-LINK  : %s: Failed to create cipher context, %s.\n", fn,
          RuveDod_Err2String(err));
      return err;
   }
   RuveDodCryptoCreateParam *crypto = dst->cryptoParam;
   // This lookup has to follow DestinationKey, which may have made a new key and put it in the
   // cache. The reference is held for DescriptorCreate and released right after it.
   CryptoKeyedData *dataKey = crypto != nullptr && crypto->encrypt
                                 ? RuveDodKeyCacheLookup(crypto->keyCache, crypto->keyId)
                                 : nullptr;
   // Records whether DescriptorCreate got as far as making the file, so the cleanup below does not
   // delete a file that this call did not make.
   bool created = false;
   err = DescriptorCreate(dst, crypto, dataKey, nullptr,
                          crypto != nullptr ? crypto->keyRing : nullptr, false, &created);
   if (dataKey != nullptr) {
      CryptoKeyedData_Release(dataKey);
   }
   if (!RuveDod_IsSuccess(err)) {
      Log("RUVEDOD-LINK  :%s :Clone failed to write descriptor: %s\n", fn,
          RuveDod_Err2String(err));
   } else {
      // Finalizing is part of the creation: when it fails, the new object and the descriptor just
      // written are both removed.
      err = DiskLinkFinalizeCreate(dst);
      if (!RuveDod_IsSuccess(err)) {
         Log("RUVEDOD-LINK  :%s: Failed to finalize creation of cloned disk: %s (%d)\n", fn,
             RuveDod_Err2String(err), err);
      }
   }
   if (!RuveDod_IsSuccess(err)) {
      // The object is known by the name that the extent clone left in objectName.
      // DiskLinkNativeClone frees that name after this function returns, so the unlink has to
      // happen here.
      if (extent->objectName != nullptr) {
         (void)ObjLib_Unlink(extent->objectName, 0, extent->basePath);
      }
      if (created) {
         (void)File_Remove(dst->fileName);
      }
   }
   return err;
}

} // namespace

extern "C" {

// Looks up the operations table of an extent type and gives null for a type without one. A table
// may still lack a given slot, so callers test the table first and the slot second.
const ExtentInterface *DiskLinkExtentOps(uint32_t type)
{
   return ExtentTypeHasOps(type) ? ExtentTypeToOps(type) : nullptr;
}

// The size used for progress totals and for the length of a new extent. A link without extents
// counts as 0 sectors.
uint64_t DiskLinkFirstSectors(const DiskLinkInfo *info)
{
   return info->numExtents > 0 ? info->extentInfo[0]->numSectors : 0;
}

// Clones a one-extent link into a new object and writes a descriptor over it. The checks run
// first, then the slot of the destination's extent type makes the object, and CloneDescriptor does
// the rest. arg is a DiskLinkNativeCloneArgs, whose destination is changed along the way: base
// path, length and object name of its first extent.
RuveDodError DiskLinkNativeClone(DiskLink *link, void *arg)
{
   static const char fn[] = "DiskLinkNativeClone";
   const auto *args = static_cast<const DiskLinkNativeCloneArgs *>(arg);
   RuveDodCreateParam *dst = args->destination;
   DiskLinkInfo *info = nullptr;
   RuveDodError err = DiskLinkGetInfo(link, &info);
   if (!RuveDod_IsSuccess(err)) {
      Log("RUVEDOD-LINK  :%s: Failed to get info of source: %s\n", fn, RuveDod_Err2String(err));
      return err;
   }
   // The missing name is caught first because the existence check needs one. The source's extent
   // count is looked at last.
   if (dst->fileName == nullptr || dst->u.custom.numExtents < 1) {
      err = RUVEDOD_INVAL;
   } else if (ObjLib_Exists(dst->fileName)) {
      Log("RUVEDOD-LINK  : File '%s' already exists.\n", dst->fileName);
      err = RUVEDOD_FILEEXISTS;
   } else {
      err = OneExtent(fn, info);
   }
   RuveDodProgressRecord *progress = nullptr;
   // A null extent goes together with the INVAL set above for a destination without extents, so
   // the success branches below may use extent without testing it.
   ExtentCreateParam *extent = dst->u.custom.numExtents > 0 ? &dst->u.custom.extents[0] : nullptr;
   if (RuveDod_IsSuccess(err)) {
      progress =
         DiskLinkNewProgress(DiskLinkFirstSectors(info), args->progressFn, args->progressData);
      // The extent owns its base path, so one left from earlier use is freed before the new one is
      // stored, and the pointer is cleared in case the lookup fails.
      Mem_Free(extent->basePath);
      extent->basePath = nullptr;
      err = DiskLinkGetBasePath(dst->fileName, &extent->basePath);
      extent->length = DiskLinkFirstSectors(info);
   }
   const ExtentInterface *ops = extent != nullptr ? DiskLinkExtentOps(extent->type) : nullptr;
   // The table is chosen by the destination's extent type, not the source's. Both the table and
   // its slot are tested before the call, so an unsupported type ends here with nothing made.
   if (RuveDod_IsSuccess(err) && (ops == nullptr || ops->NativeClone == nullptr)) {
      Log("RUVEDOD-LINK  : %s: Object Cloning not supported for '%s'.\n", fn, dst->fileName);
      err = RUVEDOD_INVAL;
   }
   if (RuveDod_IsSuccess(err)) {
      err = ops->NativeClone(DiskLinkFirstExtent(link), extent, dst->createFlags, progress);
      if (!RuveDod_IsSuccess(err)) {
         Log("RUVEDOD-LINK  ::Clone failed : %s\n", RuveDod_Err2String(err));
      } else {
         err = CloneDescriptor(dst, extent);
      }
   }
   if (extent != nullptr) {
      // The object name is dropped on success as well as on failure; a caller cannot read it from
      // the parameter afterwards.
      Mem_Free(extent->objectName);
      extent->objectName = nullptr;
   }
   Mem_Free(progress);
   DiskLinkFreeInfo(info);
   return err;
}

// Takes the link's data back to that of target through the extent type's slot, then makes the
// link's descriptor agree. Both links must be of the normal descriptor kind and have one extent.
// arg is a DiskLinkRevertArgs.
RuveDodError DiskLinkRevert(DiskLink *link, DiskLink *target, void *arg)
{
   static const char fn[] = "DiskLinkRevert";
   const DiskLinkRevertArgs *args = static_cast<const DiskLinkRevertArgs *>(arg);
   // The two lowest flag bits exclude each other: 1 or 2 alone passes, while 3 or 7 is refused
   // because both bits are set.
   if ((args->flags & 3) == 3) {
      Log("RUVEDOD-LINK  :%s: Invalid flags passed %x\n", fn, args->flags);
      return RUVEDOD_INVAL;
   }
   // The null test on target comes first, since the last condition reads its descriptor.
   if (target == nullptr || link->desc->kind != DESCRIPTOR_KIND_NORMAL ||
       target->desc->kind != DESCRIPTOR_KIND_NORMAL) {
      Log("RUVEDOD-LINK  :%s: Invalid descriptor type given\n", fn);
      return RUVEDOD_INVAL;
   }
   DiskLinkInfo *info = nullptr;
   DiskLinkInfo *targetInfo = nullptr;
   RuveDodError err = DiskLinkGetInfo(link, &info);
   if (RuveDod_IsSuccess(err)) {
      err = DiskLinkGetInfo(target, &targetInfo);
   }
   if (!RuveDod_IsSuccess(err)) {
      Log("RUVEDOD-LINK  :%s: Failed to get info of link: %s\n", fn, RuveDod_Err2String(err));
   }
   if (RuveDod_IsSuccess(err)) {
      err = OneExtent(fn, info);
   }
   if (RuveDod_IsSuccess(err)) {
      err = OneExtent(fn, targetInfo);
   }
   RuveDodProgressRecord *progress = nullptr;
   if (RuveDod_IsSuccess(err)) {
      progress =
         DiskLinkNewProgress(DiskLinkFirstSectors(info), args->progressFn, args->progressData);
      // The slot is chosen by the type of the link being reverted. Both extents were counted
      // before, so index 0 exists.
      const uint32_t type = info->extentInfo[0]->extentType;
      const ExtentInterface *ops = DiskLinkExtentOps(type);
      if (ops == nullptr || ops->Revert == nullptr) {
         Log("RUVEDOD-LINK  :%s: Revert not supported { extent type:%d, result:%d, "
             "errMsg:'%s' }\n",
             fn, static_cast<int32_t>(type), RUVEDOD_UNSUPPORTEDDEVICE,
             RuveDod_Err2String(RUVEDOD_UNSUPPORTEDDEVICE));
         err = RUVEDOD_UNSUPPORTEDDEVICE;
      } else {
         err = ops->Revert(DiskLinkFirstExtent(link), DiskLinkFirstExtent(target), progress);
      }
   }
   // Descriptor changes follow the data, so a failed or unsupported revert leaves the keys alone.
   // A data-only revert skips both this block and the next.
   if (RuveDod_IsSuccess(err) && (args->flags & DISKLINK_REVERT_DATA_ONLY) == 0) {
      char *hint = nullptr;
      // With the take-parent flag the link gets the native parent that target has, which makes the
      // two siblings. Without it, target itself becomes the parent, named relative to the link's
      // own path.
      if ((args->flags & DISKLINK_REVERT_TAKE_NATIVE_PARENT) != 0) {
         err = DiskLinkDBGet(target, "nativeParentHint", &hint);
      } else {
         err = RuveDodRelativeFileName(link->desc->path, target->desc->path, &hint);
      }
      if (RuveDod_IsSuccess(err)) {
         // A null hint means target has no native parent; the link's old key is then removed, or
         // it would still name the former parent.
         err = hint != nullptr ? DiskLinkDBSet(link, "nativeParentHint", hint, 1)
                               : DiskLinkDBRemove(link, "nativeParentHint", 1);
      }
      Mem_Free(hint);
   }
   if (RuveDod_IsSuccess(err) && (args->flags & DISKLINK_REVERT_DATA_ONLY) == 0) {
      Descriptor *desc = link->desc;
      // The link now holds target's content and so takes its content ID. This must come before
      // nativeParentCID is set, because that value is read back from desc->CID; in the other order
      // the link's old ID would be recorded.
      desc->CID = target->desc->CID;
      char *longContentID = DDB_Get(target->desc->ddb, "longContentID");
      if (longContentID != nullptr) {
         DDB_Set(desc->ddb, "longContentID", "%s", longContentID);
      }
      Mem_Free(longContentID);
      DDB_Set(desc->ddb, "nativeParentCID", "%08x", desc->CID);
      desc->changed = 1;
      err = DescriptorWrite(desc, DiskLinkFirstExtent(link));
   }
   Mem_Free(progress);
   DiskLinkFreeInfo(targetInfo);
   DiskLinkFreeInfo(info);
   return err;
}

// Copies what changed between a native snapshot and its native parent into destination. The parent
// is not passed in: it is found through the link's own hint, opened here and closed at the end.
// arg is a DiskLinkCopyDiffsArgs.
RuveDodError DiskLinkCopyDiffs(DiskLink *link, DiskLink *destination, void *arg)
{
   static const char fn[] = "DiskLinkCopyDiffs";
   const DiskLinkCopyDiffsArgs *args = static_cast<const DiskLinkCopyDiffsArgs *>(arg);
   DiskLinkInfo *info = nullptr;
   RuveDodError err = DiskLinkGetInfo(link, &info);
   if (!RuveDod_IsSuccess(err)) {
      Log("RUVEDOD-LINK  :%s: Failed to get info of link for %s: %s (%d)\n", fn,
          link->desc->path, RuveDod_Err2String(err), err);
      return err;
   }
   // A null hint means the link is no native snapshot at all, while an empty one means that it is
   // but its parent is not named. Both give INVAL, with different log lines.
   if (info->nativeParentHint == nullptr) {
      Log("RUVEDOD-LINK  :%s: Given source object '%s' is not a native snapshot!\n", fn,
          link->desc->path);
      err = RUVEDOD_INVAL;
   } else if (info->nativeParentHint[0] == '\0') {
      Log("RUVEDOD-LINK  :%s: Unable to determine native parent!\n", fn);
      err = RUVEDOD_INVAL;
   }
   char *parentPath = nullptr;
   if (RuveDod_IsSuccess(err)) {
      // The stored hint may be relative, so it is resolved from the place of the link's
      // descriptor.
      err = RuveDod_GetParentFullPath(link->desc->path, info->nativeParentHint, &parentPath);
      if (!RuveDod_IsSuccess(err)) {
         Log("RUVEDOD-LINK  :%s: Failed to get full parent path for '%s': %s (%d)\n", fn,
             link->desc->path, RuveDod_Err2String(err), err);
      }
   }
   DiskLink *parent = nullptr;
   if (RuveDod_IsSuccess(err)) {
      err = DiskLinkOpen(parentPath, RUVEDOD_OPEN_NOIO, 0, nullptr, nullptr, &parent);
      if (!RuveDod_IsSuccess(err)) {
         Log("RUVEDOD-LINK  :%s: Cannot open parent '%s': %s (%d)\n", fn, parentPath,
             RuveDod_Err2String(err), err);
      }
   }
   DiskLinkInfo *parentInfo = nullptr;
   DiskLinkInfo *dstInfo = nullptr;
   if (RuveDod_IsSuccess(err)) {
      err = DiskLinkGetInfo(parent, &parentInfo);
      if (!RuveDod_IsSuccess(err)) {
         Log("RUVEDOD-LINK  :%s: Failed to get info of link for %s: %s (%d)\n", fn, parentPath,
             RuveDod_Err2String(err), err);
      }
   }
   if (RuveDod_IsSuccess(err)) {
      err = DiskLinkGetInfo(destination, &dstInfo);
      if (!RuveDod_IsSuccess(err)) {
         Log("RUVEDOD-LINK  :%s: Failed to get info of link for '%s': %s (%d)\n", fn,
             destination->desc->path, RuveDod_Err2String(err), err);
      }
   }
   // The test of err guards the pointers as well: after a failed open or query, parentInfo or
   // dstInfo is still null and must not reach OneExtent. After one link fails the count, the
   // others are not looked at.
   for (const DiskLinkInfo *one : {info, parentInfo, dstInfo}) {
      if (RuveDod_IsSuccess(err)) {
         err = OneExtent(fn, one);
      }
   }
   if (RuveDod_IsSuccess(err)) {
      RuveDodProgressRecord *progress =
         DiskLinkNewProgress(DiskLinkFirstSectors(info), args->progressFn, args->progressData);
      // The destination's extent type does the copying, so it is the destination's table that has
      // to offer CopyDiffs.
      const ExtentInterface *ops = DiskLinkExtentOps(dstInfo->extentInfo[0]->extentType);
      err = ops != nullptr && ops->CopyDiffs != nullptr
               ? ops->CopyDiffs(DiskLinkFirstExtent(link), DiskLinkFirstExtent(parent),
                                DiskLinkFirstExtent(destination), progress)
               : RUVEDOD_NOTSUPPORTED;
      Mem_Free(progress);
   }
   DiskLinkFreeInfo(dstInfo);
   DiskLinkFreeInfo(parentInfo);
   // The parent was opened by this function and is closed by it; link and destination stay open
   // for the caller.
   if (parent != nullptr) {
      (void)DiskLinkClose(parent);
   }
   Mem_Free(parentPath);
   DiskLinkFreeInfo(info);
   return err;
}

} // extern "C"
