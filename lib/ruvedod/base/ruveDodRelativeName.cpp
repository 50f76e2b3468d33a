/*
 * A file's name relative to a disk's directory.
 */
#include "ruvedod/base/ruveDodRelativeName.h"

#include <cstring>

#include "base/utilMem.h"

// Compares the text before each last slash, without resolving links or dots, and returns a new
// string that the caller frees. With base /a/d, /a/e gives e, while /b/e is copied whole.
extern "C" RuveDodError RuveDodRelativeFileName(const char *basePath, const char *path,
                                                char **out) {
   if (basePath == nullptr || path == nullptr || out == nullptr) {
      return RUVEDOD_INVAL;
   }
   const char *baseSlash = strrchr(basePath, '/');
   const char *pathSlash = strrchr(path, '/');
   const size_t baseDir = baseSlash != nullptr ? static_cast<size_t>(baseSlash - basePath) : 0;
   const size_t pathDir = pathSlash != nullptr ? static_cast<size_t>(pathSlash - path) : 0;
   // A root path and a bare name both have length 0, so the slash pointers must be tested too.
   const bool sameDir = (baseSlash == nullptr && pathSlash == nullptr) ||
                        (baseSlash != nullptr && pathSlash != nullptr && baseDir == pathDir &&
                         strncmp(basePath, path, baseDir) == 0);
   *out = Mem_StrdupOrPanic(sameDir && pathSlash != nullptr ? pathSlash + 1 : path);
   return RUVEDOD_SUCCESS;
}
