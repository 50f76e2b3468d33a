/*
 * Loading the plug-ins of a file or a directory.
 */
#include "ruvedod/plugins/ruveDodPlugin.h"

#include "base/log.h"
#include "base/utilMem.h"
#include "file/file.h"
#include "ruvedod/base/ruveDodState.h"

// Loads a single library, or tries each entry of a directory in turn, so that one failing plug-in
// does not keep the rest from loading.
extern "C" RuveDodError RuveDodLoadPlugins(const char *path) {
   if (path == nullptr) {
      return RUVEDOD_INVAL;
   }
   if (!File_IsDirectory(path)) {
      return RuveDodLoadPluginLibrary(path);
   }
   char **names = nullptr;
   const int count = File_ListDirectory(path, &names);
   // A failed listing still returns success, and names is not freed on this path.
   if (count < 0) {
      Log_Level(RUVEDOD_LOG_VERBOSE, "RUVEDOD-LIB_MISC   : Plugin dir not found or not "
                                     "accessible. Not loading any plugins.\n");
      return RUVEDOD_SUCCESS;
   }
   for (int i = 0; i < count; i++) {
      // Listed names lack the directory, so each is joined to it first.
      char *entry = File_JoinPath(path, names[i]);
      (void)RuveDodLoadPluginLibrary(entry);
      Mem_Free(entry);
   }
   File_FreeNameList(names, count);
   return RUVEDOD_SUCCESS;
}
