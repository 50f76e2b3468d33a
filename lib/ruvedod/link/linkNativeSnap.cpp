/*
 * Native snapshots of a link: the child descriptor and its keys around an extent type's
 * native snapshot slots. No extent type of this system fills those slots and no extent
 * reports the object record that nested snapshots and the finalisation of a copied child
 * read, so every such snapshot refuses before anything on disk changes.
 */
#include <cstring>

#include "base/log.h"
#include "base/utilMem.h"
#include "file/file.h"
#include "misc/container/ddb.h"
#include "objlib/objLib.h"
#include "ruvedod/descriptor/descriptor.h"
#include "ruvedod/descriptor/descriptorWrite.h"
#include "ruvedod/interface/extent.h"
#include "ruvedod/link/linkCreate.h"
#include "ruvedod/interface/linkInfo.h"
#include "ruvedod/link/linkNative.h"
#include "ruvedod/base/ruveDodCreate.h"
#include "ruvedod/base/ruveDodObjType.h"

namespace {

const char kPrepareFn[] = "DiskLinkPrepareNativeSnap";
const char kSnapFn[] = "DiskLinkNativeSnap";
const int32_t kLogQueued = 1545;
const int32_t kLogSnapSteps = 1544;
const int32_t kLogUpdated = 1547;
/* Child links are opened for their descriptor only. */
const uint32_t kOpenInfo = RUVEDOD_OPEN_INFOONLY | RUVEDOD_OPEN_NOIO;

/* What a prepare made; the completion frees it. */
struct PrepareRecord {
   // Null for a prepare that completes within the call.
   DiskLinkDoneFn doneFn;
   void *doneData;
   DiskLink *link;
   // Borrowed from the caller, so with an asynchronous prepare it has to live until the completion
   // has run.
   RuveDodCreateParam *child;
   DiskLinkInfo *info;
   // Set once the child's path was found free. The completion takes a non-null value as leave to
   // remove the child's file after a failure.
   Descriptor *desc;
   char *basePath;
   // Kept in the record because an asynchronous prepare goes on using it after the call has
   // returned.
   RuveDodProgressRecord *progress;
};

/* The source's information with exactly one extent; the failures log the source lines. */
RuveDodError SourceInfo(const char *fn, DiskLink *link, DiskLinkInfo **out)
{
   RuveDodError err = DiskLinkGetInfo(link, out);
   if (!RuveDod_IsSuccess(err)) {
      Log("RUVEDOD-LINK  :%s: Failed to get info of source: %s\n", fn, RuveDod_Err2String(err));
      return err;
   }
   if ((*out)->numExtents != 1) {
      Log("RUVEDOD-LINK  :%s: Multiple extents are not supported : %d\n", fn,
          (*out)->numExtents);
      // Freed and cleared together: the prepare path stores this pointer in its record, and the
      // completion frees the record's info again.
      DiskLinkFreeInfo(*out);
      *out = nullptr;
      return RUVEDOD_INVAL;
   }
   return RUVEDOD_SUCCESS;
}

/* The child's first extent; INVAL for a child parameter without one. */
ExtentCreateParam *ChildExtent(RuveDodCreateParam *child)
{
   // DiskLinkPrepareNativeSnap and DiskLinkNativeSnap return on a null result before doing
   // anything else. The helpers behind them therefore use the extent without testing it.
   return child != nullptr && child->fileName != nullptr && child->u.custom.numExtents > 0
             ? &child->u.custom.extents[0]
             : nullptr;
}

// A child without object parameters matches no type.
bool ObjectTypeIs(const ObjLibExtParams *params, uint32_t type)
{
   return params != nullptr && params->type == type;
}

/* The child extent type's table when it offers a native snapshot (and a prepare). */
const ExtentInterface *SnapOps(const ExtentCreateParam *extent, bool prepare)
{
   // With prepare false, a table that lacks PrepareNativeSnap is still accepted; NativeSnap is
   // needed in either case.
   const ExtentInterface *ops = DiskLinkExtentOps(extent->type);
   if (ops == nullptr || ops->NativeSnap == nullptr ||
       (prepare && ops->PrepareNativeSnap == nullptr)) {
      return nullptr;
   }
   return ops;
}

/* The parent's and the child's descriptors after the extent made the snapshot. */
RuveDodError CompleteSnapshot(DiskLink *link, DiskLink *childLink, RuveDodCreateParam *child,
                              const ExtentSizeInfo &size, uint8_t swizzle)
{
   Descriptor *parentDesc = link->desc;
   Descriptor *childDesc = childLink->desc;
   // Swizzling exchanges the first extent lines of the two descriptors: a parent with line A and a
   // child with line B end up with B and A. Each descriptor file keeps its path but now names the
   // other's object.
   if (swizzle && parentDesc->numExtents > 0 && childDesc->numExtents > 0) {
      char *text = parentDesc->extents[0].text;
      parentDesc->extents[0].text = childDesc->extents[0].text;
      childDesc->extents[0].text = text;
      char *uri = DDB_Get(childDesc->ddb, "objectParentUri");
      if (uri == nullptr) {
         Log("RUVEDOD-LINK  : %s(): Temporary snapshot ('%s') does not contain parentUri.\n",
             kSnapFn, childDesc->path);
         return RUVEDOD_INVAL;
      }
      // The parent URI describes the object, not the descriptor file, so it follows the exchanged
      // line from the child to the parent.
      DDB_Set(parentDesc->ddb, "objectParentUri", "%s", uri);
      DDB_Unset(childDesc->ddb, "objectParentUri");
      Mem_Free(uri);
   }
   // The ID serves to find a prepared object again in OrdinarySnap, and a completed snapshot is no
   // longer in that state.
   DDB_Unset(childDesc->ddb, "nativeSnapPrepareID");
   // The child's descriptor may have been written by an earlier prepare, so its content ID can
   // differ from the parent's present one. The child then takes the parent's ID, also as its
   // nativeParentCID: 0x1f is stored as 0000001f.
   if (childDesc->CID != parentDesc->CID) {
      Log("RUVEDOD-LINK  :%s(): Destination CID %x is not same as source CID %x\n", kSnapFn,
          childDesc->CID, parentDesc->CID);
      childDesc->CID = parentDesc->CID;
      DDB_Set(childDesc->ddb, "nativeParentCID", "%08x", childDesc->CID);
      char *longContentID = DDB_Get(parentDesc->ddb, "longContentID");
      if (longContentID != nullptr) {
         DDB_Set(childDesc->ddb, "longContentID", "%s", longContentID);
      }
      Mem_Free(longContentID);
   }
   RuveDodError err = DiskLinkNativeUpdateCrypto(child->cryptoParam, childDesc);
   if (!RuveDod_IsSuccess(err)) {
      Log("RUVEDOD-LINK  : %s: Failed to set encryption keys for disk %s, %s.\n", kSnapFn,
          childDesc->path, RuveDod_Err2String(err));
      return err;
   }
   // The key is removed from the descriptor that holds the new object's line, which is the
   // parent's after a swizzle and the child's otherwise.
   DDB_Unset(swizzle ? parentDesc->ddb : childDesc->ddb, "nativeUnmanagedLinkedClone");
   childDesc->changed = 1;
   // The child is written before the parent. If this write fails, the parent's file on disk has
   // not been changed by this function.
   err = DescriptorWrite(childDesc, DiskLinkFirstExtent(childLink));
   if (!RuveDod_IsSuccess(err)) {
      Log("RUVEDOD-LINK  : %s(): Failed to update snap descriptor to '%s'.\n", kSnapFn,
          childDesc->path);
      return err;
   }
   Log_Level(kLogUpdated, "RUVEDOD-LINK  : %s(): Updated snapshot descriptor %s.\n", kSnapFn,
             childDesc->path);
   // Marks the parent as not to be deleted when the caller's flags ask for it. It has to be set
   // before the parent is written below.
   if ((child->createFlags & DISKLINK_SNAP_KEEP_PARENT) != 0) {
      DDB_Set(parentDesc->ddb, "deletable", "%s", "false");
   }
   // size was read by the caller before the snapshot was made, so this is the delta size as of
   // that time.
   DDB_Set(parentDesc->ddb, "nativeDeltaBytes", "%I64u", size.bytes[2]);
   parentDesc->changed = 1;
   err = DescriptorWrite(parentDesc, DiskLinkFirstExtent(link));
   if (!RuveDod_IsSuccess(err)) {
      Log("RUVEDOD-LINK  : %s(): Failed to write NATIVEDELTA to '%s'.\n", kSnapFn,
          parentDesc->path);
      return err;
   }
   Log_Level(kLogUpdated, "RUVEDOD-LINK  : %s(): Wrote NATIVEDELTA to '%s' value %I64u.\n",
             kSnapFn, parentDesc->path, size.bytes[2]);
   return RUVEDOD_SUCCESS;
}

// Opens the child for its descriptor. On failure *out is set to null, so callers can take a
// non-null pointer as a link they have to close.
RuveDodError OpenChild(const char *path, DiskLink **out)
{
   const RuveDodError err = DiskLinkOpen(path, kOpenInfo, 0, nullptr, nullptr, out);
   if (!RuveDod_IsSuccess(err)) {
      Log("RUVEDOD-LINK  : Cannot open snapfile '%s': %s (%d)\n", path, RuveDod_Err2String(err),
          err);
      *out = nullptr;
   }
   return err;
}

/* The linked clone: a new descriptor over the object that the child type's NativeClone makes. */
RuveDodError LinkedClone(DiskLink *link, const DiskLinkInfo *info, RuveDodCreateParam *child,
                         RuveDodProgressRecord *progress, DiskLink **childLink)
{
   const char *path = child->fileName;
   ExtentCreateParam *extent = ChildExtent(child);
   // A linked clone has no prepare step, so an existing file at this path is refused and not taken
   // for a prepared child as OrdinarySnap does.
   if (ObjLib_Exists(path)) {
      Log("RUVEDOD-LINK  :%s: '%s' already exists.\n", kSnapFn, path);
      return RUVEDOD_INVAL;
   }
   Log_Level(kLogSnapSteps, "RUVEDOD-LINK  : Linked clone requested, omitting prepare call.\n");
   Descriptor *desc = nullptr;
   RuveDodError err = DiskLinkCreateNativeDesc(link, info, path, child, 1, &desc);
   if (!RuveDod_IsSuccess(err)) {
      Log("RUVEDOD-LINK  : %s: Failed to create descriptor for '%s'.\n", kSnapFn, path);
      return err;
   }
   // The clone's descriptor names its own new object, so nothing is exchanged with the source.
   // DiskLinkNativeSnap likewise sets its swizzle to 0 for this path.
   extent->swizzle = 0;
   const ExtentInterface *ops = DiskLinkExtentOps(extent->type);
   err = ops != nullptr && ops->NativeClone != nullptr
            ? ops->NativeClone(DiskLinkFirstExtent(link), extent, child->createFlags, progress)
            : RUVEDOD_INVAL;
   if (!RuveDod_IsSuccess(err)) {
      Log("RUVEDOD-LINK  : Linked clone request failed for '%s': %s (%d)\n", path,
          RuveDod_Err2String(err), err);
      DescriptorFree(desc);
      return err;
   }
   DiskLinkUpdateDigestEntry(desc);
   // The descriptor is written after the object exists, so a refused clone leaves no file behind.
   // desc is not freed here after this call on either result, unlike in the prepare path, which
   // passes 0 and frees its descriptor itself.
   err = DiskLinkWriteNativeDesc(child, desc, 1);
   if (!RuveDod_IsSuccess(err)) {
      Log("RUVEDOD-LINK  : %s: Failed to write descriptor for '%s'.\n", kSnapFn, path);
      return err;
   }
   err = DiskLinkFinalizeCreate(child);
   if (!RuveDod_IsSuccess(err)) {
      Log("RUVEDOD-LINK  : %s: Failed to finalize creation of disk '%s': %s (%d)\n", kSnapFn,
          path, RuveDod_Err2String(err), err);
      return err;
   }
   // Finalizing comes before the open. The child link then goes back to DiskLinkNativeSnap, which
   // runs CompleteSnapshot on it and closes it.
   return OpenChild(path, childLink);
}

/* The ordinary snapshot: prepared now or before, then completed by the child type. */
RuveDodError OrdinarySnap(DiskLink *link, const DiskLinkInfo *info, RuveDodCreateParam *child,
                          const DiskLinkNativeSnapArgs *args, RuveDodProgressRecord *progress,
                          const char *basePath, uint8_t swizzle, DiskLink **childLink)
{
   // There are two ways through this function. A type that owns the descriptor has it made by a
   // prepare, and the file is opened before NativeSnap runs. For other types the descriptor is
   // built in memory, and written and opened after NativeSnap. A success ends with *childLink open
   // either way.
   const char *path = child->fileName;
   ExtentCreateParam *extent = ChildExtent(child);
   const ExtentInterface *ops = DiskLinkExtentOps(extent->type);
   const bool owns = ops != nullptr && ops->NativeSnapOwnsDescriptor != nullptr &&
                     ops->NativeSnapOwnsDescriptor(extent);
   // Becomes 0 when the child's file was there at the start. A prepare run below leaves it at 1,
   // and that value is what NativeSnap receives.
   uint8_t prepareNeeded = 1;
   RuveDodError err = RUVEDOD_SUCCESS;
   if (ObjLib_Exists(path)) {
      Log_Level(kLogSnapSteps, "RUVEDOD-LINK  :%s: Temporary Snap '%s' already exists.\n",
                kSnapFn, path);
      prepareNeeded = 0;
   } else if (owns) {
      Log_Level(kLogQueued, "RUVEDOD-LINK  : Prepare Snap '%s' not done yet, starting.\n", path);
      // The null completion function makes the prepare run to its end within the call, so the
      // child's file can be opened right after it.
      DiskLinkPrepareNativeSnapArgs prepare = {child, nullptr, nullptr, args->progressFn,
                                               args->progressData};
      err = DiskLinkPrepareNativeSnap(link, &prepare);
      if (!RuveDod_IsSuccess(err)) {
         Log("RUVEDOD-LINK  : %s: Native PrepareSnap failed for '%s' (%d).\n", kSnapFn,
             link->desc->path, err);
         return err;
      }
   }
   if (owns) {
      // From here a failure may leave *childLink open. The caller closes it and then removes the
      // child.
      err = OpenChild(path, childLink);
      if (!RuveDod_IsSuccess(err)) {
         return err;
      }
      // A prepare done in an earlier call left its object name in the descriptor alone, so it is
      // read back from there. After a prepare within this call the extent parameter has already
      // been through PrepareNativeSnap.
      if (!prepareNeeded) {
         char *id = DDB_Get((*childLink)->desc->ddb, "nativeSnapPrepareID");
         if (id == nullptr) {
            Log("RUVEDOD-LINK  : Cannot get prepare snap ID from '%s'\n", path);
            (void)DiskLinkClose(*childLink);
            *childLink = nullptr;
            return RUVEDOD_INVAL;
         }
         // The extent takes over the allocated ID as its object name, so id is not freed here.
         Mem_Free(extent->objectName);
         extent->objectName = id;
      }
   }
   Mem_Free(extent->basePath);
   // Set again even after a prepare, which stored a copy of its own here. The extent owns its
   // copy, apart from basePath, which the caller frees.
   extent->basePath = Mem_StrdupOrPanic(basePath);
   if (ops == nullptr || ops->NativeSnap == nullptr) {
      Log("RUVEDOD-LINK  : %s: No Native SnapExtent for '%s' (%d).\n", kSnapFn, path,
          static_cast<int32_t>(extent->type));
      return RUVEDOD_INVAL;
   }
   Descriptor *desc = nullptr;
   // An owning type already has its descriptor on disk from the prepare, so building one is left
   // to the other types.
   if (!owns) {
      err = DiskLinkCreateNativeDesc(link, info, path, child, 0, &desc);
      if (!RuveDod_IsSuccess(err)) {
         Log("RUVEDOD-LINK  : %s: Failed to create descriptor for '%s'.\n", kSnapFn, path);
         return err;
      }
      DiskLinkUpdateDigestEntry(desc);
   }
   // Set just before the call so that the extent's slot and CompleteSnapshot work with the same
   // choice.
   extent->swizzle = swizzle;
   err = ops->NativeSnap(DiskLinkFirstExtent(link), extent, child->createFlags, progress,
                         prepareNeeded);
   // The child link is already open and no descriptor was built here, so the plain result goes
   // back. On failure the caller still has the link to close.
   if (owns) {
      return err;
   }
   if (!RuveDod_IsSuccess(err)) {
      DescriptorFree(desc);
      return err;
   }
   err = DiskLinkWriteNativeDesc(child, desc, 1);
   if (!RuveDod_IsSuccess(err)) {
      Log("RUVEDOD-LINK  : %s: Failed to write descritor '%s': %s (%d).\n", kSnapFn, path,
          RuveDod_Err2String(err), err);
      return err;
   }
   return OpenChild(path, childLink);
}

} // namespace

extern "C" {

// Common end of a prepare, whether it finished at once, failed early or was queued. It stores the
// prepare ID on success, removes the child's file on failure and frees what the record owns. The
// record itself is left to the caller, which may still need its completion function.
RuveDodError DiskLinkPrepareNativeSnapCBInt(void *data, RuveDodError result)
{
   static const char fn[] = "DiskLinkPrepareNativeSnapCBInt";
   PrepareRecord *record = static_cast<PrepareRecord *>(data);
   RuveDodCreateParam *child = record->child;
   // Callers that set the skip flag get no ID in the descriptor, which then stays as the prepare
   // first wrote it.
   const bool keepId = (child->createFlags & RUVEDOD_CREATE_FLAG_SKIP_CHILD_POST) == 0;
   if (RuveDod_IsSuccess(result) && keepId && record->desc != nullptr) {
      const ExtentCreateParam *extent = ChildExtent(child);
      // The object name is known once the extent type has made the object, so the descriptor is
      // written a second time, now with the ID that OrdinarySnap reads back.
      DDB_Set(record->desc->ddb, "nativeSnapPrepareID", "%s",
              extent->objectName != nullptr ? extent->objectName : "");
      result = DiskLinkWriteNativeDesc(child, record->desc, 0);
      if (!RuveDod_IsSuccess(result)) {
         Log("RUVEDOD-LINK  : %s: Failed to create native snap of '%s' (%d).\n", fn,
             record->link->desc->path, result);
      }
   }
   // Tested again because the second write may have turned a success into a failure.
   if (!RuveDod_IsSuccess(result)) {
      Log("RUVEDOD-LINK  : %s: NativeSnap failed: %s\n", fn, RuveDod_Err2String(result));
      // When the child's file already existed, the prepare stopped before making a descriptor.
      // desc is then null, and the file, which belongs to someone else, stays.
      if (record->desc != nullptr) {
         (void)File_RemoveIfPresent(child->fileName);
      }
   } else {
      Log("RUVEDOD-LINK  : %s: Native snap %s created successfully.\n", fn, child->fileName);
   }
   DiskLinkFreeInfo(record->info);
   DescriptorFree(record->desc);
   Mem_Free(record->basePath);
   Mem_Free(record->progress);
   // The fields are cleared after the frees, so the record holds no dangling pointers while the
   // caller still has it.
   record->info = nullptr;
   record->desc = nullptr;
   record->basePath = nullptr;
   record->progress = nullptr;
   return result;
}

// Completion of a queued prepare, called with the record that DiskLinkPrepareNativeSnap handed
// over. The caller's function hears the final result, including a failed write of the ID. The
// record is freed last, because the function and its data are read from it.
void DiskLinkPrepareNativeSnapCB(void *data, RuveDodError result)
{
   PrepareRecord *record = static_cast<PrepareRecord *>(data);
   result = DiskLinkPrepareNativeSnapCBInt(record, result);
   if (record->doneFn != nullptr) {
      record->doneFn(record->doneData, result);
   }
   Mem_Free(record);
}

// First half of a snapshot: it writes the child's descriptor and has the extent type make the
// object, which DiskLinkNativeSnap later completes. arg is a DiskLinkPrepareNativeSnapArgs. With a
// doneFn the work may be queued, and the result is then RUVEDOD_ASYNC. Otherwise the returned
// value is final and doneFn is not called.
RuveDodError DiskLinkPrepareNativeSnap(DiskLink *link, void *arg)
{
   const auto *args = static_cast<const DiskLinkPrepareNativeSnapArgs *>(arg);
   RuveDodCreateParam *child = args->child;
   ExtentCreateParam *extent = ChildExtent(child);
   if (extent == nullptr) {
      return RUVEDOD_INVAL;
   }
   PrepareRecord *record = static_cast<PrepareRecord *>(Mem_CallocOrPanic(1, sizeof *record));
   *record = {args->doneFn, args->doneData, link, child, nullptr, nullptr, nullptr, nullptr};
   RuveDodError err = SourceInfo(kPrepareFn, link, &record->info);
   // This has to come before record->desc is made, since the completion removes the child's file
   // once a descriptor exists.
   if (RuveDod_IsSuccess(err) && ObjLib_Exists(child->fileName)) {
      Log("RUVEDOD-LINK  : File '%s' already exists.\n", child->fileName);
      err = RUVEDOD_FILEEXISTS;
   }
   if (RuveDod_IsSuccess(err)) {
      err = DiskLinkCreateNativeDesc(link, record->info, child->fileName, child, 0,
                                     &record->desc);
      if (!RuveDod_IsSuccess(err)) {
         Log("RUVEDOD-LINK  :%s: Failed to clone descriptor: %s\n", kPrepareFn,
             RuveDod_Err2String(err));
      }
   }
   if (RuveDod_IsSuccess(err)) {
      DiskLinkUpdateDigestEntry(record->desc);
      record->progress =
         DiskLinkNewProgress(DiskLinkFirstSectors(record->info), args->progressFn,
                             args->progressData);
      err = DiskLinkGetBasePath(child->fileName, &record->basePath);
   }
   const ExtentInterface *ops = nullptr;
   if (RuveDod_IsSuccess(err)) {
      Mem_Free(extent->basePath);
      // The extent gets a copy of its own, because the completion frees the record's base path
      // while the extent parameter lives on with the caller.
      extent->basePath = Mem_StrdupOrPanic(record->basePath);
      // Borrowed from child, not copied.
      extent->descriptorPath = child->fileName;
      extent->length = DiskLinkFirstSectors(record->info);
      // The slots are tested before the descriptor is written, so an unsupported type is refused
      // without a file being made.
      ops = SnapOps(extent, true);
      if (ops == nullptr) {
         Log("RUVEDOD-LINK  : %s: No Native SnapExtent for '%s' (%d).\n", kPrepareFn,
             child->fileName, static_cast<int32_t>(extent->type));
         err = RUVEDOD_INVAL;
      }
   }
   if (RuveDod_IsSuccess(err)) {
      // This first write has no prepare ID yet; the completion adds it after the object has been
      // made.
      err = DiskLinkWriteNativeDesc(child, record->desc, 0);
      if (!RuveDod_IsSuccess(err)) {
         Log("RUVEDOD-LINK  : %s: Failed to write descritor '%s': %s (%d).\n", kPrepareFn,
             child->fileName, RuveDod_Err2String(err), err);
      }
   }
   if (RuveDod_IsSuccess(err)) {
      const bool async = args->doneFn != nullptr;
      // The callback and its record are passed together or not at all. Without them the extent
      // type has nothing to report to later and the result must come from the call.
      err = ops->PrepareNativeSnap(DiskLinkFirstExtent(link), extent, child->createFlags,
                                   async ? DiskLinkPrepareNativeSnapCB : nullptr,
                                   async ? record : nullptr, record->progress);
      // A queued request owns the record from here, and the callback may already have freed it, so
      // nothing in it may be touched after this point.
      if (err == RUVEDOD_ASYNC) {
         Log_Level(kLogQueued, "RUVEDOD-LINK  : %s: Prepare snap for queued :%s.\n", kPrepareFn,
                   RuveDod_Err2String(err));
         return err;
      }
   }
   // Early failures come through here as well, so the record's parts are freed in one place
   // whichever step went wrong.
   err = DiskLinkPrepareNativeSnapCBInt(record, err);
   Mem_Free(record);
   return err;
}

// Takes a native snapshot of a one-extent link, or a linked clone when the flags ask for it. It
// picks one of four ways: resume, nested, linked clone or ordinary. Those that yield an open child
// link go on to CompleteSnapshot, which brings both descriptors up to date. arg is a
// DiskLinkNativeSnapArgs.
RuveDodError DiskLinkNativeSnap(DiskLink *link, void *arg)
{
   const auto *args = static_cast<const DiskLinkNativeSnapArgs *>(arg);
   RuveDodCreateParam *child = args->child;
   ExtentCreateParam *extent = ChildExtent(child);
   if (extent == nullptr) {
      return RUVEDOD_INVAL;
   }
   const uint32_t flags = child->createFlags;
   const bool linkedClone = (flags & DISKLINK_SNAP_LINKED_CLONE) != 0;
   uint8_t swizzle = 1;
   // Exchanging the descriptor lines is the default. The flag that turns it off is not looked at
   // for a linked clone, which has swizzle set to 0 further down.
   if ((flags & DISKLINK_SNAP_NO_SWIZZLE) != 0 && !linkedClone) {
      Log("RUVEDOD-LINK  :%s: Caller requests to not swizzle descriptors\n", kSnapFn);
      swizzle = 0;
   }
   if (ObjectTypeIs(child->objExtParams, OBJLIB_TYPE_PMEM)) {
      swizzle = 0;
   }
   DiskLinkInfo *info = nullptr;
   RuveDodError err = SourceInfo(kSnapFn, link, &info);
   if (!RuveDod_IsSuccess(err)) {
      return err;
   }
   ExtentSizeInfo size = {};
   char *basePath = nullptr;
   RuveDodProgressRecord *progress = nullptr;
   // Read before the snapshot is made, because CompleteSnapshot records the parent's delta size
   // from it.
   err = DiskLinkGetSizeInfo(link, &size);
   if (!RuveDod_IsSuccess(err)) {
      Log("RUVEDOD-LINK  : %s: Failed to get size info of '%s'.\n", kSnapFn, link->desc->path);
   } else {
      err = DiskLinkGetBasePath(child->fileName, &basePath);
      if (!RuveDod_IsSuccess(err)) {
         Log("RUVEDOD-LINK  : %s: Failed to get base path: %s (%d)\n", kSnapFn,
             RuveDod_Err2String(err), err);
      }
   }
   if (RuveDod_IsSuccess(err)) {
      progress =
         DiskLinkNewProgress(DiskLinkFirstSectors(info), args->progressFn, args->progressData);
   }
   // Both keys are read whatever err says, and both strings are freed at the end. A parent URI
   // means that the link's object is itself a snapshot, unless the link is marked as a native
   // linked clone.
   char *objectParentUri = DDB_Get(link->desc->ddb, "objectParentUri");
   char *linkedParent = DDB_Get(link->desc->ddb, "isNativeLinkedClone");
   DiskLink *childLink = nullptr;
   bool nestedDone = false;
   if (RuveDod_IsSuccess(err) && objectParentUri != nullptr && !linkedClone &&
       linkedParent == nullptr) {
      // A failed resume is not kept in err. The nested flags are tried next, and without them the
      // request is refused as a snapshot of a snapshot.
      if ((flags & DISKLINK_SNAP_RESUME) != 0 &&
          RuveDod_IsSuccess(DiskLinkResumeNativeSnap(objectParentUri, child, link, info, progress,
                                                     &childLink))) {
         /* Resumed: the child link goes on to the descriptor updates. */
      } else if ((flags & (DISKLINK_SNAP_NESTED | DISKLINK_SNAP_NESTED_CLONE)) != 0) {
         Mem_Free(extent->basePath);
         extent->basePath = Mem_StrdupOrPanic(basePath);
         // With both nested flags set, the clone flag decides, since it alone is passed on.
         err = DiskLinkNestedNativeSnap(objectParentUri, child, link, info,
                                        (flags & DISKLINK_SNAP_NESTED_CLONE) != 0, progress);
         if (!RuveDod_IsSuccess(err)) {
            Log("RUVEDOD-LINK  : Nested snapshot failed: %s (%d)\n", RuveDod_Err2String(err),
                err);
         }
         // Set on failure too: a nested request produces no child link, so the ordinary creation
         // below must be skipped either way.
         nestedDone = true;
      } else {
         const char *file = info->extentInfo[0]->fileName;
         Log("RUVEDOD-LINK  :%s: Attempting to take a snapshot of '%s' which is already a "
             "snapshot of '%s'\n",
             kSnapFn, file != nullptr ? file : "", objectParentUri);
         err = RUVEDOD_INVAL;
      }
   }
   bool made = false;
   // A resumed snapshot already has its child link and goes straight to CompleteSnapshot.
   if (RuveDod_IsSuccess(err) && !nestedDone && childLink == nullptr) {
      // Reached with a nested flag when the link is not itself a snapshot. The object backend is
      // then told the paths of both descriptors before the snapshot is made.
      if (!linkedClone && (flags & (DISKLINK_SNAP_NESTED | DISKLINK_SNAP_NESTED_CLONE)) != 0 &&
          swizzle && ObjectTypeIs(child->objExtParams, OBJLIB_TYPE_DREEN)) {
         DDB *params = child->objExtParams->backendParams;
         if (params != nullptr) {
            DDB_Set(params, "dreen.ParentDescriptor", "%s", link->desc->path);
            DDB_Set(params, "dreen.Descriptor", "%s", child->fileName);
         }
      }
      if (linkedClone) {
         // Cleared here because the value is used again below, by CompleteSnapshot and by the
         // removal of the object.
         swizzle = 0;
         err = LinkedClone(link, info, child, progress, &childLink);
      } else {
         err = OrdinarySnap(link, info, child, args, progress, basePath, swizzle, &childLink);
      }
      // On failure, a named object or an open child link means there is something to take away
      // again.
      made = !RuveDod_IsSuccess(err) && (extent->objectName != nullptr || childLink != nullptr);
   }
   if (childLink != nullptr) {
      // A child link can be open although the snapshot failed, as with a type that owns its
      // descriptor; it is then just closed.
      if (RuveDod_IsSuccess(err)) {
         err = CompleteSnapshot(link, childLink, child, size, swizzle);
      } else {
         Log("RUVEDOD-LINK  : Cannot finalize snapshot request for '%s': %s (%d)\n",
             child->fileName, RuveDod_Err2String(err), err);
      }
      (void)DiskLinkClose(childLink);
      // Worked out again because CompleteSnapshot can fail after a successful snapshot, and the
      // child has to be removed then as well.
      made = !RuveDod_IsSuccess(err);
   }
   if (made) {
      (void)File_RemoveIfPresent(child->fileName);
      // basePath is still needed for this unlink, so it is freed after the cleanup.
      if (extent->objectName != nullptr) {
         (void)ObjLib_Unlink(extent->objectName, swizzle ? 64 : 0, basePath);
      }
   }
   // A nested snapshot that worked logs nothing here.
   if (!nestedDone || !RuveDod_IsSuccess(err)) {
      if (!RuveDod_IsSuccess(err)) {
         Log("RUVEDOD-LINK  : %s: Failed to create native snapshot of '%s' (%d).\n", kSnapFn,
             link->desc->path, err);
      } else {
         Log("RUVEDOD-LINK  : %s: Native snapshot %s created successfully.\n", kSnapFn,
             child->fileName);
      }
   }
   Mem_Free(linkedParent);
   Mem_Free(objectParentUri);
   Mem_Free(progress);
   Mem_Free(basePath);
   DiskLinkFreeInfo(info);
   return err;
}

// Refuses each request. *childLink is cleared so that DiskLinkNativeSnap, which ignores the error
// code itself, does not take a stale pointer for a resumed child and goes on to its nested test.
RuveDodError DiskLinkResumeNativeSnap(const char *objectParentUri, RuveDodCreateParam *child,
                                      DiskLink *link, const DiskLinkInfo *info,
                                      RuveDodProgressRecord *progress, DiskLink **childLink)
{
   (void)objectParentUri;
   (void)link;
   (void)info;
   (void)progress;
   *childLink = nullptr;
   Log("RUVEDOD-LINK  : %s: No object record to resume '%s' from.\n", "DiskLinkResumeNativeSnap",
       child->fileName);
   return RUVEDOD_NOTSUPPORTED;
}

// Refuses each request and changes nothing. Unlike a failed resume, this result is kept by
// DiskLinkNativeSnap and becomes the outcome of the whole snapshot.
RuveDodError DiskLinkNestedNativeSnap(const char *objectParentUri, RuveDodCreateParam *child,
                                      DiskLink *link, const DiskLinkInfo *info,
                                      uint8_t linkedClone, RuveDodProgressRecord *progress)
{
   (void)child;
   (void)link;
   (void)info;
   (void)linkedClone;
   (void)progress;
   Log("RUVEDOD-LINK  :%s: No object record to snapshot object %s.\n", "DiskLinkNestedNativeSnap",
       objectParentUri);
   return RUVEDOD_NOTSUPPORTED;
}

// A link without a nativeCopyPrepareID key has nothing to finalize, and the success of the lookup
// is returned. A link that has the key is refused, and the key stays in place.
RuveDodError DiskLinkFinalizeCopiedChild(DiskLink *link, void *arg)
{
   (void)arg;
   char *prepareID = nullptr;
   RuveDodError err = DiskLinkDBGet(link, "nativeCopyPrepareID", &prepareID);
   // One test covers two cases: a failed lookup passes its error on, and an absent key passes on
   // the success.
   if (!RuveDod_IsSuccess(err) || prepareID == nullptr) {
      return err;
   }
   Log("RUVEDOD-LINK  :%s: No object record to finalize object %s of '%s'.\n",
       "DiskLinkFinalizeCopiedChild", prepareID, link->desc->path);
   Mem_Free(prepareID);
   return RUVEDOD_NOTSUPPORTED;
}

} // extern "C"
