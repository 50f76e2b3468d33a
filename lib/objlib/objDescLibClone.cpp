/*
 * Cloning a descriptor's object: the target descriptor is created empty, the source object is
 * opened without I/O and cloned by its back-end with ext params cloned for the target, and the
 * target descriptor is written for the new object. A clone whose descriptor cannot be written
 * is deleted again, and a target descriptor of a failed clone is removed.
 */
#include "objlib/objDescLibInt.h"

#include <cstring>

#include "base/log.h"
#include "base/utilMem.h"
#include "file/file.h"
#include "objlib/objLib.h"

namespace {

const char kFn[] = "ObjDescLib_Clone";

bool Failed(ObjLibError result) {
   return ObjLib_ErrorKind(result) != OBJLIB_SUCCESS;
}

/* What a clone holds until it ends. */
struct CloneState {
   const char *source;
   const char *target;
   char *srcID;
   char *baseDir;
   uint32_t targetClass;
   DDB *targetParams;
   DDB *cloneParams;
   ObjDescLibNewFile file;
   ObjLibExtParams *srcExt;
   ObjLibExtParams *cloneExt;
   uint32_t srcHandle;
   char *newID;
};

/* Cloned ext params of the source object for the target. */
ObjLibError CloneExtParams(CloneState *state, const char *policy) {
   ObjLibError result = ObjLib_NewExtParams(state->srcID, state->baseDir, &state->srcExt);
   if (Failed(result)) {
      Log("OBJDESC-LIB :  %s: Failed to acquire parameters of source object '%s': %s "
          "(%I64u)\n",
          kFn, state->srcID, ObjLib_ErrorMessage(result), result);
      return result;
   }
   state->cloneParams = DDB_Create();
   uint32_t type = 0;
   result = ObjLib_GetPathStorageKind(state->target, &type);
   if (result == OBJLIB_SUCCESS) {
      result = ObjLib_CloneExtParams(state->srcExt, state->source, state->target,
                                     static_cast<ObjLibObjType>(type), state->targetClass,
                                     policy, state->cloneParams, 0, &state->cloneExt);
   }
   if (Failed(result)) {
      Log("OBJDESC-LIB :  %s: Failed to clone ext params for source object '%s': %s "
          "(%I64u)\n",
          kFn, state->srcID, ObjLib_ErrorMessage(result), result);
   }
   return result;
}

/* The back-end's clone of the source object, opened without I/O; the new id in the state. */
ObjLibError CloneObject(CloneState *state, uint32_t cloneFlags, const void *args) {
   ObjLibOpenParams open = {};
   open.path = state->srcID;
   open.flags = OBJ_OPEN_NO_IO;
   open.action = FILEIO_ACTION_OPEN;
   open.baseDir = state->baseDir;
   open.objClass = ObjDescLib_GetPathClass(state->source);
   ObjLibError result = ObjLib_Open(&open, &state->srcHandle);
   if (Failed(result)) {
      state->srcHandle = 0;
      Log("OBJDESC-LIB :  %s: Failed to open object '%s': %s (%I64u)\n", kFn, state->srcID,
          ObjLib_ErrorMessage(result), result);
      return result;
   }
   ObjLibCloneRequest request = {};
   request.flags = cloneFlags;
   request.extParams = state->cloneExt;
   if (args != nullptr) {
      memcpy(request.args, args, sizeof request.args);
   }
   result = ObjLib_Clone(state->srcHandle, &request);
   state->newID = request.objID;
   if (Failed(result) && ObjLib_ErrorKind(result) != OBJLIB_UNSUPP) {
      Log("OBJDESC-LIB :  %s: Object clone of '%s' failed: %s (%I64u)\n", kFn, state->srcID,
          ObjLib_ErrorMessage(result), result);
   }
   if (result == OBJLIB_SUCCESS && state->newID == nullptr) {
      Log("OBJDESC-LIB :  %s: Object clone of '%s' failed: %s (%I64u)\n", kFn, state->srcID,
          ObjLib_ErrorMessage(OBJLIB_INVALOBJID), OBJLIB_INVALOBJID);
      result = OBJLIB_INVALOBJID;
   }
   return result;
}

ObjLibError CommitClone(CloneState *state) {
   ObjLibError result =
      ObjDescLibCommitDescriptor(state->target, state->targetClass, state->targetParams,
                                 &state->file.descriptor, state->newID, state->cloneExt);
   if (!Failed(result)) {
      return result;
   }
   Log("OBJDESC-LIB :  %s: Failed to commit descriptor '%s': %s (%I64u)\n", kFn, state->target,
       ObjLib_ErrorMessage(result), result);
   const ObjLibError unlinked = ObjLib_Unlink(state->newID, 0, state->baseDir);
   if (Failed(unlinked)) {
      Log("OBJDESC-LIB :  %s: Failed to unlink clone object '%s' on failure: %s (%I64u)\n", kFn,
          state->newID, ObjLib_ErrorMessage(unlinked), unlinked);
   }
   return result;
}

/* Everything the clone holds goes; a failed clone's target descriptor with it. */
void EndClone(CloneState *state, ObjLibError result) {
   if (FileIO_IsValid(&state->file.descriptor)) {
      FileIO_Close(&state->file.descriptor);
   }
   if (result != OBJLIB_SUCCESS) {
      File_RemoveIfPresent(state->target);
   }
   ObjDescLibReleaseNewFile(&state->file, false);
   if (state->srcHandle != 0) {
      ObjLib_Close(&state->srcHandle);
   }
   ObjLib_FreeExtParams(&state->srcExt);
   ObjLib_FreeExtParams(&state->cloneExt);
   Mem_Free(state->srcID);
   Mem_Free(state->newID);
   Mem_Free(state->baseDir);
   DDB_Destroy(state->targetParams);
   DDB_Destroy(state->cloneParams);
}

} // namespace

extern "C" {

ObjLibError ObjDescLib_Clone(const char *source, const char *target, const char *policy,
                             uint32_t cloneFlags, const void *args) {
   if (source == nullptr || target == nullptr) {
      return OBJLIB_INVALID;
   }
   CloneState state = {};
   state.source = source;
   state.target = target;
   ObjLibError result = ObjDescLibReadDescriptor(source, &state.srcID, nullptr, nullptr);
   if (result != OBJLIB_SUCCESS) {
      Log("OBJDESC-LIB :  Unable to read descriptor : %s (%s).\n", source,
          ObjLib_ErrorMessage(result));
      Mem_Free(state.srcID);
      return result;
   }

   state.targetClass = ObjDescLib_GetPathClass(target);
   state.targetParams = DDB_Create();
   result = ObjDescLibCreateDescriptor(target, state.targetClass, state.targetParams,
                                       &state.file);
   if (result != OBJLIB_SUCCESS) {
      Log("OBJDESC-LIB :  %s: Failed to create descriptor '%s': %s (%I64u)\n", kFn, target,
          ObjLib_ErrorMessage(result), result);
      /* The name belongs to someone else: nothing of it is removed. */
      Mem_Free(state.srcID);
      DDB_Destroy(state.targetParams);
      return result;
   }

   state.baseDir = ObjDescLibBaseDir(source);
   result = CloneExtParams(&state, policy);
   if (result == OBJLIB_SUCCESS) {
      result = CloneObject(&state, cloneFlags, args);
   }
   if (result == OBJLIB_SUCCESS) {
      result = CommitClone(&state);
   }
   EndClone(&state, result);
   return result;
}

} // extern "C"
