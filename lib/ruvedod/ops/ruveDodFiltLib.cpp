/*
 * The filter-library context of a handle and the pairing of filters with sidecars. No filter
 * library is loaded on this platform: the context stays empty.
 */
#include "ruvedod/ops/ruveDodInt.h"

#include "base/log.h"
#include "ruvedod/ops/ruveDodIOFilter.h"
#include "ruvedod/ops/ruveDodInfo.h"
#include "ruvedod/ops/ruveDodSidecar.h"
#include "ruvedod/base/ruveDodState.h"

extern "C" {

// Given an info, this only logs and succeeds. Without one it reads the disk's information itself,
// so a disk whose information cannot be read fails here.
RuveDodError RuveDodFiltLibInit(DiskHandle handle, RuveDodInfo *info) {
   static const char fn[] = "RuveDodFiltLibInit";
   Log_Level(RUVEDOD_LOG_VERBOSE, "RUVEDOD-LIB   : %s: Creating filtLib context.\n", fn);
   if (info == nullptr) {
      RuveDodInfo *own = nullptr;
      const RuveDodError err = RuveDodGetInfoInt(handle, &own, 1, 0, nullptr);
      if (!RuveDod_IsSuccess(err)) {
         Log("RUVEDOD-LIB   : %s: RuveDod_GetInfo failed : %s (0x%x).\n", fn,
             RuveDod_Err2String(err), err);
         return err;
      }
      // The contents are not used; what counts is that the read succeeded.
      RuveDod_FreeInfo(own);
   }
   return RUVEDOD_SUCCESS;
}

RuveDodError RuveDodFiltLibExit(DiskHandle handle) {
   static const char fn[] = "RuveDodFiltLibExit";
   Log("RUVEDOD-LIB   : %s: Destroying filtLib context.\n", fn);
   RuveDodError err = RUVEDOD_SUCCESS;
   // With filters attached, the disk is flushed before the context is dropped; without them no
   // sync is made and the result is SUCCESS.
   if (RuveDodVDFMFiltersAttached(handle)) {
      err = RuveDod_Sync(handle, nullptr);
      if (!RuveDod_IsSuccess(err)) {
         Warning("RUVEDOD-LIB   : %s: RuveDod_Sync failed: %s (0x%x).\n", fn,
                 RuveDod_Err2String(err), err);
      }
   }
   // Cleared even after a failed sync, whose error is still returned.
   handle->filtLibContext = nullptr;
   return err;
}

// Sidecars come first and the filter context second; RuveDodFilterAndSidecarExit goes the opposite
// way. force concerns the sidecars alone.
RuveDodError RuveDodFilterAndSidecarInit(DiskHandle handle, RuveDodInfo *info, uint8_t force) {
   static const char fn[] = "RuveDodFilterAndSidecarInit";
   RuveDodError err = RuveDodSidecarInit(handle, force);
   if (!RuveDod_IsSuccess(err)) {
      Log("RUVEDOD-LIB   : %s: Failed to initialize sidecars: %s\n", fn, RuveDod_Err2String(err));
      return err;
   }
   err = RuveDodFiltLibInit(handle, info);
   if (!RuveDod_IsSuccess(err)) {
      Log("RUVEDOD-LIB   : %s: Failed to initialize filtLib: %s\n", fn, RuveDod_Err2String(err));
   }
   return err;
}

RuveDodError RuveDodFilterAndSidecarExit(DiskHandle handle) {
   static const char fn[] = "RuveDodFilterAndSidecarExit";
   // A failed flush ends the teardown here, so the sidecars are still in place when the error is
   // returned.
   const RuveDodError err = RuveDodFiltLibExit(handle);
   if (!RuveDod_IsSuccess(err)) {
      Log("RUVEDOD-LIB   : %s: Failed to destroy filtLib context: %s\n", fn,
          RuveDod_Err2String(err));
      return err;
   }
   return RuveDodSidecarExit(handle);
}

// A full exit followed by a full init; if the exit fails, the init is not tried. Passing an info
// spares the init from reading it again.
RuveDodError RuveDodFilterAndSidecarReinit(DiskHandle handle, RuveDodInfo *info,
                                           uint8_t force) {
   const RuveDodError err = RuveDodFilterAndSidecarExit(handle);
   if (!RuveDod_IsSuccess(err)) {
      return err;
   }
   return RuveDodFilterAndSidecarInit(handle, info, force);
}

} // extern "C"
