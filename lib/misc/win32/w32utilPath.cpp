/*
 * The long form of a path.
 *
 * On Windows this replaces 8.3 short names by the stored long names and fixes the letter case
 * of every existing component. Linux file names have one form and are case-sensitive, so a
 * component that exists already has the name the file system reports: the long form of a path
 * is its full path. A ':' is an ordinary file-name character here, not a drive prefix.
 */
#include "misc/win32/w32util.h"

#include "misc/win32/w32utilInt.h"
#include "misc/win32/win32u.h"

extern "C" char *
W32Util_RobustGetLongPath(const char *path)
{
   char *full = Win32U_GetFullPathName(path, nullptr);
   if (full == nullptr) {
      W32UtilLog("%s: Win32U_GetFullPathName failed\n", "W32Util_RobustGetLongPath");
      return nullptr;
   }
   return full;
}
