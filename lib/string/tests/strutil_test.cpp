/*
 * Runs the string helpers on small literal inputs, mostly through case tables whose failure
 * messages print the input. For the whole-text parsers the stored number is checked on failure
 * too, because a refused text still writes one. Results that arrive as new heap strings are copied
 * and freed in one helper before they are compared.
 */
#include "string/strutil.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <memory>
#include <string>
#include <vector>

#include "base/utilMem.h"

namespace {

std::string
Take(char *s)
{
   // A null result turns into visible text, so it fails a comparison instead of crashing
   // std::string. The copy has to come before the free.
   std::string copy = s == nullptr ? "<null>" : s;
   Mem_Free(s);
   return copy;
}

TEST(StrUtilTest, PrefixTests)
{
   // Caseless matching folds ASCII letters only: the last row holds the UTF-8 bytes of two cases
   // of one accented letter, and they must not match.
   struct {
      const char *s, *prefix;
      bool exact, caseless;
   } cases[] = {
      {"abc", "", true, true},      {"", "", true, true},        {"abc", "ab", true, true},
      {"abc", "AB", false, true},   {"ab", "abc", false, false}, {"abc", "abc", true, true},
      {"Xyz", "xYZ", false, true},  {"\xc3\xa9", "\xc3\x89", false, false},
   };
   for (const auto &c : cases) {
      EXPECT_EQ(Str_StartsWith(c.s, c.prefix), c.exact) << c.s << " / " << c.prefix;
      EXPECT_EQ(Str_StartsWithCaseless(c.s, c.prefix), c.caseless) << c.s << " / " << c.prefix;
   }
}

TEST(StrUtilTest, ParseIntNeedsTheWholeTextIn32Bits)
{
   // The base follows the prefix, so "010" is octal 8. Leading space is accepted, trailing space
   // is not.
   struct {
      const char *text;
      bool ok;
      int32_t value;
   } cases[] = {
      {"0x10", true, 16},        {"12", true, 12},          {" -12", true, -12},
      {"+7", true, 7},           {"010", true, 8},          {"12 ", false, 12},
      {"12a", false, 12},        {"", false, 0},            {"-", false, 0},
      {"2147483647", true, INT32_MAX},  {"-2147483648", true, INT32_MIN},
      {"2147483648", false, INT32_MAX}, {"-2147483649", false, INT32_MIN},
      {"99999999999999999999", false, INT32_MAX},
   };
   for (const auto &c : cases) {
      // No row expects 12345, so a parser that leaves the value untouched fails even on refused
      // input: "12a" must store 12, and overflow must store the nearest limit.
      int32_t value = 12345;
      EXPECT_EQ(Str_ParseInt(&value, c.text), c.ok) << "'" << c.text << "'";
      EXPECT_EQ(value, c.value) << "'" << c.text << "'";
   }
}

TEST(StrUtilTest, ParseUintBehavesAsA32BitConversion)
{
   // A minus sign wraps modulo 2^32, so -4294967295 gives 1. A magnitude that does not fit fails
   // and stores UINT32_MAX.
   struct {
      const char *text;
      bool ok;
      uint32_t value;
   } cases[] = {
      {"0x10", true, 16},          {"4294967295", true, UINT32_MAX}, {"4294967296", false, UINT32_MAX},
      {"-1", true, UINT32_MAX},    {"-4294967295", true, 1},         {"-4294967296", false, UINT32_MAX},
      {"7 ", false, 7},            {"", false, 0},                   {"0", true, 0},
   };
   for (const auto &c : cases) {
      uint32_t value = 12345;
      EXPECT_EQ(Str_ParseUint(&value, c.text), c.ok) << "'" << c.text << "'";
      EXPECT_EQ(value, c.value) << "'" << c.text << "'";
   }
}

TEST(StrUtilTest, ParseDecimalUintMovesPastTheDigits)
{
   const char *text = "42) rest";
   const char *pos = text;
   uint32_t value = 0;
   ASSERT_TRUE(Str_ParseDecimalUint(&value, &pos));
   EXPECT_EQ(value, 42u);
   EXPECT_EQ(pos, text + 2);

   // Unlike the whole-text parsers, this one refuses a leading space or sign, and a failure leaves
   // the position where it was.
   for (const char *bad : {"", "x1", " 1", "-1", "4294967296"}) {
      pos = bad;
      EXPECT_FALSE(Str_ParseDecimalUint(&value, &pos)) << bad;
      EXPECT_EQ(pos, bad);
   }
   pos = "4294967295";
   EXPECT_TRUE(Str_ParseDecimalUint(&value, &pos));
   EXPECT_EQ(value, UINT32_MAX);
}

TEST(StrUtilTest, TrimSpace)
{
   EXPECT_EQ(Take(Str_TrimSpace("  a b \t\r\n")), "a b");
   EXPECT_EQ(Take(Str_TrimSpace("ab")), "ab");
   EXPECT_EQ(Take(Str_TrimSpace(" \t ")), "");
   EXPECT_EQ(Take(Str_TrimSpace("")), "");
}

TEST(StrUtilTest, NextTokenLeavesTheIndexOnTheDelimiter)
{
   // The index carries over between calls. In ",a,,b" the first call skips the comma at 0 and
   // stops at 2; the second skips 2 and 3 and stops at 5, the end.
   uint32_t index = 0;
   EXPECT_EQ(Take(Str_NextToken(&index, ",a,,b", ",")), "a");
   EXPECT_EQ(index, 2u);
   EXPECT_EQ(Take(Str_NextToken(&index, ",a,,b", ",")), "b");
   EXPECT_EQ(index, 5u);
   EXPECT_EQ(Str_NextToken(&index, ",a,,b", ","), nullptr);

   std::vector<std::string> tokens;
   index = 0;
   // Both delimiter characters count separately, so the run " ,," yields no empty token.
   while (char *t = Str_NextToken(&index, "tls1.1, tls1.2 ,,ssl3", ", ")) {
      tokens.push_back(Take(t));
   }
   EXPECT_EQ(tokens, (std::vector<std::string>{"tls1.1", "tls1.2", "ssl3"}));

   index = 0;
   EXPECT_EQ(Str_NextToken(&index, "", ","), nullptr);
   EXPECT_EQ(Str_NextToken(&index, ",,,", ","), nullptr);
}

TEST(StrUtilTest, LongestLineCountsItsLineFeed)
{
   // In "a\nbcd\nef" the middle line wins with 3 characters plus its line feed.
   struct {
      const char *text;
      size_t longest;
   } cases[] = {{"", 0}, {"abc", 3}, {"a\nbcd\nef", 4}, {"ab\n", 3}, {"a\nbbbbbb", 6}, {"\n\n", 1}};
   for (const auto &c : cases) {
      EXPECT_EQ(Str_LongestLineLength(c.text, strlen(c.text)), c.longest) << c.text;
   }
}

TEST(StrUtilTest, FormatByteSize)
{
   // TB is the largest unit, so 2^64 / 2^40 gives 16777216 TB.
   struct {
      uint64_t size;
      const char *text;
   } cases[] = {
      {0, "0 bytes"},           {1, "1 byte"},
      {1023, "1023 bytes"},     {1024, "1 KB"},
      {1536, "1.5 KB"},         {uint64_t{1} << 31, "2 GB"},
      {1024 * 1024 - 1, "1024 KB"}, /* within 0.01 of 1024 */
      {1035, "1.0 KB"},         /* 1.0107: not within 0.01 of 1, one decimal */
      {uint64_t{3} << 20, "3 MB"}, {uint64_t{5} << 40, "5 TB"},
      {UINT64_MAX, "16777216 TB"},
   };
   for (const auto &c : cases) {
      EXPECT_EQ(Take(Str_FormatByteSize(c.size)), c.text) << c.size;
   }
}

} // namespace
