/*
 * Conversions between the system's UTF-8 strings and buffers in other encodings, validation
 * and escaping.
 *
 * Two directions, two strictness levels. Text coming in (Unicode_AllocWithLength) converts
 * leniently: what the code-set layer can substitute it substitutes, and only what still fails
 * stops the process, since the caller promised convertible input. Text going out
 * (Unicode_GetBytesInEncoding) converts strictly and reports failure, except to UTF-16LE,
 * which every valid UTF-8 string reaches, so a failure there is a broken invariant.
 */
#include "unicode/unicodeBase.h"

#include <cstdint>
#include <cstring>

#include "base/log.h"
#include "base/utilMem.h"
#include "string/str.h"
#include "unicode/codeset.h"

namespace {

/*
 * UTF-8 validity automaton. Each byte falls into one of 12 classes; the state says what the
 * sequence still expects. Only the accepting state may end the input.
 */
enum Utf8Class : uint8_t {
   C_ASCII,   /* 00-7F */
   C_80_8F,
   C_90_9F,
   C_A0_BF,
   C_BAD,     /* C0, C1, F5-FF: never in UTF-8 */
   C_LEAD2,   /* C2-DF */
   C_E0,
   C_LEAD3,   /* E1-EC, EE-EF */
   C_ED,
   C_F0,
   C_LEAD4,   /* F1-F3 */
   C_F4,
};

enum Utf8State : uint8_t {
   S_ACCEPT,
   S_REJECT,
   S_TAIL1,   /* one more continuation byte, 80-BF */
   S_TAIL2,   /* two more */
   S_E0,      /* A0-BF, then one: no overlong 3-byte forms */
   S_ED,      /* 80-9F, then one: no surrogates */
   S_F0,      /* 90-BF, then two: no overlong 4-byte forms */
   S_TAIL3,   /* three more */
   S_F4,      /* 80-8F, then two: nothing above U+10FFFF */
};

constexpr uint8_t ClassOf(unsigned b)
{
   return b < 0x80   ? C_ASCII
          : b < 0x90 ? C_80_8F
          : b < 0xA0 ? C_90_9F
          : b < 0xC0 ? C_A0_BF
          : b < 0xC2 ? C_BAD
          : b < 0xE0 ? C_LEAD2
          : b == 0xE0 ? C_E0
          : b == 0xED ? C_ED
          : b < 0xF0 ? C_LEAD3
          : b == 0xF0 ? C_F0
          : b < 0xF4 ? C_LEAD4
          : b == 0xF4 ? C_F4
                      : C_BAD;
}

constexpr uint8_t R = S_REJECT;
constexpr uint8_t kUtf8Next[9][12] = {
   /*            ASCII     80-8F    90-9F    A0-BF    bad lead2    E0    lead3    ED    F0 lead4    F4 */
   /* ACCEPT */ {S_ACCEPT, R, R, R, R, S_TAIL1, S_E0, S_TAIL2, S_ED, S_F0, S_TAIL3, S_F4},
   /* REJECT */ {R, R, R, R, R, R, R, R, R, R, R, R},
   /* TAIL1 */  {R, S_ACCEPT, S_ACCEPT, S_ACCEPT, R, R, R, R, R, R, R, R},
   /* TAIL2 */  {R, S_TAIL1, S_TAIL1, S_TAIL1, R, R, R, R, R, R, R, R},
   /* E0 */     {R, R, R, S_TAIL1, R, R, R, R, R, R, R, R},
   /* ED */     {R, S_TAIL1, S_TAIL1, R, R, R, R, R, R, R, R, R},
   /* F0 */     {R, R, S_TAIL2, S_TAIL2, R, R, R, R, R, R, R, R},
   /* TAIL3 */  {R, S_TAIL2, S_TAIL2, S_TAIL2, R, R, R, R, R, R, R, R},
   /* F4 */     {R, S_TAIL2, R, R, R, R, R, R, R, R, R, R},
};

/*
 * The two tables folded into one row per byte: the next state of each of the 9 states, 6 bits
 * each, so one step is a load and a shift. A state is kept as its bit offset in the row (state
 * number times 6), which keeps the step's dependency chain to the shift alone.
 */
constexpr unsigned kStateBits = 6;
struct Utf8Rows {
   uint64_t row[256];
   constexpr Utf8Rows() : row()
   {
      for (unsigned b = 0; b < 256; b++) {
         uint64_t r = 0;
         for (unsigned state = 0; state < 9; state++) {
            r |= (uint64_t)(kUtf8Next[state][ClassOf(b)] * kStateBits) << (state * kStateBits);
         }
         row[b] = r;
      }
   }
};
constexpr Utf8Rows kUtf8Rows;
constexpr uint64_t kAccept = S_ACCEPT * kStateBits;
constexpr uint64_t kReject = S_REJECT * kStateBits;

inline uint64_t Utf8Step(uint64_t state, unsigned char b)
{
   return (kUtf8Rows.row[b] >> state) & 63;
}

size_t ByteLength(const void *buffer, ssize_t lengthInBytes, StringEncoding encoding)
{
   return lengthInBytes < 0 ? UnicodeRawLength(buffer, encoding) : (size_t)lengthInBytes;
}

bool AllBelow80(const char *buf, size_t size)
{
   for (size_t i = 0; i < size; i++) {
      if ((unsigned char)buf[i] >= 0x80) {
         return false;
      }
   }
   return true;
}

char *CopyWithNul(const char *buf, size_t size)
{
   char *out = (char *)Mem_MallocOrPanic(size + 1);
   memcpy(out, buf, size);
   out[size] = '\0';
   return out;
}

/*
 * Buffer to a new UTF-8 string. Lenient: through the code-set layer with substitution.
 * Strict: UTF-8 and US-ASCII are checked and copied, everything else converts with the stop
 * policy. NULL when the conversion fails.
 */
char *UnicodeDecodeToUtf8(const char *buf, size_t size, StringEncoding encoding, bool strict)
{
   char *out = NULL;
   if (!strict) {
      CodeSet_GenericToGeneric(Unicode_EncodingEnumToName(encoding), buf, size, "UTF-8",
                               CODESET_POLICY_SUBSTITUTE, &out, NULL);
      return out;
   }
   switch (encoding) {
   case STRING_ENCODING_UTF8:
      return Utf8_IsValidBuffer(buf, size) ? CopyWithNul(buf, size) : NULL;
   case STRING_ENCODING_US_ASCII:
      return AllBelow80(buf, size) ? CopyWithNul(buf, size) : NULL;
   case STRING_ENCODING_UTF16_LE:
      CodeSet_Utf16leToUtf8(buf, size, &out, NULL);
      return out;
   default:
      CodeSet_GenericToGeneric(Unicode_EncodingEnumToName(encoding), buf, size, "UTF-8",
                               CODESET_POLICY_STOP, &out, NULL);
      return out;
   }
}

/* UTF-8 string to a new buffer in the encoding, zero-terminated; NULL on failure. */
char *UnicodeEncodeFromUtf8(const char *str, StringEncoding encoding, size_t *size)
{
   size_t len = strlen(str);
   char *out = NULL;
   switch (encoding) {
   case STRING_ENCODING_UTF8:
      *size = len;
      return CopyWithNul(str, len);
   case STRING_ENCODING_US_ASCII:
      *size = len;
      return AllBelow80(str, len) ? CopyWithNul(str, len) : NULL;
   case STRING_ENCODING_UTF16_LE:
      if (!CodeSet_Utf8ToUtf16le(str, len, &out, size)) {
         return NULL;
      }
      return out;
   default:
      CodeSet_GenericToGeneric("UTF-8", str, len, Unicode_EncodingEnumToName(encoding),
                               CODESET_POLICY_STOP, &out, size);
      return out;
   }
}

} // namespace

bool Utf8_IsValidBuffer(const char *buffer, size_t length)
{
   const unsigned char *p = (const unsigned char *)buffer;
   const unsigned char *end = p + length;
   uint64_t state = kAccept;

   while (p < end) {
      /* Between characters, whole words of ASCII pass without the automaton. */
      if (state == kAccept) {
         while (end - p >= 8) {
            uint64_t word;
            memcpy(&word, p, 8);
            if ((word & 0x8080808080808080ull) != 0) {
               break;
            }
            p += 8;
         }
      }
      /* Then a stretch of up to 16 bytes through the automaton; rejection is absorbing. */
      const unsigned char *stop = end - p > 16 ? p + 16 : end;
      while (p < stop) {
         state = Utf8Step(state, *p++);
      }
      if (state == kReject) {
         return false;
      }
   }
   return state == kAccept;
}

bool Utf8_IsValidString(const char *string)
{
   uint64_t state = kAccept;
   for (const unsigned char *p = (const unsigned char *)string; *p != '\0'; p++) {
      state = Utf8Step(state, *p);
      if (state == kReject) {
         return false;
      }
   }
   return state == kAccept;
}

size_t UnicodeRawLength(const void *buffer, StringEncoding encoding)
{
   encoding = Unicode_ResolveEncoding(encoding);
   if (encoding >= STRING_ENCODING_UTF16_LE && encoding <= STRING_ENCODING_UTF16) {
      const char16_t *p = (const char16_t *)buffer;
      size_t n = 0;
      while (p[n] != 0) {
         n++;
      }
      return n * 2;
   }
   if (encoding >= STRING_ENCODING_UTF32_LE && encoding <= STRING_ENCODING_UTF32) {
      const char32_t *p = (const char32_t *)buffer;
      size_t n = 0;
      while (p[n] != 0) {
         n++;
      }
      return n * 4;
   }
   return strlen((const char *)buffer);
}

bool UnicodeIsAscii(const void *buffer, ssize_t lengthInBytes, StringEncoding encoding)
{
   if (Unicode_ResolveEncoding(encoding) != STRING_ENCODING_US_ASCII) {
      return true;
   }
   const char *buf = (const char *)buffer;
   return AllBelow80(buf, lengthInBytes < 0 ? strlen(buf) : (size_t)lengthInBytes);
}

bool Unicode_IsBufferValidInEncoding(const void *buffer, ssize_t lengthInBytes,
                                     StringEncoding encoding)
{
   if (buffer == NULL) {
      return true;
   }
   encoding = Unicode_ResolveEncoding(encoding);
   const char *buf = (const char *)buffer;
   switch (encoding) {
   case STRING_ENCODING_UTF8:
      return lengthInBytes < 0 ? Utf8_IsValidString(buf)
                               : Utf8_IsValidBuffer(buf, (size_t)lengthInBytes);
   case STRING_ENCODING_US_ASCII:
      return UnicodeIsAscii(buffer, lengthInBytes, encoding);
   default:
      if (encoding < 0) {
         return false; /* the current encoding is unknown: nothing can vouch for the bytes */
      }
      return CodeSet_Validate(buf, ByteLength(buffer, lengthInBytes, encoding),
                              Unicode_EncodingEnumToName(encoding));
   }
}

char *Unicode_EscapeBuffer(const void *buffer, ssize_t lengthInBytes, StringEncoding encoding)
{
   static const char hex[] = "0123456789ABCDEF";
   size_t len = ByteLength(buffer, lengthInBytes, encoding);
   const unsigned char *p = (const unsigned char *)buffer;
   char *out = (char *)Mem_MallocOrPanic(len * 4 + 1);
   char *q = out;
   for (size_t i = 0; i < len; i++) {
      unsigned char b = p[i];
      if (b < 0x20 || b == '\\' || b >= 0x7F) {
         *q++ = '\\';
         *q++ = 'x';
         *q++ = hex[b >> 4];
         *q++ = hex[b & 0xF];
      } else {
         *q++ = (char)b;
      }
   }
   *q = '\0';
   return out;
}

char *Unicode_AllocWithLength(const void *buffer, ssize_t lengthInBytes,
                              StringEncoding encoding)
{
   if (buffer == NULL) {
      return NULL;
   }
   encoding = Unicode_ResolveEncoding(encoding);
   size_t len = ByteLength(buffer, lengthInBytes, encoding);
   char *result = UnicodeDecodeToUtf8((const char *)buffer, len, encoding, false);
   if (result == NULL) {
      char *escaped = Unicode_EscapeBuffer(buffer, (ssize_t)len, encoding);
      Panic("%s: Couldn't convert invalid buffer [%s] from %s to Unicode.\n",
            "Unicode_AllocWithLength", escaped != NULL ? escaped : "(couldn't escape bytes)",
            Unicode_EncodingEnumToName(encoding));
   }
   return result;
}

char **Unicode_AllocList(char *const *srcList, ssize_t length, StringEncoding encoding)
{
   if (srcList == NULL) {
      return NULL;
   }
   bool terminated = length < 0;
   size_t count = 0;
   if (terminated) {
      while (srcList[count] != NULL) {
         count++;
      }
   } else {
      count = (size_t)length;
   }
   char **out = (char **)Mem_MallocOrPanic((count + (terminated ? 1 : 0)) * sizeof *out);
   for (size_t i = 0; i < count; i++) {
      out[i] = Unicode_AllocWithLength(srcList[i], -1, encoding);
   }
   if (terminated) {
      out[count] = NULL;
   }
   return out;
}

char *Unicode_GetBytesInEncoding(const char *str, StringEncoding encoding)
{
   if (str == NULL) {
      return NULL;
   }
   encoding = Unicode_ResolveEncoding(encoding);
   size_t size;
   char *out = UnicodeEncodeFromUtf8(str, encoding, &size);
   if (out == NULL && encoding == STRING_ENCODING_UTF16_LE) {
      NOT_IMPLEMENTED();
   }
   return out;
}

bool Unicode_CanGetBytesInEncoding(const char *str, StringEncoding encoding)
{
   if (str == NULL) {
      return true;
   }
   size_t size;
   char *out = UnicodeEncodeFromUtf8(str, Unicode_ResolveEncoding(encoding), &size);
   Mem_Free(out);
   return out != NULL;
}

bool Unicode_CopyBytesInEncoding(void *destBuffer, const char *srcBuffer,
                                 size_t maxLengthInBytes, size_t *retLength,
                                 StringEncoding encoding)
{
   encoding = Unicode_ResolveEncoding(encoding);
   char *dest = (char *)destBuffer;
   size_t written = 0;
   bool whole = false;

   if (encoding == STRING_ENCODING_US_ASCII && !AllBelow80(srcBuffer, strlen(srcBuffer))) {
      /* nothing is written */
   } else if (encoding == STRING_ENCODING_UTF8 || encoding == STRING_ENCODING_US_ASCII) {
      VERIFY(maxLengthInBytes >= 1);
      /* Str_FormatTruncating cuts after the last whole UTF-8 character that fits. */
      whole = Str_FormatTruncating(dest, maxLengthInBytes, "%s", srcBuffer) >= 0;
      written = strlen(dest);
   } else if (encoding == STRING_ENCODING_UTF16_LE) {
      VERIFY(maxLengthInBytes >= 2);
      size_t size;
      char *utf16 = UnicodeEncodeFromUtf8(srcBuffer, encoding, &size);
      if (utf16 != NULL) {
         size_t units = size / 2;
         size_t kept = units < (maxLengthInBytes - 2) / 2 ? units : (maxLengthInBytes - 2) / 2;
         char16_t last = 0;
         if (kept > 0) {
            memcpy(&last, utf16 + 2 * (kept - 1), 2);
         }
         if (kept > 0 && kept < units && last >= 0xD800 && last <= 0xDBFF) {
            kept--; /* never half a surrogate pair */
         }
         memcpy(dest, utf16, kept * 2);
         dest[kept * 2] = 0;
         dest[kept * 2 + 1] = 0;
         written = kept * 2;
         whole = kept == units;
         Mem_Free(utf16);
      }
   } else if (encoding >= 0) {
      VERIFY(maxLengthInBytes >= 1);
      size_t size;
      char *bytes = UnicodeEncodeFromUtf8(srcBuffer, encoding, &size);
      if (bytes != NULL) {
         written = size < maxLengthInBytes - 1 ? size : maxLengthInBytes - 1;
         memcpy(dest, bytes, written);
         dest[written] = '\0';
         whole = written == size;
         Mem_Free(bytes);
      }
   }
   if (retLength != NULL) {
      *retLength = written;
   }
   return whole;
}

char *Unicode_Duplicate(const char *str)
{
   return Mem_StrdupOrPanic(str);
}

size_t Unicode_Utf16Length(const char16_t *utf16)
{
   size_t n = 0;
   while (utf16[n] != 0) {
      n++;
   }
   return n;
}

char16_t *Unicode_DupUtf16(const char16_t *utf16)
{
   if (utf16 == NULL) {
      return NULL;
   }
   size_t bytes = (Unicode_Utf16Length(utf16) + 1) * sizeof(char16_t);
   char16_t *out = (char16_t *)Mem_MallocOrPanic(bytes);
   memcpy(out, utf16, bytes);
   return out;
}
