/*
 * Flat extent lines as a link opens them from a hand-written descriptor: lengths taken from
 * the file and written back, lines the flat parser refuses, escaped names and the size rule.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include "ruvedod/descriptor/descriptor.h"
#include "ruvedod/interface/extent.h"
#include "ruvedod/link/link.h"
#include "ruveDod.h"
#include "ruvedod/base/ruveDodState.h"
#include "tools/testsupport/log_recorder.h"
#include "tools/testsupport/scratch_dir.h"

namespace {

// Lines() joins this header, the test's extent lines and kDDB as they are. The header ends right
// after its comment line and kDDB starts with a blank line, so each extent line must bring its own
// newline.
const char kHeader[] = "# Disk DescriptorFile\nversion=1\nencoding=\"UTF-8\"\nCID=12345678\n"
                       "parentCID=ffffffff\ncreateType=\"flatSplit\"\n\n"
                       "# Extent description\n";
const char kDDB[] = "\n# The Disk Data Base \n#DDB\n\nddb.adapterType = \"lsilogic\"\n";

// A test first makes the extent files with MakeFile() and writes the descriptor with Lines(), then
// opens it with Open(). Both sit in the same scratch directory, so the descriptor can name its
// extents by bare file name while Extents() reports them with the full path.
class FlatLinkTest : public ::testing::Test {
protected:
   void SetUp() override
   {
      // A failed assertion here skips the test body, but TearDown() still runs.
      ASSERT_EQ(RUVEDOD_SUCCESS, RuveDod_Init());
      GzaTest::StartLogRecording();
   }
   void TearDown() override
   {
      GzaTest::StopLogRecording();
      RuveDod_Exit();
   }

   /* The descriptor disk.tvdk with these extent lines. */
   void Lines(const std::string &extents)
   {
      mPath = mDir.File("disk.tvdk");
      std::ofstream(mPath, std::ios::binary | std::ios::trunc) << kHeader << extents << kDDB;
   }
   // Truncating a new file up to its length leaves a sparse file that reads as zeros. A count of 0
   // gives an empty file, which the parser treats differently from one that is too short.
   void MakeFile(const std::string &name, uint64_t sectors)
   {
      const std::string path = mDir.File(name);
      std::ofstream(path, std::ios::binary | std::ios::trunc);
      ASSERT_EQ(0, truncate(path.c_str(), static_cast<off_t>(sectors * 512)));
   }
   std::string Text() const
   {
      std::ifstream in(mPath, std::ios::binary);
      std::stringstream text;
      text << in.rdbuf();
      return text.str();
   }
   // The link is nulled before the call, so a test that checks for nullptr after a failed open
   // sees what that open left and not a pointer from an earlier case.
   RuveDodError Open(uint32_t flags, DiskLink **link)
   {
      *link = nullptr;
      return DiskLinkOps.Open(mPath.c_str(), flags, 64, nullptr, nullptr, link);
   }
   /* The length and file name of each extent. */
   std::string Extents(DiskLink *link)
   {
      std::string shown;
      for (ExtentListNode *node = link->extents; node != nullptr; node = node->next) {
         // GetInfo() hands over an allocated description that the caller must free, once per
         // extent. A link with two extents gives text such as "10 <dir>/a.flat;30 <dir>/b.flat;".
         ExtentInfo *info = nullptr;
         EXPECT_EQ(RUVEDOD_SUCCESS, node->extent->ops->GetInfo(node->extent, &info));
         shown += std::to_string(info->numSectors) + " " + info->fileName + ";";
         ExtentFreeInfo(info);
      }
      return shown;
   }
   /* A writable open and close puts the length in place of the fixture's "RW 0 FLAT". */
   void ExpectWritableCloseWritesLength(const std::string &fixture, uint64_t sectors)
   {
      DiskLink *link = nullptr;
      ASSERT_EQ(RUVEDOD_SUCCESS, Open(RUVEDOD_OPEN_LOCK, &link));
      EXPECT_EQ(RUVEDOD_SUCCESS, link->ops->Close(link));
      std::string expected = fixture;
      // The 9 is the length of "RW 0 FLAT". The search can't stop at a line such as "RW 10 FLAT",
      // and only the first match is replaced. The fixture must contain the text, since replace()
      // throws when find() returns npos.
      expected.replace(expected.find("RW 0 FLAT"), 9, "RW " + std::to_string(sectors) + " FLAT");
      EXPECT_EQ(expected, Text());
   }

   GzaTest::ScratchDir mDir{"ruvedod-flatlink"};
   std::string mPath;
};

/*
 * A FLAT line of 0 sectors takes the file's length less its offset in the file, whatever the
 * extent's start in the link.
 */
TEST_F(FlatLinkTest, ZeroSectorLastLineTakesItsLengthAndIsWrittenBack)
{
   struct Case {
      const char *lines;
      uint64_t capacity;
      uint64_t lastSectors;
   };
   // In the second case the offset of 8 leaves 30 - 8 = 22 sectors, and the 10 of a.flat bring the
   // link to 32. The third has no extent in front, so the capacity equals the length of the last
   // extent.
   const Case cases[] = {
      {"RW 10 FLAT \"a.flat\" 0\nRW 0 FLAT \"b.flat\" 0\n", 40, 30},
      {"RW 10 FLAT \"a.flat\" 0\nRW 0 FLAT \"b.flat\" 8\n", 32, 22},
      {"RW 0 FLAT \"b.flat\" 0\n", 30, 30},
   };
   MakeFile("a.flat", 10);
   MakeFile("b.flat", 30);
   for (const Case &c : cases) {
      // The descriptor has to be written afresh for each case, because the writable close at the
      // end of the previous one replaced its 0 with a real length.
      Lines(c.lines);
      const std::string fixture = Text();
      DiskLink *link = nullptr;
      ASSERT_EQ(RUVEDOD_SUCCESS, Open(RUVEDOD_OPEN_RDONLY, &link)) << c.lines;
      EXPECT_EQ(c.capacity, link->capacity) << c.lines;
      // The descriptor counts as changed even in a read-only link, so the unchanged text after the
      // close shows that the open mode, not a missing mark, keeps the file as it was.
      EXPECT_EQ(1, link->desc->changed);
      const std::string last = std::to_string(c.lastSectors) + " " + mDir.File("b.flat") + ";";
      // Capacity and last length are equal just when the link has a single extent, so this
      // comparison picks whether a.flat is expected in front.
      EXPECT_EQ(c.capacity == c.lastSectors ? last : "10 " + mDir.File("a.flat") + ";" + last,
                Extents(link));
      EXPECT_EQ(RUVEDOD_SUCCESS, link->ops->Close(link));
      EXPECT_EQ(fixture, Text()) << "a read-only link writes nothing back";
      ExpectWritableCloseWritesLength(fixture, c.lastSectors);
   }
}

TEST_F(FlatLinkTest, ZeroSectorLinesThatCannotStand)
{
   MakeFile("a.flat", 10);
   MakeFile("empty.flat", 0);
   struct Case {
      const char *lines;
      const char *logged;
   };
   // The first case fails although a.flat has the sectors to fill the line: its new length of 10
   // would shift the extent behind it. A null message means that only the link's general failure
   // line is checked.
   const Case cases[] = {
      /* Only the last extent may change its length. */
      {"RW 0 FLAT \"a.flat\" 0\nRW 10 FLAT \"a.flat\" 0\n",
       "RUVEDOD-DSCPTR: Capacity of [0]: \"a.flat\" 0 changed from 0 to 10.  Disk corrupted.\n"},
      /* An empty file leaves the extent at 0 sectors, which no link holds. */
      {"RW 10 FLAT \"a.flat\" 0\nRW 0 FLAT \"empty.flat\" 0\n", nullptr},
   };
   for (const Case &c : cases) {
      Lines(c.lines);
      // Each case counts its log lines and expects exactly one, so lines left by the case before
      // must go first.
      GzaTest::LoggedLines().clear();
      DiskLink *link = nullptr;
      EXPECT_EQ(RUVEDOD_INVALIDDISK, RuveDod_ErrorCode(Open(RUVEDOD_OPEN_LOCK, &link))) << c.lines;
      EXPECT_EQ(nullptr, link);
      if (c.logged != nullptr) {
         EXPECT_EQ(1u, GzaTest::LoggedLinesStartingWith(c.logged).size()) << c.lines;
      }
      EXPECT_EQ(1u, GzaTest::LoggedLinesStartingWith("RUVEDOD-LINK  : \"" + mPath +
                                                     "\" : failed to open (")
                       .size());
   }
}

TEST_F(FlatLinkTest, FlatLineErrorsFailTheOpen)
{
   MakeFile("a.flat", 10);
   struct Case {
      const char *line;
      const char *message;
   };
   // The file a.flat exists with exactly 10 sectors, so the size rule can't be what refuses these
   // lines. Each stops the parser at a later field than the last: closing quote, empty name,
   // offset absent, offset with a trailing letter, and a partitionUUID keyword without its value.
   const Case cases[] = {
      {"RW 10 FLAT \"a.flat 0\n", "Missing double-quote after file path"},
      {"RW 10 FLAT \"\" 0\n", "Missing file path"},
      {"RW 10 FLAT \"a.flat\"\n", "Missing offset"},
      {"RW 10 FLAT \"a.flat\" 1x\n", "Invalid offset"},
      {"RW 10 FLAT \"a.flat\" 0 partitionUUID\n", "Missing partition UUID"},
   };
   for (const Case &c : cases) {
      Lines(c.line);
      GzaTest::LoggedLines().clear();
      DiskLink *link = nullptr;
      EXPECT_EQ(RUVEDOD_INVALIDDISK, RuveDod_ErrorCode(Open(RUVEDOD_OPEN_LOCK, &link))) << c.line;
      EXPECT_EQ(nullptr, link);
      EXPECT_EQ(1u, GzaTest::LoggedLinesStartingWith(
                       std::string("RUVEDOD-FLAT  : FlatExtentParseExtentLine: ") + c.message +
                       "\n")
                       .size())
         << c.line;
   }
}

/* A name with a newline is written unquoted and escaped; the open and the rewrite keep it. */
TEST_F(FlatLinkTest, UnquotedEscapedNameWithANewline)
{
   // In the descriptor "|0A" stands for the newline and "|20" for the space. The "b" after "|0A"
   // is a hex digit too, so the name comes out right only if an escape takes exactly two digits.
   MakeFile("a\nb c.flat", 4);
   Lines("RW 0 FLAT a|0Ab|20c.flat 0\n");
   const std::string fixture = Text();
   DiskLink *link = nullptr;
   ASSERT_EQ(RUVEDOD_SUCCESS, Open(RUVEDOD_OPEN_RDONLY, &link));
   EXPECT_EQ("4 " + mDir.File("a\nb c.flat") + ";", Extents(link));
   EXPECT_EQ(RUVEDOD_SUCCESS, link->ops->Close(link));
   ExpectWritableCloseWritesLength(fixture, 4);
}

TEST_F(FlatLinkTest, ShortFileOpensOnlyTolerantly)
{
   MakeFile("short.flat", 99);
   MakeFile("empty.flat", 0);
   // Both flags are needed: the table below expects the tolerant flag without the no-I/O flag to
   // be refused with RUVEDOD_INVAL.
   const uint32_t tolerant = RUVEDOD_OPEN_TOLERANT | RUVEDOD_OPEN_NOIO;
   struct Case {
      const char *lines;
      uint32_t flags;
      RuveDodError expected;
      uint64_t capacity;
   };
   // The rule is offset plus length against the file's 99 sectors: 1 + 99 = 100 is too long, while
   // 0 + 99 just fits. A tolerant open keeps the 100 sectors of the line instead of cutting them
   // to the file.
   const Case cases[] = {
      {"RW 100 FLAT \"short.flat\" 0\n", RUVEDOD_OPEN_LOCK, RUVEDOD_INVALIDDISK, 0},
      {"RW 99 FLAT \"short.flat\" 1\n", RUVEDOD_OPEN_LOCK, RUVEDOD_INVALIDDISK, 0},
      {"RW 99 FLAT \"short.flat\" 0\n", RUVEDOD_OPEN_LOCK, RUVEDOD_SUCCESS, 99},
      {"RW 100 FLAT \"short.flat\" 0\n", tolerant, RUVEDOD_SUCCESS, 100},
      {"RW 100 FLAT \"short.flat\" 0\n", RUVEDOD_OPEN_TOLERANT, RUVEDOD_INVAL, 0},
      /* An empty file has no size to check. */
      {"RW 100 FLAT \"empty.flat\" 0\n", RUVEDOD_OPEN_LOCK, RUVEDOD_SUCCESS, 100},
   };
   for (const Case &c : cases) {
      Lines(c.lines);
      DiskLink *link = nullptr;
      EXPECT_EQ(c.expected, RuveDod_ErrorCode(Open(c.flags, &link))) << c.lines << c.flags;
      // Failed opens leave no link to close, so the capacity of 0 in their rows is never compared.
      if (link != nullptr) {
         EXPECT_EQ(c.capacity, link->capacity);
         EXPECT_EQ(RUVEDOD_SUCCESS, link->ops->Close(link));
      }
   }
}

} // namespace
