/*
 * UUID texts. The host UUID is in misc/host/uuidHost.h.
 *
 * Two text forms of 16 bytes are in use, both lower-case hexadecimal of the bytes in the order
 * they are stored, never swapped:
 *  - the spaced form (UUIDSpacedText), 47 characters: "00 11 22 33 44 55 66 77-88 99 ... ff";
 *    the host UUID and random UUIDs are kept in it;
 *  - the canonical form (UUIDCanonicalText), 36 characters, 8-4-4-4-12.
 *
 * Reading a canonical text is NOT the inverse of printing one: UUID_ParseCanonical stores the
 * first three fields as little-endian numbers (the layout firmware tables use for the system
 * UUID), while printing emits the bytes in stored order. A canonical text read and printed
 * again comes back with its first three fields byte-reversed. This is what makes the two
 * sources of the host UUID agree: the raw firmware table holds the little-endian layout, and
 * the firmware's own text report of it (the product UUID) is the canonical text of the
 * numbers, so reading that text gives back the table's bytes.
 *
 * Returned strings are heap blocks released with Mem_Free.
 */
#pragma once

#include <cstddef>
#include <cstdint>

/* Spaced text of 16 bytes and its NUL. */
struct UUIDSpacedText {
   char text[48];
};

/* Canonical 8-4-4-4-12 text of 16 bytes and its NUL. */
struct UUIDCanonicalText {
   char text[37];
};

extern "C" {
/* The two forms of 16 bytes, in byte order. */
UUIDSpacedText UUIDFormatSpacedText(const uint8_t bytes[16]);
UUIDCanonicalText UUIDFormatCanonicalText(const uint8_t bytes[16]);

/*
 * True when text starts with a canonical UUID (8-4-4-4-12 hexadecimal digits, either case;
 * anything after the 36th character is not looked at). The first field goes to bytes 0-3, the
 * second to 4-5 and the third to 6-7 as little-endian numbers; the last eight bytes in text
 * order. bytes is untouched when the text does not parse.
 */
bool UUID_ParseCanonical(uint8_t bytes[16], const char *text);

/*
 * True when text is a spaced UUID: sixteen hexadecimal numbers below 256, separated by white
 * space, with a "-" straight after the eighth; white space may surround the numbers, nothing
 * else may follow the last one.
 */
bool UUID_ParseSpaced(uint8_t bytes[16], const char *text);

/* New spaced text of the bytes. */
char *UUID_FormatSpaced(const uint8_t bytes[16]);

/*
 * Writes the canonical form of the same bytes (no swapping) into buffer and returns buffer;
 * NULL when the spaced text does not parse or the buffer holds fewer than 37 bytes.
 */
char *UUID_SpacedToCanonical(const char *spaced, char *buffer, size_t bufferSize);

/* New spaced text of 16 random bytes whose first byte is 0x52; NULL when no randomness. */
char *UUID_CreateRandom(void);
}
