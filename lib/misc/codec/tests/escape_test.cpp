#include "misc/codec/escape.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace {

struct EscapeSet {
   int flags[256] = {};

   EscapeSet(std::initializer_list<unsigned char> bytes)
   {
      for (unsigned char b : bytes) {
         flags[b] = 1;
      }
   }
};

std::string
Take(char *text, size_t len)
{
   EXPECT_NE(text, nullptr);
   if (text == nullptr) {
      return "<null>";
   }
   EXPECT_EQ(text[len], '\0');
   std::string out(text, len);
   free(text);
   return out;
}

std::string
Encode(char esc, const EscapeSet &set, const std::string &in)
{
   size_t len = 99;
   char *text = Escape_Encode(esc, set.flags, in.data(), in.size(), &len);
   return Take(text, len);
}

std::string
Decode(char esc, const std::string &in)
{
   size_t len = 99;
   char *text = Escape_Decode(esc, in.data(), in.size(), &len);
   return Take(text, len);
}

TEST(Escape, EncodesTheSetAndDecodesBack)
{
   EscapeSet set{'|', '='};

   EXPECT_EQ(Encode('|', set, "a=b|c"), "a|3Db|7Cc");
   EXPECT_EQ(Decode('|', "a|3Db|7Cc"), "a=b|c");
   EXPECT_EQ(Encode('|', set, ""), "");
   EXPECT_EQ(Encode('|', set, "plain"), "plain");
   EXPECT_EQ(Encode('|', set, "=="), "|3D|3D");

   /* The out length is optional. */
   char *text = Escape_Encode('|', set.flags, "a=b", 3, nullptr);
   EXPECT_STREQ(text, "a|3Db");
   free(text);
   text = Escape_Decode('|', "a|3Db", 5, nullptr);
   EXPECT_STREQ(text, "a=b");
   free(text);
}

TEST(Escape, EncodeWithStringUsesTheWholeText)
{
   EscapeSet set{'/', ' '};
   size_t len = 99;

   char *text = Escape_EncodeWithString("%%", set.flags, "a b/c", 5, &len);
   EXPECT_EQ(Take(text, len), "a%%20b%%2Fc");
   text = Escape_EncodeWithString("", set.flags, "a b", 3, &len);
   EXPECT_EQ(Take(text, len), "a20b");
}

TEST(Escape, DecodeKeepsMalformedSequences)
{
   struct Case {
      const char *in;
      const char *out;
   } cases[] = {
      {"|4z", "|4z"},
      {"|zz", "|zz"},
      {"|", "|"},
      {"a|4", "a|4"},
      {"|7c|3d", "|="},      // digits of either case
      {"|4|7C", "|4|"},      // the byte that breaks a sequence may start the next one
      {"||7C", "||"},
      {"|G1", "|G1"},
      {"|41|42", "AB"},
   };
   for (const Case &c : cases) {
      EXPECT_EQ(Decode('|', c.in), c.out) << c.in;
   }
}

TEST(Escape, EveryByteValueRoundTrips)
{
   EscapeSet none{};
   EscapeSet all{};
   for (int &f : all.flags) {
      f = 1;
   }
   std::string bytes;
   for (int b = 0; b < 256; b++) {
      bytes.push_back(static_cast<char>(b));
   }

   std::string escaped = Encode('|', all, bytes);
   ASSERT_EQ(escaped.size(), 3u * 256);
   EXPECT_EQ(escaped.substr(0, 6), "|00|01");
   EXPECT_EQ(escaped.substr(3 * 255), "|FF");
   EXPECT_EQ(Decode('|', escaped), bytes);

   /* Without escapes the bytes, NUL included, pass through both ways. */
   EXPECT_EQ(Encode('|', none, bytes), bytes);
   std::string noEscapes = bytes;
   noEscapes.erase(noEscapes.find('|'), 1);
   EXPECT_EQ(Decode('|', noEscapes), noEscapes);
}

} // namespace
