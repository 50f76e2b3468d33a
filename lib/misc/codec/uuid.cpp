/*
 * UUID text forms: printing and reading the spaced and the canonical texts, random UUIDs.
 *
 * The readers are hand-written rather than sscanf-based: sscanf's "%x" has undefined results
 * for numbers that overflow, and a reader of outside text must give a plain false for those.
 * They accept what the scanf formats of the text forms accept for well-formed input.
 */
#include "misc/codec/uuid.h"

#include <cctype>
#include <cstring>

#include "base/utilMem.h"
#include "misc/codec/random.h"
#include "string/strutil.h"

namespace {

const char hexDigits[] = "0123456789abcdef";

/* Writes the two digits of a byte at out. */
char *
PutByte(char *out, uint8_t b)
{
   out[0] = hexDigits[b >> 4];
   out[1] = hexDigits[b & 0xf];
   return out + 2;
}

/* Reads count hexadecimal digits at text into a number; false when one is not a digit. */
bool
ReadHexField(const char *text, int count, uint32_t *value)
{
   uint32_t v = 0;

   for (int i = 0; i < count; i++) {
      int d = Str_HexDigitValue(text[i]);
      if (d < 0) {
         return false;
      }
      v = (v << 4) | static_cast<uint32_t>(d);
   }
   *value = v;
   return true;
}

void
SkipSpace(const char **pos)
{
   while (isspace(static_cast<unsigned char>(**pos))) {
      (*pos)++;
   }
}

/*
 * One "%x" of the spaced form: leading white space, an optional "0x", one or more digits.
 * False when there is no digit or the number does not fit in a byte.
 */
bool
ReadSpacedByte(const char **pos, uint8_t *value)
{
   const char *p = *pos;
   uint32_t v = 0;
   bool any = false;

   SkipSpace(&p);
   if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X') && Str_HexDigitValue(p[2]) >= 0) {
      p += 2;
   }
   for (int d; (d = Str_HexDigitValue(*p)) >= 0; p++) {
      any = true;
      if (v < 0x100) {
         v = (v << 4) | static_cast<uint32_t>(d);
      }
   }
   if (!any || v > 0xff) {
      return false;
   }
   *value = static_cast<uint8_t>(v);
   *pos = p;
   return true;
}

} // namespace

extern "C" UUIDSpacedText
UUIDFormatSpacedText(const uint8_t bytes[16])
{
   UUIDSpacedText t;
   char *out = t.text;

   for (int i = 0; i < 16; i++) {
      if (i > 0) {
         *out++ = i == 8 ? '-' : ' ';
      }
      out = PutByte(out, bytes[i]);
   }
   *out = '\0';
   return t;
}

extern "C" UUIDCanonicalText
UUIDFormatCanonicalText(const uint8_t bytes[16])
{
   UUIDCanonicalText t;
   char *out = t.text;

   for (int i = 0; i < 16; i++) {
      if (i == 4 || i == 6 || i == 8 || i == 10) {
         *out++ = '-';
      }
      out = PutByte(out, bytes[i]);
   }
   *out = '\0';
   return t;
}

extern "C" bool
UUID_ParseCanonical(uint8_t bytes[16], const char *text)
{
   static const int fieldStart[] = {0, 9, 14, 19, 24};
   static const int fieldDigits[] = {8, 4, 4, 4, 12};
   uint8_t out[16];
   uint32_t v = 0;

   if (text == nullptr || strnlen(text, 36) < 36) {
      return false;
   }
   static const int dashes[] = {8, 13, 18, 23};
   for (int dash : dashes) {
      if (text[dash] != '-') {
         return false;
      }
   }
   for (int f = 0; f < 5; f++) {
      for (int d = 0; d < fieldDigits[f]; d++) {
         if (Str_HexDigitValue(text[fieldStart[f] + d]) < 0) {
            return false;
         }
      }
   }

   /* The first three fields are numbers stored little-endian. */
   ReadHexField(text, 8, &v);
   for (int i = 0; i < 4; i++) {
      out[i] = static_cast<uint8_t>(v >> (8 * i));
   }
   ReadHexField(text + 9, 4, &v);
   out[4] = static_cast<uint8_t>(v);
   out[5] = static_cast<uint8_t>(v >> 8);
   ReadHexField(text + 14, 4, &v);
   out[6] = static_cast<uint8_t>(v);
   out[7] = static_cast<uint8_t>(v >> 8);

   /* The last eight bytes in text order. */
   for (int i = 0; i < 8; i++) {
      const char *p = text + (i < 2 ? 19 + 2 * i : 24 + 2 * (i - 2));
      ReadHexField(p, 2, &v);
      out[8 + i] = static_cast<uint8_t>(v);
   }
   memcpy(bytes, out, sizeof out);
   return true;
}

extern "C" bool
UUID_ParseSpaced(uint8_t bytes[16], const char *text)
{
   uint8_t out[16];
   const char *p = text;

   if (text == nullptr) {
      return false;
   }
   for (int i = 0; i < 16; i++) {
      if (!ReadSpacedByte(&p, &out[i])) {
         return false;
      }
      if (i == 7) {
         if (*p != '-') {
            return false;
         }
         p++;
      }
   }
   SkipSpace(&p);
   if (*p != '\0') {
      return false;
   }
   memcpy(bytes, out, sizeof out);
   return true;
}

extern "C" char *
UUID_FormatSpaced(const uint8_t bytes[16])
{
   return Mem_StrdupOrPanic(UUIDFormatSpacedText(bytes).text);
}

extern "C" char *
UUID_SpacedToCanonical(const char *spaced, char *buffer, size_t bufferSize)
{
   uint8_t bytes[16];

   if (buffer == nullptr || bufferSize < sizeof(UUIDCanonicalText::text) ||
       !UUID_ParseSpaced(bytes, spaced)) {
      return nullptr;
   }
   memcpy(buffer, UUIDFormatCanonicalText(bytes).text, sizeof(UUIDCanonicalText::text));
   return buffer;
}

extern "C" char *
UUID_CreateRandom(void)
{
   uint8_t bytes[16];

   if (!RandomBytesWin32(sizeof bytes, bytes)) {
      return nullptr;
   }
   bytes[0] = 0x52;
   return UUID_FormatSpaced(bytes);
}
