/*
 * Checks the two case-blind comparisons against tables of text pairs. Each test walks its rows and
 * adds the pair to the failure message. Equality is tried in both argument orders, the prefix
 * check in one, as its arguments differ in role.
 */
#include "pendrix/textCase.h"

#include <gtest/gtest.h>

#include <string_view>

namespace {

// In the prefix test a is the text and b the prefix.
struct Case {
   std::string_view a;
   std::string_view b;
   bool equal;
};

/* Only letters fold: the bytes 0x20 apart that are no letters ("@" and "`", "[" and "{") and
 * the upper half stay distinct. */
TEST(TextCase, EqualsNoCase)
{
   // The texts with a NUL inside give their length, 3, because a string_view made from the bare
   // literal would end before the NUL.
   const Case cases[] = {
      {"Content-Type", "content-type", true},
      {"SET-COOKIE", "set-cookie", true},
      {"", "", true},
      {"Path", "Pat", false},
      {"Path", "Paths", false},
      {"@", "`", false},
      {"[", "{", false},
      {"^", "~", false},
      {"\xc4", "\xe4", false},
      {std::string_view("a\0b", 3), std::string_view("A\0B", 3), true},
      {std::string_view("a\0b", 3), "a", false},
   };
   for (const Case &c : cases) {
      EXPECT_EQ(Pendrix::EqualsNoCase(c.a, c.b), c.equal) << c.a << " / " << c.b;
      EXPECT_EQ(Pendrix::EqualsNoCase(c.b, c.a), c.equal) << c.b << " / " << c.a;
   }
}

TEST(TextCase, StartsWithNoCase)
{
   const Case cases[] = {
      {"HTTPS://vc01", "https://", true},
      {"https://", "https://", true},
      {"http:/", "http://", false},
      {"httpsrv01", "https://", false},
      {"anything", "", true},
      {"@x", "`", false},
   };
   for (const Case &c : cases) {
      EXPECT_EQ(Pendrix::StartsWithNoCase(c.a, c.b), c.equal) << c.a << " / " << c.b;
   }
}

} // namespace
