/*
 * Encoding names to StringEncoding values and back.
 *
 * A name is looked up in the encoding table (unicodeEncodingTable.cpp, generated) in three
 * ways, cheapest first: "windows-" plus a number by code page, the exact name, then the name
 * reduced to its lower-cased letters and digits ("utf8" and "Utf_8" both find UTF-8). Rows,
 * and names within a row, are tried in table order, so an earlier row wins. Found names are
 * remembered in a process-wide lock-free cache; names that were not found are not, and are
 * logged each time.
 */
#include "unicode/unicodeTypes.h"

#include <atomic>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/log.h"
#include "base/utilMem.h"
#include "misc/container/hashTable.h"
#include "unicode/codeset.h"

namespace {

std::atomic<HashTable *> ianaCache{nullptr};

/* Cached current encoding; STRING_ENCODING_UNKNOWN means not (yet) known. */
std::atomic<StringEncoding> currentEncoding{STRING_ENCODING_UNKNOWN};

/* The code page of "windows-NNN" / "Windows-NNN", or -1 when the name has another form. */
long WindowsCodePage(const char *name)
{
   if (strncmp(name, "windows-", 8) != 0 && strncmp(name, "Windows-", 8) != 0) {
      return -1;
   }
   const char *digits = name + 8;
   if (*digits == '\0' || strlen(digits) > 9) {
      return -1;
   }
   for (const char *p = digits; *p != '\0'; p++) {
      if (!isdigit((unsigned char)*p)) {
         return -1;
      }
   }
   return strtol(digits, NULL, 10);
}

std::string Reduced(const char *name)
{
   std::string out;
   for (const char *p = name; *p != '\0'; p++) {
      if (isalnum((unsigned char)*p)) {
         out += (char)tolower((unsigned char)*p);
      }
   }
   return out;
}

template <typename Match>
int FindRow(Match match)
{
   for (int row = 0; row < ENCODING_TABLE_ROWS; row++) {
      const EncodingTableEntry &e = EncodingTable[row];
      for (int i = 0; i < ENCODING_TABLE_NAMES && e.names[i] != NULL; i++) {
         if (match(e.names[i])) {
            return row;
         }
      }
   }
   return -1;
}

int SearchTable(const char *name)
{
   long codePage = WindowsCodePage(name);
   if (codePage >= 0) {
      for (int row = 0; row < ENCODING_TABLE_ROWS; row++) {
         if (EncodingTable[row].winCodePage == codePage) {
            return row;
         }
      }
   }
   int row = FindRow([name](const char *n) { return strcmp(n, name) == 0; });
   if (row >= 0) {
      return row;
   }
   std::string wanted = Reduced(name);
   return FindRow([&wanted](const char *n) { return Reduced(n) == wanted; });
}

} // namespace

int UnicodeIANALookup(const char *encodingName)
{
   if (encodingName == NULL) {
      return -1;
   }
   HashTable *cache = HashTable_AllocIfUnset(&ianaCache, 128,
                                             HASH_ISTRING_KEY | HASH_FLAG_ATOMIC |
                                                HASH_FLAG_COPYKEY,
                                             NULL);
   void *cached;
   if (HashTable_Lookup(cache, encodingName, &cached)) {
      return (int)(intptr_t)cached;
   }
   int row = SearchTable(encodingName);
   if (row < 0) {
      Log("%s: Did not find an IANA match for encoding \"%s\"\n", "UnicodeIANALookup",
          encodingName);
      return -1;
   }
   HashTable_Insert(cache, encodingName, (void *)(intptr_t)row);
   return row;
}

StringEncoding Unicode_EncodingNameToEnum(const char *encodingName)
{
   int row = UnicodeIANALookup(encodingName);
   if (row < 0 || !EncodingTable[row].isSupported) {
      return STRING_ENCODING_UNKNOWN;
   }
   return EncodingTable[row].encoding;
}

const char *Unicode_EncodingEnumToName(StringEncoding encoding)
{
   encoding = Unicode_ResolveEncoding(encoding);
   for (int row = 0; row < ENCODING_TABLE_ROWS; row++) {
      const EncodingTableEntry &e = EncodingTable[row];
      if (e.encoding == encoding) {
         return e.names[e.preferredName];
      }
   }
   Log("%s: Unknown encoding %d.\n", "Unicode_EncodingEnumToName", encoding);
   NOT_REACHED();
}

StringEncoding Unicode_GetCurrentEncoding(void)
{
   StringEncoding enc = currentEncoding.load(std::memory_order_relaxed);
   if (enc != STRING_ENCODING_UNKNOWN) {
      return enc;
   }
   /* Concurrent first uses compute the same value; an unknown result is not remembered. */
   enc = Unicode_EncodingNameToEnum(CodeSet_GetCurrentCodeSet());
   currentEncoding.store(enc, std::memory_order_relaxed);
   return enc;
}

void UnicodeResetCurrentEncoding(void)
{
   currentEncoding.store(STRING_ENCODING_UNKNOWN, std::memory_order_relaxed);
}

StringEncoding Unicode_ResolveEncoding(StringEncoding encoding)
{
   return encoding == STRING_ENCODING_DEFAULT ? Unicode_GetCurrentEncoding() : encoding;
}

bool Unicode_IsEncodingValid(StringEncoding encoding)
{
   return encoding >= 0 && encoding < STRING_ENCODING_LIMIT;
}
