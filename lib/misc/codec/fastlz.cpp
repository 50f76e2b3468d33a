/*
 * FastLZ block codec.
 *
 * The compressor is a greedy single-probe LZ77: a 13-bit hash of the next three bytes names the
 * last position that hashed alike; when that position holds the same three bytes within reach,
 * the match is extended as far as it goes (never over the last byte) and emitted, otherwise
 * the byte joins the pending literal run. Level 2 differs only in its reach (far distances), its unbounded match length
 * and its marker; a far match must cover at least five bytes, since its encoding costs four.
 *
 * The decompressor treats its input as hostile: every instruction is checked against the
 * bytes left in the block before it is read and against the room left in the output before it
 * is written, and a match may not reach back before the start of the output.
 */
#include "misc/codec/fastlz.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace {

constexpr int kHashLog = 13;
constexpr size_t kHashSize = size_t{1} << kHashLog;
constexpr size_t kMaxLiteralRun = 32;
constexpr size_t kMinMatch = 3;
constexpr size_t kLevel1MaxDistance = 8192;
constexpr size_t kLevel1MaxMatch = 264;
constexpr size_t kLevel2MaxNearDistance = 8191;
constexpr size_t kLevel2FarBase = 8192;
constexpr size_t kLevel2MaxFarDistance = kLevel2FarBase + 65535;
constexpr size_t kMinFarMatch = 5;
constexpr uint8_t kLevel2Marker = 1 << 5;

/* Output with a hard end; once something did not fit, nothing more is written. */
struct Writer {
   uint8_t *out;
   size_t size;
   size_t pos;
   bool ok;

   bool Room(size_t n)
   {
      if (ok && size - pos < n) {
         ok = false;
      }
      return ok;
   }
   void Put(uint8_t b) { out[pos++] = b; }
};

uint32_t
Read24(const uint8_t *p)
{
   return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
          static_cast<uint32_t>(p[2]) << 16;
}

uint32_t
Hash(uint32_t v)
{
   return (v * 2654435761u) >> (32 - kHashLog);
}

/* Length of the common run of a and b, at most limit bytes. */
size_t
CommonLength(const uint8_t *a, const uint8_t *b, size_t limit)
{
   size_t n = 0;
   while (n + 8 <= limit) {
      uint64_t x;
      uint64_t y;
      memcpy(&x, a + n, 8);
      memcpy(&y, b + n, 8);
      if (x != y) {
         return n + static_cast<size_t>(__builtin_ctzll(x ^ y) / 8);
      }
      n += 8;
   }
   while (n < limit && a[n] == b[n]) {
      n++;
   }
   return n;
}

bool
EmitLiterals(Writer &w, const uint8_t *src, size_t count)
{
   while (count > 0) {
      size_t run = count < kMaxLiteralRun ? count : kMaxLiteralRun;
      if (!w.Room(run + 1)) {
         return false;
      }
      w.Put(static_cast<uint8_t>(run - 1));
      memcpy(w.out + w.pos, src, run);
      w.pos += run;
      src += run;
      count -= run;
   }
   return true;
}

/* A match of length >= 3 bytes at distance >= 1, within the level's reach. */
bool
EmitMatch(Writer &w, int level, size_t length, size_t distance)
{
   size_t code = length - 2;
   bool far = level == 2 && distance > kLevel2MaxNearDistance;
   size_t value = far ? (31u << 8 | 255u) : distance - 1;
   size_t extension = 0;
   if (code >= 7) {
      extension = level == 1 ? 1 : (length - 9) / 255 + 1;
   }
   if (!w.Room(1 + extension + 1 + (far ? 2 : 0))) {
      return false;
   }
   w.Put(static_cast<uint8_t>((code < 7 ? code : 7) << 5 | value >> 8));
   if (code >= 7) {
      size_t rest = length - 9;
      if (level == 2) {
         for (; rest >= 255; rest -= 255) {
            w.Put(255);
         }
      }
      w.Put(static_cast<uint8_t>(rest));
   }
   w.Put(static_cast<uint8_t>(value & 255));
   if (far) {
      size_t farValue = distance - kLevel2FarBase;
      w.Put(static_cast<uint8_t>(farValue >> 8));
      w.Put(static_cast<uint8_t>(farValue & 255));
   }
   return true;
}

int
Compress(int level, const uint8_t *in, size_t n, uint8_t *out, size_t outSize)
{
   Writer w{out, outSize, 0, true};
   size_t maxDistance = level == 1 ? kLevel1MaxDistance : kLevel2MaxFarDistance;
   size_t maxMatch = level == 1 ? kLevel1MaxMatch : SIZE_MAX;
   uint32_t table[kHashSize] = {};
   size_t anchor = 0;
   size_t ip = 0;

   /*
    * The last byte always goes as a literal, so that every block ends with a literal run: a
    * match never ends a block. Other decoders of this format read a match's bytes only when
    * more instructions follow them, and refuse a block that ends in one (a far match at once).
    */
   while (ip + kMinMatch < n) {
      uint32_t v = Read24(in + ip);
      uint32_t h = Hash(v);
      size_t ref = table[h];
      table[h] = static_cast<uint32_t>(ip);
      size_t distance = ip - ref;
      if (ref >= ip || distance > maxDistance || Read24(in + ref) != v) {
         ip++;
         continue;
      }
      size_t limit = n - 1 - ip < maxMatch ? n - 1 - ip : maxMatch;
      size_t length = kMinMatch + CommonLength(in + ref + kMinMatch, in + ip + kMinMatch,
                                               limit - kMinMatch);
      if (level == 2 && distance > kLevel2MaxNearDistance && length < kMinFarMatch) {
         ip++;
         continue;
      }
      if (!EmitLiterals(w, in + anchor, ip - anchor) || !EmitMatch(w, level, length, distance)) {
         return 0;
      }
      ip += length;
      anchor = ip;
      /* The two positions before the match's end are the likeliest starts of the next one. */
      for (size_t q = ip - 2; q < ip && q + kMinMatch <= n; q++) {
         table[Hash(Read24(in + q))] = static_cast<uint32_t>(q);
      }
   }
   if (!EmitLiterals(w, in + anchor, n - anchor) || !w.ok) {
      return 0;
   }
   if (level == 2) {
      out[0] |= kLevel2Marker;
   }
   return static_cast<int>(w.pos);
}

/*
 * Copies length bytes from distance back, as a byte-by-byte copy would: a distance below the
 * length repeats the pattern. The pattern is copied in growing pieces, each a whole number of
 * periods long and never overlapping what it reads.
 */
void
CopyMatch(uint8_t *dst, size_t distance, size_t length)
{
   const uint8_t *src = dst - distance;
   if (distance >= length) {
      memcpy(dst, src, length);
      return;
   }
   if (distance == 1) {
      memset(dst, src[0], length);
      return;
   }
   size_t copied = 0;
   while (copied < length) {
      size_t piece = copied + distance < length - copied ? copied + distance : length - copied;
      memcpy(dst + copied, src, piece);
      copied += piece;
   }
}

int
Decompress(const uint8_t *in, size_t n, uint8_t *out, size_t outSize)
{
   int level = (in[0] >> 5) + 1;
   if (level != 1 && level != 2) {
      return 0;
   }
   size_t ip = 1;
   size_t op = 0;
   uint32_t ctrl = in[0] & 31u;

   for (;;) {
      if (ctrl >= 32) {
         size_t length = (ctrl >> 5) - 1;
         size_t high = (ctrl & 31u) << 8;
         if (length == 6) {
            if (level == 1) {
               if (ip >= n) {
                  return 0;
               }
               length += in[ip++];
            } else {
               uint8_t code;
               do {
                  if (ip >= n || length > outSize) {
                     return 0;
                  }
                  code = in[ip++];
                  length += code;
               } while (code == 255);
            }
         }
         if (ip >= n) {
            return 0;
         }
         uint8_t low = in[ip++];
         size_t distance = high + low + 1;
         if (level == 2 && low == 255 && high == (31u << 8)) {
            if (n - ip < 2) {
               return 0;
            }
            distance = kLevel2FarBase + (static_cast<size_t>(in[ip]) << 8 | in[ip + 1]);
            ip += 2;
         }
         length += kMinMatch;
         if (distance > op || length > outSize - op) {
            return 0;
         }
         CopyMatch(out + op, distance, length);
         op += length;
      } else {
         size_t run = ctrl + 1;
         if (run > n - ip || run > outSize - op) {
            return 0;
         }
         memcpy(out + op, in + ip, run);
         ip += run;
         op += run;
      }
      if (ip >= n) {
         break;
      }
      ctrl = in[ip++];
   }
   return static_cast<int>(op);
}

} // namespace

extern "C" int
fastlz_compress_level(int level, const void *input, int length, void *output, int maxout)
{
   if ((level != 1 && level != 2) || length <= 0 || maxout <= 0) {
      return 0;
   }
   return Compress(level, static_cast<const uint8_t *>(input), static_cast<size_t>(length),
                   static_cast<uint8_t *>(output), static_cast<size_t>(maxout));
}

extern "C" int
fastlz_compress(const void *input, int length, void *output, int maxout)
{
   return fastlz_compress_level(length < 65536 ? 1 : 2, input, length, output, maxout);
}

extern "C" int
fastlz_decompress(const void *input, int length, void *output, int maxout)
{
   if (length <= 0 || maxout < 0) {
      return 0;
   }
   return Decompress(static_cast<const uint8_t *>(input), static_cast<size_t>(length),
                     static_cast<uint8_t *>(output), static_cast<size_t>(maxout));
}
