/*
 * Base64 encoding and lenient decoding.
 *
 * The decoder classifies every byte through one 256-entry table: a 6-bit value for the 64
 * alphabet characters, or one of the classes skip, end and invalid. Bits are accumulated six at
 * a time and a byte leaves whenever eight are pending, so a final group without padding yields
 * the whole bytes it completes and the stray bits are dropped. Nothing after the first end
 * byte is read, which is what lets callers hand in a text followed by other data.
 */
#include "misc/codec/base64.h"

#include <cstdlib>
#include <cstring>
#include <initializer_list>

namespace {

constexpr char base64Alphabet[] =
   "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

/* Decoding classes beside the 6-bit values 0..63. */
enum : uint8_t {
   BASE64_SKIP = 0xFD,
   BASE64_END = 0xFE,
   BASE64_INVALID = 0xFF,
};

struct Base64DecodeTable {
   uint8_t cls[256];

   constexpr Base64DecodeTable() : cls{}
   {
      for (int i = 0; i < 256; i++) {
         cls[i] = BASE64_INVALID;
      }
      for (int i = 0; i < 64; i++) {
         cls[static_cast<uint8_t>(base64Alphabet[i])] = static_cast<uint8_t>(i);
      }
      for (char c : {'\t', '\n', '\v', '\f', '\r', ' '}) {
         cls[static_cast<uint8_t>(c)] = BASE64_SKIP;
      }
      cls[0] = BASE64_END;
      cls[static_cast<uint8_t>('=')] = BASE64_END;
   }
};

constexpr Base64DecodeTable base64Decode;

/*
 * The decoding loop shared by both decoders. Returns true when an end byte was reached with
 * every byte in the buffer; *dstLen then holds the count.
 */
bool
Base64DecodeInto(const char *src, uint8_t *dst, size_t dstSize, size_t *dstLen)
{
   const uint8_t *p = reinterpret_cast<const uint8_t *>(src);
   uint32_t bits = 0;
   int pending = 0;
   size_t n = 0;

   for (;; p++) {
      /*
       * Whole groups of four alphabet characters on a group boundary go in one step. The
       * checks run left to right, so nothing past an end byte is read.
       */
      while (pending == 0 && dstSize - n >= 3) {
         uint8_t c0 = base64Decode.cls[p[0]];
         if (c0 >= 64) {
            break;
         }
         uint8_t c1 = base64Decode.cls[p[1]];
         if (c1 >= 64) {
            break;
         }
         uint8_t c2 = base64Decode.cls[p[2]];
         if (c2 >= 64) {
            break;
         }
         uint8_t c3 = base64Decode.cls[p[3]];
         if (c3 >= 64) {
            break;
         }
         uint32_t v = uint32_t{c0} << 18 | uint32_t{c1} << 12 | uint32_t{c2} << 6 | c3;
         dst[n] = static_cast<uint8_t>(v >> 16);
         dst[n + 1] = static_cast<uint8_t>(v >> 8);
         dst[n + 2] = static_cast<uint8_t>(v);
         n += 3;
         p += 4;
      }

      uint8_t c = base64Decode.cls[*p];

      if (c < 64) {
         bits = (bits << 6) | c;
         pending += 6;
         if (pending >= 8) {
            pending -= 8;
            if (n >= dstSize) {
               return false;
            }
            dst[n++] = static_cast<uint8_t>(bits >> pending);
            bits &= (1u << pending) - 1;
         }
      } else if (c == BASE64_SKIP) {
         continue;
      } else if (c == BASE64_END) {
         *dstLen = n;
         return true;
      } else {
         return false;
      }
   }
}

} // namespace

size_t
Base64_EncodedLength(size_t n)
{
   return (n + 2) / 3 * 4 + 1;
}

bool
Base64_Encode(const uint8_t *src, size_t count, char *dst, size_t dstSize, size_t *dstLen)
{
   /* Written without count + 2 so that a huge count cannot wrap into a small group count. */
   size_t groups = count / 3 + (count % 3 != 0);

   if (dstLen != nullptr) {
      *dstLen = 0;
   }
   if (dstSize == 0 || groups > (dstSize - 1) / 4) {
      return false;
   }

   char *out = dst;
   size_t i = 0;
   for (; count - i >= 3; i += 3) {
      uint32_t v = (uint32_t{src[i]} << 16) | (uint32_t{src[i + 1]} << 8) | src[i + 2];
      out[0] = base64Alphabet[v >> 18];
      out[1] = base64Alphabet[(v >> 12) & 0x3F];
      out[2] = base64Alphabet[(v >> 6) & 0x3F];
      out[3] = base64Alphabet[v & 0x3F];
      out += 4;
   }
   if (count - i == 1) {
      uint32_t v = uint32_t{src[i]} << 16;
      out[0] = base64Alphabet[v >> 18];
      out[1] = base64Alphabet[(v >> 12) & 0x3F];
      out[2] = '=';
      out[3] = '=';
      out += 4;
   } else if (count - i == 2) {
      uint32_t v = (uint32_t{src[i]} << 16) | (uint32_t{src[i + 1]} << 8);
      out[0] = base64Alphabet[v >> 18];
      out[1] = base64Alphabet[(v >> 12) & 0x3F];
      out[2] = base64Alphabet[(v >> 6) & 0x3F];
      out[3] = '=';
      out += 4;
   }
   *out = '\0';

   if (dstLen != nullptr) {
      *dstLen = static_cast<size_t>(out - dst);
   }
   return true;
}

bool
Base64_EncodeAlloc(const uint8_t *src, size_t count, char **target)
{
   *target = nullptr;
   if (count / 3 >= (SIZE_MAX - 1) / 4 - 1) {
      return false;  // the length itself would not fit in a size
   }

   size_t size = Base64_EncodedLength(count);
   char *text = static_cast<char *>(malloc(size));
   if (text == nullptr) {
      return false;
   }
   if (!Base64_Encode(src, count, text, size, nullptr)) {
      free(text);
      return false;
   }
   *target = text;
   return true;
}

size_t
Base64_DecodedLength(const char *src, size_t length)
{
   size_t size = (length / 4) * 3;

   if (size < 3) {
      return size;
   }
   if (src[length - 1] == '=') {
      size--;
   }
   if (src[length - 2] == '=') {
      size--;
   }
   return size;
}

bool
Base64_Decode(const char *src, uint8_t *dst, size_t dstSize, size_t *dstLen)
{
   size_t n = 0;
   bool ok = Base64DecodeInto(src, dst, dstSize, &n);

   *dstLen = ok ? n : 0;
   return ok;
}

bool
Base64_DecodeAlloc(const char *src, uint8_t **target, size_t *targetLen)
{
   size_t length = strlen(src);
   /*
    * The padded size is exact for what the encoder writes; a text without its padding holds up
    * to one more byte per incomplete group, so the buffer is sized for six bits a character.
    * At least one byte, so that an empty text is not mistaken for a failed allocation.
    */
   size_t size = Base64_DecodedLength(src, length);
   size_t bound = length / 4 * 3 + (length % 4) * 3 / 4;
   if (bound > size) {
      size = bound;
   }
   uint8_t *buf = static_cast<uint8_t *>(malloc(size == 0 ? 1 : size));
   size_t n = 0;

   if (buf == nullptr || !Base64DecodeInto(src, buf, size, &n)) {
      free(buf);
      *target = nullptr;
      *targetLen = 0;
      return false;
   }
   *target = buf;
   *targetLen = n;
   return true;
}
