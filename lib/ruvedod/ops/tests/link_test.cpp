/*
 * Links over hand-written descriptors: the split of requests over flat and zero extents,
 * byte for byte in the files, the range and access rules, the first-write content IDs, the
 * resume position, the entry copies and the failures of an open.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "base/utilMem.h"
#include "misc/container/iovector.h"
#include "platform/platformSyscall.h"
#include "ruvedod/link/chain.h"
#include "ruvedod/interface/extent.h"
#include "ruvedod/link/link.h"
#include "ruvedod/base/ruveDodContentId.h"
#include "ruvedod/interface/linkInfo.h"
#include "ruveDod.h"
#include "ruvedod/base/ruveDodState.h"
#include "support/ioDone.h"
#include "tools/testsupport/log_recorder.h"
#include "tools/testsupport/scratch_dir.h"

namespace {

using Done = RuveDodTest::IODone;
using RuveDodTest::RecordIODone;

// The tests write a small text descriptor and sparse data files into a scratch directory, open
// them through DiskLinkOps, and check both what the link returns and what ends up on disk. Open
// stores the new link's node in mChain, and Transfer hands that chain to RWv, so a test has to
// open before it transfers. Results come back through a completion callback recorded in a Done,
// not through RWv's return value. Log lines are recorded as well, and serve to tell apart failures
// that share an error path.
const char kHeader[] = "# Disk DescriptorFile\nversion=1\nencoding=\"UTF-8\"\nCID=0000abcd\n"
                       "parentCID=ffffffff\ncreateType=\"custom\"\n\n# Extent description\n";
const char kDDB[] = "\n# The Disk Data Base \n#DDB\n\nddb.adapterType = \"ide\"\n";
// Link sectors 0-99 map to a.flat from sector 0, 100-299 to b.flat from its sector 8, and 300-349
// to the zero extent. The non-zero offset of b.flat exposes a link that forgets to add it.
const char kThreeExtents[] = "RW 100 FLAT \"a.flat\" 0\nRW 200 FLAT \"b.flat\" 8\nRW 50 ZERO \n";

// Since 512 * 7 is a multiple of 256, i * 7 alone would give identical sectors. The i / 512 term
// shifts them: sector 0 starts with 1, sector 1 with 3584 + 1 + 1 = 3586, which is 2 as a byte.
// Sectors repeat only after 256, more than these tests use, so a misplaced sector shows up.
uint8_t PatternByte(size_t i)
{
   return static_cast<uint8_t>(i * 7 + i / 512 + 1);
}

std::vector<uint8_t> Pattern(size_t sectors)
{
   std::vector<uint8_t> bytes(sectors * 512);
   for (size_t i = 0; i < bytes.size(); i++) {
      bytes[i] = PatternByte(i);
   }
   return bytes;
}

// Binary mode keeps the bytes unchanged for exact comparison. A file that cannot be opened gives
// an empty string, not a failure.
std::string ReadText(const std::string &path)
{
   std::ifstream in(path, std::ios::binary);
   std::stringstream text;
   text << in.rdbuf();
   return text.str();
}

class LinkTest : public ::testing::Test {
protected:
   void SetUp() override
   {
      ASSERT_EQ(RuveDod_Init(), RUVEDOD_SUCCESS);
      GzaTest::StartLogRecording();
   }
   // The settings and the replaced system calls are process-wide, so they are put back here;
   // otherwise a test that changes them would affect the ones after it.
   void TearDown() override
   {
      GzaTest::StopLogRecording();
      Platform_SyscallRestoreAll();
      RuveDod_Exit();
      RuveDodLibSettings = RuveDodDefaultSettings();
   }

   // Rewrites the same disk.tvdk on each call, so a test can change the layout between opens. The
   // ddb text comes last and ends with a newline, which lets callers append further keys to it.
   std::string Descriptor(const std::string &extents, const std::string &ddb = kDDB)
   {
      const std::string path = mDir.File("disk.tvdk");
      std::ofstream(path, std::ios::binary | std::ios::trunc) << kHeader << extents << ddb;
      return path;
   }
   // The stream creates or empties the file and closes it at the end of the statement; truncate
   // then extends it, so all sectors read as zeros until a test writes them.
   void MakeFile(const std::string &name, uint64_t sectors)
   {
      const std::string path = mDir.File(name);
      std::ofstream(path, std::ios::binary | std::ios::trunc);
      ASSERT_EQ(0, truncate(path.c_str(), static_cast<off_t>(sectors * 512)));
   }
   void MakeThreeExtents()
   {
      MakeFile("a.flat", 100);
      // 208 sectors are the 8 skipped by the extent's offset plus the 200 it maps.
      MakeFile("b.flat", 208);
      mPath = Descriptor(kThreeExtents);
   }

   // A check-only open succeeds with a null link, so the node is taken only when there is one. On
   // failure mChain keeps its previous value.
   RuveDodError Open(uint32_t flags, DiskLink **link)
   {
      RuveDodError err = DiskLinkOps.Open(mPath.c_str(), flags, sizeof(DiskLinkNode), nullptr,
                                          nullptr, link);
      if (RuveDod_IsSuccess(err) && *link != nullptr) {
         mChain.links = static_cast<DiskLinkNode *>((*link)->node);
      }
      return err;
   }

   /* One request over the entries, through the link's RWv. */
   Done Transfer(DiskLink *link, uint64_t sector, std::vector<struct iovec> entries,
                 uint64_t sectors, bool read, uint32_t rwFlags = LINK_RW_UPDATE_CID)
   {
      IOVector iov = {};
      iov.startSector = sector;
      iov.numSectors = sectors;
      iov.numBytes = sectors * 512;
      iov.numEntries = static_cast<uint32_t>(entries.size());
      iov.read = read ? 1 : 0;
      iov.entries = entries.data();
      Done done;
      // The completion, the vector and the entries all live in this frame, so the request must
      // finish before the function returns. The single recorded call checked below confirms that
      // it did.
      RuveDodIOCompletion completion = {iov.numBytes, RUVEDOD_SUCCESS, RecordIODone, &done,
                                        0, 0, 0};
      // RUVEDOD_ASYNC is expected even for refused requests; their error arrives in done.error.
      // The remaining byte count must also reach zero on failure, or the request would never be
      // complete.
      EXPECT_EQ(RUVEDOD_ASYNC,
                link->ops->RWv(link, &mChain, &iov, &completion, nullptr, rwFlags));
      EXPECT_EQ(1, done.calls);
      EXPECT_EQ(0u, completion.bytesRemaining);
      return done;
   }
   // Wraps the whole buffer in one entry. Its size must be a multiple of 512, because the sector
   // count is derived from it by division.
   Done Transfer(DiskLink *link, uint64_t sector, std::vector<uint8_t> &buffer, bool read,
                 uint32_t rwFlags = LINK_RW_UPDATE_CID)
   {
      return Transfer(link, sector, {{buffer.data(), buffer.size()}}, buffer.size() / 512, read,
                      rwFlags);
   }

   /* Whether Python finds the pattern's sectors [0, 20) at sector 80 of a.flat and its
    * sectors [20, 50) at sector 8 of b.flat. */
   bool PythonSeesPattern()
   {
      // Python recomputes the pattern on its own, so the check does not depend on the link's read
      // path. It also requires zeros around the data: sectors 0-79 of a.flat, 0-7 of b.flat and
      // the 170 from sector 38 to the end of b.flat.
      const std::string script =
         "import sys\n"
         "p = bytes((i * 7 + i // 512 + 1) & 255 for i in range(50 * 512))\n"
         "a = open(sys.argv[1], 'rb').read()\n"
         "b = open(sys.argv[2], 'rb').read()\n"
         "ok = a[80 * 512:100 * 512] == p[:20 * 512] and b[8 * 512:38 * 512] == p[20 * 512:]\n"
         "ok = ok and a[:80 * 512] == bytes(80 * 512) and b[:8 * 512] == bytes(8 * 512)\n"
         "ok = ok and b[38 * 512:] == bytes(170 * 512)\n"
         "sys.exit(0 if ok else 1)\n";
      const std::string scriptPath = mDir.File("check.py");
      std::ofstream(scriptPath) << script;
      const std::string command = "python3 " + scriptPath + " " + mDir.File("a.flat") + " " +
                                  mDir.File("b.flat");
      return system(command.c_str()) == 0;
   }

   GzaTest::ScratchDir mDir{"ruvedod-link"};
   std::string mPath;
   DiskChain mChain{&DiskChainOps, nullptr, nullptr, 0, 0, nullptr, 0};
};

TEST_F(LinkTest, ThreeExtentsByteForByte)
{
   MakeThreeExtents();
   const std::string fixture = ReadText(mPath);
   DiskLink *link = nullptr;
   ASSERT_EQ(RUVEDOD_SUCCESS, Open(RUVEDOD_OPEN_LOCK, &link));
   EXPECT_EQ(350u, link->capacity);

   // Fifty sectors from 80 cross the extent boundary at 100: 20 go to the end of a.flat and 30 to
   // b.flat, where they start at sector 8.
   std::vector<uint8_t> pattern = Pattern(50);
   EXPECT_EQ(RUVEDOD_SUCCESS, Transfer(link, 80, pattern, false).error);
   EXPECT_TRUE(PythonSeesPattern());
   std::vector<uint8_t> back(50 * 512, 0xEE);
   EXPECT_EQ(RUVEDOD_SUCCESS, Transfer(link, 80, back, true).error);
   EXPECT_EQ(pattern, back);

   /* Only the CID and the long content ID changed, and the file was written at once. */
   const std::string first = ReadText(mPath);
   std::smatch cid;
   // The leading newline keeps the parentCID line from matching.
   ASSERT_TRUE(std::regex_search(first, cid, std::regex("\nCID=([0-9a-f]{8})\n")));
   std::smatch longId;
   ASSERT_TRUE(std::regex_search(first, longId,
                                 std::regex("ddb.longContentID = \"([0-9a-f]{32})\"\n")));
   // The last 8 of the 32 digits of the long content ID repeat the CID.
   EXPECT_EQ(cid[1].str(), longId[1].str().substr(24));
   std::string expected = fixture;
   // The old and new CID lines are both 12 characters long. Building the whole expected text from
   // the fixture proves that no other line changed and that the new key was appended at the end.
   expected.replace(expected.find("CID=0000abcd"), 12, "CID=" + cid[1].str());
   expected += "ddb.longContentID = \"" + longId[1].str() + "\"\n";
   EXPECT_EQ(expected, first);

   /* Neither a second write nor one without the renewal bit changes the descriptor. */
   EXPECT_EQ(RUVEDOD_SUCCESS, Transfer(link, 10, pattern, false).error);
   // The final argument 0 leaves out LINK_RW_UPDATE_CID. This range, 150-199, lies wholly in
   // b.flat.
   EXPECT_EQ(RUVEDOD_SUCCESS, Transfer(link, 150, pattern, false, 0).error);
   EXPECT_EQ(first, ReadText(mPath));
   EXPECT_EQ(RUVEDOD_SUCCESS, link->ops->Close(link));
   EXPECT_EQ(first, ReadText(mPath));
}

TEST_F(LinkTest, ZeroExtentReadsZerosAndLogsEachWrite)
{
   MakeThreeExtents();
   DiskLink *link = nullptr;
   ASSERT_EQ(RUVEDOD_SUCCESS, Open(RUVEDOD_OPEN_LOCK, &link));
   std::vector<uint8_t> pattern = Pattern(50);
   // Drops the lines logged by the open, so that only those of the two writes are counted.
   GzaTest::LoggedLines().clear();
   for (int i = 0; i < 2; i++) {
      EXPECT_EQ(RUVEDOD_SUCCESS, Transfer(link, 300, pattern, false).error);
   }
   EXPECT_EQ(2u, GzaTest::LoggedLinesStartingWith("RUVEDOD-ZERO  : Writing to Zero extent!\n").size());
   /* A read that starts in b.flat and ends in the zero extent. */
   std::vector<uint8_t> back(60 * 512, 0xEE);
   // Sectors 290-299 come from the never-written end of b.flat and 300-349 from the zero extent.
   // The 0xEE fill shows that the zeros were really stored in the buffer, and that the earlier
   // writes to the zero extent left no data behind.
   EXPECT_EQ(RUVEDOD_SUCCESS, Transfer(link, 290, back, true).error);
   EXPECT_EQ(std::vector<uint8_t>(60 * 512, 0), back);
   EXPECT_EQ(RUVEDOD_SUCCESS, link->ops->Close(link));
}

TEST_F(LinkTest, RangeAccessAndOpenModeRules)
{
   MakeFile("a.flat", 100);
   mPath = Descriptor("RW 100 FLAT \"a.flat\" 0\nRDONLY 50 ZERO \nNOACCESS 50 ZERO \n");
   struct Case {
      uint32_t openFlags;
      uint64_t start;
      uint64_t sectors;
      bool read;
      bool ignoreAccess;
      RuveDodError expected;
   };
   const uint32_t rw = RUVEDOD_OPEN_LOCK;
   // The extents cover 0-99, 100-149 and 150-199, for a capacity of 200. A request may end exactly
   // at 200, but 195 + 6 = 201 is too far, and an empty request starting at 200 is refused too.
   // Ignoring extent access lifts the RDONLY and NOACCESS rules, but not the read-only mode of the
   // open.
   const Case cases[] = {
      {rw, 199, 1, true, false, RUVEDOD_PERMISSIONS},  /* ends at the capacity, NOACCESS */
      {rw, 140, 10, true, false, RUVEDOD_SUCCESS},     /* ends at the RDONLY extent's end */
      {rw, 140, 10, false, false, RUVEDOD_PERMISSIONS},
      {rw, 140, 10, false, true, RUVEDOD_SUCCESS},
      {rw, 150, 50, true, true, RUVEDOD_SUCCESS},      /* ends at the capacity */
      {rw, 0, 100, false, false, RUVEDOD_SUCCESS},
      {rw, 195, 6, true, true, RUVEDOD_OUTOFRANGE},    /* one sector past the end */
      {rw, 200, 0, true, true, RUVEDOD_OUTOFRANGE},    /* empty, at the end */
      {rw, 0, 201, true, true, RUVEDOD_OUTOFRANGE},
      {rw | RUVEDOD_OPEN_RDONLY, 0, 8, false, true, RUVEDOD_RDONLY},
      {rw | RUVEDOD_OPEN_RDONLY, 0, 8, true, false, RUVEDOD_SUCCESS},
      {RUVEDOD_OPEN_NOIO, 0, 8, true, false, RUVEDOD_NOIO},
   };
   for (const Case &c : cases) {
      RuveDodLibSettings.ignoreExtentAccess = c.ignoreAccess ? 1 : 0;
      DiskLink *link = nullptr;
      ASSERT_EQ(RUVEDOD_SUCCESS, Open(c.openFlags, &link));
      // The spare sector keeps the buffer non-empty, so the zero-length case still passes a real
      // pointer.
      std::vector<uint8_t> buffer(c.sectors * 512 + 512);
      GzaTest::LoggedLines().clear();
      const Done done = Transfer(link, c.start, {{buffer.data(), c.sectors * 512}}, c.sectors,
                                 c.read);
      EXPECT_EQ(c.expected, done.error) << c.start << "+" << c.sectors;
      // Range and open-mode errors are logged by the link itself. A permission error comes from an
      // extent, after the link has accepted the request, and leaves no such line.
      const bool early = c.expected == RUVEDOD_OUTOFRANGE || c.expected == RUVEDOD_RDONLY ||
                         c.expected == RUVEDOD_NOIO;
      EXPECT_EQ(early ? 1u : 0u, GzaTest::LoggedLinesStartingWith(
                                    "RUVEDOD-LINK  : DiskLinkRWv failed : ").size());
      EXPECT_EQ(RUVEDOD_SUCCESS, link->ops->Close(link));
   }
}

/* A request refused by a later extent still accounts for the piece the first one served. */
TEST_F(LinkTest, RefusedPieceFinishesTheRestOfTheRequest)
{
   MakeFile("a.flat", 100);
   mPath = Descriptor("RW 100 FLAT \"a.flat\" 0\nNOACCESS 50 ZERO \nRW 50 ZERO \n");
   DiskLink *link = nullptr;
   ASSERT_EQ(RUVEDOD_SUCCESS, Open(RUVEDOD_OPEN_LOCK, &link));
   // From sector 50, the 150 sectors split into 50 for a.flat, 50 for the NOACCESS extent and 50
   // for the last zero extent, so the refusal falls in the middle.
   std::vector<uint8_t> pattern = Pattern(150);
   EXPECT_EQ(RUVEDOD_PERMISSIONS, Transfer(link, 50, pattern, false).error);
   std::vector<uint8_t> back(50 * 512);
   EXPECT_EQ(RUVEDOD_SUCCESS, Transfer(link, 50, back, true).error);
   // The comparison covers the length of back, the first 50 sectors of the pattern, which reached
   // a.flat despite the overall error.
   EXPECT_TRUE(std::equal(back.begin(), back.end(), pattern.begin()));
   EXPECT_EQ(RUVEDOD_SUCCESS, link->ops->Close(link));
}

TEST_F(LinkTest, EntryArraysUpTo128ArePooled)
{
   MakeThreeExtents();
   DiskLink *link = nullptr;
   ASSERT_EQ(RUVEDOD_SUCCESS, Open(RUVEDOD_OPEN_LOCK, &link));
   // The two counts sit on either side of LINK_POOLED_ENTRIES. Starting at sector 40, both
   // requests cross into b.flat at 100. The order matters: the first pass leaves one free copy in
   // the pool, and the second must leave that count as it was.
   for (uint32_t count : {128u, 129u}) {
      std::vector<uint8_t> pattern = Pattern(count);
      std::vector<struct iovec> entries;
      for (uint32_t i = 0; i < count; i++) {
         entries.push_back({pattern.data() + i * 512, 512});
      }
      const uint32_t freeBefore = link->entryPool.numFree.load();
      EXPECT_EQ(RUVEDOD_SUCCESS, Transfer(link, 40, entries, count, false).error);
      /* The pooled copy went back to the pool; an allocated one never enters it. */
      EXPECT_EQ(count <= LINK_POOLED_ENTRIES ? 1u : freeBefore, link->entryPool.numFree.load());
      std::vector<uint8_t> back(count * 512);
      EXPECT_EQ(RUVEDOD_SUCCESS, Transfer(link, 40, back, true).error);
      EXPECT_EQ(pattern, back) << count;
   }
   EXPECT_EQ(RUVEDOD_SUCCESS, link->ops->Close(link));
}

TEST_F(LinkTest, FirstWriteClearsTheResumePosition)
{
   MakeThreeExtents();
   // Replaces the descriptor just written by MakeThreeExtents with one that also carries a resume
   // position.
   mPath = Descriptor(kThreeExtents, std::string(kDDB) + "ddb.resumeConsolidateSector = \"77\"\n");
   DiskLink *link = nullptr;
   ASSERT_EQ(RUVEDOD_SUCCESS, Open(RUVEDOD_OPEN_LOCK, &link));
   EXPECT_EQ(77u, link->resumeConsolidateSector);
   std::vector<uint8_t> sector(512, 1);
   EXPECT_EQ(RUVEDOD_SUCCESS, Transfer(link, 0, sector, true).error);
   EXPECT_EQ(77u, link->resumeConsolidateSector);
   // Clearing the position does not depend on LINK_RW_UPDATE_CID: with flags 0 it goes to 0 in
   // memory and in the file, while no long content ID is written. The read before it left 77
   // alone.
   EXPECT_EQ(RUVEDOD_SUCCESS, Transfer(link, 0, sector, false, 0).error);
   EXPECT_EQ(0u, link->resumeConsolidateSector);
   EXPECT_NE(std::string::npos, ReadText(mPath).find("ddb.resumeConsolidateSector = \"0\"\n"));
   EXPECT_EQ(std::string::npos, ReadText(mPath).find("longContentID"));
   EXPECT_EQ(RUVEDOD_SUCCESS, link->ops->Close(link));
}

// Fails the way the system call's wrapper does, with -1 and errno set, to force the fallback path.
ssize_t FailingGetrandom(void *, size_t, unsigned)
{
   errno = ENOSYS;
   return -1;
}

TEST_F(LinkTest, LongContentIDFallsBackToTheTimestampCounter)
{
   ASSERT_TRUE(Platform_SyscallReplace("getrandom", FailingGetrandom));
   // Room for 32 hex digits and the terminating null. Even in the fallback the last 8 digits are
   // the CID passed in.
   char text[33];
   RuveDodGenerateLongContentID(0x1234abcd, text);
   EXPECT_TRUE(std::regex_match(std::string(text), std::regex("[0-9a-f]{24}1234abcd")));
   EXPECT_EQ(1u, GzaTest::LoggedLinesStartingWith(
                    "RuveDodGenerateLongContentID: Random_Crypto() failed\n").size());
}

TEST_F(LinkTest, OpenFailuresLeaveNothingOpen)
{
   MakeFile("a.flat", 100);
   struct Case {
      const char *extents;
      RuveDodError expected;
   };
   // In both cases a valid a.flat comes first and the second extent fails, one for its zero length
   // and one for its missing file, so there is something to undo.
   const Case cases[] = {
      {"RW 100 FLAT \"a.flat\" 0\nRW 0 ZERO \n", RUVEDOD_INVALIDDISK},
      {"RW 100 FLAT \"a.flat\" 0\nRW 10 FLAT \"missing.flat\" 0\n", RUVEDOD_FILENOTFOUND},
   };
   for (const Case &c : cases) {
      mPath = Descriptor(c.extents);
      GzaTest::LoggedLines().clear();
      // A non-null starting value proves that the failed open itself stores null. It is never
      // dereferenced, since Open reads the link only after success.
      DiskLink *link = reinterpret_cast<DiskLink *>(1);
      EXPECT_EQ(c.expected, RuveDod_ErrorCode(Open(RUVEDOD_OPEN_LOCK, &link))) << c.extents;
      EXPECT_EQ(nullptr, link);
      EXPECT_EQ(1u, GzaTest::LoggedLinesStartingWith("RUVEDOD-LINK  : \"" + mPath +
                                                     "\" : failed to open (").size());
      /* Nothing holds the descriptor's or a.flat's lock any more. */
      mPath = Descriptor("RW 100 FLAT \"a.flat\" 0\n");
      ASSERT_EQ(RUVEDOD_SUCCESS, Open(RUVEDOD_OPEN_LOCK, &link));
      EXPECT_EQ(RUVEDOD_SUCCESS, link->ops->Close(link));
   }
}

TEST_F(LinkTest, TolerantOpenNeedsNoIOAndFillsMissingExtents)
{
   MakeFile("a.flat", 100);
   mPath = Descriptor("RW 100 FLAT \"a.flat\" 0\nRW 10 FLAT \"missing.flat\" 0\n");
   DiskLink *link = nullptr;
   // A tolerant open is refused as invalid unless RUVEDOD_OPEN_NOIO is given as well.
   EXPECT_EQ(RUVEDOD_INVAL, Open(RUVEDOD_OPEN_TOLERANT | RUVEDOD_OPEN_LOCK, &link));
   ASSERT_EQ(RUVEDOD_SUCCESS, Open(RUVEDOD_OPEN_TOLERANT | RUVEDOD_OPEN_NOIO, &link));
   // The missing extent still counts: 100 + 10 sectors.
   EXPECT_EQ(110u, link->capacity);
   DiskLinkInfo *info = nullptr;
   ASSERT_EQ(RUVEDOD_SUCCESS, link->ops->GetInfo(link, &info));
   // Fatal on mismatch, because the lines below index the second extent.
   ASSERT_EQ(2, info->numExtents);
   // The missing file is represented by a zero extent that keeps its descriptor name and length,
   // so the layout can still be reported.
   EXPECT_EQ(static_cast<uint32_t>(EXTENT_TYPE_ZERO), info->extentInfo[1]->extentType);
   EXPECT_STREQ("missing.flat", info->extentInfo[1]->fileName);
   EXPECT_EQ(10u, info->extentInfo[1]->numSectors);
   EXPECT_EQ(0xabcdu, info->cid);
   EXPECT_EQ(RUVEDOD_NO_PARENT_CID, info->parentCID);
   link->ops->FreeInfo(info);
   EXPECT_EQ(RUVEDOD_SUCCESS, link->ops->Close(link));
}

TEST_F(LinkTest, DescriptorWithoutExtentsIsNoDisk)
{
   // The header and disk database are present; only the extent list is empty.
   mPath = Descriptor("");
   DiskLink *link = nullptr;
   EXPECT_EQ(RUVEDOD_INVALIDDISK, RuveDod_ErrorCode(Open(RUVEDOD_OPEN_LOCK, &link)));
   EXPECT_EQ(nullptr, link);
}

TEST_F(LinkTest, CheckOnlyOpenKeepsNoLink)
{
   MakeThreeExtents();
   DiskLink *link = reinterpret_cast<DiskLink *>(1);
   // Success here comes without a link, so there is nothing to close. The starting value 1 would
   // remain, and be dereferenced by Open, if the call did not store null.
   EXPECT_EQ(RUVEDOD_SUCCESS, Open(RUVEDOD_OPEN_CHECKONLY, &link));
   EXPECT_EQ(nullptr, link);
}

} // namespace
