/*
 * Sidecars. They are not built yet: a disk opens with no sidecar context, so it has no
 * sidecar to rename or delete.
 */
#include "ruvedod/ruveDodSidecar.h"

#include "base/log.h"
#include "base/utilMem.h"
#include "file/file.h"
#include "ruvedod/ruveDodError.h"

extern "C" {

RuveDodError RuveDodSidecarInit(DiskHandle handle, uint8_t force) {
   (void)handle;
   (void)force;
   return RUVEDOD_SUCCESS;
}

RuveDodError RuveDodSidecarExit(DiskHandle handle) {
   (void)handle;
   return RUVEDOD_SUCCESS;
}

RuveDodError RuveDodSidecarReinit(DiskHandle handle, uint8_t force) {
   const RuveDodError err = RuveDodSidecarExit(handle);
   return err != RUVEDOD_SUCCESS ? err : RuveDodSidecarInit(handle, force);
}

/* A disk has no sidecars yet, so a clone has none to copy. */
RuveDodError RuveDodSidecarClone(DiskHandle source, DiskHandle destination,
                                 RuveDodProgressFn progressFn, void *progressData,
                                 uint8_t independent) {
   (void)progressFn;
   (void)progressData;
   (void)independent;
   return source != nullptr && destination != nullptr ? RUVEDOD_SUCCESS : RUVEDOD_INVAL;
}

RuveDodError RuveDodSidecarRename(DiskHandle handle, const char *newDiskPath,
                                  RuveDodProgressFn progressFunc, void *progressData) {
   (void)handle;
   (void)progressFunc;
   (void)progressData;
   return newDiskPath != nullptr ? RUVEDOD_SUCCESS : RUVEDOD_INVAL;
}

RuveDodError RuveDodSidecarGetPaths(DiskHandle handle, char ***paths, uint32_t *count) {
   (void)handle;
   if (paths == nullptr || count == nullptr) {
      return RUVEDOD_INVAL;
   }
   *paths = nullptr;
   *count = 0;
   return RUVEDOD_SUCCESS;
}

void RuveDodSidecarFreePaths(char **paths, uint32_t count) {
   for (uint32_t i = 0; paths != nullptr && i < count; i++) {
      Mem_Free(paths[i]);
   }
   Mem_Free(paths);
}

RuveDodError RuveDodSidecarDeleteFile(const char *path) {
   if (path == nullptr) {
      return RUVEDOD_INVAL;
   }
   return File_RemoveIfPresent(path) == 0 ? RUVEDOD_SUCCESS : RuveDodMakeErrorFromLastOsError();
}

/*
 * Makes the "sidecars" entry match a disk whose sidecar files were already moved under its new
 * name. A disk has no sidecars yet, so there is never an entry to rewrite.
 */
RuveDodError RuveDod_SidecarUpdateDDB(DiskHandle handle) {
   static const char fn[] = "RuveDod_SidecarUpdateDDB";
   if (!RuveDod_IsValidHandle(handle)) {
      Log("RUVEDOD-LIB_SIDECAR : %s: Inavlid disk handle.\n", fn);
      return RUVEDOD_INVAL;
   }
   const RuveDodError err = RuveDodSidecarReinit(handle, 0);
   if (err != RUVEDOD_SUCCESS) {
      Log("RUVEDOD-LIB_SIDECAR : %s: Failed to reinitialize sidecars: %s\n", fn,
          RuveDod_Err2String(err));
      return err;
   }
   Log_Level(RUVEDOD_SIDECAR_LOG_CHANNEL,
             "RUVEDOD-LIB_SIDECAR : %s: There is no sidecar configured on the disk.\n", fn);
   return RUVEDOD_SUCCESS;
}

} // extern "C"
