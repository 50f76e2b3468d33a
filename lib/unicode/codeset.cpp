/*
 * Code-set conversion over the code-page back end.
 *
 * The back end converts among six code sets only: UTF-8, UTF-16LE, UTF-16BE, US-ASCII,
 * ISO-8859-1 and the current code set C. The Unicode conversions are done here, strictly; C
 * goes through the system (codesetSystem.cpp). Which pairs work is fixed by the dispatch in
 * CodeSetWin32Convert; every other pair fails, even for encodings the name table knows.
 *
 * Only the UTF-8 to US-ASCII and US-ASCII to UTF-8 paths honour a policy; all others stop at
 * the first unconvertible input. A failed conversion leaves the output buffer at the size it
 * had before the call, so callers may append several conversions to one buffer.
 */
#include "unicode/codeset.h"

#include <climits>
#include <cstdint>
#include <cstring>

#include "base/utilMem.h"
#include "misc/container/dynbuf.h"
#include "unicode/codesetInternal.h"
#include "unicode/unicodeTypes.h"

namespace {

/* Number of zero bytes after the data of an allocating conversion. */
constexpr size_t kTerminatorBytes = 4;

inline bool IsSurrogate(uint32_t c) { return c >= 0xD800 && c <= 0xDFFF; }

/* Writes c as UTF-8 at out; returns the byte count (1 to 4). */
inline size_t EncodeUtf8(uint32_t c, unsigned char *out)
{
   if (c < 0x80) {
      out[0] = (unsigned char)c;
      return 1;
   }
   if (c < 0x800) {
      out[0] = (unsigned char)(0xC0 | (c >> 6));
      out[1] = (unsigned char)(0x80 | (c & 0x3F));
      return 2;
   }
   if (c < 0x10000) {
      out[0] = (unsigned char)(0xE0 | (c >> 12));
      out[1] = (unsigned char)(0x80 | ((c >> 6) & 0x3F));
      out[2] = (unsigned char)(0x80 | (c & 0x3F));
      return 3;
   }
   out[0] = (unsigned char)(0xF0 | (c >> 18));
   out[1] = (unsigned char)(0x80 | ((c >> 12) & 0x3F));
   out[2] = (unsigned char)(0x80 | ((c >> 6) & 0x3F));
   out[3] = (unsigned char)(0x80 | (c & 0x3F));
   return 4;
}

/* Runs conv into a scratch buffer only to learn whether it succeeds. */
template <typename Conv>
bool TrialConversion(Conv conv)
{
   ByteBuffer scratch;
   ByteBuffer_Init(&scratch);
   bool ok = conv(&scratch);
   ByteBuffer_Destroy(&scratch);
   return ok;
}

bool IsAllAscii(const char *buf, size_t size)
{
   for (size_t i = 0; i < size; i++) {
      if ((unsigned char)buf[i] >= 0x80) {
         return false;
      }
   }
   return true;
}

/*
 * UTF-8 to US-ASCII. A byte from 0x80 starts a sequence that is replaced by 0x1A (substitute),
 * dropped (skip) or fails the conversion (stop); the rest of that sequence is skipped.
 */
bool CodeSetUtf8ToAscii(const char *buf, size_t size, unsigned int policy, ByteBuffer *db)
{
   uint64_t start = db->size;
   const char *p = buf;
   const char *end = buf + size;

   if (!CodeSetReserve(db, size)) {
      return false;
   }
   while (p < end) {
      unsigned char b = (unsigned char)*p;
      if (b < 0x80) {
         db->data[db->size++] = (char)b;
         p++;
         continue;
      }
      if (policy == CODESET_POLICY_STOP) {
         db->size = start;
         return false;
      }
      if (policy == CODESET_POLICY_SUBSTITUTE) {
         db->data[db->size++] = 0x1A;
      }
      int n = CodeSet_GetUtf8(p, end, NULL);
      p += n > 0 ? n : 1;
   }
   return true;
}

/* US-ASCII to UTF-8: bytes from 0x80 fail, become U+FFFD, or are dropped, by the policy. */
bool CodeSetAsciiToUtf8(const char *buf, size_t size, unsigned int policy, ByteBuffer *db)
{
   static const char replacement[] = "\xEF\xBF\xBD";
   uint64_t start = db->size;

   if (size > SIZE_MAX / 3 || !CodeSetReserve(db, size * 3)) {
      return false;
   }
   for (size_t i = 0; i < size; i++) {
      unsigned char b = (unsigned char)buf[i];
      if (b < 0x80) {
         db->data[db->size++] = (char)b;
      } else if (policy == CODESET_POLICY_STOP) {
         db->size = start;
         return false;
      } else if (policy == CODESET_POLICY_SUBSTITUTE) {
         memcpy(db->data + db->size, replacement, 3);
         db->size += 3;
      }
   }
   return true;
}

/* ISO-8859-1 to UTF-8: every byte is the code point of the same value. */
bool CodeSetLatin1ToUtf8(const char *buf, size_t size, ByteBuffer *db)
{
   if (size > SIZE_MAX / 2 || !CodeSetReserve(db, size * 2)) {
      return false;
   }
   unsigned char *out = (unsigned char *)db->data + db->size;
   for (size_t i = 0; i < size; i++) {
      out += EncodeUtf8((unsigned char)buf[i], out);
   }
   db->size = (uint64_t)(out - (unsigned char *)db->data);
   return true;
}

/* UTF-16BE to UTF-16LE: every byte pair swapped; an odd size fails. */
bool CodeSetSwapUtf16(const char *buf, size_t size, ByteBuffer *db)
{
   if (size % 2 != 0 || !CodeSetReserve(db, size)) {
      return false;
   }
   char *out = db->data + db->size;
   for (size_t i = 0; i < size; i += 2) {
      out[i] = buf[i + 1];
      out[i + 1] = buf[i];
   }
   db->size += size;
   return true;
}

/* The current code set to UTF-8: the system's conversion to UTF-16, then UTF-16 to UTF-8. */
bool CodeSetCurrentToUtf8(const char *buf, size_t size, ByteBuffer *db)
{
   ByteBuffer utf16;
   ByteBuffer_Init(&utf16);
   bool ok = CodeSetWin32MultiByteToUtf16(buf, size, &utf16) &&
             CodeSetUtf16ToUtf8Append(utf16.data, utf16.size, false, db);
   ByteBuffer_Destroy(&utf16);
   return ok;
}

/* UTF-8 (or, with swapped, UTF-16BE) to the current code set, through UTF-16LE. */
bool CodeSetToCurrentVia16(const char *buf, size_t size, bool fromUtf8, ByteBuffer *db)
{
   ByteBuffer utf16;
   ByteBuffer_Init(&utf16);
   bool ok = (fromUtf8 ? CodeSetUtf8ToUtf16(buf, size, &utf16)
                       : CodeSetSwapUtf16(buf, size, &utf16)) &&
             CodeSetWin32Utf16ToCurrent(utf16.data, utf16.size, db);
   ByteBuffer_Destroy(&utf16);
   return ok;
}

/* Checks input that is to be copied unchanged because source and target are the same. */
bool CodeSetCheckSameEncoding(StringEncoding enc, StringEncoding current, const char *buf,
                              size_t size)
{
   switch (enc) {
   case STRING_ENCODING_UTF8:
      return TrialConversion([&](ByteBuffer *s) { return CodeSetUtf8ToUtf16(buf, size, s); });
   case STRING_ENCODING_UTF16_LE:
   case STRING_ENCODING_UTF16_BE:
      return TrialConversion([&](ByteBuffer *s) {
         return CodeSetUtf16ToUtf8Append(buf, size, enc == STRING_ENCODING_UTF16_BE, s);
      });
   case STRING_ENCODING_US_ASCII:
      return IsAllAscii(buf, size);
   default:
      if (enc == current) {
         return TrialConversion([&](ByteBuffer *s) { return CodeSetCurrentToUtf8(buf, size, s); });
      }
      return true; /* nothing here can check other encodings */
   }
}

bool IsFixedCodeSet(StringEncoding enc)
{
   return enc == STRING_ENCODING_UTF8 || enc == STRING_ENCODING_UTF16_LE ||
          enc == STRING_ENCODING_UTF16_BE || enc == STRING_ENCODING_US_ASCII ||
          enc == STRING_ENCODING_ISO_8859_1;
}

/*
 * The code-page back end. F, T and C are the source, target and current encodings. The order
 * of the tests matters: the current code set is recognised before the fixed ones, so when it
 * is UTF-8 itself its conversions go through the system path.
 */
bool CodeSetWin32Convert(StringEncoding from, StringEncoding to, StringEncoding current,
                         const char *buf, size_t size, unsigned int policy, ByteBuffer *db)
{
   if (size == 0) {
      return true;
   }
   /* Two unknown names are not the same encoding. */
   if (from < 0 || to < 0) {
      return false;
   }
   if (from == to) {
      return CodeSetCheckSameEncoding(from, current, buf, size) &&
             ByteBuffer_Append(db, buf, size);
   }
   if (from == current) {
      if (to == STRING_ENCODING_UTF8) {
         return CodeSetCurrentToUtf8(buf, size, db);
      }
      if (to == STRING_ENCODING_UTF16_LE) {
         return CodeSetWin32MultiByteToUtf16(buf, size, db);
      }
      /*
       * A current code set that is one of the fixed ones still converts to the other fixed
       * targets (UTF-8 to US-ASCII on a UTF-8 system); any other current code set fails here.
       */
      if (!IsFixedCodeSet(current)) {
         return false;
      }
   }
   switch (from) {
   case STRING_ENCODING_UTF8:
      if (to == current) {
         return CodeSetToCurrentVia16(buf, size, true, db);
      }
      if (to == STRING_ENCODING_UTF16_LE) {
         return CodeSetUtf8ToUtf16(buf, size, db);
      }
      if (to == STRING_ENCODING_US_ASCII) {
         return CodeSetUtf8ToAscii(buf, size, policy, db);
      }
      return false;
   case STRING_ENCODING_UTF16_LE:
      if (to == current) {
         return CodeSetWin32Utf16ToCurrent(buf, size, db);
      }
      return to == STRING_ENCODING_UTF8 && CodeSetUtf16ToUtf8Append(buf, size, false, db);
   case STRING_ENCODING_UTF16_BE:
      if (to == current) {
         return CodeSetToCurrentVia16(buf, size, false, db);
      }
      return to == STRING_ENCODING_UTF8 && CodeSetUtf16ToUtf8Append(buf, size, true, db);
   case STRING_ENCODING_US_ASCII:
      return to == STRING_ENCODING_UTF8 && CodeSetAsciiToUtf8(buf, size, policy, db);
   case STRING_ENCODING_ISO_8859_1:
      return to == STRING_ENCODING_UTF8 && CodeSetLatin1ToUtf8(buf, size, db);
   default:
      return false;
   }
}

/* Hands the buffer's bytes out as a new block followed by the zero terminator bytes. */
bool CodeSetDetachTerminated(ByteBuffer *db, char **bufOut, size_t *sizeOut)
{
   static const char zeros[kTerminatorBytes] = {0, 0, 0, 0};
   uint64_t size = db->size;
   if (!ByteBuffer_Append(db, zeros, sizeof zeros)) {
      ByteBuffer_Destroy(db);
      *bufOut = NULL;
      return false;
   }
   *bufOut = (char *)ByteBuffer_Detach(db);
   if (sizeOut != NULL) {
      *sizeOut = (size_t)size;
   }
   ByteBuffer_Destroy(db);
   return true;
}

} // namespace

bool CodeSetReserve(ByteBuffer *db, size_t extra)
{
   if (db->allocated - db->size >= extra) {
      return true;
   }
   if (extra > UINT64_MAX - db->size) {
      return false;
   }
   return ByteBuffer_Enlarge(db, db->size + extra);
}

/*
 * Sequences: a byte below 0x80 alone; lead bytes 0xC2-0xDF, 0xE0-0xEF and 0xF0-0xF4 announce
 * 2, 3 and 4 bytes; continuation bytes are 10xxxxxx; overlong forms are refused. Surrogates
 * and values above 0x10FFFF pass here; the converters that care reject them.
 */
int CodeSet_GetUtf8(const char *buf, const char *end, uint32_t *uchar)
{
   const unsigned char *p = (const unsigned char *)buf;
   const unsigned char *e = (const unsigned char *)end;

   if (p >= e) {
      return 0;
   }
   uint32_t c = p[0];
   if (c < 0x80) {
      if (uchar != NULL) {
         *uchar = c;
      }
      return 1;
   }
   int len;
   uint32_t minimum;
   if (c < 0xC2 || c > 0xF4) {
      return 0;
   } else if (c < 0xE0) {
      len = 2;
      c &= 0x1F;
      minimum = 0x80;
   } else if (c < 0xF0) {
      len = 3;
      c &= 0x0F;
      minimum = 0x800;
   } else {
      len = 4;
      c &= 0x07;
      minimum = 0x10000;
   }
   if (e - p < len) {
      return 0;
   }
   for (int i = 1; i < len; i++) {
      if ((p[i] & 0xC0) != 0x80) {
         return 0;
      }
      c = (c << 6) | (p[i] & 0x3F);
   }
   if (c < minimum) {
      return 0;
   }
   if (uchar != NULL) {
      *uchar = c;
   }
   return len;
}

int CodeSet_LengthInCodePoints(const char *utf8)
{
   if (utf8 == NULL) {
      return -1;
   }
   const char *end = utf8 + strlen(utf8);
   int64_t count = 0;
   for (const char *p = utf8; p < end; count++) {
      int n = CodeSet_GetUtf8(p, end, NULL);
      if (n == 0 || count == INT_MAX) {
         return -1;
      }
      p += n;
   }
   return (int)count;
}

bool CodeSet_Utf8ToUtf32(const char *utf8, char32_t **utf32)
{
   *utf32 = NULL;
   if (utf8 == NULL) {
      return true;
   }
   int count = CodeSet_LengthInCodePoints(utf8);
   if (count < 0 || (uint64_t)count >= UINT32_MAX) {
      return false;
   }
   char32_t *out = (char32_t *)Mem_MallocOrPanic(((size_t)count + 1) * sizeof(char32_t));
   const char *end = utf8 + strlen(utf8);
   const char *p = utf8;
   for (int i = 0; i < count; i++) {
      uint32_t c;
      p += CodeSet_GetUtf8(p, end, &c);
      out[i] = c;
   }
   out[count] = 0;
   *utf32 = out;
   return true;
}

bool CodeSet_Utf32ToUtf8(const char32_t *utf32, char **utf8)
{
   *utf8 = NULL;
   if (utf32 == NULL) {
      return true;
   }
   size_t bytes = 0;
   for (const char32_t *p = utf32; *p != 0; p++) {
      if (*p >= 0x110000) {
         return false;
      }
      bytes += *p < 0x80 ? 1 : *p < 0x800 ? 2 : *p < 0x10000 ? 3 : 4;
   }
   unsigned char *out = (unsigned char *)Mem_MallocOrPanic(bytes + 1);
   unsigned char *q = out;
   for (const char32_t *p = utf32; *p != 0; p++) {
      q += EncodeUtf8(*p, q);
   }
   *q = 0;
   *utf8 = (char *)out;
   return true;
}

/*
 * Each output unit comes from at least one input byte, so 2 bytes of output per input byte
 * always suffice and the loop writes without further checks. Runs of ASCII, the common case,
 * are widened eight bytes at a time.
 */
bool CodeSetUtf8ToUtf16(const char *buf, size_t size, ByteBuffer *db)
{
   if (size > SIZE_MAX / 2 || !CodeSetReserve(db, size * 2)) {
      return false;
   }
   const unsigned char *p = (const unsigned char *)buf;
   const unsigned char *end = p + size;
   unsigned char *out = (unsigned char *)db->data + db->size;

   while (p < end) {
      if (end - p >= 8) {
         uint64_t word;
         memcpy(&word, p, 8);
         if ((word & 0x8080808080808080ull) == 0) {
            for (int i = 0; i < 8; i++) {
               out[2 * i] = p[i];
               out[2 * i + 1] = 0;
            }
            p += 8;
            out += 16;
            continue;
         }
      }
      if (*p < 0x80) {
         out[0] = *p++;
         out[1] = 0;
         out += 2;
         continue;
      }
      uint32_t c;
      int n = CodeSet_GetUtf8((const char *)p, (const char *)end, &c);
      if (n == 0 || IsSurrogate(c) || c >= 0x110000) {
         return false;
      }
      p += n;
      if (c >= 0x10000) {
         uint32_t v = c - 0x10000;
         uint32_t hi = 0xD800 | (v >> 10);
         uint32_t lo = 0xDC00 | (v & 0x3FF);
         out[0] = (unsigned char)hi;
         out[1] = (unsigned char)(hi >> 8);
         out[2] = (unsigned char)lo;
         out[3] = (unsigned char)(lo >> 8);
         out += 4;
      } else {
         out[0] = (unsigned char)c;
         out[1] = (unsigned char)(c >> 8);
         out += 2;
      }
   }
   db->size = (uint64_t)(out - (unsigned char *)db->data);
   return true;
}

bool CodeSetUtf16ToUtf8Append(const char *buf, size_t size, bool bigEndian, ByteBuffer *db)
{
   if (size % 2 != 0) {
      return false;
   }
   size_t units = size / 2;
   if (units > SIZE_MAX / 3 || !CodeSetReserve(db, units * 3)) {
      return false;
   }
   const unsigned char *p = (const unsigned char *)buf;
   const int hiByte = bigEndian ? 0 : 1;
   auto unitAt = [&](size_t i) -> uint32_t {
      return (uint32_t)p[2 * i + hiByte] << 8 | p[2 * i + (1 - hiByte)];
   };
   unsigned char *out = (unsigned char *)db->data + db->size;

   for (size_t i = 0; i < units; i++) {
      uint32_t c = unitAt(i);
      if (c >= 0xD800 && c <= 0xDBFF) {
         if (i + 1 == units) {
            return false;
         }
         uint32_t lo = unitAt(i + 1);
         if (lo < 0xDC00 || lo > 0xDFFF) {
            return false;
         }
         c = 0x10000 + ((c - 0xD800) << 10) + (lo - 0xDC00);
         i++;
      } else if (c >= 0xDC00 && c <= 0xDFFF) {
         return false;
      }
      out += EncodeUtf8(c, out);
   }
   db->size = (uint64_t)(out - (unsigned char *)db->data);
   return true;
}

bool CodeSetGenericToBuffer(const char *codeIn, const char *bufIn, size_t sizeIn,
                            const char *codeOut, unsigned int policy, ByteBuffer *db)
{
   StringEncoding from = Unicode_EncodingNameToEnum(codeIn);
   StringEncoding to = Unicode_EncodingNameToEnum(codeOut);
   StringEncoding current = Unicode_EncodingNameToEnum(CodeSet_GetCurrentCodeSet());
   uint64_t start = db->size;

   if (!CodeSetWin32Convert(from, to, current, bufIn, sizeIn, policy, db)) {
      db->size = start;
      return false;
   }
   return true;
}

bool CodeSet_GenericToGeneric(const char *codeIn, const void *bufIn, size_t sizeIn,
                              const char *codeOut, unsigned int policy, char **bufOut,
                              size_t *sizeOut)
{
   ByteBuffer db;
   ByteBuffer_Init(&db);
   if (bufIn != NULL && sizeIn != 0 &&
       !CodeSetGenericToBuffer(codeIn, (const char *)bufIn, sizeIn, codeOut, policy, &db)) {
      ByteBuffer_Destroy(&db);
      *bufOut = NULL;
      return false;
   }
   return CodeSetDetachTerminated(&db, bufOut, sizeOut);
}

bool CodeSet_Utf16leToUtf8(const char *bufIn, size_t sizeIn, char **bufOut, size_t *sizeOut)
{
   ByteBuffer db;
   ByteBuffer_Init(&db);
   if (sizeIn != 0 && !CodeSetUtf16ToUtf8Append(bufIn, sizeIn, false, &db)) {
      ByteBuffer_Destroy(&db);
      *bufOut = NULL;
      return false;
   }
   return CodeSetDetachTerminated(&db, bufOut, sizeOut);
}

bool CodeSet_Utf8ToUtf16le(const char *bufIn, size_t sizeIn, char **bufOut, size_t *sizeOut)
{
   ByteBuffer db;
   ByteBuffer_Init(&db);
   if (sizeIn != 0 && !CodeSetUtf8ToUtf16(bufIn, sizeIn, &db)) {
      ByteBuffer_Destroy(&db);
      *bufOut = NULL;
      return false;
   }
   return CodeSetDetachTerminated(&db, bufOut, sizeOut);
}

bool CodeSet_Validate(const char *buf, size_t size, const char *code)
{
   if (size == 0) {
      return true;
   }
   VERIFY(size <= (size_t)INT32_MAX);
   ByteBuffer scratch;
   ByteBuffer_Init(&scratch);
   bool ok = CodeSetGenericToBuffer(code, buf, size, "UTF-8", CODESET_POLICY_STOP, &scratch);
   ByteBuffer_Destroy(&scratch);
   return ok;
}
