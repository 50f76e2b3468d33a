/*
 * The link's maintenance operations over two hand-made extents whose table records what it
 * was asked: the fan-out to every extent, the pass-through to the first, and the check results
 * with one node per extent.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <utility>
#include <vector>

#include "base/utilMem.h"
#include "ruvedod/extent.h"
#include "ruvedod/link.h"
#include "ruvedod/ruveDod.h"

namespace {

// The head must stay the first member, because the link hands back only an Extent pointer and Fake
// casts it to the whole record. The remaining fields set what the fake answers or count what it
// was asked.
struct FakeExtent {
   Extent head;
   uint64_t reclaimable;
   RuveDodError hintResult;
   int hints;
   int callbacks;
   bool damaged;
   int repairs;
   int freed;
   std::vector<std::pair<uint64_t, uint64_t>> unmaps;
};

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

// It fails on purpose: the link must still call the next extent and report success.
RuveDodError Callback(Extent *extent, uint32_t, uint64_t)
{
   Fake(extent)->callbacks++;
   return RUVEDOD_INVAL;
}

// The result is written only for a damaged extent. The extent's own address serves as the result,
// so Repair can tell that it got the right one and FreeResult can find its counter; it is never
// read as a real check result.
RuveDodError Check(Extent *extent, void *, ExtentCheckResult **result)
{
   if (Fake(extent)->damaged) {
      *result = reinterpret_cast<ExtentCheckResult *>(extent);
   }
   return RUVEDOD_SUCCESS;
}

RuveDodError Repair(Extent *extent, ExtentCheckResult *result)
{
   EXPECT_EQ(reinterpret_cast<ExtentCheckResult *>(extent), result);
   Fake(extent)->repairs++;
   return RUVEDOD_SUCCESS;
}

void FreeResult(ExtentCheckResult *result)
{
   Fake(reinterpret_cast<Extent *>(result))->freed++;
}

// The range is stored as received, which shows whether the link turned its own sectors into
// sectors of the extent.
RuveDodError Unmap(Extent *extent, uint64_t start, uint64_t count, RuveDodProgressRecord *,
                   RuveDodIOCompletion *)
{
   Fake(extent)->unmaps.emplace_back(start, count);
   return RUVEDOD_SUCCESS;
}

// The error starts as RUVEDOD_ASYNC, so a later RUVEDOD_SUCCESS can only come from the completion
// call.
struct Done {
   int calls = 0;
   RuveDodError error = RUVEDOD_ASYNC;
};

void RecordDone(void *data, RuveDodError error)
{
   static_cast<Done *>(data)->calls++;
   static_cast<Done *>(data)->error = error;
}

// Operations not named here stay unset, so the tests may use only link calls that get by with
// these.
const ExtentInterface kFakeOps = {
   .typeName = "fake",
   .GetReclaimableSectors = Reclaimable,
   .Check = Check,
   .Repair = Repair,
   .FreeCheckResult = FreeResult,
   .SetPerformanceHint = Hint,
   .Unmap = Unmap,
   .SetCallback = Callback,
};

class LinkMaintTest : public ::testing::Test {
protected:
   // Two 50-sector extents form a 100-sector link, with 10 and 20 reclaimable sectors. The link is
   // built by hand and never opened, so there is nothing to close afterwards.
   void SetUp() override
   {
      for (int i = 0; i < 2; i++) {
         mExtents[i] = {};
         mExtents[i].head.ops = &kFakeOps;
         mExtents[i].head.params.numSectors = 50;
         mExtents[i].reclaimable = 10u * (i + 1);
         mNodes[i] = {&mExtents[i].head, i == 0 ? &mNodes[1] : nullptr};
      }
      mLink.ops = &DiskLinkOps;
      mLink.extents = &mNodes[0];
      mLink.capacity = 100;
   }

   FakeExtent mExtents[2];
   ExtentListNode mNodes[2];
   DiskLink mLink{};
};

TEST_F(LinkMaintTest, ReclaimableSectorsAreSummedUnlessTheLinkCannotWrite)
{
   uint64_t out = 7;
   // The sum is 10 + 20 = 30, and the result is 1 although both fakes return 0.
   EXPECT_EQ(1, DiskLinkOps.GetReclaimableSectors(1, &mLink, 0, 100, &out));
   EXPECT_EQ(30u, out);
   // A read-only link asks no extent: the output keeps its 7 and the result equals the first
   // argument, 0 or 1.
   mLink.openFlags = RUVEDOD_OPEN_RDONLY;
   out = 7;
   EXPECT_EQ(0, DiskLinkOps.GetReclaimableSectors(0, &mLink, 0, 100, &out));
   EXPECT_EQ(7u, out) << "left alone";
   EXPECT_EQ(1, DiskLinkOps.GetReclaimableSectors(1, &mLink, 0, 100, &out));
   EXPECT_EQ(RUVEDOD_INVAL, DiskLinkOps.InvalidateGrains(&mLink, 8, nullptr, nullptr));
}

TEST_F(LinkMaintTest, HintsStopAtTheFirstFailureAndCallbacksReachEveryExtent)
{
   // The first extent's failure is returned at once, so the second one's hint count stays 0.
   mExtents[0].hintResult = RUVEDOD_NOTSUPPORTED;
   EXPECT_EQ(RUVEDOD_NOTSUPPORTED, DiskLinkOps.SetPerformanceHint(&mLink, 1));
   EXPECT_EQ(1, mExtents[0].hints);
   EXPECT_EQ(0, mExtents[1].hints);
   EXPECT_EQ(RUVEDOD_SUCCESS, DiskLinkOps.SetCallback(&mLink, 1, 2));
   EXPECT_EQ(1, mExtents[0].callbacks);
   EXPECT_EQ(1, mExtents[1].callbacks);
   EXPECT_EQ(RUVEDOD_UNSUPPORTEDFEATURE, DiskLinkOps.ExtentOp41(&mLink, nullptr));
   uint8_t record[32] = {};
   EXPECT_EQ(RUVEDOD_UNSUPPORTEDFEATURE, DiskLinkOps.GetExtentInfo39(&mLink, record));
}

TEST_F(LinkMaintTest, CheckKeepsOneNodePerExtent)
{
   // The output starts as a marker that is never followed. With no damage the link must not touch
   // it, so callers should set it to null beforehand, as the next check does.
   DiskLinkCheckResult *out = reinterpret_cast<DiskLinkCheckResult *>(&mLink);
   EXPECT_EQ(RUVEDOD_SUCCESS, DiskLinkOps.Check(&mLink, nullptr, &out));
   EXPECT_EQ(reinterpret_cast<DiskLinkCheckResult *>(&mLink), out) << "a clean link leaves out";

   mExtents[1].damaged = true;
   out = nullptr;
   ASSERT_EQ(RUVEDOD_SUCCESS, DiskLinkOps.Check(&mLink, nullptr, &out));
   ASSERT_NE(nullptr, out);
   EXPECT_EQ(RUVEDOD_SUCCESS, DiskLinkOps.Repair(&mLink, out));
   // The first extent had nothing to report, so repair passes over it and reaches only the damaged
   // one.
   EXPECT_EQ(0, mExtents[0].repairs);
   EXPECT_EQ(1, mExtents[1].repairs);
   mLink.openFlags = RUVEDOD_OPEN_RDONLY;
   EXPECT_EQ(RUVEDOD_RDONLY, DiskLinkOps.Repair(&mLink, out));
   // A refused repair does not consume the results; the caller still has to free them, and only
   // the extent that produced one gets a free call.
   DiskLinkOps.FreeCheckResults(out);
   EXPECT_EQ(0, mExtents[0].freed);
   EXPECT_EQ(1, mExtents[1].freed);
}

TEST_F(LinkMaintTest, UnmapWalksTheExtentsAndRefusesRangesPastTheEnd)
{
   // An empty range still completes once. Sector 100 is just past the end, and 99 + 2 runs one
   // sector over. In the wrapping case 10 + (2^64 - 2) comes to 8, which a plain check of the sum
   // against the capacity would accept.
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
      // A refusal is told by the return value alone; the completion runs only when the request was
      // taken on.
      EXPECT_EQ(c.doneCalls, done.calls);
      if (c.doneCalls != 0) {
         EXPECT_EQ(RUVEDOD_SUCCESS, done.error);
      }
   }
   using Runs = std::vector<std::pair<uint64_t, uint64_t>>;
   // Sectors 40 to 59 split at 50 into 40 to 49 of the first extent and 0 to 9 of the second. One
   // run in each also proves that the empty and refused ranges reached no extent.
   EXPECT_EQ((Runs{{40, 10}}), mExtents[0].unmaps);
   EXPECT_EQ((Runs{{0, 10}}), mExtents[1].unmaps);
   mLink.openFlags = RUVEDOD_OPEN_RDONLY;
   Done done;
   EXPECT_EQ(RUVEDOD_RDONLY, DiskLinkOps.Unmap(&mLink, 0, 1, nullptr, nullptr, RecordDone, &done));
   EXPECT_EQ(0, done.calls);
}

} // namespace
