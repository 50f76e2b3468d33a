/*
 * Object back-ends of disks: the default object type of a new disk, which pairs are allowed,
 * and the object library's open flags and allocation modes.
 */
#include "ruvedod/base/ruveDodObjType.h"

#include <cstring>

#include "base/log.h"
#include "base/utilMem.h"
#include "file/file.h"
#include "objlib/objLib.h"
#include "objlib/objLibRegistry.h"
#include "ruvedod/base/ruveDodCreate.h"
#include "ruvedod/base/ruveDodState.h"

namespace {

// Chooses the object back-end of a new disk and translates disk-level flags and allocation numbers
// into those of the object library. RuveDodGetDefaultObjectType finds a candidate from the create
// type or from the storage under the path's directory, then puts it to RuveDodIsObjectTypeAllowed,
// which holds the pair rule. The other functions are separate mappings that share no state; the
// lock setting is read from RuveDodLibSettings. Out parameters are written only on success, so a
// caller's value survives an error.
const uint32_t kFirstCreateType = 1;
const uint32_t kLastCreateType = 28;
const uint32_t kCreateTypeNativeObject = 27;
const uint32_t kCreateTypeCluster = 11;

/* Object library open flags. */
const uint32_t kObjOpenShared = 4;
const uint32_t kObjOpenWrite = 2;
const uint32_t kObjOpenDirect = 16;
const uint32_t kObjOpenLock = 32;

} // namespace

extern "C" {

// The range of createType is not checked here; RuveDodGetDefaultObjectType does that before it
// calls. Create type 27 is settled first because it refuses even FILE, which the switch below
// grants to each other create type.
bool RuveDodIsObjectTypeAllowed(uint32_t createType, int32_t objType) {
   if (!ObjLib_IsValidObjType(objType)) {
      return false;
   }
   if (createType == kCreateTypeNativeObject) {
      return objType == OBJLIB_TYPE_NEBB;
   }
   switch (objType) {
   case OBJLIB_TYPE_FILE:
      return true;
   case OBJLIB_TYPE_DREEN:
   case OBJLIB_TYPE_NEBB:
      return !RuveDodCreateTypeIsDeviceBacked(createType) && RuveDodCreateTypeIsNative(createType);
   case OBJLIB_TYPE_VESK:
   case OBJLIB_TYPE_PMEM:
      return createType == kCreateTypeCluster;
   default:
      return false;
   }
}

RuveDodError RuveDodGetDefaultObjectType(const char *path, uint32_t createType,
                                         int32_t *objType) {
   if (createType < kFirstCreateType || createType > kLastCreateType) {
      Log("RUVEDOD-LIB_MISC   : Invalid create type (%d)\n", createType);
      return RUVEDOD_INVAL;
   }
   if (path == nullptr || path[0] == '\0' || objType == nullptr) {
      Log("RUVEDOD-LIB_MISC   : Cannot get default object type for empty path name\n");
      return RUVEDOD_INVAL;
   }
   // FILE stays the candidate for device-backed create types, whose path is never looked up.
   int32_t type = OBJLIB_TYPE_FILE;
   if (createType == kCreateTypeNativeObject) {
      *objType = OBJLIB_TYPE_NEBB;
      return RUVEDOD_SUCCESS;
   }
   if (!RuveDodCreateTypeIsDeviceBacked(createType)) {
      char *full = File_FullPath(path);
      if (full == nullptr) {
         Log("RUVEDOD-LIB_MISC   : Failed to get full path for `%s'.\n", path);
         return RUVEDOD_INVAL;
      }
      char *dir = nullptr;
      char *base = nullptr;
      // Both results are separate allocations, so dir stays valid after full is freed.
      File_SplitDirAndName(full, &dir, &base);
      Mem_Free(base);
      Mem_Free(full);
      if (dir == nullptr) {
         Log("RUVEDOD-LIB_MISC   : Failed to get the base path for `%s'.\n", path);
         return RUVEDOD_INVAL;
      }
      uint32_t kind = 0;
      // The directory is asked, not the path itself, because the file of a new disk need not exist
      // yet.
      const ObjLibError objErr = ObjLib_GetPathStorageKind(dir, &kind);
      // Freed before the error test so that both outcomes release it.
      Mem_Free(dir);
      if (objErr != 0) {
         Log("RUVEDOD-LIB_MISC   : Failed to get the default object type: %s %I64u.\n",
             ObjLib_ErrorMessage(objErr), objErr);
         return RuveDod_MakeErrorFromObjLib(objErr);
      }
      // The storage kind is used directly as an object type, so the two numberings must agree.
      type = static_cast<int32_t>(kind);
   }
   // A candidate of VESK or PMEM, for example, passes for create type 11 and gives NOTSUPPORTED
   // for the others.
   if (!RuveDodIsObjectTypeAllowed(createType, type)) {
      const char *typeName = RuveDodCreateTypeName(createType);
      const char *backend = ObjLib_GetBackendName(type);
      Log("RUVEDOD-LIB_MISC   : %s is not supported on %s.\n",
          typeName != nullptr ? typeName : "(unnamed)", backend != nullptr ? backend : "?");
      return RUVEDOD_NOTSUPPORTED;
   }
   *objType = type;
   return RUVEDOD_SUCCESS;
}

uint32_t RuveDodOpenFlagsToObjLibFlags(uint32_t f) {
   uint32_t objFlags = (f & RUVEDOD_OPEN_OBJLIB_SHARED) != 0 ? kObjOpenShared : 0;
   if ((f & RUVEDOD_OPEN_DIRECT) != 0) {
      objFlags |= kObjOpenDirect;
   }
   // Write access is the default and RDONLY takes it away: flags of 0 give 2, DIRECT alone gives
   // 18, and DIRECT with RDONLY gives 16.
   if ((f & RUVEDOD_OPEN_RDONLY) == 0) {
      objFlags |= kObjOpenWrite;
   }
   // With the setting off, a lock request is dropped without an error.
   if ((f & RUVEDOD_OPEN_LOCK) != 0 && RuveDodLibSettings.objectLockEnabled) {
      objFlags |= kObjOpenLock;
   }
   if ((f & RUVEDOD_OPEN_NOIO) != 0) {
      objFlags |= OBJ_OPEN_NO_IO;
   }
   if ((f & RUVEDOD_OPEN_SESSION_LOCK) != 0) {
      objFlags |= OBJ_OPEN_SESSION_LOCK;
   }
   return objFlags;
}

// Types 0 and 3 share one mode, and 2 is refused although it lies inside the range.
RuveDodError RuveDodAllocTypeToObjLib(int32_t allocType, uint32_t *mode) {
   switch (allocType) {
   case 0:
   case 3:
      *mode = RUVEDOD_OBJLIB_ALLOC_3;
      return RUVEDOD_SUCCESS;
   case 1:
      *mode = RUVEDOD_OBJLIB_ALLOC_4;
      return RUVEDOD_SUCCESS;
   case 4:
      *mode = RUVEDOD_OBJLIB_ALLOC_2;
      return RUVEDOD_SUCCESS;
   case 5:
      *mode = RUVEDOD_OBJLIB_ALLOC_1;
      return RUVEDOD_SUCCESS;
   default:
      Log("RUVEDOD-LIB_MISC   : Invalid allocation type %d.\n", allocType);
      return RUVEDOD_INVAL;
   }
}

// The result can go on to RuveDodAllocTypeToObjLib: provisioning 0 becomes type 4 and then mode 2,
// while 2 and 3 both become type 1 and then mode 4. No provisioning value leads to type 5.
RuveDodError RuveDodCloneAllocType(int32_t provisioning, int32_t *allocType) {
   switch (provisioning) {
   case -1:
      *allocType = 0;
      return RUVEDOD_SUCCESS;
   case 0:
      *allocType = 4;
      return RUVEDOD_SUCCESS;
   case 1:
      *allocType = 3;
      return RUVEDOD_SUCCESS;
   case 2:
   case 3:
      *allocType = 1;
      return RUVEDOD_SUCCESS;
   default:
      Log("RUVEDOD-LIB_MISC   : Invalid provisioning type %d.\n", provisioning);
      return RUVEDOD_INVAL;
   }
}

void RuveDod_FreeObjExtParams(ObjLibExtParams **params) {
   if (params != nullptr && *params != nullptr) {
      ObjLib_FreeExtParams(params);
      *params = nullptr;
   }
}

} // extern "C"
