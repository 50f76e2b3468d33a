/*
 * UTF-16 to UTF-8 for the "%S"/"%ls" conversions, and the rule that keeps a cut UTF-8 text
 * from ending inside a character.
 *
 * Wide strings come from Win32-shaped callers and may hold unpaired surrogates; the converter
 * is lenient and encodes such a unit as its own 3-byte sequence so that a log line never
 * disappears because of one bad character. The strict branch stays for direct callers.
 */
#include "string/bsd_vsnprintf.h"

#include <cstdlib>

namespace {

/* The engine's wide strings are converted leniently; nothing switches this. */
constexpr bool kWideLenient = true;

inline bool IsHighSurrogate(char16_t u)
{
   return u >= 0xD800 && u <= 0xDBFF;
}

inline bool IsLowSurrogate(char16_t u)
{
   return u >= 0xDC00 && u <= 0xDFFF;
}

/* Length of the UTF-8 sequence that lead announces, 0 when it announces none. */
inline size_t AnnouncedLength(unsigned char lead)
{
   if ((lead & 0xE0) == 0xC0) {
      return 2;
   }
   if ((lead & 0xF0) == 0xE0) {
      return 3;
   }
   if ((lead & 0xF8) == 0xF0) {
      return 4;
   }
   return 0;
}

} // namespace

extern "C" {

int BsdVsnprintfUtf16ToUtf8(const char16_t **source, const char16_t *sourceEnd, char **target,
                            char *targetEnd, int lenient)
{
   const char16_t *src = *source;
   char *dst = *target;
   int result = BSDFMT_UTF16_DONE;

   while (src < sourceEnd) {
      const char16_t *unitStart = src;
      uint32_t cp = *src++;
      if (IsHighSurrogate(static_cast<char16_t>(cp))) {
         if (src == sourceEnd) {
            src = unitStart;
            result = BSDFMT_UTF16_SOURCE_PARTIAL;
            break;
         }
         if (IsLowSurrogate(*src)) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (*src - 0xDC00);
            src++;
         } else if (!lenient) {
            src = unitStart;
            result = BSDFMT_UTF16_INVALID;
            break;
         }
      } else if (IsLowSurrogate(static_cast<char16_t>(cp)) && !lenient) {
         src = unitStart;
         result = BSDFMT_UTF16_INVALID;
         break;
      }

      if (cp >= 0x110000) {
         cp = 0xFFFD;
      }
      const int length = cp < 0x80 ? 1 : cp < 0x800 ? 2 : cp < 0x10000 ? 3 : 4;
      if (targetEnd - dst < length) {
         src = unitStart;
         result = BSDFMT_UTF16_TARGET_FULL;
         break;
      }
      static const unsigned char kLeadMark[5] = {0, 0x00, 0xC0, 0xE0, 0xF0};
      for (int i = length - 1; i > 0; i--) {
         dst[i] = static_cast<char>(0x80 | (cp & 0x3F));
         cp >>= 6;
      }
      dst[0] = static_cast<char>(kLeadMark[length] | cp);
      dst += length;
   }
   *source = src;
   *target = dst;
   return result;
}

char *BsdVsnprintfWideToUtf8(const char16_t *text, ptrdiff_t maxBytes)
{
   size_t units = 0;
   while (text[units] != 0) {
      units++;
   }
   const bool bounded = maxBytes >= 0;
   size_t capacity = 2 * units;
   if (bounded && capacity > static_cast<size_t>(maxBytes)) {
      capacity = static_cast<size_t>(maxBytes);
   }
   /* Four spare bytes beyond the conversion target always hold the NUL. */
   char *buf = static_cast<char *>(std::malloc(capacity + 4));
   if (buf == nullptr) {
      return nullptr;
   }
   const char16_t *src = text;
   const char16_t *srcEnd = text + units;
   char *dst = buf;
   for (;;) {
      const int result = BsdVsnprintfUtf16ToUtf8(&src, srcEnd, &dst, buf + capacity, kWideLenient);
      if (result == BSDFMT_UTF16_TARGET_FULL) {
         if (bounded && capacity == static_cast<size_t>(maxBytes)) {
            break;
         }
         size_t grown = capacity * 2;
         if (bounded && grown > static_cast<size_t>(maxBytes)) {
            grown = static_cast<size_t>(maxBytes);
         }
         const size_t used = static_cast<size_t>(dst - buf);
         char *bigger = static_cast<char *>(std::realloc(buf, grown + 4));
         if (bigger == nullptr) {
            std::free(buf);
            return nullptr;
         }
         buf = bigger;
         dst = buf + used;
         capacity = grown;
         continue;
      }
      if (result != BSDFMT_UTF16_DONE && !kWideLenient) {
         std::free(buf);
         return nullptr;
      }
      /* Lenient: a trailing high surrogate is simply left out. */
      break;
   }
   *dst = '\0';
   return buf;
}

size_t BsdVsnprintfUtf8Boundary(const char *text, size_t cut)
{
   if (cut == 0) {
      return 0;
   }
   const unsigned char *s = reinterpret_cast<const unsigned char *>(text);
   size_t start = cut - 1;
   while (start > 0 && (s[start] & 0xC0) == 0x80) {
      start--;
   }
   if ((s[start] & 0x80) != 0 && AnnouncedLength(s[start]) != cut - start) {
      return start;
   }
   return cut;
}

} // extern "C"
