/*
 * UUID texts and the host UUID.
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

/*
 * New copy of the host UUID text: the firmware's system UUID in spaced form, or, when the
 * firmware tells nothing, the machine id of the installed system as stored. Never NULL.
 *
 * The empty string means that nothing identifies this host. It is not an identity: two hosts
 * that both answer "" are not the same host, and callers that compare host ids must treat an
 * empty one as different from every other, including another empty one.
 */
char *UUID_GetHostUUID(void);
}

/*
 * Where the host UUID is read from on this platform. Each file can be moved with an
 * environment variable (tests point them at fixtures; the firmware files are readable by root
 * only):
 *   GZA_SMBIOS_TABLE     raw SMBIOS structure table   (/sys/firmware/dmi/tables/DMI)
 *   GZA_DMI_ID_DIR       firmware identity texts      (/sys/class/dmi/id), read by the WMI layer
 *   GZA_MACHINE_ID_FILE  machine id of the system     (/etc/machine-id)
 * The volatile cache of the host UUID is the registry value "UUIDHost" (see win32u).
 */
inline constexpr char UUID_SMBIOS_TABLE_ENV[] = "GZA_SMBIOS_TABLE";
inline constexpr char UUID_SMBIOS_TABLE_PATH[] = "/sys/firmware/dmi/tables/DMI";
inline constexpr char UUID_MACHINE_ID_ENV[] = "GZA_MACHINE_ID_FILE";
inline constexpr char UUID_MACHINE_ID_PATH[] = "/etc/machine-id";

extern "C" {
/*
 * Finds the system UUID in a raw SMBIOS structure table of length bytes (the structures
 * themselves, without an entry point): the bytes 8-23 of the first structure of type 1 whose
 * formatted area is at least 24 bytes and lies inside the table, unless all 16 are equal (not
 * set). False when there is none; a malformed table ends the walk.
 */
bool UUIDFindSmbiosSystemUuid(const uint8_t *table, size_t length, uint8_t uuid[16]);

/* Test hook: forgets every cached host identity (host UUID, machine id, first-log marks). */
void UUID_ResetHostUUIDCacheForTest(void);
}
