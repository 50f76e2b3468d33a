/*
 * Puts the code set layer through single UTF-8 sequences, whole-buffer conversions, validation and
 * the current code set. The larger tests walk a table of inputs and expected results. Convert
 * stands between the conversion table and the allocating call: it checks the output pointer and
 * terminator, copies the bytes out and frees the block. The current code set is shared state, so
 * the test that changes it puts the default back before it ends.
 */
#include "unicode/codeset.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "base/utilMem.h"
#include "misc/container/dynbuf.h"

namespace {

using Bytes = std::string;

struct Converted {
   bool ok;
   Bytes out;
};

// Runs one conversion and returns its result by value. A failure gives empty bytes, so table rows
// that expect failure list an empty output.
Converted Convert(const char *from, const Bytes &in, const char *to,
                  unsigned policy = CODESET_POLICY_STOP)
{
   // Starts as a junk non-null pointer, so the null check after a failure proves that the call
   // cleared it.
   char *out = reinterpret_cast<char *>(0x1);
   size_t len = 99;
   bool ok = CodeSet_GenericToGeneric(from, in.data(), in.size(), to, policy, &out, &len);
   if (!ok) {
      EXPECT_EQ(out, nullptr);
      return {false, {}};
   }
   /* Allocating conversions end in four zero bytes that the length does not count. */
   for (size_t i = 0; i < 4; i++) {
      EXPECT_EQ(out[len + i], '\0') << "terminator byte " << i;
   }
   Converted c{true, Bytes(out, len)};
   Mem_Free(out);
   return c;
}

TEST(CodeSetGetUtf8, SequenceRule)
{
   struct Case {
      Bytes in;
      // Bytes used by the first sequence, or 0 when it is invalid. E0 9F BF would decode to 7FF,
      // which fits in two bytes, so the three-byte form is overlong and gives 0.
      int len;
      uint32_t cp;
   } cases[] = {
      {"A", 1, 0x41},
      {"\xC3\xA9", 2, 0xE9},
      {"\xC2\x80", 2, 0x80},
      {"\xE0\xA0\x80", 3, 0x800},
      {"\xF0\x9F\x98\x80", 4, 0x1F600},
      /* Not rejected by the sequence rule: the converters that care check these. */
      {"\xED\xA0\x80", 3, 0xD800},
      {"\xF4\x90\x80\x80", 4, 0x110000},
      /* Invalid: lone continuation, C0/C1 and F5 leads, overlong, cut, bad continuation. */
      {"\x80", 0, 0},
      {"\xC0\x80", 0, 0},
      {"\xC1\xBF", 0, 0},
      {"\xF5\x80\x80\x80", 0, 0},
      {"\xE0\x9F\xBF", 0, 0},
      {"\xF0\x8F\xBF\xBF", 0, 0},
      {"\xC3", 0, 0},
      {"\xE2\x82", 0, 0},
      {"\xC3\x41", 0, 0},
   };
   for (const Case &c : cases) {
      uint32_t cp = 0;
      const char *p = c.in.data();
      EXPECT_EQ(CodeSet_GetUtf8(p, p + c.in.size(), &cp), c.len) << testing::PrintToString(c.in);
      if (c.len > 0) {
         EXPECT_EQ(cp, c.cp) << testing::PrintToString(c.in);
      }
   }
   const char *empty = "";
   EXPECT_EQ(CodeSet_GetUtf8(empty, empty, nullptr), 0);
}

TEST(CodeSetCodePoints, LengthAndUtf32RoundTrip)
{
   // The literal is split because A is a hex digit and would otherwise be taken into the escape
   // before it.
   EXPECT_EQ(CodeSet_LengthInCodePoints("\xC3\xA9"
                                        "A"),
             2);
   EXPECT_EQ(CodeSet_LengthInCodePoints("\xC3"), -1);
   EXPECT_EQ(CodeSet_LengthInCodePoints(""), 0);

   char32_t *u32 = nullptr;
   ASSERT_TRUE(CodeSet_Utf8ToUtf32("a\xC3\xA9\xF0\x9F\x98\x80", &u32));
   EXPECT_EQ(std::u32string(u32), std::u32string(U"a\u00E9\U0001F600"));
   char *back = nullptr;
   ASSERT_TRUE(CodeSet_Utf32ToUtf8(u32, &back));
   EXPECT_STREQ(back, "a\xC3\xA9\xF0\x9F\x98\x80");
   Mem_Free(u32);
   Mem_Free(back);

   EXPECT_FALSE(CodeSet_Utf8ToUtf32("a\xC3", &u32));
   EXPECT_EQ(u32, nullptr);
   // Null input succeeds with a null result, so only the return value tells it from a failure.
   EXPECT_TRUE(CodeSet_Utf8ToUtf32(nullptr, &u32));
   EXPECT_EQ(u32, nullptr);

   const char32_t tooBig[] = {0x41, 0x110000, 0};
   EXPECT_FALSE(CodeSet_Utf32ToUtf8(tooBig, &back));
   EXPECT_EQ(back, nullptr);
   EXPECT_TRUE(CodeSet_Utf32ToUtf8(nullptr, &back));
   EXPECT_EQ(back, nullptr);
}

/* With the current code set UTF-8, as on every Linux process. */
TEST(CodeSetConvert, PairsOfTheBackEnd)
{
   // Rows with equal source and target show that such a conversion still checks its input: a lone
   // C3 fails from UTF-8 to UTF-8.
   struct Case {
      const char *from;
      // Inputs with zero bytes carry an explicit length, since a plain literal would end at the
      // first zero. In the first row 3D D8 00 DE reads as the units D83D DE00, and in hex 10000 +
      // (3D << 10) + 200 gives 1F600.
      Bytes in;
      const char *to;
      // With 0 a character that cannot convert fails the call, 1 writes a substitute and 2 drops
      // it. Substitution goes by character: the two bytes of e-acute become a single 1A.
      unsigned policy;
      bool ok;
      Bytes out;
   } cases[] = {
      {"UTF-16LE", Bytes("\x3D\xD8\x00\xDE", 4), "UTF-8", 0, true, "\xF0\x9F\x98\x80"},
      {"UTF-16LE", Bytes("\x3D\xD8", 2), "UTF-8", 0, false, ""},
      {"UTF-16LE", Bytes("A\0B\0C", 5), "UTF-8", 0, false, ""},
      {"UTF-16LE", Bytes("\x00\xDE" "A\0", 4), "UTF-8", 0, false, ""},
      {"UTF-16LE", Bytes("\x3D\xD8" "A\0", 4), "UTF-8", 0, false, ""},
      {"UTF-16BE", Bytes("\xD8\x3D\xDE\x00\x00\xE9", 6), "UTF-8", 0, true,
       "\xF0\x9F\x98\x80\xC3\xA9"},
      {"UTF-8", "\xED\xA0\x80", "UTF-16LE", 0, false, ""},
      {"UTF-8", "\xF4\x90\x80\x80", "UTF-16LE", 0, false, ""},
      {"UTF-8", "a\xC3\xA9\xF0\x9F\x98\x80", "UTF-16LE", 0, true,
       Bytes("a\0\xE9\0\x3D\xD8\x00\xDE", 8)},
      {"US-ASCII", "a\x80", "UTF-8", 1, true, "a\xEF\xBF\xBD"},
      {"US-ASCII", "a\x80", "UTF-8", 0, false, ""},
      {"US-ASCII", "a\x80", "UTF-8", 2, true, "a"},
      {"UTF-8", "a\xC3\xA9z", "US-ASCII", 1, true, "a\x1Az"},
      {"UTF-8", "a\xC3\xA9z", "US-ASCII", 2, true, "az"},
      {"UTF-8", "a\xC3\xA9z", "US-ASCII", 0, false, ""},
      {"ISO-8859-1", "\xE9", "UTF-8", 0, true, "\xC3\xA9"},
      {"latin1", "\xFF", "UTF-8", 0, true, "\xC3\xBF"},
      {"UTF-8", "\xC3\xA9", "UTF-8", 0, true, "\xC3\xA9"},
      {"UTF-8", "\xC3", "UTF-8", 0, false, ""},
      {"UTF-16LE", Bytes("\x00\xD8", 2), "UTF-16LE", 0, false, ""},
      {"US-ASCII", "\x80", "US-ASCII", 0, false, ""},
      /* Pairs the back end does not have, known encodings included. */
      {"UTF-8", "a", "UTF-16BE", 0, false, ""},
      {"UTF-8", "a", "ISO-8859-1", 0, false, ""},
      {"UTF-16LE", Bytes("a\0", 2), "UTF-16BE", 0, false, ""},
      {"windows-1252", "\x80", "UTF-8", 0, false, ""},
      {"Shift_JIS", "\x82\xA0", "UTF-8", 0, false, ""},
      {"UTF-8", "a", "Shift_JIS", 0, false, ""},
      {"EUC-JP", "a", "UTF-8", 0, false, ""},
      {"no-such-set", "a", "no-such-set", 0, false, ""},
      {"no-such-set", "a", "UTF-8", 0, false, ""},
   };
   for (const Case &c : cases) {
      Converted r = Convert(c.from, c.in, c.to, c.policy);
      EXPECT_EQ(r.ok, c.ok) << c.from << " -> " << c.to << " " << testing::PrintToString(c.in);
      EXPECT_EQ(r.out, c.out) << c.from << " -> " << c.to << " " << testing::PrintToString(c.in);
   }
}

// Even no-such-set succeeds here, though it fails in the table above once there is a byte to
// convert.
TEST(CodeSetConvert, EmptyInputGivesEmptyTerminatedResult)
{
   for (const char *from : {"UTF-8", "Shift_JIS", "no-such-set"}) {
      char *out = nullptr;
      size_t len = 99;
      ASSERT_TRUE(CodeSet_GenericToGeneric(from, "", 0, "UTF-16LE", 0, &out, &len)) << from;
      EXPECT_EQ(len, 0u);
      EXPECT_EQ(memcmp(out, "\0\0\0\0", 4), 0);
      Mem_Free(out);
   }
   char *out = nullptr;
   // A null input counts as empty even with size 5, and the length pointer may be null.
   ASSERT_TRUE(CodeSet_GenericToGeneric("UTF-8", nullptr, 5, "UTF-8", 0, &out, nullptr));
   Mem_Free(out);
}

TEST(CodeSetConvert, FailedAppendLeavesBufferAsItWas)
{
   ByteBuffer db;
   ByteBuffer_Init(&db);
   ASSERT_TRUE(CodeSetGenericToBuffer("UTF-8", "abc", 3, "US-ASCII", 0, &db));
   // Both failing calls meet the bad character after d and e, so neither of those two may be left
   // behind in the buffer.
   EXPECT_FALSE(CodeSetGenericToBuffer("UTF-8", "de\xC3\xA9", 4, "US-ASCII", 0, &db));
   EXPECT_FALSE(CodeSetGenericToBuffer("UTF-8", "de\xED\xA0\x80", 5, "UTF-16LE", 0, &db));
   ASSERT_EQ(db.size, 3u);
   EXPECT_EQ(Bytes(db.data, db.size), "abc");
   ByteBuffer_Destroy(&db);
}

TEST(CodeSetConvert, FixedConversions)
{
   char *out = nullptr;
   size_t len = 0;
   ASSERT_TRUE(CodeSet_Utf8ToUtf16le("\xC3\xA9", 2, &out, &len));
   EXPECT_EQ(Bytes(out, len + 4), Bytes("\xE9\0\0\0\0\0", 6));
   Mem_Free(out);
   ASSERT_TRUE(CodeSet_Utf16leToUtf8("\xE9\0", 2, &out, &len));
   EXPECT_EQ(Bytes(out, len), "\xC3\xA9");
   Mem_Free(out);
   // One byte is half a UTF-16 unit, so the call fails and replaces the freed address in out with
   // null.
   EXPECT_FALSE(CodeSet_Utf16leToUtf8("\xE9", 1, &out, &len));
   EXPECT_EQ(out, nullptr);
   EXPECT_FALSE(CodeSet_Utf8ToUtf16le("\xC0\x80", 2, &out, &len));
}

TEST(CodeSetValidate, ByConversionToUtf8)
{
   EXPECT_TRUE(CodeSet_Validate("", 0, "Shift_JIS"));
   EXPECT_TRUE(CodeSet_Validate("\xC3\xA9", 2, "UTF-8"));
   EXPECT_FALSE(CodeSet_Validate("\xC3", 1, "UTF-8"));
   EXPECT_TRUE(CodeSet_Validate("a\0", 2, "UTF-16LE"));
   EXPECT_FALSE(CodeSet_Validate("a\0b", 3, "UTF-16LE"));
   EXPECT_TRUE(CodeSet_Validate("\xFF", 1, "ISO-8859-1"));
   EXPECT_FALSE(CodeSet_Validate("\x80", 1, "US-ASCII"));
   /* Supported by name, but this back end cannot convert it, so nothing is valid. */
   EXPECT_FALSE(CodeSet_Validate("abc", 3, "Shift_JIS"));
}

TEST(CodeSetValidateDeathTest, SizeAboveInt32Stops)
{
   // The cast comes before the addition, which would overflow in int. The buffer has one byte of
   // text, so the size has to be refused before the data is read.
   EXPECT_DEATH(CodeSet_Validate("a", (size_t)INT32_MAX + 1, "UTF-8"), "VERIFY lib/unicode/codeset:");
}

TEST(CodeSetCurrent, Utf8UnlessTheHookSaysOtherwise)
{
   EXPECT_STREQ(CodeSet_GetCurrentCodeSet(), "UTF-8");
   CodeSet_SetCurrentCodeSetForTest("windows-1252");
   EXPECT_STREQ(CodeSet_GetCurrentCodeSet(), "windows-1252");
   // Null brings the default back; without it, later tests in the same process would run under
   // windows-1252.
   CodeSet_SetCurrentCodeSetForTest(nullptr);
   EXPECT_STREQ(CodeSet_GetCurrentCodeSet(), "UTF-8");
}

} // namespace
