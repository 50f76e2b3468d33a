/*
 * Internals shared by the W32Util modules (w32utilFileIo, w32utilSecurity, w32utilVolume,
 * w32utilPath).
 */
#pragma once

#include <cstdint>

/*
 * Win32 numbers the W32Util modules report that platformError.h does not carry: the result of
 * a wait that ran out of time, and the answer of an account look-up for a name that has no
 * account.
 */
inline constexpr uint32_t W32UTIL_WAIT_TIMEOUT = 258;
inline constexpr uint32_t W32UTIL_ERROR_NONE_MAPPED = 1332;

/*
 * Log with the Windows-style conversions of these modules' lines ("%I64u", "%S" with char16_t
 * text), which the project's printf engine accepts and the compiler's format check does not.
 */
void W32UtilLog(const char *fmt, ...);

/* New UTF-16 copy of a UTF-8 text for "%S" in log lines (never NULL). */
char16_t *W32UtilUtf16ForLog(const char *text);
