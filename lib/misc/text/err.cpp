/*
 * Error texts, cached per process.
 *
 * Two lock-free tables hold the texts: one from number to entry, one from the text's address
 * back to the same entry (so a text pointer can be turned back into its number). Both are
 * created on first use and published by compare-and-swap; an entry is inserted the same way,
 * and a thread that loses the race for a number releases its own entry and uses the winner's,
 * so every caller of one number sees one pointer. After the first request for a number a
 * request is a hash lookup and the save and restore of the error state; nothing is allocated.
 */
#include "misc/text/err.h"

#include <atomic>
#include <cstring>

#include "base/utilMem.h"
#include "misc/container/hashTable.h"
#include "misc/win32/win32u.h"
#include "platform/platformError.h"
#include "string/str.h"
#include "unicode/unicodeBase.h"

namespace {

constexpr uint32_t kCacheBuckets = 2048;
constexpr uint32_t kCacheOptions = HASH_INT_KEY | HASH_FLAG_ATOMIC;
constexpr size_t kFormatBufferSize = 2048;

std::atomic<HashTable *> gNumberCache{nullptr};
std::atomic<HashTable *> gTextCache{nullptr};

/* Cut off, in this order and again from the first after each cut, while one ends the text. */
const char *const kSuffixes[] = {"\n", "\r", ".", "\xE3\x80\x82" /* U+3002 ideographic full stop */};

const void *
NumberKey(uint32_t number)
{
   return reinterpret_cast<const void *>(static_cast<uintptr_t>(number));
}

void
StripSuffixes(char *text)
{
   size_t length = strlen(text);
   bool cut = true;

   while (cut && length > 0) {
      cut = false;
      for (const char *suffix : kSuffixes) {
         size_t n = strlen(suffix);
         if (length >= n && memcmp(text + length - n, suffix, n) == 0) {
            length -= n;
            cut = true;
            break;
         }
      }
   }
   text[length] = '\0';
}

/* Cuts a UTF-8 sequence left incomplete at the end of text. */
void
TrimIncompleteSequence(char *text)
{
   size_t length = strlen(text);
   size_t lead = length;

   while (lead > 0 && (static_cast<unsigned char>(text[lead - 1]) & 0xC0) == 0x80) {
      lead--;
   }
   if (lead == 0) {
      return; /* empty, or nothing but continuation bytes: not a text this module made */
   }
   size_t present = length - lead + 1;
   unsigned char byte = static_cast<unsigned char>(text[lead - 1]);
   if (byte < 0x80) {
      text[lead] = '\0'; /* ASCII, and any stray continuation bytes after it go */
      return;
   }
   size_t announced = (byte & 0xE0) == 0xC0 ? 2 : (byte & 0xF0) == 0xE0 ? 3
                    : (byte & 0xF8) == 0xF0 ? 4 : 1;
   if (announced != present) {
      text[lead - 1] = '\0';
   }
}

HashTable *
NumberCache(void)
{
   return HashTable_AllocIfUnset(&gNumberCache, kCacheBuckets, kCacheOptions, ErrFreeCacheEntry);
}

HashTable *
TextCache(void)
{
   return HashTable_AllocIfUnset(&gTextCache, kCacheBuckets, kCacheOptions, nullptr);
}

} // namespace

extern "C" {

char *
ErrFormatCode(uint32_t errorNumber, char *buffer, size_t bufferSize)
{
   char *text = Win32U_FormatMessage(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                     nullptr, errorNumber, LANG_ENGLISH_US, nullptr);

   if (text == nullptr) {
      Str_PrintfOrPanic(buffer, bufferSize, "Unknown error %d (0x%x)",
                        static_cast<int>(errorNumber), errorNumber);
      return buffer;
   }
   StripSuffixes(text);
   Unicode_CopyBytesInEncoding(buffer, text, bufferSize, nullptr, STRING_ENCODING_UTF8);
   Mem_Free(text);
   return buffer;
}

void
ErrFreeCacheEntry(void *entry)
{
   auto *cached = static_cast<ErrCacheEntry *>(entry);

   if (cached != nullptr) {
      Mem_Free(cached->text);
      Mem_Free(cached);
   }
}

const char *
Err_ErrorString(uint32_t errorNumber)
{
   PlatformErrorStateSaver keep;
   HashTable *numbers = NumberCache();
   void *found = nullptr;
   ErrCacheEntry *entry;

   if (HashTable_Lookup(numbers, NumberKey(errorNumber), &found)) {
      entry = static_cast<ErrCacheEntry *>(found);
   } else {
      char buffer[kFormatBufferSize];
      ErrFormatCode(errorNumber, buffer, sizeof buffer);
      auto *fresh = static_cast<ErrCacheEntry *>(Mem_MallocOrPanic(sizeof(ErrCacheEntry)));
      fresh->number = errorNumber;
      fresh->text = Mem_StrdupOrPanic(buffer);
      TrimIncompleteSequence(fresh->text);
      entry = static_cast<ErrCacheEntry *>(
         HashTable_LookupOrAdd(numbers, NumberKey(errorNumber), fresh));
      if (entry != fresh) {
         ErrFreeCacheEntry(fresh);
      }
   }
   HashTable_LookupOrAdd(TextCache(), entry->text, entry);
   return entry->text;
}

const char *
Err_LastErrorString(void)
{
   return Err_ErrorString(Platform_GetLastError());
}

int64_t
Err_StringToCode(const char *text)
{
   void *found = nullptr;

   if (text == nullptr || !HashTable_Lookup(TextCache(), text, &found)) {
      return -1;
   }
   return static_cast<ErrCacheEntry *>(found)->number;
}

} // extern "C"
