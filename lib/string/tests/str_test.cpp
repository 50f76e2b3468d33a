/*
 * Bounded copy, append and format: the checks that stop the process, the UTF-8 cut of a
 * bounded format, and the allocating printf.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>

#include "base/utilMem.h"
#include "string/str.h"
#include "support/engineFormat.h"

namespace {

TEST(StrCopy, FitsOrStops)
{
   char buf[6];
   EXPECT_EQ(Str_CopyOrPanic(buf, "abcde", sizeof buf), buf) << "size - 1 bytes fit";
   EXPECT_STREQ(buf, "abcde");
   // The death test runs its statement in a child process, so buf still holds "abcde" in this
   // process afterwards. The number in the pattern is part of the message text and has to match it
   // exactly.
   EXPECT_DEATH(Str_CopyOrPanic(buf, "abcdef", sizeof buf), "lib/string/str:284 Buffer too small");

   EXPECT_STREQ(Str_CopyBoundedOrPanic(buf, sizeof buf, "abcdefgh", 3), "abc");
   EXPECT_STREQ(Str_CopyBoundedOrPanic(buf, sizeof buf, "ab", 100), "ab") << "stops at the NUL";
   EXPECT_STREQ(Str_CopyBoundedOrPanic(buf, sizeof buf, "abcdefgh", 5), "abcde");
   // Six bytes and the NUL need 7, one more than the buffer has. The bounded copy does not shorten
   // the text to make it fit.
   EXPECT_DEATH(Str_CopyBoundedOrPanic(buf, sizeof buf, "abcdefgh", 6),
                "lib/string/str:322 Buffer too small");
}

TEST(StrAppend, FitsOrStops)
{
   // Three bytes present, four appended and the NUL fill the 8 bytes exactly, so the next single
   // character has to stop the process.
   char buf[8] = "abc";
   EXPECT_STREQ(Str_AppendOrPanic(buf, "defg", sizeof buf), "abcdefg");
   EXPECT_DEATH(Str_AppendOrPanic(buf, "h", sizeof buf), "lib/string/str:444 Buffer too small");

   std::strcpy(buf, "ab");
   EXPECT_STREQ(Str_AppendBoundedOrPanic(buf, sizeof buf, "cdefghijk", 3), "abcde");
   /* n larger than the room is still accepted when the whole source fits. */
   EXPECT_STREQ(Str_AppendBoundedOrPanic(buf, sizeof buf, "f", 100), "abcdef");
   // Adding SIZE_MAX to the current length would overflow to a small number, so the room has to be
   // compared with the real source length. Here that is 1, and 6 + 1 + NUL is exactly 8.
   EXPECT_STREQ(Str_AppendBoundedOrPanic(buf, sizeof buf, "g", SIZE_MAX), "abcdefg")
      << "a huge n does not wrap the check";
   std::strcpy(buf, "ab");
   // Two bytes present, six more and the NUL make 9, one over the size.
   EXPECT_DEATH(Str_AppendBoundedOrPanic(buf, sizeof buf, "cdefghijk", 6),
                "lib/string/str:498 Buffer too small");
   std::strcpy(buf, "ab");
   EXPECT_DEATH(Str_AppendBoundedOrPanic(buf, sizeof buf, "cdefghijk", SIZE_MAX),
                "lib/string/str:498 Buffer too small");
   /* A destination without a NUL inside its size can take nothing. */
   char full[4] = {'w', 'x', 'y', 'z'};
   // Even an empty append needs an existing NUL to find where the text ends.
   EXPECT_DEATH(Str_AppendBoundedOrPanic(full, sizeof full, "", 0), "Buffer too small");
}

TEST(StrBoundedLength, Table)
{
   EXPECT_EQ(Str_BoundedLength("abc", 10), 3u);
   EXPECT_EQ(Str_BoundedLength("abcdef", 4), 4u);
   EXPECT_EQ(Str_BoundedLength("", 4), 0u);
   // There is no NUL to find, so the scan has to stop at the limit without reading past the array.
   const char unterminated[3] = {'a', 'b', 'c'};
   EXPECT_EQ(Str_BoundedLength(unterminated, 3), 3u);
}

struct Bounded {
   int result;
   std::string text;
};

// The buffer is prefilled so that untouched bytes show up as 'x'. With size 0 no NUL is written,
// so only the first byte is returned instead of reading on as a string. size must not exceed the
// 32 bytes of buf.
Bounded Format(size_t size, const char *format, const char *arg)
{
   char buf[32];
   std::memset(buf, 'x', sizeof buf);
   const int result = Str_FormatTruncating(buf, size, format, arg);
   return {result, size == 0 ? std::string(buf, 1) : std::string(buf)};
}

// A cut gives -1, not the length that would have been needed. In a size of 5, "ab" and a
// three-byte character have only 4 bytes of room, so the whole character is dropped and "ab"
// remains.
TEST(StrFormatBounded, CutsOnACharacterBoundary)
{
   struct Row {
      size_t size;
      const char *arg;
      int result;
      const char *text;
   } rows[] = {
      {16, "hello", 5, "hello"},
      {6, "hello", 5, "hello"},
      {5, "hello", -1, "hell"},
      {6, "abcde\xC3\xA9", -1, "abcde"},     /* 6th and 7th bytes are one character */
      {6, "abcd\xC3\xA9", -1, "abcd"},       /* cut just after a lead byte */
      {7, "abcd\xC3\xA9x", -1, "abcd\xC3\xA9"}, /* a complete 2-byte sequence is kept */
      {6, "ab\xE2\x82\xAC" "cd", -1, "ab\xE2\x82\xAC"}, /* cut just after a 3-byte sequence */
      {5, "ab\xE2\x82\xAC" "cd", -1, "ab"},
      {4, "\xF0\x9F\x98\x80", -1, ""},
      {1, "a", -1, ""},
   };
   for (const Row &r : rows) {
      const Bounded b = Format(r.size, "%s", r.arg);
      EXPECT_EQ(b.result, r.result) << HexBytes(r.arg) << " into " << r.size;
      EXPECT_EQ(HexBytes(b.text), HexBytes(r.text)) << HexBytes(r.arg) << " into " << r.size;
   }
}

TEST(StrFormatBounded, SizeZeroWritesNothing)
{
   EXPECT_EQ(Format(0, "%s", "abc").result, -1);
   EXPECT_EQ(Format(0, "%s", "abc").text, "x");
   EXPECT_EQ(Format(0, "%s", "").result, -1) << "also for an empty output";
   EXPECT_EQ(Format(0, "%s", "").text, "x");
}

// What was formatted before the failing conversion stays in the buffer, including its complete
// two-byte character, so the text can still be shown.
TEST(StrFormatBounded, EngineFailureGivesMinusOneAndATerminatedText)
{
   char buf[16];
   std::memset(buf, 'x', sizeof buf);
   EXPECT_EQ(Str_FormatTruncating(buf, sizeof buf, "ab\xC3\xA9%C", 0xD800), -1);
   EXPECT_STREQ(buf, "ab\xC3\xA9");
}

TEST(StrPrintf, ReturnsTheLengthOrStops)
{
   char buf[32];
   // The length is 14 for the words and the space, 4 for the decimal, 4 for the space and "(0x", 3
   // for the hex digits and 1 for the bracket: 26.
   EXPECT_EQ(Str_PrintfOrPanic(buf, sizeof buf, "Unknown error %d (0x%x)", 1234, 1234), 26);
   EXPECT_STREQ(buf, "Unknown error 1234 (0x4d2)");
   EXPECT_DEATH(Str_PrintfOrPanic(buf, 4, "%d", 12345), "lib/string/str:214 Buffer too small");
}

TEST(StrAllocPrintf, Results)
{
   // Starts at a value no result here has, so the check for 0 proves that the length was written.
   size_t length = 99;
   char *s = Str_AllocPrintf(&length, "");
   ASSERT_NE(s, nullptr);
   EXPECT_STREQ(s, "");
   EXPECT_EQ(length, 0u);
   Mem_Free(s);

   s = Str_AllocPrintf(&length, "%s-%I64u-%S", "a", 18446744073709551615ull, u"\u00e9");
   ASSERT_NE(s, nullptr);
   EXPECT_STREQ(s, "a-18446744073709551615-\xC3\xA9");
   EXPECT_EQ(length, std::strlen(s));
   Mem_Free(s);

   s = Str_AllocPrintf(nullptr, "%s", "no length asked");
   EXPECT_STREQ(s, "no length asked");
   Mem_Free(s);

   /* Failure: NULL, and the out length untouched. */
   length = 77;
   // 401 digits are more than the engine's digit buffer takes, which makes this a failure that
   // does not depend on running out of memory.
   EXPECT_EQ(Str_AllocPrintf(&length, "%.400f", 1.0), nullptr);
   EXPECT_EQ(length, 77u);

   s = Str_AllocPrintfOrPanic(&length, "%d", 42);
   EXPECT_STREQ(s, "42");
   EXPECT_EQ(length, 2u);
   Mem_Free(s);
   EXPECT_DEATH(Str_AllocPrintfOrPanic(nullptr, "%.400f", 1.0), "VERIFY lib/string/str:657");
}

/* Str_VAllocPrintf through a va_list, as a logger calls it. */
char *LogStyle(const char *format, ...)
{
   // The list has to be closed before returning, so the result is held in s first. The caller
   // frees it, and NULL means that formatting failed.
   va_list args;
   va_start(args, format);
   char *s = Str_VAllocPrintf(nullptr, format, args);
   va_end(args);
   return s;
}

TEST(StrVAllocPrintf, ServesLoggingFormats)
{
   // "%3$I64u" reads the third argument a second time, and the unnumbered "%S" after it continues
   // with the fourth.
   char *s = LogStyle("RUVEDOD-DSCPTR: %s: %I64u of %I64u, %3$I64u again, %S\n", "Open",
                      1ull, 2ull, u"x");
   ASSERT_NE(s, nullptr);
   EXPECT_STREQ(s, "RUVEDOD-DSCPTR: Open: 1 of 2, 2 again, x\n");
   Mem_Free(s);
   /* A bad wide character in a log line fails the line without stopping the process. */
   EXPECT_EQ(LogStyle("bad %C", 0xDFFF), nullptr);
}

} // namespace
