/*
 * Tests operations on UTF-8 strings that count in code points: case folding, comparison,
 * substrings, search and the building of new strings. Ranges are a start and a length, with a
 * negative length running to the end. Invalid UTF-8 splits the operations: comparison answers it,
 * while search and substring end the process. New strings are mostly checked through Take, which
 * copies and frees them.
 */
#include "unicode/unicodeOperations.h"

#include <gtest/gtest.h>

#include <string>

#include "base/utilMem.h"
#include "unicode/unicodeCaseFold.h"

namespace {

// Takes over a heap string and returns it by value, so a test can compare it in one expression.
// Null becomes (null), since std::string cannot be built from it.
std::string Take(char *s)
{
   std::string out = s != nullptr ? s : "(null)";
   Mem_Free(s);
   return out;
}

TEST(UnicodeCaseFold, TableChangesExactly894Units)
{
   int changed = 0;
   // The counter is wider than a unit; a char16_t would wrap from FFFF to 0 and the loop would not
   // end.
   for (uint32_t u = 0; u <= 0xFFFF; u++) {
      changed += UnicodeSimpleCaseFold((char16_t)u) != (char16_t)u;
   }
   EXPECT_EQ(changed, 894);

   struct Case {
      // Rows with equal values pin units that must stay as they are. Surrogates are among them, so
      // folding unit by unit leaves pairs intact.
      char16_t in, out;
   } cases[] = {
      {0x0041, 0x0061}, {0x00B5, 0x03BC}, {0x017F, 0x0073}, {0x03C2, 0x03C3},
      {0x0130, 0x0130}, {0x00DF, 0x00DF}, {0x0061, 0x0061}, {0x10A0, 0x2D00},
      {0x1E9E, 0x1E9E}, /* capital sharp s came with Unicode 5.1 */
      {0x2126, 0x03C9}, {0x24B6, 0x24D0}, {0x2C00, 0x2C30},
      {0xFF21, 0xFF41}, {0xD800, 0xD800}, {0xDC00, 0xDC00},
      {0xA640, 0xA640}, /* Cyrillic Extended-B: no page */
      {0x2C70, 0x2C70}, /* added after Unicode 5.0 */
   };
   for (const Case &c : cases) {
      EXPECT_EQ(UnicodeSimpleCaseFold(c.in), c.out) << std::hex << (unsigned)c.in;
   }
}

TEST(UnicodeCompare, CodePointOrderAndSimpleFolding)
{
   // FF61 comes before 1F600 by code point, though D83D, the first UTF-16 unit of 1F600, is the
   // smaller one; comparing units would get this wrong.
   struct Case {
      const char *a;
      const char *b;
      bool ignoreCase;
      // Compared exactly, not just by sign. In the first row the folded stra is equal on both
      // sides, then DF is above 73, which gives 1. The last two rows give -1 with the invalid
      // string on the left and on the right, so that answer carries no order.
      int result;
   } cases[] = {
      {"Stra\xC3\x9F" "e", "STRASSE", true, 1},   /* no full folding: "ß" is not "ss" */
      {"\xC2\xB5", "\xCE\xBC", true, 0},          /* micro sign and mu */
      {"\xC2\xB5", "\xCE\xBC", false, -1},
      {"\xEF\xBD\xA1", "\xF0\x9F\x98\x80", false, -1}, /* U+FF61 before U+1F600 */
      {"\xF0\x9F\x98\x80", "\xEF\xBD\xA1", false, 1},
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x81", false, -1},
      {"abc", "abc", false, 0},
      {"ab", "abc", false, -1},
      {"abc", "ab", false, 1},
      {"ABC", "abc", true, 0},
      {"ABC", "abc", false, -1},
      {"", "", true, 0},
      {"\xC3", "abc", false, -1},                 /* invalid UTF-8 is answered, not fatal */
      {"abc", "\xED\xA0\x80", true, -1},
   };
   for (const Case &c : cases) {
      EXPECT_EQ(Unicode_CompareRange(c.a, 0, -1, c.b, 0, -1, c.ignoreCase), c.result)
         << c.a << " vs " << c.b;
   }
   EXPECT_EQ(Unicode_CompareRange("x\xC3\xA9y", 1, 1, "\xC3\xA9", 0, -1, false), 0);
   EXPECT_EQ(Unicode_CompareRange("xABC", 1, -1, "zabc", 1, 3, true), 0);
}

TEST(UnicodeSubstr, RangesInCodePoints)
{
   const char *s = "a\xC3\xA9\xE2\x82\xAC"; /* a, e-acute, euro */
   struct Case {
      // A start past the end or below 0 gives an empty string, a length that is too big is cut,
      // and -5 means the same as -1.
      ssize_t start, length;
      const char *out;
   } cases[] = {
      {5, 1, ""},
      {1, 10, "\xC3\xA9\xE2\x82\xAC"},
      {1, 1, "\xC3\xA9"},
      {0, -1, s},
      {-1, 2, ""},
      {3, -1, ""},
      {2, -5, "\xE2\x82\xAC"},
   };
   for (const Case &c : cases) {
      EXPECT_EQ(Take(Unicode_Substr(s, c.start, c.length)), c.out)
         << c.start << "," << c.length;
   }
   EXPECT_EQ(Unicode_Length(s), 3);
   EXPECT_EQ(Unicode_Length("\xC3"), -1);
}

TEST(UnicodeFind, FirstAndLastOccurrence)
{
   struct Case {
      const char *str;
      ssize_t start, length;
      const char *find;
      ssize_t findStart, findLength;
      // Positions count code points from the start of the whole string, not of the range: abc
      // searched from 1 in abcabc is found at 3. Matches may overlap, so aa is last found in aaa
      // at 1. An empty search text matches at both ends of the range, 1 and 3.
      ssize_t first, last;
   } cases[] = {
      {"aaa", 0, -1, "aa", 0, -1, 0, 1},
      {"\xC3\xA9" "a\xC3\xA9", 0, -1, "\xC3\xA9", 0, -1, 0, 2},
      {"abcabc", 1, 4, "abc", 0, -1, -1, -1}, /* range "bcab" */
      {"abcabc", 1, -1, "abc", 0, -1, 3, 3},
      {"abc", 0, -1, "xbcd", 1, 2, 1, 1},    /* search range "bc" */
      {"ab", 0, -1, "abc", 0, -1, -1, -1},   /* longer than the range */
      {"abc", 1, -1, "", 0, -1, 1, 3},       /* empty search range */
      {"abc", 0, -1, "z", 0, -1, -1, -1},
   };
   for (const Case &c : cases) {
      EXPECT_EQ(Unicode_FindSubstrInRange(c.str, c.start, c.length, c.find, c.findStart,
                                          c.findLength),
                c.first)
         << c.find << " in " << c.str;
      EXPECT_EQ(Unicode_FindLastSubstrInRange(c.str, c.start, c.length, c.find, c.findStart,
                                              c.findLength),
                c.last)
         << c.find << " in " << c.str;
   }
}

TEST(UnicodeOperationsDeathTest, InvalidUtf8StopsSearchAndSubstring)
{
   EXPECT_DEATH(Unicode_FindSubstrInRange("a\xC3", 0, -1, "a", 0, -1),
                "Unicode_FindSubstrInRange: invalid UTF8 string @ ");
   EXPECT_DEATH(Unicode_FindLastSubstrInRange("a", 0, -1, "\x80", 0, -1),
                "Unicode_FindLastSubstrInRange: invalid UTF8 string @ ");
   EXPECT_DEATH(Unicode_Substr("\xC0\x80", 0, 1), "Unicode_Substr: invalid UTF8 string @ ");
   EXPECT_DEATH(Unicode_Substr("\xF4\x90\x80\x80", 0, 1), "Unicode_Substr: invalid UTF8 string");
}

TEST(UnicodeBuild, JoinReplaceFormat)
{
   EXPECT_EQ(Take(Unicode_Join("a", "b", "c", (const char *)nullptr)), "abc");
   EXPECT_EQ(Take(Unicode_Join("a", (const char *)nullptr)), "a");
   EXPECT_EQ(Unicode_Join(nullptr, "b", (const char *)nullptr), nullptr);

   // In code points, 1 and 3 remove e-acute and both l, and 1 and 2 take YZ out of xYZw.
   EXPECT_EQ(Take(Unicode_ReplaceRange("h\xC3\xA9llo", 1, 3, "xYZw", 1, 2)), "hYZo");
   // A start equal to the length with nothing removed appends.
   EXPECT_EQ(Take(Unicode_ReplaceRange("abc", 3, 0, "de", 0, -1)), "abcde");
   EXPECT_EQ(Take(Unicode_ReplaceRange("abc", 1, -1, "Z", 0, -1)), "aZ");

   EXPECT_EQ(Take(Unicode_Format("%d-%s", 7, "\xC3\xA9")), "7-\xC3\xA9");
}

} // namespace
