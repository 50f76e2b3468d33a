/*
 * Win32U module calls over the dynamic loader: LoadLibrary, GetModuleHandle, GetProcAddress,
 * FreeLibrary and GetModuleFileName.
 *
 * Two Windows behaviours the callers rely on:
 * - GetModuleHandle never loads and never adds a reference. dlopen with RTLD_NOLOAD does add
 *   one, so it is dropped again at once; the handle stays valid while the library is loaded.
 * - A failed load tells "not there" (126) from "there but not loadable" (193). The loader
 *   reports both only as text, so a name with a '/' is looked at before the load.
 * Libraries load with RTLD_NOW | RTLD_LOCAL: every symbol is bound at load, as on Windows, and
 * one library's symbols do not leak into the next one's.
 */
#include "misc/win32/win32u.h"

#include <dlfcn.h>
#include <link.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "base/utilMem.h"
#include "misc/win32/win32uInternal.h"
#include "platform/platformError.h"
#include "platform/platformSyscall.h"

namespace {

/* The program's own file, read with a buffer that starts at MAX_PATH and doubles while full. */
char *
ProgramFileName(void)
{
   std::vector<char> buffer(MAX_PATH);

   for (;;) {
      ssize_t n = Platform_Readlink("/proc/self/exe", buffer.data(), buffer.size());
      if (n < 0) {
         return nullptr;
      }
      if (static_cast<size_t>(n) < buffer.size()) {
         return Mem_StrndupOrPanic(buffer.data(), static_cast<size_t>(n));
      }
      buffer.resize(buffer.size() * 2);
   }
}

/* The file name the loader recorded for the handle ("" for the program), or NULL. */
const char *
LoadedName(void *module)
{
   struct link_map *map = nullptr;

   if (Platform_Dlinfo(module, RTLD_DI_LINKMAP, &map) != 0 || map == nullptr) {
      return nullptr;
   }
   return map->l_name;
}

} // namespace

extern "C" {

HMODULE
Win32U_LoadLibrary(const char *name)
{
   if (name == nullptr || *name == '\0') {
      Platform_SetLastError(ERROR_INVALID_PARAMETER);
      return nullptr;
   }
   HMODULE module = Platform_Dlopen(name, RTLD_NOW | RTLD_LOCAL);
   if (module != nullptr) {
      return module;
   }

   uint32_t error = kWin32UErrorModNotFound;
   if (strchr(name, '/') != nullptr) {
      struct stat st;
      if (Platform_Stat(name, &st) == 0) {
         error = S_ISDIR(st.st_mode) ? ERROR_ACCESS_DENIED : ERROR_BAD_EXE_FORMAT;
      }
   }
   Platform_SetLastError(error);
   return nullptr;
}

HMODULE
Win32U_GetModuleHandle(const char *name)
{
   HMODULE module = Platform_Dlopen(name, RTLD_LAZY | RTLD_NOLOAD);

   if (module == nullptr) {
      Platform_SetLastError(kWin32UErrorModNotFound);
      return nullptr;
   }
   if (name != nullptr) {
      Platform_Dlclose(module);
   }
   return module;
}

void *
Win32U_GetProcAddress(HMODULE module, const char *symbol)
{
   if (module == nullptr || symbol == nullptr) {
      Platform_SetLastError(module == nullptr ? ERROR_INVALID_HANDLE : ERROR_INVALID_PARAMETER);
      return nullptr;
   }
   void *address = Platform_Dlsym(module, symbol);
   if (address == nullptr) {
      Platform_SetLastError(kWin32UErrorProcNotFound);
   }
   return address;
}

bool
Win32U_FreeLibrary(HMODULE module)
{
   if (module == nullptr || Platform_Dlclose(module) != 0) {
      Platform_SetLastError(ERROR_INVALID_HANDLE);
      return false;
   }
   return true;
}

char *
Win32U_GetModuleFileName(HMODULE module)
{
   if (module == nullptr) {
      return ProgramFileName();
   }
   const char *name = LoadedName(module);
   if (name == nullptr) {
      Platform_SetLastError(kWin32UErrorModNotFound);
      return nullptr;
   }
   if (*name == '\0') {
      return ProgramFileName(); /* the program's own handle */
   }
   return Mem_StrdupOrPanic(name);
}

} // extern "C"
