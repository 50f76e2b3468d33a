/*
 * Ext params: made by the create, new and copy/clone operations, freed by ObjLib_FreeExtParams,
 * read and written by the back-ends.
 */
#include "objlib/objLib.h"

#include "base/log.h"
#include "base/utilMem.h"
#include "file/file.h"

#include <cstdlib>
#include <cstring>

namespace {

// Builds, refills, applies and frees ext params records. The create, copy and clone functions
// start from NewRecord, add the common fields, let the back-end of the record's type add its own,
// and hand the record out only when all of that succeeded; otherwise FreeRecord releases what was
// built. ObjLib_NewExtParams does the same around ObjLibGetExtParamsInt, which reads the values of
// an existing object. ObjLib_SetExtParams sends a record to the back-end and reports either by
// return value or by callback. The public entry points need an initialized library, and callers
// release records with ObjLib_FreeExtParams.
const ObjLibError kNoMemory = (uint64_t{12} << 16) | OBJLIB_OS; /* 0xC0004 */

bool IsQueued(ObjLibError result) {
   // Only the low byte of the detail is compared, so OBJLIB_QUEUED (0x10001) matches, and so does
   // 0x1010001, whose detail 0x101 also ends in 1.
   return ObjLib_ErrorKind(result) == OBJLIB_AIOMGR && (ObjLib_ErrorDetail(result) & 0xFF) == 1;
}

/* A zero-filled record with the made-state defaults and an empty back-end list. */
ObjLibExtParams *NewRecord(ObjLibObjType type, uint32_t objClass) {
   ObjLibExtParams *ext =
      static_cast<ObjLibExtParams *>(Mem_CallocOrPanic(1, sizeof(ObjLibExtParams)));
   ext->type = static_cast<uint32_t>(type);
   ext->objClass = objClass;
   // These two start with all bits set, so an unset value can be told from a real 0.
   ext->value1 = ~uint64_t{0};
   ext->value2 = ~uint64_t{0};
   ext->backendParams = DDB_Create();
   return ext;
}

/* A copy of the policy into the record; false (after the log line) when it cannot be had. */
bool CopyPolicy(const char *operation, ObjLibExtParams *ext, const char *policy) {
   // No policy counts as success and leaves the record alone. Otherwise the pointer is overwritten
   // without freeing an old one, so the record must not hold a policy yet.
   if (policy == nullptr) {
      return true;
   }
   ext->policy = strdup(policy);
   if (ext->policy == nullptr) {
      Log("OBJLIB-LIB: %s: failed to duplicate the policy string.\n", operation);
      return false;
   }
   return true;
}

/* Frees a record whatever the library state. */
void FreeRecord(ObjLibExtParams *ext) {
   if (ext == nullptr) {
      return;
   }
   // The record's type picks the back-end that frees its part, so the type has to be right before
   // a record can be dropped. The back-end goes first, while the common fields are still there for
   // it to read.
   const ObjLibBackendOps *ops = ObjLib_GetBackendOps(static_cast<ObjLibObjType>(ext->type));
   if (ops != nullptr && ops->FreeExtParams != nullptr) {
      ops->FreeExtParams(ext);
   }
   // The policy was made by strdup and goes back through free; the other strings come from the
   // Mem_ functions.
   free(ext->policy);
   Mem_Free(ext->text);
   Mem_Free(ext->createPath);
   DDB_Destroy(ext->backendParams);
   Mem_Free(ext);
}

} // namespace

extern "C" {

// Except when extParams itself is null, a failure leaves *extParams null, so the caller never sees
// a half-built record.
ObjLibError ObjLib_CreateExtParams(const char *path, ObjLibObjType type, uint32_t objClass,
                                   uint32_t allocType, const char *policy,
                                   const DDB *backendParams, ObjLibExtParams **extParams) {
   static const char kFunction[] = "ObjLib_CreateExtParams";
   if (!ObjLib_IsInitialized()) {
      if (extParams != nullptr) {
         *extParams = nullptr;
      }
      return OBJLIB_UNINIT;
   }
   if (extParams == nullptr) {
      Log("OBJLIB-LIB: %s: Invalid parameters.\n", kFunction);
      return OBJLIB_INVALID;
   }
   *extParams = nullptr;
   if (!ObjLib_IsValidObjType(type)) {
      Log("OBJLIB-LIB: %s: Invalid object type.\n", kFunction);
      return OBJLIB_INVALID;
   }
   if (!ObjLibIsClassSupported(objClass, type)) {
      Log("OBJLIB-LIB: %s: Invalid object class.\n", kFunction);
      return OBJLIB_INVALID;
   }
   ObjLibExtParams *ext = NewRecord(type, objClass);
   ext->allocType = allocType;
   // The record keeps its own copy of the path. A null path is allowed and is passed on to the
   // back-end as null.
   ext->createPath = path != nullptr ? Mem_StrdupOrPanic(path) : nullptr;
   if (!CopyPolicy(kFunction, ext, policy)) {
      FreeRecord(ext);
      return kNoMemory;
   }
   const ObjLibBackendOps *ops = ObjLib_GetBackendOps(type);
   if (ops != nullptr && ops->CreateExtParams != nullptr) {
      // The back-end gets a record whose common fields are already complete, with an empty list to
      // put its own entries in.
      const ObjLibError result = ops->CreateExtParams(path, backendParams, ext);
      if (ObjLib_ErrorKind(result) != OBJLIB_SUCCESS) {
         Log("OBJLIB-LIB: %s : Failed to set params in the backend : %s %I64u\n", kFunction,
             ObjLib_ErrorMessage(result), result);
         FreeRecord(ext);
         return result;
      }
   }
   *extParams = ext;
   return OBJLIB_SUCCESS;
}

// Refills a record the caller already has. The type is taken from the path and replaces the one in
// the record, while objClass is left as an input for the back-end.
ObjLibError ObjLibGetExtParamsInt(const char *path, const char *baseDir,
                                  ObjLibExtParams *extParams) {
   if (path == nullptr) {
      return OBJLIB_INVALOBJID;
   }
   const ObjLibObjType type = ObjLibTypeFromPath(path);
   extParams->type = static_cast<uint32_t>(type);
   // A fresh list keeps entries of an earlier read from mixing with the new ones.
   DDB_Destroy(extParams->backendParams);
   extParams->backendParams = DDB_Create();
   const ObjLibBackendOps *ops = ObjLib_GetBackendOps(type);
   // A back-end that cannot report ext params still gives success, with an empty list.
   if (ops == nullptr || ops->GetExtParams == nullptr) {
      return OBJLIB_SUCCESS;
   }
   const ObjLibError result = ops->GetExtParams(path, baseDir, extParams);
   if (ObjLib_ErrorKind(result) != OBJLIB_SUCCESS) {
      Log("OBJLIB-LIB: %s : Failed to get ext params : %s (%I64u)\n", "ObjLibGetExtParamsInt",
          ObjLib_ErrorMessage(result), result);
      DDB_Destroy(extParams->backendParams);
      // The caller still owns the record and will free it, so the pointer to the destroyed list
      // must not stay behind.
      extParams->backendParams = nullptr;
   }
   return result;
}

// On failure *extParams is not written, unlike in ObjLib_CreateExtParams, so callers should set it
// to null beforehand, as ObjLib_UpdateVmId does.
ObjLibError ObjLib_NewExtParams(const char *path, const char *baseDir,
                                ObjLibExtParams **extParams) {
   if (!ObjLib_IsInitialized()) {
      return OBJLIB_UNINIT;
   }
   if (extParams == nullptr) {
      return OBJLIB_INVALID;
   }
   // NewRecord is not used because the type is not known yet and the list is made by
   // ObjLibGetExtParamsInt. value1 and value2 therefore start at 0 here, not at all ones.
   ObjLibExtParams *ext =
      static_cast<ObjLibExtParams *>(Mem_CallocOrPanic(1, sizeof(ObjLibExtParams)));
   // Must be set before the read, since a back-end may open the object with this class, as
   // EncObjGetExtParams does.
   ext->objClass = OBJLIB_CLASS_OTHER;
   const ObjLibError result = ObjLibGetExtParamsInt(path, baseDir, ext);
   if (ObjLib_ErrorKind(result) != OBJLIB_SUCCESS) {
      FreeRecord(ext);
      return result;
   }
   *extParams = ext;
   return OBJLIB_SUCCESS;
}

ObjLibError ObjLib_CopyExtParams(const ObjLibExtParams *source, ObjLibExtParams **copy) {
   static const char kFunction[] = "ObjLib_CopyExtParams";
   if (!ObjLib_IsInitialized()) {
      return OBJLIB_UNINIT;
   }
   if (copy != nullptr) {
      *copy = nullptr;
   }
   if (source == nullptr || copy == nullptr) {
      return OBJLIB_INVALID;
   }
   // The copy begins with an empty back-end list; the source's entries are left to the back-end's
   // CopyExtParams below.
   ObjLibExtParams *ext =
      NewRecord(static_cast<ObjLibObjType>(source->type), source->objClass);
   if (!CopyPolicy(kFunction, ext, source->policy)) {
      FreeRecord(ext);
      return kNoMemory;
   }
   ext->allocType = source->allocType;
   ext->flag = source->flag;
   ext->value1 = source->value1;
   ext->value2 = source->value2;
   // Duplicated because each record frees its own text.
   ext->text = source->text != nullptr ? Mem_StrdupOrPanic(source->text) : nullptr;
   ext->textValue = source->textValue;
   ext->flag2 = source->flag2;
   const ObjLibBackendOps *ops = ObjLib_GetBackendOps(static_cast<ObjLibObjType>(ext->type));
   if (ops != nullptr && ops->CopyExtParams != nullptr) {
      const ObjLibError result = ops->CopyExtParams(source, ext);
      if (ObjLib_ErrorKind(result) != OBJLIB_SUCCESS) {
         Log("OBJLIB-LIB: %s : Failed to copy obj params : %s (%I64u)\n", kFunction,
             ObjLib_ErrorMessage(result), result);
         FreeRecord(ext);
         return result;
      }
   }
   *copy = ext;
   return OBJLIB_SUCCESS;
}

// An explicit policy always wins. Without one, the source's policy is taken over only when the
// type stays the same and the clone is either object only or stays on the same file system.
ObjLibError ObjLib_CloneExtParams(const ObjLibExtParams *source, const char *sourcePath,
                                  const char *targetPath, ObjLibObjType type,
                                  uint32_t objClass, const char *policy,
                                  const DDB *backendParams, uint32_t flags,
                                  ObjLibExtParams **clone) {
   static const char kFunction[] = "ObjLib_CloneExtParams";
   const uint32_t kObjectOnly = 2;
   if (!ObjLib_IsInitialized()) {
      return OBJLIB_UNINIT;
   }
   if (source == nullptr || clone == nullptr || !ObjLibIsClassSupported(objClass, type)) {
      return OBJLIB_INVALID;
   }
   *clone = nullptr;
   const bool objectOnly = (flags & kObjectOnly) != 0;
   // An object only clone skips the file system comparison, so paths given with it would have no
   // meaning there.
   if (objectOnly && (sourcePath != nullptr || targetPath != nullptr)) {
      Log("OBJLIB-LIB: %s: File names and object only clone cannot be combined.\n", kFunction);
      return OBJLIB_INVALID;
   }
   ObjLibExtParams *ext = NewRecord(type, objClass);
   if (!CopyPolicy(kFunction, ext, policy)) {
      FreeRecord(ext);
      return kNoMemory;
   }
   if (static_cast<ObjLibObjType>(source->type) == type && policy == nullptr) {
      bool inherit = objectOnly;
      if (!objectOnly) {
         char *sourceId = type == OBJLIB_TYPE_NEBB || sourcePath == nullptr
                             ? nullptr
                             : File_GetFileSystemId(sourcePath);
         char *targetId = type == OBJLIB_TYPE_NEBB || targetPath == nullptr
                             ? nullptr
                             : File_GetFileSystemId(targetPath);
         const bool known = sourceId != nullptr && targetId != nullptr;
         // With ids "A" and "A" the policy is inherited; with "A" and "B" the clone goes on
         // without a policy; if either id is missing the clone is refused below.
         inherit = known && strcmp(sourceId, targetId) == 0;
         // Freed before the outcome is looked at, so the failing path releases them too.
         Mem_Free(sourceId);
         Mem_Free(targetId);
         if (!known) {
            Log("OBJLIB-LIB: %s: Failed to get the file system unique id.\n", kFunction);
            FreeRecord(ext);
            return OBJLIB_INVALID;
         }
      }
      // This second CopyPolicy cannot leak the first: the branch is entered only with a null
      // policy, for which the first call stored nothing.
      if (inherit && !CopyPolicy(kFunction, ext, source->policy)) {
         FreeRecord(ext);
         return kNoMemory;
      }
   }
   const ObjLibBackendOps *ops = ObjLib_GetBackendOps(type);
   if (ops != nullptr && ops->CloneExtParams != nullptr) {
      char *fullTarget = nullptr;
      // Only a target beginning with a dot is expanded; other paths go to the back-end as given.
      if (targetPath != nullptr && targetPath[0] == '.') {
         fullTarget = File_FullPath(targetPath);
      }
      const ObjLibError result = ops->CloneExtParams(
         source, fullTarget != nullptr ? fullTarget : targetPath, backendParams, flags, ext);
      // The expanded path lives only for the call, so a back-end that wants to keep it must copy
      // it.
      Mem_Free(fullTarget);
      if (ObjLib_ErrorKind(result) != OBJLIB_SUCCESS) {
         Log("OBJLIB-LIB: %s : Failed to clone params in the backend : %s %I64u\n", kFunction,
             ObjLib_ErrorMessage(result), result);
         FreeRecord(ext);
         return result;
      }
   }
   *clone = ext;
   return OBJLIB_SUCCESS;
}

void ObjLib_FreeExtParams(ObjLibExtParams **extParams) {
   // Before initialization or after shutdown the record is neither freed nor cleared, so records
   // have to be released while the library is up.
   if (!ObjLib_IsInitialized() || extParams == nullptr || *extParams == nullptr) {
      return;
   }
   FreeRecord(*extParams);
   *extParams = nullptr;
}

// Each check only sets result and falls through, so argument errors reach the completion callback
// just as back-end results do.
ObjLibError ObjLib_SetExtParams(const char *path, uint32_t selector, ObjLibExtParams *extParams,
                                void *backendArg, ObjLibExtParamsCompletion *completion,
                                MsgList *msgs) {
   MsgList own = nullptr;
   ObjLibError result;
   const ObjLibBackendOps *ops = nullptr;
   if (!ObjLib_IsInitialized()) {
      result = OBJLIB_UNINIT;
   } else if (path == nullptr) {
      result = OBJLIB_INVALOBJID;
   } else if (extParams == nullptr || selector == 0) {
      result = OBJLIB_INVALID;
   } else if ((ops = ObjLib_GetBackendOps(ObjLibTypeFromPath(path))) == nullptr ||
              ops->SetExtParams == nullptr) {
      result = OBJLIB_UNSUPP;
   } else {
      result = ops->SetExtParams(path, selector, extParams, backendArg, completion, &own);
   }
   // The callback runs here only if nobody else has run it or will run it. A result of 0 is
   // delivered now and OBJLIB_CALLBACK is returned; 0x10001 is returned as it is because its
   // callback comes later.
   if (completion != nullptr && completion->callback != nullptr &&
       ObjLib_ErrorKind(result) != OBJLIB_CALLBACK && !IsQueued(result)) {
      completion->callback(completion->clientData, 0, 0, own, result);
      // The messages are freed right after the callback, which must copy what it wants to keep;
      // msgs receives nothing on this path.
      MsgList_Free(own);
      return OBJLIB_CALLBACK;
   }
   MsgList_AppendList(msgs, own);
   return result;
}

// Copies one back-end entry from the source's ext params to the target's, under a different key,
// and applies it with ObjLib_SetExtParams.
ObjLibError ObjLib_UpdateVmId(const char *srcObjID, const char *dstObjID) {
   static const char kFunction[] = "ObjLib_UpdateVmId";
   ObjLibExtParams *src = nullptr;
   ObjLibExtParams *dst = nullptr;
   ObjLibError result = ObjLib_NewExtParams(srcObjID, nullptr, &src);
   if (ObjLib_ErrorKind(result) != OBJLIB_SUCCESS) {
      Log("OBJLIB-LIB:  %s: Failed to get extent param of source object: %s err: %s\n",
          kFunction, srcObjID != nullptr ? srcObjID : "", ObjLib_ErrorMessage(result));
      return result;
   }
   result = ObjLib_NewExtParams(dstObjID, nullptr, &dst);
   if (ObjLib_ErrorKind(result) != OBJLIB_SUCCESS) {
      Log("OBJLIB-LIB:  %s: Failed to get extent param of dstObjId: %s err: %s\n", kFunction,
          dstObjID != nullptr ? dstObjID : "", ObjLib_ErrorMessage(result));
      // Only src needs freeing: ObjLib_NewExtParams leaves dst null when it fails.
      ObjLib_FreeExtParams(&src);
      return result;
   }
   char *vmId = DDB_Get(src->backendParams, "dreen.TNX_VmID");
   if (vmId == nullptr) {
      result = OBJLIB_INVALID;
      Log("OBJLIB-LIB:  %s: Failed to get VmId from src extparams: %s err: %s\n", kFunction,
          srcObjID, ObjLib_ErrorMessage(result));
   } else {
      Log("OBJLIB-LIB:  %s: VM_ID: %s srcObjId: %s dstObjId: %s\n", kFunction, vmId, srcObjID,
          dstObjID);
      DDB_Set(dst->backendParams, "dreen.AddVmGuid", "%s", vmId);
      // Without a completion the result comes back as the return value instead of through a
      // callback, so it can be checked here.
      result = ObjLib_SetExtParams(dstObjID, 0x2000, dst, nullptr, nullptr, nullptr);
      if (ObjLib_ErrorKind(result) != OBJLIB_SUCCESS) {
         Log("OBJLIB-LIB:  %s: Failed to set extent param of sidecar: %s err: %s\n", kFunction,
             dstObjID, ObjLib_ErrorMessage(result));
      }
      Mem_Free(vmId);
   }
   // Reached with or without an id found, so both records are released on either path.
   ObjLib_FreeExtParams(&src);
   ObjLib_FreeExtParams(&dst);
   return result;
}

} // extern "C"
