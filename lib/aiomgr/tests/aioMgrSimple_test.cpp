/*
 * The "Simple" manager over real files: transfers with and without callbacks, the end of the
 * file, open failures and the authorisation-service open, the other operations of its table
 * and its statistics.
 */
#include "aiomgr/simple.h"

#include "aiomgr/tests/support/aioMgrTestSupport.h"
#include "tools/testsupport/completion.h"
#include "tools/testsupport/log_recorder.h"
#include "file/fileIO.h"
#include "tools/testsupport/scratch_dir.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <string>
#include <unistd.h>

namespace {

using GzaTest::Completion;

// Gives each test a fresh file of 10000 'x' bytes and its own registered manager, so the counters
// start at zero and the expected totals cover that test's requests alone.
class AIOMgrSimple : public ::testing::Test {
protected:
   void SetUp() override {
      GzaTest::StartLogRecording();
      manager = AIOMgr_Register(&aioMgrSimpleOps);
      path = dir.File("data");
      std::ofstream(path, std::ios::binary) << std::string(10000, 'x');
   }
   void TearDown() override {
      // A test that releases the manager itself sets the pointer to nullptr; without this check
      // the reference would be dropped twice.
      if (manager != nullptr) {
         AIOMgr_Release(manager);
      }
      // Recording ends after the release, so the statistics line that Exit writes still goes to
      // the recorder.
      GzaTest::StopLogRecording();
   }
   AIOMgrHandle *Open(uint32_t flags = FILEIO_OPEN_ACCESS_READ | FILEIO_OPEN_ACCESS_WRITE) {
      AIOMgrHandle *handle = nullptr;
      // A function that returns a value cannot use ASSERT, so a failed open is reported here and
      // the caller must check the handle for nullptr before using it. The null manager name
      // selects the default manager.
      EXPECT_EQ(AIOMgr_Open(&handle, path.c_str(), flags, FILEIO_ACTION_OPEN, nullptr), 0u);
      return handle;
   }
   const AIOMgrSimpleStats &Stats() const {
      // The reference points into the manager's private area, so it must not be used after the
      // last release of the manager.
      return *static_cast<const AIOMgrSimpleStats *>(manager->privateData);
   }

   GzaTest::ScratchDir dir{"gza-aiomgr"};
   AIOMgrManager *manager = nullptr;
   std::string path;
};

TEST_F(AIOMgrSimple, TransfersScatterAndGatherAndCallbacksRunBeforeTheReturn) {
   AIOMgrHandle *handle = Open();
   ASSERT_NE(handle, nullptr);
   char head[3] = {'a', 'b', 'c'};
   char tail[2] = {'d', 'e'};
   // Two separate pieces of 3 and 2 bytes are written as one run of 5 at offset 100; reading them
   // back through a single vector shows that they landed next to each other and in order.
   struct iovec out[] = {{head, sizeof head}, {tail, sizeof tail}};
   EXPECT_EQ(AIOMgr_Queue(handle, out, 2, 1, 100, 5, 0, nullptr, nullptr), 0u);

   char got[5] = {};
   struct iovec in[] = {{got, sizeof got}};
   Completion done;
   // With a callback the request answers 1 whatever the outcome, and the outcome itself arrives in
   // done.result. The callback has already run here, so done can be checked without waiting.
   EXPECT_EQ(AIOMgr_Queue(handle, in, 1, 0, 100, 5, 7, Completion::Record, &done), 1u);
   EXPECT_EQ(done.calls, 1);
   EXPECT_EQ(done.tag, 7u);
   EXPECT_EQ(done.bytes, 5u);
   EXPECT_EQ(done.result, 0u);
   EXPECT_EQ(std::string(got, 5), "abcde");

   /* Past the end: 9 with what was read, also through the callback. */
   char big[64];
   struct iovec past[] = {{big, sizeof big}};
   // The file ends at 10000, so a read of 64 bytes at 9990 finds just 10. Without a callback the
   // caller learns only the 9; the callback below also gets the 10 bytes.
   EXPECT_EQ(AIOMgr_Queue(handle, past, 1, 0, 9990, 64, 0, nullptr, nullptr), 9u);
   Completion eof;
   EXPECT_EQ(AIOMgr_Queue(handle, past, 1, 0, 9990, 64, 3, Completion::Record, &eof), 1u);
   EXPECT_EQ(eof.calls, 1);
   EXPECT_EQ(eof.bytes, 10u);
   EXPECT_EQ(eof.result, 9u);

   /* A request the file library cannot carry in one transfer is refused, not a stop. */
   EXPECT_EQ(AIOMgr_Queue(handle, past, 1, 0, 0, FILEIO_MAX_REQUEST, 0, nullptr, nullptr),
             (87u << 16) | 2);

   EXPECT_EQ(Stats().opens, 1u);
   EXPECT_EQ(Stats().writes, 1u);
   // The four are the read back, the two past the end and the refused one: a request is counted
   // even when it fails.
   EXPECT_EQ(Stats().reads, 4u);
   EXPECT_EQ(Stats().bytesWritten, 5u);
   // The sum is of lengths asked for, not of bytes moved: both reads past the end add 64 although
   // 10 bytes arrived, and the refused request adds its whole length.
   EXPECT_EQ(Stats().bytesRead, 5u + 64 + 64 + FILEIO_MAX_REQUEST);
   EXPECT_EQ(AIOMgr_Close(handle), 0u);
}

TEST_F(AIOMgrSimple, SizesFlagsSyncAndTheOperationsItDoesNotOffer) {
   AIOMgrHandle *handle = Open();
   ASSERT_NE(handle, nullptr);
   uint64_t size = 0;
   uint64_t allocated = 0;
   EXPECT_EQ(AIOMgr_GetSize(handle, &size), 0u);
   EXPECT_EQ(size, 10000u);
   // Shrinking first gives the next query a size different from the 10000 already in the variable,
   // so a call that left it untouched would fail the check.
   EXPECT_EQ(AIOMgr_Truncate(handle, 4096), 0u);
   EXPECT_EQ(AIOMgr_GetAllocSize(handle, &size, &allocated), 0u);
   EXPECT_EQ(size, 4096u);
   EXPECT_EQ(AIOMgr_Sync(handle), 0u);
   uint32_t flags = 0;
   EXPECT_EQ(AIOMgr_GetOpenFlags(handle, &flags), 0u);
   // Only the two low bits are compared, so other bits in the reported flags do not matter here.
   EXPECT_EQ(flags & 3u, 3u);
   EXPECT_TRUE(AIOMgr_SupportsFileSize(handle, 1u << 30));
   EXPECT_FALSE(AIOMgr_IsHandleAsync(handle));
   EXPECT_FALSE(AIOMgr_Wait(handle, 0, 0));
   AIOMgr_ForceSyncMode(handle, 1);
   AIOMgr_ForceSyncMode(handle, 0);

   Completion done;
   // The manager does not offer this operation, yet with a callback the call still answers 1 and
   // the refusal, 14, goes through the callback.
   EXPECT_EQ(AIOMgr_SetAllocSize(handle, 1 << 20, Completion::Record, &done), 1u);
   EXPECT_EQ(done.calls, 1);
   EXPECT_EQ(done.result, 14u);

   /* No device-control code is known to plain files: ERROR_INVALID_FUNCTION. */
   uint32_t returned = 99;
   // The result packs error 1 over type 2: 1 << 16 | 2 = 0x10002. The asynchronous form below
   // delivers the same value through its callback, along with the tag 4.
   EXPECT_EQ(AIOMgr_Ioctl(handle, 0x2D1400, nullptr, 0, nullptr, 0, &returned), 0x10002u);
   EXPECT_EQ(returned, 0u);
   Completion ioctl;
   EXPECT_EQ(AIOMgr_IoctlAsync(handle, 0x2D1400, nullptr, 0, nullptr, 0, nullptr, 4,
                               Completion::Record, &ioctl),
             1u);
   EXPECT_EQ(ioctl.calls, 1);
   EXPECT_EQ(ioctl.tag, 4u);
   EXPECT_EQ(ioctl.result, 0x10002u);
   EXPECT_EQ(Stats().ioctls, 2u);
   EXPECT_EQ(AIOMgr_Close(handle), 0u);
}

TEST_F(AIOMgrSimple, OpenFailures) {
   AIOMgrHandle *handle = nullptr;
   const std::string missing = dir.File("missing");
   // 0x60003 is detail 6 over type 3. The handle must stay nullptr after a failure, since there is
   // nothing to close.
   EXPECT_EQ(AIOMgr_Open(&handle, missing.c_str(), FILEIO_OPEN_ACCESS_READ, FILEIO_ACTION_OPEN,
                         "Simple"),
             0x60003u);
   EXPECT_EQ(handle, nullptr);
   /* The authorisation service opens only with both kinds of sharing. */
   EXPECT_EQ(AIOMgr_Open(&handle, path.c_str(),
                         AIOMGR_SIMPLE_OPEN_AUTHD | FILEIO_OPEN_EXCLUSIVE_READ, 0, nullptr),
             12u);
   EXPECT_EQ(AIOMgr_Open(&handle, path.c_str(),
                         AIOMGR_SIMPLE_OPEN_AUTHD | FILEIO_OPEN_EXCLUSIVE_WRITE, 0, nullptr),
             12u);
   EXPECT_EQ(handle, nullptr);
   // One open of the missing file and two refused for their sharing flags make 3.
   EXPECT_EQ(Stats().opens, 3u); /* failed opens count too */
}

TEST_F(AIOMgrSimple, AnAdministratorOpensThroughTheAuthorisationServiceDirectly) {
   if (geteuid() != 0) {
      GTEST_SKIP() << "the direct open of the service's client needs root";
   }
   AIOMgrHandle *handle = Open(AIOMGR_SIMPLE_OPEN_AUTHD);
   ASSERT_NE(handle, nullptr);
   uint32_t flags = 0;
   EXPECT_EQ(AIOMgr_GetOpenFlags(handle, &flags), 0u);
   // The open asked for no access flags, but the handle reports reading and writing; the
   // comparison is exact, so the authorisation flag must not show up in the answer.
   EXPECT_EQ(flags, static_cast<uint32_t>(FILEIO_OPEN_ACCESS_READ | FILEIO_OPEN_ACCESS_WRITE));
   char got[4] = {};
   struct iovec in[] = {{got, sizeof got}};
   EXPECT_EQ(AIOMgr_Queue(handle, in, 1, 0, 0, 4, 0, nullptr, nullptr), 0u);
   EXPECT_EQ(std::string(got, 4), "xxxx");
   EXPECT_EQ(AIOMgr_Close(handle), 0u);
}

TEST_F(AIOMgrSimple, StatisticsAreLoggedOnlyAfterOpens) {
   // No file has been opened yet, so this release runs Exit without a log line. The pointer is
   // cleared so that TearDown does not release the manager again should the test end early.
   AIOMgr_Release(manager);
   manager = nullptr;
   EXPECT_TRUE(GzaTest::LoggedLinesStartingWith("AIOMGR-S").empty());

   // A new registration starts with new counters. The handle must be closed before the release
   // below, or its reference would keep Exit from running and no line would be logged.
   manager = AIOMgr_Register(&aioMgrSimpleOps);
   AIOMgrHandle *handle = Open(FILEIO_OPEN_ACCESS_READ);
   char got[100];
   struct iovec in[] = {{got, sizeof got}};
   EXPECT_EQ(AIOMgr_Queue(handle, in, 1, 0, 0, 100, 0, nullptr, nullptr), 0u);
   EXPECT_EQ(AIOMgr_Close(handle), 0u);
   AIOMgr_Release(manager);
   manager = nullptr;
   // Comparing the whole list also shows that the first manager, which opened nothing, added no
   // line of its own.
   EXPECT_EQ(GzaTest::LoggedLinesStartingWith("AIOMGR-S"),
             std::vector<std::string>{"AIOMGR-S : stat o=1 r=1 w=0 i=0 br=100 bw=0\n"});
}

} // namespace
