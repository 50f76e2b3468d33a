/*
 * Pins down the two text helpers with literal inputs: which characters the digit filter keeps, and
 * which names gain brackets. The bracket cases run from one table, and each failure prints the
 * name it concerns.
 */
#include <gtest/gtest.h>

#include "kltSdkClient/util/hexDigits.h"

namespace {

TEST(KeepHexDigits, KeepsTheDigitsInOrderAndTheirCase)
{
   EXPECT_EQ(YoxRuveDodCommon::KeepHexDigits("60 05 D1 7a-0f"), "6005D17a0f");
   EXPECT_EQ(YoxRuveDodCommon::KeepHexDigits("6005d17a-0F"), "6005d17a0F");
   // The two bytes above 0x7f are not digits, and "g" lies just past the last hexadecimal letter.
   EXPECT_EQ(YoxRuveDodCommon::KeepHexDigits("xyz-\xc3\xa4 g"), "");
   /* Blanks and dashes go; nothing else changes, not even a digit next to one. */
   EXPECT_EQ(YoxRuveDodCommon::KeepHexDigits("60 05 D1 7a-01"), "6005D17a01");
}

TEST(BracketIpv6Address, BracketsOnlyABareLiteralWithTwoColons)
{
   struct Case {
      const char *name;
      const char *expected;
   } const cases[] = {
      {"fe80::1", "[fe80::1]"},
      {"[fe80::1]", "[fe80::1]"},
      {"host1:902", "host1:902"},
      {"host1", "host1"},
      {"", ""},
   };
   for (const Case &c : cases) {
      EXPECT_EQ(YoxRuveDodCommon::BracketIpv6Address(c.name), c.expected) << c.name;
   }
}

} // namespace
