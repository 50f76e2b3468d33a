/*
 * The zero extent: opening from plain and filler lines, reads of zeros, dropped writes with
 * their log line, and its information records.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "base/log.h"
#include "base/utilMem.h"
#include "misc/container/iovector.h"
#include "objlib/objLib.h"
#include "ruvedod/interface/extent.h"
#include "support/ioDone.h"
#include "support/objLibFixture.h"
#include "tools/testsupport/log_recorder.h"

namespace {

using Done = RuveDodTest::IODone;
using RuveDodTest::RecordIODone;

/* The object library is up, as under RuveDod_Init: information records hold its parameters. */
class ZeroExtentTest : public ObjLibFixture {};

// A null line opens a plain zero extent, any other text a filler for a line that failed. EXPECT
// does not stop the test, so callers check the result for null themselves.
Extent *OpenZero(const char *line, uint64_t sectors, uint32_t extraSize = 0)
{
   ExtentOpenParams params = {0x10, EXTENT_ACCESS_RW, 100, sectors, EXTENT_TYPE_ZERO};
   Extent *extent = nullptr;
   EXPECT_EQ(RUVEDOD_SUCCESS,
             ZeroExtentInterface.Open(&params, line, nullptr, extraSize, nullptr, &extent));
   return extent;
}

/* Runs one request of `sectors` over `buffer` through DoRWv; answers the completion. */
Done Transfer(Extent *extent, std::vector<uint8_t> &buffer, bool read)
{
   IOVector iov;
   struct iovec entry;
   IOV_InitSingle(&iov, &entry, 0, buffer.size() / 512, 512, buffer.data(), read ? 1 : 0);
   // The record, the vector and the completion are locals, which works only because the zero
   // extent completes the request before DoRWv returns, even though it answers RUVEDOD_ASYNC.
   Done done;
   RuveDodIOCompletion completion = {iov.numBytes, RUVEDOD_SUCCESS, RecordIODone, &done, 0, 0, 0};
   EXPECT_EQ(RUVEDOD_ASYNC, ZeroExtentInterface.DoRWv(extent, nullptr, &iov, &completion, 0));
   EXPECT_EQ(0u, completion.bytesRemaining);
   return done;
}

TEST_F(ZeroExtentTest, PlainLineReadsZerosAndDropsWritesWithOneLineEach)
{
   // The extra size of 16 bytes is what makes `node` non-null; the filler test passes 0 and
   // expects null.
   Extent *extent = OpenZero(nullptr, 50, 16);
   ASSERT_NE(nullptr, extent);
   EXPECT_EQ(&ZeroExtentInterface, extent->ops);
   EXPECT_EQ(100u, extent->params.startSector);
   EXPECT_EQ(50u, extent->params.numSectors);
   EXPECT_EQ(0x10u, extent->params.openFlags);
   /* The link's spare area lies behind the record and points back at the extent. */
   ASSERT_NE(nullptr, extent->node);
   EXPECT_EQ(extent, extent->node->extent);
   EXPECT_GT(reinterpret_cast<char *>(extent->node), reinterpret_cast<char *>(extent));

   // Covers the whole extent, 50 sectors or 25600 bytes. The pattern is not zero, so a read that
   // left the buffer untouched would show.
   std::vector<uint8_t> data(50 * 512, 0xA5);
   GzaTest::StartLogRecording();
   for (int i = 0; i < 2; i++) {
      Done written = Transfer(extent, data, false);
      EXPECT_EQ(1, written.calls);
      EXPECT_EQ(RUVEDOD_SUCCESS, written.error);
   }
   GzaTest::StopLogRecording();
   // Two writes must give exactly two lines: the message is neither limited to the first write nor
   // repeated for each sector.
   EXPECT_EQ(std::vector<std::string>(2, "RUVEDOD-ZERO  : Writing to Zero extent!\n"),
             GzaTest::LoggedLines());
   EXPECT_EQ(std::vector<uint8_t>(50 * 512, 0xA5), data) << "a write leaves its buffer alone";

   Done read = Transfer(extent, data, true);
   EXPECT_EQ(1, read.calls);
   EXPECT_EQ(RUVEDOD_SUCCESS, read.error);
   EXPECT_EQ(std::vector<uint8_t>(50 * 512, 0), data);

   /* A request without buffers only counts its bytes. */
   IOVector iov = {0, 8, 4096, 1, 1, nullptr, nullptr};
   // The entry has a marker address and no length while the vector claims 8 sectors, 4096 bytes.
   // The read must complete without filling memory through that address.
   struct iovec none = {IOV_NO_BUFFER_ADDRESS, 0};
   iov.entries = &none;
   Done done;
   RuveDodIOCompletion completion = {4096, RUVEDOD_SUCCESS, RecordIODone, &done, 0, 0, 0};
   EXPECT_EQ(RUVEDOD_ASYNC, ZeroExtentInterface.DoRWv(extent, nullptr, &iov, &completion, 0));
   EXPECT_EQ(1, done.calls);

   ExtentInfo *info = nullptr;
   ASSERT_EQ(RUVEDOD_SUCCESS, ZeroExtentInterface.GetInfo(extent, &info));
   EXPECT_EQ(nullptr, info->fileName);
   EXPECT_EQ(static_cast<uint32_t>(EXTENT_TYPE_ZERO), info->extentType);
   // The record reports 0 sectors although the extent was opened with 50.
   EXPECT_EQ(0u, info->numSectors);
   ASSERT_NE(nullptr, info->objParams);
   EXPECT_EQ(1u, info->objParams->type);
   // The record owns further memory such as objParams, so it has its own free function; the space
   // record below is released with a single Mem_Free.
   ExtentFreeInfo(info);

   ExtentSpaceUsed *used = nullptr;
   ASSERT_EQ(RUVEDOD_SUCCESS, ZeroExtentInterface.GetSpaceUsed(extent, &used));
   EXPECT_EQ(nullptr, used->fileName);
   EXPECT_EQ(0u, used->bytesUsed);
   Mem_Free(used);
   EXPECT_EQ(RUVEDOD_SUCCESS, ZeroExtentInterface.Close(extent));
}

TEST_F(ZeroExtentTest, FillerKeepsTheQuotedNameOfTheFailedLine)
{
   struct Case {
      const char *line;
      const char *backingFile;
   };
   // The name runs from the first quote to the last one, so inner quotes stay part of it:
   // "dir/"x".flat" gives dir/"x".flat. Two quotes with nothing between give an empty name, which
   // differs from no name at all. A single quote or none gives null, and the open still succeeds.
   const Case cases[] = {
      {"\"a b.flat\" 0", "a b.flat"},
      {"\"dir/\"x\".flat\" 8 partitionUUID u", "dir/\"x\".flat"},
      {"\"\" 0", ""},
      {"\"only one quote", nullptr},
      {"", nullptr},
      {"noquotes 0", nullptr},
   };
   // The expected line belongs to this log channel, so it is switched on for the loop and off
   // again afterwards, to keep the setting from reaching other tests.
   Log_SetChannel(1545, true);
   for (const Case &c : cases) {
      GzaTest::StartLogRecording();
      Extent *extent = OpenZero(c.line, 10);
      GzaTest::StopLogRecording();
      ASSERT_NE(nullptr, extent) << c.line;
      EXPECT_EQ(nullptr, extent->node);
      ExtentInfo *info = nullptr;
      ASSERT_EQ(RUVEDOD_SUCCESS, ZeroExtentInterface.GetInfo(extent, &info));
      // Without a name nothing may be logged either; with one, the line must be the only one
      // recorded during the open.
      if (c.backingFile == nullptr) {
         EXPECT_EQ(nullptr, info->fileName) << c.line;
         EXPECT_TRUE(GzaTest::LoggedLines().empty()) << c.line;
      } else {
         ASSERT_NE(nullptr, info->fileName) << c.line;
         EXPECT_STREQ(c.backingFile, info->fileName);
         EXPECT_EQ(std::vector<std::string>{std::string("RUVEDOD-ZERO  :ZeroExtentParseExtentLine:  "
                                                        "backingFile='") +
                                            c.backingFile + "'\n"},
                   GzaTest::LoggedLines());
      }
      // Frees the record and its file name before the extent closes; each pass opens an extent of
      // its own.
      ExtentFreeInfo(info);
      EXPECT_EQ(RUVEDOD_SUCCESS, ZeroExtentInterface.Close(extent));
   }
   Log_SetChannel(1545, false);
}

TEST_F(ZeroExtentTest, TableSlots)
{
   const ExtentInterface &zero = ZeroExtentInterface;
   char *line = nullptr;
   // The composed line carries neither size nor name, just the word and a line break. It is
   // allocated for the caller, who frees it.
   ASSERT_EQ(RUVEDOD_SUCCESS, zero.ComposeExtentLine(nullptr, "/d", &line));
   EXPECT_STREQ("ZERO\n", line);
   Mem_Free(line);
   // These slots get null extents and an empty parameter record, so they must answer without
   // looking at their arguments.
   EXPECT_EQ(0, zero.WaitForIO(nullptr));
   EXPECT_EQ(nullptr, zero.GetSizeInfo) << "the link skips zero extents when it adds up sizes";
   ExtentCreateParam param = {};
   EXPECT_EQ(RUVEDOD_SUCCESS, zero.CheckCreateParams(&param));
   EXPECT_EQ(RUVEDOD_SUCCESS, zero.Create(&param, nullptr, 0, nullptr, 0));
   EXPECT_EQ(RUVEDOD_SUCCESS, zero.SetInfo(nullptr, nullptr));
   EXPECT_EQ(RUVEDOD_SUCCESS, zero.Check(nullptr, nullptr, nullptr));
   EXPECT_EQ(RUVEDOD_SUCCESS, zero.SetPerformanceHint(nullptr, 3));
   EXPECT_EQ(RUVEDOD_SUCCESS, zero.Sync(nullptr));
   // Starts at 0 so that the 1 checked below must have been written by the call.
   uint8_t fits = 0;
   EXPECT_EQ(RUVEDOD_SUCCESS, zero.CheckFileSystemLimits(&param, nullptr, &fits));
   EXPECT_EQ(1, fits);
}

} // namespace
