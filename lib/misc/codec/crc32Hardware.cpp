/*
 * The hardware path of CRC-32 and CRC-32C on x86-64: SSE4.2's CRC32 instruction for CRC-32C and
 * carry-less multiplication (PCLMULQDQ) folding for CRC-32. The rest of the tree builds for
 * baseline x86-64, so only the functions below are compiled for these instructions (target
 * attributes) and they are reached only after CrcHardwareAvailable() said yes.
 *
 * Notation: the register holds polynomials bit-reflected, bit 31 of a 32-bit value being x^0
 * and bit 0 x^31; in a 64-bit operand bit 0 is x^63. A carry-less product of two reflected
 * 64-bit operands comes out as the reflected 128-bit product multiplied by x, which is where
 * the odd exponents of the constants come from.
 *
 * CRC-32C. One CRC32 instruction takes three cycles but a new one can start every cycle, so a
 * stretch is cut into three equal blocks whose CRCs run side by side, the first continuing
 * from the running value and the other two from 0. They are joined by moving a block's value
 * past the s bytes that follow it: a * x^(8s) mod P. A carry-less product of a with
 * x^(8s-33) mod P, fed as data to CRC32 from 0, gives exactly that (the instruction adds the
 * missing x^32, the product adds x). The constants for every block length are computed once.
 *
 * CRC-32. Four 16-byte accumulators fold forward over 64 bytes at a time: a 128-bit value
 * X = H*x^64 + L moved forward by F bits is congruent to H*(x^(F+64) mod P) + L*(x^F mod P),
 * two carry-less products that fit in 128 bits again and are XORed into the data F bits on.
 * After the last fold the accumulator stands in for its 16 bytes of message, so the table path
 * finishes the CRC over those 16 bytes and the tail.
 */
#include "misc/codec/crc32Internal.h"

#include <cstring>

#if defined(__x86_64__)

#include <cpuid.h>
#include <immintrin.h>

namespace {

/* Blocks of the three CRC-32C streams, in 8-byte words. */
constexpr size_t CRC32C_MAX_BLOCK_WORDS = 256;
constexpr size_t CRC32C_MIN_BLOCK_WORDS = 8;

struct CrcHardwareConstants {
   /* blockShift[m]: x^(64m - 33) mod P, moves a CRC-32C value past m words. */
   uint64_t blockShift[CRC32C_MAX_BLOCK_WORDS + 1];
   /* CRC-32 folding: x^(F+32) and x^(F-32) mod P, as reflected operands shifted by one. */
   uint64_t fold512High, fold512Low;
   uint64_t fold128High, fold128Low;
};

uint64_t
CrcFoldOperand(uint64_t n)
{
   return uint64_t{CrcXPowMod(n, CRC_POLY_CRC32)} << 1;
}

CrcHardwareConstants
CrcComputeHardwareConstants()
{
   CrcHardwareConstants k{};
   uint32_t v = CrcXPowMod(64 - 33, CRC_POLY_CRC32C);

   for (size_t m = 1; m <= CRC32C_MAX_BLOCK_WORDS; m++) {
      k.blockShift[m] = v;
      for (int bit = 0; bit < 64; bit++) {
         v = (v & 1) != 0 ? (v >> 1) ^ CRC_POLY_CRC32C : v >> 1;
      }
   }
   k.fold512High = CrcFoldOperand(512 + 32);
   k.fold512Low = CrcFoldOperand(512 - 32);
   k.fold128High = CrcFoldOperand(128 + 32);
   k.fold128Low = CrcFoldOperand(128 - 32);
   return k;
}

const CrcHardwareConstants &
CrcHardwareConstantsGet()
{
   static const CrcHardwareConstants constants = CrcComputeHardwareConstants();
   return constants;
}

uint64_t
CrcLoad64(const uint8_t *p)
{
   uint64_t v;
   memcpy(&v, p, sizeof v);
   return v;
}

/* a * x^(64m) mod P for a raw CRC-32C value a. */
__attribute__((target("sse4.2,pclmul"))) uint32_t
Crc32cShift(uint32_t a, uint64_t shiftConstant)
{
   __m128i product = _mm_clmulepi64_si128(_mm_cvtsi32_si128(static_cast<int>(a)),
                                          _mm_cvtsi64_si128(static_cast<long long>(shiftConstant)),
                                          0x00);
   return static_cast<uint32_t>(
      _mm_crc32_u64(0, static_cast<uint64_t>(_mm_cvtsi128_si64(product))));
}

/* Three streams of m words each over 24m bytes, joined into one raw value. */
__attribute__((target("sse4.2,pclmul"))) uint32_t
Crc32cThreeStreams(uint32_t raw, const uint8_t *p, size_t m, uint64_t shiftConstant)
{
   const uint8_t *p1 = p + 8 * m;
   const uint8_t *p2 = p + 16 * m;
   uint64_t c0 = raw;
   uint64_t c1 = 0;
   uint64_t c2 = 0;

   for (size_t i = 0; i < 8 * m; i += 8) {
      c0 = _mm_crc32_u64(c0, CrcLoad64(p + i));
      c1 = _mm_crc32_u64(c1, CrcLoad64(p1 + i));
      c2 = _mm_crc32_u64(c2, CrcLoad64(p2 + i));
   }
   uint32_t c = Crc32cShift(static_cast<uint32_t>(c0), shiftConstant) ^ static_cast<uint32_t>(c1);
   return Crc32cShift(c, shiftConstant) ^ static_cast<uint32_t>(c2);
}

__attribute__((target("sse4.2,pclmul"))) uint32_t
Crc32cHardwareRaw(uint32_t raw, const uint8_t *p, size_t len)
{
   const CrcHardwareConstants &k = CrcHardwareConstantsGet();
   constexpr size_t longStretch = 3 * 8 * CRC32C_MAX_BLOCK_WORDS;

   while (len >= longStretch) {
      raw = Crc32cThreeStreams(raw, p, CRC32C_MAX_BLOCK_WORDS,
                               k.blockShift[CRC32C_MAX_BLOCK_WORDS]);
      p += longStretch;
      len -= longStretch;
   }
   if (len >= 3 * 8 * CRC32C_MIN_BLOCK_WORDS) {
      size_t m = len / 24;
      raw = Crc32cThreeStreams(raw, p, m, k.blockShift[m]);
      p += 24 * m;
      len -= 24 * m;
   }

   uint64_t c = raw;
   for (; len >= 8; p += 8, len -= 8) {
      c = _mm_crc32_u64(c, CrcLoad64(p));
   }
   uint32_t c32 = static_cast<uint32_t>(c);
   for (; len > 0; p++, len--) {
      c32 = _mm_crc32_u8(c32, *p);
   }
   return c32;
}

/* x moved forward by the distance of the constants, XORed into data. */
__attribute__((target("sse4.2,pclmul"))) __m128i
Crc32Fold(__m128i x, __m128i constants, __m128i data)
{
   __m128i high = _mm_clmulepi64_si128(x, constants, 0x00);
   __m128i low = _mm_clmulepi64_si128(x, constants, 0x11);
   return _mm_xor_si128(_mm_xor_si128(high, low), data);
}

__attribute__((target("sse4.2,pclmul"))) __m128i
CrcLoad128(const uint8_t *p)
{
   return _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
}

__attribute__((target("sse4.2,pclmul"))) uint32_t
Crc32HardwareRaw(uint32_t raw, const uint8_t *p, size_t len)
{
   const CrcTable &t = CrcGetTables(true);

   if (len < 64) {
      return CrcTableUpdateRaw(raw, p, len, t);
   }

   const CrcHardwareConstants &k = CrcHardwareConstantsGet();
   /* The high-degree half (low quadword) goes with x^(F+32), the other with x^(F-32). */
   const __m128i by64 = _mm_set_epi64x(static_cast<long long>(k.fold512Low),
                                       static_cast<long long>(k.fold512High));
   const __m128i by16 = _mm_set_epi64x(static_cast<long long>(k.fold128Low),
                                       static_cast<long long>(k.fold128High));

   /* The running value enters as an XOR into the first four bytes of the message. */
   __m128i x0 = _mm_xor_si128(CrcLoad128(p), _mm_cvtsi32_si128(static_cast<int>(raw)));
   __m128i x1 = CrcLoad128(p + 16);
   __m128i x2 = CrcLoad128(p + 32);
   __m128i x3 = CrcLoad128(p + 48);
   p += 64;
   len -= 64;

   for (; len >= 64; p += 64, len -= 64) {
      x0 = Crc32Fold(x0, by64, CrcLoad128(p));
      x1 = Crc32Fold(x1, by64, CrcLoad128(p + 16));
      x2 = Crc32Fold(x2, by64, CrcLoad128(p + 32));
      x3 = Crc32Fold(x3, by64, CrcLoad128(p + 48));
   }

   x1 = Crc32Fold(x0, by16, x1);
   x2 = Crc32Fold(x1, by16, x2);
   x3 = Crc32Fold(x2, by16, x3);
   for (; len >= 16; p += 16, len -= 16) {
      x3 = Crc32Fold(x3, by16, CrcLoad128(p));
   }

   uint8_t folded[16];
   _mm_storeu_si128(reinterpret_cast<__m128i *>(folded), x3);
   uint32_t c = CrcTableUpdateRaw(0, folded, sizeof folded, t);
   return CrcTableUpdateRaw(c, p, len, t);
}

} // namespace

bool
CrcHardwareAvailable(void)
{
   unsigned int eax, ebx, ecx, edx;

   if (__get_cpuid(1, &eax, &ebx, &ecx, &edx) == 0) {
      return false;
   }
   return (ecx & bit_SSE4_2) != 0 && (ecx & bit_PCLMUL) != 0;
}

uint32_t
CrcUpdateHardware(uint32_t crc, const void *buf, size_t len, bool crc32)
{
   const uint8_t *p = static_cast<const uint8_t *>(buf);

   return crc32 ? ~Crc32HardwareRaw(~crc, p, len) : ~Crc32cHardwareRaw(~crc, p, len);
}

#else

bool
CrcHardwareAvailable(void)
{
   return false;
}

uint32_t
CrcUpdateHardware(uint32_t crc, const void *buf, size_t len, bool crc32)
{
   return CrcUpdateTable(crc, buf, len, crc32);
}

#endif
