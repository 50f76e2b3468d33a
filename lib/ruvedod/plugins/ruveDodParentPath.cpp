/*
 * The path of a disk's parent.
 */
#include "ruvedod/plugins/ruveDodPath.h"

#include "base/log.h"
#include "base/utilMem.h"
#include "file/file.h"
#include "ruvedod/plugins/nasPlugin.h"

namespace {

// Derives a parent disk's path from the child's path and the hint, and hands the caller an
// allocated string in *out. A hint claimed by a NAS plug-in is copied before any file path test;
// otherwise an absolute hint is copied and a relative one is joined to the child's directory.
// Those two results pass through MaybeFull, which either returns its argument or frees it and
// returns what File_FullPath made.
char *MaybeFull(char *path, uint8_t makeFull) {
   if (!makeFull || path == nullptr) {
      return path;
   }
   char *full = File_FullPath(path);
   Mem_Free(path);
   return full;
}

} // namespace

extern "C" {

RuveDodError RuveDodGetParentFullPathInt(const char *childPath, const char *parentFileNameHint,
                                         uint8_t makeFull, char **out) {
   if (childPath == nullptr || parentFileNameHint == nullptr || out == nullptr) {
      return RUVEDOD_INVAL;
   }
   if (RuveDodNasPluginClaims(parentFileNameHint)) {
      *out = Mem_StrdupOrPanic(parentFileNameHint);
      return RUVEDOD_SUCCESS;
   }
   char *path = nullptr;
   if (File_IsAbsolutePath(parentFileNameHint)) {
      path = Mem_StrdupOrPanic(parentFileNameHint);
   } else if (File_IsAbsolutePath(childPath)) {
      // Child "/a/b/c" with hint "p" gives "/a/b/p".
      path = RuveDodPathRelativeTo(childPath, parentFileNameHint);
   } else {
      Warning("RUVEDOD-LIB_MISC   : %s: Failed to get parent path: { childFullPath : '%s', "
              "parentFileNameHint : '%s', errMsg : 'Child path is not full', errCode : %d }.\n",
              "RuveDodGetParentFullPathInt", childPath, parentFileNameHint, RUVEDOD_INVAL);
      return RUVEDOD_INVAL;
   }
   path = MaybeFull(path, makeFull);
   // A null from File_FullPath ends here, so *out is written only on success.
   if (path == nullptr) {
      return RUVEDOD_INVAL;
   }
   *out = path;
   return RUVEDOD_SUCCESS;
}

RuveDodError RuveDod_GetParentFullPath(const char *childPath, const char *parentFileNameHint,
                                       char **out) {
   return RuveDodGetParentFullPathInt(childPath, parentFileNameHint, 0, out);
}

} // extern "C"
