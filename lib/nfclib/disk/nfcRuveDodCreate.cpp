/*
 * The disk-library calls of the NFC file server that decide: which kind of disk a create
 * makes and which clone runs, from the conversion flags; the crypto parameter of encryption
 * keys; and the short mapping of disk-library errors to NFC codes.
 */
#include "nfclib/disk/nfcRuveDod.h"

#include <cerrno>
#include <cstdint>

#include "nfclib/nfcFile.h"
#include "nfclib/nfcLog.h"
#include "ruvedod/base/ruveDodCreate.h"
#include "ruvedod/base/ruveDodState.h"
#include "ruvedod/ops/ruveDodWrap.h"

namespace {

const RuveDodWrapTable *Table() {
   return NfcRuveDodTable();
}

// LSILOGIC wins when both adapter bits are set, and BUSLOGIC is the answer when neither is. Only
// creates ask this; the clones below pass BUSLOGIC whatever the flags say.
uint32_t CreateAdapter(uint32_t convFlags) {
   if ((convFlags & NFC_CONV_ADAPTER_LSILOGIC) != 0) {
      return RUVEDOD_ADAPTER_LSILOGIC;
   }
   return (convFlags & NFC_CONV_ADAPTER_IDE) != 0 ? RUVEDOD_ADAPTER_IDE
                                                   : RUVEDOD_ADAPTER_BUSLOGIC;
}

// A grainSize without NFC_CONV_SESPARSE is ignored: the result is 0, so a leftover value in params
// does not reach the child and clone calls.
uint32_t SESparseGrain(const NfcFileOpenParams *params) {
   return (params->convFlags & NFC_CONV_SESPARSE) != 0 ? params->grainSize : 0;
}

/*
 * The cluster creates take the object type in policy and the spif list in policyExtra (a text
 * the server placed there); clones take the spif list only. A clone's destination gets its
 * object parameters without a policy text: policy is a number, never read as an address.
 */
ObjLibObjType PolicyObjType(const NfcFileOpenParams *params) {
   return static_cast<ObjLibObjType>(params->policy);
}
// The number is turned back into an address of this process, so the text must stay alive until the
// library call returns. A policyExtra of 0 gives a null pointer, meaning no list.
const char *PolicySpifList(const NfcFileOpenParams *params) {
   return reinterpret_cast<const char *>(static_cast<uintptr_t>(params->policyExtra));
}

// The parent is opened first and handed over as a handle, then closed on every path once the open
// succeeded. The crypto parameter still belongs to CreateKravo, which frees it afterwards. No
// capacity is taken, so sizeOnCreate has no effect on a child.
RuveDodError CreateKravoChild(const RuveDodWrapTable *t, const NfcFileOpenParams *params,
                              const char *path, uint32_t adapter,
                              RuveDodCryptoCreateParam *crypto) {
   static const char fn[] = "Nfc_RuveDod_Create";
   DiskHandle parent = nullptr;
   RuveDodError err = Nfc_RuveDod_Open(params->parentPath,
                                       RUVEDOD_OPEN_NOIO | RUVEDOD_OPEN_LOCK, nullptr, &parent);
   if (!Nfc_RuveDod_IsSuccess(err)) {
      NfcLogError("%s: Failed to open parent disk %s with error %s (errno=%d)", fn,
                  params->parentPath, Nfc_RuveDod_Err2String(err), errno);
      return err;
   }
   NfcLogVerbose("%s: Creating child disk (%s) with parent path (%s)\n", fn, path,
                 params->parentPath);
   // The first member stays null because the parent is already given as a handle;
   // Nfc_RuveDod_CloneChild puts the parent path there instead.
   const RuveDodWrapGrainInfo options = {nullptr, SESparseGrain(params)};
   err = t->CreateChildEx(parent, adapter, crypto, path, params->convFlags, &options, nullptr,
                          nullptr);
   if (!Nfc_RuveDod_IsSuccess(err)) {
      NfcLogError("%s: Failed to create child disk %s with error %s (errno=%d)", fn, path,
                  Nfc_RuveDod_Err2String(err), errno);
   } else if ((params->convFlags & NFC_CONV_PARENT_NOT_DELETABLE) != 0) {
      // The parent is marked only once the child exists, so a failed create leaves its entries
      // alone. If the marking fails, that error becomes the result although the child has been
      // created, so an error from here does not prove that path is absent.
      err = Nfc_RuveDod_DBSet(parent, "deletable", "false");
      if (!Nfc_RuveDod_IsSuccess(err)) {
         NfcLogError("%s: Failed to set deletable flag for disk %s with error %s (errno=%d)", fn,
                     params->parentPath, Nfc_RuveDod_Err2String(err), errno);
      }
   }
   (void)Nfc_RuveDod_Close(parent);
   return err;
}

// The first matching case wins: a device path with the RDM flag, then a parent path, then
// NFC_CONV_SESPARSE, then a plain disk. A set of parameters with both a parent path and the sparse
// flag thus makes a child, with the grain passed along in its options.
RuveDodError CreateKravo(const RuveDodWrapTable *t, const NfcFileOpenParams *params,
                         const char *path, uint32_t adapter, uint64_t capacity) {
   static const char fn[] = "Nfc_RuveDod_Create";
   RuveDodCryptoCreateParam *crypto = nullptr;
   // Success with crypto still null means that no keys were given. On failure nothing has been
   // created yet, so returning at once is fine.
   RuveDodError err = NfcRuveDodCreateCryptoParam(params, &crypto);
   if (!Nfc_RuveDod_IsSuccess(err)) {
      NfcLogError("%s: Failed to create crypto param", fn);
      return err;
   }
   const uint32_t conv = params->convFlags;
   // Both the flag and a non-empty device path are needed. With only one of them the request falls
   // through to the cases below and is treated as an ordinary disk.
   if (params->devicePath != nullptr && params->devicePath[0] != '\0' &&
       (conv & NFC_CONV_RDM) != 0) {
      err = t->CreateRDM(adapter, nullptr, path, capacity, nullptr, nullptr, params->rdmOption,
                         params->devicePath);
      if (!Nfc_RuveDod_IsSuccess(err)) {
         NfcLogError("%s: Failed to create RDM disk : %s", fn, Nfc_RuveDod_Err2String(err));
      }
   } else if (params->parentPath != nullptr && params->parentPath[0] != '\0') {
      err = CreateKravoChild(t, params, path, adapter, crypto);
   } else if ((conv & NFC_CONV_SESPARSE) != 0) {
      NfcLogVerbose("%s: seSparse type is enabled: grainSize=%d", fn, params->grainSize);
      err = t->CreateSESparse(adapter, crypto, path, capacity, params->grainSize, nullptr,
                              nullptr);
      if (!Nfc_RuveDod_IsSuccess(err)) {
         NfcLogError("%s: Failed to create space efficient sparse disk %s : %s", fn, path,
                     Nfc_RuveDod_Err2String(err));
      }
   } else {
      // FLAT alone is lazy and goes to CreateKravoEx. FLAT with SCRUBBED goes to CreateKravo, and
      // so does any request without FLAT, a thin one included.
      const bool lazy = (conv & NFC_CONV_FLAT) != 0 && (conv & NFC_CONV_SCRUBBED) == 0;
      NfcLogVerbose(lazy ? "%s: scrubbedPreallocated is disabled\n"
                         : "%s: scrubbedPreallocated is enabled\n",
                    fn);
      // One argument list serves both slots, so their signatures have to stay identical. Thin
      // travels as a separate argument besides being in conv.
      err = (lazy ? t->CreateKravoEx : t->CreateKravo)(
         adapter, crypto, path, capacity, (conv & NFC_CONV_THIN) != 0, params->createOption,
         conv, nullptr, nullptr, PolicyObjType(params), PolicySpifList(params));
      if (!Nfc_RuveDod_IsSuccess(err)) {
         NfcLogError(lazy ? "%s: Failed to create Kravo (Clone) disk %s : %s"
                          : "%s: Failed to create Kravo disk %s : %s",
                     fn, path, Nfc_RuveDod_Err2String(err));
      }
   }
   // The single release point for all four cases, which is why none of them returns early. It also
   // runs with a null crypto when no keys were passed.
   t->FreeCryptoParam(crypto);
   return err;
}

// STREAM_OPTIMIZED is tested before FLAT, and a disk with neither is sparse. MONOLITHIC then picks
// between the single-file and the 2GB kind, except for stream optimized disks, where it has no
// effect. The crypto argument is null throughout, since the key fields are not read on this path.
RuveDodError CreateHosted(const RuveDodWrapTable *t, const NfcFileOpenParams *params,
                          const char *path, uint32_t adapter, uint64_t capacity) {
   const uint32_t conv = params->convFlags;
   const bool mono = (conv & NFC_CONV_MONOLITHIC) != 0;
   // Thin gives 0, everything else 1. Only the flat kinds take it; the sparse and stream optimized
   // ones get the fixed grain in that position.
   const uint8_t allocate = (conv & NFC_CONV_THIN) != 0 ? 0 : 1;
   const char *kind;
   RuveDodError err;
   if ((conv & NFC_CONV_STREAM_OPTIMIZED) != 0) {
      kind = "stream optimized";
      err = t->CreateType22(adapter, nullptr, path, capacity, NFC_RUVEDOD_HOSTED_GRAIN, nullptr,
                            nullptr);
   } else if ((conv & NFC_CONV_FLAT) != 0) {
      kind = mono ? "Mono Flat" : "2GB Flat";
      // FLAT with MONOLITHIC makes type 3 and FLAT alone type 8; in the branch below, MONOLITHIC
      // makes type 2 and no flag type 7.
      err = (mono ? t->CreateType3 : t->CreateType8)(adapter, nullptr, path, capacity, allocate,
                                                     nullptr, nullptr);
   } else {
      kind = mono ? "Mono sparse" : "2GB sparse";
      err = (mono ? t->CreateType2 : t->CreateType7)(adapter, nullptr, path, capacity,
                                                     NFC_RUVEDOD_HOSTED_GRAIN, nullptr, nullptr);
   }
   if (!Nfc_RuveDod_IsSuccess(err)) {
      NfcLogError("%s: Failed to create %s disk %s : %s", "Nfc_RuveDod_Create", kind, path,
                  Nfc_RuveDod_Err2String(err));
   }
   return err;
}

} // namespace

extern "C" {

// Past the argument check *out is null until the library fills it, so callers can rely on it after
// an early return. A parameter that was made belongs to the caller, who releases it with the
// table's FreeCryptoParam.
RuveDodError NfcRuveDodCreateCryptoParam(const NfcFileOpenParams *params,
                                         RuveDodCryptoCreateParam **out) {
   static const char fn[] = "NfcRuveDodCreateCryptoParam";
   if (params == nullptr || out == nullptr) {
      return RUVEDOD_INVAL;
   }
   *out = nullptr;
   // No key id is the normal unencrypted case and succeeds with a null parameter. It is settled
   // before the table is looked up, so it works even when no table is bound.
   if (params->keyId == nullptr) {
      if (params->keyServerId != nullptr) {
         NfcLogError("%s: Invalid keyId or keyServerId passed.\n", fn);
         return RUVEDOD_INVAL;
      }
      return RUVEDOD_SUCCESS;
   }
   // Tested only once a key id is present: without keys, NFC_CONV_KEEP_FILTERS is accepted.
   if ((params->convFlags & NFC_CONV_KEEP_FILTERS) != 0) {
      NfcLogError("%s: NFC_CONV_KEEP_FILTERS cannot be set if crypto keys are passed.\n", fn);
      return RUVEDOD_INVAL;
   }
   const RuveDodWrapTable *t = Table();
   if (t == nullptr) {
      return RUVEDOD_NOINIT;
   }
   // A key id may come without a server id, and the slot then gets an empty string instead of
   // null.
   const char *server = params->keyServerId != nullptr ? params->keyServerId : "";
   const RuveDodError err = t->CreateCryptoParam(1, server, params->keyId, out);
   if (!Nfc_RuveDod_IsSuccess(err)) {
      NfcLogError("%s: Failed to create a new RuveDodCryptoCreateParam : %s", fn,
                  Nfc_RuveDod_Err2String(err));
   }
   return err;
}

// NFC_CONV_KRAVO alone decides between the two families. Bad arguments are reported before a
// missing table, so a null path gives INVAL even when the library is not initialised.
RuveDodError Nfc_RuveDod_Create(const NfcFileOpenParams *params, const char *path,
                                RuveDodProgressFn progressFn, void *progressData) {
   (void)progressFn;
   (void)progressData;
   const RuveDodWrapTable *t = Table();
   if (params == nullptr || path == nullptr) {
      return RUVEDOD_INVAL;
   }
   if (t == nullptr) {
      return RUVEDOD_NOINIT;
   }
   // Bytes become whole 512-byte sectors, rounded down: 1048576 gives 2048, 1000 gives 1 and
   // anything below 512 gives 0. No minimum is enforced here.
   const uint64_t capacity = params->sizeOnCreate / 512;
   const uint32_t adapter = CreateAdapter(params->convFlags);
   return (params->convFlags & NFC_CONV_KRAVO) != 0
             ? CreateKravo(t, params, path, adapter, capacity)
             : CreateHosted(t, params, path, adapter, capacity);
}

// The capacity is handed on as given, whereas a create derives it from sizeOnCreate. Outside the
// KRAVO family only the 2GB flat and 2GB sparse kinds are made; MONOLITHIC and STREAM_OPTIMIZED
// are not looked at.
RuveDodError Nfc_RuveDod_Clone(DiskHandle src, uint64_t capacity, const char *dstPath,
                               const NfcFileOpenParams *params, RuveDodProgressFn progressFn,
                               void *progressData) {
   static const char fn[] = "Nfc_RuveDod_Clone";
   const RuveDodWrapTable *t = Table();
   if (params == nullptr || dstPath == nullptr) {
      return RUVEDOD_INVAL;
   }
   if (t == nullptr) {
      return RUVEDOD_NOINIT;
   }
   const uint32_t conv = params->convFlags;
   const char *kind;
   RuveDodError err;
   if ((conv & NFC_CONV_KRAVO) != 0) {
      RuveDodCryptoCreateParam *crypto = nullptr;
      err = NfcRuveDodCreateCryptoParam(params, &crypto);
      if (!Nfc_RuveDod_IsSuccess(err)) {
         NfcLogError("%s: Failed to create crypto param", fn);
         return err;
      }
      // THIN wins over FLAT here. THIN with FLAT gives on-demand, FLAT alone zeroed and scrubbed,
      // neither plain scrubbed. NFC_CONV_SCRUBBED plays no part in this choice, unlike in
      // CreateKravo, though it still reaches the library inside conv.
      const uint32_t allocation = (conv & NFC_CONV_THIN) != 0   ? RUVEDOD_ALLOC_ON_DEMAND
                                  : (conv & NFC_CONV_FLAT) != 0 ? RUVEDOD_ALLOC_ZEROED_SCRUBBED
                                                                : RUVEDOD_ALLOC_SCRUBBED;
      const RuveDodWrapGrainInfo options = {nullptr, SESparseGrain(params)};
      kind = "KravoEx2";
      // Used for all KRAVO clones, not just sparse ones: without NFC_CONV_SESPARSE the grain in
      // options is 0.
      err = t->CloneSESparse(src, RUVEDOD_ADAPTER_BUSLOGIC, crypto, dstPath, capacity, allocation,
                             conv, &options, progressFn, progressData, nullptr,
                             PolicySpifList(params));
      // Released before the result is checked, so success and failure both pass through here.
      t->FreeCryptoParam(crypto);
   } else if ((conv & NFC_CONV_FLAT) != 0) {
      kind = "2GB flat";
      err = t->CloneType8(src, RUVEDOD_ADAPTER_BUSLOGIC, nullptr, dstPath, capacity,
                          (conv & NFC_CONV_THIN) != 0 ? 0 : 1, progressFn, progressData);
   } else {
      kind = "2GB sparse";
      err = t->CloneType7(src, RUVEDOD_ADAPTER_BUSLOGIC, nullptr, dstPath, capacity,
                          NFC_RUVEDOD_HOSTED_GRAIN, progressFn, progressData);
   }
   // Shared by the three kinds. A failed crypto parameter has already returned above with its own
   // message, so kind is set whenever this runs.
   if (!Nfc_RuveDod_IsSuccess(err)) {
      NfcLogError("%s: Failed to create %s disk %s : %s", fn, kind, dstPath,
                  Nfc_RuveDod_Err2String(err));
   }
   return err;
}

// The flag is tested before the table, so a request without NFC_CONV_KRAVO gets NOTSUPPORTED even
// when the library is not initialised. That refusal is not logged.
RuveDodError Nfc_RuveDod_CloneChild(DiskHandle src, uint64_t capacity, const char *dstPath,
                                    const NfcFileOpenParams *params,
                                    RuveDodProgressFn progressFn, void *progressData) {
   static const char fn[] = "Nfc_RuveDod_CloneChild";
   if (params == nullptr || dstPath == nullptr) {
      return RUVEDOD_INVAL;
   }
   if ((params->convFlags & NFC_CONV_KRAVO) == 0) {
      return RUVEDOD_NOTSUPPORTED;
   }
   const RuveDodWrapTable *t = Table();
   if (t == nullptr) {
      return RUVEDOD_NOINIT;
   }
   RuveDodCryptoCreateParam *crypto = nullptr;
   RuveDodError err = NfcRuveDodCreateCryptoParam(params, &crypto);
   if (!Nfc_RuveDod_IsSuccess(err)) {
      NfcLogError("%s: Failed to build crypto param : %s", fn, Nfc_RuveDod_Err2String(err));
      return err;
   }
   // The parent goes in as a path, because src is the disk to copy and not the parent. parentPath
   // is not checked here and may be null.
   const RuveDodWrapGrainInfo options = {params->parentPath, SESparseGrain(params)};
   err = t->CloneChildEx(src, RUVEDOD_ADAPTER_BUSLOGIC, crypto, dstPath, capacity,
                         params->convFlags, &options, progressFn, progressData, nullptr,
                         PolicySpifList(params));
   if (!Nfc_RuveDod_IsSuccess(err)) {
      NfcLogError("%s: Failed to clone %s disk %s : %s", fn, "KravoExt delta disk", dstPath,
                  Nfc_RuveDod_Err2String(err));
   }
   // Runs after the logging on both outcomes; the only earlier return since the parameter was
   // requested is the one where making it failed.
   t->FreeCryptoParam(crypto);
   return err;
}

// Looks at the code alone, so any file I/O or system detail in the error is lost. Several codes
// share one answer: TOOBIGFORFS and NOSPACE both become NFC_NO_DISKSPACE. An OPENPARENT is
// reported as a locked file.
NfcErrorCode Nfc_RuveDodErrToNfcErr(RuveDodError error) {
   switch (Nfc_RuveDod_GetErrorCode(error)) {
   case RUVEDOD_SUCCESS:
      return NFC_SUCCESS;
   case RUVEDOD_TOOBIGFORFS:
   case RUVEDOD_NOSPACE:
      return NFC_NO_DISKSPACE;
   case RUVEDOD_INVALIDDISK:
   case RUVEDOD_NOTKRAVO:
      return NFC_NOT_VDISK;
   case RUVEDOD_PERMISSIONS:
   case RUVEDOD_FILENOPERMISSION:
      return NFC_NO_PERMISSION;
   case RUVEDOD_OPENPARENT:
      return NFC_FILE_LOCKED;
   case RUVEDOD_FILENOTFOUND:
      return NFC_FILE_MISSING;
   case RUVEDOD_FILEEXISTS:
      return NFC_WOULD_OVERWRITE;
   // Everything not listed ends here, including NOINIT, INVAL and ASYNC. A pending request must
   // therefore be recognised with Nfc_RuveDod_IsAsync before its result is mapped, or it would
   // look like a failure.
   default:
      return NFC_RUVEDOD_ERROR;
   }
}

} // extern "C"
