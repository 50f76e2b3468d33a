/*
 * What the Win32U modules share among themselves: the Win32 numbers they report that the
 * platform layer does not name yet, and the translation of POSIX file facts into Windows ones.
 */
#pragma once

#include <bit>
#include <cstdint>
#include <string>

#include <sys/stat.h>

#include "misc/win32/win32uTypes.h"

/* char16_t text is handed on as UTF-16LE bytes (find data, message table, registry data). */
static_assert(std::endian::native == std::endian::little, "UTF-16 data is little-endian");

/* Win32 numbers not (yet) named by platform/platformError.h. */
inline constexpr uint32_t kWin32UErrorInvalidData = 13;        /* ERROR_INVALID_DATA */
inline constexpr uint32_t kWin32UErrorNoMoreFiles = 18;        /* ERROR_NO_MORE_FILES */
inline constexpr uint32_t kWin32UErrorModNotFound = 126;       /* ERROR_MOD_NOT_FOUND */
inline constexpr uint32_t kWin32UErrorProcNotFound = 127;      /* ERROR_PROC_NOT_FOUND */
inline constexpr uint32_t kWin32UErrorMoreData = 234;          /* ERROR_MORE_DATA */
inline constexpr uint32_t kWin32UErrorMessageNotFound = 317;   /* ERROR_MR_MID_NOT_FOUND */

/*
 * Call right after a path call failed: Windows tells a missing file (2) from a missing
 * directory on the way (3), ENOENT does not, so a missing parent turns the last error into 3.
 * errno is kept. Returns the last error.
 */
uint32_t Win32USetPathLastError(const char *path);

/* The Windows attribute bits of a file; isLink adds the reparse-point bit. */
uint32_t Win32UAttributesOf(const struct stat *st, bool isLink);

/* A POSIX time as a Windows file time. */
FILETIME Win32UFileTimeOf(const struct timespec &ts);

/* The home directory of the process's user: $HOME, else the user database; "" when neither. */
std::string Win32UHomeDirectory(void);

/* The name of the process's effective user: the user database's, else the decimal user id. */
std::string Win32UUserName(void);
