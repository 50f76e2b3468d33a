/*
 * Small string tools shared by the libraries: prefix tests, whole-text number parsing,
 * trimming, tokenising, line measuring and a human-readable byte size.
 *
 * Texts are UTF-8 (or plain bytes); case-insensitive tests fold ASCII letters only. Functions
 * that return a new string allocate it with the stopping allocators; release with Mem_Free.
 */
#pragma once

#include <cstddef>
#include <cstdint>

extern "C" {
/* Byte-wise prefix test; an empty prefix matches. */
bool Str_StartsWith(const char *s, const char *prefix);
/* The same ignoring ASCII case. */
bool Str_StartsWithCaseless(const char *s, const char *prefix);

/*
 * True when the whole text is one number in strtol/strtoul notation with base 0 (decimal,
 * "0x" hexadecimal, leading "0" octal; leading white space and a sign accepted), with nothing
 * after it and within 32 bits. *out is written in every case (the clamped value on overflow).
 */
bool Str_ParseInt(int32_t *out, const char *text);
bool Str_ParseUint(uint32_t *out, const char *text);
/* Decimal digits at *pos: false when there is none or the value exceeds 32 bits; on success
 * *pos moves past the digits. */
bool Str_ParseDecimalUint(uint32_t *out, const char **pos);

/* New copy without leading and trailing ASCII white space. */
char *Str_TrimSpace(const char *text);
/*
 * Skips delimiters from *index; NULL at the end of the text, else a new copy of the characters
 * up to the next delimiter or the end, with *index left on that delimiter (or the end).
 */
char *Str_NextToken(uint32_t *index, const char *text, const char *delimiters);
/* Length of the longest line of the buffer, counting its "\n". */
size_t Str_LongestLineLength(const char *buffer, size_t length);
/* New text of a size in units of 1024: "0 bytes", "1 byte", "1.5 KB", "2 GB". */
char *Str_FormatByteSize(uint64_t size);
/* Value of a hexadecimal digit of either case, or -1 for any other character. */
int Str_HexDigitValue(int c);
}
