/*
 * Escape encoding and decoding.
 *
 * Both directions size their result before writing it (one counting pass for the encoder, the
 * input length for the decoder, which never grows), so the text is allocated once and fits
 * exactly; the decoder shrinks its block afterwards by the bytes that escapes saved. The input
 * is copied in runs between the bytes that change.
 */
#include "misc/codec/escape.h"
#include "string/strutil.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

const char escapeHexDigits[] = "0123456789ABCDEF";

char *
EscapeEncodeInt(const char *esc, size_t escLen, const int *bytesToEsc, const void *bufIn,
                size_t sizeIn, size_t *sizeOut)
{
   const uint8_t *in = static_cast<const uint8_t *>(bufIn);
   size_t escaped = 0;

   for (size_t i = 0; i < sizeIn; i++) {
      escaped += bytesToEsc[in[i]] != 0;
   }

   /* Each escaped byte grows by the escape and one more digit: escLen + 1. */
   size_t growth = escLen + 1;
   if (escaped != 0 && growth > (SIZE_MAX - 1 - sizeIn) / escaped) {
      return nullptr;
   }
   size_t outLen = sizeIn + escaped * growth;
   char *out = static_cast<char *>(malloc(outLen + 1));
   if (out == nullptr) {
      return nullptr;
   }

   char *p = out;
   size_t runStart = 0;
   for (size_t i = 0; i < sizeIn; i++) {
      if (bytesToEsc[in[i]] == 0) {
         continue;
      }
      memcpy(p, in + runStart, i - runStart);
      p += i - runStart;
      memcpy(p, esc, escLen);
      p += escLen;
      *p++ = escapeHexDigits[in[i] >> 4];
      *p++ = escapeHexDigits[in[i] & 0xF];
      runStart = i + 1;
   }
   memcpy(p, in + runStart, sizeIn - runStart);
   p += sizeIn - runStart;
   *p = '\0';

   if (sizeOut != nullptr) {
      *sizeOut = outLen;
   }
   return out;
}

} // namespace

char *
Escape_Encode(char escByte, const int *bytesToEsc, const void *bufIn, size_t sizeIn,
              size_t *sizeOut)
{
   return EscapeEncodeInt(&escByte, 1, bytesToEsc, bufIn, sizeIn, sizeOut);
}

char *
Escape_EncodeWithString(const char *escStr, const int *bytesToEsc, const void *bufIn,
                        size_t sizeIn, size_t *sizeOut)
{
   return EscapeEncodeInt(escStr, strlen(escStr), bytesToEsc, bufIn, sizeIn, sizeOut);
}

char *
Escape_Decode(char escByte, const void *bufIn, size_t sizeIn, size_t *sizeOut)
{
   const uint8_t *in = static_cast<const uint8_t *>(bufIn);
   const uint8_t esc = static_cast<uint8_t>(escByte);

   if (sizeIn == SIZE_MAX) {
      return nullptr;
   }
   char *out = static_cast<char *>(malloc(sizeIn + 1));
   if (out == nullptr) {
      return nullptr;
   }

   /*
    * Three states: normal; just after an escape byte; after an escape byte and one digit. The
    * bytes of an unfinished sequence are still pending in the run, so falling back to normal
    * keeps them unchanged. A byte that breaks a sequence is looked at again in the normal
    * state, because it may itself start the next escape.
    */
   enum { NORMAL, AFTER_ESCAPE, AFTER_DIGIT } state = NORMAL;
   char *p = out;
   size_t runStart = 0;
   int high = 0;

   for (size_t i = 0; i < sizeIn; i++) {
      uint8_t c = in[i];

      switch (state) {
      case NORMAL:
         if (c == esc) {
            state = AFTER_ESCAPE;
         }
         break;
      case AFTER_ESCAPE:
         high = Str_HexDigitValue(c);
         if (high >= 0) {
            state = AFTER_DIGIT;
         } else {
            state = c == esc ? AFTER_ESCAPE : NORMAL;
         }
         break;
      case AFTER_DIGIT: {
         int low = Str_HexDigitValue(c);
         if (low >= 0) {
            size_t seqStart = i - 2;
            memcpy(p, in + runStart, seqStart - runStart);
            p += seqStart - runStart;
            *p++ = static_cast<char>((high << 4) | low);
            runStart = i + 1;
            state = NORMAL;
         } else {
            state = c == esc ? AFTER_ESCAPE : NORMAL;
         }
         break;
      }
      }
   }
   memcpy(p, in + runStart, sizeIn - runStart);
   p += sizeIn - runStart;
   *p = '\0';

   size_t outLen = static_cast<size_t>(p - out);
   if (outLen < sizeIn) {
      char *shrunk = static_cast<char *>(realloc(out, outLen + 1));
      if (shrunk != nullptr) {
         out = shrunk;
      }
   }
   if (sizeOut != nullptr) {
      *sizeOut = outLen;
   }
   return out;
}
