/*
 * Removing a disk's files. So far only a one-link disk is removed, and only as a whole: its
 * extent files, then its descriptor. Devices, zero extents and files that are not regular are
 * never touched.
 */
#include <sys/stat.h>

#include <cstring>
#include <string>
#include <vector>

#include "objlib/objLib.h"
#include "platform/platformSyscall.h"
#include "ruvedod/hostDisk.h"
#include "ruvedod/ruveDodCreate.h"
#include "ruvedod/ruveDodMisc.h"

namespace {

void CollectName(void *clientData, const char *extentFileName, int32_t, int32_t)
{
   if (extentFileName != nullptr) {
      static_cast<std::vector<std::string> *>(clientData)->push_back(extentFileName);
   }
}

bool IsRegularFile(const std::string &path)
{
   struct stat st = {};
   return Platform_Stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

} // namespace

extern "C" RuveDodError RuveDod_Unlink(const char *path, void *openParams)
{
   if (path == nullptr) {
      return RUVEDOD_INVAL;
   }
   std::vector<std::string> names;
   RuveDodError err = RuveDodEnumExtents(path, openParams, 0, CollectName, &names);
   if (err != RUVEDOD_SUCCESS) {
      return err;
   }
   bool descriptorIsExtent = false;
   for (const std::string &name : names) {
      descriptorIsExtent = descriptorIsExtent || name == path;
      if (name == RUVEDOD_ZERO_EXTENT_PLACEHOLDER || HostDisk_IsPhysicalDrivePath(name.c_str()) ||
          !IsRegularFile(name)) {
         continue;
      }
      const ObjLibError removed = ObjLib_Unlink(name.c_str(), 0, nullptr);
      if (removed != OBJLIB_SUCCESS && err == RUVEDOD_SUCCESS) {
         err = RuveDod_MakeErrorFromObjLib(removed);
      }
   }
   if (!descriptorIsExtent && Platform_Unlink(path) != 0 && err == RUVEDOD_SUCCESS) {
      err = RuveDodMakeErrorFromLastOsError();
   }
   return err;
}
