/*
 * The create wrappers: each fills a zeroed creation parameter block from the server's plain
 * arguments, with its type's own field, and hands it to the create code.
 */
#include "ruvedod/ops/ruveDodWrap.h"

#include <cstring>

#include "base/utilMem.h"
#include "ruvedod/ops/ruveDodChild.h"
#include "ruvedod/base/ruveDodCreate.h"
#include "ruvedod/ops/ruveDodDigest.h"
#include "ruvedod/ops/ruveDodMisc.h"
#include "ruvedod/ops/ruveDodWrapInt.h"

// The wrappers rely on the clearing done here: they set just the fields their type needs, and some
// OR bits into createFlags without assigning it first.
void RuveDodWrapFillParam(RuveDodCreateParam *param, uint32_t adapter, uint32_t createType,
                          RuveDodCryptoCreateParam *crypto, const char *path) {
   // Clearing must precede the assignments below. It also means that any field a wrapper sets
   // before calling this function is lost.
   memset(param, 0, sizeof *param);
   param->adapterType = adapter;
   param->createType = createType;
   param->cryptoParam = crypto;
   // Only the pointer is stored, so wrappers that fill the block this way must not free fileName.
   // RuveDodWrap_CreateChildEx gets its block from elsewhere and does free it.
   param->fileName = const_cast<char *>(path);
}

namespace {

RuveDodError WrapCreateHosted(uint32_t adapter, uint32_t createType,
                              RuveDodCryptoCreateParam *crypto, const char *path,
                              uint64_t capacity, uint64_t option, RuveDodProgressFn progressFn,
                              void *progressData) {
   // The block lives on this stack frame, so it is valid only until the create call returns.
   RuveDodCreateParam param;
   RuveDodWrapFillHostedParam(&param, adapter, createType, crypto, path, capacity, option);
   return RuveDodWrapTargets->Create(&param, progressFn, progressData);
}

} // namespace

// What option means depends on createType, so the two must be chosen together. For example,
// RuveDodWrap_CreateType3 with preallocate 1 passes RUVEDOD_ALLOC_ZERO_PRE, which lands in
// allocateType, while a sparse type would read the same argument as a grain size.
void RuveDodWrapFillHostedParam(RuveDodCreateParam *param, uint32_t adapter,
                                uint32_t createType, RuveDodCryptoCreateParam *crypto,
                                const char *path, uint64_t capacity, uint64_t option) {
   RuveDodWrapFillParam(param, adapter, createType, crypto, path);
   switch (createType) {
   case RUVEDOD_CREATE_FLAT_SINGLE:
      param->u.flat.capacity = capacity;
      param->u.flat.allocateType = static_cast<uint32_t>(option);
      break;
   case RUVEDOD_CREATE_FLAT_SPLIT:
      param->u.splitFlat.capacity = capacity;
      // The cast keeps only the low eight bits, so an option of 256 would be stored as 0. The type
      // 8 wrappers pass a value that began as a uint8_t, so nothing is lost for them.
      param->u.splitFlat.allocate = static_cast<uint8_t>(option);
      break;
   // Sparse single, sparse split and stream packed all arrive here, as would any type not listed
   // above. A new hosted type that keeps its capacity in other fields needs its own case.
   default:
      param->u.sparse.capacity = capacity;
      param->u.sparse.grainSize = option;
      break;
   }
}

extern "C" {

RuveDodError RuveDodWrapCreateKravoInt(uint32_t adapter, RuveDodCryptoCreateParam *crypto,
                                       const char *path, uint64_t capacity, uint8_t thin,
                                       uint8_t zeroed, uint8_t digest, uint32_t nfcFlags,
                                       RuveDodProgressFn progressFn, void *progressData,
                                       ObjLibObjType objType, const char *spifSpecList) {
   RuveDodCreateParam param;
   RuveDodWrapFillParam(&param, adapter, RUVEDOD_CREATE_NATIVE_FLAT, crypto, path);
   param.u.native.capacity = capacity;
   // thin is tested first and wins over zeroed. So thin 1 with zeroed 1 gives on-demand, thin 0
   // with zeroed 1 gives scrubbed, and both 0 gives RUVEDOD_ALLOC_ZERO_PRE.
   param.u.native.allocType = thin     ? RUVEDOD_ALLOC_ON_DEMAND
                              : zeroed ? RUVEDOD_ALLOC_SCRUBBED
                                       : RUVEDOD_ALLOC_ZERO_PRE;
   param.u.native.cowGran = 128;
   param.spifSpecList = const_cast<char *>(spifSpecList);
   // This has to be settled before the object parameters are built, because the digest variant
   // takes createFlags as an argument.
   if ((nfcFlags & RUVEDOD_WRAP_NFC_KEEP_FILTERS) != 0) {
      param.createFlags |= RUVEDOD_CREATE_FLAG_SKIP_POST_PROCESS;
   }
   ObjLibExtParams *objParams = nullptr;
   // Both branches fill the same objParams, so the rest of the function need not know which one
   // ran. Only the digest branch is given createFlags.
   RuveDodError err =
      digest ? RuveDod_CreateDigestObjExtParams(path, param.createFlags, objType,
                                                RUVEDOD_CREATE_NATIVE_FLAT, nullptr, &objParams)
             : RuveDod_CreateObjExtParams(path, RUVEDOD_CREATE_NATIVE_FLAT, objType, nullptr,
                                          nullptr, &objParams);
   // A failure here returns before the create call, so no disk is attempted.
   if (err != RUVEDOD_SUCCESS) {
      return err;
   }
   param.objExtParams = objParams;
   err = RuveDodWrapTargets->Create(&param, progressFn, progressData);
   // The object parameters are needed only while the create call runs. They are freed on success
   // and failure alike, and the create call's own result is what the caller gets.
   RuveDod_FreeObjExtParams(&objParams);
   return err;
}

RuveDodError RuveDodWrap_CreateKravo(uint32_t adapter, RuveDodCryptoCreateParam *crypto,
                                     const char *path, uint64_t capacity, uint8_t thin,
                                     uint8_t digest, uint32_t nfcFlags,
                                     RuveDodProgressFn progressFn, void *progressData,
                                     ObjLibObjType objType, const char *spifSpecList) {
   // zeroed is passed as the opposite of thin, so thin 0 yields the scrubbed allocation and thin 1
   // the on-demand one. RUVEDOD_ALLOC_ZERO_PRE can't result from this wrapper.
   return RuveDodWrapCreateKravoInt(adapter, crypto, path, capacity, thin, !thin, digest,
                                    nfcFlags, progressFn, progressData, objType, spifSpecList);
}

RuveDodError RuveDodWrap_CreateKravoEx(uint32_t adapter, RuveDodCryptoCreateParam *crypto,
                                       const char *path, uint64_t capacity, uint8_t thin,
                                       uint8_t digest, uint32_t nfcFlags,
                                       RuveDodProgressFn progressFn, void *progressData,
                                       ObjLibObjType objType, const char *spifSpecList) {
   // With zeroed fixed at 0, a disk that is not thin gets RUVEDOD_ALLOC_ZERO_PRE, where
   // RuveDodWrap_CreateKravo would ask for scrubbed. Thin disks come out the same from both.
   return RuveDodWrapCreateKravoInt(adapter, crypto, path, capacity, thin, 0, digest, nfcFlags,
                                    progressFn, progressData, objType, spifSpecList);
}

RuveDodError RuveDodWrap_CreateType8(uint32_t adapter, RuveDodCryptoCreateParam *crypto,
                                     const char *path, uint64_t capacity, uint8_t allocate,
                                     RuveDodProgressFn progressFn, void *progressData) {
   // The allocate byte goes through unchanged, unlike the type 3 wrapper, which first turns its
   // byte into an allocation constant.
   return WrapCreateHosted(adapter, RUVEDOD_CREATE_FLAT_SPLIT, crypto, path, capacity,
                           allocate, progressFn, progressData);
}

RuveDodError RuveDodWrap_CreateType3(uint32_t adapter, RuveDodCryptoCreateParam *crypto,
                                     const char *path, uint64_t capacity, uint8_t preallocate,
                                     RuveDodProgressFn progressFn, void *progressData) {
   // Any nonzero preallocate counts as yes. The conversion is needed because the single flat type
   // stores an allocation type and not a yes-or-no byte.
   return WrapCreateHosted(adapter, RUVEDOD_CREATE_FLAT_SINGLE, crypto, path, capacity,
                           preallocate ? RUVEDOD_ALLOC_ZERO_PRE : RUVEDOD_ALLOC_ON_DEMAND,
                           progressFn, progressData);
}

RuveDodError RuveDodWrap_CreateType2(uint32_t adapter, RuveDodCryptoCreateParam *crypto,
                                     const char *path, uint64_t capacity, uint64_t grainSectors,
                                     RuveDodProgressFn progressFn, void *progressData) {
   return WrapCreateHosted(adapter, RUVEDOD_CREATE_SPARSE_SINGLE, crypto, path, capacity,
                           grainSectors, progressFn, progressData);
}

RuveDodError RuveDodWrap_CreateType7(uint32_t adapter, RuveDodCryptoCreateParam *crypto,
                                     const char *path, uint64_t capacity, uint64_t grainSectors,
                                     RuveDodProgressFn progressFn, void *progressData) {
   return WrapCreateHosted(adapter, RUVEDOD_CREATE_SPARSE_SPLIT, crypto, path, capacity,
                           grainSectors, progressFn, progressData);
}

RuveDodError RuveDodWrap_CreateType22(uint32_t adapter, RuveDodCryptoCreateParam *crypto,
                                      const char *path, uint64_t capacity,
                                      uint64_t grainSectors, RuveDodProgressFn progressFn,
                                      void *progressData) {
   // The stream packed type shares the sparse fields, so its capacity and grain are stored by the
   // default branch of RuveDodWrapFillHostedParam.
   return WrapCreateHosted(adapter, RUVEDOD_CREATE_STREAM_PACKED, crypto, path, capacity,
                           grainSectors, progressFn, progressData);
}

RuveDodError RuveDodWrap_CreateRDM(uint32_t adapter, RuveDodCryptoCreateParam *crypto,
                                   const char *path, uint64_t capacity,
                                   RuveDodProgressFn progressFn, void *progressData,
                                   uint8_t physical, const char *devicePath) {
   RuveDodCreateParam param;
   // Any nonzero physical selects the passthrough type, and zero selects the device map. Both
   // types use the same native fields, so the lines below serve either.
   RuveDodWrapFillParam(&param, adapter,
                        physical ? RUVEDOD_CREATE_NATIVE_DEVICE_PASSTHROUGH
                                 : RUVEDOD_CREATE_NATIVE_DEVICE_MAP,
                        crypto, path);
   param.u.native.capacity = capacity;
   // The device path is borrowed like the file path and must stay valid until the create call
   // returns.
   param.u.native.devicePath = const_cast<char *>(devicePath);
   return RuveDodWrapTargets->Create(&param, progressFn, progressData);
}

RuveDodError RuveDodWrap_CreateSESparse(uint32_t adapter, RuveDodCryptoCreateParam *crypto,
                                        const char *path, uint64_t capacity,
                                        uint32_t grainSectors, RuveDodProgressFn progressFn,
                                        void *progressData) {
   RuveDodCreateParam param;
   RuveDodWrapFillParam(&param, adapter, RUVEDOD_CREATE_NATIVE_SPACE_SPARSE, crypto, path);
   param.u.native.capacity = capacity;
   // The allocation is fixed here, whereas RuveDodWrap_CloneSESparse lets its caller choose it.
   param.u.native.allocType = RUVEDOD_ALLOC_ON_DEMAND;
   param.u.native.cowGran = grainSectors;
   return RuveDodWrapTargets->Create(&param, progressFn, progressData);
}

RuveDodError RuveDodWrap_CreateChild(DiskHandle parent, uint32_t adapter,
                                     RuveDodCryptoCreateParam *crypto, const char *childPath,
                                     RuveDodProgressFn progressFn, void *progressData) {
   // With no flags and no grain record, every optional branch of the extended call is skipped. The
   // child keeps the type and capacity derived from the parent, and only the adapter and crypto
   // parameter are set from the arguments.
   return RuveDodWrap_CreateChildEx(parent, adapter, crypto, childPath, 0, nullptr, progressFn,
                                    progressData);
}

RuveDodError RuveDodWrap_CreateChildEx(DiskHandle parent, uint32_t adapter,
                                       RuveDodCryptoCreateParam *crypto, const char *childPath,
                                       uint32_t nfcFlags, const RuveDodWrapGrainInfo *grainInfo,
                                       RuveDodProgressFn progressFn, void *progressData) {
   RuveDodCreateParam param;
   // The parent supplies the starting block, so there is no call to RuveDodWrapFillParam here; one
   // placed after this would wipe what was derived.
   RuveDodError err = RuveDodChildCreateParamFromParent(parent, childPath, &param);
   if (err != RUVEDOD_SUCCESS) {
      return err;
   }
   // These come after the derivation so that the caller's values replace whatever it stored in the
   // two fields.
   param.adapterType = adapter;
   param.cryptoParam = crypto;
   if ((nfcFlags & RUVEDOD_WRAP_NFC_SESPARSE) != 0 && grainInfo != nullptr) {
      // The capacity has to be read before the memset clears it. It is then put back under the
      // native fields, which the new type uses, with the sparse layout's leftovers gone.
      const uint64_t capacity = param.u.sparse.capacity;
      memset(&param.u, 0, sizeof param.u);
      param.createType = RUVEDOD_CREATE_NATIVE_SPACE_SPARSE;
      param.u.native.capacity = capacity;
      param.u.native.allocType = RUVEDOD_ALLOC_ON_DEMAND;
      param.u.native.cowGran = grainInfo->grainSectors;
   }
   // This assigns, replacing any flags the block already held, so it must stay ahead of the tests
   // below, which only add bits. With the snapshot and first-class bits both set, the result holds
   // three flags: snapshot, finalize-copy and first-class.
   if ((nfcFlags & RUVEDOD_WRAP_NFC_NATIVE_SNAPSHOT) != 0) {
      param.createFlags = RUVEDOD_CREATE_FLAG_NATIVE_SNAPSHOT | RUVEDOD_CREATE_FLAG_FINALIZE_COPY;
   }
   if ((nfcFlags & RUVEDOD_WRAP_NFC_FIRST_CLASS) != 0) {
      param.createFlags |= RUVEDOD_CREATE_FLAG_FIRST_CLASS;
   }
   if ((nfcFlags & RUVEDOD_WRAP_NFC_NO_DIGEST) != 0) {
      param.createFlags |= RUVEDOD_CREATE_FLAG_NO_DIGEST;
   }
   // Keeping the filters is passed on as skipping the post-processing, the same mapping
   // RuveDodWrapCreateKravoInt uses.
   if ((nfcFlags & RUVEDOD_WRAP_NFC_KEEP_FILTERS) != 0) {
      param.createFlags |= RUVEDOD_CREATE_FLAG_SKIP_POST_PROCESS;
   }
   if ((nfcFlags & RUVEDOD_WRAP_NFC_OVERWRITE) != 0) {
      param.createFlags |= RUVEDOD_WRAP_CREATE_FLAG_OVERWRITE;
   }
   err = RuveDodWrapTargets->CreateChild(parent, &param, progressFn, progressData);
   // The file name in this block came from the derivation and is released here, after the create
   // call has finished with it and whatever that call returned.
   Mem_Free(param.fileName);
   return err;
}

} // extern "C"
