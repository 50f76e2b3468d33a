/*
 * String operations counted in code points.
 *
 * Substrings and searches work on arrays of 32-bit code points, so indexes are code points
 * and a match can never start inside a character. Comparison works on UTF-16, folding unit by
 * unit, and corrects the one place where UTF-16 order differs from code-point order: a
 * surrogate pair (D800-DBFF) sorts below the units E000-FFFF although its code point is
 * above them.
 */
#include "unicode/unicodeOperations.h"

#include <cstdarg>
#include <cstdint>
#include <cstring>

#include "base/log.h"
#include "base/utilMem.h"
#include "string/str.h"
#include "unicode/codeset.h"
#include "unicode/unicodeBase.h"
#include "unicode/unicodeCaseFold.h"

namespace {

/* The string as code points; invalid UTF-8 stops the process with the operation's name. */
char32_t *CodePointsOrPanic(const char *str, const char *operation, size_t *count)
{
   char32_t *points;
   if (!CodeSet_Utf8ToUtf32(str, &points) || points == NULL) {
      Panic("%s: invalid UTF8 string @ %p\n", operation, (const void *)str);
   }
   size_t n = 0;
   while (points[n] != 0) {
      n++;
   }
   *count = n;
   return points;
}

/* Clamps [start, start + length) to [0, count]; a negative length means to the end. */
void ClampRange(ssize_t *start, ssize_t *length, size_t count)
{
   ssize_t n = (ssize_t)count;
   if (*start < 0 || *start > n) {
      *start = n;
   }
   if (*length < 0 || *length > n - *start) {
      *length = n - *start;
   }
}

inline bool IsHighSurrogate(char16_t u) { return u >= 0xD800 && u <= 0xDBFF; }
inline bool IsLowSurrogate(char16_t u) { return u >= 0xDC00 && u <= 0xDFFF; }

/* The value that orders s[i] by code point: the whole pair's code point when s[i] is in one. */
uint32_t OrderValue(const char16_t *s, size_t i, uint32_t unit)
{
   if (IsHighSurrogate(s[i]) && IsLowSurrogate(s[i + 1])) {
      return 0x10000 + ((uint32_t)(s[i] - 0xD800) << 10) + (s[i + 1] - 0xDC00);
   }
   if (IsLowSurrogate(s[i]) && i > 0 && IsHighSurrogate(s[i - 1])) {
      return 0x10000 + ((uint32_t)(s[i - 1] - 0xD800) << 10) + (s[i] - 0xDC00);
   }
   return unit;
}

/* Both searches: candidates from first towards last by step, code points compared exactly. */
ssize_t FindInRange(const char *operation, bool lastOccurrence, const char *str,
                    ssize_t strStart, ssize_t strLength, const char *strToFind,
                    ssize_t strToFindStart, ssize_t strToFindLength)
{
   size_t n, m;
   char32_t *hay = CodePointsOrPanic(str, operation, &n);
   char32_t *needle = CodePointsOrPanic(strToFind, operation, &m);
   ClampRange(&strStart, &strLength, n);
   ClampRange(&strToFindStart, &strToFindLength, m);

   ssize_t result = -1;
   if (strToFindLength <= strLength) {
      ssize_t first = strStart;
      ssize_t last = strStart + strLength - strToFindLength;
      size_t bytes = (size_t)strToFindLength * sizeof(char32_t);
      for (ssize_t i = lastOccurrence ? last : first;
           lastOccurrence ? i >= first : i <= last; i += lastOccurrence ? -1 : 1) {
         if (memcmp(hay + i, needle + strToFindStart, bytes) == 0) {
            result = i;
            break;
         }
      }
   }
   Mem_Free(hay);
   Mem_Free(needle);
   return result;
}

} // namespace

char16_t UnicodeSimpleCaseFold(char16_t unit)
{
   const char16_t *page = UnicodeCaseFoldPages[unit >> 8];
   return page != nullptr ? page[unit & 0xFF] : unit;
}

ssize_t Unicode_Length(const char *str)
{
   return CodeSet_LengthInCodePoints(str);
}

char *Unicode_Substr(const char *str, ssize_t start, ssize_t length)
{
   size_t n;
   char32_t *points = CodePointsOrPanic(str, "Unicode_Substr", &n);
   ClampRange(&start, &length, n);
   points[start + length] = 0;
   char *result;
   if (!CodeSet_Utf32ToUtf8(points + start, &result)) {
      /* A value beyond U+10FFFF passed the sequence rule: still not UTF-8. */
      Panic("%s: invalid UTF8 string @ %p\n", "Unicode_Substr", (const void *)str);
   }
   Mem_Free(points);
   return result;
}

char *Unicode_ReplaceRange(const char *destination, ssize_t destinationStart,
                           ssize_t destinationLength, const char *source, ssize_t sourceStart,
                           ssize_t sourceLength)
{
   char *head = Unicode_Substr(destination, 0, destinationStart < 0 ? 0 : destinationStart);
   char *middle = Unicode_Substr(source, sourceStart, sourceLength);
   char *tail;
   if (destinationLength < 0 || destinationStart < 0) {
      tail = Unicode_Duplicate("");
   } else {
      tail = Unicode_Substr(destination, destinationStart + destinationLength, -1);
   }
   char *result = Unicode_Join(head, middle, tail, (const char *)NULL);
   Mem_Free(head);
   Mem_Free(middle);
   Mem_Free(tail);
   return result;
}

char *Unicode_Join(const char *first, ...)
{
   if (first == NULL) {
      return NULL;
   }
   char *result = Unicode_Duplicate(first);
   va_list args;
   va_start(args, first);
   for (const char *next = va_arg(args, const char *); next != NULL && result != NULL;
        next = va_arg(args, const char *)) {
      char *joined = Str_AllocPrintf(NULL, "%s%s", result, next);
      Mem_Free(result);
      result = joined;
   }
   va_end(args);
   return result;
}

char *Unicode_Format(const char *fmt, ...)
{
   va_list args;
   va_start(args, fmt);
   char *result = Str_VAllocPrintf(NULL, fmt, args);
   va_end(args);
   return result;
}

int Unicode_CompareRange(const char *str1, ssize_t str1Start, ssize_t str1Length,
                         const char *str2, ssize_t str2Start, ssize_t str2Length,
                         bool ignoreCase)
{
   /* Invalid input is answered, not fatal: the substring and conversion steps would stop. */
   if (str1 == NULL || str2 == NULL || !Utf8_IsValidString(str1) ||
       !Utf8_IsValidString(str2)) {
      return -1;
   }
   char *sub1 = NULL;
   char *sub2 = NULL;
   if (str1Start != 0 || str1Length != -1) {
      str1 = sub1 = Unicode_Substr(str1, str1Start, str1Length);
   }
   if (str2Start != 0 || str2Length != -1) {
      str2 = sub2 = Unicode_Substr(str2, str2Start, str2Length);
   }
   char16_t *u1 = (char16_t *)Unicode_GetBytesInEncoding(str1, STRING_ENCODING_UTF16_LE);
   char16_t *u2 = (char16_t *)Unicode_GetBytesInEncoding(str2, STRING_ENCODING_UTF16_LE);
   Mem_Free(sub1);
   Mem_Free(sub2);
   if (u1 == NULL || u2 == NULL) {
      Mem_Free(u1);
      Mem_Free(u2);
      return -1;
   }

   int result = 0;
   for (size_t i = 0;; i++) {
      uint32_t c1 = u1[i];
      uint32_t c2 = u2[i];
      if (ignoreCase) {
         c1 = UnicodeSimpleCaseFold((char16_t)c1);
         c2 = UnicodeSimpleCaseFold((char16_t)c2);
      }
      if (c1 != c2) {
         c1 = OrderValue(u1, i, c1);
         c2 = OrderValue(u2, i, c2);
         result = c1 < c2 ? -1 : 1;
         break;
      }
      if (c1 == 0) {
         break;
      }
   }
   Mem_Free(u1);
   Mem_Free(u2);
   return result;
}

ssize_t Unicode_FindSubstrInRange(const char *str, ssize_t strStart, ssize_t strLength,
                                  const char *strToFind, ssize_t strToFindStart,
                                  ssize_t strToFindLength)
{
   return FindInRange("Unicode_FindSubstrInRange", false, str, strStart, strLength, strToFind,
                      strToFindStart, strToFindLength);
}

ssize_t Unicode_FindLastSubstrInRange(const char *str, ssize_t strStart, ssize_t strLength,
                                      const char *strToFind, ssize_t strToFindStart,
                                      ssize_t strToFindLength)
{
   return FindInRange("Unicode_FindLastSubstrInRange", true, str, strStart, strLength,
                      strToFind, strToFindStart, strToFindLength);
}
