/*
 * Number conversions of the printf engine: integers to digits (with thousands grouping),
 * exponents, and exact decimal digits of binary floating-point values.
 *
 * Floating-point digits are computed exactly from the binary value: the integer part as a big
 * integer turned into base 10^9 chunks, the fraction as a big binary fraction multiplied by 10^9
 * to peel off nine digits at a time. Rounding looks at the first dropped digit and whether any
 * non-zero bit follows it (ties go to the even digit, as the C library does in the default
 * rounding mode). The C library's ecvt/fcvt cannot be used: they stop after 17 significant
 * digits, while a "%.40f" must print the exact binary value.
 */
#include "string/bsd_vsnprintf.h"

#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "base/utilMem.h"

static_assert(LDBL_MANT_DIG <= 64, "long double mantissa must fit 64 bits");

namespace {

const char kTwoDigits[] =
   "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
   "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
   "8081828384858687888990919293949596979899";

/* Gives true when grouping has to stop before the next group. */
inline bool GroupEnds(const char *grouping)
{
   return *grouping <= 0 || *grouping == CHAR_MAX;
}

/* Decimal digits with separators; shared by the 32- and 64-bit front ends. */
template <typename T>
char *DecimalGrouped(T value, char *cp, char thousandsSep, const char *grouping)
{
   int inGroup = 0;
   do {
      *--cp = static_cast<char>('0' + value % 10);
      value /= 10;
      if (++inGroup == *grouping && !GroupEnds(grouping) && value != 0) {
         *--cp = thousandsSep;
         inGroup = 0;
         if (grouping[1] != '\0') {
            grouping++;
         }
      }
   } while (value != 0);
   return cp;
}

template <typename T>
char *ToDigits(T value, char *end, int base, int octalZero, const char *digits, int group,
               char thousandsSep, const char *grouping)
{
   char *cp = end;
   switch (base) {
   case 10:
      if (group && !GroupEnds(grouping)) {
         return DecimalGrouped(value, cp, thousandsSep, grouping);
      }
      while (value >= 100) {
         const unsigned pair = static_cast<unsigned>(value % 100) * 2;
         value /= 100;
         *--cp = kTwoDigits[pair + 1];
         *--cp = kTwoDigits[pair];
      }
      if (value >= 10) {
         const unsigned pair = static_cast<unsigned>(value) * 2;
         *--cp = kTwoDigits[pair + 1];
         *--cp = kTwoDigits[pair];
      } else {
         *--cp = static_cast<char>('0' + value);
      }
      return cp;
   case 8:
      do {
         *--cp = static_cast<char>('0' + (value & 7));
         value >>= 3;
      } while (value != 0);
      if (octalZero && *cp != '0') {
         *--cp = '0';
      }
      return cp;
   case 16:
      do {
         *--cp = digits[value & 15];
         value >>= 4;
      } while (value != 0);
      return cp;
   default:
      NOT_REACHED();
   }
}

/* --- Exact floating-point digits --------------------------------------------------------- */

/* 32-bit limbs enough for the widest x86-64 long double: 2^16384 or a 16508-bit fraction. */
constexpr int kMaxLimbs = 520;
/* Decimal digits of the largest long double integer part, plus a chunk of slack. */
constexpr int kMaxIntDigits = 4950;
constexpr uint32_t kChunk = 1000000000u;

/* value = mantissa x 2^exponent */
struct BinaryValue {
   uint64_t mantissa;
   int exponent;
};

/* Little-endian big number; only limbs [lo, hi) can be non-zero. */
struct BigNumber {
   uint32_t limb[kMaxLimbs];
   int lo;
   int hi;
   int size; /* limbs of a fraction: the value is limb / 2^(32 x size) */
};

/* Writes value's nine digits (leading zeros included) to out. */
void Chunk9(uint32_t value, char *out)
{
   for (int i = 8; i >= 0; i--) {
      out[i] = static_cast<char>('0' + value % 10);
      value /= 10;
   }
}

/*
 * Decimal digits of the integer part of v into the end of buf; returns the number of digits
 * (0 for a zero integer part). The digits end at buf + kMaxIntDigits.
 */
int IntegerDigits(const BinaryValue &v, BigNumber &big, char *buf)
{
   char *end = buf + kMaxIntDigits;
   if (v.exponent < 0) {
      const uint64_t ip = v.exponent > -64 ? v.mantissa >> -v.exponent : 0;
      if (ip == 0) {
         return 0;
      }
      char *first = ToDigits<uint64_t>(ip, end, 10, 0, nullptr, 0, 0, nullptr);
      return static_cast<int>(end - first);
   }
   if (v.exponent < 64 && (v.exponent == 0 || (v.mantissa >> (64 - v.exponent)) == 0)) {
      const uint64_t ip = v.mantissa << v.exponent;
      char *first = ToDigits<uint64_t>(ip, end, 10, 0, nullptr, 0, 0, nullptr);
      return static_cast<int>(end - first);
   }
   /* mantissa << exponent as limbs. */
   const int word = v.exponent / 32;
   const int bit = v.exponent % 32;
   std::memset(big.limb, 0, sizeof(uint32_t) * (word + 4));
   const unsigned __int128 shifted = static_cast<unsigned __int128>(v.mantissa) << bit;
   big.limb[word] = static_cast<uint32_t>(shifted);
   big.limb[word + 1] = static_cast<uint32_t>(shifted >> 32);
   big.limb[word + 2] = static_cast<uint32_t>(shifted >> 64);
   int hi = word + 3;
   while (hi > 0 && big.limb[hi - 1] == 0) {
      hi--;
   }
   char *cp = end;
   while (hi > 0) {
      uint64_t rem = 0;
      for (int i = hi - 1; i >= 0; i--) {
         const uint64_t cur = (rem << 32) | big.limb[i];
         big.limb[i] = static_cast<uint32_t>(cur / kChunk);
         rem = cur % kChunk;
      }
      while (hi > 0 && big.limb[hi - 1] == 0) {
         hi--;
      }
      cp -= 9;
      Chunk9(static_cast<uint32_t>(rem), cp);
   }
   while (*cp == '0') {
      cp++;
   }
   return static_cast<int>(end - cp);
}

/* Sets up the fraction bits of v (exponent < 0) as a binary fraction; false when it is zero. */
bool FractionSetup(const BinaryValue &v, BigNumber &f)
{
   const int bits = -v.exponent;
   const uint64_t frac = bits >= 64 ? v.mantissa : v.mantissa & ((uint64_t{1} << bits) - 1);
   if (frac == 0) {
      f.lo = f.hi = 0;
      f.size = 0;
      return false;
   }
   f.size = (bits + 31) / 32;
   const int shift = f.size * 32 - bits; /* 0..31: align the fraction to a limb boundary */
   const unsigned __int128 shifted = static_cast<unsigned __int128>(frac) << shift;
   f.limb[0] = static_cast<uint32_t>(shifted);
   f.limb[1] = static_cast<uint32_t>(shifted >> 32);
   f.limb[2] = static_cast<uint32_t>(shifted >> 64);
   f.lo = 0;
   f.hi = f.size < 3 ? f.size : 3;
   while (f.hi > f.lo && f.limb[f.hi - 1] == 0) {
      f.hi--;
   }
   while (f.limb[f.lo] == 0) {
      f.lo++;
   }
   return true;
}

/* Multiplies the fraction by mul and returns the integer part that leaves it. */
uint32_t FractionTimes(BigNumber &f, uint32_t mul)
{
   uint64_t carry = 0;
   for (int i = f.lo; i < f.hi; i++) {
      const uint64_t t = static_cast<uint64_t>(f.limb[i]) * mul + carry;
      f.limb[i] = static_cast<uint32_t>(t);
      carry = t >> 32;
   }
   uint32_t out = 0;
   if (carry != 0) {
      if (f.hi < f.size) {
         f.limb[f.hi++] = static_cast<uint32_t>(carry);
      } else {
         out = static_cast<uint32_t>(carry);
      }
   }
   while (f.lo < f.hi && f.limb[f.lo] == 0) {
      f.lo++;
   }
   while (f.hi > f.lo && f.limb[f.hi - 1] == 0) {
      f.hi--;
   }
   return out;
}

/* The digits of a value in order: integer digits first, then the fraction's. */
struct DigitStream {
   const char *intDigits;
   int intLeft;
   BigNumber *frac;
   bool fracLive;
   char chunk[9];
   int chunkPos; /* next unread digit of chunk; 9 when empty */

   int Next()
   {
      if (intLeft > 0) {
         intLeft--;
         return *intDigits++ - '0';
      }
      if (chunkPos == 9) {
         if (!fracLive) {
            return 0;
         }
         Chunk9(FractionTimes(*frac, kChunk), chunk);
         fracLive = frac->lo < frac->hi;
         chunkPos = 0;
      }
      return chunk[chunkPos++] - '0';
   }

   /* True when a non-zero digit is left anywhere after the ones read. */
   bool Sticky() const
   {
      for (int i = 0; i < intLeft; i++) {
         if (intDigits[i] != '0') {
            return true;
         }
      }
      for (int i = chunkPos; i < 9; i++) {
         if (chunk[i] != '0') {
            return true;
         }
      }
      return fracLive;
   }

   /* Skips whole zero chunks and zero digits of a value below 1; returns how many. */
   int SkipLeadingZeros()
   {
      int zeros = 0;
      for (;;) {
         if (chunkPos == 9) {
            uint32_t c = FractionTimes(*frac, kChunk);
            if (c == 0) {
               zeros += 9;
               continue;
            }
            Chunk9(c, chunk);
            fracLive = frac->lo < frac->hi;
            chunkPos = 0;
         }
         while (chunk[chunkPos] == '0') {
            chunkPos++;
            zeros++;
         }
         return zeros;
      }
   }
};

/* Adds one at the last digit of [digits, end); true when it carries out of the first. */
bool RoundUp(char *digits, char *end)
{
   for (char *cp = end; cp > digits;) {
      --cp;
      if (*cp != '9') {
         (*cp)++;
         return false;
      }
      *cp = '0';
   }
   return true;
}

char *Digits(const BinaryValue &v, int mode, int count, int *decimalExponent, char **digitsEnd)
{
   if (count < 0 || (mode == BSDFMT_CVT_SIGNIFICANT && count < 1) ||
       (mode != BSDFMT_CVT_SIGNIFICANT && mode != BSDFMT_CVT_FRACTION)) {
      return nullptr;
   }
   if (mode == BSDFMT_CVT_SIGNIFICANT && count >= BSDFMT_CVT_BUFSIZE) {
      return nullptr;
   }
   char *buf = static_cast<char *>(std::malloc(BSDFMT_CVT_BUFSIZE));
   if (buf == nullptr) {
      return nullptr;
   }
   if (v.mantissa == 0 && mode == BSDFMT_CVT_SIGNIFICANT) {
      buf[0] = '0';
      buf[1] = '\0';
      *decimalExponent = 1;
      *digitsEnd = buf;
      return buf;
   }

   BigNumber big;
   char intBuf[kMaxIntDigits];
   const int intCount = v.mantissa == 0 ? 0 : IntegerDigits(v, big, intBuf);
   if (mode == BSDFMT_CVT_FRACTION && intCount + count >= BSDFMT_CVT_BUFSIZE) {
      std::free(buf);
      return nullptr;
   }
   DigitStream in;
   in.intDigits = intBuf + kMaxIntDigits - intCount;
   in.intLeft = intCount;
   in.frac = &big;
   in.fracLive = v.exponent < 0 && v.mantissa != 0 && FractionSetup(v, big);
   in.chunkPos = 9;

   int exponent = intCount;
   int wanted = count;
   if (mode == BSDFMT_CVT_FRACTION) {
      wanted = intCount + count;
   } else if (intCount == 0) {
      exponent = -in.SkipLeadingZeros();
   }
   for (int i = 0; i < wanted; i++) {
      buf[i] = static_cast<char>('0' + in.Next());
   }
   const int next = in.Next();
   const bool lastOdd = wanted > 0 && ((buf[wanted - 1] - '0') & 1) != 0;
   if (next > 5 || (next == 5 && (lastOdd || in.Sticky()))) {
      if (RoundUp(buf, buf + wanted)) {
         /* 99..9 became 100..0: one more integer digit. */
         exponent++;
         if (mode == BSDFMT_CVT_FRACTION) {
            if (wanted + 1 >= BSDFMT_CVT_BUFSIZE) {
               std::free(buf);
               return nullptr;
            }
            std::memmove(buf + 1, buf, wanted);
            wanted++;
         }
         buf[0] = '1';
      }
   }
   buf[wanted] = '\0';

   char *first = buf;
   if (mode == BSDFMT_CVT_FRACTION) {
      /* Leading zeros of a value below 1 move into the exponent; all zeros leave "". */
      while (*first == '0') {
         first++;
         exponent--;
      }
      if (first != buf) {
         std::memmove(buf, first, std::strlen(first) + 1);
      }
   }
   char *end = buf + std::strlen(buf);
   while (end > buf && end[-1] == '0') {
      end--;
   }
   *decimalExponent = exponent;
   *digitsEnd = end;
   return buf;
}

} // namespace

extern "C" {

char *BsdVsnprintfUltoa(uint32_t value, char *end, int base, int octalZero, const char *digits,
                        int group, char thousandsSep, const char *grouping)
{
   return ToDigits<uint32_t>(value, end, base, octalZero, digits, group, thousandsSep, grouping);
}

char *BsdVsnprintfUjtoa(uint64_t value, char *end, int base, int octalZero, const char *digits,
                        int group, char thousandsSep, const char *grouping)
{
   if (value <= UINT32_MAX) {
      return BsdVsnprintfUltoa(static_cast<uint32_t>(value), end, base, octalZero, digits, group,
                               thousandsSep, grouping);
   }
   return ToDigits<uint64_t>(value, end, base, octalZero, digits, group, thousandsSep, grouping);
}

int BsdVsnprintfExponent(char *out, int exponent, int marker)
{
   char *cp = out;
   *cp++ = static_cast<char>(marker);
   unsigned magnitude;
   if (exponent < 0) {
      *cp++ = '-';
      magnitude = 0u - static_cast<unsigned>(exponent);
   } else {
      *cp++ = '+';
      magnitude = static_cast<unsigned>(exponent);
   }
   char digits[12];
   char *end = digits + sizeof digits;
   char *first = ToDigits<uint32_t>(magnitude, end, 10, 0, nullptr, 0, 0, nullptr);
   if (end - first < 2) {
      *cp++ = '0';
   }
   while (first < end) {
      *cp++ = *first++;
   }
   return static_cast<int>(cp - out);
}

char *BsdVsnprintfCvt(double value, int mode, int count, int *decimalExponent, int *negative,
                      char **digitsEnd)
{
   uint64_t bits;
   std::memcpy(&bits, &value, sizeof bits);
   *negative = static_cast<int>(bits >> 63);
   const int field = static_cast<int>((bits >> 52) & 0x7ff);
   BinaryValue v;
   v.mantissa = bits & ((uint64_t{1} << 52) - 1);
   if (field == 0) {
      v.exponent = -1074;
   } else {
      v.mantissa |= uint64_t{1} << 52;
      v.exponent = field - 1075;
   }
   return Digits(v, mode, count, decimalExponent, digitsEnd);
}

char *BsdVsnprintfCvtLongDouble(const long double *value, int mode, int count,
                                int *decimalExponent, int *negative, char **digitsEnd)
{
   const long double x = *value;
   *negative = std::signbit(x) ? 1 : 0;
   BinaryValue v{0, 0};
   if (x != 0) {
      int e2;
      const long double fraction = std::frexp(std::fabs(x), &e2); /* [0.5, 1) */
      v.mantissa = static_cast<uint64_t>(std::ldexp(fraction, 64));
      v.exponent = e2 - 64;
   }
   return Digits(v, mode, count, decimalExponent, digitsEnd);
}

} // extern "C"
