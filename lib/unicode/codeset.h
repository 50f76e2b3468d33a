/*
 * Code-set conversion: text between encodings named by their character-set names ("UTF-8",
 * "UTF-16LE", "windows-1252" ...), validation of a buffer in an encoding, and the UTF-8
 * code-point primitives the Unicode layer builds on.
 *
 * Only UTF-8, UTF-16LE, UTF-16BE, US-ASCII, ISO-8859-1 and the current code set convert; every
 * other encoding fails, even when its name is known. On Linux the current code set is UTF-8;
 * a test hook may name another, which is then converted by the system (iconv, strict).
 *
 * Allocating conversions return a heap block (release with free/Mem_Free) followed by 4 zero
 * bytes that the returned length does not count.
 */
#pragma once

#include <cstddef>
#include <cstdint>

struct ByteBuffer;

/* What a conversion does with input it cannot convert. */
#define CODESET_POLICY_STOP       0 /* the conversion fails */
#define CODESET_POLICY_SUBSTITUTE 1 /* a replacement character takes its place */
#define CODESET_POLICY_SKIP       2 /* it is dropped */

extern "C" {
bool CodeSet_GenericToGeneric(const char *codeIn, const void *bufIn, size_t sizeIn,
                              const char *codeOut, unsigned int policy, char **bufOut,
                              size_t *sizeOut);
/* Appends the conversion of bufIn to db; false (db unchanged) on failure. */
bool CodeSetGenericToBuffer(const char *codeIn, const char *bufIn, size_t sizeIn,
                            const char *codeOut, unsigned int policy, ByteBuffer *db);
bool CodeSet_Utf16leToUtf8(const char *bufIn, size_t sizeIn, char **bufOut, size_t *sizeOut);
bool CodeSet_Utf8ToUtf16le(const char *bufIn, size_t sizeIn, char **bufOut, size_t *sizeOut);
/* True when the buffer converts from the code set to UTF-8 without error. */
bool CodeSet_Validate(const char *buf, size_t size, const char *code);
const char *CodeSet_GetCurrentCodeSet(void);

/* Length (1 to 4) of the UTF-8 sequence at buf, 0 when it is invalid or runs past end. */
int CodeSet_GetUtf8(const char *buf, const char *end, uint32_t *uchar);
/* Code points of a NUL-terminated string, -1 when it is not valid UTF-8. */
int CodeSet_LengthInCodePoints(const char *utf8);
/* New 0-terminated array of code points; NULL in gives NULL and true. */
bool CodeSet_Utf8ToUtf32(const char *utf8, char32_t **utf32);
/* New NUL-terminated UTF-8 string; NULL in gives NULL and true. */
bool CodeSet_Utf32ToUtf8(const char32_t *utf32, char **utf8);

/*
 * Test hook: makes name the current code set (NULL restores UTF-8). Meant for a test's set-up,
 * before other threads convert.
 */
void CodeSet_SetCurrentCodeSetForTest(const char *name);
}
