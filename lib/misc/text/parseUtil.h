/*
 * Small parsing and checksum utilities: the boolean and tristate words behind typed dictionary
 * values, an XOR checksum and a hex formatter of the disk library, and the calling thread's id.
 */
#pragma once

#include <cstddef>
#include <cstdint>

extern "C" {
/*
 * True for "", "true", "t", "yes", "y", "on" (any letter case) and "1"; false for "false", "f",
 * "no", "n", "off" (any letter case) and "0". Anything else, and NULL, gives false and sets
 * *error; error may be NULL, and is cleared first otherwise.
 */
bool Util_ParseBool(const char *str, bool *error);

/*
 * The words of Util_ParseBool give 1 and 0; "default", "dontcare" and "auto" (any letter case)
 * give -1. Anything else, and NULL, gives 0 with *error set. error must not be NULL.
 */
int Util_ParseTristate(const char *str, bool *error);

/*
 * XOR of the buffer's whole 32-bit little-endian words, then the remaining one to three bytes
 * XORed in at bit offsets 0, 8 and 16. An empty buffer (or a negative length) gives 0.
 */
uint32_t Util_XorChecksum(const void *buf, int32_t len);

/*
 * Writes each byte as two upper-case hex digits, with sep between pairs unless it is 0, and a
 * NUL; as many whole pairs as fit (size / 3 with a separator, (size - 1) / 2 without). True when
 * every byte fitted; false when the text was cut or outSize is 0 (nothing written then).
 */
bool Util_FormatHexBytes(char *out, size_t outSize, const uint8_t *bytes, size_t count, char sep);

/* The operating system's id of the calling thread. */
uint32_t Util_GetCurrentThreadId(void);
}
