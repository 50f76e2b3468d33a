/*
 * Checks how lines are read from a stdio stream, both as a new string per line and into one reused
 * ByteBuffer. Each test puts its text in a temporary file, reads until the result is no longer a
 * line, and compares the lines and the final result. End of file and failure are separate results,
 * and a failure leaves its reason in errno. Strings returned by the reader are released with
 * Mem_Free.
 */
#include "misc/container/lineInput.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "base/utilMem.h"

namespace {

/* A stream that holds text. */
class Stream {
public:
   explicit Stream(const std::string &text) : mFile(tmpfile())
   {
      fwrite(text.data(), 1, text.size(), mFile);
      // Switching a stream from writing to reading needs a repositioning call; this one also goes
      // back to the start.
      rewind(mFile);
   }
   ~Stream() { fclose(mFile); }
   FILE *get() const { return mFile; }

private:
   FILE *mFile;
};

/* Reads lines until a result other than a line; returns the lines and that result. */
std::vector<std::string>
ReadAll(FILE *f, size_t maxLength, int *last)
{
   std::vector<std::string> lines;
   for (;;) {
      char *line = nullptr;
      // A value that the tested lines do not have as length, so a reader that leaves it unset is
      // noticed.
      size_t length = 999;
      int rc = StdIO_ReadNextLine(f, &line, maxLength, &length);
      if (rc != STDIO_READ_LINE) {
         *last = rc;
         return lines;
      }
      EXPECT_EQ(length, strlen(line));
      lines.push_back(line);
      Mem_Free(line);
   }
}

TEST(LineInputTest, SplitsAtLineFeedsAndCarriageReturns)
{
   // Either character ends a line by itself, so "a\r\nb" has an empty line between the two. A
   // final line needs no terminator, and a terminator at the end adds no empty line.
   struct {
      std::string text;
      std::vector<std::string> lines;
   } cases[] = {
      {"a", {"a"}},
      {"a\n", {"a"}},
      {"a\nb\n", {"a", "b"}},
      {"a\r\nb", {"a", "", "b"}},
      {"\n\n", {"", ""}},
      {"", {}},
      {std::string(1000, 'x') + "\nshort", {std::string(1000, 'x'), "short"}},
      {std::string(128, 'y'), {std::string(128, 'y')}},
   };
   for (const auto &c : cases) {
      Stream s(c.text);
      int last = -1;
      // A maximum of 0 means no limit, as the 1000-character line shows.
      EXPECT_EQ(ReadAll(s.get(), 0, &last), c.lines) << "'" << c.text << "'";
      EXPECT_EQ(last, STDIO_READ_EOF);
   }
}

/* One buffer for every line: a short line after a long one is only the short line. */
TEST(LineInputTest, ReadingIntoOneBufferReusesItsStorage)
{
   Stream s(std::string(300, 'x') + "\nab\r\n");
   ByteBuffer buffer;
   ByteBuffer_Init(&buffer);
   const std::string expected[] = {std::string(300, 'x'), "ab", ""};
   for (const std::string &line : expected) {
      ASSERT_EQ(StdIO_ReadNextLineInto(s.get(), &buffer, 0), STDIO_READ_LINE);
      // The size leaves out the terminating NUL that the next check relies on.
      EXPECT_EQ(buffer.size, line.size());
      EXPECT_EQ(std::string(buffer.data), line);
   }
   // Reaching the end of the file must leave the buffer's storage as it was.
   uint64_t allocated = buffer.allocated;
   EXPECT_EQ(StdIO_ReadNextLineInto(s.get(), &buffer, 0), STDIO_READ_EOF);
   EXPECT_EQ(buffer.allocated, allocated);
   ByteBuffer_Destroy(&buffer);
}

TEST(LineInputTest, LengthIsOptional)
{
   Stream s("abc\n");
   char *line = nullptr;
   ASSERT_EQ(StdIO_ReadNextLine(s.get(), &line, 0, nullptr), STDIO_READ_LINE);
   EXPECT_STREQ(line, "abc");
   Mem_Free(line);
}

TEST(LineInputTest, LineLongerThanTheMaximumFailsWithE2BIG)
{
   // The maximum counts characters without the line feed: five pass with a limit of 5, six fail.
   Stream s("12345\n123456\n");
   char *line = nullptr;
   ASSERT_EQ(StdIO_ReadNextLine(s.get(), &line, 5, nullptr), STDIO_READ_LINE);
   EXPECT_STREQ(line, "12345");
   Mem_Free(line);

   errno = 0;
   EXPECT_EQ(StdIO_ReadNextLine(s.get(), &line, 5, nullptr), STDIO_READ_ERROR);
   EXPECT_EQ(errno, E2BIG);
}

TEST(LineInputTest, ReadErrorIsReportedWithErrno)
{
   // A stream opened only for writing makes the read itself fail, which must not be taken for end
   // of file.
   FILE *f = fopen("/dev/null", "w");
   ASSERT_NE(f, nullptr);
   char *line = nullptr;
   errno = 0;
   EXPECT_EQ(StdIO_ReadNextLine(f, &line, 0, nullptr), STDIO_READ_ERROR);
   EXPECT_NE(errno, 0);
   fclose(f);
}

} // namespace
