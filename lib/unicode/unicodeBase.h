/*
 * Text entering and leaving the system: buffers in any supported encoding converted to the
 * system's UTF-8 strings and back, validation, and escaping of bytes for messages.
 *
 * Every encoding argument accepts STRING_ENCODING_DEFAULT (-1), the current encoding. A byte
 * length of -1 means up to the encoding's terminator (a NUL of the encoding's unit width).
 * The conversions that must succeed stop the process on input they cannot convert: callers
 * that hold untrusted input check it with Unicode_IsBufferValidInEncoding first.
 * Returned strings and buffers are heap blocks, released with Mem_Free.
 */
#pragma once

#include <cstddef>
#include <sys/types.h>

#include "unicode/unicodeTypes.h"

extern "C" {
/* New UTF-8 string from the buffer; NULL gives NULL; stops when the buffer cannot convert. */
char *Unicode_AllocWithLength(const void *buffer, ssize_t lengthInBytes,
                              StringEncoding encoding);
/* New array of UTF-8 strings; with length -1 the list ends at a NULL entry, copied as NULL. */
char **Unicode_AllocList(char *const *srcList, ssize_t length, StringEncoding encoding);

/* New buffer holding the string in the encoding and zero bytes after it; NULL on failure. */
char *Unicode_GetBytesInEncoding(const char *str, StringEncoding encoding);
bool Unicode_CanGetBytesInEncoding(const char *str, StringEncoding encoding);
/*
 * Writes the string in the encoding into destBuffer of maxLengthInBytes bytes (at least 1, at
 * least 2 for UTF-16LE), terminated, cut when it does not fit and never inside a character.
 * True when the whole string fit; the bytes written, without the terminator, go to *retLength.
 */
bool Unicode_CopyBytesInEncoding(void *destBuffer, const char *srcBuffer,
                                 size_t maxLengthInBytes, size_t *retLength,
                                 StringEncoding encoding);

char *Unicode_Duplicate(const char *str);
char16_t *Unicode_DupUtf16(const char16_t *utf16);
size_t Unicode_Utf16Length(const char16_t *utf16);

/* NULL is valid. */
bool Unicode_IsBufferValidInEncoding(const void *buffer, ssize_t lengthInBytes,
                                     StringEncoding encoding);
/* For US-ASCII, whether every byte is below 0x80; true for any other encoding. */
bool UnicodeIsAscii(const void *buffer, ssize_t lengthInBytes, StringEncoding encoding);
/* New copy with the bytes 00-1F, '\' and 7F-FF written as \xHH. */
char *Unicode_EscapeBuffer(const void *buffer, ssize_t lengthInBytes, StringEncoding encoding);
/* Bytes before the encoding's terminator. */
size_t UnicodeRawLength(const void *buffer, StringEncoding encoding);

/* Well-formed UTF-8 (RFC 3629): no overlong forms, no surrogates, nothing above U+10FFFF. */
bool Utf8_IsValidString(const char *string);
bool Utf8_IsValidBuffer(const char *buffer, size_t length);
}
