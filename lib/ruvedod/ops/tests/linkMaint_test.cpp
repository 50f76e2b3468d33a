/*
 * The link's maintenance operations over two hand-made extents whose table records what it
 * was asked: the fan-out to every extent, the pass-through to the first, and the check results
 * with one node per extent.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "base/utilMem.h"
#include "ruvedod/descriptor/descriptor.h"
#include "ruvedod/interface/doNothing.h"
#include "ruvedod/interface/extent.h"
#include "ruvedod/link/link.h"
#include "ruveDod.h"
#include "tools/testsupport/log_recorder.h"

namespace {

// An extent that records what the link asks of it and answers as the test has set. The link sees
// only head; Fake casts that pointer back to the whole record, so head must stay the first member.
struct FakeExtent {
   Extent head;
   uint64_t reclaimable;
   RuveDodError hintResult;
   int hints;
   int callbacks;
   // Decides whether Check hands out a result at all.
   bool damaged;
   int repairs;
   int freed;
   // The start and count of each Unmap call, in the extent's own sectors and in call order.
   std::vector<std::pair<uint64_t, uint64_t>> unmaps;
   /* The long operations: the answer given at once; ASYNC reports the bytes first. */
   RuveDodError longAnswer;
   // Zero after SetUp, which is the success answer; the same holds for the other result fields.
   RuveDodError infoResult;
   int longCalls;
   uint8_t hasParent;
   uint32_t mode;
   // The record passed by the latest Defragment or Shrink, kept so that a test can see whether
   // both extents got the same one.
   RuveDodProgressRecord *progress;
   RuveDodError fragResult;
   std::vector<uint64_t> copyArgs;
};

// Valid only for extents that are the head of a FakeExtent, as the ones in this fixture are.
FakeExtent *Fake(Extent *extent)
{
   return reinterpret_cast<FakeExtent *>(extent);
}

uint8_t Reclaimable(uint32_t, Extent *extent, uint64_t, uint64_t, uint64_t *out)
{
   *out = Fake(extent)->reclaimable;
   return 0; /* ignored by the link */
}

RuveDodError Hint(Extent *extent, uint32_t)
{
   Fake(extent)->hints++;
   return Fake(extent)->hintResult;
}

// Answers with an error on purpose: the test still expects success and a call on both extents,
// which shows that the link ignores this result.
RuveDodError Callback(Extent *extent, uint32_t, uint64_t)
{
   Fake(extent)->callbacks++;
   return RUVEDOD_INVAL;
}

// The extent's own address serves as the check result. Nothing needs allocating, and Repair and
// FreeResult can tell from the pointer which extent it belongs to. An undamaged extent leaves the
// output alone.
RuveDodError Check(Extent *extent, void *, ExtentCheckResult **result)
{
   if (Fake(extent)->damaged) {
      *result = reinterpret_cast<ExtentCheckResult *>(extent);
   }
   return RUVEDOD_SUCCESS;
}

RuveDodError Repair(Extent *extent, ExtentCheckResult *result)
{
   // Fails if the link hands an extent the result of another one.
   EXPECT_EQ(reinterpret_cast<ExtentCheckResult *>(extent), result);
   Fake(extent)->repairs++;
   return RUVEDOD_SUCCESS;
}

// This slot gets no extent, so the result pointer is the only way back to the counter.
void FreeResult(ExtentCheckResult *result)
{
   Fake(reinterpret_cast<Extent *>(result))->freed++;
}

// Finishes at once: it returns success and leaves the completion untouched.
RuveDodError Unmap(Extent *extent, uint64_t start, uint64_t count, RuveDodProgressRecord *,
                   RuveDodIOCompletion *)
{
   Fake(extent)->unmaps.emplace_back(start, count);
   return RUVEDOD_SUCCESS;
}

// The error starts as RUVEDOD_ASYNC, which no test expects from the callback, so a callback that
// never ran cannot be mistaken for a success.
struct Done {
   int calls = 0;
   RuveDodError error = RUVEDOD_ASYNC;
};

RuveDodError GetInfo(Extent *extent, ExtentInfo **info)
{
   // The answer can be switched to a failure while the link is working, which
   // FailingInfoAfterAnswer below makes use of.
   if (Fake(extent)->infoResult != RUVEDOD_SUCCESS) {
      return Fake(extent)->infoResult;
   }
   *info = static_cast<ExtentInfo *>(Mem_CallocOrPanic(1, sizeof **info));
   (*info)->numSectors = extent->params.numSectors;
   return RUVEDOD_SUCCESS;
}

// Shared by Defragment and Shrink. For ASYNC the completion is reported before the function
// returns, with 50 * 512 = 25600 bytes for a fixture extent, so the link must cope with an extent
// that finishes during its own start call. With another answer the completion is not touched and
// the return value is the whole report.
RuveDodError Answer(Extent *extent, RuveDodIOCompletion *completion)
{
   FakeExtent *fake = Fake(extent);
   fake->longCalls++;
   if (fake->longAnswer == RUVEDOD_ASYNC) {
      DiskLinkIOCompletionDone(completion, extent->params.numSectors * 512, RUVEDOD_SUCCESS);
   }
   return fake->longAnswer;
}

RuveDodError Defragment(Extent *extent, RuveDodIOCompletion *completion,
                        RuveDodProgressRecord *progress, const char *)
{
   Fake(extent)->progress = progress;
   return Answer(extent, completion);
}

RuveDodError Shrink(Extent *extent, RuveDodIOCompletion *completion,
                    RuveDodProgressRecord *progress, uint8_t hasParent, uint32_t mode,
                    const char *)
{
   Fake(extent)->progress = progress;
   Fake(extent)->hasParent = hasParent;
   Fake(extent)->mode = mode;
   return Answer(extent, completion);
}

// Works like Answer but reports 0 bytes, as this operation has no size to count.
RuveDodError StartOp(Extent *extent, RuveDodIOCompletion *completion)
{
   FakeExtent *fake = Fake(extent);
   fake->longCalls++;
   if (fake->longAnswer == RUVEDOD_ASYNC) {
      DiskLinkIOCompletionDone(completion, 0, RUVEDOD_SUCCESS);
   }
   return fake->longAnswer;
}

// The numbers are written even when the answer is a failure, so a test can see that the link does
// not add them in that case.
RuveDodError Fragmentation(Extent *extent, uint32_t *fragmented, uint32_t *total)
{
   *fragmented = 2;
   *total = 5;
   return Fake(extent)->fragResult;
}

RuveDodError CloneFileCopy(Extent *source, Extent *, uint8_t first, uint8_t flag, uint32_t value,
                           uint64_t a, uint64_t b)
{
   // The arguments are widened into one list on the source extent; an empty list therefore means
   // that this extent was never asked to copy.
   Fake(source)->copyArgs = {first, flag, value, a, b};
   return Fake(source)->longAnswer;
}

// The doneFn of these tests: data points at the Done that the caller keeps on its stack.
void RecordDone(void *data, RuveDodError error)
{
   static_cast<Done *>(data)->calls++;
   static_cast<Done *>(data)->error = error;
}

// The table is const and shared by both extents. A test that needs another slot copies it to mOps,
// changes the copy and points one extent at it.
const ExtentInterface kFakeOps = {
   .typeName = "fake",
   .GetInfo = GetInfo,
   .GetFragmentation = Fragmentation,
   .Defragment = Defragment,
   .Shrink = Shrink,
   .GetReclaimableSectors = Reclaimable,
   .Check = Check,
   .Repair = Repair,
   .FreeCheckResult = FreeResult,
   .SetPerformanceHint = Hint,
   .CloneFileCopy = CloneFileCopy,
   .StartOp = StartOp,
   .Unmap = Unmap,
   .SetCallback = Callback,
};

class LinkMaintTest : public ::testing::Test {
protected:
   // Builds by hand a link of 100 sectors over two extents of 50, with 10 and 20 reclaimable
   // sectors, and opens no file. One test calls it again to clear the extents' counters between
   // rounds; the link's openFlags and desc are not reset by it.
   void SetUp() override
   {
      for (int i = 0; i < 2; i++) {
         mExtents[i] = {};
         mExtents[i].head.ops = &kFakeOps;
         mExtents[i].head.params.numSectors = 50;
         mExtents[i].reclaimable = 10u * (i + 1);
         // The first node leads to the second, and the second ends the list.
         mNodes[i] = {&mExtents[i].head, i == 0 ? &mNodes[1] : nullptr};
      }
      mLink.ops = &DiskLinkOps;
      mLink.extents = &mNodes[0];
      mLink.capacity = 100;
   }

   FakeExtent mExtents[2];
   ExtentListNode mNodes[2];
   ExtentInterface mOps;         /* a changed table for one extent */
   DiskLink mLink{};
};

TEST_F(LinkMaintTest, ReclaimableSectorsAreSummedUnlessTheLinkCannotWrite)
{
   // A start value that no sum here gives, so an output left alone can be told from one that was
   // written.
   uint64_t out = 7;
   EXPECT_EQ(1, DiskLinkOps.GetReclaimableSectors(1, &mLink, 0, 100, &out));
   // 10 from the first extent and 20 from the second.
   EXPECT_EQ(30u, out);
   mLink.openFlags = RUVEDOD_OPEN_RDONLY;
   out = 7;
   EXPECT_EQ(0, DiskLinkOps.GetReclaimableSectors(0, &mLink, 0, 100, &out));
   EXPECT_EQ(7u, out) << "left alone";
   // A link that cannot write still returns the first argument it was given: 0 above, 1 here.
   EXPECT_EQ(1, DiskLinkOps.GetReclaimableSectors(1, &mLink, 0, 100, &out));
   EXPECT_EQ(RUVEDOD_INVAL, DiskLinkOps.InvalidateGrains(&mLink, 8, nullptr, nullptr));
}

TEST_F(LinkMaintTest, HintsStopAtTheFirstFailureAndCallbacksReachEveryExtent)
{
   // Only the first extent refuses the hint, so the zero count on the second shows that the walk
   // stopped there.
   mExtents[0].hintResult = RUVEDOD_NOTSUPPORTED;
   EXPECT_EQ(RUVEDOD_NOTSUPPORTED, DiskLinkOps.SetPerformanceHint(&mLink, 1));
   EXPECT_EQ(1, mExtents[0].hints);
   EXPECT_EQ(0, mExtents[1].hints);
   EXPECT_EQ(RUVEDOD_SUCCESS, DiskLinkOps.SetCallback(&mLink, 1, 2));
   EXPECT_EQ(1, mExtents[0].callbacks);
   EXPECT_EQ(1, mExtents[1].callbacks);
   EXPECT_EQ(RUVEDOD_UNSUPPORTEDFEATURE, DiskLinkOps.ExtentPrivateOp(&mLink, nullptr));
   ExtentOpaqueInfo record = {};
   EXPECT_EQ(RUVEDOD_UNSUPPORTEDFEATURE, DiskLinkOps.GetExtentOpaqueInfo(&mLink, &record));
}

TEST_F(LinkMaintTest, CheckKeepsOneNodePerExtent)
{
   // The link's address is a mere marker: it must still be there after a check that finds nothing.
   DiskLinkCheckResult *out = reinterpret_cast<DiskLinkCheckResult *>(&mLink);
   EXPECT_EQ(RUVEDOD_SUCCESS, DiskLinkOps.Check(&mLink, nullptr, &out));
   EXPECT_EQ(reinterpret_cast<DiskLinkCheckResult *>(&mLink), out) << "a clean link leaves out";

   // With damage in the second extent only, repairs and frees must skip the first, which has no
   // result.
   mExtents[1].damaged = true;
   out = nullptr;
   ASSERT_EQ(RUVEDOD_SUCCESS, DiskLinkOps.Check(&mLink, nullptr, &out));
   ASSERT_NE(nullptr, out);
   EXPECT_EQ(RUVEDOD_SUCCESS, DiskLinkOps.Repair(&mLink, out));
   EXPECT_EQ(0, mExtents[0].repairs);
   EXPECT_EQ(1, mExtents[1].repairs);
   mLink.openFlags = RUVEDOD_OPEN_RDONLY;
   EXPECT_EQ(RUVEDOD_RDONLY, DiskLinkOps.Repair(&mLink, out));
   // Freeing works on a read-only link too, although Repair was just refused without reaching an
   // extent.
   DiskLinkOps.FreeCheckResults(out);
   EXPECT_EQ(0, mExtents[0].freed);
   EXPECT_EQ(1, mExtents[1].freed);
}

TEST_F(LinkMaintTest, UnmapWalksTheExtentsAndRefusesRangesPastTheEnd)
{
   // An accepted range answers ASYNC and reports through doneFn, even when it is empty; a refused
   // one returns its error directly and never calls doneFn. 99 + 2 = 101 is one past the end of
   // 100. In the wrapping case 10 + (2^64 - 2) comes out as 8, which would pass a plain comparison
   // of the sum with the capacity.
   const struct {
      uint64_t start, count;
      RuveDodError result;
      int doneCalls;
   } cases[] = {
      {5, 0, RUVEDOD_ASYNC, 1},
      {100, 1, RUVEDOD_INVAL, 0},
      {99, 2, RUVEDOD_INVAL, 0},
      {10, UINT64_MAX - 1, RUVEDOD_INVAL, 0}, /* start + count wraps */
      {40, 20, RUVEDOD_ASYNC, 1},
   };
   for (const auto &c : cases) {
      SCOPED_TRACE(c.start);
      Done done;
      EXPECT_EQ(c.result, DiskLinkOps.Unmap(&mLink, c.start, c.count, nullptr, nullptr,
                                            RecordDone, &done));
      EXPECT_EQ(c.doneCalls, done.calls);
      if (c.doneCalls != 0) {
         EXPECT_EQ(RUVEDOD_SUCCESS, done.error);
      }
   }
   using Runs = std::vector<std::pair<uint64_t, uint64_t>>;
   // Sectors 40 to 59 cross the border at 50: the first extent gets its last 10 sectors and the
   // second its first 10, counted from its own start. One run each also shows that the other cases
   // reached no extent.
   EXPECT_EQ((Runs{{40, 10}}), mExtents[0].unmaps);
   EXPECT_EQ((Runs{{0, 10}}), mExtents[1].unmaps);
   mLink.openFlags = RUVEDOD_OPEN_RDONLY;
   Done done;
   EXPECT_EQ(RUVEDOD_RDONLY, DiskLinkOps.Unmap(&mLink, 0, 1, nullptr, nullptr, RecordDone, &done));
   EXPECT_EQ(0, done.calls);
}

/* Each extent answers at once or reports itself; doneFn runs once with the last failure. */
TEST_F(LinkMaintTest, DefragmentAndShrinkReportOnceForAllExtents)
{
   // A failure is kept whichever extent it comes from, and a later success does not clear it:
   // CANCELLED followed by ASYNC still ends as CANCELLED.
   const struct Case {
      RuveDodError first, second;
      RuveDodError result;
   } cases[] = {
      {RUVEDOD_ASYNC, RUVEDOD_ASYNC, RUVEDOD_SUCCESS},
      {RUVEDOD_ASYNC, RUVEDOD_NOTSUPPORTED, RUVEDOD_NOTSUPPORTED},
      {RUVEDOD_CANCELLED, RUVEDOD_ASYNC, RUVEDOD_CANCELLED},
      {RUVEDOD_NOSPACE, RUVEDOD_SUCCESS, RUVEDOD_NOSPACE},
   };
   for (bool shrink : {false, true}) {
      for (const Case &c : cases) {
         SCOPED_TRACE(std::to_string(shrink) + " " + std::to_string(c.result));
         // Clears the counters and answers of the previous round, since both extents are used
         // again.
         SetUp();
         mExtents[0].longAnswer = c.first;
         mExtents[1].longAnswer = c.second;
         Done done;
         RuveDodError answer;
         if (shrink) {
            answer = DiskLinkOps.Shrink(&mLink, nullptr, nullptr, RecordDone, &done, 1, nullptr);
         } else {
            answer = DiskLinkOps.Defragment(&mLink, nullptr, RecordDone, &done, nullptr);
         }
         // The call answers ASYNC even when both extents have finished already; the result itself
         // goes to doneFn only.
         EXPECT_EQ(RUVEDOD_ASYNC, answer);
         EXPECT_EQ(1, done.calls);
         EXPECT_EQ(c.result, done.error);
         // Both extents are started even when the first one fails, unlike the performance hints.
         EXPECT_EQ(1, mExtents[0].longCalls);
         EXPECT_EQ(1, mExtents[1].longCalls);
      }
   }
}

/* The size of an extent that answered at once cannot be read: its bytes and the rest's. */
RuveDodError FailingInfoAfterAnswer(Extent *extent, RuveDodIOCompletion *, RuveDodProgressRecord *,
                                    const char *)
{
   Fake(extent)->longCalls++;
   // The size query is made to fail only now, after the extent has answered, so queries made
   // before this point still succeed.
   Fake(extent)->infoResult = RUVEDOD_INVAL;
   return Fake(extent)->longAnswer;
}

TEST_F(LinkMaintTest, AnUnreadableSizeEndsTheWalk)
{
   mOps = kFakeOps;
   mOps.Defragment = FailingInfoAfterAnswer;
   mExtents[0].head.ops = &mOps;
   for (RuveDodError answer : {RUVEDOD_SUCCESS, RUVEDOD_NOSPACE}) {
      // The previous round left this at RUVEDOD_INVAL.
      mExtents[0].infoResult = RUVEDOD_SUCCESS;
      mExtents[0].longAnswer = answer;
      mExtents[1].longCalls = 0;
      Done done;
      GzaTest::StartLogRecording();
      EXPECT_EQ(RUVEDOD_ASYNC, DiskLinkOps.Defragment(&mLink, nullptr, RecordDone, &done, nullptr));
      GzaTest::StopLogRecording();
      EXPECT_EQ(1, done.calls);
      // After a success the failed size query supplies the error; after NOSPACE the extent's own
      // failure is kept.
      EXPECT_EQ(answer == RUVEDOD_SUCCESS ? RUVEDOD_INVAL : answer, done.error);
      EXPECT_EQ(0, mExtents[1].longCalls) << "not started";
      EXPECT_EQ(1u, GzaTest::LoggedLinesStartingWith("RUVEDOD-LINK  :Failed to get extent info.\n")
                       .size());
   }
}

TEST_F(LinkMaintTest, ShrinkRefusalsGoToDoneFn)
{
   // The path names no real file: the descriptor exists in memory only, to give the link a parent
   // CID and a kind.
   Descriptor *desc = DescriptorAlloc("/nowhere/child.tvdk");
   mLink.desc = desc;
   // The rows fix the order of the checks. A big COW disk with a parent is refused with CANTSHRINK
   // even when the link is also read-only, and only without a parent (0xFFFFFFFF) does RDONLY
   // show. A link opened without IO counts as read-only here, and a capacity of 0 is a success
   // with nothing to do.
   const struct Case {
      uint32_t parentCID;
      int32_t kind;
      uint32_t openFlags;
      uint64_t capacity;
      RuveDodError result;
   } cases[] = {
      {7, DESCRIPTOR_KIND_BIGCOW, 0, 100, RUVEDOD_CANTSHRINK},
      {7, DESCRIPTOR_KIND_BIGCOW, RUVEDOD_OPEN_RDONLY, 100, RUVEDOD_CANTSHRINK},
      {0xFFFFFFFF, DESCRIPTOR_KIND_BIGCOW, RUVEDOD_OPEN_RDONLY, 100, RUVEDOD_RDONLY},
      {7, DESCRIPTOR_KIND_NORMAL, RUVEDOD_OPEN_NOIO, 100, RUVEDOD_RDONLY},
      {7, DESCRIPTOR_KIND_NORMAL, 0, 0, RUVEDOD_SUCCESS},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.result);
      desc->parentCID = c.parentCID;
      desc->kind = c.kind;
      mLink.openFlags = c.openFlags;
      mLink.capacity = c.capacity;
      Done done;
      // A refusal is not returned: the call answers ASYNC and the error arrives through doneFn.
      EXPECT_EQ(RUVEDOD_ASYNC,
                DiskLinkOps.Shrink(&mLink, nullptr, nullptr, RecordDone, &done, 0, nullptr));
      EXPECT_EQ(1, done.calls);
      EXPECT_EQ(c.result, done.error);
      EXPECT_EQ(0, mExtents[0].longCalls);
   }
   /* A child's extents hear of their parent, and the progress counts the reclaimable sectors. */
   desc->kind = DESCRIPTOR_KIND_NORMAL;
   // parentCID is still 7 from the last row, so the link counts as a child from here on.
   mLink.openFlags = 0;
   mLink.capacity = 100;
   mExtents[0].longAnswer = mExtents[1].longAnswer = RUVEDOD_ASYNC;
   Done done;
   EXPECT_EQ(RUVEDOD_ASYNC, DiskLinkOps.Shrink(&mLink, [](void *, uint64_t, uint64_t) { return true; },
                                              nullptr, RecordDone, &done, 2, nullptr));
   EXPECT_EQ(RUVEDOD_SUCCESS, done.error);
   EXPECT_EQ(1, mExtents[1].hasParent);
   EXPECT_EQ(2u, mExtents[1].mode);
   ASSERT_NE(nullptr, mExtents[1].progress);
   EXPECT_EQ(mExtents[0].progress, mExtents[1].progress);
   // The descriptor is detached before it is freed, so the link is not left with a dangling
   // pointer.
   mLink.desc = nullptr;
   DescriptorFree(desc);

   mLink.openFlags = RUVEDOD_OPEN_RDONLY;
   done = {};
   EXPECT_EQ(RUVEDOD_ASYNC, DiskLinkOps.Defragment(&mLink, nullptr, RecordDone, &done, nullptr));
   EXPECT_EQ(1, done.calls);
   EXPECT_EQ(RUVEDOD_SUCCESS, done.error);
   // The count of 1 comes from the shrink above.
   EXPECT_EQ(1, mExtents[0].longCalls) << "the read-only defragment starts nothing";
}

TEST_F(LinkMaintTest, StartExtentOpEndsOnceForEveryExtent)
{
   for (RuveDodError second : {RUVEDOD_ASYNC, RUVEDOD_SUCCESS, RUVEDOD_NOTSUPPORTED}) {
      SCOPED_TRACE(second);
      mExtents[0].longAnswer = RUVEDOD_ASYNC;
      mExtents[1].longAnswer = second;
      Done done;
      EXPECT_EQ(RUVEDOD_ASYNC, DiskLinkOps.StartExtentOp(&mLink, RecordDone, &done));
      EXPECT_EQ(1, done.calls);
      // An extent that answers success at once counts as finished, the same as one that completes
      // through ASYNC.
      EXPECT_EQ(second == RUVEDOD_NOTSUPPORTED ? second : RUVEDOD_SUCCESS, done.error);
   }
   /* The tables of this system answer NOTSUPPORTED: the first extent's answer ends it. */
   mOps = kFakeOps;
   mOps.StartOp = nullptr;
   mExtents[0].head.ops = &mOps;
   // The loop above has started this extent already, so the count must be cleared for the last
   // check to mean anything.
   mExtents[1].longCalls = 0;
   Done done;
   EXPECT_EQ(RUVEDOD_ASYNC, DiskLinkOps.StartExtentOp(&mLink, RecordDone, &done));
   EXPECT_EQ(1, done.calls);
   EXPECT_EQ(RUVEDOD_NOTSUPPORTED, done.error);
   EXPECT_EQ(0, mExtents[1].longCalls);
}

TEST_F(LinkMaintTest, CloneFileCopyPairsTheExtents)
{
   DiskLink dest{};
   dest.ops = &DiskLinkOps;
   // The destination gets a copy of the second extent and a list of one node, so it is shorter
   // than the source and the pairing must end after the first pair.
   FakeExtent destExtent = mExtents[1];
   ExtentListNode destNode = {&destExtent.head, nullptr};
   dest.extents = &destNode;
   DiskLinkCloneFileCopyArgs args = {1, 2, 3, 4};
   GzaTest::StartLogRecording();
   dest.openFlags = RUVEDOD_OPEN_RDONLY;
   EXPECT_EQ(RUVEDOD_RDONLY, DiskLinkOps.CloneFileCopy(&mLink, &dest, &args));
   // The destination is still read-only here, yet the answer is NOIO, so the source is checked
   // first. The single line of each message below confirms that each call stopped at its own
   // refusal.
   mLink.openFlags = RUVEDOD_OPEN_NOIO;
   EXPECT_EQ(RUVEDOD_NOIO, DiskLinkOps.CloneFileCopy(&mLink, &dest, &args));
   EXPECT_EQ(1u, GzaTest::LoggedLinesStartingWith(
                    "RUVEDOD-LINK  :DiskLinkCloneFileCopy: Link is not opened for IO\n")
                    .size());
   EXPECT_EQ(1u, GzaTest::LoggedLinesStartingWith("RUVEDOD-LINK  :DiskLinkCloneFileCopy: "
                                                  "Destination link is opened in read-only mode\n")
                    .size());
   GzaTest::StopLogRecording();
   mLink.openFlags = dest.openFlags = 0;
   mExtents[0].longAnswer = RUVEDOD_SUCCESS;
   EXPECT_EQ(RUVEDOD_SUCCESS, DiskLinkOps.CloneFileCopy(&mLink, &dest, &args));
   // The leading 1 marks the first extent; the other four are the values of args in order.
   EXPECT_EQ((std::vector<uint64_t>{1, 1, 2, 3, 4}), mExtents[0].copyArgs);
   EXPECT_TRUE(mExtents[1].copyArgs.empty()) << "the destination has one extent";
   /* The extents of this system do not implement it. */
   mOps = kFakeOps;
   mOps.CloneFileCopy = ExtentDefaultNotImplemented;
   mExtents[0].head.ops = &mOps;
   EXPECT_EQ(RUVEDOD_NOTSUPPORTED, DiskLinkOps.CloneFileCopy(&mLink, &dest, nullptr));
}

TEST_F(LinkMaintTest, FragmentationSumsUntilTheFirstFailure)
{
   // Both start at 9, so 4 and 10 show that the sums begin at zero and do not add to what the
   // caller had.
   uint32_t fragmented = 9, total = 9;
   EXPECT_EQ(RUVEDOD_SUCCESS, DiskLinkOps.GetFragmentation(&mLink, &fragmented, &total));
   EXPECT_EQ(4u, fragmented);
   EXPECT_EQ(10u, total);
   mExtents[1].fragResult = RUVEDOD_INVAL;
   EXPECT_EQ(RUVEDOD_INVAL, DiskLinkOps.GetFragmentation(&mLink, &fragmented, &total));
   // The failing second extent wrote 2 and 5 as well, but only the first extent's numbers are in
   // the sums.
   EXPECT_EQ(2u, fragmented) << "the sums so far";
   EXPECT_EQ(5u, total);
}

} // namespace
