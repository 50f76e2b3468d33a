/*
 * Paths of the handle layer: special paths, names fit for logs, paths relative to a disk.
 */
#include "ruvedod/plugins/ruveDodPath.h"

#include <cstring>

#include "base/utilMem.h"
#include "ruvedod/plugins/nasPlugin.h"

namespace {

/* The ":" after the first "@", or NULL. */
const char *SpecialColon(const char *path) {
   const char *at = strchr(path, '@');
   return at == nullptr ? nullptr : strchr(at + 1, ':');
}

} // namespace

extern "C" {

bool RuveDodIsSpecialPath(const char *path) {
   return path != nullptr && SpecialColon(path) != nullptr;
}

/*
 * Special paths carry tickets after "!" and credentials or queries after "?": whatever
 * scheme, or none, stands before them (the NBD client takes "ZLIB-qela-nfcssl://" and
 * "disk@host:port" forms too), the name is cut at the first of them after the ":" that
 * follows the first "@".
 */
char *RuveDodSafeDisplayName(const char *path) {
   if (path == nullptr) {
      return nullptr;
   }
   char *name = RuveDodNasPluginDisplayName(path);
   if (name != nullptr) {
      return name;
   }
   name = Mem_StrdupOrPanic(path);
   char *colon = const_cast<char *>(SpecialColon(name));
   if (colon != nullptr) {
      colon[strcspn(colon, "?!")] = '\0';
   }
   return name;
}

char *RuveDodPathRelativeTo(const char *basePath, const char *name) {
   if (name == nullptr) {
      return nullptr;
   }
   const char *slash = basePath != nullptr ? strrchr(basePath, '/') : nullptr;
   if (slash == nullptr || name[0] == '/') {
      return Mem_StrdupOrPanic(name);
   }
   const size_t dirLength = static_cast<size_t>(slash - basePath) + 1; /* with the "/" */
   const size_t nameLength = strlen(name);
   char *path = static_cast<char *>(Mem_MallocOrPanic(dirLength + nameLength + 1));
   memcpy(path, basePath, dirLength);
   memcpy(path + dirLength, name, nameLength + 1);
   return path;
}

} // extern "C"
