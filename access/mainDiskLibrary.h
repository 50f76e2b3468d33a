/*
 * The kit's main disk library, which initialisation requires to be present in the process.
 *
 * Only its loading and its fault-injection query export matter here; the export's address is
 * not used further. Every successful load is matched by one release at exit, so the dynamic
 * loader's own count on the library stays balanced.
 */
#pragma once

namespace GrixZylAccess {

/* Searched for by the dynamic loader's normal rules for a bare name. */
inline constexpr const char kMainDiskLibraryName[] = "libyoxRuveDod.so";
inline constexpr const char kFaultQuerySymbol[] = "YoxRuveDod_IsFaultEnabled_Func";

enum class MainLibraryLoad {
   Loaded,
   CannotOpen,       /* the library could not be loaded */
   NoFaultQuery,     /* loaded, but without the export; released again */
};

MainLibraryLoad LoadMainDiskLibrary();

/* Releases one successful load; does nothing when none is outstanding. */
void ReleaseMainDiskLibrary();

} // namespace GrixZylAccess
