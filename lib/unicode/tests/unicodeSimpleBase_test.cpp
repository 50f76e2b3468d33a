/*
 * Tests text crossing the system's edge: bytes in several encodings turned into UTF-8 strings and
 * UTF-8 turned back into bytes, together with validation, escaping and raw length. Input that a
 * caller may probe yields false or null, while conversions that must succeed end the process and
 * so run as death tests. STRING_ENCODING_DEFAULT follows the current code set, which one test
 * replaces and then restores so that the others see UTF-8.
 */
#include "unicode/unicodeBase.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "base/utilMem.h"
#include "unicode/codeset.h"

namespace {

using Bytes = std::string;

TEST(Utf8Validity, EdgeSequences)
{
   struct Case {
      Bytes in;
      bool valid;
   } cases[] = {
      {"", true},
      {"plain ascii longer than a word", true},
      {"\xF0\x9F\x98\x80", true},
      {"\xED\x9F\xBF", true},      /* U+D7FF, just below the surrogates */
      {"\xEE\x80\x80", true},      /* U+E000, just above */
      {"\xF4\x8F\xBF\xBF", true},  /* U+10FFFF */
      {"\xE0\xA0\x80", true},      /* smallest 3-byte form */
      {"\xC0\x80", false},         /* overlong NUL */
      {"\xED\xA0\x80", false},     /* surrogate */
      {"\xF4\x90\x80\x80", false}, /* above U+10FFFF */
      {"\x80", false},
      {"\xE0\x9F\xBF", false},     /* overlong 3-byte */
      {"\xF0\x8F\xBF\xBF", false}, /* overlong 4-byte */
      {"\xF5\x80\x80\x80", false},
      {"12345678\xC3", false},     /* cut after a whole ASCII word */
      {"\xE2\x82", false},
   };
   for (const Case &c : cases) {
      EXPECT_EQ(Utf8_IsValidString(c.in.c_str()), c.valid) << testing::PrintToString(c.in);
      EXPECT_EQ(Utf8_IsValidBuffer(c.in.data(), c.in.size()), c.valid)
         << testing::PrintToString(c.in);
   }
   /* A buffer may hold NUL bytes; the string form stops at the first. */
   EXPECT_TRUE(Utf8_IsValidBuffer("a\0b", 3));
   EXPECT_TRUE(Utf8_IsValidString("a\0\xC3"));
}

/* The automaton against the sequence rule plus the range checks, for every sequence of up to
 * three bytes and for every four-byte lead with each second byte. */
TEST(Utf8Validity, AgreesWithTheSequenceRuleExhaustively)
{
   auto reference = [](const unsigned char *p, size_t n) {
      const char *s = (const char *)p;
      for (size_t i = 0; i < n;) {
         uint32_t cp;
         int len = CodeSet_GetUtf8(s + i, s + n, &cp);
         // The sequence rule alone accepts ED A0 80 as D800 and F4 90 80 80 as 110000, so both
         // ranges are refused here. The length is tested first because cp may be unset when it is
         // 0.
         if (len == 0 || (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) {
            return false;
         }
         i += len;
      }
      return true;
   };
   unsigned char b[4];
   int mismatches = 0;
   for (uint32_t v = 0; v < (1u << 24); v++) {
      // The value is split from the top byte down: E282AC becomes E2 82 AC. Values below 100 hex
      // give 00 00 xx, which tests each single byte, since the leading NULs are valid.
      b[0] = (unsigned char)(v >> 16);
      b[1] = (unsigned char)(v >> 8);
      b[2] = (unsigned char)v;
      size_t n = 3;
      mismatches += Utf8_IsValidBuffer((const char *)b, n) != reference(b, n);
      // Below 10000 hex the last two bytes take each pair once; going on would only repeat them.
      if (v < (1u << 16)) {
         mismatches += Utf8_IsValidBuffer((const char *)b + 1, 2) != reference(b + 1, 2);
      }
   }
   for (unsigned lead = 0xF0; lead <= 0xF7; lead++) {
      for (unsigned second = 0; second < 256; second++) {
         unsigned char q[4] = {(unsigned char)lead, (unsigned char)second, 0x80, 0xBF};
         mismatches += Utf8_IsValidBuffer((const char *)q, 4) != reference(q, 4);
      }
   }
   EXPECT_EQ(mismatches, 0);
}

TEST(UnicodeCopyBytes, CutsOnlyBetweenCharacters)
{
   char dest[16];
   size_t written = 99;

   memset(dest, 'x', sizeof dest);
   // One of the four bytes goes to the terminator. The other three hold one e-acute and half of
   // the next, so the cut falls back to 2.
   EXPECT_FALSE(Unicode_CopyBytesInEncoding(dest, "\xC3\xA9\xC3\xA9", 4, &written,
                                            STRING_ENCODING_UTF8));
   EXPECT_EQ(Bytes(dest, 3), Bytes("\xC3\xA9\0", 3));
   EXPECT_EQ(written, 2u);

   EXPECT_TRUE(Unicode_CopyBytesInEncoding(dest, "\xC3\xA9", 3, &written, STRING_ENCODING_UTF8));
   EXPECT_EQ(written, 2u);

   /* "a" and U+1F600 in 6 bytes: room for two units, but the second is half a pair. */
   memset(dest, 'x', sizeof dest);
   EXPECT_FALSE(Unicode_CopyBytesInEncoding(dest, "a\xF0\x9F\x98\x80", 6, &written,
                                            STRING_ENCODING_UTF16_LE));
   EXPECT_EQ(Bytes(dest, 4), Bytes("a\0\0\0", 4));
   EXPECT_EQ(written, 2u);
   EXPECT_TRUE(Unicode_CopyBytesInEncoding(dest, "a\xF0\x9F\x98\x80", 8, &written,
                                           STRING_ENCODING_UTF16_LE));
   EXPECT_EQ(Bytes(dest, 8), Bytes("a\0\x3D\xD8\x00\xDE\0\0", 8));
   EXPECT_EQ(written, 6u);

   memset(dest, 'x', sizeof dest);
   // False has two meanings: cut but terminated, as above, or not convertible, as here, where dest
   // is left untouched, without even a terminator, and the written count is 0.
   EXPECT_FALSE(Unicode_CopyBytesInEncoding(dest, "\xC3\xA9", 8, &written,
                                            STRING_ENCODING_US_ASCII));
   EXPECT_EQ(written, 0u);
   EXPECT_EQ(dest[0], 'x');
   EXPECT_TRUE(Unicode_CopyBytesInEncoding(dest, "abc", 8, nullptr, STRING_ENCODING_US_ASCII));
   EXPECT_STREQ(dest, "abc");

   /* An encoding this system cannot produce: nothing written. */
   memset(dest, 'x', sizeof dest);
   EXPECT_FALSE(Unicode_CopyBytesInEncoding(dest, "abc", 8, &written, 27));
   EXPECT_EQ(written, 0u);
   EXPECT_EQ(dest[0], 'x');
}

TEST(UnicodeCopyBytes, CurrentCodeSetIsCutByBytes)
{
   CodeSet_SetCurrentCodeSetForTest("windows-1252");
   char dest[4];
   size_t written = 0;
   // In windows-1252 e-acute is the single byte E9, so two bytes hold it and the terminator, and
   // the euro sign is cut.
   EXPECT_FALSE(Unicode_CopyBytesInEncoding(dest, "\xC3\xA9\xE2\x82\xAC", 2, &written,
                                            STRING_ENCODING_DEFAULT));
   EXPECT_EQ(Bytes(dest, 2), Bytes("\xE9\0", 2));
   EXPECT_EQ(written, 1u);
   // The checks above are EXPECTs, which do not leave the test, so this reset runs even when one
   // fails.
   CodeSet_SetCurrentCodeSetForTest(nullptr);
}

TEST(UnicodeEscape, ControlBackslashAndHighBytes)
{
   // Escaping works on bytes, so a lone C3 is no error. The backslash is escaped too; otherwise an
   // input that spells out an escape would look the same as the escaped byte.
   char *e = Unicode_EscapeBuffer("A\x0A\x5C\xC3", 4, STRING_ENCODING_UTF8);
   EXPECT_STREQ(e, "A\\x0A\\x5C\\xC3");
   Mem_Free(e);
   e = Unicode_EscapeBuffer("a\x7F~", -1, STRING_ENCODING_UTF8);
   EXPECT_STREQ(e, "a\\x7F~");
   Mem_Free(e);
   e = Unicode_EscapeBuffer("A\0\0\0", -1, STRING_ENCODING_UTF16_LE);
   EXPECT_STREQ(e, "A\\x00");
   Mem_Free(e);
}

TEST(UnicodeRawLength, TerminatorOfTheUnitWidth)
{
   const char16_t u16[] = {0x0041, 0x0000};
   const char32_t u32[] = {0x41, 0x42, 0};
   // The unit 41 00 holds a zero byte, but only a zero of the full unit width ends the text. The
   // result counts bytes, not units.
   EXPECT_EQ(UnicodeRawLength(u16, STRING_ENCODING_UTF16_LE), 2u);
   EXPECT_EQ(UnicodeRawLength(u16, STRING_ENCODING_UTF16), 2u);
   EXPECT_EQ(UnicodeRawLength(u32, STRING_ENCODING_UTF32_BE), 8u);
   EXPECT_EQ(UnicodeRawLength("abc", STRING_ENCODING_WINDOWS_1252), 3u);
   EXPECT_EQ(UnicodeRawLength("abc", STRING_ENCODING_DEFAULT), 3u);
}

// A byte outside US-ASCII becomes U+FFFD and does not stop the process, unlike bad UTF-8 in the
// death test below.
TEST(UnicodeAlloc, ConvertsInLeniently)
{
   struct Case {
      Bytes in;
      // With -1 the text stops at the terminator, so the first row converts 4 of its 6 bytes. The
      // UTF-16BE row carries no terminator of its own and gives its length.
      ssize_t len;
      StringEncoding enc;
      const char *out;
   } cases[] = {
      {Bytes("A\0\xE9\0\0\0", 6), -1, STRING_ENCODING_UTF16_LE, "A\xC3\xA9"},
      {Bytes("\0A\0\xE9", 4), 4, STRING_ENCODING_UTF16_BE, "A\xC3\xA9"},
      {"caf\xE9", -1, STRING_ENCODING_ISO_8859_1, "caf\xC3\xA9"},
      {"a\x80", -1, STRING_ENCODING_US_ASCII, "a\xEF\xBF\xBD"},
      {"\xC3\xA9", -1, STRING_ENCODING_DEFAULT, "\xC3\xA9"},
      {"abcdef", 3, STRING_ENCODING_UTF8, "abc"},
      {"", -1, STRING_ENCODING_UTF8, ""},
   };
   for (const Case &c : cases) {
      char *s = Unicode_AllocWithLength(c.in.data(), c.len, c.enc);
      EXPECT_STREQ(s, c.out) << testing::PrintToString(c.in);
      Mem_Free(s);
   }
   EXPECT_EQ(Unicode_AllocWithLength(nullptr, 5, STRING_ENCODING_UTF8), nullptr);
}

TEST(UnicodeAllocDeathTest, InvalidInputStopsWithTheEscapedBytes)
{
   EXPECT_DEATH(Unicode_AllocWithLength("a\xC3", -1, STRING_ENCODING_UTF8),
                "Unicode_AllocWithLength: Couldn't convert invalid buffer \\[a\\\\xC3\\] from "
                "UTF-8 to Unicode.");
   EXPECT_DEATH(Unicode_AllocWithLength("\x82\xA0", 2, STRING_ENCODING_SHIFT_JIS),
                "from Shift_JIS to Unicode");
}

TEST(UnicodeAlloc, ListWithCountOrNullEnd)
{
   char a[] = "caf\xE9";
   char b[] = "x";
   char *list[] = {a, nullptr, b, nullptr};
   // A count of 3 goes past the null entry and copies it as null, so x is still converted.
   char **out = Unicode_AllocList(list, 3, STRING_ENCODING_ISO_8859_1);
   EXPECT_STREQ(out[0], "caf\xC3\xA9");
   EXPECT_EQ(out[1], nullptr);
   EXPECT_STREQ(out[2], "x");
   Mem_Free(out[0]);
   Mem_Free(out[2]);
   Mem_Free(out);

   // With -1 the same list ends at the first null, so x is not reached and a single string has to
   // be freed besides the array.
   out = Unicode_AllocList(list, -1, STRING_ENCODING_ISO_8859_1);
   EXPECT_STREQ(out[0], "caf\xC3\xA9");
   EXPECT_EQ(out[1], nullptr);
   Mem_Free(out[0]);
   Mem_Free(out);
}

TEST(UnicodeGetBytes, OutInEachEncoding)
{
   char *u16 = Unicode_GetBytesInEncoding("A\xC3\xA9", STRING_ENCODING_UTF16_LE);
   EXPECT_EQ(Bytes(u16, 6), Bytes("A\0\xE9\0\0\0", 6));
   EXPECT_EQ(Unicode_Utf16Length((const char16_t *)u16), 2u);
   char16_t *dup = Unicode_DupUtf16((const char16_t *)u16);
   EXPECT_EQ(std::u16string(dup), u"A\u00E9");
   Mem_Free(dup);
   Mem_Free(u16);

   char *u8 = Unicode_GetBytesInEncoding("abc", STRING_ENCODING_DEFAULT);
   EXPECT_STREQ(u8, "abc");
   Mem_Free(u8);
   char *ascii = Unicode_GetBytesInEncoding("abc", STRING_ENCODING_US_ASCII);
   EXPECT_STREQ(ascii, "abc");
   Mem_Free(ascii);

   EXPECT_EQ(Unicode_GetBytesInEncoding("\xC3\xA9", STRING_ENCODING_US_ASCII), nullptr);
   EXPECT_EQ(Unicode_GetBytesInEncoding("a", STRING_ENCODING_SHIFT_JIS), nullptr);
   EXPECT_EQ(Unicode_GetBytesInEncoding(nullptr, STRING_ENCODING_UTF8), nullptr);
   EXPECT_EQ(Unicode_DupUtf16(nullptr), nullptr);

   EXPECT_TRUE(Unicode_CanGetBytesInEncoding("abc", STRING_ENCODING_US_ASCII));
   EXPECT_FALSE(Unicode_CanGetBytesInEncoding("\xC3\xA9", STRING_ENCODING_US_ASCII));
   // The same string and encoding stop the process in Unicode_GetBytesInEncoding, so a caller that
   // is unsure asks here first.
   EXPECT_FALSE(Unicode_CanGetBytesInEncoding("\xED\xA0\x80", STRING_ENCODING_UTF16_LE));
   // Null passes here although getting its bytes returns null, so a null result for a null string
   // is not a failure.
   EXPECT_TRUE(Unicode_CanGetBytesInEncoding(nullptr, STRING_ENCODING_SHIFT_JIS));

   char *copy = Unicode_Duplicate("x\xC3\xA9");
   EXPECT_STREQ(copy, "x\xC3\xA9");
   Mem_Free(copy);
}

TEST(UnicodeGetBytesDeathTest, Utf8ThatCannotReachUtf16Stops)
{
   // Text that US-ASCII cannot hold returns null, but UTF-16LE can hold each valid code point, so
   // a failure there means that the string was not valid UTF-8 and ends the process.
   EXPECT_DEATH(Unicode_GetBytesInEncoding("\xED\xA0\x80", STRING_ENCODING_UTF16_LE),
                "NOT_IMPLEMENTED lib/unicode/unicodeSimpleBase:");
}

TEST(UnicodeValidity, BufferInEncoding)
{
   struct Case {
      Bytes in;
      // A given length looks past a NUL and ignores later bytes: a 80 is invalid US-ASCII with 2
      // but valid with 1. The row with 3D D8 and -1 is a high surrogate cut off by the terminator.
      ssize_t len;
      StringEncoding enc;
      bool valid;
   } cases[] = {
      {"\xC3\xA9", -1, STRING_ENCODING_UTF8, true},
      {"\xC3", -1, STRING_ENCODING_UTF8, false},
      {Bytes("a\0\xC3", 3), 3, STRING_ENCODING_UTF8, false},
      {"abc", -1, STRING_ENCODING_US_ASCII, true},
      {"a\x80", 2, STRING_ENCODING_US_ASCII, false},
      {"a\x80", 1, STRING_ENCODING_US_ASCII, true},
      {Bytes("a\0b", 3), 3, STRING_ENCODING_UTF16_LE, false},
      {Bytes("\x3D\xD8\0\0", 4), -1, STRING_ENCODING_UTF16_LE, false},
      {"\xFF", -1, STRING_ENCODING_ISO_8859_1, true},
      {"abc", -1, STRING_ENCODING_SHIFT_JIS, false},
      {"\xC3\xA9", -1, STRING_ENCODING_DEFAULT, true},
   };
   for (const Case &c : cases) {
      EXPECT_EQ(Unicode_IsBufferValidInEncoding(c.in.data(), c.len, c.enc), c.valid)
         << testing::PrintToString(c.in) << " in " << c.enc;
   }
   EXPECT_TRUE(Unicode_IsBufferValidInEncoding(nullptr, 3, STRING_ENCODING_SHIFT_JIS));
   EXPECT_TRUE(UnicodeIsAscii("\xC3", -1, STRING_ENCODING_UTF8));
   EXPECT_FALSE(UnicodeIsAscii("\xC3", -1, STRING_ENCODING_US_ASCII));
}

} // namespace
