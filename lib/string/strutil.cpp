/*
 * String tools.
 *
 * The number parsers keep the behaviour the libraries were written against, where long is 32
 * bits: a value outside 32 bits is a range error and the stored value is clamped, as the 32-bit
 * conversion functions clamp it; strtoul's wrap of a negated magnitude ("-1" is 4294967295) is
 * kept too. An empty text or one without digits is no number.
 */
#include "string/strutil.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "base/utilMem.h"
#include "string/str.h"

namespace {

// Unlike isspace, the answer does not depend on the locale, and bytes of 0x80 and above never
// match, so a multi-byte UTF-8 character is not split by trimming.
inline bool
IsAsciiSpace(unsigned char c)
{
   return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

inline unsigned char
AsciiLower(unsigned char c)
{
   return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c + ('a' - 'A')) : c;
}

/* Whether strtol/strtoul would read a '-' before the digits of text. */
bool
HasMinusSign(const char *text)
{
   // isspace rather than IsAsciiSpace, because strtoul skips leading white space by isspace and
   // both must stop at the same character.
   while (isspace(static_cast<unsigned char>(*text))) {
      text++;
   }
   return *text == '-';
}

} // namespace

extern "C" bool
Str_StartsWith(const char *s, const char *prefix)
{
   return strncmp(s, prefix, strlen(prefix)) == 0;
}

extern "C" bool
Str_StartsWithCaseless(const char *s, const char *prefix)
{
   // When s is shorter than prefix, its NUL differs from the current prefix byte, so the loop
   // returns before reading past the end of s.
   for (; *prefix != '\0'; s++, prefix++) {
      if (AsciiLower(static_cast<unsigned char>(*s)) !=
          AsciiLower(static_cast<unsigned char>(*prefix))) {
         return false;
      }
   }
   return true;
}

extern "C" bool
Str_ParseInt(int32_t *out, const char *text)
{
   char *end;

   // strtol sets errno only on an error, so a leftover ERANGE would otherwise look like an
   // overflow of this text.
   errno = 0;
   long value = strtol(text, &end, 0);
   bool range = errno == ERANGE;

   // Where long has 64 bits, strtol accepts "3000000000" without ERANGE; it is clamped here to
   // 2147483647. With a 32-bit long neither test can hold, and strtol's own clamping stands.
   if (value > INT32_MAX) {
      value = INT32_MAX;
      range = true;
   } else if (value < INT32_MIN) {
      value = INT32_MIN;
      range = true;
   }
   if (range) {
      errno = ERANGE;
   }
   *out = static_cast<int32_t>(value);
   // end equals text when no digits were found. Trailing characters fail too, even white space:
   // "12 " is rejected although 12 is stored.
   return end != text && *end == '\0' && !range;
}

extern "C" bool
Str_ParseUint(uint32_t *out, const char *text)
{
   char *end;

   errno = 0;
   unsigned long value = strtoul(text, &end, 0);
   bool range = errno == ERANGE;

   if (!range) {
      /* strtoul negates a "-" number in its own width: redo that in 32 bits. */
      unsigned long magnitude = HasMinusSign(text) ? 0ul - value : value;
      // With a 64-bit long, "-1" arrives as 2^64 - 1, its magnitude is 1, and the 32-bit negation
      // below yields 4294967295. "-4294967296" has a magnitude of 2^32 and is a range error.
      if (magnitude > UINT32_MAX) {
         range = true;
      } else {
         value = HasMinusSign(text) ? static_cast<uint32_t>(0u - static_cast<uint32_t>(magnitude))
                                    : magnitude;
      }
   }
   if (range) {
      value = UINT32_MAX;
      errno = ERANGE;
   }
   *out = static_cast<uint32_t>(value);
   return end != text && *end == '\0' && !range;
}

extern "C" bool
Str_ParseDecimalUint(uint32_t *out, const char **pos)
{
   const char *p = *pos;
   uint64_t value = 0;

   if (!isdigit(static_cast<unsigned char>(*p))) {
      return false;
   }
   for (; isdigit(static_cast<unsigned char>(*p)); p++) {
      value = value * 10 + static_cast<uint64_t>(*p - '0');
      // Testing after every digit keeps value below 2^32 before the next multiplication, so the
      // 64-bit sum cannot wrap. On this return *out and *pos are unchanged.
      if (value > UINT32_MAX) {
         return false;
      }
   }
   *out = static_cast<uint32_t>(value);
   *pos = p;
   return true;
}

extern "C" char *
Str_TrimSpace(const char *text)
{
   const char *start = text;
   while (IsAsciiSpace(static_cast<unsigned char>(*start))) {
      start++;
   }
   const char *end = start + strlen(start);
   // For text that is all white space, start already stands on the NUL, so end equals start and
   // the result is an empty string.
   while (end > start && IsAsciiSpace(static_cast<unsigned char>(end[-1]))) {
      end--;
   }
   return Mem_StrndupOrPanic(start, static_cast<size_t>(end - start));
}

extern "C" char *
Str_NextToken(uint32_t *index, const char *text, const char *delimiters)
{
   size_t i = *index;

   // The NUL test must come first: strchr also finds the terminator of delimiters, so without it
   // the loop would run past the end of text.
   while (text[i] != '\0' && strchr(delimiters, text[i]) != nullptr) {
      i++;
   }
   if (text[i] == '\0') {
      *index = static_cast<uint32_t>(i);
      return nullptr;
   }
   // text[i] is no delimiter here, so length is at least 1 and tokens are never empty. With "," as
   // delimiter, ",,a,b" gives "a" (index 3), "b" (index 5), then NULL.
   size_t length = strcspn(text + i, delimiters);
   char *token = Mem_StrndupOrPanic(text + i, length);

   *index = static_cast<uint32_t>(i + length);
   return token;
}

extern "C" size_t
Str_LongestLineLength(const char *buffer, size_t length)
{
   size_t longest = 0;
   size_t lineStart = 0;

   for (size_t i = 0; i < length; i++) {
      if (buffer[i] == '\n') {
         size_t line = i + 1 - lineStart;
         if (line > longest) {
            longest = line;
         }
         lineStart = i + 1;
      }
   }
   // The last line may lack a "\n": for "ab\nabcd" the loop finds 3 and this remainder of 4 wins.
   if (length - lineStart > longest) {
      longest = length - lineStart;
   }
   return longest;
}

extern "C" char *
Str_FormatByteSize(uint64_t size)
{
   static const struct {
      unsigned shift;
      const char *format;
   } units[] = {{40, "%s TB"}, {30, "%s GB"}, {20, "%s MB"}, {10, "%s KB"}};
   const char *unitFormat = size == 1 ? "%s byte" : "%s bytes";
   double value = static_cast<double>(size);
   unsigned precision = 0;

   // Units run from largest to smallest, so the first one that fits is used. The unit is not
   // chosen again after rounding: 1048575 is 1023.999 KB and prints as "1024 KB".
   for (const auto &unit : units) {
      if (size >= (uint64_t{1} << unit.shift)) {
         unitFormat = unit.format;
         value = static_cast<double>(size) / static_cast<double>(uint64_t{1} << unit.shift);
         /* Close enough to a whole number prints as one; anything else keeps one decimal. */
         if (fabs(value - round(value)) < 0.01) {
            value = round(value);
         } else {
            precision = 1;
         }
         break;
      }
   }

   char numberFormat[16];
   // Builds "%.0f" or "%.1f". The number is formatted first and then inserted as a string into
   // unitFormat, so 1536 becomes "1.5" and then "1.5 KB".
   Str_PrintfOrPanic(numberFormat, sizeof numberFormat, "%%.%uf", precision);
   char *number = Str_AllocPrintfOrPanic(nullptr, numberFormat, value);
   char *text = Str_AllocPrintfOrPanic(nullptr, unitFormat, number);
   Mem_Free(number);
   return text;
}

int
Str_HexDigitValue(int c)
{
   if (c >= '0' && c <= '9') {
      return c - '0';
   }
   if (c >= 'a' && c <= 'f') {
      return c - 'a' + 10;
   }
   if (c >= 'A' && c <= 'F') {
      return c - 'A' + 10;
   }
   return -1;
}
