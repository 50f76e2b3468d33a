/*
 * Encodings of the Unicode layer: StringEncoding values and the table of character-set names
 * behind them.
 *
 * Every text inside the system is NUL-terminated UTF-8; an encoding is named by a 32-bit value
 * (below) that indexes a table of IANA character-set names with their aliases and a number of
 * converter-specific names. Only the rows marked supported resolve by name; the others are
 * known so that a name can be recognised as a real but unsupported encoding.
 */
#pragma once

#include <cstddef>
#include <cstdint>

#include "unicode/stringEncoding.h"

#define ENCODING_TABLE_ROWS  325
#define ENCODING_TABLE_NAMES 20

struct EncodingTableEntry {
   int32_t mibEnum;      /* IANA MIBenum, -1 when none */
   int32_t winCodePage;  /* Windows code page, -1 when none */
   StringEncoding encoding;
   bool isSupported;
   size_t preferredName; /* index into names */
   const char *names[ENCODING_TABLE_NAMES]; /* ends at the first NULL */
};

extern "C" {
extern const EncodingTableEntry EncodingTable[ENCODING_TABLE_ROWS];

/* Row index of the name, or -1 (logged). */
int UnicodeIANALookup(const char *encodingName);
/* The row's value when the row is supported, else STRING_ENCODING_UNKNOWN. */
StringEncoding Unicode_EncodingNameToEnum(const char *encodingName);
/* Preferred name of the first row with the value (-1: the current encoding); stops when none. */
const char *Unicode_EncodingEnumToName(StringEncoding encoding);
StringEncoding Unicode_GetCurrentEncoding(void);
StringEncoding Unicode_ResolveEncoding(StringEncoding encoding);
bool Unicode_IsEncodingValid(StringEncoding encoding);

/* Forgets the cached current encoding; the code-set test hook calls it. */
void UnicodeResetCurrentEncoding(void);
}
