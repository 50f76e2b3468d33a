/*
 * The printf engine of the support libraries and the conversions it is built from.
 *
 * bsd_vsnprintf is the one formatter of the C libraries: every bounded or allocated text goes
 * through it, so formatting is the same everywhere and UTF-8 aware. Beyond ISO C it accepts
 * the Windows-style sizes ("%I64u", "%I32d", "%Id"), positional arguments ("%2$s") mixed with
 * sequential ones, UTF-16 (char16_t) strings and characters ("%S", "%ls", "%C", "%lc"), and it
 * never leaves half a UTF-8 sequence at the end of a precision-limited "%s".
 *
 * Sizes are those of LP64: "l" is 64 bits like "ll", "q", "L", "I64", "j", "t", "z", "Z", "I";
 * "%p" prints the 64-bit value in upper-case hexadecimal without a prefix.
 *
 * Nothing here keeps state between calls or takes a lock: every function is safe on any thread
 * and may be called again from inside a logging path.
 */
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>

extern "C" {

/*
 * Formats into *outbuf.
 *  - *outbuf != NULL: fixed mode. At most size - 1 bytes and a NUL are stored (nothing when size
 *    is 0); the result is the full length the text has, so a result >= size means it was cut.
 *  - *outbuf == NULL: allocating mode. The engine allocates the text, stores it in *outbuf and
 *    the caller releases it with Mem_Free. On failure *outbuf stays NULL. size is ignored.
 * Result: the length of the complete text without its NUL, or -1 on failure (allocation,
 * float digits that do not fit the digit buffer, an unconvertible wide character, a text longer
 * than 2147483647 bytes, an argument position above BSDFMT_MAX_POSITION).
 * The argument list is consumed.
 */
int bsd_vsnprintf(char **outbuf, size_t size, const char *format, va_list args);

/* Highest argument position ("%N$") the engine accepts; a larger one fails the call. */
enum { BSDFMT_MAX_POSITION = 4096 };

/*
 * Writes the digits of value backwards so that they end just before end, and returns the first
 * digit. base is 8, 10 or 16 (any other base stops the process). octalZero puts a "0" in front
 * of octal digits that do not already start with one. digits is the digit table for base 16
 * ("0123456789abcdef" or upper case). With group set and base 10, thousandsSep is inserted
 * between digit groups whose sizes grouping gives (rightmost first, the last size repeating,
 * CHAR_MAX ending the grouping). The buffer must hold 64 digits and their separators.
 */
char *BsdVsnprintfUjtoa(uint64_t value, char *end, int base, int octalZero, const char *digits,
                        int group, char thousandsSep, const char *grouping);
/* The same with 32-bit arithmetic; BsdVsnprintfUjtoa hands values that fit here. */
char *BsdVsnprintfUltoa(uint32_t value, char *end, int base, int octalZero, const char *digits,
                        int group, char thousandsSep, const char *grouping);

/* Writes marker ('e' or 'E'), the exponent's sign and at least two digits; returns the count. */
int BsdVsnprintfExponent(char *out, int exponent, int marker);

/* Size of the digit buffer of a floating conversion, its NUL included. */
enum { BSDFMT_CVT_BUFSIZE = 349 };
/* Digit modes of BsdVsnprintfCvt. */
enum { BSDFMT_CVT_SIGNIFICANT = 2, BSDFMT_CVT_FRACTION = 3 };

/*
 * Exact decimal digits of value, correctly rounded (ties to even).
 *  - mode 2: count significant digits (count >= 1);
 *  - mode 3: count digits after the decimal point (count >= 0).
 * Returns a new NUL-terminated digit string (release with Mem_Free), or NULL when the digits do
 * not fit into BSDFMT_CVT_BUFSIZE bytes (mode 2: count > 348; mode 3: integer digits + count
 * > 348) or memory runs out. *decimalExponent receives the place of the decimal point relative
 * to the first digit (value = 0.d1d2... x 10^exp; in mode 2 zero gives "0" and 1), *negative
 * the sign bit, *digitsEnd the end of the digits with trailing zeros left out (the string
 * itself keeps them). When mode 3 rounds to nothing (zero included) the string is empty and
 * the exponent is -count. Infinities and NaNs are the caller's business.
 */
char *BsdVsnprintfCvt(double value, int mode, int count, int *decimalExponent, int *negative,
                      char **digitsEnd);
/* The same for a long double (the full 64-bit mantissa of x86-64 is converted exactly). */
char *BsdVsnprintfCvtLongDouble(const long double *value, int mode, int count,
                                int *decimalExponent, int *negative, char **digitsEnd);

/* Results of BsdVsnprintfUtf16ToUtf8. */
enum {
   BSDFMT_UTF16_DONE = 0,          /* the whole source was converted */
   BSDFMT_UTF16_SOURCE_PARTIAL = 1, /* the source ends in a high surrogate (cursor left on it) */
   BSDFMT_UTF16_TARGET_FULL = 2,    /* the next character does not fit (cursor left on it) */
   BSDFMT_UTF16_INVALID = 3,        /* unpaired surrogate in strict mode (cursor left on it) */
};

/*
 * Converts UTF-16 units in host order from [*source, sourceEnd) to UTF-8 in [*target,
 * targetEnd), advancing both cursors past what was converted. Lenient mode encodes an unpaired
 * surrogate as its own 3-byte sequence instead of stopping.
 */
int BsdVsnprintfUtf16ToUtf8(const char16_t **source, const char16_t *sourceEnd, char **target,
                            char *targetEnd, int lenient);

/*
 * New NUL-terminated UTF-8 copy of a NUL-terminated UTF-16 string, holding at most maxBytes
 * bytes of whole characters (maxBytes < 0: no limit). NULL when memory runs out. Unpaired
 * surrogates are encoded as themselves; a trailing high surrogate is dropped.
 */
char *BsdVsnprintfWideToUtf8(const char16_t *text, ptrdiff_t maxBytes);

/*
 * Where a UTF-8 text cut at byte cut must end so that no partial sequence remains: walks back
 * from cut over continuation bytes to the byte that starts them, and returns that byte's offset
 * unless it begins a sequence of exactly the length up to cut. A complete last sequence and
 * plain ASCII stay. Used for every cut text (precision of "%s", bounded formatting).
 */
size_t BsdVsnprintfUtf8Boundary(const char *text, size_t cut);

}
