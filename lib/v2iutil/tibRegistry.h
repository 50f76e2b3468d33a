/*
 * The image-library registry of the TIB adapter: the libraries that implement the Qolma
 * interface, each loaded once under its name with its entry points resolved, and shared by
 * every image open through it. The only name there is is "TIB".
 *
 * Each open image holds a reference on its entry; the library is unloaded and the entry
 * removed when the last one is released, so closing one image never unloads the library
 * under another that is still open. The registry has its own lock: opens and closes of
 * different disks may run on different threads.
 */
#pragma once

#include <cstddef>

#include "misc/win32/win32uTypes.h"
#include "v2iutil/thirdPartyApi.h"

struct TibEntryTable {
   HMODULE module;
   void *entryPoints[QOLMA_ENTRY_COUNT];
};

extern "C" {
/*
 * The entry table of the library of that name (letter case ignored) with a new reference,
 * loading it on first use; NULL with *result 3 (not loadable, or no such name) or 5 (an
 * entry point missing). A library is registered only when every entry point was found.
 */
const TibEntryTable *TibUtilLoadLibrary(const char *name, uint32_t *result);
/* Drops a reference; the last one unloads the library and removes its entry. */
void TibUtilReleaseLibrary(const TibEntryTable *table);
/* Tests: the number of registered libraries. */
size_t TibUtilRegisteredCount(void);
}
