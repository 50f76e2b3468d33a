/*
 * The handle kept is that of the last load; each load of the same library returns the same
 * handle, so releasing it once per outstanding load undoes them all. The count of outstanding
 * loads keeps an exit without a matching initialisation from dropping a reference that
 * another component of the process holds.
 *
 * Initialisation and exit are not called concurrently (the caller's contract), and exit runs
 * under the application lock, so the state needs no lock of its own.
 */
#include "access/mainDiskLibrary.h"

#include <cstdint>

#include "misc/win32/win32u.h"

namespace GrixZylAccess {

namespace {

HMODULE gMainLibrary = nullptr;
uint32_t gOutstandingLoads = 0;

} // namespace

MainLibraryLoad LoadMainDiskLibrary()
{
   HMODULE module = Win32U_LoadLibrary(kMainDiskLibraryName);
   if (module == nullptr) {
      return MainLibraryLoad::CannotOpen;
   }
   if (Win32U_GetProcAddress(module, kFaultQuerySymbol) == nullptr) {
      Win32U_FreeLibrary(module);
      return MainLibraryLoad::NoFaultQuery;
   }
   gMainLibrary = module;
   gOutstandingLoads++;
   return MainLibraryLoad::Loaded;
}

void ReleaseMainDiskLibrary()
{
   if (gMainLibrary == nullptr || gOutstandingLoads == 0) {
      return;
   }
   gOutstandingLoads--;
   Win32U_FreeLibrary(gMainLibrary);
}

} // namespace GrixZylAccess
