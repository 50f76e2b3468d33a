/*
 * The handle layer over a scripted chain: open flags, the library state, the I/O path and its
 * trace, display names, progress records and the check-and-repair open.
 */
#include "ruveDod.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "base/log.h"
#include "base/utilMem.h"
#include "objlib/objLibRegistry.h"
#include "misc/container/iovector.h"
#include "ruvedod/base/ruveDodIORecord.h"
#include "ruvedod/ops/ruveDodInt.h"
#include "ruvedod/base/ruveDodState.h"
#include "support/scriptedChain.h"
#include "tools/testsupport/log_recorder.h"

namespace {

using RuveDodTest::Script;

// An absolute path with nothing to resolve, so the handle layer passes it on unchanged and the
// expected log lines can quote it literally.
const char kPath[] = "/d/a.tvdk";

// The result starts as RUVEDOD_ASYNC, a value no check here expects from a completion, so a
// callback that was not run cannot pass for one that reported success.
struct CallbackResult {
   int calls = 0;
   RuveDodError result = RUVEDOD_ASYNC;
};

// The count matters as much as the result: a request that completes twice would otherwise go
// unnoticed.
void RecordResult(void *data, RuveDodError result) {
   CallbackResult *seen = static_cast<CallbackResult *>(data);
   seen->calls++;
   seen->result = result;
}

class RuveDodHandleTest : public RuveDodTest::ScriptedChainTest {};

// Flags are checked and rewritten before the chain is opened. The handle and the chain must agree
// on the rewritten flags, and a refused combination must not reach the chain at all.
TEST_F(RuveDodHandleTest, OpenFlagsAreCheckedAndNormalised)
{
   struct Case {
      uint32_t flags;
      RuveDodError expected;
      uint32_t chainFlags; /* the flags the chain was opened with, when it was */
      const char *line;
   };
   // The first row also lacks a lock, yet the message is about special flags, so that check comes
   // first. OPEN_INFOONLY needs no lock because it brings in OPEN_NOIO, while OPEN_SESSION_LOCK
   // adds OPEN_LOCK itself. OPEN_DIRECT is dropped without a message when there is no I/O to do.
   // Obsolete flags are removed with a log line rather than refused.
   const Case cases[] = {
      {0x1000000, RUVEDOD_INVAL, 0, "RUVEDOD-LIB   : Special flags overlap (0x1000000)?\n"},
      {0x80000000u | RUVEDOD_OPEN_LOCK, RUVEDOD_INVAL, 0,
       "RUVEDOD-LIB   : Special flags overlap (0x80000000)?\n"},
      {0x2000000 | RUVEDOD_OPEN_LOCK, RUVEDOD_SUCCESS, RUVEDOD_OPEN_LOCK,
       "RUVEDOD-LIB   : Ignoring externally specified OPEN_SPECIAL_FASTUPDATE on "
       "\"/d/a.tvdk\".\n"},
      {0, RUVEDOD_INVAL, 0, "RUVEDOD-LIB   : OPEN_LOCK required unless OPEN_NOIO!\n"},
      {RUVEDOD_OPEN_RDONLY, RUVEDOD_INVAL, 0,
       "RUVEDOD-LIB   : OPEN_LOCK required unless OPEN_NOIO!\n"},
      {RUVEDOD_OPEN_DIRECT | RUVEDOD_OPEN_BUFFERED | RUVEDOD_OPEN_LOCK, RUVEDOD_INVAL, 0,
       "RUVEDOD-LIB   : OPEN_DIRECT and OPEN_BUFFERED are mutually exclusive.\n"},
      {RUVEDOD_OPEN_DIRECT | RUVEDOD_OPEN_NOIO, RUVEDOD_SUCCESS, RUVEDOD_OPEN_NOIO, nullptr},
      {RUVEDOD_OPEN_DIRECT | RUVEDOD_OPEN_LOCK, RUVEDOD_SUCCESS,
       RUVEDOD_OPEN_DIRECT | RUVEDOD_OPEN_LOCK, nullptr},
      {RUVEDOD_OPEN_INFOONLY, RUVEDOD_SUCCESS,
       RUVEDOD_OPEN_INFOONLY | RUVEDOD_OPEN_NOIO | RUVEDOD_OPEN_NOPARTINFO, nullptr},
      {RUVEDOD_OPEN_SESSION_LOCK, RUVEDOD_SUCCESS,
       RUVEDOD_OPEN_SESSION_LOCK | RUVEDOD_OPEN_LOCK, nullptr},
      {RUVEDOD_OPEN_WRONLY | RUVEDOD_OPEN_LOCK, RUVEDOD_SUCCESS, RUVEDOD_OPEN_LOCK,
       "RUVEDOD-LIB   : Removing obsolete flag OPEN_WRONLY.\n"},
      {RUVEDOD_OPEN_BUFFERED | RUVEDOD_OPEN_LOCK, RUVEDOD_SUCCESS, RUVEDOD_OPEN_LOCK,
       "RUVEDOD-LIB   : Removing obsolete flag OPEN_BUFFERED.\n"},
   };
   for (const Case &c : cases) {
      // The script collects every open and the log every line, so both are cleared to keep one
      // case from satisfying the next.
      RuveDodTest::ResetChainScript();
      GzaTest::LoggedLines().clear();
      DiskHandle handle = nullptr;
      EXPECT_EQ(RuveDod_Open(kPath, c.flags, nullptr, &handle), c.expected) << c.flags;
      if (c.line != nullptr) {
         EXPECT_TRUE(Logged(c.line)) << c.line;
      }
      if (c.expected == RUVEDOD_SUCCESS) {
         ASSERT_EQ(Script().openFlags.size(), 1u) << c.flags;
         EXPECT_EQ(Script().openFlags[0], c.chainFlags) << c.flags;
         ASSERT_NE(handle, nullptr);
         EXPECT_EQ(handle->flags, c.chainFlags);
         EXPECT_EQ(RuveDod_Close(handle), RUVEDOD_SUCCESS);
      } else {
         // An empty list means the refusal came before any chain was opened.
         EXPECT_TRUE(Script().openFlags.empty()) << c.flags;
         EXPECT_EQ(handle, nullptr);
      }
   }
   /* Only RuveDod_Open drops the internal bit; the open with information refuses it. */
   DiskHandle handle = nullptr;
   RuveDodInfo *info = nullptr;
   EXPECT_EQ(RuveDod_OpenWithInfo(kPath, 0x2000000 | RUVEDOD_OPEN_LOCK, nullptr, &handle, &info),
             RUVEDOD_INVAL);
   EXPECT_EQ(RuveDodHandleList, nullptr);
}

TEST_F(RuveDodHandleTest, PathsAreResolvedOnlyWhenPlain)
{
   const struct {
      const char *path;
      const char *opened;
   } cases[] = {
      {"/d/x/../a.tvdk", "/d/a.tvdk"},
      {"fullpath:///d/x/../b.tvdk", "/d/x/../b.tvdk"},
      {"nebb://object-7", "nebb://object-7"},
      {"qela-nfc://u@h:902/d/c.tvdk?q", "qela-nfc://u@h:902/d/c.tvdk?q"},
   };
   for (const auto &c : cases) {
      RuveDodTest::ResetChainScript();
      DiskHandle handle = nullptr;
      ASSERT_EQ(RuveDod_Open(c.path, RUVEDOD_OPEN_LOCK, nullptr, &handle), RUVEDOD_SUCCESS);
      ASSERT_EQ(Script().openPaths.size(), 1u);
      EXPECT_EQ(Script().openPaths[0], c.opened);
      EXPECT_EQ(RuveDod_Close(handle), RUVEDOD_SUCCESS);
   }
}

TEST_F(RuveDodHandleTest, FailedOpenLeavesNothingAndLogsWithSafeName)
{
   // Results are taken in order, one for each chain open.
   Script().openResults.push_back(RUVEDOD_FILENOTFOUND);
   DiskHandle handle = nullptr;
   EXPECT_EQ(RuveDod_Open("ha-nfc://u@h:902!ticket", RUVEDOD_OPEN_LOCK, nullptr, &handle),
             RUVEDOD_FILENOTFOUND);
   EXPECT_EQ(handle, nullptr);
   EXPECT_EQ(RuveDodHandleList, nullptr);
   // The logged name stops before the '!', which keeps the ticket out of the log. Flags 0x8 is
   // OPEN_LOCK, and 25 is the error value in decimal.
   EXPECT_TRUE(Logged("RUVEDOD-LIB   : Failed to open 'ha-nfc://u@h:902' with flags 0x8 The "
                      "system cannot find the file specified (25).\n"));
}

// New handles go to the head of the list, so b comes before a. Closing a removes it from behind b,
// which covers unlinking an entry that is not the head.
TEST_F(RuveDodHandleTest, OpenHandlesAreListedUntilClosed)
{
   DiskHandle a = nullptr;
   DiskHandle b = nullptr;
   ASSERT_EQ(RuveDod_Open(kPath, RUVEDOD_OPEN_LOCK, nullptr, &a), RUVEDOD_SUCCESS);
   ASSERT_EQ(RuveDod_Open("/d/b.tvdk", RUVEDOD_OPEN_LOCK, nullptr, &b), RUVEDOD_SUCCESS);
   EXPECT_EQ(RuveDodHandleList, b);
   EXPECT_EQ(b->next, a);
   EXPECT_EQ(RuveDod_Close(a), RUVEDOD_SUCCESS);
   EXPECT_EQ(RuveDodHandleList, b);
   EXPECT_EQ(b->next, nullptr);
   EXPECT_EQ(RuveDod_Close(b), RUVEDOD_SUCCESS);
   EXPECT_EQ(RuveDodHandleList, nullptr);
   EXPECT_EQ(Script().closes, 2);
   EXPECT_EQ(RuveDod_Close(nullptr), RUVEDOD_INVAL);
}

// These requests are settled by the handle layer itself, which the unchanged rwvCalls confirms.
// Writing zero sectors succeeds, and a missing buffer or handle is refused.
TEST_F(RuveDodHandleTest, RequestsBeforeTheChainAnswerAtOnce)
{
   DiskHandle handle = nullptr;
   ASSERT_EQ(RuveDod_Open(kPath, RUVEDOD_OPEN_LOCK, nullptr, &handle), RUVEDOD_SUCCESS);
   uint8_t sector[512] = {};
   EXPECT_EQ(RuveDod_Write(handle, 0, 0, sector, nullptr, nullptr), RUVEDOD_SUCCESS);
   EXPECT_EQ(Script().rwvCalls, 0);

   CallbackResult seen;
   // With a callback the call returns RUVEDOD_ASYNC and the error arrives through the callback.
   // Without one the same error is the return value. A caller can therefore rely on a single place
   // to handle the result.
   EXPECT_EQ(RuveDod_Read(handle, 0, 1, nullptr, RecordResult, &seen), RUVEDOD_ASYNC);
   EXPECT_EQ(seen.calls, 1);
   EXPECT_EQ(seen.result, RUVEDOD_INVAL);
   EXPECT_EQ(RuveDod_Read(handle, 0, 1, nullptr, nullptr, nullptr), RUVEDOD_INVAL);
   EXPECT_EQ(RuveDod_Read(nullptr, 0, 1, sector, nullptr, nullptr), RUVEDOD_INVAL);
   EXPECT_EQ(Script().rwvCalls, 0);
   EXPECT_EQ(RuveDod_Close(handle), RUVEDOD_SUCCESS);
}

// The chain may complete a request later or answer at once, and the caller may or may not pass a
// callback. In each combination tried here the result must arrive by the route the caller chose.
TEST_F(RuveDodHandleTest, RequestsReachTheChainAndReturnItsResult)
{
   DiskHandle handle = nullptr;
   ASSERT_EQ(RuveDod_Open(kPath, RUVEDOD_OPEN_LOCK, nullptr, &handle), RUVEDOD_SUCCESS);
   uint8_t buffer[4 * 512] = {};

   EXPECT_EQ(RuveDod_Write(handle, 3, 4, buffer, nullptr, nullptr), RUVEDOD_SUCCESS);
   EXPECT_EQ(Script().lastBytes, 2048u);

   /* Completed by the lower layers: the synchronous caller gets the completion's result. */
   Script().rwvAsync = true;
   // The scripted completion carries the error, while the chain call itself only says that the
   // request is pending.
   Script().completionResult = RUVEDOD_OUTOFRANGE;
   EXPECT_EQ(RuveDod_Read(handle, 0, 1, buffer, nullptr, nullptr), RUVEDOD_OUTOFRANGE);
   // The newest request's number equals the issued counter, so the line can be predicted as long
   // as nothing else issues I/O in between.
   EXPECT_TRUE(Logged("RUVEDOD-LIB   : RWv failed ioId: #" +
                      std::to_string(RuveDodIOsIssued.load()) +
                      " (17) (17) You have requested access to an area of the virtual disk "
                      "that is out of bounds.\n"));

   CallbackResult seen;
   Script().completionResult = RUVEDOD_SUCCESS;
   EXPECT_EQ(RuveDod_Read(handle, 0, 1, buffer, RecordResult, &seen), RUVEDOD_ASYNC);
   EXPECT_EQ(seen.calls, 1);
   EXPECT_EQ(seen.result, RUVEDOD_SUCCESS);
   // Three requests have been made but the count is 2. The first write was answered at once by the
   // chain, and only the two completed by the lower layers are counted, the failed one included.
   EXPECT_EQ(handle->numIOs, 2u);

   /* Answered at once by the chain, through the caller's callback. */
   Script().rwvAsync = false;
   Script().rwvResult = RUVEDOD_RDONLY;
   // The chain fails at once, yet the caller still sees RUVEDOD_ASYNC and gets RUVEDOD_RDONLY
   // through the callback.
   EXPECT_EQ(RuveDod_Write(handle, 0, 1, buffer, RecordResult, &seen), RUVEDOD_ASYNC);
   EXPECT_EQ(seen.calls, 2);
   EXPECT_EQ(seen.result, RUVEDOD_RDONLY);
   // Issued and finished requests must balance after failures too, otherwise a request would
   // appear to be outstanding for good.
   EXPECT_EQ(RuveDodIOsIssued.load() - RuveDodIOsDone.load(), 0u);
   EXPECT_EQ(Script().rwvCalls, 4);
   EXPECT_EQ(RuveDod_Close(handle), RUVEDOD_SUCCESS);
}

// A vector with more entries than the I/O record holds inline must reach the chain with nothing
// cut off: 130 entries of 512 bytes are 66560 bytes.
TEST_F(RuveDodHandleTest, VectorsLongerThanTheRecordAreCopiedWhole)
{
   DiskHandle handle = nullptr;
   ASSERT_EQ(RuveDod_Open(kPath, RUVEDOD_OPEN_LOCK, nullptr, &handle), RUVEDOD_SUCCESS);
   const uint32_t entries = 130;
   std::vector<uint8_t> data(entries * 512);
   IOVector *iov = IOV_Alloc(entries);
   for (uint32_t i = 0; i < entries; i++) {
      iov->entries[i].iov_base = data.data() + i * 512;
      iov->entries[i].iov_len = 512;
   }
   // The totals are filled in by hand and must agree with the entries: 130 sectors and 66560
   // bytes, from sector 10.
   iov->startSector = 10;
   iov->numSectors = entries;
   iov->numBytes = data.size();
   iov->read = 1;
   EXPECT_EQ(RuveDodRWv(handle, iov, nullptr, nullptr), RUVEDOD_SUCCESS);
   EXPECT_EQ(Script().lastBytes, data.size());
   // The second pass takes the route where the lower layers complete the request, and only that
   // one adds to numIOs.
   Script().rwvAsync = true;
   EXPECT_EQ(RuveDodRWv(handle, iov, nullptr, nullptr), RUVEDOD_SUCCESS);
   EXPECT_EQ(handle->numIOs, 1u);
   // The caller still owns its vector after both requests and frees it here.
   IOV_Free(iov);
   EXPECT_EQ(RuveDod_Close(handle), RUVEDOD_SUCCESS);
}

// Unlike reads and writes, a sync given a callback is refused through the return value with
// RUVEDOD_INVAL rather than answered with RUVEDOD_ASYNC.
TEST_F(RuveDodHandleTest, SyncIsSynchronousOnly)
{
   DiskHandle handle = nullptr;
   ASSERT_EQ(RuveDod_Open(kPath, RUVEDOD_OPEN_LOCK, nullptr, &handle), RUVEDOD_SUCCESS);
   CallbackResult seen;
   EXPECT_EQ(RuveDod_Sync(handle, RecordResult), RUVEDOD_INVAL);
   EXPECT_TRUE(Logged("RUVEDOD-LIB   : Asynchronous mode not implemented yet."));
   EXPECT_EQ(RuveDod_Sync(nullptr, nullptr), RUVEDOD_INVAL);
   EXPECT_TRUE(Logged("RUVEDOD-LIB   : Invalid disk handle.\n"));
   EXPECT_EQ(RuveDod_Sync(handle, nullptr), RUVEDOD_SUCCESS);
   EXPECT_EQ(seen.calls, 0);
   EXPECT_EQ(RuveDod_Close(handle), RUVEDOD_SUCCESS);
}

TEST_F(RuveDodHandleTest, LevelFiveTraceOfOneSector)
{
   // The trace level is picked up when the library starts, so it has to be set between an exit and
   // a new init.
   RuveDod_Exit();
   RuveDodLibSettings.ioTraceLevel = 5;
   ASSERT_EQ(RuveDod_Init(), RUVEDOD_SUCCESS);
   DiskHandle handle = nullptr;
   ASSERT_EQ(RuveDod_Open(kPath, RUVEDOD_OPEN_LOCK, nullptr, &handle), RUVEDOD_SUCCESS);
   uint8_t sector[512] = {};
   // Two nonzero bytes are enough to make the checksum and the dump recognisable. Offset 5 is the
   // second byte of its little-endian word, so 0x12 counts as 0x1200 and together with 0x41 gives
   // 0x1241.
   sector[0] = 'A';
   sector[5] = 0x12;
   // Drops the lines written by the open so that the indexes below start at the write.
   GzaTest::LoggedLines().clear();
   ASSERT_EQ(RuveDod_Write(handle, 7, 1, sector, nullptr, nullptr), RUVEDOD_SUCCESS);
   std::vector<std::string> lines = GzaTest::LoggedLinesStartingWith("RUVEDOD-LIB   : ");
   // One line for the request, one for its single buffer, two for checksums and 512 / 16 = 32 dump
   // rows make 36.
   ASSERT_EQ(lines.size(), 36u);
   EXPECT_EQ(lines[0], "RUVEDOD-LIB   : TRACE: write s: 7    n: 1 : 1\n");
   // The middle of this line is a buffer address that differs between runs, so only the start and
   // the length at the end are compared.
   EXPECT_EQ(lines[1].rfind("RUVEDOD-LIB   : TRACE: [0]: ", 0), 0u);
   EXPECT_EQ(lines[1].substr(lines[1].size() - 5), ":512\n");
   EXPECT_EQ(lines[2], "RUVEDOD-LIB   : CHECKSUM: write s: 7    n: 1 : 0x001241\n");
   // The request covers a single sector, so the sector's checksum equals that of the whole
   // request.
   EXPECT_EQ(lines[3], "RUVEDOD-LIB   : CHECKSUM:  sector: 7     :     0x001241\n");
   EXPECT_EQ(lines[4], "RUVEDOD-LIB   : 41 00 00 00 00 12 00 00 00 00 00 00 00 00 00 00 "
                       "A...............\n");
   for (size_t i = 5; i < lines.size(); i++) {
      EXPECT_EQ(lines[i], "RUVEDOD-LIB   : 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 "
                          "................\n")
         << i;
   }
   EXPECT_EQ(RuveDod_Close(handle), RUVEDOD_SUCCESS);
}

// The opening lines are absent by default and appear once their channel is enabled. As with the
// trace level, the setting takes effect at the next init.
TEST_F(RuveDodHandleTest, VerboseLinesFollowTheirChannel)
{
   DiskHandle handle = nullptr;
   ASSERT_EQ(RuveDod_Open(kPath, RUVEDOD_OPEN_LOCK, nullptr, &handle), RUVEDOD_SUCCESS);
   EXPECT_FALSE(Logged("RUVEDOD-LIB   : Opening \"/d/a.tvdk\": flags \"0x00000008\"\n"));
   EXPECT_EQ(RuveDod_Close(handle), RUVEDOD_SUCCESS);

   RuveDod_Exit();
   RuveDodLibSettings.logChannels = "8";
   ASSERT_EQ(RuveDod_Init(), RUVEDOD_SUCCESS);
   ASSERT_EQ(RuveDod_Open(kPath, RUVEDOD_OPEN_LOCK, nullptr, &handle), RUVEDOD_SUCCESS);
   EXPECT_TRUE(Logged("RUVEDOD-LIB   : Opening \"/d/a.tvdk\": flags \"0x00000008\"\n"));
   EXPECT_TRUE(Logged("RUVEDOD-LIB   : Opened \"/d/a.tvdk\" (flags 0x8, type "
                      "custom).\n"));
   EXPECT_EQ(RuveDod_Close(handle), RUVEDOD_SUCCESS);
}

/*
 * The check-and-repair open: the open results are scripted in order (caller's open, the
 * check open, the repair open, the open after the repair).
 */
TEST_F(RuveDodHandleTest, RepairHoldsTheLockAndHappensOnce)
{
   // The lock flag stays set in the check, the repair and the final open, so each of those opens
   // asks for the lock.
   const uint32_t flags = RUVEDOD_OPEN_CHECK_REPAIR | RUVEDOD_OPEN_LOCK;
   // Without a reported error the check would find nothing to do and the repair step would be
   // skipped.
   Script().summary.errorsFound = 1;
   Script().openResults = {RUVEDOD_NEEDSREPAIR, RUVEDOD_SUCCESS, RUVEDOD_SUCCESS,
                           RUVEDOD_SUCCESS};
   DiskHandle handle = nullptr;
   ASSERT_EQ(RuveDod_Open(kPath, flags, nullptr, &handle), RUVEDOD_SUCCESS);
   EXPECT_EQ(Script().checks, 1);
   EXPECT_EQ(Script().repairs, 1);
   EXPECT_EQ(Script().freedResults, 1);
   ASSERT_EQ(Script().openFlags.size(), 4u);
   // 0x10D and 0x109 differ only in bit 0x4, the read-only flag, which the repair has to leave out
   // because it writes.
   EXPECT_EQ(Script().openFlags[1], 0x10Du) << "the check opens read-only with the lock";
   EXPECT_EQ(Script().openFlags[2], 0x109u) << "the repair holds the lock";
   EXPECT_EQ(Script().openFlags[3], flags);
   EXPECT_EQ(RuveDod_Close(handle), RUVEDOD_SUCCESS);

   /* Still in need of repair after a repair that succeeded: reported, not repaired again. */
   RuveDodTest::ResetChainScript();
   Script().summary.errorsFound = 1;
   // Two further successes are scripted so that a second check and repair could go ahead if it
   // were tried. Four opens and one repair show that it is not.
   Script().openResults = {RUVEDOD_NEEDSREPAIR, RUVEDOD_SUCCESS, RUVEDOD_SUCCESS,
                           RUVEDOD_NEEDSREPAIR, RUVEDOD_SUCCESS, RUVEDOD_SUCCESS};
   handle = nullptr;
   EXPECT_EQ(RuveDod_Open(kPath, flags, nullptr, &handle), RUVEDOD_NEEDSREPAIR);
   EXPECT_EQ(handle, nullptr);
   EXPECT_EQ(Script().repairs, 1);
   EXPECT_EQ(Script().openFlags.size(), 4u);
   // The check chain and the repair chain are closed. The two opens that failed left nothing to
   // close.
   EXPECT_EQ(Script().closes, 2);
}

// The check summary decides what follows. With no errors the open is simply tried again. Errors
// that cannot be fixed, or whose repair would lose data, stop it before any repair. The force flag
// lets the repair proceed and logs the expected loss, here 7 and 2 sectors.
TEST_F(RuveDodHandleTest, RepairOutcomesBySummary)
{
   struct Case {
      const char *what;
      RuveDodCheckSummary summary;
      uint32_t extraFlags;
      RuveDodError repairResult;
      RuveDodError expected;
      int repairs;
      const char *line;
   };
   // When the repair itself fails, the caller gets RUVEDOD_NEEDSREPAIR and not the repair's own
   // RUVEDOD_NOSPACE, since the state of the disk is what the open has to report.
   const Case cases[] = {
      {"nothing found", {0, 0, 0, 0, 0, 0}, 0, RUVEDOD_SUCCESS, RUVEDOD_SUCCESS, 0, nullptr},
      {"unrepairable", {1, 1, 0, 0, 0, 0}, 0, RUVEDOD_SUCCESS, RUVEDOD_NEEDSREPAIR, 0,
       "RUVEDOD-LIB   : The disk /d/a.tvdk has one or more internal errors that cannot be "
       "fixed. Restore from a backup copy of this disk. This is bug 1683.\n"},
      {"loses data", {1, 0, 1, 0, 0, 0}, 0, RUVEDOD_SUCCESS, RUVEDOD_NEEDSREPAIR, 0,
       "RUVEDOD-LIB   : Disk \"/d/a.tvdk\" needs repair. Either restore from the backup copy "
       "of the disk or pass OPEN_FORCE_REAPIR flag which might cause data loss.\n"},
      {"forced", {1, 0, 0, 0, 7, 2}, RUVEDOD_OPEN_FORCE_REPAIR, RUVEDOD_SUCCESS,
       RUVEDOD_SUCCESS, 1,
       "RUVEDOD-LIB   : 7 sectors of data will be lost and an additional 2 sectors might be "
       "lost in the recovery process.\n"},
      {"repair fails", {1, 0, 0, 0, 0, 0}, 0, RUVEDOD_NOSPACE, RUVEDOD_NEEDSREPAIR, 1, nullptr},
   };
   for (const Case &c : cases) {
      RuveDodTest::ResetChainScript();
      GzaTest::LoggedLines().clear();
      Script().summary = c.summary;
      Script().repairResult = c.repairResult;
      // Only the caller's first open is made to fail. Opens beyond the scripted list succeed.
      Script().openResults = {RUVEDOD_NEEDSREPAIR};
      DiskHandle handle = nullptr;
      EXPECT_EQ(RuveDod_Open(kPath, RUVEDOD_OPEN_CHECK_REPAIR | RUVEDOD_OPEN_LOCK | c.extraFlags,
                             nullptr, &handle),
                c.expected)
         << c.what;
      EXPECT_EQ(Script().checks, 1) << c.what;
      EXPECT_EQ(Script().repairs, c.repairs) << c.what;
      // The check result is owned by the open and must be released on every outcome, including
      // those that refuse the repair.
      EXPECT_EQ(Script().freedResults, 1) << c.what;
      if (c.line != nullptr) {
         EXPECT_TRUE(Logged(c.line)) << c.what;
      }
      if (handle != nullptr) {
         EXPECT_EQ(RuveDod_Close(handle), RUVEDOD_SUCCESS);
      }
   }
   EXPECT_EQ(RuveDodHandleList, nullptr);
}

// With OPEN_PARENT a broken parent makes the open fail before the child can be judged. The child
// is therefore opened without its parent to learn the parent's name, and the parent is then
// checked by itself.
TEST_F(RuveDodHandleTest, MissingParentIsCheckedFirst)
{
   /* Caller's open, the child alone, the parent (read-only), the caller's open again. */
   Script().openResults = {RUVEDOD_OPENPARENT, RUVEDOD_SUCCESS, RUVEDOD_SUCCESS,
                           RUVEDOD_SUCCESS};
   Script().parentHint = "p.tvdk";
   DiskHandle handle = nullptr;
   const uint32_t flags = RUVEDOD_OPEN_CHECK_REPAIR | RUVEDOD_OPEN_LOCK | RUVEDOD_OPEN_PARENT;
   ASSERT_EQ(RuveDod_Open(kPath, flags, nullptr, &handle), RUVEDOD_SUCCESS);
   ASSERT_EQ(Script().openFlags.size(), 4u);
   EXPECT_EQ(Script().openFlags[1], flags & ~RUVEDOD_OPEN_PARENT);
   EXPECT_EQ(Script().openFlags[2], flags | RUVEDOD_OPEN_RDONLY);
   // The hint p.tvdk is relative, so it is joined to the directory of the child, /d.
   EXPECT_EQ(Script().openPaths[2], "/d/p.tvdk");
   EXPECT_EQ(RuveDod_Close(handle), RUVEDOD_SUCCESS);
   // The handles opened along the way for the child and the parent must be gone as well.
   EXPECT_EQ(RuveDodHandleList, nullptr);
}

// This uses a plain TEST because the library must start out uninitialised. Round 0 covers the time
// before the first init and round 1 the time after an exit, which must behave alike.
TEST(RuveDodStateTest, NothingWorksBeforeInitOrAfterExit)
{
   DiskChainSetInterfaceForTest(&RuveDodTest::ScriptedChainOps);
   for (int round = 0; round < 2; round++) {
      DiskHandle handle = nullptr;
      EXPECT_EQ(RuveDod_Open(kPath, RUVEDOD_OPEN_LOCK, nullptr, &handle), RUVEDOD_NOINIT);
      EXPECT_EQ(handle, nullptr);
      uint8_t sector[512] = {};
      CallbackResult seen;
      // The null handle would be invalid too, but the library state is checked first, so
      // RUVEDOD_NOINIT is reported. It arrives through the callback as other early errors do.
      EXPECT_EQ(RuveDod_Read(nullptr, 0, 1, sector, RecordResult, &seen), RUVEDOD_ASYNC);
      EXPECT_EQ(seen.result, RUVEDOD_NOINIT);
      EXPECT_EQ(RuveDod_Close(nullptr), RUVEDOD_NOINIT);
      EXPECT_FALSE(RuveDod_IsInitialized());
      if (round == 0) {
         ASSERT_EQ(RuveDod_Init(), RUVEDOD_SUCCESS);
         EXPECT_TRUE(RuveDod_IsInitialized());
         RuveDod_Exit();
      }
   }
   // The interface is global to the program, so the scripted one is taken out again.
   DiskChainSetInterfaceForTest(nullptr);
}

// Init calls nest: each needs its own exit, and only the last exit tears down the state and the
// object library with it.
TEST(RuveDodStateTest, InitEstablishesTheStateAndItsDefaults)
{
   const RuveDodSettings s = RuveDodDefaultSettings();
   EXPECT_STREQ(s.defaultAioMgrName, "Simple");
   EXPECT_STREQ(s.unbufferedAioMgrName, "");
   EXPECT_EQ(s.lockRetryCount, 10u);
   EXPECT_EQ(s.cloneChunkSectors, 2048u);
   EXPECT_EQ(s.combineChunkSectors, 2048u);
   EXPECT_EQ(s.zeroChunkSectors, 4096u);
   EXPECT_EQ(s.embeddedDescSectors, 32u);
   EXPECT_EQ(s.childDefaultGrainSectors, 128u);
   EXPECT_EQ(s.createPermissionMode, 0u);
   EXPECT_EQ(s.freeSpaceReserveSectors, 0u);
   EXPECT_EQ(s.ignoreExtentAccess, 0);
   EXPECT_EQ(s.objectLockEnabled, 1);
   // The allocator is a pair of functions with a context, and a block must go back through the
   // same pair with the same context.
   void *block = s.hierBitmapAllocator.alloc(s.hierBitmapAllocator.context, 64);
   ASSERT_NE(block, nullptr);
   s.hierBitmapAllocator.free(s.hierBitmapAllocator.context, block);

   ASSERT_EQ(RuveDod_Init(), RUVEDOD_SUCCESS);
   ASSERT_EQ(RuveDod_Init(), RUVEDOD_SUCCESS);
   EXPECT_TRUE(ObjLib_IsInitialized());
   ASSERT_NE(RuveDodZeroBuffer, nullptr);
   EXPECT_EQ(reinterpret_cast<uintptr_t>(RuveDodZeroBuffer) % RUVEDOD_ZERO_BUFFER_ALIGN, 0u);
   // Sampling every 4093 bytes keeps the check quick while the position within a 4096-byte page
   // shifts at each step. The stride can miss the end, so the last byte is read separately.
   for (size_t i = 0; i < RUVEDOD_ZERO_BUFFER_SIZE; i += 4093) {
      ASSERT_EQ(RuveDodZeroBuffer[i], 0) << i;
   }
   EXPECT_EQ(RuveDodZeroBuffer[RUVEDOD_ZERO_BUFFER_SIZE - 1], 0);
   EXPECT_NE(RuveDodHandleListLock, nullptr);
   RuveDod_Exit();
   EXPECT_TRUE(RuveDod_IsInitialized()) << "one exit per init";
   RuveDod_Exit();
   EXPECT_FALSE(RuveDod_IsInitialized());
   EXPECT_FALSE(ObjLib_IsInitialized());
}

// In a remote name anything from the first '?' or '!' on may hold a password or ticket and is cut
// off. In a plain path these are ordinary characters, so /d/a?b!c.tvdk is shown whole.
TEST(RuveDodPathTest, DisplayNamesKeepNoSecrets)
{
   const struct {
      const char *path;
      const char *shown;
   } cases[] = {
      {"qela-nfc://user@server:902/vol/disk.tvdk?query=secret",
       "qela-nfc://user@server:902/vol/disk.tvdk"},
      {"ZLIB-qela-nfcssl://p@h:902!ticket", "ZLIB-qela-nfcssl://p@h:902"},
      {"disk@h:902?user/password", "disk@h:902"},
      {"ha-nfcssl://u@h:1!t?q", "ha-nfcssl://u@h:1"},
      {"AUTHD://u@h:1/p?q", "AUTHD://u@h:1/p"},
      {"/d/a@b.tvdk", "/d/a@b.tvdk"},
      {"/d/a?b!c.tvdk", "/d/a?b!c.tvdk"},
   };
   for (const auto &c : cases) {
      // The display name is a new string in every case, even when nothing was cut, and the caller
      // frees it.
      char *shown = RuveDodSafeDisplayName(c.path);
      EXPECT_STREQ(shown, c.shown) << c.path;
      Mem_Free(shown);
   }
   // A name without a scheme counts as remote when '@' comes before ':'. The reverse order does
   // not, and neither does a null path.
   EXPECT_TRUE(RuveDodIsSpecialPath("disk@h:902"));
   EXPECT_FALSE(RuveDodIsSpecialPath("h:902@disk"));
   EXPECT_FALSE(RuveDodIsSpecialPath(nullptr));

   // A bare name takes the directory of the base, an absolute name replaces the base altogether,
   // and a base without a directory leaves the name as it is. A base directly under the root must
   // give /a.dig with a single slash.
   const struct {
      const char *base;
      const char *name;
      const char *joined;
   } relative[] = {
      {"/d/a.tvdk", "a.dig", "/d/a.dig"},
      {"a.tvdk", "a.dig", "a.dig"},
      {"/d/a.tvdk", "/e/a.dig", "/e/a.dig"},
      {"/a.tvdk", "a.dig", "/a.dig"},
   };
   for (const auto &c : relative) {
      char *joined = RuveDodPathRelativeTo(c.base, c.name);
      EXPECT_STREQ(joined, c.joined) << c.base;
      Mem_Free(joined);
   }
}

struct ProgressSeen {
   uint64_t reports = 0;
   uint64_t atMax = 0;
   uint64_t last = 0;
   uint64_t stopAfter = UINT64_MAX;
};

// Returns false from the stopAfter-th report on, which asks the reporter to cancel. The default of
// UINT64_MAX means that no run here gets that far.
bool CountProgress(void *data, uint64_t cur, uint64_t max) {
   ProgressSeen *seen = static_cast<ProgressSeen *>(data);
   seen->reports++;
   seen->last = cur;
   if (cur == max) {
      seen->atMax++;
   }
   return seen->reports < seen->stopAfter;
}

// Updates are given in bytes and counted in 512-byte sectors. The callback runs when progress has
// advanced by a step, not at each update.
TEST(RuveDodProgressTest, ReportsEachStepAndMaxOnce)
{
   ProgressSeen seen;
   RuveDodProgressRecord record{1000000, 0, 1000, CountProgress, &seen, 0, 0};
   // One update more than the maximum of 1000000, to show that reaching the end is reported once
   // and extra work adds no report.
   for (int i = 0; i < 1000001; i++) {
      RuveDodProgressRecordUpdate(&record, 512);
   }
   // 1000000 sectors in steps of 1000 give 1000 reports, the last of them at the maximum.
   EXPECT_EQ(seen.reports, 1000u);
   EXPECT_EQ(seen.atMax, 1u);
   EXPECT_EQ(seen.last, 1000000u);
   EXPECT_EQ(record.maxReported, 1);

   ProgressSeen stopping;
   // The third report, at sector 3000, returns false. The record remembers the cancel, so the
   // remaining 97000 updates stay silent.
   stopping.stopAfter = 3;
   RuveDodProgressRecord stopped{1000000, 0, 1000, CountProgress, &stopping, 0, 0};
   for (int i = 0; i < 100000; i++) {
      RuveDodProgressRecordUpdate(&stopped, 512);
   }
   EXPECT_EQ(stopping.reports, 3u);
   EXPECT_EQ(stopped.cancel, 1);

   /* A piece larger than a step always reports; the sum never passes max. */
   ProgressSeen big;
   RuveDodProgressRecord jumps{10, 0, 2, CountProgress, &big, 0, 0};
   // Four sectors exceed the step of 2 and are reported at 4. The next 100 are clipped to the
   // maximum of 10 and reported, and the last four change nothing, which leaves two reports.
   RuveDodProgressRecordUpdate(&jumps, 512 * 4);
   RuveDodProgressRecordUpdate(&jumps, 512 * 100);
   RuveDodProgressRecordUpdate(&jumps, 512 * 4);
   EXPECT_EQ(big.reports, 2u);
   EXPECT_EQ(jumps.cur, 10u);
   RuveDodProgressRecordUpdate(nullptr, 512);
}

bool RecordTwoStep(void *data, uint64_t cur, uint64_t max) {
   auto *seen = static_cast<std::vector<uint64_t> *>(data);
   seen->push_back(cur);
   seen->push_back(max);
   return true;
}

// One adapter fits a two-part job into a single range by doubling the maximum. Step one at 5 of 10
// becomes 5 of 20, and step two becomes 10 + 5 = 15 of 20. A missing callback counts as consent to
// go on.
TEST(RuveDodProgressTest, AdaptersPlaceTheirSteps)
{
   std::vector<uint64_t> seen;
   RuveDodTwoStep first{RecordTwoStep, &seen, 1, 1};
   RuveDodTwoStep second{RecordTwoStep, &seen, 1, 0};
   EXPECT_TRUE(RuveDodTwoStepProgressCB(&first, 5, 10));
   EXPECT_TRUE(RuveDodTwoStepProgressCB(&second, 5, 10));
   EXPECT_EQ(seen, (std::vector<uint64_t>{5, 20, 15, 20}));
   RuveDodTwoStep none{nullptr, nullptr, 0, 0};
   EXPECT_TRUE(RuveDodTwoStepProgressCB(&none, 1, 2));

   ProgressSeen bytes;
   RuveDodProgressRecord record{0, 0, 1, CountProgress, &bytes, 0, 0};
   // This adapter turns byte counts into sectors: 1024 of 4096 bytes becomes 2 of 8. It also sets
   // the record's maximum, which therefore starts at 0.
   RuveDodProgressBytes adapter{&record, nullptr, 1024, 4096};
   EXPECT_TRUE(RuveDodProgressBytesCB(&adapter));
   EXPECT_EQ(record.cur, 2u);
   EXPECT_EQ(record.max, 8u);
   // Without a record there is nothing to update, and the adapter still returns true so that the
   // work continues.
   RuveDodProgressBytes empty{nullptr, nullptr, 0, 0};
   EXPECT_TRUE(RuveDodProgressBytesCB(&empty));

   uint32_t stored = 0;
   RuveDodStoreResultCB(&stored, RUVEDOD_NOSPACE);
   EXPECT_EQ(stored, RUVEDOD_NOSPACE);
}

} // namespace
