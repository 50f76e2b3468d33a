/*
 * The registry of Qolma image libraries: an array of {name, entry table, references} kept
 * in registration order; a removed entry's successors move down by one.
 */
#include "v2iutil/tibRegistry.h"

#include <strings.h>

#include <cstring>
#include <mutex>

#include "base/utilMem.h"
#include "v2iutil/thirdPartyUtil.h"

namespace {

// Keeps one loaded copy of a library per name and lends its entry table out under a reference
// count. A load searches the array by name and appends an entry when none matches; a release finds
// its entry by table pointer and tears it down with the last reference. The three exported
// functions hold one lock for their whole body, library loading included, so two first opens
// cannot load twice. Tables are allocated apart from the array, so a lent pointer stays good when
// the array moves. Entry points are stored in the order of this list, so a name's position is its
// index.
const char *const kQolmaEntryNames[QOLMA_ENTRY_COUNT] = {
   "QolmaGetBackupSystemInfo", "QolmaFreeBackupSystemInfo",  "QolmaOpenImage",
   "QolmaIsFormatSupported",   "QolmaReadImage",             "QolmaWriteImage",
   "QolmaReadWriteIOV",        "QolmaCloseImage",            "QolmaError2String",
   "QolmaFreeResultStr",       "QolmaGetSupportedFormats",   "QolmaFreeSupportedFormats",
   "QolmaGetAPIVersion",       "QolmaGetLibraryVersion",     "QolmaGetLibraryCapabilities",
   "QolmaGetVolumeSize",
};

struct RegistryEntry {
   char *name;
   TibEntryTable *table;
   size_t references;
};

std::mutex gRegistryLock;
RegistryEntry *gEntries = nullptr;
size_t gCount = 0;

/* The library file a registry name stands for, or NULL. */
const char *
LibraryFileOf(const char *name)
{
   return strcasecmp(name, "TIB") == 0 ? kTibUtilLibraryName : nullptr;
}

} // namespace

extern "C" {

const TibEntryTable *
TibUtilLoadLibrary(const char *name, uint32_t *result)
{
   std::lock_guard<std::mutex> hold(gRegistryLock);
   for (size_t i = 0; i < gCount; i++) {
      if (strcasecmp(gEntries[i].name, name) == 0) {
         gEntries[i].references++;
         *result = THIRDPARTY_UTIL_OK;
         return gEntries[i].table;
      }
   }
   const char *file = LibraryFileOf(name);
   if (file == nullptr) {
      *result = THIRDPARTY_UTIL_NOT_LOADABLE;
      return nullptr;
   }
   auto *table = static_cast<TibEntryTable *>(Mem_CallocOrPanic(1, sizeof(TibEntryTable)));
   *result = ThirdPartyUtilLoad(file, kQolmaEntryNames, QOLMA_ENTRY_COUNT, &table->module,
                                table->entryPoints);
   // ThirdPartyUtilLoad has already unloaded the library if a name was missing, so just the table
   // is left to free.
   if (*result != THIRDPARTY_UTIL_OK) {
      Mem_Free(table);
      return nullptr;
   }
   gEntries = static_cast<RegistryEntry *>(
      Mem_ReallocOrPanic(gEntries, (gCount + 1) * sizeof(RegistryEntry)));
   // The count starts at one, which is the caller's own reference.
   gEntries[gCount++] = {Mem_StrdupOrPanic(name), table, 1};
   return table;
}

void
TibUtilReleaseLibrary(const TibEntryTable *table)
{
   std::lock_guard<std::mutex> hold(gRegistryLock);
   for (size_t i = 0; i < gCount; i++) {
      if (gEntries[i].table != table) {
         continue;
      }
      if (--gEntries[i].references > 0) {
         return;
      }
      // ThirdPartyUtilUnload takes a state, so a temporary one carries the module to it.
      ThirdPartyUtilState state = {};
      state.module = gEntries[i].table->module;
      ThirdPartyUtilUnload(&state);
      Mem_Free(gEntries[i].name);
      Mem_Free(gEntries[i].table);
      // With three entries and i = 1, one record (3 - 1 - 1) moves down; for the last entry the
      // size is zero.
      memmove(gEntries + i, gEntries + i + 1, (gCount - i - 1) * sizeof(RegistryEntry));
      if (--gCount == 0) {
         Mem_Free(gEntries);
         gEntries = nullptr;
      }
      return;
   }
}

size_t
TibUtilRegisteredCount(void)
{
   std::lock_guard<std::mutex> hold(gRegistryLock);
   return gCount;
}

} // extern "C"
