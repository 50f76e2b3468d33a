/*
 * The clone wrappers: the destination's parameter block from the server's arguments and its
 * conversion flags, object parameters derived from the source for the target path, then the
 * whole clone or the child clone.
 */
#include "ruvedod/ops/ruveDodWrap.h"

#include "ruvedod/ops/ruveDodClone.h"
#include "ruvedod/base/ruveDodCreate.h"
#include "ruvedod/ops/ruveDodInfo.h"
#include "ruvedod/ops/ruveDodMisc.h"
#include "ruvedod/ops/ruveDodWrapInt.h"

namespace {

/* No object type asked for: the clone code picks the one that suits the source and path. */
constexpr int32_t kWrapAnyObjType = -1;

// Every field not named here stays zero or null, since the block is cleared first; cowGran and
// objExtParams are filled later by the steps that need them. Only the native fields get the
// capacity, so this helper fits native create types, while the hosted clones go through
// RuveDodWrapFillHostedParam.
void WrapFillCloneParam(RuveDodCreateParam *param, uint32_t adapter, uint32_t createType,
                        RuveDodCryptoCreateParam *crypto, const char *path, uint64_t capacity,
                        uint32_t allocType, uint32_t createFlags, const char *spifSpecList) {
   // This must run first: it clears the whole block, so a field set before it would be lost.
   RuveDodWrapFillParam(param, adapter, createType, crypto, path);
   param->createFlags = createFlags;
   // The cast only drops const to match the field's type. The string is not copied here, so it
   // must outlive the clone call.
   param->spifSpecList = const_cast<char *>(spifSpecList);
   param->u.native.capacity = capacity;
   param->u.native.allocType = allocType;
}

/*
 * Derives the destination's object parameters from the source, then runs the whole clone or,
 * with asChild, the child clone under parentPath.
 */
RuveDodError WrapCloneWithObjParams(DiskHandle src, RuveDodCreateParam *param,
                                    const char *policy, bool asChild, const char *parentPath,
                                    RuveDodProgressFn progressFn, void *progressData) {
   RuveDodInfo *info = nullptr;
   // A source whose information can't be read ends the call here, before the destination is
   // touched.
   RuveDodError err = RuveDod_GetInfo(src, &info);
   if (err != RUVEDOD_SUCCESS) {
      return err;
   }
   // Link 0 supplies the source path, and a source without links passes null instead. The string
   // belongs to info, so srcPath is usable only until info is freed below.
   const char *srcPath = info->numLinks > 0 ? info->linkNames[0] : nullptr;
   ObjLibExtParams *objParams = nullptr;
   // The derivation reads fileName, createType and createFlags from the block, so callers must
   // have settled all three before they call this function. A type changed afterwards would leave
   // object parameters that match the old one.
   err = RuveDodCloneObjExtParams(info, srcPath, param->fileName, param->createType,
                                  kWrapAnyObjType, policy, param->createFlags, &objParams);
   // The information is released before the error check, so the success and failure paths both
   // free it once.
   RuveDod_FreeInfo(info);
   if (err != RUVEDOD_SUCCESS) {
      return err;
   }
   // The block only borrows the object parameters for the length of the clone. They are freed
   // below whatever the clone returns, so the block must not be used for a second call afterwards.
   param->objExtParams = objParams;
   // parentPath matters only on the child branch; the whole clone never sees it, which is why its
   // callers pass null.
   err = asChild ? RuveDodWrapTargets->CloneChild(src, parentPath, param, progressFn,
                                                  progressData, 0)
                 : RuveDodWrapTargets->Clone(src, param, progressFn, progressData);
   RuveDod_FreeObjExtParams(&objParams);
   return err;
}

/* A space-efficient destination with its grain when asked for, else fallbackType. */
void WrapSESparseType(RuveDodCreateParam *param, uint32_t nfcFlags,
                      const RuveDodWrapGrainInfo *grainInfo, uint32_t fallbackType) {
   // Both the flag and the grain record are needed. With the flag set but grainInfo null, the type
   // becomes fallbackType and cowGran keeps the zero from the fill.
   if ((nfcFlags & RUVEDOD_WRAP_NFC_SESPARSE) != 0 && grainInfo != nullptr) {
      param->createType = RUVEDOD_CREATE_NATIVE_SPACE_SPARSE;
      param->u.native.cowGran = grainInfo->grainSectors;
   } else {
      param->createType = fallbackType;
   }
}

/* The flags both flag-mapping clones add: the clone mark unless filters are kept. */
uint32_t WrapCloneCommonFlags(uint32_t nfcFlags) {
   // The two tests are independent. With neither bit set the result is the clone mark alone; with
   // both KEEP_FILTERS and OVERWRITE set it is the overwrite flag alone.
   uint32_t flags = 0;
   if ((nfcFlags & RUVEDOD_WRAP_NFC_KEEP_FILTERS) == 0) {
      flags |= RUVEDOD_WRAP_CREATE_FLAG_CLONE;
   }
   if ((nfcFlags & RUVEDOD_WRAP_NFC_OVERWRITE) != 0) {
      flags |= RUVEDOD_WRAP_CREATE_FLAG_OVERWRITE;
   }
   return flags;
}

} // namespace

extern "C" {

// This wrapper takes no conversion flags, so the clone mark is set on every call and the
// allocation is fixed to RUVEDOD_ALLOC_SCRUBBED.
RuveDodError RuveDodWrap_CloneKravo(DiskHandle src, uint32_t adapter,
                                    RuveDodCryptoCreateParam *crypto, const char *path,
                                    uint64_t capacity, RuveDodProgressFn progressFn,
                                    void *progressData, const char *policy,
                                    const char *spifSpecList) {
   RuveDodCreateParam param;
   WrapFillCloneParam(&param, adapter, RUVEDOD_CREATE_NATIVE_FLAT, crypto, path, capacity,
                      RUVEDOD_ALLOC_SCRUBBED, RUVEDOD_WRAP_CREATE_FLAG_CLONE, spifSpecList);
   return WrapCloneWithObjParams(src, &param, policy, false, nullptr, progressFn, progressData);
}

// It differs from RuveDodWrap_CloneKravo only in the allocation: a nonzero thin gives
// RUVEDOD_ALLOC_ON_DEMAND, and zero gives the same scrubbed result as that wrapper.
RuveDodError RuveDodWrap_CloneKravoEx(DiskHandle src, uint32_t adapter,
                                      RuveDodCryptoCreateParam *crypto, const char *path,
                                      uint64_t capacity, uint8_t thin,
                                      RuveDodProgressFn progressFn, void *progressData,
                                      const char *policy, const char *spifSpecList) {
   RuveDodCreateParam param;
   WrapFillCloneParam(&param, adapter, RUVEDOD_CREATE_NATIVE_FLAT, crypto, path, capacity,
                      thin ? RUVEDOD_ALLOC_ON_DEMAND : RUVEDOD_ALLOC_SCRUBBED,
                      RUVEDOD_WRAP_CREATE_FLAG_CLONE, spifSpecList);
   return WrapCloneWithObjParams(src, &param, policy, false, nullptr, progressFn, progressData);
}

RuveDodError RuveDodWrap_CloneSESparse(DiskHandle src, uint32_t adapter,
                                       RuveDodCryptoCreateParam *crypto, const char *path,
                                       uint64_t capacity, uint32_t allocation,
                                       uint32_t nfcFlags, const RuveDodWrapGrainInfo *grainInfo,
                                       RuveDodProgressFn progressFn, void *progressData,
                                       const char *policy, const char *spifSpecList) {
   RuveDodCreateParam param;
   // The flat type is provisional, and createFlags starts at 0 because the flags are worked out
   // below. The caller's allocation value is passed on as it is, and it stays in place even when
   // the type turns space-efficient.
   WrapFillCloneParam(&param, adapter, RUVEDOD_CREATE_NATIVE_FLAT, crypto, path, capacity,
                      allocation, 0, spifSpecList);
   WrapSESparseType(&param, nfcFlags, grainInfo, RUVEDOD_CREATE_NATIVE_FLAT);
   // A plain assignment is enough here because createFlags is still 0. It has to stay ahead of the
   // common flags, which are ORed in next and would be wiped by a later assignment.
   if ((nfcFlags & RUVEDOD_WRAP_NFC_NO_DIGEST) != 0) {
      param.createFlags = RUVEDOD_CREATE_FLAG_NO_DIGEST;
   }
   param.createFlags |= WrapCloneCommonFlags(nfcFlags);
   // With this bit the adapter argument is overridden by one fixed adapter type. It must come
   // after the fill, which stores the argument in the same field.
   if ((nfcFlags & RUVEDOD_WRAP_NFC_CLONE_ADAPTER) != 0) {
      param.adapterType = RUVEDOD_ADAPTER_BUSLOGIC;
   }
   return WrapCloneWithObjParams(src, &param, policy, false, nullptr, progressFn, progressData);
}

RuveDodError RuveDodWrap_CloneChild(DiskHandle src, uint32_t adapter,
                                    RuveDodCryptoCreateParam *crypto, const char *path,
                                    uint64_t capacity, RuveDodProgressFn progressFn,
                                    void *progressData, const char *policy,
                                    const char *spifSpecList) {
   RuveDodCreateParam param;
   WrapFillCloneParam(&param, adapter, RUVEDOD_CREATE_NATIVE_DELTA, crypto, path, capacity, 0,
                      RUVEDOD_WRAP_CREATE_FLAG_CLONE, spifSpecList);
   // The null parentPath means that no parent path is named to the child clone;
   // RuveDodWrap_CloneChildEx is the variant that can supply one.
   return WrapCloneWithObjParams(src, &param, policy, true, nullptr, progressFn, progressData);
}

RuveDodError RuveDodWrap_CloneChildEx(DiskHandle src, uint32_t adapter,
                                      RuveDodCryptoCreateParam *crypto, const char *path,
                                      uint64_t capacity, uint32_t nfcFlags,
                                      const RuveDodWrapGrainInfo *grainInfo,
                                      RuveDodProgressFn progressFn, void *progressData,
                                      const char *policy, const char *spifSpecList) {
   RuveDodCreateParam param;
   WrapFillCloneParam(&param, adapter, RUVEDOD_CREATE_NATIVE_DELTA, crypto, path, capacity, 0,
                      0, spifSpecList);
   // Without the sparse flag or the grain record the child stays a native delta, the same type the
   // fill has already set.
   WrapSESparseType(&param, nfcFlags, grainInfo, RUVEDOD_CREATE_NATIVE_DELTA);
   // The native snapshot takes precedence: when both bits are set, the no-digest flag is not
   // passed on. Both branches assign, so they must precede the ORed flags below.
   if ((nfcFlags & RUVEDOD_WRAP_NFC_NATIVE_SNAPSHOT) != 0) {
      param.createFlags = RUVEDOD_CREATE_FLAG_NATIVE_SNAPSHOT;
   } else if ((nfcFlags & RUVEDOD_WRAP_NFC_NO_DIGEST) != 0) {
      param.createFlags = RUVEDOD_CREATE_FLAG_NO_DIGEST;
   }
   if ((nfcFlags & RUVEDOD_WRAP_NFC_FIRST_CLASS) != 0) {
      param.createFlags |= RUVEDOD_CREATE_FLAG_FIRST_CLASS;
   }
   param.createFlags |= WrapCloneCommonFlags(nfcFlags);
   // The parent path travels in the grain record and is used whenever the record is given, even
   // when the sparse flag is clear and its grain is ignored.
   const char *parentPath = grainInfo != nullptr ? grainInfo->parentPath : nullptr;
   return WrapCloneWithObjParams(src, &param, policy, true, parentPath, progressFn,
                                 progressData);
}

RuveDodError RuveDodWrap_CloneType8(DiskHandle src, uint32_t adapter,
                                    RuveDodCryptoCreateParam *crypto, const char *path,
                                    uint64_t capacity, uint8_t allocate,
                                    RuveDodProgressFn progressFn, void *progressData) {
   RuveDodCreateParam param;
   // The hosted clones derive no object parameters, so objExtParams stays null and the source's
   // information is not read here. The allocate byte is widened to the shared option argument and
   // narrowed back for the split flat type.
   RuveDodWrapFillHostedParam(&param, adapter, RUVEDOD_CREATE_FLAT_SPLIT, crypto, path, capacity,
                              allocate);
   return RuveDodWrapTargets->Clone(src, &param, progressFn, progressData);
}

RuveDodError RuveDodWrap_CloneType7(DiskHandle src, uint32_t adapter,
                                    RuveDodCryptoCreateParam *crypto, const char *path,
                                    uint64_t capacity, uint64_t grainSectors,
                                    RuveDodProgressFn progressFn, void *progressData) {
   RuveDodCreateParam param;
   // The sparse split type has no case of its own in the fill, so the default branch stores
   // grainSectors as the grain size, without checking its range.
   RuveDodWrapFillHostedParam(&param, adapter, RUVEDOD_CREATE_SPARSE_SPLIT, crypto, path, capacity,
                              grainSectors);
   return RuveDodWrapTargets->Clone(src, &param, progressFn, progressData);
}

} // extern "C"
