/*
 * Per-path operations: unlink, existence, sizes, legacy URIs, creation, capability queries and
 * the batch hints.
 */
#include "objlib/objLib.h"

#include "base/log.h"
#include "base/utilMem.h"

namespace {

// Carries out operations that name an object by path or id instead of by handle. The usual course
// is to check the library state and arguments, resolve the path to a type, fetch that type's ops
// table and call one slot, answering OBJLIB_UNSUPP when the table or slot is absent. Size and
// capability queries have a fallback answer for back-ends without the slot. Batch calls first make
// sure that all ids share one type, because a single ops table serves the whole batch.
const ObjLibBackendOps *OpsOfPath(const char *path) {
   return ObjLib_GetBackendOps(ObjLibTypeFromPath(path));
}

/* The type shared by every id of a batch, or -1 after the warning. */
ObjLibObjType BatchType(const char *operation, const char **objIDs, uint32_t count) {
   // Reads the first id unconditionally, so callers must refuse a count of zero beforehand.
   const ObjLibObjType type = ObjLibTypeFromPath(objIDs[0]);
   for (uint32_t i = 1; i < count; i++) {
      const ObjLibObjType other = ObjLibTypeFromPath(objIDs[i]);
      // Stops at the first id that differs. For two file paths followed by an encobj one, i = 2
      // warns and the batch is refused before a back-end sees it.
      if (other != type) {
         Warning("OBJLIB-LIB: %s : failed as objects belong to different ObjLib backends "
                 "(%s : %s)\n",
                 operation, ObjLib_GetBackendName(type), ObjLib_GetBackendName(other));
         // Type ids start at 1, so callers can test for a negative value.
         return -1;
      }
   }
   return type;
}

// Returns the result unchanged, so callers can wrap the slot call in it.
ObjLibError LogBatchFailure(const char *operation, uint32_t count, ObjLibError result) {
   if (ObjLib_ErrorKind(result) != OBJLIB_SUCCESS) {
      Log("OBJLIB-LIB: %s : failed for %u objects with %s : (%I64u).\n", operation, count,
          ObjLib_ErrorMessage(result), result);
   }
   return result;
}

// Compares whole result values, not just their kinds. A count of zero accepts nothing and never
// reads `accepted`, which may then be null.
bool IsAccepted(uint64_t result, const uint64_t *accepted, uint32_t count) {
   for (uint32_t i = 0; i < count; i++) {
      if (accepted[i] == result) {
         return true;
      }
   }
   return false;
}

} // namespace

extern "C" {

// A path without a known prefix goes to the file back-end. `flags` and `baseDir` are passed on
// unchecked.
ObjLibError ObjLib_Unlink(const char *path, uint32_t flags, const char *baseDir) {
   if (!ObjLib_IsInitialized()) {
      return OBJLIB_UNINIT;
   }
   if (path == nullptr) {
      return OBJLIB_INVALID;
   }
   const ObjLibBackendOps *ops = OpsOfPath(path);
   if (ops == nullptr || ops->Unlink == nullptr) {
      return OBJLIB_UNSUPP;
   }
   return ops->Unlink(path, flags, baseDir);
}

// False is also the answer for an uninitialized library, a null path or a back-end without the
// slot, so it does not prove that the object is absent.
bool ObjLib_Exists(const char *path) {
   if (!ObjLib_IsInitialized()) {
      Log("OBJLIB-LIB: %s : Objlib not initialized.\n", "ObjLib_Exists");
      return false;
   }
   if (path == nullptr) {
      return false;
   }
   const ObjLibBackendOps *ops = OpsOfPath(path);
   return ops != nullptr && ops->Exists != nullptr && ops->Exists(path);
}

ObjLibError ObjLib_GetAllocSizeByPath(const char *path, uint32_t selector, ObjLibSizeInfo *size) {
   if (!ObjLib_IsInitialized()) {
      return OBJLIB_UNINIT;
   }
   if (path == nullptr || size == nullptr) {
      return OBJLIB_INVALID;
   }
   const ObjLibBackendOps *ops = OpsOfPath(path);
   if (ops == nullptr || ops->GetAllocSizeByPath == nullptr) {
      return OBJLIB_UNSUPP;
   }
   return ops->GetAllocSizeByPath(path, selector, size);
}

// Never succeeds: once the library state and the id have passed their checks, the answer is
// OBJLIB_UNSUPP.
ObjLibError ObjLib_FinalizeCreate(const char *objID, ObjLibExtParams *extParams) {
   /* Slot 47 is empty in every back-end of this system. */
   (void)extParams;
   if (!ObjLib_IsInitialized()) {
      return OBJLIB_UNINIT;
   }
   if (objID == nullptr) {
      return OBJLIB_INVALID;
   }
   return OBJLIB_UNSUPP;
}

// Treats "cannot tell" as "not legacy": a null argument or a missing slot is a success, with false
// already stored wherever there is a place for it.
ObjLibError ObjLib_IsLegacyURI(const char *uri, bool *legacy) {
   if (legacy != nullptr) {
      *legacy = false;
   }
   if (uri == nullptr || legacy == nullptr) {
      return OBJLIB_SUCCESS;
   }
   // There is no initialization check. Before ObjLib_Init the registry has no entries, so no ops
   // are found and the answer stays false.
   const ObjLibBackendOps *ops = OpsOfPath(uri);
   if (ops == nullptr || ops->IsLegacyURI == nullptr) {
      return OBJLIB_SUCCESS;
   }
   return ops->IsLegacyURI(uri, legacy);
}

// The back-end is chosen by `uri`; `descriptorPath` is only passed along and is not checked for
// null here.
ObjLibError ObjLib_UpgradeLegacyURI(const char *descriptorPath, const char *uri, char **newURI) {
   if (uri == nullptr || newURI == nullptr) {
      return OBJLIB_INVALID;
   }
   const ObjLibBackendOps *ops = OpsOfPath(uri);
   if (ops == nullptr || ops->UpgradeLegacyURI == nullptr) {
      return OBJLIB_UNSUPP;
   }
   return ops->UpgradeLegacyURI(descriptorPath, uri, newURI);
}

ObjLibError ObjLib_SupportsSize(const char *path, uint64_t size) {
   static const char kFunction[] = "ObjLib_SupportsSize";
   // 2^41 bytes is 2,199,023,255,552, the 2TB named in the log message below.
   const uint64_t kAssumedLimit = uint64_t{1} << 41;
   if (!ObjLib_IsInitialized()) {
      return OBJLIB_UNINIT;
   }
   if (path == nullptr) {
      Log("OBJLIB-LIB: %s: failed to figure out the backend type from the path: %s, Error: %s\n",
          kFunction, "(null)", ObjLib_ErrorMessage(OBJLIB_INVALID));
      return OBJLIB_INVALID;
   }
   const ObjLibObjType type = ObjLibTypeFromPath(path);
   const ObjLibBackendOps *ops = ObjLib_GetBackendOps(type);
   // A back-end with the slot has the final say, and the assumed limit is not applied on top.
   if (ops != nullptr && ops->SupportsSize != nullptr) {
      return ops->SupportsSize(path, size);
   }
   const char *name = ObjLib_GetBackendName(type);
   Log("OBJLIB-LIB: %s: Backend (%s) doesn't support SupportsSize API. Assuming 2TB as max "
       "supported.\n",
       kFunction, name != nullptr ? name : "");
   // The limit is inclusive: exactly 2^41 bytes succeeds and one byte more gives OBJLIB_UNSUPP.
   return size <= kAssumedLimit ? OBJLIB_SUCCESS : OBJLIB_UNSUPP;
}

// A missing slot is reported before a bad class, so OBJLIB_UNSUPP wins when both apply.
ObjLibError ObjLib_TruncateByObjID(const char *path, uint64_t size, uint32_t objClass,
                                   uint64_t arg) {
   static const char kFunction[] = "ObjLib_TruncateByObjID";
   if (!ObjLib_IsInitialized()) {
      return OBJLIB_UNINIT;
   }
   if (path == nullptr) {
      return OBJLIB_INVALID;
   }
   const ObjLibObjType type = ObjLibTypeFromPath(path);
   const ObjLibBackendOps *ops = ObjLib_GetBackendOps(type);
   if (ops == nullptr || ops->TruncateByObjID == nullptr) {
      return OBJLIB_UNSUPP;
   }
   // Class 0 skips the check and is still handed to the back-end.
   if (objClass != 0 && !ObjLibIsClassSupported(objClass, type)) {
      Log("OBJLIB-LIB: %s: Invalid object class.\n", kFunction);
      return OBJLIB_INVALID;
   }
   const ObjLibError result = ops->TruncateByObjID(path, size, objClass, arg);
   if (ObjLib_ErrorKind(result) != OBJLIB_SUCCESS) {
      Log("OBJLIB-LIB: %s: Failed to truncate object %s: %s (%I64u).\n", kFunction, path,
          ObjLib_ErrorMessage(result), result);
   }
   return result;
}

// Describes the object either by path or by creation parameters. The back-end's own answer is
// preferred; without the slot, the capability list registered for the type decides.
ObjLibError ObjLib_IsCapabilitySupportedByObjID(const char *path, ObjLibExtParams *extParams,
                                                const char *capability, bool *supported) {
   if (!ObjLib_IsInitialized()) {
      Log("OBJLIB-LIB: %s: Querying object capability '%s' without initializing objLib.\n",
          "ObjLib_IsCapabilitySupportedByObjID", capability != nullptr ? capability : "(null)");
      return OBJLIB_UNINIT;
   }
   // The two null tests are equal when both or neither of `path` and `extParams` are given, so
   // exactly one of them must be present.
   if ((path == nullptr) == (extParams == nullptr) || capability == nullptr ||
       supported == nullptr) {
      return OBJLIB_INVALID;
   }
   // The type from the parameters is not range-checked here. An invalid one finds no ops, and the
   // fallback query then logs it and answers false while this call still returns success.
   const ObjLibObjType type = extParams != nullptr
                                 ? static_cast<ObjLibObjType>(extParams->type)
                                 : ObjLibTypeFromPath(path);
   const ObjLibBackendOps *ops = ObjLib_GetBackendOps(type);
   if (ops != nullptr && ops->IsCapabilitySupportedByObjID != nullptr) {
      return ops->IsCapabilitySupportedByObjID(path, extParams, capability, supported);
   }
   *supported = ObjLib_IsCapabilitySupported(type, capability);
   return OBJLIB_SUCCESS;
}

// The type comes from the parameters, not from a path prefix.
ObjLibError ObjLib_Create(ObjLibCreateParams *params) {
   if (!ObjLib_IsInitialized()) {
      return OBJLIB_UNINIT;
   }
   if (params == nullptr || params->extParams == nullptr) {
      return OBJLIB_INVALID;
   }
   ObjLibExtParams *ext = params->extParams;
   ObjLibObjType type = static_cast<ObjLibObjType>(ext->type);
   // This tests the id's range only; a type in range without a back-end is caught below as
   // OBJLIB_UNSUPP.
   if (!ObjLib_IsValidObjType(type)) {
      Log("OBJLIB-LIB: Invalid object type.\n");
      return OBJLIB_INVALID;
   }
   // Checked against the requested type, before a key ring can switch it to encfile.
   if (!ObjLibIsClassSupported(ext->objClass, type)) {
      Log("OBJLIB-LIB: %s: Invalid object class.\n", "ObjLib_Create");
      return OBJLIB_INVALID;
   }
   // The same switch as in ObjLib_Open. Only the local copy changes, so the back-end still finds
   // the file type in ext->type.
   if (type == OBJLIB_TYPE_FILE && ext->userRing != nullptr) {
      type = OBJLIB_TYPE_ENCFILE;
   }
   const ObjLibBackendOps *ops = ObjLib_GetBackendOps(type);
   if (ops == nullptr || ops->Create == nullptr) {
      return OBJLIB_UNSUPP;
   }
   return ops->Create(params);
}

ObjLibError ObjLib_ZindleHintBegin(const char **objIDs, uint32_t count, uint64_t hint,
                                   void *progress, ObjLibBatchResults *results) {
   static const char kFunction[] = "ObjLib_ZindleHintBegin";
   if (!ObjLib_IsInitialized()) {
      return OBJLIB_UNINIT;
   }
   // A zero count has to be refused before BatchType reads the first id; a zero hint is refused as
   // well.
   if (objIDs == nullptr || hint == 0 || count == 0) {
      return OBJLIB_INVALID;
   }
   const ObjLibObjType type = BatchType(kFunction, objIDs, count);
   if (type < 0) {
      return OBJLIB_INVALID;
   }
   const ObjLibBackendOps *ops = ObjLib_GetBackendOps(type);
   if (ops == nullptr || ops->ZindleHintBegin == nullptr) {
      return OBJLIB_UNSUPP;
   }
   // `progress` and `results` are passed through without a null check, so the back-end decides
   // what a null means.
   return LogBatchFailure(kFunction, count, ops->ZindleHintBegin(objIDs, count, hint, progress, results));
}

// Takes no hint value; otherwise it follows the same steps as ObjLib_ZindleHintBegin, including
// the rule of one type per batch.
ObjLibError ObjLib_ZindleHintComplete(const char **objIDs, uint32_t count,
                                      ObjLibBatchResults *results) {
   static const char kFunction[] = "ObjLib_ZindleHintComplete";
   if (!ObjLib_IsInitialized()) {
      return OBJLIB_UNINIT;
   }
   if (objIDs == nullptr || count == 0) {
      return OBJLIB_INVALID;
   }
   const ObjLibObjType type = BatchType(kFunction, objIDs, count);
   if (type < 0) {
      return OBJLIB_INVALID;
   }
   const ObjLibBackendOps *ops = ObjLib_GetBackendOps(type);
   if (ops == nullptr || ops->ZindleHintComplete == nullptr) {
      return OBJLIB_UNSUPP;
   }
   return LogBatchFailure(kFunction, count, ops->ZindleHintComplete(objIDs, count, results));
}

// Judges a batch in two stages: first the overall result, then, if its kind is success, the result
// of each object.
bool ObjLib_IsBatchResultSuccess(uint64_t overall, const uint64_t *accepted,
                                 uint32_t acceptedCount, const char *const *names,
                                 uint32_t resultCount, ObjLibBatchResults *holder,
                                 const char *operation) {
   // An overall value on the accepted list settles the matter, and the per-object results are not
   // looked at.
   if (IsAccepted(overall, accepted, acceptedCount)) {
      return true;
   }
   if (ObjLib_ErrorKind(overall) != OBJLIB_SUCCESS) {
      return false;
   }
   bool success = true;
   if (holder != nullptr && holder->results != nullptr) {
      // `resultCount` must not exceed the length of the results array or, when given, of `names`.
      for (uint32_t i = 0; i < resultCount; i++) {
         const uint64_t result = holder->results[i];
         // An entry passes if its kind is success or its exact value is accepted. With only E1
         // accepted, results of success, E1 and E2 pass twice and fail at the third.
         if (ObjLib_ErrorKind(result) != OBJLIB_SUCCESS &&
             !IsAccepted(result, accepted, acceptedCount)) {
            Warning("%s: %s returned error for object '%s': %s.\n",
                    "ObjLib_IsBatchResultSuccess", operation,
                    names != nullptr && names[i] != nullptr ? names[i] : "",
                    ObjLib_ErrorMessage(result));
            success = false;
            // One failure decides the answer, so at most one object is named in the log; the
            // results are still freed below.
            break;
         }
      }
   }
   if (holder != nullptr) {
      // The array is freed before the holder that points to it. The caller must not use either one
      // after this.
      Mem_Free(holder->results);
      Mem_Free(holder);
   }
   return success;
}

} // extern "C"
