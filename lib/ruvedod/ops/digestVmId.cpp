/*
 * The virtual-machine identity of digest objects on the virtual-volume back-end: copied from
 * the disk's object to each digest disk of the chain. No file of this system lives on that
 * back-end, so on plain files these calls do nothing, and nothing here fails an open.
 */
#include <strings.h>

#include "base/log.h"
#include "base/utilMem.h"
#include "objlib/objLib.h"
#include "objlib/objLibError.h"
#include "ruvedod/ops/digestLibInt.h"
#include "ruvedod/ops/ruveDodInfo.h"
#include "ruvedod/ops/ruveDodInt.h"
#include "ruvedod/ops/ruveDodMisc.h"

extern "C" {

// Walks a chain of digest disks from child to parent and hands each digest's object identifier,
// with that of the one data disk, to the object library. DigestLibUpdateVmIdForDreenChain leaves
// early unless ObjLib_IsDreenBackend accepts the disk's object, then opens each link and passes
// its handle to DigestLibUpdateVmId. That call closes digestDisk on success and failure alike, so
// its caller must not use or close the handle afterwards, while disk stays open. The walk ignores
// its result, so one failed update does not keep the parents from being tried.
DigestLibError DigestLibUpdateVmId(DiskHandle disk, DiskHandle digestDisk, const char *path) {
   static const char fn[] = "DigestLibUpdateVmId";
   char *diskId = nullptr;
   char *digestId = nullptr;
   DigestLibError result = DIGESTLIB_SUCCESS;
   if (!RuveDod_IsSuccess(RuveDod_GetObjectId(disk, &diskId))) {
      Warning(DIGESTLIB_LOG_PREFIX "%s: Failed to get objID associated for disk: %s\n", fn, path);
      result = DIGESTLIB_RUVEDODERROR;
   } else if (!RuveDod_IsSuccess(RuveDod_GetObjectId(digestDisk, &digestId))) {
      Warning(DIGESTLIB_LOG_PREFIX "%s: Failed to get objID for digest: %s\n", fn, path);
      result = DIGESTLIB_RUVEDODERROR;
   } else {
      const ObjLibError err = ObjLib_UpdateVmId(diskId, digestId);
      if (ObjLib_ErrorKind(err) != OBJLIB_SUCCESS) {
         Log("%s: Failed to update VM ID for object: %s err: %s\n", fn, digestId,
             ObjLib_ErrorMessage(err));
         result = DIGESTLIB_RUVEDODERROR;
      }
   }
   Mem_Free(diskId);
   Mem_Free(digestId);
   (void)RuveDod_Close(digestDisk);
   return result;
}

void DigestLibUpdateVmIdForDreenChain(const char *path, DiskHandle disk) {
   static const char fn[] = "DigestLibUpdateVmIdForDreenChain";
   char *diskId = nullptr;
   if (!RuveDod_IsSuccess(RuveDod_GetObjectId(disk, &diskId))) {
      Warning(DIGESTLIB_LOG_PREFIX "%s: Failed to get objID associated for disk: %s\n", fn, path);
      return;
   }
   const bool dreen = ObjLib_IsDreenBackend(diskId);
   Mem_Free(diskId);
   if (!dreen) {
      return;
   }
   // The loop frees current at each step, so it works on a copy and path stays the caller's.
   char *current = Mem_StrdupOrPanic(path);
   while (current != nullptr) {
      DiskHandle digestDisk = nullptr;
      RuveDodInfo *info = nullptr;
      RuveDodError err = RuveDod_OpenWithInfo(current, RUVEDOD_OPEN_NOIO, nullptr, &digestDisk,
                                              &info);
      if (!RuveDod_IsSuccess(err)) {
         Log(DIGESTLIB_LOG_PREFIX "%s: could not get disk info for digest: %s %s (%d).\n", fn,
             current, RuveDod_Err2String(err), err);
         break;
      }
      char *linked = nullptr;
      err = RuveDodDBGet(digestDisk, "isNativeLinkedClone", 0, &linked);
      if (!RuveDod_IsSuccess(err)) {
         Log(DIGESTLIB_LOG_PREFIX "%s: could not fetch linked clone property for           disk %s : %s (%d).\n",
             fn, current, RuveDod_Err2String(err), err);
      }
      // A link marked "true" in any letter case is still updated, but its parents are not. If the
      // property can't be read, linked stays null and the walk goes on.
      const bool stop = linked != nullptr && strcasecmp(linked, "true") == 0;
      Mem_Free(linked);
      (void)DigestLibUpdateVmId(disk, digestDisk, current);
      char *next = nullptr;
      if (!stop && info->parentFileNameHint != nullptr) {
         // The next path is built before the frees below, because it reads both info and current.
         next = info->parentFileNameHint[0] == '/'
                   ? Mem_StrdupOrPanic(info->parentFileNameHint)
                   : RuveDodPathRelativeTo(current, info->parentFileNameHint);
      }
      RuveDod_FreeInfo(info);
      Mem_Free(current);
      current = next;
   }
   // Only the break after a failed open leaves a path here to free; a walk that reaches its end
   // leaves null.
   Mem_Free(current);
}

} // extern "C"
