/*
 * The engine's conversions on their own: integer digits with grouping, exponents, exact float
 * digits, and UTF-16 to UTF-8.
 */
#include <gtest/gtest.h>

#include <cfloat>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <string>

#include "base/utilMem.h"
#include "string/bsd_vsnprintf.h"
#include "support/engineFormat.h"

namespace {

// The converter fills the buffer backwards from end and returns the first character, so the text
// is the range from there to end and no terminating NUL is involved. 128 bytes is ample: the
// longest row, 2^64 - 1 with separators, takes 20 digits and 6 commas.
std::string Digits(uint64_t value, int base, int octalZero, const char *table, int group,
                   char sep, const char *grouping)
{
   char buf[128];
   char *end = buf + sizeof buf;
   char *first = BsdVsnprintfUjtoa(value, end, base, octalZero, table, group, sep, grouping);
   return std::string(first, end);
}

// Each byte of the grouping string is a group size counted from the right, and the last one
// repeats. With "\3\2", 1234567 splits into 567, then 34, then 12. A byte of 0x7f ends grouping,
// so "\3\x7f" separates only the last three digits and leaves 123456 whole. A group flag of 0
// turns separators off whatever the string says.
TEST(BsdVsnprintfUjtoa, Table)
{
   const char *lower = "0123456789abcdef";
   const char *upper = "0123456789ABCDEF";
   // The fields are not in the argument order of Digits: table stands after grouping here but
   // before group in the call, so a new row has to follow this struct.
   struct Row {
      uint64_t value;
      int base, octalZero, group;
      char sep;
      const char *grouping;
      const char *table;
      const char *expected;
   } rows[] = {
      {1234567, 10, 0, 1, '.', "\3", lower, "1.234.567"},
      {1234567, 10, 0, 1, '.', "\3\2", lower, "12.34.567"},
      {1234567, 10, 0, 1, ',', "\x7f", lower, "1234567"},
      {1234567, 10, 0, 0, ',', "\3", lower, "1234567"},
      {123, 10, 0, 1, ',', "\3", lower, "123"},
      {1000, 10, 0, 1, ',', "\3", lower, "1,000"},
      {123456789, 10, 0, 1, ' ', "\3\x7f", lower, "123456 789"},
      {18446744073709551615ull, 10, 0, 1, ',', "\3", lower, "18,446,744,073,709,551,615"},
      {18446744073709551615ull, 10, 0, 0, 0, "", lower, "18446744073709551615"},
      {0, 10, 0, 0, 0, "", lower, "0"},
      {255, 16, 0, 0, 0, "", upper, "FF"},
      {0xdeadbeefcafeull, 16, 0, 0, 0, "", lower, "deadbeefcafe"},
      {8, 8, 1, 0, 0, "", lower, "010"},
      {8, 8, 0, 0, 0, "", lower, "10"},
      {0, 8, 1, 0, 0, "", lower, "0"},
      {01777777777777777777777ull, 8, 1, 0, 0, "", lower, "01777777777777777777777"},
   };
   for (const Row &r : rows) {
      EXPECT_EQ(Digits(r.value, r.base, r.octalZero, r.table, r.group, r.sep, r.grouping),
                r.expected)
         << r.value << " base " << r.base;
   }
}

// The call runs in the death test's child process, and the pattern is matched against what that
// child writes to stderr before it stops.
TEST(BsdVsnprintfUjtoaDeath, UnsupportedBaseStops)
{
   EXPECT_DEATH(Digits(5, 7, 0, "0123456789abcdef", 0, 0, ""), "NOT_REACHED");
}

TEST(BsdVsnprintfExponent, Table)
{
   // The exponent is padded to at least two digits and grows as needed. INT_MIN is a row of its
   // own because its magnitude, 2147483648, does not fit in an int, so plain negation would
   // overflow.
   struct Row {
      int exponent;
      int marker;
      const char *expected;
   } rows[] = {
      {5, 'e', "e+05"}, {-123, 'e', "e-123"}, {0, 'E', "E+00"}, {-9, 'e', "e-09"},
      {10, 'E', "E+10"}, {4951, 'e', "e+4951"}, {INT_MIN, 'e', "e-2147483648"},
   };
   for (const Row &r : rows) {
      // The longest row, "e-2147483648", needs 12 bytes. The returned count gives the length of
      // the string, so the check does not depend on a NUL.
      char out[24];
      const int n = BsdVsnprintfExponent(out, r.exponent, r.marker);
      EXPECT_EQ(std::string(out, static_cast<size_t>(n)), r.expected) << r.exponent;
   }
}

// The decimal point sits exponent places after the start of the digits: "1234" with 4 is 1234, and
// "12" with -2 is 0.0012.
struct CvtResult {
   std::string digits;  /* up to the trimmed end */
   std::string stored;  /* the whole string */
   int exponent;
   int negative;
};

// Turns the engine's NULL into an empty optional. Otherwise it copies the digits out and releases
// the engine's allocation, so the tests own nothing.
std::optional<CvtResult> Cvt(double value, int mode, int count)
{
   CvtResult r;
   char *end;
   char *digits = BsdVsnprintfCvt(value, mode, count, &r.exponent, &r.negative, &end);
   if (digits == nullptr) {
      return std::nullopt;
   }
   // The two copies differ when trailing zeros were trimmed: 1.0 at five digits gives "1" up to
   // end but "10000" up to the NUL. Both have to be taken before the memory is freed.
   r.digits.assign(digits, end);
   r.stored = digits;
   Mem_Free(digits);
   return r;
}

TEST(BsdVsnprintfCvt, Table)
{
   // In mode 2 count is the number of significant digits; in mode 3 it is the number of digits
   // after the decimal point. So 0.0096 in mode 3 with count 2 rounds to 0.01, which is digit "1"
   // with exponent -1. The sign is reported separately, which is how -0.0 stays distinct from 0.0.
   struct Row {
      double value;
      int mode, count;
      const char *digits, *stored;
      int exponent, negative;
   } rows[] = {
      {1234.5, 2, 3, "123", "123", 4, 0},
      {1234.5, 2, 4, "1234", "1234", 4, 0},    /* tie to even */
      {1235.5, 2, 4, "1236", "1236", 4, 0},
      {1.0, 2, 5, "1", "10000", 1, 0},         /* trailing zeros trimmed, kept in the string */
      {0.0, 2, 5, "", "0", 1, 0},
      {-0.0, 2, 1, "", "0", 1, 1},
      {9.99, 2, 2, "1", "10", 2, 0},           /* carry into a new digit */
      {0.001234, 2, 2, "12", "12", -2, 0},
      {0.001234, 3, 4, "12", "12", -2, 0},
      {0.0001, 3, 2, "", "", -2, 0},           /* rounds to nothing: exponent is -count */
      {0.0096, 3, 2, "1", "1", -1, 0},
      {0.96, 3, 1, "1", "10", 1, 0},
      {123.456, 3, 0, "123", "123", 3, 0},
      {-2.5, 3, 0, "2", "2", 1, 1},
      {0.1, 2, 20, "10000000000000000555", "10000000000000000555", 0, 0},
      {5e-324, 2, 3, "494", "494", -323, 0},
      {1e22, 2, 1, "1", "1", 23, 0},
   };
   for (const Row &r : rows) {
      const auto got = Cvt(r.value, r.mode, r.count);
      // A fatal check, because the lines below dereference the optional.
      ASSERT_TRUE(got.has_value()) << r.value;
      EXPECT_EQ(got->digits, r.digits) << r.value << " mode " << r.mode << " count " << r.count;
      EXPECT_EQ(got->stored, r.stored) << r.value;
      EXPECT_EQ(got->exponent, r.exponent) << r.value;
      EXPECT_EQ(got->negative, r.negative) << r.value;
   }
}

// The limit applies to the digits requested, not to those left after trimming: 1.0 has one
// significant digit and is still refused at the full buffer size. In mode 3 the integer digits
// count too, so 1e300 with 47 decimals asks for 348 digits and passes, while 48 decimals make 349
// and fail.
TEST(BsdVsnprintfCvt, DigitBufferLimit)
{
   EXPECT_TRUE(Cvt(1.0, 2, BSDFMT_CVT_BUFSIZE - 1).has_value());
   EXPECT_FALSE(Cvt(1.0, 2, BSDFMT_CVT_BUFSIZE).has_value());
   EXPECT_TRUE(Cvt(0.5, 3, BSDFMT_CVT_BUFSIZE - 1).has_value());
   EXPECT_FALSE(Cvt(0.5, 3, BSDFMT_CVT_BUFSIZE).has_value());
   EXPECT_FALSE(Cvt(1e300, 3, 48).has_value()) << "301 integer digits and 48 decimals";
   EXPECT_TRUE(Cvt(1e300, 3, 47).has_value());
   // Zero significant digits is refused in mode 2, whereas mode 3 accepts a count of 0, as the
   // DBL_MAX case below shows.
   EXPECT_FALSE(Cvt(1.0, 2, 0).has_value());
   EXPECT_FALSE(Cvt(1.0, 4, 1).has_value()) << "unknown mode";

   /* DBL_MAX's 309 digits, exact: compare with the C library's exact formatting. */
   const auto max = Cvt(DBL_MAX, 3, 0);
   ASSERT_TRUE(max.has_value());
   char expected[400];
   std::snprintf(expected, sizeof expected, "%.0f", DBL_MAX);
   EXPECT_EQ(max->stored, expected);
   EXPECT_EQ(max->exponent, 309);
}

// The value is passed by pointer. These expectations hold for the x87 80-bit long double; a third
// rounded to double would already differ at the 17th digit, as 0.33333333333333331.
TEST(BsdVsnprintfCvtLongDouble, FullMantissa)
{
   CvtResult r;
   char *end;
   const long double third = 1.0L / 3;
   char *digits = BsdVsnprintfCvtLongDouble(&third, 2, 21, &r.exponent, &r.negative, &end);
   ASSERT_NE(digits, nullptr);
   EXPECT_EQ(std::string(digits, end), "333333333333333333342") << "64-bit mantissa, not 53";
   EXPECT_EQ(r.exponent, 0);
   Mem_Free(digits);

   // The smallest subnormal, about 3.6452e-4951. With the point in front of the digits that reads
   // 0.36452e-4950, hence the exponent checked below.
   const long double tiny = LDBL_TRUE_MIN;
   digits = BsdVsnprintfCvtLongDouble(&tiny, 2, 5, &r.exponent, &r.negative, &end);
   ASSERT_NE(digits, nullptr);
   EXPECT_EQ(std::string(digits, end), "36452");
   EXPECT_EQ(r.exponent, -4950);
   Mem_Free(digits);
}

// The converter advances src and dst through their addresses, so the distance each has moved tells
// how much was read and written, even when it stopped early. targetSize is not checked against the
// local buffer and must not exceed 64.
std::string Utf16(const std::u16string &in, int lenient, int *result, size_t targetSize = 64,
                  size_t *consumed = nullptr)
{
   char out[64];
   const char16_t *src = in.data();
   char *dst = out;
   *result = BsdVsnprintfUtf16ToUtf8(&src, in.data() + in.size(), &dst, out + targetSize,
                                     lenient);
   if (consumed != nullptr) {
      *consumed = static_cast<size_t>(src - in.data());
   }
   return std::string(out, dst);
}

TEST(BsdVsnprintfUtf16ToUtf8, Table)
{
   // With lenient set, a lone surrogate is encoded as three bytes; without it the conversion stops
   // in front of it. A high surrogate at the very end is reported as partial even when lenient,
   // since its other half could still follow. A character that does not fit is neither written in
   // part nor consumed: with 2 bytes of room, "A" is stored and the two-byte character after it
   // stays unread.
   struct Row {
      std::u16string in;
      int lenient;
      size_t targetSize;
      const char *expected;
      int result;
      size_t consumed;
   } rows[] = {
      {u"A\u00e9\u20ac", 1, 64, "A\xC3\xA9\xE2\x82\xAC", BSDFMT_UTF16_DONE, 3},
      {std::u16string{0xD83D, 0xDE00}, 1, 64, "\xF0\x9F\x98\x80", BSDFMT_UTF16_DONE, 2},
      {std::u16string{0xDC00}, 1, 64, "\xED\xB0\x80", BSDFMT_UTF16_DONE, 1},
      {std::u16string{0xDC00}, 0, 64, "", BSDFMT_UTF16_INVALID, 0},
      {std::u16string{0x41, 0xD800, 0x42}, 1, 64, "A\xED\xA0\x80" "B", BSDFMT_UTF16_DONE, 3},
      {std::u16string{0x41, 0xD800, 0x42}, 0, 64, "A", BSDFMT_UTF16_INVALID, 1},
      {std::u16string{0x41, 0xD83D}, 1, 64, "A", BSDFMT_UTF16_SOURCE_PARTIAL, 1},
      {u"A\u00e9", 1, 2, "A", BSDFMT_UTF16_TARGET_FULL, 1},
      {std::u16string{0xD83D, 0xDE00}, 1, 3, "", BSDFMT_UTF16_TARGET_FULL, 0},
      {std::u16string{0xFFFF}, 1, 64, "\xEF\xBF\xBF", BSDFMT_UTF16_DONE, 1},
   };
   for (const Row &r : rows) {
      int result;
      size_t consumed;
      // This call also sets result and consumed, so it has to come before the two checks that read
      // them.
      EXPECT_EQ(HexBytes(Utf16(r.in, r.lenient, &result, r.targetSize, &consumed)),
                HexBytes(r.expected));
      EXPECT_EQ(result, r.result);
      EXPECT_EQ(consumed, r.consumed);
   }
}

TEST(BsdVsnprintfWideToUtf8, Table)
{
   // max limits the output in bytes, not characters, and a negative value means no limit. Four
   // euro signs need 12 bytes, so a limit of 10 keeps three of them, 9 bytes.
   struct Row {
      std::u16string in;
      ptrdiff_t max;
      const char *expected;
   } rows[] = {
      {u"A\u00e9B", 3, "A\xC3\xA9"},            /* 4 bytes needed for all: cut after the é */
      {u"A\u00e9B", 2, "A"},
      {u"A\u00e9B", 0, ""},
      {u"A\u00e9B", -1, "A\xC3\xA9" "B"},
      {u"", -1, ""},
      {std::u16string{0x41, 0xD83D}, -1, "A"}, /* trailing high surrogate dropped */
      {std::u16string{0xDC00, 0x41}, -1, "\xED\xB0\x80" "A"},
      /* Growth: three-byte characters need more than 2 bytes a unit. */
      {u"\u20ac\u20ac\u20ac\u20ac\u20ac\u20ac\u20ac\u20ac", -1,
       "\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC"
       "\xE2\x82\xAC"},
      {u"\u20ac\u20ac\u20ac\u20ac", 10, "\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC"},
   };
   for (const Row &r : rows) {
      // No length is passed, so the input ends at the NUL that c_str() supplies. The result is a
      // fresh allocation that the caller frees.
      char *out = BsdVsnprintfWideToUtf8(r.in.c_str(), r.max);
      ASSERT_NE(out, nullptr);
      EXPECT_EQ(HexBytes(out), HexBytes(r.expected)) << "max " << r.max;
      Mem_Free(out);
   }
}

TEST(BsdVsnprintfUtf8Boundary, Table)
{
   // cut is a byte offset, and the result is that offset or an earlier one that does not split a
   // character. Cutting "ab" plus a three-byte character at 4 falls inside the character, so the
   // answer moves back to its lead byte at 2.
   struct Row {
      const char *text;
      size_t cut;
      size_t expected;
   } rows[] = {
      {"abcdef", 5, 5},
      {"abcd\xC3\xA9", 5, 4},          /* cut after a lead byte */
      {"abcd\xC3\xA9", 6, 6},          /* complete 2-byte sequence kept */
      {"ab\xE2\x82\xAC", 4, 2},        /* inside a 3-byte sequence */
      {"ab\xE2\x82\xAC", 5, 5},        /* just after it */
      {"\xF0\x9F\x98\x80", 3, 0},
      {"\x80\x80\x80", 2, 0},          /* only continuation bytes */
      {"a\xC3\xA9\xA9", 4, 1},         /* a stray continuation: back to the lead byte */
      {"", 0, 0},
   };
   for (const Row &r : rows) {
      EXPECT_EQ(BsdVsnprintfUtf8Boundary(r.text, r.cut), r.expected) << HexBytes(r.text);
   }
}

} // namespace
