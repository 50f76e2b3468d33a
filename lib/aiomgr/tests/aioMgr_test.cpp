/*
 * The I/O manager facade: finding managers by name, the reference counts that decide when a
 * manager's Exit runs, retries of a locked open, and the answers for NULL handles and missing
 * operations. The managers are the registration's own and the test manager "Probe".
 */
#include "aiomgr/aioMgr.h"

#include "aiomgr/init/aioMgrInit.h"
#include "aiomgr/simple.h"
#include "aiomgr/tests/support/aioMgrTestSupport.h"
#include "tools/testsupport/completion.h"
#include "tools/testsupport/log_recorder.h"
#include "blockListFerun/sanMp.h"
#include "file/fileIO.h"
#include "pendrix/sleep.h"
#include "tools/testsupport/scratch_dir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include <vector>

namespace {

using aiomgrtest::probe;
using GzaTest::Completion;

// At file scope because the sleep hook is a plain function pointer and cannot carry a test's own
// state.
std::vector<uint64_t> sleeps;

// Notes the requested time and returns at once, so the retry tests do not really wait.
void RecordSleep(uint64_t usecs) {
   sleeps.push_back(usecs);
}

// Replaces the sleep function and records the log around each test. No manager is registered here:
// a test registers what it needs and must release it, or the manager would still be found by name
// in later tests.
class AIOMgrFacade : public ::testing::Test {
protected:
   void SetUp() override {
      GzaTest::StartLogRecording();
      // The probe is one global object shared by all tests of the program, so counts and the
      // prepared answer of an earlier test have to be cleared.
      probe.opens = probe.closes = probe.exits = 0;
      probe.openResult = 0;
      sleeps.clear();
      // The replaced function is kept so that TearDown can put it back for tests outside this
      // fixture.
      previousSleep = Pendrix::System::SetSleepFunction(RecordSleep);
   }
   void TearDown() override {
      Pendrix::System::SetSleepFunction(previousSleep);
      GzaTest::StopLogRecording();
   }
   Pendrix::System::SleepFunction previousSleep = nullptr;
};

TEST_F(AIOMgrFacade, NamesAreFoundIgnoringCaseAndUnknownNamesLeaveNoHandle) {
   AIOMgrManager *manager = AIOMgr_Register(&aiomgrtest::probeOps);
   AIOMgrHandle *handle = nullptr;
   EXPECT_EQ(AIOMgr_Open(&handle, "/p", 0, 0, "pROBE"), 0u);
   ASSERT_NE(handle, nullptr);
   EXPECT_EQ(handle->manager, manager);
   EXPECT_EQ(handle->refCount, 1u);
   // The size is that of the bare handle because Probe asks for no private area per handle.
   EXPECT_EQ(handle->allocationSize, sizeof(AIOMgrHandle));
   // One reference belongs to the registration and one to the open handle; closing the handle
   // returns the count to 1.
   EXPECT_EQ(manager->refCount, 2u);
   EXPECT_EQ(AIOMgr_Close(handle), 0u);
   EXPECT_EQ(manager->refCount, 1u);

   AIOMgrHandle *none = nullptr;
   EXPECT_EQ(AIOMgr_Open(&none, "/p", 0, 0, "Nowhere"), 5u);
   EXPECT_EQ(none, nullptr);
   EXPECT_EQ(GzaTest::LoggedLines(), std::vector<std::string>{
                                  "AIOMGR: Failed to open \"/p\": aiomgr \"Nowhere\" not found.\n"});
   // Still the one open from above: the unknown name was turned away before any manager's Open
   // ran.
   EXPECT_EQ(probe.opens, 1);
   AIOMgr_Release(manager);
   EXPECT_EQ(probe.exits, 1);
}

TEST_F(AIOMgrFacade, ExitRunsAfterTheRegistryAndEveryHandleReleased) {
   AIOMgrManager *manager = AIOMgr_Register(&aiomgrtest::probeOps);
   AIOMgrHandle *a = nullptr;
   AIOMgrHandle *b = nullptr;
   ASSERT_EQ(AIOMgr_Open(&a, "/a", 0, 0, "Probe"), 0u);
   ASSERT_EQ(AIOMgr_Open(&b, "/b", 0, 0, "Probe"), 0u);
   // The count goes from 3 to 2 here, then to 1 with the first close and to 0 with the second, and
   // only that last step runs Exit. The manager pointer must not be used after that.
   AIOMgr_Release(manager); /* the registry's reference */
   EXPECT_EQ(AIOMgr_Close(a), 0u);
   EXPECT_EQ(probe.exits, 0);
   EXPECT_EQ(AIOMgr_Close(b), 0u);
   EXPECT_EQ(probe.exits, 1);
   EXPECT_EQ(probe.closes, 2);
   AIOMgrHandle *after = nullptr;
   EXPECT_EQ(AIOMgr_Open(&after, "/c", 0, 0, "Probe"), 5u); /* unlinked with the last */
}

TEST_F(AIOMgrFacade, AFailedOpenDropsItsReference) {
   AIOMgrManager *manager = AIOMgr_Register(&aiomgrtest::probeOps);
   probe.openResult = 0x60003;
   AIOMgrHandle *handle = nullptr;
   EXPECT_EQ(AIOMgr_Open(&handle, "/p", 0, 0, "Probe"), 0x60003u);
   EXPECT_EQ(handle, nullptr);
   // The open took a reference before calling the manager and gave it back on failure. Were it
   // kept, the release below would not bring the count to zero and Exit would not run.
   EXPECT_EQ(manager->refCount, 1u);
   AIOMgr_Release(manager);
   EXPECT_EQ(probe.exits, 1);
}

TEST_F(AIOMgrFacade, AManagerWhoseInitFailedOpensNothing) {
   AIOMgrManager *broken = AIOMgr_Register(&aiomgrtest::brokenOps);
   // Registration still returns a manager when its Init fails. It holds a reference that must be
   // released, but opens pass it over as if the name were unknown.
   EXPECT_FALSE(broken->initialized);
   AIOMgrHandle *handle = nullptr;
   EXPECT_EQ(AIOMgr_Open(&handle, "/p", 0, 0, "broken"), 5u);
   // Broken shares Probe's Open function, so a zero here proves that the open was refused before
   // that function was reached.
   EXPECT_EQ(probe.opens, 0);
   AIOMgr_Release(broken);
}

TEST_F(AIOMgrFacade, TheFirstRegisteredOfOneNameIsTaken) {
   AIOMgrManager *first = AIOMgr_Register(&aiomgrtest::brokenOps);
   // A renamed copy of the Probe table gives three managers called "Broken": one whose Init failed
   // and two that work. The search skips the first and takes the earlier of the other two.
   AIOMgrOps second = aiomgrtest::probeOps;
   second.name = "Broken";
   AIOMgrManager *usable = AIOMgr_Register(&second);
   AIOMgrManager *third = AIOMgr_Register(&second);
   AIOMgrHandle *handle = nullptr;
   ASSERT_EQ(AIOMgr_Open(&handle, "/p", 0, 0, "Broken"), 0u); /* the failed one is skipped */
   EXPECT_EQ(handle->manager, usable);
   EXPECT_EQ(AIOMgr_Close(handle), 0u);
   AIOMgr_Release(first);
   AIOMgr_Release(usable);
   AIOMgr_Release(third);
}

TEST_F(AIOMgrFacade, LockedOpensAreRetriedWithSleepsAndOtherErrorsEndAtOnce) {
   AIOMgrManager *manager = AIOMgr_Register(&aiomgrtest::probeOps);
   probe.openResult = AIOMGR_FILE_LOCKED;
   AIOMgrHandle *handle = nullptr;
   // Three retries mean up to four opens: the first try and one after each sleep of 300000
   // microseconds. The fourth failure is returned with neither a sleep nor a log line, hence three
   // of each.
   EXPECT_EQ(AIOMgr_OpenWithRetry(&handle, "/locked", 0, 0, "Probe", 3), 0x40003u);
   EXPECT_EQ(probe.opens, 4);
   EXPECT_EQ(sleeps, (std::vector<uint64_t>{300000, 300000, 300000}));
   EXPECT_EQ(GzaTest::LoggedLines(),
             (std::vector<std::string>{
                "AIOMGR: AIOMgr_OpenWithRetry: Descriptor file '/locked' locked (try 0)\n",
                "AIOMGR: AIOMgr_OpenWithRetry: Descriptor file '/locked' locked (try 1)\n",
                "AIOMGR: AIOMgr_OpenWithRetry: Descriptor file '/locked' locked (try 2)\n"}));

   probe.opens = 0;
   sleeps.clear();
   // Any result other than the locked one ends the loop, so the allowance of 3 retries goes
   // unused: one open and no sleep.
   probe.openResult = 0x60003;
   EXPECT_EQ(AIOMgr_OpenWithRetry(&handle, "/missing", 0, 0, "Probe", 3), 0x60003u);
   EXPECT_EQ(probe.opens, 1);
   EXPECT_TRUE(sleeps.empty());

   probe.openResult = 0;
   // A retry count of 0 still makes the first attempt.
   EXPECT_EQ(AIOMgr_OpenWithRetry(&handle, "/free", 0, 0, "Probe", 0), 0u);
   EXPECT_EQ(AIOMgr_Close(handle), 0u);
   AIOMgr_Release(manager);
}


TEST_F(AIOMgrFacade, MissingOperationsAnswer14AndSetAllocSizeThroughTheCallback) {
   AIOMgrManager *manager = AIOMgr_Register(&aiomgrtest::probeOps);
   AIOMgrHandle *handle = nullptr;
   ASSERT_EQ(AIOMgr_Open(&handle, "/p", 0, 0, "Probe"), 0u);
   uint64_t size = 0;
   uint32_t flags = 0;
   // Probe's table fills only the name, Init, Exit, Open and Close, so the facade itself has to
   // answer for the operations here: 14, or false where the answer is a bool.
   EXPECT_EQ(AIOMgr_Queue(handle, nullptr, 0, 0, 0, 0, 0, nullptr, nullptr), 14u);
   EXPECT_EQ(AIOMgr_GetSize(handle, &size), 14u);
   EXPECT_EQ(AIOMgr_GetOpenFlags(handle, &flags), 14u);
   EXPECT_FALSE(AIOMgr_Wait(handle, 0, 0));
   EXPECT_FALSE(AIOMgr_IsHandleAsync(handle));
   EXPECT_EQ(AIOMgr_SetAllocSize(handle, 4096, nullptr, nullptr), 14u);
   Completion done;
   // Without a callback the 14 is the return value; with one the call answers 1 and the callback
   // gets the 14, with tag 0 and no bytes.
   EXPECT_EQ(AIOMgr_SetAllocSize(handle, 4096, Completion::Record, &done), 1u);
   EXPECT_EQ(done.calls, 1);
   EXPECT_EQ(done.tag, 0u);
   EXPECT_EQ(done.bytes, 0u);
   EXPECT_EQ(done.result, 14u);
   EXPECT_EQ(AIOMgr_Close(handle), 0u);
   AIOMgr_Release(manager);
}

TEST_F(AIOMgrFacade, NullHandlesAnswer14OrFalseWithAWarning) {
   uint64_t a = 0;
   uint64_t b = 0;
   uint32_t flags = 0;
   Completion done;
   EXPECT_EQ(AIOMgr_Close(nullptr), 14u);
   EXPECT_EQ(AIOMgr_Queue(nullptr, nullptr, 0, 0, 0, 0, 0, Completion::Record, &done), 14u);
   EXPECT_EQ(AIOMgr_Ioctl(nullptr, 1, nullptr, 0, nullptr, 0, nullptr), 14u);
   EXPECT_EQ(AIOMgr_IoctlAsync(nullptr, 1, nullptr, 0, nullptr, 0, nullptr, 0,
                               Completion::Record, &done),
             14u);
   EXPECT_EQ(AIOMgr_GetSize(nullptr, &a), 14u);
   EXPECT_EQ(AIOMgr_Truncate(nullptr, 0), 14u);
   EXPECT_EQ(AIOMgr_Sync(nullptr), 14u);
   EXPECT_EQ(AIOMgr_GetAllocSize(nullptr, &a, &b), 14u);
   EXPECT_EQ(AIOMgr_SetAllocSize(nullptr, 0, Completion::Record, &done), 14u);
   EXPECT_EQ(AIOMgr_GetOpenFlags(nullptr, &flags), 14u);
   EXPECT_FALSE(AIOMgr_SupportsFileSize(nullptr, 0));
   // The callback was handed to three of the calls above and must not have run: a NULL handle is
   // reported by the return value alone, unlike a missing SetAllocSize on a real handle.
   EXPECT_EQ(done.calls, 0);
   EXPECT_FALSE(AIOMgr_Wait(nullptr, 0, 0));
   EXPECT_FALSE(AIOMgr_IsHandleAsync(nullptr));
   AIOMgr_ForceSyncMode(nullptr, 1);
   // The comparison covers the whole log, so it also shows that the calls answering 14, and the
   // file size query, log nothing for a NULL handle.
   EXPECT_EQ(GzaTest::LoggedLines(),
             (std::vector<std::string>{
                "AIOMgr_Wait: Unsupported since handle is NULL.\n",
                "AIOMgr_IsHandleAsync: Unsupported since handle is NULL.\n",
                "AIOMGR: AIOMgr_ForceSyncMode: AIOHandle should not be NULL\n"}));
}

TEST(AIOMgrFacadeDeath, ANullPathStops) {
   AIOMgrHandle *handle = nullptr;
   // The stop happens in a child process, so the test program goes on; the pattern leaves the line
   // number open.
   EXPECT_DEATH(AIOMgr_Open(&handle, nullptr, 0, 0, nullptr), "VERIFY lib/aiomgr/aioMgr:[0-9]+ bugNr=0");
}

/* The registration of the system's managers, and a manager's life beyond AIOMgr_Exit. */
TEST_F(AIOMgrFacade, InitRegistersSimpleThenAnUnusableSanMp) {
   /* SanMp's Init fails on a sysfs whose SCSI hosts cannot be listed. */
   GzaTest::ScratchDir sysfs("aiomgr-sysfs");
   std::filesystem::create_directories(sysfs.File("bus/scsi"));
   // Must be set before AIOMgr_Init, because registering a manager runs its Init. It stays set
   // until the direct registration of SanMp near the end, which has to fail in the same way.
   setenv("GZA_SYSFS_ROOT", sysfs.Path().c_str(), 1);
   AIOMgr_Init();
   // The second call is counted, not repeated: it takes a second AIOMgr_Exit to give up the
   // registered managers.
   AIOMgr_Init();
   AIOMgrHandle *handle = nullptr;
   // SanMp is registered, but its failed Init makes the open answer exactly as for an unknown
   // name.
   EXPECT_EQ(AIOMgr_Open(&handle, "/nonexistent/x", FILEIO_OPEN_ACCESS_READ, 0, "sanmp"), 5u);
   EXPECT_EQ(GzaTest::LoggedLines(),
             std::vector<std::string>{
                "AIOMGR: Failed to open \"/nonexistent/x\": aiomgr \"sanmp\" not found.\n"});
   ASSERT_EQ(AIOMgr_Open(&handle, GZA_SOURCE_DIR "/CMakeLists.txt", FILEIO_OPEN_ACCESS_READ, 0,
                         "simple"),
             0u);
   EXPECT_STREQ(handle->manager->name, "Simple");
   EXPECT_EQ(handle->manager->handlePrivateSize, 48u);
   // This is the size of AIOMgrSimpleStats: four 32-bit counters, 16 bytes, and two 64-bit ones,
   // 16 more.
   EXPECT_EQ(handle->manager->privateSize, 32u);
   AIOMgr_Exit();
   AIOMgr_Exit(); /* the last: Simple lives on for the open handle */
   // The open handle still holds a reference, so Simple's Exit has not run and no statistics are
   // logged until the close below.
   EXPECT_TRUE(GzaTest::LoggedLinesStartingWith("AIOMGR-S").empty());
   EXPECT_EQ(AIOMgr_Close(handle), 0u);
   EXPECT_EQ(GzaTest::LoggedLinesStartingWith("AIOMGR-S"),
             std::vector<std::string>{
                "AIOMGR-S : stat o=1 r=0 w=0 i=0 br=0 bw=0\n"});
   AIOMgr_Exit(); /* one too many does nothing */

   AIOMgrManager *sanMp = AIOMgr_Register(&aioMgrSanMpOps);
   // Both private sizes are filled in at registration even though Init fails.
   EXPECT_EQ(sanMp->privateSize, 32u);
   EXPECT_EQ(sanMp->handlePrivateSize, 80u);
   EXPECT_FALSE(sanMp->initialized);
   AIOMgr_Release(sanMp);
   // The variable belongs to the whole process, so it is removed to keep later tests from seeing
   // the scratch directory.
   unsetenv("GZA_SYSFS_ROOT");
}

} // namespace
