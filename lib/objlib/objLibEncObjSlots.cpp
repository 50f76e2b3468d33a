/*
 * The "encobj" back-end's slots beyond data I/O: removal with the key safe shredded first, ext
 * params, the operations passed through to the lower object, the URI form and the accessors.
 */
#include "objlib/objLibEncObjSlots.h"

#include "base/log.h"
#include "base/utilMem.h"
#include "crypto/cryptoCipher.h"
#include "crypto/cryptoProvider.h"
#include "objlib/objLib.h"
#include "objlib/objLibBackends.h"
#include "string/str.h"

#include <cstring>

namespace {

// Carries out the operations of an object that is stored inside a lower object. Functions that
// take a URI strip it to the lower path, then open the lower object through OpenLower or look up
// its back-end and call the matching slot there. Functions that take an ObjLibObject use the
// lowerId kept in it and hand the call to the library function for that id, so the object must be
// open and its lowerId current. The header is read from the lower object for removal and for
// reading ext params, while the bitmap and data offset functions use the copy already held in the
// object's state.
EncObjBEObject *Of(ObjLibObject *object) {
   return reinterpret_cast<EncObjBEObject *>(object);
}

/* The path of a URI of this back-end; any other text is used as it stands, logged. */
const char *PathOfURI(const char *uri, const char *function) {
   const char *path = EncObjStripURI(uri);
   // The test compares pointers, not text: getting the same pointer back from EncObjStripURI is
   // the sign that nothing was stripped.
   if (path == uri) {
      Log("OBJLIB-encObjBE : %s: Could not parse the object uri '%s'.\n", function, uri);
   }
   return path;
}

ObjLibError OpenLower(const char *path, uint32_t flags, const char *baseDir, uint32_t objClass,
                      uint32_t *lowerId) {
   // Fields not set below stay zero. On success the caller owns the id in lowerId and has to close
   // it.
   ObjLibOpenParams open = {};
   open.path = path;
   open.flags = flags;
   open.action = 0;
   open.baseDir = baseDir;
   open.objClass = objClass;
   return ObjLib_Open(&open, lowerId);
}

/* A pass-through result: logged with the slot's line (its %s the log name) on failure. */
ObjLibError Passed(ObjLibError result, const char *line, const char *function) {
   // The line serves as the format string and gets one argument, so it must contain exactly one %s
   // and no other conversion. The result goes back unchanged.
   if (result != OBJLIB_SUCCESS) {
      Log(line, function);
   }
   return result;
}

} // namespace

extern "C" {

// Works in a fixed order: open, read the header, overwrite its text with random bytes, write it
// back, close, unlink. A failure at any step ends the removal there, so an object whose text could
// not be overwritten is not unlinked.
ObjLibError EncObjBEUnlink(const char *uri, uint32_t flags, const char *baseDir) {
   static const char kFunction[] = "EncObjBEUnlink";
   const char *path = PathOfURI(uri, kFunction);
   uint32_t lowerId = 0;
   ObjLibError result = OpenLower(path, 7, baseDir, OBJLIB_CLASS_OTHER, &lowerId);
   if (result != OBJLIB_SUCCESS) {
      Log("OBJLIB-encObjBE :%s: Failed to open object before unlinking: %s (%I64u).\n",
          kFunction, ObjLib_ErrorMessage(result), result);
      return result;
   }
   EncObjHeader *header = nullptr;
   // No user ring is given here, unlike in EncObjGetExtParams, because only the place and size of
   // the text are needed.
   result = EncObjReadHeader(lowerId, nullptr, nullptr, &header);
   if (result != OBJLIB_SUCCESS) {
      Log("OBJLIB-encObjBE : %s: Could not read header: %s (%I64u).\n", kFunction,
          ObjLib_ErrorMessage(result), result);
   } else {
      // The size comes from the header itself and bounds the overwrite, so only the text is
      // replaced and the other header fields are written back as they were read.
      const uint64_t textSize = EncObjHeader_Get64(header, ENCOBJ_OFF_TEXT_SIZE);
      const CryptoError shredded =
         Crypto_RandomBytes(EncObjHeader_Text(header), static_cast<size_t>(textSize));
      if (shredded != 0) {
         Log("%s: Failed to shred keySafeBlob: %s.\n", kFunction, Crypto_ErrorMessage(shredded));
         // The crypto error has its own numbering, so it is replaced by a result of this back-end;
         // being nonzero, it also stops the unlink below.
         result = ENCOBJ_FAILURE;
      } else {
         // Until this write the random bytes exist only in memory; unlinking without it would
         // leave the old text in the lower object's storage.
         result = EncObjWriteHeader(lowerId, nullptr, header);
         if (result != OBJLIB_SUCCESS) {
            Log("OBJLIB-encObjBE : %s: Could not Write header: %s (%I64u).\n", kFunction,
                ObjLib_ErrorMessage(result), result);
         }
      }
      EncObjFreeHeader(header);
   }
   // The result of this close is dropped so that the caller gets the error that stopped the
   // removal.
   if (result != OBJLIB_SUCCESS) {
      ObjLib_Close(&lowerId);
      return result;
   }
   // From here on the stored text is already random. If the close or the unlink fails, the object
   // still exists but its former text cannot be read back from it.
   result = ObjLib_Close(&lowerId);
   if (result != OBJLIB_SUCCESS) {
      Log("OBJLIB-encObjBE : %s: Could not close object handle: %s (%I64u).\n", kFunction,
          ObjLib_ErrorMessage(result), result);
      return result;
   }
   // The caller's flags apply to this call only; the open above uses its own.
   result = ObjLib_Unlink(path, flags, baseDir);
   if (result != OBJLIB_SUCCESS) {
      Log("OBJLIB-encObjBE : %s: Could not unlink object: %s (%I64u).\n", kFunction,
          ObjLib_ErrorMessage(result), result);
   }
   return result;
}

// Finds the back-end that stores the stripped path and lets it fill the caller's record directly.
// The record stays the caller's, also on failure: ObjLib_CreateExtParams frees it when this slot
// returns an error.
ObjLibError EncObjCreateExtParams(const char *uri, const DDB *backendParams,
                                  ObjLibExtParams *extParams) {
   static const char kFunction[] = "EncObjCreateExtParams";
   const char *path = PathOfURI(uri, kFunction);
   uint32_t type = 0;
   const ObjLibError result = ObjLib_GetPathStorageKind(path, &type);
   if (result != OBJLIB_SUCCESS) {
      Log("OBJLIB-encObjBE :%s: Failed to get type from path '%s': %s\n", kFunction, path,
          ObjLib_ErrorMessage(result));
      return result;
   }
   const ObjLibBackendOps *ops = ObjLib_GetBackendOps(static_cast<ObjLibObjType>(type));
   // For a lower type of encobj the table found would be this back-end's own, and the call below
   // would come straight back into this function.
   if (ops == nullptr || type == OBJLIB_TYPE_ENCOBJ) {
      Log("OBJLIB-encObjBE :%s: No interface for object type %d\n", kFunction, type);
      return OBJLIB_INVALIDBE;
   }
   // The slot is optional: a lower back-end without it has nothing to add, and
   // ObjLib_CreateExtParams treats a missing slot as success in the same way.
   if (ops->CreateExtParams == nullptr) {
      return OBJLIB_SUCCESS;
   }
   const ObjLibError lower = ops->CreateExtParams(path, backendParams, extParams);
   if (lower != OBJLIB_SUCCESS) {
      Log("OBJLIB-encObjBE :%s: Failed to CreateExtParams '%s'\n", kFunction, path);
   }
   return lower;
}

// Lets the lower back-end fill the record, then adds the kind found in the header. The objClass
// and userRing of the record are inputs and must be set beforehand. After the open, each step runs
// only while result is still success, so a failure falls through to the common cleanup.
ObjLibError EncObjGetExtParams(const char *uri, const char *baseDir, ObjLibExtParams *extParams) {
   static const char kFunction[] = "EncObjGetExtParams";
   const char *path = PathOfURI(uri, kFunction);
   uint32_t lowerId = 0;
   ObjLibError result = OpenLower(path, 5, baseDir, extParams->objClass, &lowerId);
   if (result != OBJLIB_SUCCESS) {
      Log("OBJLIB-encObjBE :%s: Failed to open before GetExtParams: %s (%I64u).\n", kFunction,
          ObjLib_ErrorMessage(result), result);
      return result;
   }
   EncObjHeader *header = nullptr;
   // The ring may be null: ObjLib_NewExtParams passes a zero-filled record in which only the
   // class, the type and an empty list have been set.
   result = EncObjReadHeader(lowerId, extParams->userRing, nullptr, &header);
   uint32_t kind = 0;
   if (result != OBJLIB_SUCCESS) {
      Log("OBJLIB-encObjBE : %s: Could not read header: %s (%I64u).\n", kFunction,
          ObjLib_ErrorMessage(result), result);
   } else if ((kind = EncObjHeader_Get32(header, ENCOBJ_OFF_KIND)) >= ENCOBJ_KIND_COUNT) {
      Log("OBJLIB-encObjBE : %s: Invalid encobj type.\n", kFunction);
      // The kind has to be below ENCOBJ_KIND_COUNT before it reaches EncObjKindName further down.
      result = OBJLIB_INVALID;
   }
   uint32_t type = 0;
   if (result == OBJLIB_SUCCESS) {
      // The type is taken from the open handle, where EncObjCreateExtParams, which opens nothing,
      // has to work from the path.
      result = ObjLib_GetObjTypeFromHandle(lowerId, &type);
      if (result != OBJLIB_SUCCESS) {
         Log("OBJLIB-encObjBE :%s: Failed to get type from handle '%s': %s\n", kFunction, path,
             ObjLib_ErrorMessage(result));
      }
   }
   const ObjLibBackendOps *ops = nullptr;
   if (result == OBJLIB_SUCCESS &&
       (ops = ObjLib_GetBackendOps(static_cast<ObjLibObjType>(type))) == nullptr) {
      Log("OBJLIB-encObjBE :%s: No interface for object type %d\n", kFunction, type);
      result = OBJLIB_INVALIDBE;
   }
   if (result == OBJLIB_SUCCESS && ops->GetExtParams != nullptr) {
      // The lower back-end works from the path, not from the handle, while this function still
      // holds the lower object open.
      result = ops->GetExtParams(path, baseDir, extParams);
      if (result != OBJLIB_SUCCESS) {
         Log("OBJLIB-encObjBE :%s: Failed to GetExtParams '%s'\n", kFunction, path);
      }
   }
   if (result == OBJLIB_SUCCESS) {
      // ObjLibGetExtParamsInt supplies a list, but a direct caller may not, and the entry below
      // needs one.
      if (extParams->backendParams == nullptr) {
         extParams->backendParams = DDB_Create();
      }
      // A valid kind is reported only when the hash input field is nonzero. With a known kind and
      // 0 in that field, unknown is true and the name of ENCOBJ_KIND_UNKNOWN is stored.
      const bool unknown = kind == ENCOBJ_KIND_UNKNOWN ||
                           EncObjHeader_Get64(header, ENCOBJ_OFF_HASH_INPUT) == 0;
      DDB_Set(extParams->backendParams, "encobj.objType", "%s",
              EncObjKindName(unknown ? EncObjKind{ENCOBJ_KIND_UNKNOWN} : kind));
   }
   // Success and failure past the open both end here. The close result is ignored so that the
   // earlier result stands.
   ObjLib_Close(&lowerId);
   EncObjFreeHeader(header);
   return result;
}

// Goes through the library function instead of the lower slot, so the inner call also handles the
// completion. When it has run the callback it returns OBJLIB_CALLBACK, which must be passed on
// unchanged: the outer ObjLib_SetExtParams sees that kind and does not run the callback a second
// time.
ObjLibError EncObjSetExtParams(const char *uri, uint32_t selector, ObjLibExtParams *extParams,
                               void *backendArg, ObjLibExtParamsCompletion *completion,
                               MsgList *msgs) {
   static const char kFunction[] = "EncObjSetExtParams";
   const char *path = PathOfURI(uri, kFunction);
   const ObjLibError result =
      ObjLib_SetExtParams(path, selector, extParams, backendArg, completion, msgs);
   if (result != OBJLIB_SUCCESS) {
      Log("OBJLIB-encObjBE : %s: Could not SetExtParams: %s (%I64u).\n", kFunction,
          ObjLib_ErrorMessage(result), result);
   }
   return result;
}

ObjLibError EncObjIoctl(ObjLibObject *object, ObjLibIoctlRequest *request) {
   return Passed(ObjLib_Ioctl(Of(object)->lowerId, request),
                 "OBJLIB-encObjBE : %s: IOCTL on object failed.\n", "EncObjIoctl");
}

// The answer is a byte in which 0 means the wait failed, the opposite of an ObjLibError. That is
// why Passed is not used and why callers have to test for 0 as the failure.
ObjLibError EncObjWait(ObjLibObject *object, uint32_t arg1, uint64_t arg2) {
   const uint8_t answer = ObjLib_Wait(Of(object)->lowerId, arg1, arg2);
   if (answer == 0) {
      Log("OBJLIB-encObjBE : %s: Failed to wait for IO.\n", "EncObjWait");
   }
   return answer;
}

ObjLibError EncObjIsHandleAsync(ObjLibObject *object, uint8_t *async) {
   return Passed(ObjLib_IsHandleAsync(Of(object)->lowerId, async),
                 "OBJLIB-encObjBE : %s: ObjLib_IsHandleAsync failed.\n", "EncObjIsHandleAsync");
}

ObjLibError EncObjSync(ObjLibObject *object) {
   return Passed(ObjLib_Sync(Of(object)->lowerId),
                 "OBJLIB-encObjBE : %s: Failed to sync object state.\n", "EncObjSync");
}

ObjLibError EncObjForceSyncMode(ObjLibObject *object, uint8_t force) {
   return Passed(ObjLib_ForceSyncMode(Of(object)->lowerId, force),
                 "OBJLIB-encObjBE : %s: Unable to force sync mode.\n", "EncObjForceSyncMode");
}

ObjLibError EncObjPrepareSnapshot(ObjLibObject *object, ObjLibSnapshotRequest *request) {
   return Passed(ObjLib_PrepareSnapshot(Of(object)->lowerId, request),
                 "OBJLIB-encObjBE : %s: Object prepare snapshot failed.\n",
                 "EncObjPrepareSnapshot");
}

ObjLibError EncObjSnapshot(ObjLibObject *object, ObjLibSnapshotRequest *request) {
   return Passed(ObjLib_Snapshot(Of(object)->lowerId, request),
                 "OBJLIB-encObjBE : %s: Unable to snapshot the object.\n", "EncObjSnapshot");
}

// Both arguments must be objects of this back-end, since the lowerId is read out of each. A null
// other is refused before that read; object is not checked.
ObjLibError EncObjRevertSnapshot(ObjLibObject *object, ObjLibObject *other, void *arg) {
   if (other == nullptr) {
      return OBJLIB_INVALID;
   }
   return Passed(ObjLib_RevertSnapshot(Of(object)->lowerId, Of(other)->lowerId, arg),
                 "OBJLIB-encObjBE : %s: Object revert snapshot failed.\n",
                 "EncObjRevertSnapshot");
}

/* The lower object holds the data from D on, so it is asked for the area shifted by D. */
ObjLibError EncObjGetAllocatedBitmap(ObjLibObject *object, uint64_t offset, uint64_t length,
                                     uint64_t chunkSize, BitVector *bits, void *reserved) {
   EncObjBEObject *obj = Of(object);
   // Only the offset moves. For example, with a data start of 0x10000 a request at 0x2000 asks the
   // lower object about 0x12000, with length and chunk size unchanged.
   const uint64_t lowerOffset =
      offset + EncObjHeader_Get64(obj->state.header, ENCOBJ_OFF_DATA_START);
   return Passed(
      ObjLib_GetAllocatedBitmap(obj->lowerId, lowerOffset, length, chunkSize, bits, reserved),
      "OBJLIB-encObjBE : %s: Unable to get allocated bit map.\n", "EncObjGetAllocatedBitmap");
}

ObjLibError EncObjClone(ObjLibObject *object, ObjLibCloneRequest *request) {
   return Passed(ObjLib_Clone(Of(object)->lowerId, request),
                 "OBJLIB-encObjBE : %s: Object Clone failed.\n", "EncObjClone");
}

// Logs for itself because its line also shows the error text and number, which the single %s of
// Passed has no room for.
ObjLibError EncObjGetBlockSizes(ObjLibObject *object, ObjLibBlockSizes *sizes) {
   const ObjLibError result = ObjLib_GetBlockSizes(Of(object)->lowerId, sizes);
   if (result != OBJLIB_SUCCESS) {
      Log("OBJLIB-encObjBE : %s: Failed to get object block sizes: %s (%I64x)\n",
          "EncObjGetBlockSizes", ObjLib_ErrorMessage(result), result);
   }
   return result;
}

ObjLibError EncObjSetOpenFlags(ObjLibObject *object, uint32_t flags, uint8_t arg) {
   return Passed(ObjLib_SetOpenFlags(Of(object)->lowerId, flags, arg),
                 "OBJLIB-encObjBE : %s: Failed to set open flags.\n", "EncObjSetOpenFlags");
}

// On success *uri is a new string that belongs to the caller; on bad arguments it is not written.
ObjLibError EncObjGenerateURI(void *, const char *path, char **uri) {
   if (path == nullptr || uri == nullptr) {
      Log("OBJLIB-encObjBE : %s: Failed to generate URI. Bad arguments.\n", "EncObjGenerateURI");
      return OBJLIB_INVALID;
   }
   char *prefix = ObjLibBEMakeURI(objLibEncObjBackend.name);
   *uri = Str_AllocPrintfOrPanic(nullptr, "%s%s", prefix, path);
   // The prefix was copied into the result, so this separate allocation is no longer needed.
   Mem_Free(prefix);
   return OBJLIB_SUCCESS;
}

// Only swaps the id: the previous lower object is not closed and the header in the object's state
// is not read again. The caller must deal with the old handle and supply one that fits the same
// header.
ObjLibError EncObjSetBackingHandle(ObjLibObject *object, uint32_t handleId) {
   Of(object)->lowerId = handleId;
   return OBJLIB_SUCCESS;
}

// Hands out the id itself without another open, so the object and the caller share one handle, and
// closing it ends its use for both.
ObjLibError EncObjGetBackingHandle(ObjLibObject *object, uint32_t *handleId) {
   *handleId = Of(object)->lowerId;
   return OBJLIB_SUCCESS;
}

ObjLibError EncObjGetKeyInfo(ObjLibObject *object, const uint8_t **keyBytes, size_t *keyLength,
                             const char **cipherName) {
   if (object == nullptr) {
      return OBJLIB_INVALID;
   }
   // The three outputs are written only after the object and key checks, so on failure they keep
   // what the caller had in them.
   const CryptoKey *key = Of(object)->state.key;
   if (key == nullptr) {
      return ENCOBJ_FAILURE;
   }
   CryptoKey_GetKeyData(key, keyBytes, keyLength);
   *cipherName = CryptoKey_GetCipher(key)->name;
   return OBJLIB_SUCCESS;
}

// Gives the same data start that EncObjGetAllocatedBitmap adds to its offsets. It comes from the
// header in memory, so the object's state must already hold one.
ObjLibError EncObjGetDataOffset(ObjLibObject *object, uint64_t *offset) {
   if (object == nullptr) {
      return OBJLIB_INVALID;
   }
   *offset = EncObjHeader_Get64(Of(object)->state.header, ENCOBJ_OFF_DATA_START);
   return OBJLIB_SUCCESS;
}

} // extern "C"
