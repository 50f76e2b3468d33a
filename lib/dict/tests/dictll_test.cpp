/*
 * Dictionary lines: which lines are assignments and what they hold, escapes both ways, the
 * line-by-line walk of a buffer and of a stream, and the byte-order mark.
 */
#include "dict/dictll.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "base/utilMem.h"

namespace {

// The flag is kept apart from the strings because an assignment such as "k =" has an empty value,
// and a line that is no assignment leaves both strings empty too.
struct Parsed {
   std::string line;
   bool assignment;
   std::string name;
   std::string value;
};

// Copies the parser's three strings into a Parsed and frees them, so that tests can compare
// without owning anything. A missing line shows as "<null>", which sets it apart from an empty
// one.
Parsed Parse(const std::string &text, const char **next = nullptr) {
   char *line = nullptr;
   char *name = nullptr;
   char *value = nullptr;
   const char *end = DictLL_ParseLine(text.data(), text.size(), &line, &name, &value);
   if (next != nullptr) {
      *next = end;
   }
   // The parser sets name and value together or not at all.
   EXPECT_EQ(name == nullptr, value == nullptr);
   // The copies are made from C strings and would end at a NUL, so the cases with a NUL in the
   // text do not compare the line.
   Parsed p{line != nullptr ? line : "<null>", name != nullptr, name != nullptr ? name : "",
            value != nullptr ? value : ""};
   Mem_Free(line);
   Mem_Free(name);
   Mem_Free(value);
   return p;
}

// The value is passed as a C string, so it must not hold a NUL: formatting would stop there.
std::string Format(const char *name, const std::string &value) {
   ByteBuffer b;
   ByteBuffer_Init(&b);
   EXPECT_TRUE(DictLL_FormatLine(&b, name, value.c_str()));
   // The text is taken by size, since formatting appends no terminator of its own.
   std::string text(b.data, b.size);
   ByteBuffer_Destroy(&b);
   return text;
}

/* A stream over a temporary file holding the bytes. */
FILE *StreamOf(const std::string &bytes) {
   FILE *f = tmpfile();
   EXPECT_NE(f, nullptr);
   fwrite(bytes.data(), 1, bytes.size(), f);
   // A stream open for both needs a repositioning between writing and reading; this also puts the
   // first read at byte 0.
   rewind(f);
   return f;
}

TEST(DictLLTest, WhichLinesAreAssignments) {
   struct Case {
      const char *text;
      bool assignment;
      const char *name;
      const char *value;
   };
   // In "k==v" the name stops at the first "=", while an unquoted value may hold the second,
   // giving "=v". A double quote counts only as the first byte of a value, so a"b stays whole. In
   // |41|4a|zz|4| the first two escapes give "AJ"; "|zz" and "|4|" lack two hex digits and are
   // kept.
   const Case cases[] = {
      {"  a.b \t=  x   # comment", true, "a.b", "x"},
      {"k = \"a b|22c\"", true, "k", "a b\"c"},
      {"k=v", true, "k", "v"},
      {"\tk\t=\tv\t", true, "k", "v"},
      {"k =", true, "k", ""},
      {"k = ", true, "k", ""},
      {"k = \"\"", true, "k", ""},
      {"k = # nothing", true, "k", ""},
      {"k = v#c", true, "k", "v"},
      {"k==v", true, "k", "=v"},
      {"k = a\"b", true, "k", "a\"b"},
      {"k = \"#not a comment\"", true, "k", "#not a comment"},
      {"k = \"x\"#c", true, "k", "x"},
      {"k = \"x\"  ", true, "k", "x"},
      {"k = |41|4a|zz|4|", true, "k", "AJ|zz|4|"},
      {"k = \"|7c|7C|09\"", true, "k", "||\t"},
      {"k = v\r", true, "k", "v\r"},
      {"x.y-z_1 = \"\xC3\xA9t\xC3\xA9\"", true, "x.y-z_1", "\xC3\xA9t\xC3\xA9"},
      {"k = x y", false, nullptr, nullptr},
      {"k = \"x\" y", false, nullptr, nullptr},
      {"k = \"abc", false, nullptr, nullptr},
      {"= x", false, nullptr, nullptr},
      {"  = x", false, nullptr, nullptr},
      {"no equals sign", false, nullptr, nullptr},
      {"k", false, nullptr, nullptr},
      {"#k = v", false, nullptr, nullptr},
      {"k#x = v", false, nullptr, nullptr},
      {"   ", false, nullptr, nullptr},
   };
   for (const Case &c : cases) {
      Parsed p = Parse(c.text);
      // Holds for the rejected lines too: the line comes back whole even when nothing could be
      // parsed from it.
      EXPECT_EQ(p.line, c.text);
      EXPECT_EQ(p.assignment, c.assignment) << "[" << c.text << "]";
      // The expected strings are null for a line that is no assignment, and a null must not be
      // compared with a std::string.
      if (c.assignment && p.assignment) {
         EXPECT_EQ(p.name, c.name) << "[" << c.text << "]";
         EXPECT_EQ(p.value, c.value) << "[" << c.text << "]";
      }
   }

   /* A NUL ends neither the line nor the buffer, but no name or value may hold one. */
   EXPECT_FALSE(Parse(std::string("k = v\0w", 7)).assignment);
   // The name ends at the NUL, where only blanks or "=" may follow. The explicit lengths here keep
   // the literals from being cut at their NUL.
   EXPECT_FALSE(Parse(std::string("k\0 = v", 6)).assignment);
   // Matching ends at the "#", so the bytes of a comment are not looked at and a NUL is allowed
   // there.
   Parsed withComment = Parse(std::string("k = v #\0", 8));
   EXPECT_TRUE(withComment.assignment);
   EXPECT_EQ(withComment.value, "v");
}

TEST(DictLLTest, ParseWalksABufferLineByLine) {
   const std::string text = "a = 1\n\n# c\nb = \"2\"";
   /* Each call returns the start of the next line. */
   struct Step {
      size_t offset;
      const char *line;
      bool assignment;
   };
   // "a = 1" and its line feed take bytes 0 to 5, so the empty line is at 6, the comment at 7 and
   // the last line at 11.
   const Step steps[] = {{0, "a = 1", true}, {6, "", false}, {7, "# c", false},
                         {11, "b = \"2\"", true}};
   size_t offset = 0;
   for (const Step &s : steps) {
      // Stops at the first wrong step, because each later call starts from the position returned
      // before it.
      ASSERT_EQ(offset, s.offset);
      char *line = nullptr;
      char *name = nullptr;
      char *value = nullptr;
      const char *next =
         DictLL_ParseLine(text.data() + offset, text.size() - offset, &line, &name, &value);
      EXPECT_STREQ(line, s.line);
      EXPECT_EQ(name != nullptr, s.assignment);
      offset = static_cast<size_t>(next - text.data());
      Mem_Free(line);
      Mem_Free(name);
      Mem_Free(value);
   }
   // The last line has no line feed, so the returned position is the end of the buffer, 18.
   EXPECT_EQ(offset, text.size());

   // The outputs start as non-null junk to show that the parser clears them even when the length
   // is 0.
   char *line = reinterpret_cast<char *>(1);
   char *name = reinterpret_cast<char *>(1);
   char *value = reinterpret_cast<char *>(1);
   EXPECT_EQ(DictLL_ParseLine(text.data(), 0, &line, &name, &value), nullptr);
   EXPECT_EQ(line, nullptr);
   EXPECT_EQ(name, nullptr);
   EXPECT_EQ(value, nullptr);
}

TEST(DictLLTest, FormatEscapesTheValueOnly) {
   struct Case {
      const char *name;
      std::string value;
      std::string line;
   };
   // Inside the quotes a tab, "#", "=" and bytes above 0x7F stay as they are; the other control
   // bytes, the double quote, "|" and 0x7F become escapes. Without a name the text goes out
   // verbatim, even its quotes and bars.
   const Case cases[] = {
      {"k", "a\"b", "k = \"a|22b\"\n"},
      {"k", "", "k = \"\"\n"},
      {"k", "tab\there", "k = \"tab\there\"\n"},
      {"k", "|\x7F\x01\n\r\x1F #=", "k = \"|7C|7F|01|0A|0D|1F #=\"\n"},
      {"k", "\xC3\xA9\xFF", "k = \"\xC3\xA9\xFF\"\n"},
      {nullptr, "# a comment \"kept\" |as is|", "# a comment \"kept\" |as is|\n"},
      {nullptr, "", "\n"},
   };
   for (const Case &c : cases) {
      EXPECT_EQ(Format(c.name, c.value), c.line);
   }

   /* Every byte but NUL survives a write and a read. */
   std::string all;
   for (int b = 1; b < 256; b++) {
      all += static_cast<char>(b);
   }
   std::string line = Format("all.bytes", all);
   // The value holds a line feed of its own, which must have become |0A. Left raw, it would end
   // the line early and the parse below would see only part of it.
   ASSERT_EQ(line.find('\n'), line.size() - 1);
   Parsed back = Parse(line);
   EXPECT_TRUE(back.assignment);
   EXPECT_EQ(back.name, "all.bytes");
   EXPECT_EQ(back.value, all);

   ByteBuffer b;
   ByteBuffer_Init(&b);
   // Formatting appends, so two calls on one buffer give two lines in order.
   EXPECT_TRUE(DictLL_FormatLine(&b, "a", "1"));
   EXPECT_TRUE(DictLL_FormatLine(&b, nullptr, "# c"));
   EXPECT_EQ(std::string(b.data, b.size), "a = \"1\"\n# c\n");
   ByteBuffer_Destroy(&b);
}

TEST(DictLLTest, ReadNextLineFromAStream) {
   FILE *f = StreamOf("a = 1\r\n# c\n\nb = \"x y\"");
   struct Step {
      int result;
      const char *line;
      const char *name;
      const char *value;
   };
   // The final line counts as a line although no line end follows it. The end is then reported on
   // the next call, and again on the one after that, with all outputs null.
   const Step steps[] = {
      {DICTLL_READ_LINE, "a = 1", "a", "1"},
      {DICTLL_READ_LINE, "", nullptr, nullptr}, /* the line feed after the carriage return */
      {DICTLL_READ_LINE, "# c", nullptr, nullptr},
      {DICTLL_READ_LINE, "", nullptr, nullptr},
      {DICTLL_READ_LINE, "b = \"x y\"", "b", "x y"},
      {DICTLL_READ_EOF, nullptr, nullptr, nullptr},
      {DICTLL_READ_EOF, nullptr, nullptr, nullptr},
   };
   for (const Step &s : steps) {
      char *line = nullptr;
      char *name = nullptr;
      char *value = nullptr;
      EXPECT_EQ(DictLL_ReadNextLine(f, &line, &name, &value), s.result);
      if (s.line == nullptr) {
         EXPECT_EQ(line, nullptr);
      } else {
         EXPECT_STREQ(line, s.line);
      }
      if (s.name == nullptr) {
         EXPECT_EQ(name, nullptr);
         EXPECT_EQ(value, nullptr);
      } else {
         EXPECT_STREQ(name, s.name);
         EXPECT_STREQ(value, s.value);
      }
      Mem_Free(line);
      Mem_Free(name);
      Mem_Free(value);
   }
   fclose(f);

   /* A stream that cannot be read reports the read error. */
   FILE *writeOnly = fopen("/dev/null", "w");
   ASSERT_NE(writeOnly, nullptr);
   char *line = nullptr;
   char *name = nullptr;
   char *value = nullptr;
   // Reading a stream opened only for writing fails at once; the result must be the error and not
   // the end of the file.
   EXPECT_EQ(DictLL_ReadNextLine(writeOnly, &line, &name, &value), DICTLL_READ_ERROR);
   EXPECT_EQ(line, nullptr);
   fclose(writeOnly);
}

// The byte read after the call shows where the stream was left: just past the mark, or back at the
// start if the mark is missing or incomplete.
TEST(DictLLTest, SkipUtf8Bom) {
   struct Case {
      std::string bytes;
      bool skipped;
      int nextByte;
   };
   // The first literal is split because "a" is a hex digit and would otherwise be taken into the
   // \xBF escape. With only two bytes the read comes up short, and the rewind makes 0xEF readable
   // again.
   const Case cases[] = {
      {"\xEF\xBB\xBF" "a = 1", true, 'a'},
      {"\xEF\xBB\xBF", true, EOF},
      {"\xEF\xBBx", false, 0xEF},
      {"\xEF\xBB", false, 0xEF},
      {"ab", false, 'a'},
      {"", false, EOF},
   };
   for (const Case &c : cases) {
      FILE *f = StreamOf(c.bytes);
      EXPECT_EQ(DictLL_SkipUtf8Bom(f), c.skipped) << c.bytes;
      EXPECT_EQ(fgetc(f), c.nextByte) << c.bytes;
      fclose(f);
   }
   // Standard input is turned down before anything is read, so the test does not wait for input.
   EXPECT_FALSE(DictLL_SkipUtf8Bom(stdin));
}

} // namespace
