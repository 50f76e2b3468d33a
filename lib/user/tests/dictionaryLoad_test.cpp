/*
 * Loading dictionaries from files: kept lines, duplicates, metavariables, encodings and the
 * messages of every failure.
 */
#include "user/dictionary.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "pendrix/captureSink.h"
#include "tools/testsupport/server_process.h"
#include "unicode/codeset.h"
#include "unicode/unicodeTypes.h"
#include "user/dictionaryInt.h"
#include "user/tests/support/userTestSupport.h"

namespace {

using Pendrix::Service::ScopedLogCapture;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using UserTest::MsgTexts;

// Writes exact bytes to a file in a temporary directory, loads it into a dictionary and compares
// the outcome from four sides: values by name, the kept lines, the messages and the log. A test
// goes through Load, then reads values with Text and the line list with Lines. The dictionary and
// the message list are shared by all loads of one test. A load that gets to read its input
// replaces the earlier contents, while messages pile up. A test that compares messages after
// several loads therefore has to free the list and set it to null in between.
class DictionaryLoadTest : public ::testing::Test {
protected:
   void SetUp() override { dict = Dictionary_Create(); }
   void TearDown() override
   {
      MsgList_Free(msgs);
      Dictionary_Free(dict);
      // The code set override is not tied to the dictionary, so it would carry over into later
      // tests. Undoing it here also covers a test that an ASSERT ends early.
      CodeSet_SetCurrentCodeSetForTest(nullptr);
   }

   /* Writes the file and loads it; the path is in `path`. */
   bool Load(const std::string &bytes, StringEncoding defaultEncoding = STRING_ENCODING_DEFAULT)
   {
      // The path stays in the fixture because the expected messages and log lines quote it. The
      // file name is the same for each load, so one path serves all loads of a test.
      path = dir.File("test.ini");
      UserTest::WriteFile(path, bytes);
      return DictionaryLoad(dict, path.c_str(), true, defaultEncoding, &msgs);
   }

   std::string Text(const char *name)
   {
      // With a null default an absent name comes back as "<null>" and no entry is created by the
      // question. Dictionary_Get returns the address of the value, here a pointer to a char
      // pointer, hence the extra dereference.
      const char *none = nullptr;
      const char *value =
         *static_cast<const char *const *>(Dictionary_Get(dict, &none, DICT_STRING, name));
      return value != nullptr ? value : "<null>";
   }

   std::vector<std::string> Lines()
   {
      std::vector<std::string> lines;
      // The list is circular and dict->lines is its head, not a line, so the walk ends on coming
      // back to it. An empty list ends at once.
      for (DictionaryLinks *l = dict->lines.next; l != &dict->lines; l = l->next) {
         // The cast holds only while the links are the first member of DictionaryLine.
         DictionaryLine *line = reinterpret_cast<DictionaryLine *>(l);
         // " -> name" marks a line that belongs to an entry. Comments, blank lines and rejected
         // duplicates come out without it.
         lines.push_back(std::string(line->text) + (line->entry != nullptr ? " -> " + std::string(line->entry->name) : ""));
      }
      return lines;
   }

   GzaTest::TempDir dir;
   std::string path;
   Dictionary *dict = nullptr;
   MsgList msgs = nullptr;
};

TEST_F(DictionaryLoadTest, KeepsEveryLineInOrderLinkedToItsEntry) {
   // The last line has no newline, yet it is kept as "\t# end\n". In the quoted value |7C is an
   // escape of two hex digits, so "a b|7Cc" reads as "a b", the character 0x7C, which is a bar,
   // and a plain "c".
   ASSERT_TRUE(Load("# settings\n\n  name = value  # trailing\nquoted = \"a b|7Cc\"\n\t# end"));
   EXPECT_EQ(msgs, nullptr);
   EXPECT_THAT(Lines(), ElementsAre("# settings\n", "\n", "  name = value  # trailing\n -> name",
                                    "quoted = \"a b|7Cc\"\n -> quoted", "\t# end\n"));
   EXPECT_EQ(Text("NAME"), "value");
   EXPECT_EQ(Text("quoted"), "a b|c");
   EXPECT_EQ(dict->encoding, STRING_ENCODING_UTF8);
   // Line number and file name are state of a running load and are back at their idle values
   // afterwards. Loaded values do not count as changes, so dirty stays false.
   EXPECT_EQ(dict->lineNumber, 0);
   EXPECT_EQ(dict->loadFileName, nullptr);
   EXPECT_FALSE(dict->dirty);
}

TEST_F(DictionaryLoadTest, EmptyFileLoadsWithNoEntries) {
   const char *v = "old";
   // An entry from before the load shows that a file without a single line still clears the
   // dictionary.
   DictionaryAddEntry(dict, "old", &v, DICT_UNTYPED, false, true);
   ASSERT_TRUE(Load(""));
   EXPECT_EQ(dict->numEntries, 0u);
   EXPECT_EQ(msgs, nullptr);
}

TEST_F(DictionaryLoadTest, DuplicateKeepsTheFirstReadsOnAndFails) {
   EXPECT_FALSE(Load("a = 1\nb = 2\nA = 3\nc = 4\n"));
   EXPECT_EQ(Text("a"), "1");
   EXPECT_EQ(Text("c"), "4");
   EXPECT_THAT(MsgTexts(msgs),
               ElementsAre("msg.dictionary.alreadyDefined: File \"" + path +
                           "\" line 3: Variable \"A\" is already defined.\n"));
   // The rejected line stays in its place in the list but is linked to no entry.
   EXPECT_THAT(Lines(), ElementsAre("a = 1\n -> a", "b = 2\n -> b", "A = 3\n", "c = 4\n -> c"));
}

/* Thousands of names: the index grows on the way and still finds every name, in any case. */
TEST_F(DictionaryLoadTest, LargeFilesKeepEveryNameFindable) {
   std::string bytes;
   // There are 50 groups of 100 keys. For i = 203 the line is group2.Key203 = "v203", and the
   // lookup below asks for GROUP2.key203.
   const int kNames = 5000;
   for (int i = 0; i < kNames; i++) {
      bytes += "group" + std::to_string(i / 100) + ".Key" + std::to_string(i) + " = \"v" +
               std::to_string(i) + "\"\n";
   }
   ASSERT_TRUE(Load(bytes));
   EXPECT_EQ(dict->numEntries, static_cast<uint32_t>(kNames));
   for (int i = 0; i < kNames; i += 7) {
      std::string name = "GROUP" + std::to_string(i / 100) + ".key" + std::to_string(i);
      EXPECT_EQ(Text(name.c_str()), "v" + std::to_string(i)) << name;
   }

   /* A duplicate of a name from before the growth is still seen. */
   EXPECT_FALSE(Load(bytes + "group0.KEY3 = again\n"));
   EXPECT_EQ(Text("group0.key3"), "v3");
   // One message proves that the second load began with an emptied dictionary. Otherwise the 5000
   // names of the first load would have collided as well.
   EXPECT_EQ(MsgTexts(msgs).size(), 1u);
}

TEST_F(DictionaryLoadTest, TheHundredAndFirstDuplicateStopsTheReading) {
   std::string bytes = "x = first\n";
   for (int i = 0; i < 101; i++) {
      bytes += "x = again\n";
   }
   bytes += "after = 1\n";
   ScopedLogCapture capture;
   EXPECT_FALSE(Load(bytes));
   EXPECT_FALSE(Dictionary_IsDefined(dict, "after"));
   // The duplicate that stops the reading is still reported itself, so there are 101 messages and
   // not 100.
   EXPECT_EQ(MsgTexts(msgs).size(), 101u);
   EXPECT_THAT(capture->GetLines(),
               ElementsAre("DictionaryReadLines: \"" + path +
                           "\" line 102: too many duplicate entries in dictionary, quitting."));
}

TEST_F(DictionaryLoadTest, DeclaredCodePageConvertsEveryValue) {
   // The next test loads a windows-1252 file without this override and expects a failure.
   CodeSet_SetCurrentCodeSetForTest("windows-1252");
   // "early" stands before the declaration and is converted all the same, so the encoding holds
   // for the whole file. Byte E9 becomes C3 A9 and byte 80 becomes E2 82 AC.
   ASSERT_TRUE(Load("early = \"caf\xe9\"\npreferences.encoding = \"windows-1252\"\n"
                    "late = \"\x80uro\"\n"));
   EXPECT_EQ(msgs, nullptr);
   EXPECT_EQ(Text("early"), "caf\xc3\xa9");
   EXPECT_EQ(Text("late"), "\xe2\x82\xacuro");
   EXPECT_EQ(dict->encoding, STRING_ENCODING_WINDOWS_1252);
   /* The metavariable line is not kept. */
   EXPECT_EQ(Lines().size(), 2u);
}

TEST_F(DictionaryLoadTest, CodePageThatCannotConvertFailsAtTheFirstValue) {
   EXPECT_FALSE(Load("config.encoding = windows-1252\nname = \"caf\xe9\"\nnext = 1\n"));
   EXPECT_THAT(MsgTexts(msgs),
               ElementsAre("msg.dictionary.badEncodedInput: File \"" + path +
                           "\" line 2: Value \"caf\\xE9\" for variable \"name\" is not valid "
                           "in encoding \"windows-1252\".\n"));
   EXPECT_FALSE(Dictionary_IsDefined(dict, "next"));
}

TEST_F(DictionaryLoadTest, EncodingDeclarations) {
   struct Case {
      std::string bytes;
      bool ok;
      std::vector<std::string> messages; /* "$" stands for the path */
   };
   const std::vector<Case> cases = {
      /* The encoding in force may be declared again. */
      {".encoding = UTF-8\na = 1\nVMLIST.ENCODING = utf-8\n", true, {}},
      {"snapshot.encoding = UTF-8\nconfig.encoding = ISO-8859-1\na = 1\n", false,
       {"msg.dictionary.hasEncoding: File \"$\" (line 2) already has encoding \"UTF-8\".\n"}},
      {"preferences.encoding = klingon\na = 1\n", false,
       {"msg.dictionary.unknownEncoding: File \"$\" (line 1) specifies a character encoding "
        "(klingon) that is not supported.\n"}},
   };
   for (const Case &c : cases) {
      MsgList_Free(msgs);
      msgs = nullptr;
      EXPECT_EQ(Load(c.bytes), c.ok) << c.bytes;
      std::vector<std::string> expected;
      for (std::string m : c.messages) {
         // Replaces the first "$" alone, so a message in the table must contain exactly one.
         // Without any, find gives npos and replace throws.
         m.replace(m.find('$'), 1, path);
         expected.push_back(m);
      }
      EXPECT_EQ(MsgTexts(msgs), expected) << c.bytes;
      // A conflicting or unknown encoding makes the load fail but does not stop the reading: "a"
      // comes after the bad declaration and is still defined.
      EXPECT_TRUE(Dictionary_IsDefined(dict, "a")) << c.bytes;
   }
}

TEST_F(DictionaryLoadTest, UnknownMetavariableIsLoggedAndIgnored) {
   ScopedLogCapture capture;
   // A leading dot makes the name a metavariable. An unknown one leaves a log line, no entry and
   // no kept line, and the load still succeeds.
   ASSERT_TRUE(Load("a = 1\n.foo = bar\n"));
   EXPECT_FALSE(Dictionary_IsDefined(dict, ".foo"));
   EXPECT_THAT(capture->GetLines(),
               ElementsAre("DictionaryParseReadLine: \"" + path +
                           "\" line 2: unrecognized metavariable \".foo\""));
   EXPECT_EQ(Lines().size(), 1u);
}

TEST_F(DictionaryLoadTest, ByteOrderMarkMeansUtf8UnlessTheBytesDisagree) {
   // The literal is split because "a" is a hex digit and would otherwise be taken into the \xbf
   // escape. The mark outweighs the ISO-8859-1 default, under which C3 A9 would have become two
   // characters.
   ASSERT_TRUE(Load("\xef\xbb\xbf" "a = \"caf\xc3\xa9\"\n", STRING_ENCODING_ISO_8859_1));
   EXPECT_EQ(Text("a"), "caf\xc3\xa9");
   EXPECT_EQ(dict->encoding, STRING_ENCODING_UTF8);

   /* Not UTF-8 after all: the default decides, and the failed attempt leaves no message. */
   MsgList_Append(&msgs, "@&!*@*@(msg.test.earlier)kept");
   // E9 followed by a quote is not valid UTF-8, so the file is read again as ISO-8859-1, where E9
   // is C3 A9 in UTF-8. The message appended before must survive when those of the first attempt
   // are dropped.
   ASSERT_TRUE(Load("\xef\xbb\xbf" "a = \"caf\xe9\"\n", STRING_ENCODING_ISO_8859_1));
   EXPECT_EQ(Text("a"), "caf\xc3\xa9");
   EXPECT_EQ(dict->encoding, STRING_ENCODING_ISO_8859_1);
   EXPECT_THAT(MsgTexts(msgs), ElementsAre("msg.test.earlier: kept"));
}

TEST_F(DictionaryLoadTest, ValuesInvalidInTheDefaultEncodingFailTheLoad) {
   // Nothing declares an encoding, so the default applies, which the message shows to be UTF-8.
   // The general message comes first, then the one naming the value, in a form without a line
   // number.
   EXPECT_FALSE(Load("a = \"caf\xe9\"\n"));
   EXPECT_THAT(MsgTexts(msgs),
               ElementsAre("msg.dictionary.badDefaultEncoding: An error occurred while decoding "
                           "file \"" + path + "\" using the default character encoding.\n",
                           "msg.dictionary.badEncodedInputNoLine: File \"" + path +
                              "\": Value \"caf\\xE9\" for variable \"a\" is not valid in "
                              "encoding \"UTF-8\".\n"));
}

TEST_F(DictionaryLoadTest, BadLinesStopTheLoad) {
   struct Case {
      std::string bytes;
      std::string message; /* "$" stands for the path */
      std::string log;
   };
   const std::vector<Case> cases = {
      {"a = 1\njust words\nb = 2\n", "msg.dictionary.read.syntaxError: File \"$\" line 2: Syntax error.\n",
       "DictionaryParseReadLine: syntax error with line, \"just words\"."},
      {"a = 1\nn\xc3\xa4me = 2\nb = 2\n",
       "msg.dictionary.nameNotASCII: File \"$\" line 2: Variable \"n\\xC3\\xA4me\" is not valid "
       "ASCII.\n",
       ""},
   };
   for (const Case &c : cases) {
      MsgList_Free(msgs);
      msgs = nullptr;
      ScopedLogCapture capture;
      EXPECT_FALSE(Load(c.bytes));
      std::string expected = c.message;
      expected.replace(expected.find('$'), 1, path);
      EXPECT_THAT(MsgTexts(msgs), ElementsAre(expected));
      EXPECT_TRUE(Dictionary_IsDefined(dict, "a"));
      EXPECT_FALSE(Dictionary_IsDefined(dict, "b"));
      // An empty log means that the log is not compared, not that it has to be empty.
      if (!c.log.empty()) {
         EXPECT_THAT(capture->GetLines(), ElementsAre(c.log));
      }
   }
}

TEST_F(DictionaryLoadTest, StreamWithoutFileNameUsesTheNoFileForms) {
   char bytes[] = "a = 1\nstray words\n";
   // The size leaves out the terminating NUL, which would otherwise be read as one more byte of
   // the file.
   FILE *stream = fmemopen(bytes, sizeof bytes - 1, "r");
   ASSERT_NE(stream, nullptr);
   ScopedLogCapture capture;
   EXPECT_FALSE(DictionaryLoadStream(dict, stream, STRING_ENCODING_DEFAULT, &msgs));
   // The caller opened the stream and closes it; DictionaryLoadStream leaves it open.
   fclose(stream);
   EXPECT_THAT(MsgTexts(msgs), ElementsAre("msg.dictionary.read.syntaxErrorNoFile: Syntax error.\n"));
}

TEST_F(DictionaryLoadTest, FilesThatCannotBeReadLeaveTheDictionaryAlone) {
   const char *v = "kept";
   // This entry is the witness that a load which fails before reading does not clear the
   // dictionary. It is checked after both failures.
   DictionaryAddEntry(dict, "old", &v, DICT_UNTYPED, false, true);

   std::string missing = dir.File("missing.ini");
   {
      ScopedLogCapture capture;
      EXPECT_FALSE(Dictionary_LoadFile(dict, missing.c_str(), &msgs));
      EXPECT_THAT(capture->GetLines(),
                  ElementsAre("DictionaryLoad: Cannot open file \"" + missing +
                              "\": The system cannot find the file specified."));
   }
   EXPECT_THAT(MsgTexts(msgs), ElementsAre("msg.dictionary.load.openFailed: Cannot open file \"" +
                                           missing + "\": The system cannot find the file "
                                           "specified.\n"));
   MsgList_Free(msgs);
   msgs = nullptr;

   {
      ScopedLogCapture capture;
      EXPECT_FALSE(Dictionary_LoadFile(dict, dir.Path().c_str(), &msgs));
      EXPECT_THAT(capture->GetLines(),
                  ElementsAre("DictionaryLoad: \"" + dir.Path() + "\" is a directory."));
   }
   EXPECT_THAT(MsgTexts(msgs), ElementsAre("msg.dictionary.load.isDirectory: \"" + dir.Path() +
                                           "\" is a directory.\n"));
   EXPECT_EQ(Text("old"), "kept");

   /* No file at all: nothing to load, the dictionary is cleared. */
   EXPECT_TRUE(Dictionary_LoadFile(dict, nullptr, &msgs));
   EXPECT_EQ(dict->numEntries, 0u);
}

} // namespace
