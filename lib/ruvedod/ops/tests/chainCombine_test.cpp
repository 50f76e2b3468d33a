/*
 * The two copy engines of the chain over scripted extents: the combine of a range of links
 * into its lowest link (data, CIDs, the disk database, refusals, cancel and resume) and the
 * chain copy into another chain (holes, zeros, pieces, cancel), both with pieces completing
 * later on other threads.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "base/log.h"
#include "misc/container/iovector.h"
#include "ruvedod/link/chain.h"
#include "ruvedod/link/chainCombine.h"
#include "ruvedod/link/link.h"
#include "ruvedod/interface/linkInfo.h"
#include "ruveDod.h"
#include "ruvedod/base/ruveDodState.h"
#include "support/ioDone.h"
#include "support/scriptedExtent.h"
#include "tools/testsupport/log_recorder.h"
#include "tools/testsupport/scratch_dir.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// GCC announces a sanitizer with these macros, while Clang answers through __has_feature. That
// query sits in a nested #if because a compiler without __has_feature could not parse it, even
// behind a defined() test in the same condition.
#define COMBINE_MEMORY_TEST_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define COMBINE_MEMORY_TEST_SANITIZED 1
#endif
#endif

namespace {

using RuveDodTest::ScriptedDisk;
using RuveDodTest::ScriptedDisks;

constexpr uint64_t kSectors = 4096; /* 2 MiB */

/* The end of an asynchronous operation, waited for from the test thread. */
struct Ending {
   // Guards calls and result, which a completing thread writes while the test thread waits.
   std::mutex lock;
   std::condition_variable cv;
   int calls = 0;
   // Stays RUVEDOD_ASYNC until Done runs, so an operation that has not ended cannot be mistaken
   // for a success.
   RuveDodError result = RUVEDOD_ASYNC;

   // Runs on whichever thread finishes the operation. It counts its calls instead of setting a
   // flag, so a test can also check that the end was reported exactly once.
   static void Done(void *data, RuveDodError err)
   {
      Ending *e = static_cast<Ending *>(data);
      std::lock_guard<std::mutex> guard(e->lock);
      e->calls++;
      e->result = err;
      // Notified with the lock still held: the waiter cannot return from Wait, and perhaps destroy
      // an Ending on its stack, while cv is still in use here.
      e->cv.notify_all();
   }
   RuveDodError Wait()
   {
      std::unique_lock<std::mutex> guard(lock);
      // The predicate covers an operation that ended before Wait was entered, as well as spurious
      // wakeups. A second Wait returns at once with the latest result.
      cv.wait(guard, [this] { return calls > 0; });
      return result;
   }
};

/* Progress reports; stops once cur reaches stopAt (0: never). */
struct Reports {
   std::vector<uint64_t> cur;
   uint64_t max = 0;
   uint64_t stopAt = 0;

   // Returning false asks the engine to stop. With stopAt 3072 a report of 2560 goes on and one of
   // 3072 stops; the stopping report is recorded too. There is no lock here, so the tests read cur
   // only after Ending::Wait has returned.
   static bool Fn(void *data, uint64_t cur, uint64_t max)
   {
      Reports *r = static_cast<Reports *>(data);
      r->cur.push_back(cur);
      r->max = max;
      return r->stopAt == 0 || cur < r->stopAt;
   }
};

std::string ReadText(const std::string &path)
{
   std::ifstream in(path, std::ios::binary);
   std::stringstream text;
   text << in.rdbuf();
   return text.str();
}

// Reads one value in kB from the process status: for a line such as "VmHWM:   5120 kB", stol skips
// the blanks, stops at the unit and gives 5120. The colon in the key keeps a longer field name
// from matching. Gives -1 if the field is absent.
long StatusKb(const char *field)
{
   std::ifstream in("/proc/self/status");
   std::string line;
   const std::string key = std::string(field) + ":";
   while (std::getline(in, line)) {
      if (line.rfind(key, 0) == 0) {
         return std::stol(line.substr(key.size()));
      }
   }
   return -1;
}

// Holds up to two open chains for a test and closes them itself. A test that closes mChain early
// must set it to nullptr or open another chain into it, or TearDown would close it twice.
class CopyEngineTest : public ::testing::Test {
protected:
   void SetUp() override
   {
      ASSERT_EQ(RuveDod_Init(), RUVEDOD_SUCCESS);
      RuveDodTest::InstallScriptedExtents();
      GzaTest::StartLogRecording();
      Log_SetChannel(1544, true);
      Log_SetChannel(1545, true);
      // The chunk sizes are process-wide settings, so they are saved here and put back in
      // TearDown; tests are free to change them in between.
      mCloneChunk = RuveDodLibSettings.cloneChunkSectors;
      mCombineChunk = RuveDodLibSettings.combineChunkSectors;
      RuveDodLibSettings.cloneChunkSectors = 64;
   }
   void TearDown() override
   {
      // Chains are closed before the scripted extents and the library go away, because closing
      // still works through both.
      for (DiskChain *chain : {mChain, mDst}) {
         if (chain != nullptr) {
            EXPECT_EQ(RUVEDOD_SUCCESS, chain->ops->Close(chain));
         }
      }
      RuveDodLibSettings.cloneChunkSectors = mCloneChunk;
      RuveDodLibSettings.combineChunkSectors = mCombineChunk;
      Log_SetChannel(1544, false);
      Log_SetChannel(1545, false);
      GzaTest::StopLogRecording();
      RuveDodTest::RemoveScriptedExtents();
      RuveDod_Exit();
   }

   // Makes a scripted extent and a descriptor of the same name. The descriptor is rewritten on
   // each call, but emplace leaves an existing scripted disk of that name, with its data, as it
   // is. An empty hint leaves the parent line out; ddb is appended as it stands and needs its own
   // line ends.
   std::string Disk(const std::string &name, uint32_t cid, uint32_t parentCID,
                    const std::string &hint, const std::string &ddb = "")
   {
      ScriptedDisks().emplace(name, ScriptedDisk(kSectors));
      char ids[64];
      snprintf(ids, sizeof ids, "CID=%08x\nparentCID=%08x\n", cid, parentCID);
      std::ofstream(mDir.File(name), std::ios::binary | std::ios::trunc)
         << "# Disk DescriptorFile\nversion=1\nencoding=\"UTF-8\"\n" << ids
         << "createType=\"custom\"\n"
         << (hint.empty() ? "" : "parentFileNameHint=\"" + hint + "\"\n")
         << "\n# Extent description\nRW " << kSectors << " SPARSE \"" << name << "\"\n"
         << "\n# The Disk Data Base \n#DDB\n\n" << ddb;
      return mDir.File(name);
   }
   /* top (CID 3) over mid (2) over base (1): base full of 0x33, mid and top partly over it. */
   void ThreeLinks()
   {
      // Sectors 100 to 1599 are held by mid and 1000 to 1999 by top, so top hides mid from 1000 on
      // and the two together cover 1900 sectors. Both give ddb.note so that a test can tell whose
      // value wins.
      Disk("top.tvdk", 3, 2, "mid.tvdk", "ddb.note = \"top\"\nddb.grain = \"7\"\n");
      Disk("mid.tvdk", 2, 1, "base.tvdk", "ddb.note = \"mid\"\nddb.midOnly = \"yes\"\n");
      Disk("base.tvdk", 1, RUVEDOD_NO_PARENT_CID, "");
      ScriptedDisks()["base.tvdk"].Hold(0, kSectors, 0x33);
      ScriptedDisks()["mid.tvdk"].Hold(100, 1500, 0x22);
      ScriptedDisks()["top.tvdk"].Hold(1000, 1000, 0x11);
   }
   // A failed open is recorded but does not end the test, and gives nullptr; tests that go on to
   // use the chain after a doubtful open check for that first.
   DiskChain *Open(const std::string &name)
   {
      DiskChain *chain = nullptr;
      EXPECT_EQ(RUVEDOD_SUCCESS,
                DiskChainOps.Open(mDir.File(name).c_str(),
                                  RUVEDOD_OPEN_PARENT | RUVEDOD_OPEN_MULTIWRITER, 64, nullptr,
                                  &chain));
      return chain;
   }
   // Reads the whole chain as a guest would see it. The buffer starts as 0xEE, so a sector that
   // the read left alone differs from both data and zeros. done.error is looked at straight after
   // RWv without waiting, so this needs extents whose reads finish within the call, not ones with
   // held or delayed reads.
   std::vector<uint8_t> View(DiskChain *chain)
   {
      std::vector<uint8_t> bytes(chain->capacity * 512, 0xEE);
      IOVector iov;
      struct iovec entry;
      IOV_InitSingle(&iov, &entry, 0, chain->capacity, 512, bytes.data(), 1);
      RuveDodTest::IODone done;
      RuveDodIOCompletion completion = {iov.numBytes, RUVEDOD_SUCCESS, RuveDodTest::RecordIODone,
                                        &done, 0, 0, 0};
      EXPECT_EQ(RUVEDOD_ASYNC, chain->ops->RWv(chain, &iov, &completion, 0));
      EXPECT_EQ(RUVEDOD_SUCCESS, done.error);
      return bytes;
   }
   // Starts a combine on mChain. The return value tells only whether it was started; the outcome
   // arrives in ending, which must outlive the operation. Without reports or chunks the matching
   // callback is null. With chunks the engine pauses after a chunk and waits for CombineStep.
   RuveDodError Combine(uint32_t offset, uint32_t count, Ending *ending, Reports *reports = nullptr,
                        uint8_t useChunkSize = 0, Ending *chunks = nullptr)
   {
      DiskChainCombineArgs args{};
      args.linkOffset = offset;
      args.numLinks = count;
      args.progressFn = reports != nullptr ? Reports::Fn : nullptr;
      args.progressData = reports;
      args.doneFn = Ending::Done;
      args.doneData = ending;
      args.chunkDoneFn = chunks != nullptr ? Ending::Done : nullptr;
      args.chunkDoneData = chunks;
      args.useChunkSize = useChunkSize;
      return mChain->ops->Combine(mChain, &args);
   }
   size_t Logged(const std::string &prefix)
   {
      return GzaTest::LoggedLinesStartingWith(prefix).size();
   }
   // Adds up the lengths of the recorded writes, so a sector written twice counts twice. Clear
   // writes first to measure one operation alone.
   uint64_t WrittenSectors(const std::string &name)
   {
      uint64_t sectors = 0;
      for (const RuveDodTest::ScriptedWrite &w : ScriptedDisks()[name].writes) {
         for (const struct iovec &e : w.entries) {
            sectors += e.iov_len / 512;
         }
      }
      return sectors;
   }

   GzaTest::ScratchDir mDir{"ruvedod-copy"};
   // nullptr whenever no chain is open, which is what TearDown goes by.
   DiskChain *mChain = nullptr;
   DiskChain *mDst = nullptr;
   uint64_t mCloneChunk = 0;
   uint64_t mCombineChunk = 0;
};

TEST_F(CopyEngineTest, CombineFoldsTheRangeIntoItsLowestLink)
{
   /* Mid's holes fall through to the destination, or read as zeros over its data. */
   for (const uint32_t midHoles : {LINK_RUN_FROM_PARENT, LINK_RUN_ZEROS}) {
      SCOPED_TRACE(midHoles);
      RuveDodTest::InstallScriptedExtents();
      ThreeLinks();
      ScriptedDisks()["mid.tvdk"].unheldMode = midHoles;
      mChain = Open("top.tvdk");
      // The view before the combine is the reference: whatever mid's holes mean, the lowest link
      // must afterwards hold these bytes by itself.
      const std::vector<uint8_t> before = View(mChain);
      ScriptedDisks()["base.tvdk"].writes.clear();
      Ending ending;
      Reports reports;
      // A started combine returns RUVEDOD_SUCCESS, not RUVEDOD_ASYNC as the chain copy does.
      ASSERT_EQ(RUVEDOD_SUCCESS, Combine(0, 3, &ending, &reports));
      ASSERT_EQ(RUVEDOD_SUCCESS, ending.Wait());
      EXPECT_EQ(1, ending.calls);
      EXPECT_EQ(before, ScriptedDisks()["base.tvdk"].bytes);
      // Where mid's holes fall through, just the 1900 sectors held by top or mid are written.
      // Where they read as zeros, the other 2196 must be written as well, since base holds 0x33
      // there: 4096 in all.
      EXPECT_EQ(midHoles == LINK_RUN_ZEROS ? kSectors : 1900u, WrittenSectors("base.tvdk"));
      ASSERT_FALSE(reports.cur.empty());
      EXPECT_TRUE(std::is_sorted(reports.cur.begin(), reports.cur.end()));
      EXPECT_EQ(kSectors, reports.cur.back());
      // The full size is reported once, so a caller may take it as the last report.
      EXPECT_EQ(1, std::count(reports.cur.begin(), reports.cur.end(), kSectors));
      // Read right after the wait, so the chain must have dropped its combine state before doneFn
      // was called.
      EXPECT_EQ(nullptr, mChain->combine);

      /* The destination shows the range top's CID, and mid follows it. */
      const std::string base = ReadText(mDir.File("base.tvdk"));
      const std::string mid = ReadText(mDir.File("mid.tvdk"));
      // Base has no parent, so this match cannot come from its parentCID line.
      EXPECT_NE(std::string::npos, base.find("CID=00000003")) << base;
      EXPECT_NE(std::string::npos, mid.find("parentCID=00000003")) << mid;
      EXPECT_EQ(std::string::npos, mid.find("alternateParentCID")) << mid;
      /* The newest value of each key, but not the layout keys. */
      EXPECT_NE(std::string::npos, base.find("ddb.note = \"top\"")) << base;
      EXPECT_NE(std::string::npos, base.find("ddb.midOnly = \"yes\"")) << base;
      EXPECT_EQ(std::string::npos, base.find("ddb.grain")) << base;

      /* Once more: nothing left to change. */
      GzaTest::LoggedLines().clear();
      // The log was cleared first, so the line counted next comes from this second call. The
      // descriptor must also stay the same byte for byte.
      ASSERT_EQ(RUVEDOD_SUCCESS, mChain->ops->FixDescriptorAfterCombine(mChain, 0, 3));
      EXPECT_EQ(1u, Logged("RUVEDOD-CHAIN : All relevant CIDS are already set to 3, not "
                           "updating."));
      EXPECT_EQ(base, ReadText(mDir.File("base.tvdk")));
      // Closed within the loop because the next round opens another chain into mChain.
      EXPECT_EQ(RUVEDOD_SUCCESS, mChain->ops->Close(mChain));
      mChain = nullptr;
   }
}

/* What a combine stopped between its CID writes leaves: the lowest source still names the
 * destination's old CID, and its alternateParentCID the new one. */
TEST_F(CopyEngineTest, OpenRepairsAParentCIDThatOnlyTheAlternateMatches)
{
   Disk("top.tvdk", 3, 2, "mid.tvdk");
   Disk("mid.tvdk", 2, 1, "base.tvdk", "ddb.alternateParentCID = \"00000003\"\n");
   Disk("base.tvdk", 3, RUVEDOD_NO_PARENT_CID, "");
   // Mid names CID 1 but base has 3, which would be a mismatch without the alternate. Opening
   // takes 3 over into parentCID and removes the alternate from the descriptor, so the repair is
   // needed once.
   mChain = Open("top.tvdk");
   ASSERT_NE(nullptr, mChain);
   const std::string mid = ReadText(mDir.File("mid.tvdk"));
   EXPECT_NE(std::string::npos, mid.find("parentCID=00000003")) << mid;
   EXPECT_EQ(std::string::npos, mid.find("alternateParentCID")) << mid;
   EXPECT_EQ(1u, Logged("RUVEDOD-LINK  : DiskLinkIsAttachPossible: Content ID mismatch "
                        "(parentCID 00000001 != 00000003) butparentCID == alternateParentCID."));

   /* An alternate that does not match either is still a mismatch. */
   EXPECT_EQ(RUVEDOD_SUCCESS, mChain->ops->Close(mChain));
   mChain = nullptr;
   // Here base's CID is 3, while the child names 4 and its alternate 9, so neither accepts it.
   Disk("child.tvdk", 5, 4, "base.tvdk", "ddb.alternateParentCID = \"00000009\"\n");
   // Opened without the fixture's Open, which expects success. The pointer must stay null, as
   // there is nothing for the caller to close.
   DiskChain *chain = nullptr;
   EXPECT_EQ(RUVEDOD_CID_MISMATCH,
             DiskChainOps.Open(mDir.File("child.tvdk").c_str(), RUVEDOD_OPEN_PARENT, 64, nullptr,
                               &chain));
   EXPECT_EQ(nullptr, chain);
}

TEST_F(CopyEngineTest, CombineRefusals)
{
   ThreeLinks();
   mChain = Open("top.tvdk");
   Ending unused;
   // Ranges refused for a chain of three: one link leaves nothing to fold, four are more than
   // there are, and two from offset 2 would end at 4. The log line gives the number of links
   // before the offset.
   struct Case {
      uint32_t offset;
      uint32_t count;
      const char *line;
   } cases[] = {
      {0, 1, "RUVEDOD-CHAIN : bogus numLinks or linkOffset: 1 0, chainLen = 3"},
      {0, 4, "RUVEDOD-CHAIN : bogus numLinks or linkOffset: 4 0, chainLen = 3"},
      {2, 2, "RUVEDOD-CHAIN : bogus numLinks or linkOffset: 2 2, chainLen = 3"},
   };
   for (const Case &c : cases) {
      GzaTest::LoggedLines().clear();
      EXPECT_EQ(RUVEDOD_INVAL, Combine(c.offset, c.count, &unused));
      EXPECT_EQ(1u, Logged(c.line));
   }
   EXPECT_EQ(RUVEDOD_INVAL, mChain->ops->FixDescriptorAfterCombine(mChain, 2, 2));
   EXPECT_EQ(1u, Logged("RUVEDOD-CHAIN : DiskChainFixDescriptorAfterCombine: Invalid "
                        "numLinks(2) or linkOffset(2), chainLen = 3"));
   // With no combine begun, stepping and cancelling are both refused.
   EXPECT_EQ(RUVEDOD_INVAL, mChain->ops->CombineStep(mChain));
   EXPECT_EQ(1u, Logged("RUVEDOD-CHAIN : either combine is not set-up for asynchronous mode"));
   EXPECT_EQ(RUVEDOD_INVAL, mChain->ops->CombineCancel(mChain));
   EXPECT_EQ(1u, Logged("RUVEDOD-CHAIN : Either combine has already completed"));
   // A refused start reports through its return value alone; doneFn is not called.
   EXPECT_EQ(0, unused.calls);

   /* Two chunks whose reads wait: the caller steps from chunkDoneFn's signal. */
   RuveDodLibSettings.combineChunkSectors = kSectors / 2;
   // Top holds every sector, so both chunks of 2048 have something to read and both can be made to
   // wait.
   ScriptedDisks()["top.tvdk"].Hold(0, kSectors, 0x11);
   ScriptedDisks()["top.tvdk"].holdReads = 1;
   Ending ending;
   Ending chunk;
   // Combine returns while the reads of the first chunk are still held. That makes the refusal of
   // a second combine below certain and not a matter of timing.
   ASSERT_EQ(RUVEDOD_SUCCESS, Combine(0, 2, &ending, nullptr, 1, &chunk));
   EXPECT_EQ(RUVEDOD_INVAL, Combine(0, 3, &unused));
   EXPECT_EQ(1u, Logged("RUVEDOD-CHAIN : combine is already in progress."));
   EXPECT_NE(0u, RuveDodTest::ScriptedReleaseHeldReads());
   EXPECT_EQ(RUVEDOD_SUCCESS, chunk.Wait());
   // The first chunk signals chunkDoneFn alone; the second is not begun until CombineStep asks for
   // it.
   EXPECT_EQ(0, ending.calls);
   EXPECT_EQ(RUVEDOD_ASYNC, mChain->ops->CombineStep(mChain));
   // The step before this one started the last chunk, so there is no more work to start although
   // its reads are still waiting.
   EXPECT_EQ(RUVEDOD_INVAL, mChain->ops->CombineStep(mChain));
   EXPECT_EQ(1u, Logged("RUVEDOD-CHAIN : either combine has already been completed or enough "
                        "workhas been started to complete the operation."));
   EXPECT_NE(0u, RuveDodTest::ScriptedReleaseHeldReads());
   EXPECT_EQ(RUVEDOD_SUCCESS, ending.Wait());
   // The last chunk ends in doneFn without another chunkDoneFn, so a caller that steps on each
   // chunk signal does not step once too often.
   EXPECT_EQ(1, chunk.calls);
   EXPECT_EQ(std::vector<uint8_t>(kSectors * 512, 0x11), ScriptedDisks()["mid.tvdk"].bytes);
   EXPECT_EQ(0, unused.calls);
}

TEST_F(CopyEngineTest, CancelledCombineResumesIntoTheSameDestinationOnly)
{
   ThreeLinks();
   /* Top's first half hides mid; mid's second half shows. */
   ScriptedDisks()["top.tvdk"].Hold(0, kSectors / 2, 0x11);
   // Mid now holds everything, so sectors 2048 to 4095 come from mid and nothing shows through
   // from base.
   ScriptedDisks()["mid.tvdk"].Hold(0, kSectors, 0x22);
   RuveDodLibSettings.combineChunkSectors = kSectors / 8;
   mChain = Open("top.tvdk");
   const std::vector<uint8_t> before = View(mChain);
   Ending ending;
   Reports reports;
   // 3072 is the end of the sixth chunk of 512 sectors: four of them come from top and two from
   // mid.
   reports.stopAt = kSectors * 3 / 4;
   ASSERT_EQ(RUVEDOD_SUCCESS, Combine(0, 3, &ending, &reports, 1));
   EXPECT_EQ(RUVEDOD_CANCELLED, ending.Wait());
   // Each source link keeps its own mark: top's is 2048, where its data ends, and mid's is 3072,
   // where the combine stopped. Both also name the destination, since a mark means nothing for
   // another one.
   const std::string marks[] = {"ddb.resumeConsolidateSector = \"2048\"",
                                "ddb.resumeConsolidateSector = \"3072\""};
   int i = 0;
   for (const char *name : {"top.tvdk", "mid.tvdk"}) {
      const std::string text = ReadText(mDir.File(name));
      EXPECT_NE(std::string::npos, text.find(marks[i++])) << text;
      EXPECT_NE(std::string::npos,
                text.find("ddb.consolidateDestFileName = \"" + mDir.File("base.tvdk") + "\""))
         << text;
   }
   // Closing and reopening makes the second combine depend on what the descriptors say, not on
   // state left in memory.
   EXPECT_EQ(RUVEDOD_SUCCESS, mChain->ops->Close(mChain));

   /* Again into the same destination: the copied half is skipped. */
   mChain = Open("top.tvdk");
   ScriptedDisks()["base.tvdk"].writes.clear();
   Ending again;
   ASSERT_EQ(RUVEDOD_SUCCESS, Combine(0, 3, &again, nullptr, 1));
   EXPECT_EQ(RUVEDOD_SUCCESS, again.Wait());
   EXPECT_EQ(before, ScriptedDisks()["base.tvdk"].bytes);
   // Sectors 3072 to 4095 are all that is left, 1024 of them. The comparison above shows that the
   // skipped ones were in place already.
   EXPECT_EQ(kSectors / 4, WrittenSectors("base.tvdk"));
}

TEST_F(CopyEngineTest, CombineIntoAnotherDestinationResetsTheMarks)
{
   ThreeLinks();
   // Top hides every other link, so a complete combine into any destination must leave 0x11
   // throughout.
   ScriptedDisks()["top.tvdk"].Hold(0, kSectors, 0x11);
   RuveDodLibSettings.combineChunkSectors = kSectors / 8;
   mChain = Open("top.tvdk");
   Ending ending;
   Reports reports;
   reports.stopAt = kSectors / 2;
   ASSERT_EQ(RUVEDOD_SUCCESS, Combine(0, 3, &ending, &reports, 1));
   EXPECT_EQ(RUVEDOD_CANCELLED, ending.Wait());
   Ending other;
   // This range ends at mid, while the marks were made for base. Using them would skip the first
   // 2048 sectors and leave mid's old 0x22 in them.
   ASSERT_EQ(RUVEDOD_SUCCESS, Combine(0, 2, &other));
   EXPECT_EQ(RUVEDOD_SUCCESS, other.Wait());
   EXPECT_NE(std::string::npos,
             ReadText(mDir.File("top.tvdk")).find("ddb.resumeConsolidateSector = \"0\""));
   EXPECT_EQ(std::vector<uint8_t>(kSectors * 512, 0x11), ScriptedDisks()["mid.tvdk"].bytes);
}

TEST_F(CopyEngineTest, CloneCopiesDataAndZerosOnlyWhereNeeded)
{
   ThreeLinks();
   // The view is then zeros below sector 100, 0x22 up to 999, 0x11 up to 1999 and zeros again from
   // there to the end.
   ScriptedDisks()["mid.tvdk"].unheldMode = LINK_RUN_ZEROS;
   Disk("dst.tvdk", 9, RUVEDOD_NO_PARENT_CID, "");
   ScriptedDisk &dst = ScriptedDisks()["dst.tvdk"];
   dst.Hold(3000, 200, 0x77); /* where the source reads as zeros */
   mChain = Open("top.tvdk");
   mDst = Open("dst.tvdk");
   const std::vector<uint8_t> view = View(mChain);
   Ending ending;
   Reports reports;
   EXPECT_EQ(RUVEDOD_ASYNC,
             mChain->ops->CloneChain(mChain, mDst, Reports::Fn, &reports, Ending::Done, &ending, 1));
   ASSERT_EQ(RUVEDOD_SUCCESS, ending.Wait());
   EXPECT_EQ(view, dst.bytes);
   /* Data in pieces of at most the clone chunk; zeros only over the 200 sectors it held. */
   uint64_t zeroSectors = 0;
   for (const RuveDodTest::ScriptedWrite &w : dst.writes) {
      uint64_t sectors = 0;
      for (const struct iovec &e : w.entries) {
         sectors += e.iov_len / 512;
      }
      EXPECT_LE(sectors, 64u);
      // Data ends at sector 1999, so writes from 2000 on can only be zeros. Sectors 3000 to 3199
      // need them to cover the 0x77; the rest of that range already reads as zeros in the
      // destination.
      zeroSectors += w.startSector >= 2000 ? sectors : 0;
   }
   EXPECT_EQ(200u, zeroSectors);
   EXPECT_EQ(kSectors, reports.cur.back());
   EXPECT_EQ(1, std::count(reports.cur.begin(), reports.cur.end(), kSectors));
   EXPECT_TRUE(std::is_sorted(reports.cur.begin(), reports.cur.end()));
}

TEST_F(CopyEngineTest, CloneOfTheTopLinkAloneAndItsCancel)
{
   ThreeLinks();
   Disk("dst.tvdk", 9, RUVEDOD_NO_PARENT_CID, "");
   mChain = Open("top.tvdk");
   mDst = Open("dst.tvdk");
   Ending ending;
   // The last argument is 0 here: just what top itself holds is copied, and its holes stay holes
   // in the destination instead of being filled from mid and base.
   EXPECT_EQ(RUVEDOD_ASYNC,
             mChain->ops->CloneChain(mChain, mDst, nullptr, nullptr, Ending::Done, &ending, 0));
   ASSERT_EQ(RUVEDOD_SUCCESS, ending.Wait());
   EXPECT_EQ(ScriptedDisks()["top.tvdk"].held, ScriptedDisks()["dst.tvdk"].held);
   EXPECT_EQ(1000u, WrittenSectors("dst.tvdk"));

   Ending stopped;
   Reports reports;
   // The first report of any progress at all stops the copy, which must still end once, as
   // cancelled.
   reports.stopAt = 1;
   EXPECT_EQ(RUVEDOD_ASYNC, mChain->ops->CloneChain(mChain, mDst, Reports::Fn, &reports,
                                                    Ending::Done, &stopped, 1));
   EXPECT_EQ(RUVEDOD_CANCELLED, stopped.Wait());
   EXPECT_EQ(1, stopped.calls);
}

/* A one-run source whose reads complete 1 ms later on other threads: 64 pieces, 8 at most
 * in flight, for both engines. */
TEST_F(CopyEngineTest, AtMostEightPiecesOfARunInFlight)
{
   ThreeLinks();
   ScriptedDisks()["top.tvdk"].Hold(0, kSectors, 0x11);
   // The step is odd and shorter than a piece of 32 KiB, so each piece gets several odd bytes in
   // its own places. A piece written at a wrong offset would then show, which a plain fill would
   // hide.
   for (size_t i = 0; i < kSectors * 512; i += 4093) {
      ScriptedDisks()["top.tvdk"].bytes[i] = static_cast<uint8_t>(i);
   }
   ScriptedDisks()["top.tvdk"].readLaterMs = 1;
   Disk("dst.tvdk", 9, RUVEDOD_NO_PARENT_CID, "");
   mChain = Open("top.tvdk");
   mDst = Open("dst.tvdk");
   // The peak is kept across operations, so it is reset before each engine to judge the two apart.
   RuveDodTest::ScriptedResetPeak();
   Ending cloned;
   mChain->ops->CloneChain(mChain, mDst, nullptr, nullptr, Ending::Done, &cloned, 1);
   ASSERT_EQ(RUVEDOD_SUCCESS, cloned.Wait());
   EXPECT_LE(RuveDodTest::ScriptedPeakReadsInFlight(), 8u);
   EXPECT_EQ(ScriptedDisks()["top.tvdk"].bytes, ScriptedDisks()["dst.tvdk"].bytes);

   RuveDodTest::ScriptedResetPeak();
   Ending combined;
   ASSERT_EQ(RUVEDOD_SUCCESS, Combine(0, 3, &combined));
   ASSERT_EQ(RUVEDOD_SUCCESS, combined.Wait());
   EXPECT_LE(RuveDodTest::ScriptedPeakReadsInFlight(), 8u);
   EXPECT_EQ(ScriptedDisks()["top.tvdk"].bytes, ScriptedDisks()["base.tvdk"].bytes);
}

/* A combine killed halfway leaves the chain showing what it showed before, and the marks of
 * its last checkpoint, from which the next combine goes on. */
TEST_F(CopyEngineTest, CombineKilledHalfwayLeavesTheChainAsItWas)
{
   // Real files stand in for the scripted disks here: those live in memory, and what a killed
   // child process wrote to its own copy would be lost to this one.
   constexpr uint64_t kFlat = 16384; /* 8 MiB */
   const std::string header = "# Disk DescriptorFile\nversion=1\nencoding=\"UTF-8\"\n";
   uint8_t fill = 0x41;
   for (const char *name : {"child.flat", "parent.flat"}) {
      std::string bytes(kFlat * 512, static_cast<char>(fill++));
      // A different byte at each multiple of 777 makes misplaced data visible; the rest stays 0x41
      // in the child and 0x42 in the parent.
      for (size_t i = 0; i < bytes.size(); i += 777) {
         bytes[i] = static_cast<char>(i);
      }
      std::ofstream(mDir.File(name), std::ios::binary | std::ios::trunc) << bytes;
   }
   std::ofstream(mDir.File("parent.tvdk"), std::ios::binary | std::ios::trunc)
      << header << "CID=00000001\nparentCID=ffffffff\ncreateType=\"custom\"\n\n"
      << "RW " << kFlat << " FLAT \"parent.flat\" 0\n";
   std::ofstream(mDir.File("child.tvdk"), std::ios::binary | std::ios::trunc)
      << header << "CID=00000002\nparentCID=00000001\ncreateType=\"custom\"\n"
      << "parentFileNameHint=\"parent.tvdk\"\n\nRW " << kFlat << " FLAT \"child.flat\" 0\n";
   mChain = Open("child.tvdk");
   ASSERT_NE(nullptr, mChain);
   const std::vector<uint8_t> before = View(mChain);
   // Closed before the fork so that the new process does not inherit an open chain and can open
   // its own.
   EXPECT_EQ(RUVEDOD_SUCCESS, mChain->ops->Close(mChain));
   mChain = nullptr;
   RuveDodLibSettings.combineChunkSectors = 1024;
   const pid_t pid = fork();
   if (pid == 0) {
      // Set after the fork, so it holds for the child process alone and the later combine here
      // keeps the usual checkpoints.
      DiskChainCombineSetCheckpointForTest(2048);
      mChain = Open("child.tvdk");
      Ending ending;
      DiskChainCombineArgs args{};
      args.numLinks = 2;
      // SIGKILL cannot be caught, so no destructor, flush or cancel path runs after the report of
      // sector 8192 or later. What is on disk then is what the engine had written by itself.
      args.progressFn = [](void *, uint64_t cur, uint64_t max) {
         if (cur >= max / 2) {
            kill(getpid(), SIGKILL);
         }
         return true;
      };
      args.doneFn = Ending::Done;
      args.doneData = &ending;
      args.useChunkSize = 1;
      (void)mChain->ops->Combine(mChain, &args);
      // Reached if Combine returns without the kill; the exit code then makes the WIFSIGNALED
      // check fail. _exit also keeps the child from running the fixture's teardown.
      _exit(3);
   }
   int status = 0;
   ASSERT_EQ(pid, waitpid(pid, &status, 0));
   ASSERT_TRUE(WIFSIGNALED(status));
   EXPECT_EQ(SIGKILL, WTERMSIG(status));
   /* It was halfway: the parent's start holds the child's bytes, its end still its own. */
   std::ifstream parent(mDir.File("parent.flat"), std::ios::binary);
   std::vector<char> bytes(kFlat * 512);
   parent.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
   // Neither of the two places looked at is a multiple of 777, so they show the plain fill: 0x41
   // is the child's byte, 0x42 the parent's own.
   EXPECT_EQ(0x41, bytes[1]);
   EXPECT_EQ(0x42, bytes[bytes.size() - 2]);
   mChain = Open("child.tvdk");
   ASSERT_NE(nullptr, mChain);
   // The child holds all sectors, so bytes already copied below it stay hidden, and the chain
   // still opens because its CIDs still fit.
   EXPECT_EQ(before, View(mChain));
   const std::string text = ReadText(mDir.File("child.tvdk"));
   // Any mark but zero will do: it proves that a checkpoint reached the descriptor before the
   // kill, without fixing which one.
   EXPECT_NE(std::string::npos, text.find("ddb.resumeConsolidateSector = \"")) << text;
   EXPECT_EQ(std::string::npos, text.find("ddb.resumeConsolidateSector = \"0\"")) << text;
   EXPECT_NE(std::string::npos,
             text.find("ddb.consolidateDestFileName = \"" + mDir.File("parent.tvdk") + "\""))
      << text;

   Ending ending;
   ASSERT_EQ(RUVEDOD_SUCCESS, Combine(0, 2, &ending));
   ASSERT_EQ(RUVEDOD_SUCCESS, ending.Wait());
   std::ifstream after(mDir.File("parent.flat"), std::ios::binary);
   after.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
   // The file bytes are plain char, which may be signed. Without the cast, values from 0x80 up
   // would compare as negative and differ from their uint8_t twins.
   EXPECT_TRUE(std::equal(before.begin(), before.end(), bytes.begin(),
                          [](uint8_t a, char b) { return a == static_cast<uint8_t>(b); }));
}

/* A flat source of 512 MiB as one chunk: the combine's memory stays with its pieces. */
TEST_F(CopyEngineTest, CombineOfALargeFlatRunKeepsItsMemorySmall)
{
   constexpr uint64_t kFlatSectors = 1048576;
   const std::string header = "# Disk DescriptorFile\nversion=1\nencoding=\"UTF-8\"\n";
   for (const char *name : {"child.flat", "parent.flat"}) {
      std::ofstream(mDir.File(name), std::ios::binary | std::ios::trunc) << "flat data";
      // truncate extends the file with a hole, which gives the size the descriptor names without
      // writing 512 MiB.
      ASSERT_EQ(0, truncate(mDir.File(name).c_str(), static_cast<off_t>(kFlatSectors * 512)));
   }
   std::ofstream(mDir.File("parent.tvdk"), std::ios::binary | std::ios::trunc)
      << header << "CID=00000001\nparentCID=ffffffff\ncreateType=\"custom\"\n\n"
      << "RW " << kFlatSectors << " FLAT \"parent.flat\" 0\n";
   std::ofstream(mDir.File("child.tvdk"), std::ios::binary | std::ios::trunc)
      << header << "CID=00000002\nparentCID=00000001\ncreateType=\"custom\"\n"
      << "parentFileNameHint=\"parent.tvdk\"\n\nRW " << kFlatSectors
      << " FLAT \"child.flat\" 0\n";
   int fds[2];
   ASSERT_EQ(0, pipe(fds));
   // The peak resident size of a process does not go down, so it is measured in one of its own,
   // where earlier tests have not raised it already.
   const pid_t pid = fork();
   if (pid == 0) {
      close(fds[0]);
      long growth = -1;
      DiskChain *chain = nullptr;
      // A failed expectation in the child would not reach the test's result, so failures are
      // passed on as the -1 already in growth.
      if (DiskChainOps.Open(mDir.File("child.tvdk").c_str(),
                            RUVEDOD_OPEN_PARENT | RUVEDOD_OPEN_MULTIWRITER, 64, nullptr,
                            &chain) == RUVEDOD_SUCCESS) {
         // Taken after the open, so that the memory of the chain itself is not counted as growth.
         const long before = StatusKb("VmHWM");
         mChain = chain;
         Ending ending;
         if (Combine(0, 2, &ending) == RUVEDOD_SUCCESS && ending.Wait() == RUVEDOD_SUCCESS) {
            growth = StatusKb("VmHWM") - before;
         }
         (void)chain->ops->Close(chain);
      }
      const ssize_t n = write(fds[1], &growth, sizeof growth);
      _exit(n == sizeof growth ? 0 : 1);
   }
   // The write end must be closed here before reading; otherwise read would wait forever if the
   // child died without writing.
   close(fds[1]);
   long growth = -1;
   if (read(fds[0], &growth, sizeof growth) != sizeof growth) {
      growth = -1;
   }
   close(fds[0]);
   waitpid(pid, nullptr, 0);
   // A negative value stands for a failed open, combine or pipe. The limit below is in kB: 65536
   // of them are 64 MiB, an eighth of the source, so buffering the whole chunk would fail it.
   EXPECT_GE(growth, 0);
   /* A sanitizer keeps freed blocks in quarantine, which hides the engine's own memory. */
#ifndef COMBINE_MEMORY_TEST_SANITIZED
   EXPECT_LT(growth, 64 * 1024);
#endif
   /* The child's first bytes reached the parent. */
   std::ifstream parent(mDir.File("parent.flat"), std::ios::binary);
   char first[10] = {};
   parent.read(first, 9);
   EXPECT_STREQ("flat data", first);
}

} // namespace
