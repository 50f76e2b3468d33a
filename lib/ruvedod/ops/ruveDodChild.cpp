/*
 * The child entry points: RuveDod_CreateChild with its parent checks (filters, dirty state,
 * crypto parameter, digest), the parameter block of a child derived from a parent, siblings
 * and the finalisation of a copied child.
 *
 * A parent with an open digest gets a digest child made first, beside the child, and rolled
 * back when the child fails; a parent that names a digest it could not open is refused.
 */
#include "ruvedod/ops/ruveDodChild.h"

#include <cstring>

#include "base/log.h"
#include "base/utilMem.h"
#include "keyLocator/keySafe.h"
#include "file/file.h"
#include "objlib/objLib.h"
#include "objlib/objLibRegistry.h"
#include "ruvedod/link/chain.h"
#include "ruvedod/interface/linkInfo.h"
#include "ruvedod/base/ruveDodCreate.h"
#include "ruvedod/ops/ruveDodDigest.h"
#include "ruvedod/ops/ruveDodIOFilter.h"
#include "ruvedod/ops/ruveDodInfo.h"
#include "ruvedod/ops/ruveDodInt.h"
#include "ruvedod/base/ruveDodKeyCache.h"
#include "ruvedod/ops/ruveDodMisc.h"
#include "ruvedod/base/ruveDodSize.h"
#include "ruvedod/base/ruveDodState.h"

#define CREATE_LOG_PREFIX "RUVEDOD-LIB_CREATE   : "

namespace {

// CreateChildDetached logs under this name too, so its messages carry the name of the entry point.
const char kCreateChild[] = "RuveDod_CreateChild";

/*
 * The child's crypto parameter: a key safe (the parent's, else a new one of the user ring),
 * the ring's keys at hand, and every data key of the parent's links in the data-key cache.
 * *madeCache tells the caller to drop a cache made here.
 */
RuveDodError ChildCryptoParam(DiskHandle parent, RuveDodCryptoCreateParam *crypto,
                              bool *madeCache)
{
   DiskChain *chain = parent->chain;
   // A key safe supplied by the caller takes precedence. The parent's chain may have no such
   // operation or answer null; the block further down then makes a new one.
   if (crypto->keySafe == nullptr && chain->ops->GetKeySafe != nullptr) {
      KeySafe *safe = nullptr;
      const RuveDodError err = chain->ops->GetKeySafe(chain, &safe);
      if (!RuveDod_IsSuccess(err)) {
         return err;
      }
      crypto->keySafe = safe;
   }
   RuveDodError err = RuveDodCryptoCreateParamPrepare(crypto, madeCache);
   if (!RuveDod_IsSuccess(err)) {
      return err;
   }
   // This comes after the preparation because the new key safe is made from the key ring.
   if (crypto->keySafe == nullptr) {
      err = RuveDodNewKeySafeFromUserRing(crypto->keyRing, &crypto->keySafe);
      if (!RuveDod_IsSuccess(err)) {
         return err;
      }
   }
   DiskChainInfo *info = nullptr;
   // An error here returns with *madeCache as the preparation left it, so the caller drops the
   // cache after a failure as well.
   err = chain->ops->GetInfo(chain, &info);
   if (!RuveDod_IsSuccess(err)) {
      return err;
   }
   for (uint32_t i = 0; i < info->numLinks; i++) {
      const DiskLinkInfo *link = info->linkInfo[i];
      // Links without a data key have nothing to add to the cache and are passed over.
      if (link != nullptr && link->dataKey != nullptr) {
         RuveDodKeyCacheAdd(crypto->keyCache, link->keyId, link->dataKey);
      }
   }
   chain->ops->FreeInfo(info);
   return RUVEDOD_SUCCESS;
}

/*
 * The digest child made before the child itself: a child of the parent's digest disk named
 * after the child with the tag "digest". param carries the digest child while it is made and
 * comes back with the child's name and grain.
 */
RuveDodError CreateDigestChild(DiskHandle parent, RuveDodCreateParam *param,
                               RuveDodProgressFn progressFn, void *progressData,
                               char **digestName)
{
   *digestName = nullptr;
   DiskHandle digestDisk = RuveDod_GetDigestDiskHandle(parent);
   RuveDodCreateParamGetSet request = {};
   request.flags = RUVEDOD_PARAM_GET_FILENAME | RUVEDOD_PARAM_GET_GRAIN;
   RuveDodError err = RuveDodCreateParamGetOrSet(param, &request);
   if (!RuveDod_IsSuccess(err) || request.fileName == nullptr || digestDisk == nullptr) {
      return RuveDod_IsSuccess(err) ? RUVEDOD_INVAL : err;
   }
   // Name and grain are kept because param is about to be rewritten for the digest child; both are
   // put back near the end.
   char *childName = request.fileName;
   const uint64_t childGrain = request.grain;
   char *name = RuveDodMakeExtentFileName(childName, RUVEDOD_EXTENT_NO_INDEX, "digest");
   uint64_t grain = childGrain;
   const bool nativeSnap = (param->createFlags & RUVEDOD_CREATE_FLAG_NATIVE_SNAPSHOT) != 0;
   // A native snapshot keeps the child's grain. Otherwise the digest disk's own "grain" value is
   // used if it can be read: with 128 for the child and 8 stored in the digest disk, the digest
   // child is made with 8.
   if (!nativeSnap) {
      uint32_t digestGrain = 0;
      if (RuveDodDBGetU32(digestDisk, "grain", &digestGrain)) {
         grain = digestGrain;
      }
   }
   request = {};
   // With a grain of 0 the flag is left out, so param keeps the grain it has.
   request.flags = RUVEDOD_PARAM_SET_FILENAME | (grain != 0 ? RUVEDOD_PARAM_SET_GRAIN : 0);
   request.fileName = name;
   request.grain = grain;
   (void)RuveDodCreateParamGetOrSet(param, &request);

   RuveDodInfo *parentInfo = nullptr;
   RuveDodInfo *digestInfo = nullptr;
   err = RuveDodGetInfoInt(parent, &parentInfo, 0, 1, nullptr);
   if (RuveDod_IsSuccess(err)) {
      err = RuveDodGetInfoInt(digestDisk, &digestInfo, 0, 0, nullptr);
   }
   // From here on a failure does not return at once, because param already carries the digest's
   // name and must first get the child's back.
   if (!RuveDod_IsSuccess(err)) {
      Log(CREATE_LOG_PREFIX "%s: failed to get disk info for parent disk %s (%d).\n", name,
          RuveDod_Err2String(err), err);
   }
   // Type, flags and object parameters are changed for the digest child and restored after it, so
   // that MakeChild can use the same param for the child itself.
   const uint32_t savedType = param->createType;
   const uint32_t savedFlags = param->createFlags;
   ObjLibExtParams *savedObj = param->objExtParams;
   ObjLibExtParams *digestObj = nullptr;
   if (RuveDod_IsSuccess(err)) {
      // A digest disk without object parameters gets -1, which the choice of type below treats
      // like a plain file.
      const ObjLibObjType objType =
         digestInfo->objParams != nullptr ? static_cast<ObjLibObjType>(digestInfo->objParams->type)
                                          : -1;
      const char *policy =
         savedObj != nullptr && ObjLib_IsCapabilitySupported(objType, "digestInheritsPolicy")
            ? savedObj->policy
            : nullptr;
      /* The native space-sparse type cannot be made on plain files: there the digest child
       * takes the child's own type, which sits on any digest disk that is not native sparse. */
      uint32_t type = RUVEDOD_CREATE_NATIVE_SPACE_SPARSE;
      // A native digest disk passes on its own type. On plain files the child's type is used, and
      // on another object back-end native space-sparse remains.
      if (digestInfo->createType == RUVEDOD_CREATE_NATIVE_DELTA ||
          digestInfo->createType == RUVEDOD_CREATE_NATIVE_SPACE_SPARSE) {
         type = digestInfo->createType;
      } else if (objType == OBJLIB_TYPE_FILE || objType == -1) {
         type = savedType;
      }
      err = RuveDod_CreateDigestObjExtParams(name, param->createFlags, objType, type, policy,
                                             &digestObj);
      param->objExtParams = digestObj;
      // The flag is taken off for the digest child alone; savedFlags brings it back for the child.
      param->createFlags &= ~static_cast<uint32_t>(RUVEDOD_CREATE_FLAG_NATIVE_FILE_PARENT);
      if (RuveDod_IsSuccess(err) && nativeSnap) {
         // param->createType keeps the child's type on this path; the type chosen above is passed
         // on through the object parameters.
         err = RuveDodPrepareOrCreateChildNativeSnap(digestDisk, param, nullptr, nullptr,
                                                     progressFn, progressData, 0);
      } else if (RuveDod_IsSuccess(err)) {
         if (savedType == RUVEDOD_CREATE_NATIVE_DELTA) {
            // The path is made just to learn whether it can be; it is freed straight away, and the
            // digest child is still created under name.
            char *full = File_FullPath(name);
            if (full == nullptr) {
               Log(CREATE_LOG_PREFIX "Failed to get full digest path for `%s'.\n", name);
               err = RUVEDOD_INVAL;
            }
            Mem_Free(full);
         }
         if (RuveDod_IsSuccess(err)) {
            Log(CREATE_LOG_PREFIX "Create type of digest disk '%s' is chosen as %d.\n", name,
                static_cast<int32_t>(type));
            param->createType = type;
            err = RuveDodCreateChildSparse(digestDisk, param);
         }
      }
      // param points at digestObj up to here, so the caller's object parameters go back in before
      // digestObj is freed.
      param->createType = savedType;
      param->createFlags = savedFlags;
      param->objExtParams = savedObj;
      ObjLib_FreeExtParams(&digestObj);
   }
   RuveDod_FreeInfo(parentInfo);
   RuveDod_FreeInfo(digestInfo);
   if (!RuveDod_IsSuccess(err)) {
      Log("RUVEDOD-LIB_CREATE   :%s : failed to create digest child disk: %s (%d).\n", name,
          RuveDod_Err2String(err), err);
   }
   // Runs after success and failure alike, so the child's name and grain are back in param either
   // way. Unlike the earlier request, this one also writes a grain of 0.
   request = {};
   request.flags = RUVEDOD_PARAM_SET_FILENAME | RUVEDOD_PARAM_SET_GRAIN;
   request.fileName = childName;
   request.grain = childGrain;
   (void)RuveDodCreateParamGetOrSet(param, &request);
   // On success the name passes to MakeChild, which needs it for a roll-back and frees it. After a
   // failure it is freed here and *digestName stays null.
   if (!RuveDod_IsSuccess(err)) {
      Mem_Free(name);
      return err;
   }
   *digestName = name;
   return RUVEDOD_SUCCESS;
}

/*
 * Takes the digest child away again: deleted. (Only a digest on the virtual-volume back-end,
 * which no file of this system uses, would be folded back into its parent's file instead.)
 */
RuveDodError RollBackDigestChild(DiskHandle parent, const char *digestName)
{
   (void)parent;
   return RuveDod_Unlink(digestName, nullptr);
}

// A crypto block with encrypt at 0 counts as no encryption.
bool CryptoEnabled(const RuveDodCreateParam *param)
{
   return param->cryptoParam != nullptr && param->cryptoParam->encrypt != 0;
}

/* The child after the parent checks: digest child, the child, the roll-back on failure. */
RuveDodError MakeChild(DiskHandle parent, RuveDodCreateParam *param, bool withDigest,
                       RuveDodProgressFn progressFn, void *progressData)
{
   const char *name = param->fileName != nullptr ? param->fileName : "";
   // The callbacks get pointers into this array, so it has to outlive both creation calls.
   RuveDodTwoStep steps[2] = {};
   RuveDodProgressFn childFn = progressFn;
   void *childData = progressData;
   char *digestName = nullptr;
   if (withDigest) {
      /* The digest child reports in the lower half of the doubled range, the child above. */
      steps[0] = {progressFn, progressData, 0, 0};
      steps[1] = {progressFn, progressData, 1, 0};
      // Without a digest child, the caller's callback is used directly and its range is not
      // doubled.
      childFn = RuveDodTwoStepProgressCB;
      childData = &steps[1];
      const RuveDodError err =
         CreateDigestChild(parent, param, RuveDodTwoStepProgressCB, &steps[0], &digestName);
      if (!RuveDod_IsSuccess(err)) {
         return err;
      }
   }
   RuveDodError err = RUVEDOD_SUCCESS;
   // The native snapshot path takes the progress callback; the sparse path is not given one.
   if ((param->createFlags & RUVEDOD_CREATE_FLAG_NATIVE_SNAPSHOT) != 0) {
      err = RuveDodPrepareOrCreateChildNativeSnap(parent, param, nullptr, nullptr, childFn,
                                                  childData, 0);
   } else {
      err = RuveDodCreateChildSparse(parent, param);
   }
   if (!RuveDod_IsSuccess(err)) {
      Log(CREATE_LOG_PREFIX "%s: failed to create child disk: %s (%d).\n", name,
          RuveDod_Err2String(err), err);
      // digestName is null when no digest child was made, so there is nothing to take away. A
      // failed roll-back is only logged, and the caller gets the error of the child, which is what
      // went wrong first.
      if (digestName != nullptr) {
         const RuveDodError rolled = RollBackDigestChild(parent, digestName);
         if (!RuveDod_IsSuccess(rolled)) {
            Log(CREATE_LOG_PREFIX "%s: failed to roll back digest disk: %s (%d).\n", name,
                RuveDod_Err2String(rolled), rolled);
         }
      }
   }
   Mem_Free(digestName);
   return err;
}

/* The checks of the parent and the crypto parameter, then the child; filters stay detached. */
RuveDodError CreateChildDetached(DiskHandle parent, RuveDodCreateParam *param,
                                 RuveDodProgressFn progressFn, void *progressData)
{
   uint8_t dirty = 0;
   RuveDodError err = RuveDodIsDirty(parent, &dirty);
   if (!RuveDod_IsSuccess(err)) {
      Log(CREATE_LOG_PREFIX "%s: Failed to retrieve dirty state: \"%s\" (%d)\n", kCreateChild,
          RuveDod_Err2String(err), err);
      return err;
   }
   // Nothing has been made yet at this point, so the refusal can return directly. Once the key
   // cache may exist, errors run through to the clean-up at the end.
   if (dirty) {
      err = RUVEDOD_DIRTY;
      Log(CREATE_LOG_PREFIX "%s: Failed to create child disk: %s (%d).\n", kCreateChild,
          RuveDod_Err2String(err), err);
      return err;
   }
   bool madeCache = false;
   if (CryptoEnabled(param)) {
      err = ChildCryptoParam(parent, param->cryptoParam, &madeCache);
      if (!RuveDod_IsSuccess(err)) {
         Log(CREATE_LOG_PREFIX "%s: Failed to create crypto param for child disk: %s (%d).\n",
             kCreateChild, RuveDod_Err2String(err), err);
      }
   }
   bool hasDigest = false;
   // Looked at even when the caller asked for no digest, so a parent that names a digest it could
   // not open is refused in that case too.
   if (RuveDod_IsSuccess(err)) {
      err = RuveDodChildParentDigest(parent, kCreateChild, &hasDigest);
   }
   // This depends on the parent's digest and not on the flag, so RUVEDOD_CREATE_FLAG_NO_DIGEST
   // does not lift the refusal.
   if (RuveDod_IsSuccess(err) && hasDigest && CryptoEnabled(param)) {
      Log(CREATE_LOG_PREFIX "%s: Cannot enable digest for an encrypted disk.\n", kCreateChild);
      err = RUVEDOD_NOTSUPPORTED;
   }
   if (RuveDod_IsSuccess(err)) {
      // RuveDodCreateSiblingInt sets this flag when its caller wants no digest; the child is then
      // made without one although the parent has an open digest.
      const bool withDigest =
         hasDigest && (param->createFlags & RUVEDOD_CREATE_FLAG_NO_DIGEST) == 0;
      err = MakeChild(parent, param, withDigest, progressFn, progressData);
   }
   // A cache that came with the caller's param is left alone. The pointer to one made here is
   // cleared so that param does not go back with a dangling pointer.
   if (madeCache) {
      RuveDodKeyCacheFree(param->cryptoParam->keyCache);
      param->cryptoParam->keyCache = nullptr;
   }
   return err;
}

} // namespace

extern "C" {

// Initialisation is tested first, so a call made too early gives NOINIT whatever its arguments
// are.
RuveDodError RuveDodChildCheckArgs(DiskHandle parent, const RuveDodCreateParam *param)
{
   if (!RuveDod_IsInitialized()) {
      return RUVEDOD_NOINIT;
   }
   if (param == nullptr) {
      return RUVEDOD_INVAL;
   }
   if (!RuveDod_IsValidHandle(parent)) {
      Log(CREATE_LOG_PREFIX "Invalid disk handle\n");
      return RUVEDOD_INVAL;
   }
   return RUVEDOD_SUCCESS;
}

// There are three outcomes: an open digest gives success and true, no digest at all gives success
// and false, and a recorded name without an open digest gives INVAL. A failed lookup of the name
// is returned as its own error.
RuveDodError RuveDodChildParentDigest(DiskHandle parent, const char *fn, bool *hasDigest)
{
   *hasDigest = RuveDod_HasOpenDigest(parent);
   if (*hasDigest) {
      return RUVEDOD_SUCCESS;
   }
   char *name = nullptr;
   const RuveDodError err = RuveDodDBGet(parent, "digestFilename", 0, &name);
   // The answer is worked out before name is freed, and name is freed before err is tested, so
   // neither return below leaks it.
   const bool named = RuveDod_IsSuccess(err) && name != nullptr && name[0] != '\0';
   Mem_Free(name);
   if (!RuveDod_IsSuccess(err)) {
      return err;
   }
   if (named) {
      Log(CREATE_LOG_PREFIX "%s: could not open digest for disk.\n", fn);
      return RUVEDOD_INVAL;
   }
   return RUVEDOD_SUCCESS;
}

RuveDodError RuveDod_CreateChild(DiskHandle parent, RuveDodCreateParam *param,
                                 RuveDodProgressFn progressFn, void *progressData)
{
   const RuveDodError checked = RuveDodChildCheckArgs(parent, param);
   if (!RuveDod_IsSuccess(checked)) {
      return checked;
   }
   // The state is remembered because the filters are attached again only if they were attached
   // before.
   const bool filters = RuveDodVDFMFiltersAttached(parent);
   if (filters) {
      const RuveDodError err = RuveDod_VDFMFilterDetachAll(parent, 0);
      if (!RuveDod_IsSuccess(err)) {
         Log(CREATE_LOG_PREFIX "%s: Failed to detach filters: %s (0x%x).\n", kCreateChild,
             RuveDod_Err2String(err), err);
         return err;
      }
   }
   // CreateChildDetached has several early returns, and all of them come back to this point.
   // Between detaching and attaching there must be no return, or the parent would be left without
   // its filters.
   const RuveDodError err = CreateChildDetached(parent, param, progressFn, progressData);
   if (filters) {
      // The outcome of the creation is already settled here, so a failed attach gives a warning
      // and does not change the result.
      const RuveDodError attached = RuveDod_VDFMFilterAttachAll(parent, nullptr);
      if (!RuveDod_IsSuccess(attached)) {
         Warning(CREATE_LOG_PREFIX "%s: Failed to attach filter on the parent: %s (0x%x).\n",
                 kCreateChild, RuveDod_Err2String(attached), attached);
      }
   }
   return err;
}

RuveDodError RuveDodChildCreateParamFromParent(DiskHandle parent, const char *childName,
                                               RuveDodCreateParam *param)
{
   if (param == nullptr || !RuveDod_IsValidHandle(parent)) {
      return RUVEDOD_INVAL;
   }
   RuveDodInfo *info = nullptr;
   const RuveDodError err = RuveDodGetInfoInt(parent, &info, 0, 1, nullptr);
   if (err != RUVEDOD_SUCCESS) {
      return err;
   }
   // Fields not set below stay zero: no flags and no crypto parameter are taken over from the
   // parent. A failure before this line leaves param untouched.
   memset(param, 0, sizeof *param);
   const uint64_t grain = RuveDodLibSettings.childDefaultGrainSectors;
   bool fits = false;
   // A grain of 0 is excluded here because the table count divides by it.
   if (RuveDodCreateTypeIsMonolithic(info->createType) && childName != nullptr && grain != 0) {
      /* The data and one 8-byte table entry for each grain's worth of sectors, as a file. */
      const uint64_t capacity = info->capacity;
      // A table of 512 entries takes 4096 bytes, or 8 sectors, and covers 512 grains. A capacity
      // of 1048576 sectors with a grain of 128 needs 16 tables, so 128 sectors, and the file comes
      // to 1048704 sectors. A table that is partly used counts in full.
      const uint64_t tables = 8 * ((capacity + grain * 512 - 1) / (grain * 512));
      fits = RuveDodIsSizeSupported(childName, (capacity + tables) * 512, 1);
   }
   // A legacy parent gets a legacy child whatever the size test said.
   if (RuveDodCreateTypeIsLegacy(info->createType)) {
      param->createType = RUVEDOD_CREATE_LEGACY_SPARSE;
      param->u.legacySparse.dynamicAllocGT = 0;
   } else {
      // A single file is chosen for a monolithic parent whose child fits in one; other parents
      // that are not legacy get a split child.
      param->createType = fits ? RUVEDOD_CREATE_SPARSE_SINGLE : RUVEDOD_CREATE_SPARSE_SPLIT;
      param->u.sparse.grainSize = grain;
   }
   // The name is a heap copy that stays in param for the caller to free.
   param->fileName = Mem_StrdupOrPanic(childName);
   RuveDod_FreeInfo(info);
   return RUVEDOD_SUCCESS;
}

// A sibling is a further child of the disk's own parent, so the parent is opened by path and given
// to RuveDod_CreateChild. The handle serves to find that path.
RuveDodError RuveDodCreateSiblingInt(DiskHandle handle, RuveDodCreateParam *param,
                                     RuveDodProgressFn progressFn, void *progressData,
                                     uint8_t withDigest)
{
   static const char fn[] = "RuveDodCreateSiblingInt";
   if (param == nullptr || !RuveDod_IsValidHandle(handle)) {
      return RUVEDOD_INVAL;
   }
   RuveDodInfo *info = nullptr;
   RuveDodError err = RuveDodGetInfoInt(handle, &info, 0, 1, nullptr);
   if (err != RUVEDOD_SUCCESS) {
      return err;
   }
   // Link 0 is the disk itself and link 1 its parent, so a chain of one link has no parent to make
   // a sibling from.
   if (info->numLinks < 2) {
      RuveDod_FreeInfo(info);
      return RUVEDOD_INVAL;
   }
   // Copied because the link names go with the information, while the path is needed until the
   // parent is closed.
   char *parentPath = Mem_StrdupOrPanic(info->linkNames[1]);
   RuveDod_FreeInfo(info);
   // The parent may need keys to open, and the ring in the crypto parameter is the one at hand.
   void *keyRing = param->cryptoParam != nullptr ? param->cryptoParam->keyRing : nullptr;
   DiskHandle parent = nullptr;
   err = RuveDod_Open(parentPath, RUVEDOD_OPEN_NOIO | RUVEDOD_OPEN_RDONLY, keyRing, &parent);
   if (err == RUVEDOD_SUCCESS) {
      // The caller's flags are put back after the creation, so the no-digest flag does not stay in
      // param.
      const uint32_t flags = param->createFlags;
      if (!withDigest) {
         param->createFlags |= RUVEDOD_CREATE_FLAG_NO_DIGEST;
      }
      err = RuveDod_CreateChild(parent, param, progressFn, progressData);
      param->createFlags = flags;
      const RuveDodError closed = RuveDod_Close(parent);
      if (closed != RUVEDOD_SUCCESS) {
         Log(CREATE_LOG_PREFIX "%s: failed to close '%s': %s (%d).\n", fn, parentPath,
             RuveDod_Err2String(closed), closed);
         // An error from the creation outranks one from the close. If only the close failed, its
         // error is returned although the sibling exists.
         if (err == RUVEDOD_SUCCESS) {
            err = closed;
         }
      }
   }
   Mem_Free(parentPath);
   return err;
}

RuveDodError RuveDod_FinalizeCopiedChild(DiskHandle handle, RuveDodProgressFn progressFn,
                                         void *progressData)
{
   if (!RuveDod_IsValidHandle(handle)) {
      Log(CREATE_LOG_PREFIX "%s: Invalid handle\n", "RuveDod_FinalizeCopiedChild");
      return RUVEDOD_INVAL;
   }
   DiskChain *chain = handle->chain;
   // The chain decides whether it can do this; one without the operation gives NOTSUPPORTED.
   if (chain->ops->FinalizeCopiedChild == nullptr) {
      return RUVEDOD_NOTSUPPORTED;
   }
   // The pair lives in this frame, so the operation may use it during the call but must not keep
   // the pointer.
   RuveDodProgressPair pair = {progressFn, progressData};
   return chain->ops->FinalizeCopiedChild(chain, &pair);
}

} // extern "C"
