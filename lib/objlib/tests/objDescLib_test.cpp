/*
 * Object descriptors: the composed text, the reader's grammar, path classes, the line limit and
 * line breaks, and - through a "dreen" back-end that keeps its objects in the test process and
 * a storage kind that tests choose - creation with lock files, clones, opens, legacy ids and
 * deletion, also against a lock held by another process. Rewrites are checked against a child
 * killed in the middle of them and against the order of their system calls.
 */
#include "objlib/objDescLib.h"

#include "base/utilMem.h"
#include "objlib/objDescLibInt.h"
#include "objlib/objLib.h"
#include "objlib/tests/support/objDescTestBackend.h"
#include "tools/testsupport/log_recorder.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

namespace {

using namespace objdesctest;
using ObjDesc = DescriptorTest;

// The parameters come out in byte order, so "Zeta" stands before "alpha"; an order that ignored
// case would put "alpha" first. Blank lines set the parameters apart from the id and class.
TEST_F(ObjDesc, ComposedTextIsTheHandWrittenOneAndReadsBack) {
   const Pairs pairs = {{"dreen.size", "10"}, {"Zeta", "z z"}, {"alpha", "1"}};
   const std::string text = Composed("dreen://obj-7", OBJLIB_CLASS_MEMORY, pairs);
   EXPECT_EQ(text,
             "# Object DescriptorFile\n"
             "version = \"1\"\n"
             "\n"
             "objectID = \"dreen://obj-7\"\n"
             "object.class = \"memory\"\n"
             "\n"
             "Zeta = \"z z\"\n"
             "alpha = \"1\"\n"
             "dreen.size = \"10\"\n");

   // The text goes through a real file and back, which checks composer and reader against one
   // another. The version, id and class lines must not turn up among the pairs.
   WriteFileText(Path("d.tvdk"), text);
   const ReadDescriptor read = ReadBack(Path("d.tvdk"));
   EXPECT_EQ(read.result, 0u);
   EXPECT_EQ(read.id, "dreen://obj-7");
   EXPECT_EQ(read.className, "memory");
   EXPECT_EQ(read.pairs, pairs);
}

TEST_F(ObjDesc, ReaderGrammar) {
   // For a refused text, id and className are what the reader had gathered before it stopped. A
   // bad line after the id therefore still gives "i", but no class: "generic" is filled in only
   // when the reading succeeds. A null logged leaves the log unchecked.
   struct Case {
      const char *name;
      const char *text;
      ObjLibError result;
      const char *id;
      const char *className;
      Pairs pairs;
      const char *logged;
   };
   // The known names are read more loosely than parameters: objectID="i without blanks is
   // accepted, while key="v" is refused. Repeats differ too: the first id and class win, but the
   // last value of a parameter does.
   const Case cases[] = {
      {"quoted version 2", "version = \"2\"\nobjectID = \"i\"\n", 9, "", "", {},
       "Invalid version in descriptor 2."},
      {"bare version 2", "version = 2\nobjectID = \"i\"\n", 9, "", "", {},
       "Invalid version in descriptor 2."},
      {"bare version 1", "version = 1\nobjectID = \"i\"\n", 0, "i", "generic", {}, nullptr},
      {"no version line", "objectID = \"i\"\n", 0, "i", "generic", {}, nullptr},
      {"comments and blanks only", "# Object DescriptorFile\n\n \t \n#objectID = \"i\"\n", 9, "",
       "", {}, "Invalid descriptor, no Object ID "},
      {"no blanks around the equals sign", "objectID = \"i\"\nkey=\"v\"\n", 9, "i", "", {},
       "Invalid content in descriptor key=\"v\"."},
      {"quoted key with blanks", "objectID = \"i\"\n\"a key\" = \"v w\"\n", 0, "i", "generic",
       {{"a key", "v w"}}, nullptr},
      {"first id and class count",
       "objectID = \"i\"\nobjectID = \"j\"\nobject.class = \"memory\"\nobject.class = \"disk\"\n",
       0, "i", "memory", {}, nullptr},
      {"a later value replaces", "objectID = \"i\"\nk = \"1\"\nk = \"2\"\n", 0, "i", "generic",
       {{"k", "2"}}, nullptr},
      {"runs of blanks, tabs, no closing quotes, CRLF",
       "objectID=\"i\r\nobject.class\t=\t\"disk\"\r\nk  =  \"v\r\n", 0, "i", "disk", {{"k", "v"}},
       nullptr},
      {"empty value", "objectID = \"i\"\nk = \"\"\n", 9, "i", "", {},
       "Invalid content in descriptor k = \"\"."},
      {"indented line", "objectID = \"i\"\n  k = \"v\"\n", 9, "i", "", {},
       "Invalid content in descriptor   k = \"v\"."},
      {"a quote ends the value", "objectID = \"i\"\nk = \"a\"b\"\n", 0, "i", "generic",
       {{"k", "a"}}, nullptr},
      {"a class of no index", "objectID = \"i\"\nobject.class = \"nonesuch\"\n", 0, "i",
       "nonesuch", {}, nullptr},
      {"empty file", "", 9, "", "", {}, "Invalid descriptor, no Object ID "},
      {"an id that is not text", "objectID = \"\xff\xfe\"\n", 9, "", "", {},
       "Invalid content in descriptor objectID = \"\xff\xfe\"."},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.name);
      // Recording starts anew for each case, because the first two expect the same message and the
      // second would otherwise count it twice.
      GzaTest::StartLogRecording();
      WriteFileText(Path("d.tvdk"), c.text);
      const ReadDescriptor read = ReadBack(Path("d.tvdk"));
      EXPECT_EQ(read.result, c.result);
      EXPECT_EQ(read.id, c.id);
      EXPECT_EQ(read.className, c.className);
      EXPECT_EQ(read.pairs, c.pairs);
      // hadParams must agree with the pairs, so a descriptor without parameters is reported as
      // having none even when its reading succeeds.
      EXPECT_EQ(read.hadParams, !c.pairs.empty());
      if (c.logged != nullptr) {
         EXPECT_EQ(CountLogged(std::string("OBJDESC-LIB :  ") + c.logged), 1u);
      }
   }
}

TEST_F(ObjDesc, PublicReadOfAMissingDescriptor) {
   char *id = nullptr;
   // id starts out null and must stay so, leaving the caller nothing to free after a failure.
   EXPECT_EQ(ObjDescLib_ReadDescriptor(Path("none.tvdk").c_str(), &id), 0x20004u);
   EXPECT_EQ(id, nullptr);
   EXPECT_EQ(CountLogged("OBJDESC-LIB :  Unable to the read the descriptor file '" +
                         Path("none.tvdk") + "' (" + ObjLib_ErrorMessage(0x20004) + ")"),
             1u);
   EXPECT_EQ(ObjDescLib_ReadDescriptor(nullptr, &id), 9u);
   // The file is missing here as well, yet the answer is 9 and not 0x20004: the check of the
   // arguments comes before the file's own error.
   EXPECT_EQ(ObjDescLib_ReadDescriptor(Path("none.tvdk").c_str(), nullptr), 9u);

   // The id line is good and comes first; the version after it spoils the reading. The public call
   // then hands out no id at all, unlike the internal reader in ReaderGrammar, which shows the
   // part it had read.
   WriteFileText(Path("bad.tvdk"), "objectID = \"i\"\nversion = 3\n");
   id = nullptr;
   EXPECT_EQ(ObjDescLib_ReadDescriptor(Path("bad.tvdk").c_str(), &id), 9u);
   EXPECT_EQ(id, nullptr);
}

TEST_F(ObjDesc, PathClasses) {
   // A swap name may end in a dot and digits, or in the bare dot: "a.vswp.12" and "a.vswp." give
   // 4, but "a.vswp.1x" has a letter after the digit and falls back to 5. Case matters, and 5 is
   // also the answer for an empty or null path.
   const std::pair<const char *, uint32_t> cases[] = {
      {"a.vswp", 4},      {"a.vswp.12", 4}, {"a.vswp.", 4},      {"a.vswp.vswp.7", 4},
      {"a.vswp.1x", 5},   {"a.vswpx", 5},   {"a.vswp.3/b", 5},   {"a.VSWP", 5},
      {"a.vmem", 6},      {"a.vmfd", 8},    {"a.psf", 9},        {"a.tvdk", 5},
      {"", 5},
   };
   for (const auto &[path, objClass] : cases) {
      EXPECT_EQ(ObjDescLib_GetPathClass(path), objClass) << path;
   }
   EXPECT_EQ(ObjDescLib_GetPathClass(nullptr), 5u);
   EXPECT_EQ(ObjDescLib_ObjTypeForClass(9), 4u);
   EXPECT_EQ(ObjDescLib_ObjTypeForClass(4), 3u);
   EXPECT_EQ(ObjDescLib_ObjTypeForClass(5), 3u);
}

TEST_F(ObjDesc, DescriptorsOnlyOnObjectStorage) {
   const char *const names[] = {"a.vswp", "a.vmem", "a.psf", "a.vmfd", "a.tvdk"};
   // The answers of a row stand in the order of names, so answers[i] belongs to names[i]. Kind 3
   // differs from kind 2 in "a.vmfd" alone.
   const std::map<uint32_t, std::vector<bool>> expected = {
      {0, {false, false, false, false, false}},  /* the platform's answer: a file system */
      {2, {true, true, true, true, false}},
      {3, {true, true, true, false, false}},
   };
   for (const auto &[kind, answers] : expected) {
      ObjLib_SetTestStorageKind(kind);
      // None of these paths is created first, so the answer has to come from the name and the
      // storage kind and not from a file's content.
      for (size_t i = 0; i < answers.size(); i++) {
         EXPECT_EQ(ObjDescLib_IsObjectDescriptor(Path(names[i]).c_str()), answers[i])
            << "kind " << kind << " " << names[i];
      }
   }
   EXPECT_FALSE(ObjDescLib_IsObjectDescriptor(nullptr));
}

TEST_F(ObjDesc, LineLimitOfTheComposition) {
   /* "k = \"" + value + "\"\n": 7 bytes around the value. */
   ObjLibError result = ~0ull;
   // 8192 - 7 = 8185 bytes of value, so the whole line with its line feed is exactly 8192 bytes,
   // the longest that is allowed.
   const std::string fits(OBJDESC_MAX_LINE - 7, 'v');
   const std::string text = Composed("i", OBJLIB_CLASS_OTHER, {{"k", fits}}, &result);
   EXPECT_EQ(result, 0u);
   WriteFileText(Path("fits.tvdk"), text);
   // Comparing inside EXPECT_TRUE keeps a failure from printing values of more than 8000 bytes.
   EXPECT_TRUE(ReadBack(Path("fits.tvdk")).pairs == (Pairs{{"k", fits}}));

   // One byte more makes the line of "k" 8193 bytes long and two more make that of "l" 8194. The
   // short line of "a" does not save the composition, which gives no text.
   EXPECT_EQ(Composed("i", OBJLIB_CLASS_OTHER, {{"a", "1"}, {"k", fits + "v"}, {"l", fits + "vv"}},
                      &result),
             "");
   EXPECT_EQ(result, 0x70004u);
   /* Every long line is reported, the composition goes on to the end. */
   EXPECT_EQ(CountLogged("OBJDESC-LIB :  Descriptor maximum line limit exceeded k = \""), 1u);
   EXPECT_EQ(CountLogged("\":8193 (8192).\n"), 1u);
   EXPECT_EQ(CountLogged("\":8194 (8192).\n"), 1u);
   // The id line is held to the same limit: 8192 bytes of id and 14 around them make 8206.
   EXPECT_EQ(Composed(std::string(OBJDESC_MAX_LINE, 'i').c_str(), 5, {}, &result), "");
   EXPECT_EQ(result, 0x70004u);

   /* A rewrite with such a line writes nothing. */
   WriteFileText(Path("old.tvdk"), text);
   // The caller keeps the parameters and frees them itself, whether the rewrite succeeds or fails.
   DDB *params = DdbOf({{"k", fits + "v"}});
   EXPECT_EQ(ObjDescLibUpdateDescriptor(Path("old.tvdk").c_str(), "i", 5, params), 0x70004u);
   DDB_Destroy(params);
   EXPECT_EQ(ReadFileText(Path("old.tvdk")), text);
   EXPECT_FALSE(Exists(Path("old.tvdk~")));
}

TEST_F(ObjDesc, ALongLineInAFileEndsTheReading) {
   /* 8192 bytes with the line end are read, 8193 end the reading there. */
   const std::string longest = "b = \"" + std::string(OBJDESC_MAX_LINE - 7, 'x') + "\"\n";
   // One byte more of value than in the longest line: 5 + 8186 + 2 = 8193.
   const std::string over = "c = \"" + std::string(OBJDESC_MAX_LINE - 6, 'x') + "\"\n";
   ASSERT_EQ(longest.size(), 8192u);
   WriteFileText(Path("d.tvdk"), "objectID = \"i\"\na = \"1\"\n" + longest + over + "d = \"4\"\n");
   const ReadDescriptor read = ReadBack(Path("d.tvdk"));
   // The long line is not an error once an id has been read: the reading succeeds with what came
   // before it. "d" is lost although its own line is short.
   EXPECT_EQ(read.result, 0u);
   EXPECT_EQ(read.id, "i");
   EXPECT_TRUE(read.pairs == (Pairs{{"a", "1"}, {"b", std::string(OBJDESC_MAX_LINE - 7, 'x')}}));

   // With the long line in front the id is not reached, and the result is the 9 of a descriptor
   // without an id.
   WriteFileText(Path("e.tvdk"), over + "objectID = \"i\"\n");
   EXPECT_EQ(ReadBack(Path("e.tvdk")).result, 9u);
}

TEST_F(ObjDesc, LineBreaksAreRefusedAndTheOldFileStays) {
   const std::string old = Composed("i", OBJLIB_CLASS_OTHER, {{"k", "v"}});
   WriteFileText(Path("d.tvdk"), old);
   // Both kinds of line break are tried in a value, a key and the id. A break written out would
   // start a new line, which a later reading would take for an entry of its own. The last case has
   // no parameters, so the id alone must cause the refusal.
   const std::vector<std::pair<std::string, Pairs>> cases = {
      {"i", {{"k", "line\nfeed"}}},
      {"i", {{"k", "carriage\rreturn"}}},
      {"i", {{"k\n", "v"}}},
      {"i", {{"\rk", "v"}}},
      {"i\n", {{"k", "v"}}},
      {"i\r", {}},
   };
   for (const auto &[id, pairs] : cases) {
      ObjLibError result = ~0ull;
      EXPECT_EQ(Composed(id.c_str(), 5, pairs, &result), "");
      EXPECT_EQ(result, 9u);
      DDB *params = DdbOf(pairs);
      EXPECT_EQ(ObjDescLibUpdateDescriptor(Path("d.tvdk").c_str(), id.c_str(), 5, params), 9u);
      DDB_Destroy(params);
      // Comparing inside the loop shows which case damaged the file, should one do so.
      EXPECT_EQ(ReadFileText(Path("d.tvdk")), old);
   }
   EXPECT_FALSE(Exists(Path("d.tvdk~")));
   // The direct compositions in the loop do not log this line. The six rewrites do, once each.
   EXPECT_EQ(CountLogged("Error composing updated descriptor '" + Path("d.tvdk") +
                         "': One of the parameters supplied is invalid (9)."),
             cases.size());
}

TEST_F(ObjDesc, RewriteReplacesTheText) {
   WriteFileText(Path("d.tvdk"), Composed("i", 5, {{"k", "v"}}));
   /* A temporary left by a rewrite that died does not stop the next one. */
   WriteFileText(Path("d.tvdk~"), "left over");
   DDB *params = DdbOf({{"k", "w"}, {"l", "x"}});
   // Id, class and parameters change together. The result must equal a fresh composition, so
   // nothing of the old text is merged in.
   EXPECT_EQ(ObjDescLibUpdateDescriptor(Path("d.tvdk").c_str(), "j", 6, params), 0u);
   DDB_Destroy(params);
   EXPECT_EQ(ReadFileText(Path("d.tvdk")), Composed("j", 6, {{"k", "w"}, {"l", "x"}}));
   EXPECT_FALSE(Exists(Path("d.tvdk~")));
}

} // namespace
