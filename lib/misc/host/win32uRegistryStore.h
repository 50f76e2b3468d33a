/*
 * The file-backed registry beneath win32uRegistry.cpp: keys as directories, values in a
 * ".values" file per key, with the UTF-16 value data the Windows registry keeps (layout in
 * misc/win32uRegistry.h).
 *
 * This is the level of the wide Windows calls: names are UTF-8 (the files' encoding) but
 * string data is UTF-16LE bytes, and Win32URegStoreQuery answers exactly as RegQueryValueExW
 * does, so the UTF-8 layer above keeps its size contract.
 */
#pragma once

#include <cstdint>
#include <string>

#include "misc/win32/win32uTypes.h"

/* An open key: the directory of the key and the access it was opened with. */
struct Win32URegKey {
   uint32_t magic;
   uint32_t access;
   std::string directory;
};

/* The registry root directory (see misc/win32uRegistry.h). */
std::string Win32URegStoreRoot(void);

/*
 * Opens (create false) or opens and creates (create true) subKey below key; the new handle in
 * *result, REG_CREATED_NEW_KEY or REG_OPENED_EXISTING_KEY in *disposition when not NULL.
 */
uint32_t Win32URegStoreOpen(HKEY key, const char *subKey, bool create, bool isVolatile,
                            uint32_t access, HKEY *result, uint32_t *disposition);

/*
 * RegQueryValueExW: with data NULL, the value's byte count in *size and 0; with data, its
 * bytes when *size is enough (0), else 234; *size is the byte count in both cases. A missing
 * value is 2 with *size 0. *type, when not NULL, receives the type of a value found.
 */
uint32_t Win32URegStoreQuery(HKEY key, const char *valueName, uint32_t *type, uint8_t *data,
                             uint32_t *size);

/* Stores the value (replacing one of the same name, compared without regard to case). */
uint32_t Win32URegStoreSet(HKEY key, const char *valueName, uint32_t type, const uint8_t *data,
                           uint32_t size);

uint32_t Win32URegStoreClose(HKEY key);
