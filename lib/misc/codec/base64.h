/*
 * Base64 in the standard alphabet ("A"-"Z", "a"-"z", "0"-"9", "+", "/") with "=" padding.
 *
 * Decoding is lenient: white space (tab, line feed, vertical tab, form feed, carriage return,
 * blank) is skipped anywhere, the first "=" or NUL ends the text successfully, and a final group
 * that is not complete contributes the whole bytes it holds. Any other byte is a failure.
 */
#pragma once

#include <cstddef>
#include <cstdint>

extern "C" {
/* Size of the buffer that holds the encoding of n bytes, its NUL included. */
size_t Base64_EncodedLength(size_t n);

/*
 * Encodes count bytes into dst and ends it with a NUL. False when the text and its NUL do not
 * fit in dstSize bytes (or dstSize is 0). *dstLen (when given) gets the characters written,
 * 0 on failure.
 */
bool Base64_Encode(const uint8_t *src, size_t count, char *dst, size_t dstSize, size_t *dstLen);

/* Encodes into a new NUL-terminated text (release with free); false and NULL when out of memory. */
bool Base64_EncodeAlloc(const uint8_t *src, size_t count, char **target);

/*
 * The decoded size of a padded text of the given length: (length / 4) * 3, less one for each of
 * the last two characters that is "=". Values below 3 are returned without looking at the text.
 */
size_t Base64_DecodedLength(const char *src, size_t length);

/*
 * Decodes the NUL-terminated text src into dst. True when the text ended at "=" or NUL and every
 * byte fitted in dstSize; *dstLen gets the bytes decoded (0 on failure).
 */
bool Base64_Decode(const char *src, uint8_t *dst, size_t dstSize, size_t *dstLen);

/*
 * Decodes the NUL-terminated text src into a new buffer (plain heap, release with free). On any
 * failure *target is NULL, *targetLen 0 and the result false.
 */
bool Base64_DecodeAlloc(const char *src, uint8_t **target, size_t *targetLen);
}
