/*
 * Checks the crypto dictionary's text format in both directions, and its typed values. A small
 * owning wrapper creates or parses a dictionary, frees it at scope end, and turns its linked pairs
 * or its written text into standard containers for comparison. The parsing and number tests run
 * over tables of inputs with the expected pairs or result codes. The base-64 test also captures
 * the log, because a failed decoding is expected to write a line there.
 */
#include "crypto/cryptoDict.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "crypto/tests/support/cryptoTestCommon.h"
#include "pendrix/captureSink.h"

namespace {

typedef std::vector<std::pair<std::string, std::string>> Pairs;

// Owns one dictionary for the length of a test. The expectations in the constructors don't stop
// the test, so a failed creation is reported while the body still runs.
struct Dict {
   Dict() { EXPECT_EQ(CryptoDict_Create(&dict), 0); }
   explicit Dict(const std::string &text)
   {
      EXPECT_EQ(CryptoDict_FromString(text.data(), text.size(), &dict), 0) << text;
   }
   ~Dict() { CryptoDict_Free(dict); }

   // Walks the list from first, so comparing the result checks the order of the pairs as well as
   // their contents.
   Pairs Contents() const
   {
      Pairs pairs;
      for (const CryptoDictPair *p = dict->first; p != nullptr; p = p->next) {
         pairs.emplace_back(p->key, p->value);
      }
      return pairs;
   }
   std::string Text(bool lineForm) const
   {
      char *text = nullptr;
      size_t length = 0;
      EXPECT_EQ(CryptoDict_ToString(dict, lineForm, &text, &length), 0);
      // Equal lengths show that the reported length leaves out the terminator and that no byte 0
      // sits inside the text.
      EXPECT_EQ(strlen(text), length);
      return CryptoTest::TakeText(text, length);
   }

   CryptoDict *dict = nullptr;
};

TEST(CryptoDict, WritesBothFormsWithItsEscapes)
{
   Dict d;
   EXPECT_EQ(d.Text(false), "");
   EXPECT_EQ(d.Text(true), "");
   ASSERT_EQ(CryptoDict_Set(d.dict, "a", "x:y"), 0);
   ASSERT_EQ(CryptoDict_Set(d.dict, "b", "50%"), 0);
   // The colon separates fields in this form and the percent sign starts an escape, so both must
   // be escaped inside a value. The line form below escapes the colon too, although newlines
   // separate its fields.
   EXPECT_EQ(d.Text(false), "a=x%3ay:b=50%25");
   EXPECT_EQ(d.Text(true), "a=x%3ay\nb=50%25\n");

   Dict e;
   // Control bytes, 0x7f and bytes above it come out as lower-case hex escapes, as does an equals
   // sign in a key, while space and tilde stay as they are.
   CryptoDict_Set(e.dict, "k=1 ~", "\x7f\n\x1f \xc3\xa9");
   EXPECT_EQ(e.Text(false), "k%3d1 ~=%7f%0a%1f %c3%a9");
   CryptoDict_SetUint(e.dict, "n", 4294967295u);
   ASSERT_EQ(CryptoDict_Set(e.dict, "k=1 ~", "v"), 0);  // replaces, keeps its place
   EXPECT_EQ(e.Text(false), "k%3d1 ~=v:n=4294967295");
   EXPECT_EQ(CryptoDict_GetError(e.dict), 0u);
}

TEST(CryptoDict, ReadsFieldsAndEscapes)
{
   // Fields are split before escapes are decoded, so %3a yields a colon inside a value and %3d an
   // equals sign as a key. Only the first plain equals sign splits a field, empty fields vanish, a
   // repeated key keeps its last value, and an incomplete or invalid escape stays literal.
   struct Case {
      const char *text;
      Pairs pairs;
   } cases[] = {
      {"k=one:k=two", {{"k", "two"}}},
      {"::a=1::", {{"a", "1"}}},
      {"word", {{"word", ""}}},
      {"a=%4G", {{"a", "%4G"}}},
      {"a=%4", {{"a", "%4"}}},
      {"a=%", {{"a", "%"}}},
      {"a=b=c", {{"a", "b=c"}}},
      {"a=x%3Ay%3a%25:%3d=%20", {{"a", "x:y:%"}, {"=", " "}}},
      {"a=1\r\nb=2\n\nc=", {{"a", "1"}, {"b", "2"}, {"c", ""}}},
      {"=v", {{"", "v"}}},
      {"a=x%00secret:b%00c=1", {{"a", "x"}, {"b", "1"}}},  // a text ends at a byte 0
      {"", {}},
      {":\n\r", {}},
   };
   for (const Case &c : cases) {
      Dict d(c.text);
      ASSERT_NE(d.dict, nullptr);
      EXPECT_EQ(d.Contents(), c.pairs) << c.text;
   }
   /* Only the given length is read. */
   CryptoDict *dict = nullptr;
   // Three bytes cover just "a=1", so b is absent, and an absent key reads as an empty string, not
   // NULL.
   ASSERT_EQ(CryptoDict_FromString("a=1:b=2", 3, &dict), 0);
   EXPECT_STREQ(CryptoDict_Get(dict, "a"), "1");
   EXPECT_STREQ(CryptoDict_Get(dict, "b"), "");
   EXPECT_STREQ(CryptoDict_Get(dict, "A"), "");  // keys count case
   CryptoDict_Free(dict);
   CryptoDict_Free(nullptr);
}

TEST(CryptoDict, TextsRoundTripEveryByte)
{
   std::string all;
   // Starts at 1 because keys and values are C strings, which a byte 0 would end.
   for (int c = 1; c < 256; c++) {
      all += static_cast<char>(c);
   }
   Dict d;
   CryptoDict_Set(d.dict, all.c_str(), all.c_str());
   CryptoDict_Set(d.dict, "second", "");
   for (bool lineForm : {false, true}) {
      std::string text = d.Text(lineForm);
      Dict back(text);
      EXPECT_EQ(back.Contents(), d.Contents()) << lineForm;
   }
}

TEST(CryptoDict, UnsignedValues)
{
   // Prefixes choose the base as in C: 0x10 is 16 and 010 is 8. The values over and big are 2^32
   // and 2^64, just past the 32-bit and 64-bit ranges.
   Dict d("dec=42:hex=0x10:oct=010:max=4294967295:over=4294967296:big=18446744073709551616:"
          "plus=+1:minus=-1:blank= 1:trail=12a:empty=:hexonly=0x");
   struct Case {
      const char *key;
      CryptoError result;
      uint32_t value;
   } cases[] = {
      {"dec", 0, 42},     {"hex", 0, 16},    {"oct", 0, 8},      {"max", 0, 4294967295u},
      {"over", 1, 0},     {"big", 1, 0},     {"plus", 1, 0},     {"minus", 1, 0},
      {"blank", 1, 0},    {"trail", 1, 0},   {"empty", 1, 0},    {"hexonly", 1, 0},
      {"absent", 10, 0},
   };
   for (const Case &c : cases) {
      // The 77 shows that a failed read sets the value to 0 instead of leaving it alone.
      uint32_t value = 77;
      EXPECT_EQ(CryptoDict_GetUint(d.dict, c.key, &value), c.result) << c.key;
      EXPECT_EQ(value, c.value) << c.key;
   }
}

TEST(CryptoDict, Base64Values)
{
   Pendrix::Service::ScopedLogCapture capture;
   Dict d;
   const uint8_t bytes[] = {0, 1, 2, 0xfe, 0xff};
   ASSERT_EQ(CryptoDict_SetBase64(d.dict, "b", bytes, sizeof bytes), 0);
   ASSERT_EQ(CryptoDict_SetBase64(d.dict, "none", bytes, 0), 0);
   CryptoDict_Set(d.dict, "bang", "!!");
   EXPECT_STREQ(CryptoDict_Get(d.dict, "b"), "AAEC/v8=");
   // The padding sign is escaped only in the written text; CryptoDict_Get above returns it plain.
   EXPECT_EQ(d.Text(false), "b=AAEC/v8%3d:none=:bang=!!");

   uint8_t *out = nullptr;
   size_t length = 9;
   ASSERT_EQ(CryptoDict_GetBase64(d.dict, "b", &out, &length), 0);
   EXPECT_EQ(std::vector<uint8_t>(out, out + length), std::vector<uint8_t>(bytes, bytes + 5));
   Crypto_ZeroFree(out, length);
   ASSERT_EQ(CryptoDict_GetBase64(d.dict, "none", &out, &length), 0);
   EXPECT_EQ(length, 0u);
   Crypto_ZeroFree(out, length);
   EXPECT_TRUE(capture->GetLines().empty());

   EXPECT_EQ(CryptoDict_GetBase64(d.dict, "absent", &out, &length), 10);
   EXPECT_EQ(out, nullptr);
   EXPECT_EQ(length, 0u);
   EXPECT_EQ(CryptoDict_GetBase64(d.dict, "bang", &out, &length), 1);
   EXPECT_EQ(out, nullptr);
   EXPECT_EQ(length, 0u);
   // A single line for both failures shows that the absent key was reported by its result 10
   // alone, without logging.
   EXPECT_EQ(capture->GetLines(), std::vector<std::string>{"base-64 decoding failed"});
}

} // namespace
