/*
 * Bounded copy, append and format operations on NUL-terminated UTF-8 strings, and the
 * allocating printf.
 *
 * A function whose name ends in OrPanic never truncates silently: when the result and its NUL
 * do not fit, it stops the process with "<file>:<line> Buffer too small". Callers size their
 * buffers so that this cannot happen; it is a consistency stop, not an error to handle. Only
 * Str_FormatBounded and Str_FormatTruncating cut their output, and always after a complete
 * UTF-8 character.
 *
 * All formatting goes through the printf engine (string/bsd_vsnprintf.h), with its
 * conversions: "%I64u", "%S" (char16_t strings), positional arguments. Heap strings returned
 * here are released with Mem_Free (base/utilMem.h). Arguments are not checked for NULL.
 */
#pragma once

#include <cstdarg>
#include <cstddef>

extern "C" {

/* Copies source and its NUL; stops when strlen(source) >= size. Returns destination. */
char *Str_CopyOrPanic(char *destination, const char *source, size_t size);

/* Copies the bytes of source before its first NUL, at most n, then a NUL; stops when that
 * count >= size. Returns destination. */
char *Str_CopyBoundedOrPanic(char *destination, size_t size, const char *source, size_t n);

/* Appends source; stops when strlen(buffer) + strlen(source) >= size. Returns buffer. */
char *Str_AppendOrPanic(char *buffer, const char *source, size_t size);

/* Appends at most n bytes of source and a NUL; accepted when they fit, or when the whole of
 * source fits; otherwise stops. Returns buffer. */
char *Str_AppendBoundedOrPanic(char *buffer, size_t size, const char *source, size_t n);

/* Bytes before the first NUL, at most bound. */
size_t Str_BoundedLength(const char *string, size_t bound);

/*
 * Formats into buffer. Returns the length when the whole text and its NUL fit; otherwise -1,
 * with the text cut after its last complete UTF-8 character and NUL-terminated (size 0: -1 and
 * nothing written). -1 also when the engine fails.
 */
int Str_FormatBounded(char *buffer, size_t size, const char *format, va_list args);
int Str_FormatTruncating(char *buffer, size_t size, const char *format, ...);

/* Str_FormatBounded that stops the process instead of returning -1; returns the length. */
int Str_PrintfOrPanic(char *buffer, size_t size, const char *format, ...);

/*
 * New heap string (release with Mem_Free); its length without the NUL goes to *length when
 * length is not NULL. NULL on failure, *length untouched. Str_VAllocPrintf is the entry for
 * logging paths: it never stops the process on a bad format or an exhausted heap, keeps no
 * state and takes no lock. Its argument list is consumed (va_copy to format twice).
 */
char *Str_AllocPrintf(size_t *length, const char *format, ...);
char *Str_VAllocPrintf(size_t *length, const char *format, va_list args);

/* Str_AllocPrintf that stops the process with "VERIFY" instead of returning NULL. */
char *Str_AllocPrintfOrPanic(size_t *length, const char *format, ...);

}
