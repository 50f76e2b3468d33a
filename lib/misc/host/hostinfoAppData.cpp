/*
 * Application data directories. The folders underneath come from the shell-folder layer
 * (Win32U_SHGetFolderPath), which places them at the Linux locations and honours the
 * environment; this module adds the maker's directory and the product's below them.
 */
#include "misc/host/hostinfoAppData.h"

#include <cstdint>

#include "base/utilMem.h"
#include "file/file.h"
#include "misc/host/productState.h"
#include "misc/host/win32uRegistry.h"
#include "misc/win32/win32u.h"

namespace {

const char makerDir[] = "Tarnex";

/* ERROR_MORE_DATA: the registry's answer for a value larger than the buffer. */
const uint32_t errorMoreData = 234;

/* The directory joined with subdir, or a copy of it for a NULL subdir. */
char *
JoinOptional(const char *dir, const char *subdir)
{
   return subdir == nullptr ? Mem_StrdupOrPanic(dir) : File_JoinPath(dir, subdir);
}

/* The value "AppDataPath" of the product's registry key, or NULL. */
char *
RegistryAppDataPath(void)
{
   HKEY key;

   if (Win32U_RegOpenKeyEx(HKEY_LOCAL_MACHINE, Product_GetRegistryKey(), 0,
                           KEY_READ | KEY_WOW64_32KEY, &key) != 0) {
      return nullptr;
   }

   uint32_t size = 520;
   char *buffer = static_cast<char *>(Mem_MallocOrPanic(size));
   uint32_t type = REG_NONE;
   uint32_t error = Win32U_RegQueryValueEx(key, "AppDataPath", nullptr, &type, buffer, &size);
   if (error == errorMoreData) {
      /* The size now is what the text needs without its NUL. */
      size += 1;
      buffer = static_cast<char *>(Mem_ReallocOrPanic(buffer, size));
      error = Win32U_RegQueryValueEx(key, "AppDataPath", nullptr, &type, buffer, &size);
   }
   Win32U_RegCloseKey(key);

   if (error != 0 || (type != REG_SZ && type != REG_EXPAND_SZ) || size == 0) {
      Mem_Free(buffer);
      return nullptr;
   }
   return buffer;
}

/* A shell folder, created when missing, or NULL. */
char *
ShellFolder(int folder)
{
   char *path = nullptr;

   if (Win32U_SHGetFolderPath(nullptr, folder | CSIDL_FLAG_CREATE, nullptr, 0, &path) != S_OK) {
      Mem_Free(path);
      return nullptr;
   }
   return path;
}

} // namespace

extern "C" char *
AppData_GetCommonDir(void)
{
   char *base = RegistryAppDataPath();

   if (base == nullptr) {
      base = ShellFolder(CSIDL_COMMON_APPDATA);
      if (base == nullptr) {
         return nullptr;
      }
   }
   char *dir = File_JoinPath(base, makerDir);
   Mem_Free(base);
   if (!File_CreateDirectory(dir)) {
      Mem_Free(dir);
      return nullptr;
   }
   return dir;
}

extern "C" char *
AppData_GetCommonSubdir(const char *subdir)
{
   char *dir = AppData_GetCommonDir();

   if (dir == nullptr) {
      return nullptr;
   }
   char *result = JoinOptional(dir, subdir);
   Mem_Free(dir);
   return result;
}

extern "C" char *
AppData_GetProductSubdir(const char *subdir)
{
   char *dir = AppData_GetCommonDir();

   if (dir == nullptr) {
      return nullptr;
   }
   char *product = File_JoinPath(dir, Product_GetShortName());
   Mem_Free(dir);
   if (!File_CreateDirectory(product)) {
      Mem_Free(product);
      return nullptr;
   }
   char *result = JoinOptional(product, subdir);
   Mem_Free(product);
   return result;
}

extern "C" char *
W32Util_GetAppDataPath(void)
{
   char *base = ShellFolder(CSIDL_APPDATA);

   if (base == nullptr) {
      return nullptr;
   }
   char *dir = File_JoinPath(base, makerDir);
   Mem_Free(base);
   /* A directory that cannot be made shows when it is used; the path is still the answer. */
   File_CreateDirectory(dir);
   return dir;
}

extern "C" char *
AppData_GetUserSubdir(const char *subdir)
{
   char *dir = W32Util_GetAppDataPath();

   if (dir == nullptr) {
      return nullptr;
   }
   char *result = JoinOptional(dir, subdir);
   Mem_Free(dir);
   return result;
}
