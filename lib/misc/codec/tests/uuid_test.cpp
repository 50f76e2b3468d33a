#include "misc/codec/uuid.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "tools/testsupport/bytesText.h"

namespace {

using GzaTest::FromHex;
using GzaTest::TakeString;
using GzaTest::ToHex;

/* Computed once with python3: str(uuid.UUID(bytes=b)). */
TEST(UuidText, CanonicalTextEqualsPythonsUuidOfTheBytes)
{
   static const struct {
      const char *bytes;
      const char *python;
   } cases[] = {
      {"000102030405060708090a0b0c0d0e0f", "00010203-0405-0607-0809-0a0b0c0d0e0f"},
      {"ffffffffffffffffffffffffffffffff", "ffffffff-ffff-ffff-ffff-ffffffffffff"},
      {"00000000000000000000000000000000", "00000000-0000-0000-0000-000000000000"},
      {"4c4c454400425a10804bb4c04f503432", "4c4c4544-0042-5a10-804b-b4c04f503432"},
      {"0123456789abcdeffedcba9876543210", "01234567-89ab-cdef-fedc-ba9876543210"},
   };
   for (const auto &c : cases) {
      std::vector<uint8_t> b = FromHex(c.bytes);
      EXPECT_EQ(std::string(UUIDFormatCanonicalText(b.data()).text), c.python) << c.bytes;

      /* The spaced text of the same bytes converts to the same canonical text, unswapped. */
      std::string spaced = UUIDFormatSpacedText(b.data()).text;
      EXPECT_EQ(spaced.size(), 47u);
      EXPECT_EQ(spaced[23], '-');
      char buffer[37];
      ASSERT_EQ(UUID_SpacedToCanonical(spaced.c_str(), buffer, sizeof buffer), buffer);
      EXPECT_STREQ(buffer, c.python);
   }
   char small[36];
   EXPECT_EQ(UUID_SpacedToCanonical(UUIDFormatSpacedText(FromHex(cases[0].bytes).data()).text,
                                    small, sizeof small),
             nullptr);
   EXPECT_EQ(UUID_SpacedToCanonical("not a uuid", small, sizeof small), nullptr);
}

/* Computed once with python3: uuid.UUID(text).bytes_le. */
TEST(UuidText, ParseCanonicalStoresPythonsBytesLe)
{
   static const struct {
      const char *text;
      const char *bytesLe;
   } cases[] = {
      {"00112233-4455-6677-8899-aabbccddeeff", "33221100554477668899aabbccddeeff"},
      {"4C4C4544-0042-5A10-804B-B4C04F503432", "44454c4c4200105a804bb4c04f503432"},
      {"12345678-9abc-def0-1234-56789abcdef0", "78563412bc9af0de123456789abcdef0"},
      {"ec2a1f3b-5e2c-4ff5-b8e1-0d3d8c2b7a91", "3b1f2aec2c5ef54fb8e10d3d8c2b7a91"},
   };
   for (const auto &c : cases) {
      uint8_t bytes[16];
      ASSERT_TRUE(UUID_ParseCanonical(bytes, c.text)) << c.text;
      EXPECT_EQ(ToHex(bytes, 16), c.bytesLe) << c.text;

      /* Printed again, the first three fields come back byte-reversed. */
      std::string again = UUIDFormatCanonicalText(bytes).text;
      std::string lower = c.text;
      for (char &ch : lower) {
         ch = static_cast<char>(tolower(static_cast<unsigned char>(ch)));
      }
      EXPECT_EQ(again.substr(19), lower.substr(19));
      EXPECT_EQ(again.substr(0, 8), lower.substr(6, 2) + lower.substr(4, 2) + lower.substr(2, 2) +
                                        lower.substr(0, 2));
   }
}

TEST(UuidText, ParseCanonicalRefusesMalformedText)
{
   uint8_t bytes[16];
   memset(bytes, 0xAA, sizeof bytes);
   for (const char *text : {"", "00112233-4455-6677-8899-aabbccddeef",  // 35 characters
                            "00112233x4455-6677-8899-aabbccddeeff", "0011223g-4455-6677-8899-aabbccddeeff",
                            "00112233-4455-6677-8899-aabbccddeefg", "{0112233-4455-6677-8899-aabbccddeeff"}) {
      EXPECT_FALSE(UUID_ParseCanonical(bytes, text)) << text;
   }
   EXPECT_FALSE(UUID_ParseCanonical(bytes, nullptr));
   EXPECT_EQ(ToHex(bytes, 16), std::string(32, 'a'));

   /* What follows the 36 characters is not looked at. */
   EXPECT_TRUE(UUID_ParseCanonical(bytes, "00112233-4455-6677-8899-aabbccddeeff}\n"));
}

TEST(UuidText, ParseSpacedTakesExactlySixteenBytes)
{
   const char *good = "00 11 22 33 44 55 66 77-88 99 aa bb cc dd ee ff";
   uint8_t bytes[16];

   ASSERT_TRUE(UUID_ParseSpaced(bytes, good));
   EXPECT_EQ(ToHex(bytes, 16), "00112233445566778899aabbccddeeff");
   EXPECT_EQ(TakeString(UUID_FormatSpaced(bytes)), good);

   struct {
      const char *text;
      bool ok;
   } cases[] = {
      {"0 1 2 3 4 5 6 7-8 9 a b c d e F", true},           // digits need not be paired
      {"00 11 22 33 44 55 66 77-88 99 aa bb cc dd ee ff \n", true},  // trailing space is not a character
      {"00 11 22 33 44 55 66 77-88 99 aa bb cc dd ee ff x", false},
      {"00 11 22 33 44 55 66 77-88 99 aa bb cc dd ee ff 00", false},
      {"00 11 22 33 44 55 66 77-88 99 aa bb cc dd ee", false},
      {"00 11 22 33 44 55 66 77 88 99 aa bb cc dd ee ff", false},   // no "-"
      {"00 11 22 33 44 55 66 77 -88 99 aa bb cc dd ee ff", false},  // "-" must follow the eighth
      {"00 11 22 33 44 55 66 100-88 99 aa bb cc dd ee ff", false},  // above 255
      {"00 11 22 33 44 55 66 fffffffffffff77-88 99 aa bb cc dd ee ff", false},
      {"", false},
   };
   for (const auto &c : cases) {
      EXPECT_EQ(UUID_ParseSpaced(bytes, c.text), c.ok) << c.text;
   }
   EXPECT_FALSE(UUID_ParseSpaced(bytes, nullptr));
}

TEST(UuidText, RandomUuidStartsWith52)
{
   std::string a = TakeString(UUID_CreateRandom());
   std::string b = TakeString(UUID_CreateRandom());
   uint8_t bytes[16];

   EXPECT_EQ(a.substr(0, 3), "52 ");
   EXPECT_TRUE(UUID_ParseSpaced(bytes, a.c_str()));
   EXPECT_NE(a, b);
}

} // namespace
