/*
 * Byte escaping: chosen bytes become an escape character followed by two upper-case hex digits
 * ("|7C" for "|" with escape "|"). Dictionary values and descriptor fields use it with "|".
 *
 * An escape set is a table of 256 flags indexed by byte value; a non-zero flag means the byte is
 * escaped. Results are new NUL-terminated texts released with free; NULL means the allocation
 * failed. The optional out length excludes the NUL.
 */
#pragma once

#include <cstddef>

extern "C" {
char *Escape_Encode(char escByte, const int *bytesToEsc, const void *bufIn, size_t sizeIn,
                    size_t *sizeOut);

/* The same with a text in place of the escape byte (it may be empty). */
char *Escape_EncodeWithString(const char *escStr, const int *bytesToEsc, const void *bufIn,
                              size_t sizeIn, size_t *sizeOut);

/*
 * Replaces every escape byte followed by two hex digits (either case) with the byte they name.
 * A sequence that is not an escape byte and two hex digits is kept as it is.
 */
char *Escape_Decode(char escByte, const void *bufIn, size_t sizeIn, size_t *sizeOut);
}
