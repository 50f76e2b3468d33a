/*
 * The native snapshot child: one made by the storage that holds the parent. A parent in an
 * object store is snapped through the chain's NativeSnap (or only prepared); a parent that is
 * a plain file would need a linked clone, which this platform's storage does not make.
 */
#include "base/log.h"
#include "base/utilMem.h"
#include "misc/container/ddb.h"
#include "objlib/objLib.h"
#include "objlib/objLibRegistry.h"
#include "ruvedod/link/chain.h"
#include "ruvedod/interface/extent.h"
#include "ruvedod/interface/linkInfo.h"
#include "ruvedod/link/linkNative.h"
#include "ruvedod/tracking/ruveDodBlockTrack.h"
#include "ruvedod/ops/ruveDodChild.h"
#include "ruvedod/ops/ruveDodClone.h"
#include "ruvedod/base/ruveDodCreate.h"
#include "ruvedod/ops/ruveDodCreateBuild.h"
#include "ruvedod/ops/ruveDodInfo.h"
#include "ruvedod/ops/ruveDodInt.h"
#include "ruvedod/base/ruveDodKeyCache.h"
#include "ruvedod/ops/ruveDodMisc.h"

// Makes a snapshot child by asking the storage for it, then finishes the child's metadata.
// RuveDodPrepareOrCreateChildNativeSnap reads the parent's info and sends a parent in an object
// store to SnapInStore, while a plain-file parent goes to RuveDod_NativeClone. SnapInStore checks
// the parent, lets the block tracker act, has SnapBlock build the parameter block and hands that
// to the parent's chain. A created child then goes through RuveDodPostCreateChildNative unless the
// caller asked to skip it, and is unlinked when that step fails. A prepare that turns asynchronous
// ends in PrepareDone, which owns the block from then on.
#define CREATE_LOG_PREFIX "RUVEDOD-LIB_CREATE   : "

namespace {

const char kSnapFn[] = "RuveDodPrepareOrCreateChildNativeSnap";
const char kZeroUuid[] = "00 00 00 00 00 00 00 00-00 00 00 00 00 00 00 00";

/* A prepared snapshot's block and the caller's completion, freed when the prepare ends. */
struct PrepareContext {
   RuveDodCreateParam *block;
   RuveDodChildPrepareDoneFn completion;
   void *completionData;
};

// Meant for a prepare that returned RUVEDOD_ASYNC. On another return SnapInStore frees the block
// and the context itself, so a chain that also called this would free both twice.
void PrepareDone(void *data, RuveDodError result)
{
   PrepareContext *context = static_cast<PrepareContext *>(data);
   RuveDodFreeCustomForm(context->block);
   // The block is already gone when the caller hears of the end, so the completion must not reach
   // for it. The context goes last because the completion and its data are read from it.
   if (context->completion != nullptr) {
      context->completion(context->completionData, 0, result);
   }
   Mem_Free(context);
}

/*
 * The block the storage snaps with: the parent's type and object parameters, one native
 * extent named for the child when the store needs a namespace file.
 */
RuveDodError SnapBlock(const RuveDodInfo *parentInfo, const RuveDodCreateParam *param,
                       RuveDodCreateParam **out)
{
   const uint32_t type = param->createType;
   const ObjLibObjType objType = static_cast<ObjLibObjType>(parentInfo->objParams->type);
   RuveDodCreateParam *block = RuveDodNewCustomForm(param, 1, 0, 0, true);
   // The descriptor takes the parent's create type, while the namespace file name and a
   // first-class child's object parameters are made from param's own type.
   block->u.custom.descriptorCreateType = parentInfo->createType;
   ObjLib_FreeExtParams(&block->objExtParams);
   ObjLib_CopyExtParams(parentInfo->objParams, &block->objExtParams);
   ExtentCreateParam *extent = &block->u.custom.extents[0];
   extent->type = EXTENT_TYPE_KRAVO;
   extent->perm = RUVEDOD_EXTENT_PERM_RW;
   extent->create = 1;
   extent->allocate = param->u.native.allocType;
   extent->hintFile = Mem_StrdupOrPanic(param->hintFile);
   if (ObjLib_IsCapabilitySupported(objType, "namespaceFileNeeded")) {
      extent->backingFile = RuveDodMakeNativeExtentFileName(param->fileName, type);
      if (extent->backingFile == nullptr) {
         /* A type without a native name cannot be given a namespace file. */
         Log(CREATE_LOG_PREFIX "Unsupported disk type %d.\n", static_cast<int32_t>(type));
         RuveDodFreeCustomForm(block);
         return RUVEDOD_INVAL;
      }
   }
   RuveDodError err = RUVEDOD_SUCCESS;
   // A first-class child gets object parameters made for its own file name and type, with the
   // policy from param if param has object parameters; other children get a plain copy of the
   // parent's. In both cases param's flag then replaces the one in the result, provided both sides
   // have object parameters.
   if ((param->createFlags & RUVEDOD_CREATE_FLAG_FIRST_CLASS) != 0) {
      err = RuveDodCloneObjExtParams(
         parentInfo, parentInfo->linkNames[0], param->fileName, type, 0,
         param->objExtParams != nullptr ? param->objExtParams->policy : nullptr,
         param->createFlags, &extent->objExtParams);
   } else if (ObjLib_CopyExtParams(parentInfo->objParams, &extent->objExtParams) !=
              OBJLIB_SUCCESS) {
      err = RUVEDOD_OBJLIB;
   }
   if (RuveDod_IsSuccess(err) && extent->objExtParams != nullptr && param->objExtParams != nullptr) {
      extent->objExtParams->flag = param->objExtParams->flag;
   }
   // On failure the block is freed here and out is left untouched, so the caller has nothing to
   // free. After success the block belongs to the caller.
   if (!RuveDod_IsSuccess(err)) {
      RuveDodFreeCustomForm(block);
      return err;
   }
   *out = block;
   return RUVEDOD_SUCCESS;
}

/* A parent in an object store: a native base disk of type 11, snapped (or prepared). */
RuveDodError SnapInStore(DiskHandle parent, RuveDodCreateParam *param,
                         const RuveDodInfo *parentInfo, RuveDodChildPrepareDoneFn completion,
                         void *completionData, uint8_t prepareOnly)
{
   // Either a parent content ID or a parent file name hint is enough to show that the disk is
   // itself a child, and such a parent is refused before anything is allocated.
   if (parentInfo->parentContentID != RUVEDOD_NO_PARENT_CID ||
       parentInfo->parentFileNameHint != nullptr) {
      Log(CREATE_LOG_PREFIX "Cannot natively snap non-native snapshot.\n");
      return RUVEDOD_INVAL;
   }
   if (parentInfo->createType != RUVEDOD_CREATE_NATIVE_FLAT) {
      Log(CREATE_LOG_PREFIX "Unsupported disk type %d.\n",
          static_cast<int32_t>(parentInfo->createType));
      return RUVEDOD_INVAL;
   }
   RuveDodError err = RuveDodBlockTrackPreChildCreate(parent, param);
   if (!RuveDod_IsSuccess(err)) {
      Log(CREATE_LOG_PREFIX "%s: Block Tracker pre-child creation failed: %s\n", kSnapFn,
          RuveDod_Err2String(err));
      return err;
   }
   RuveDodCreateParam *block = nullptr;
   err = SnapBlock(parentInfo, param, &block);
   if (!RuveDod_IsSuccess(err)) {
      return err;
   }
   DiskChain *chain = parent->chain;
   if (!prepareOnly) {
      DiskLinkNativeSnapArgs snap = {block, nullptr, nullptr};
      err = chain->ops->NativeSnap != nullptr ? chain->ops->NativeSnap(chain, &snap)
                                              : RUVEDOD_NOTSUPPORTED;
      RuveDodFreeCustomForm(block);
      return err;
   }
   PrepareContext *context =
      static_cast<PrepareContext *>(Mem_CallocOrPanic(1, sizeof(PrepareContext)));
   *context = {block, completion, completionData};
   // The request sits on the stack and lasts just for the call, while block and context are on the
   // heap and stay until PrepareDone.
   DiskLinkPrepareNativeSnapArgs request = {block, PrepareDone, context, nullptr, nullptr};
   err = chain->ops->PrepareNativeSnap != nullptr ? chain->ops->PrepareNativeSnap(chain, &request)
                                                  : RUVEDOD_NOTSUPPORTED;
   // RUVEDOD_ASYNC means that PrepareDone frees both, possibly already, so neither may be touched
   // here. For another result, success included, the caller's completion is not called and the
   // return value is the answer.
   if (err != RUVEDOD_ASYNC) {
      RuveDodFreeCustomForm(block);
      Mem_Free(context);
   }
   return err;
}

} // namespace

extern "C" {

// With prepareOnly set, RUVEDOD_ASYNC is a normal return and the outcome arrives through
// completion. Without it the completion is not used and the return value tells the result, so a
// caller must not wait for a completion after another code.
RuveDodError RuveDodPrepareOrCreateChildNativeSnap(DiskHandle parent, RuveDodCreateParam *param,
                                                   RuveDodChildPrepareDoneFn completion,
                                                   void *completionData,
                                                   RuveDodProgressFn progressFn,
                                                   void *progressData, uint8_t prepareOnly)
{
   const char *name = param->fileName != nullptr ? param->fileName : "";
   RuveDodInfo *parentInfo = nullptr;
   RuveDodError err = RuveDodGetInfoInt(parent, &parentInfo, 0, 0, nullptr);
   if (!RuveDod_IsSuccess(err)) {
      Log(CREATE_LOG_PREFIX "Could not get libInfo.\n");
      return RUVEDOD_INVAL;
   }
   const bool inStore =
      parentInfo->objParams != nullptr && parentInfo->objParams->type != OBJLIB_TYPE_FILE;
   if (inStore) {
      err = SnapInStore(parent, param, parentInfo, completion, completionData, prepareOnly);
   } else if (prepareOnly) {
      err = RUVEDOD_NOTSUPPORTED;
   } else {
      // The request bits add up: with both create flags set the clone gets 1 | 0x4 | 0x10, which
      // is 0x15; with neither it gets 1.
      uint32_t flags = 1;
      if ((param->createFlags & RUVEDOD_CREATE_FLAG_SKIP_CHILD_POST) != 0) {
         flags |= 0x4;
      }
      if ((param->createFlags & RUVEDOD_CREATE_FLAG_NATIVE_FILE_PARENT) != 0) {
         flags |= 0x10;
      }
      err = RuveDod_NativeClone(parent, nullptr, param->fileName, flags, param->cryptoParam,
                                progressFn, progressData);
   }
   RuveDod_FreeInfo(parentInfo);
   // prepareOnly rules the post step out even if the prepare returned success at once.
   if (err == RUVEDOD_SUCCESS && !prepareOnly &&
       (param->createFlags & RUVEDOD_CREATE_FLAG_SKIP_CHILD_POST) == 0) {
      err = RuveDodPostCreateChildNative(parent, param, progressFn, progressData);
      if (!RuveDod_IsSuccess(err)) {
         Log(CREATE_LOG_PREFIX ":%s: Failed to complete native child create: %s.\n", kSnapFn,
             RuveDod_Err2String(err));
         // The child exists by now but its metadata is incomplete, so it is removed again. The
         // post step's error stays in err and is what the caller gets; a failed removal is just
         // logged.
         const RuveDodError removed = RuveDodCreateChildUnlink(param, param->fileName, err);
         if (!RuveDod_IsSuccess(removed)) {
            Warning(CREATE_LOG_PREFIX ":%s: Failed to cleanup native child: %s.\n", kSnapFn,
                    RuveDod_Err2String(removed));
         }
      }
   }
   if (err != RUVEDOD_SUCCESS && err != RUVEDOD_ASYNC) {
      Log(CREATE_LOG_PREFIX "%s: Failed to %s native snapshot child disk '%s' : %s (%d).\n",
          kSnapFn, prepareOnly ? "prepare" : "create", name, RuveDod_Err2String(err), err);
   }
   return err;
}

RuveDodError RuveDodPostCreateChildNative(DiskHandle parent, RuveDodCreateParam *param,
                                          RuveDodProgressFn progressFn, void *progressData)
{
   static const char fn[] = "RuveDodPostCreateChildNative";
   void *keyRing = param->cryptoParam != nullptr ? param->cryptoParam->keyRing : nullptr;
   DiskHandle child = nullptr;
   RuveDodInfo *childInfo = nullptr;
   RuveDodError err =
      RuveDodOpenInt(param->fileName, 0, 1, RUVEDOD_OPEN_NOIO, keyRing, &child, &childInfo,
                     nullptr);
   if (!RuveDod_IsSuccess(err)) {
      Log(CREATE_LOG_PREFIX "%s: Failed to open child  '%s': %s\n", fn, param->fileName,
          RuveDod_Err2String(err));
      return err;
   }
   err = RuveDodDBCopySectorSizes(parent, child);
   if (!RuveDod_IsSuccess(err)) {
      Log(CREATE_LOG_PREFIX ":Failed to copy sector size: %s\n", RuveDod_Err2String(err));
   }
   if (RuveDod_IsSuccess(err) && (param->createFlags & RUVEDOD_CREATE_FLAG_FIRST_CLASS) != 0) {
      err = RuveDodDBSet(child, "fcd.uuid", kZeroUuid, 0, 1);
      if (!RuveDod_IsSuccess(err)) {
         Log(CREATE_LOG_PREFIX ":Failed to DBSet child id '%s': %s\n", param->fileName,
             RuveDod_Err2String(err));
      }
   }
   if (RuveDod_IsSuccess(err) && (param->createFlags & RUVEDOD_CREATE_FLAG_SKIP_POST_PROCESS) == 0) {
      err = RuveDodCloneFiltersInt(param->fileName, parent, child, childInfo, progressFn,
                                   progressData);
      if (!RuveDod_IsSuccess(err)) {
         Log(CREATE_LOG_PREFIX "%s: Failed to initialize filters on '%s': %s (%d).\n", fn,
             param->fileName, RuveDod_Err2String(err), err);
      }
   }
   // Once the open has succeeded, every path comes through here, so info and handle are released
   // once. A close error counts only if the steps before it went well; otherwise the earlier error
   // is returned.
   RuveDod_FreeInfo(childInfo);
   const RuveDodError closed = RuveDod_Close(child);
   return RuveDod_IsSuccess(err) ? closed : err;
}

} // extern "C"
