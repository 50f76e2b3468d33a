/*
 * Checks the function tables of the extent formats, the default functions in their slots, and the
 * completion record that turns the partial reports of a request into one callback. The table tests
 * look slots up by type number or walk lists of tables, comparing slots with null or with a
 * default's address and calling some with empty arguments. The completion tests hand a record a
 * Recorded as client data, and the two must be linked before the first report because
 * RecordCallback reads the record through it. Fake slots at the end take their answer from
 * gInfoResult and leave what they saw in gParentCall.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/utilMem.h"
#include "misc/container/bitvector.h"
#include "objlib/objLibError.h"
#include "ruvedod/interface/doNothing.h"
#include "ruvedod/interface/extent.h"
#include "ruvedod/formats/flat/flatCommon.h"
#include "ruvedod/link/link.h"
#include "tools/testsupport/log_recorder.h"

namespace {

// Tables that must share one shape: null I/O slots and a CheckCreateParams that refuses.
// KravoExtentInterface differs from the rest in four slots, which the loop over this list singles
// out.
const std::vector<const ExtentInterface *> kKravoFamily = {
   &KravoExtentInterface,          &KravoLegacyExtentInterface,
   &KravoSparseExtentInterface,    &KravoRDMExtentInterface,
   &KravoRawExtentInterface,       &KravoLegacySparseExtentInterface,
   &KravoLegacyRDMExtentInterface, &SeSparseExtentInterface,
   &NebbSparseExtentInterface,
};

// Tables whose Close, RWv, DoRWv, GetInfo and GetSpaceUsed must be filled. A table left out of
// both lists gets none of the slot checks made in the loops.
const std::vector<const ExtentInterface *> kOtherFormats = {
   &SparseExtentInterface,    &FlatExtentInterface,     &ZeroExtentInterface,
   &VpcSparseExtentInterface, &VhdxExtentInterface,     &NbdExtentInterface,
   &VpcFlatExtentInterface,   &ParallelsSparseExtentInterface,
   &ThirdPartyExtentInterface, &PluginExtentInterface,
};

// Covers the numbers that have a table and the gaps between them. Names are compared as exact
// text, so a changed typeName has to be changed here too. The plugin table is checked directly,
// not through a number.
TEST(ExtentTypeToOpsTest, EveryTypeWithATableFindsIt)
{
   const struct {
      uint32_t type;
      const char *name;
   } cases[] = {
      {0, "sparse"},       {1, "flat"},        {2, "Zero"},
      {3, "kravo"},        {4, "vpcSparse"},   {5, "vhdx"},
      {6, "nbd"},          {7, "vpcFlat"},     {8, "kravoLegacy"},
      {9, "kravoSparse"},  {11, "kravoRDM"},   {12, "kravoRaw"},
      {14, "kravoLegacySparse"}, {15, "kravoLegacyRDM"}, {16, "parallelsSprase"},
      {17, "v2i"},         {19, "seSparse"},   {20, "nebbSparse"},
   };
   for (const auto &c : cases) {
      // Asserted before the lookup because ExtentTypeToOps stops the process for a number without
      // a table, which would end the whole test run.
      ASSERT_TRUE(ExtentTypeHasOps(c.type)) << c.type;
      EXPECT_STREQ(c.name, ExtentTypeToOps(c.type)->typeName) << c.type;
   }
   // The gaps 10, 13 and 18, the first number past the last table, and the largest uint32_t, which
   // a lookup without an upper bound would use as an index.
   for (uint32_t type : {10u, 13u, 18u, 21u, 0xFFFFFFFFu}) {
      EXPECT_FALSE(ExtentTypeHasOps(type)) << type;
   }
   EXPECT_STREQ("plugin", PluginExtentInterface.typeName);
}

TEST(ExtentTypeToOpsDeathTest, TypesWithoutATableStop)
{
   // The threadsafe style runs the test binary again for each death statement instead of only
   // forking, so threads already running in this process cannot upset the child.
   GTEST_FLAG_SET(death_test_style, "threadsafe");
   for (uint32_t type : {10u, 13u, 18u, 21u}) {
      // The pattern fixes the file and leaves the line number open, so moving code within that
      // file does not break the test.
      EXPECT_DEATH(ExtentTypeToOps(type), "NOT_REACHED lib/ruvedod/descriptor/extentTypes:[0-9]+") << type;
   }
}

TEST(ExtentDefaultsDeathTest, SlotsThatMustNeverBeReachedStop)
{
   GTEST_FLAG_SET(death_test_style, "threadsafe");
   ExtentCreateParam param = {};
   char *line = nullptr;
   Extent *out = nullptr;
   // Null and empty arguments are enough here, because the slot has to stop before it uses them. A
   // slot that returned would fail the expectation, and so would one that died with another
   // message.
   EXPECT_DEATH(PluginExtentInterface.Open(nullptr, "", "", 0, nullptr, &out),
                "NOT_REACHED lib/ruvedod/interface/doNothing:");
   EXPECT_DEATH(ZeroExtentInterface.EmbeddedDescriptorSector(&param),
                "NOT_REACHED lib/ruvedod/interface/doNothing:");
   EXPECT_DEATH(ExtentDefaultComposeExtentLine(&param, "", &line),
                "NOT_REACHED lib/ruvedod/interface/doNothing:");
   // This slot stops with NOT_IMPLEMENTED, a different message from the NOT_REACHED of the slots
   // above.
   EXPECT_DEATH(FlatExtentInterface.CloneFileCopy(nullptr, nullptr, 0, 0, 0, 0, 0),
                "NOT_IMPLEMENTED lib/ruvedod/interface/doNothing:");
}

TEST(ExtentTablesTest, KravoFamilyRefusesToOpen)
{
   GzaTest::StartLogRecording();
   // The pointer starts as a non-null dummy, so the null check below proves that Open cleared it.
   // Starting from null, an Open that left it alone would pass as well.
   Extent *out = reinterpret_cast<Extent *>(1);
   ExtentOpenParams params = {};
   EXPECT_EQ(RUVEDOD_NOTSUPPORTED,
             KravoSparseExtentInterface.Open(&params, "\"x\"", "/d", 16, nullptr, &out));
   GzaTest::StopLogRecording();
   EXPECT_EQ(nullptr, out);
   // Asserted, not expected, since the next statement reads element 0.
   ASSERT_EQ(1u, GzaTest::LoggedLines().size());
   EXPECT_EQ("KravoExtentOpen: Kravo not supported on this product.\n",
             GzaTest::LoggedLines()[0]);

   ExtentCreateParam param = {};
   for (const ExtentInterface *table : kKravoFamily) {
      EXPECT_EQ(RUVEDOD_NOTSUPPORTED, table->CheckCreateParams(&param)) << table->typeName;
      EXPECT_EQ(nullptr, table->Close) << table->typeName;
      EXPECT_EQ(nullptr, table->RWv) << table->typeName;
      EXPECT_EQ(nullptr, table->DoRWv) << table->typeName;
      EXPECT_EQ(nullptr, table->GetInfo) << table->typeName;
      EXPECT_EQ(nullptr, table->WaitForIO) << table->typeName;
      EXPECT_EQ(nullptr, table->StartOp) << table->typeName;
      EXPECT_EQ(nullptr, table->Unmap) << table->typeName;
      EXPECT_EQ(nullptr, table->GetOpaqueInfo) << table->typeName;
      EXPECT_NE(nullptr, table->Create) << table->typeName;
      // Comparing the flag with the null test checks both directions: KravoExtentInterface must
      // have ComposeExtentLine and lack Open and GetSizeInfo, and each other table in the list
      // must be the reverse.
      bool isKravo = table == &KravoExtentInterface;
      EXPECT_EQ(isKravo, table->ComposeExtentLine != nullptr) << table->typeName;
      EXPECT_EQ(isKravo, table->Open == nullptr) << table->typeName;
      EXPECT_EQ(isKravo, table->GetSizeInfo == nullptr) << table->typeName;
      if (!isKravo) {
         // The other tables accept a Create with no arguments behind it. Kravo's is left out
         // because its slot holds the flat creator, as the address check after the loop shows.
         EXPECT_EQ(RUVEDOD_SUCCESS, table->Create(&param, nullptr, 0, nullptr, 0));
         ExtentSizeInfo size = {};
         EXPECT_EQ(RUVEDOD_INVAL, table->GetSizeInfo(nullptr, &size));
      }
   }
   EXPECT_EQ(FlatCommonExtentCreate, KravoExtentInterface.Create);
   EXPECT_EQ(FlatCommonExtentCreate, FlatExtentInterface.Create);
}

TEST(ExtentTablesTest, LaterFormatsHoldTheirDefaultsAndRefuseToOpen)
{
   ExtentOpenParams params = {};
   for (const ExtentInterface *table : kOtherFormats) {
      const std::string name = table->typeName;
      bool openedByOwnReader = table == &PluginExtentInterface ||
                               table == &ParallelsSparseExtentInterface;
      bool built = table == &ZeroExtentInterface || table == &FlatExtentInterface ||
                   table == &NbdExtentInterface || table == &SparseExtentInterface ||
                   table == &VpcFlatExtentInterface || table == &VpcSparseExtentInterface ||
                   table == &VhdxExtentInterface || table == &ThirdPartyExtentInterface;
      if (!openedByOwnReader && !built) {
         Extent *out = nullptr;
         EXPECT_EQ(RUVEDOD_NOTSUPPORTED, table->Open(&params, "\"f\"", "/d", 16, nullptr, &out))
            << name;
      }
      for (const ExtentInterface *kravo : kKravoFamily) {
         EXPECT_NE(kravo->typeName, table->typeName);
      }
      EXPECT_NE(nullptr, table->Close) << name;
      EXPECT_NE(nullptr, table->DoRWv) << name;
      EXPECT_NE(nullptr, table->RWv) << name;
      EXPECT_NE(nullptr, table->GetInfo) << name;
      EXPECT_NE(nullptr, table->GetSpaceUsed) << name;
      EXPECT_EQ(nullptr, table->NativeClone) << name;
      EXPECT_EQ(nullptr, table->NativeSnap) << name;
      EXPECT_EQ(nullptr, table->PrepareNativeSnap) << name;
      EXPECT_EQ(nullptr, table->Revert) << name;
      EXPECT_EQ(nullptr, table->CopyDiffs) << name;
      EXPECT_EQ(nullptr, table->NativeSnapOwnsDescriptor) << name;
      EXPECT_EQ(nullptr, table->PrivateOp) << name;
      // Each of these lines names the one table that departs from the rest, and fails both when
      // that table loses its difference and when another table gains it.
      EXPECT_EQ(table == &NbdExtentInterface, table->SetCallback != nullptr) << name;
      EXPECT_EQ(table == &VpcSparseExtentInterface, table->CloneFileCopy == nullptr) << name;
      EXPECT_EQ(table == &VhdxExtentInterface, table->GetOpaqueInfo == nullptr) << name;
      bool noSizeInfo = table == &PluginExtentInterface || table == &NbdExtentInterface ||
                        table == &ZeroExtentInterface || table == &ThirdPartyExtentInterface;
      EXPECT_EQ(noSizeInfo, table->GetSizeInfo == nullptr) << name;
   }
   /* The default slots of a format that implements few of its own. */
   const ExtentInterface &zero = ZeroExtentInterface;
   // Equal addresses show that the slot holds the shared default itself, so the tests of the
   // defaults further down speak for this table too.
   EXPECT_EQ(ExtentDefaultRWv, zero.RWv);
   EXPECT_EQ(ExtentDefaultNothingOutstanding, zero.WaitForIO);
   EXPECT_EQ(ExtentDefaultStartOp, zero.StartOp);
   EXPECT_EQ(ExtentDefaultUnmap, zero.Unmap);
   EXPECT_EQ(ExtentDefaultAllChunks, zero.GetAllocatedSectorChunks);
   // The sparse table does not use the default StartOp: it refuses at once, while the default
   // finishes the completion it is given and returns RUVEDOD_ASYNC.
   EXPECT_EQ(RUVEDOD_NOTSUPPORTED, SparseExtentInterface.StartOp(nullptr, nullptr));

   ExtentCreateParam param = {};
   // Only sparseLegacyType changes between the two calls, so it alone moves the answer from sector
   // 1 to sector 5.
   param.sparseLegacyType = RUVEDOD_SPARSE_NEW;
   EXPECT_EQ(1u, SparseExtentInterface.EmbeddedDescriptorSector(&param));
   param.sparseLegacyType = RUVEDOD_SPARSE_LEGACY;
   EXPECT_EQ(5u, SparseExtentInterface.EmbeddedDescriptorSector(&param));
   /* Nothing is created without a file to hold it. */
   EXPECT_EQ(RUVEDOD_INVAL, SparseExtentInterface.Create(&param, nullptr, 0, nullptr, 0));
   EXPECT_EQ(RUVEDOD_NOTSUPPORTED, FlatExtentInterface.Create(&param, nullptr, 0, nullptr, 0));
}

// What RecordCallback saw. The error starts at a value no test expects, so a callback that never
// ran cannot pass for one that reported success.
struct Recorded {
   int calls = 0;
   RuveDodError error = 0xFFFFFFFF;
   uint64_t remainingAtCall = 0;
   // Not owned. It must be set before the first report, because the callback follows it without a
   // null check.
   RuveDodIOCompletion *completion = nullptr;
};

void RecordCallback(void *clientData, RuveDodError error)
{
   Recorded *recorded = static_cast<Recorded *>(clientData);
   recorded->calls++;
   recorded->error = error;
   // Read inside the callback because a record marked to be freed is gone once the last report
   // returns.
   recorded->remainingAtCall = recorded->completion->bytesRemaining;
}

TEST(IOCompletionTest, ThreePartsTheSecondFailingCallBackOnceWithItsError)
{
   Recorded recorded;
   // Three parts of 1024 bytes make 3072, so the count runs 2048, 1024, 0 and the callback may run
   // only at 0. The fifth value is the free flag, off here because the record lives on the stack.
   RuveDodIOCompletion completion = {3072, RUVEDOD_SUCCESS, RecordCallback, &recorded, 0, 0, 0};
   recorded.completion = &completion;
   DiskLinkIOCompletionDone(&completion, 1024, RUVEDOD_SUCCESS);
   EXPECT_EQ(0, recorded.calls);
   // The error carries 0x3 beside its code. The whole value is compared below, so the extra part
   // has to survive, and the later success must not overwrite it.
   DiskLinkIOCompletionDone(&completion, 1024, RuveDod_MakeError(RUVEDOD_FILEIO, 0x3));
   EXPECT_EQ(0, recorded.calls);
   DiskLinkIOCompletionDone(&completion, 1024, RUVEDOD_SUCCESS);
   EXPECT_EQ(1, recorded.calls);
   EXPECT_EQ(RuveDod_MakeError(RUVEDOD_FILEIO, 0x3), recorded.error);
   EXPECT_EQ(0u, recorded.remainingAtCall);
   /* The record without freeWhenDone survives its callback. */
   EXPECT_EQ(0u, completion.bytesRemaining);
}

TEST(IOCompletionTest, TheLastFailureWinsAndAFreedRecordGoes)
{
   Recorded recorded;
   // On the heap because its free flag is 1: the last report frees it, so the test neither frees
   // it nor reads it afterwards.
   RuveDodIOCompletion *completion =
      static_cast<RuveDodIOCompletion *>(Mem_CallocOrPanic(1, sizeof(RuveDodIOCompletion)));
   *completion = {1024, RUVEDOD_SUCCESS, RecordCallback, &recorded, 1, 0, 0};
   recorded.completion = completion;
   // Both halves fail. The second error replaces the first, whereas a success leaves an earlier
   // failure in place.
   DiskLinkIOCompletionDone(completion, 512, RUVEDOD_NOSPACE);
   DiskLinkIOCompletionDone(completion, 512, RUVEDOD_CANCELLED);
   EXPECT_EQ(1, recorded.calls);
   EXPECT_EQ(RUVEDOD_CANCELLED, recorded.error);
}

/* An empty request finishes with one zero-byte report; another one after it is a fault of
 * the reporter, stopped before the callback can run twice. */
TEST(IOCompletionDeathTest, AZeroByteReportToAFinishedRequestStops)
{
   Recorded recorded;
   RuveDodIOCompletion completion = {0, RUVEDOD_SUCCESS, RecordCallback, &recorded, 0, 0, 0};
   recorded.completion = &completion;
   DiskLinkIOCompletionDone(&completion, 0, RUVEDOD_SUCCESS);
   EXPECT_EQ(1, recorded.calls);
   // The statement runs in a child process, and the message has to match, so a death for another
   // reason would not count.
   EXPECT_DEATH(DiskLinkIOCompletionDone(&completion, 0, RUVEDOD_INVALIDDISK),
                "zero-byte report to a finished request");
   EXPECT_EQ(1, recorded.calls);
}

TEST(IOCompletionTest, ObjectLibraryChildReportsItsBytesConverted)
{
   Recorded recorded;
   RuveDodIOCompletion completion = {4096, RUVEDOD_SUCCESS, RecordCallback, &recorded, 0, 0, 0};
   recorded.completion = &completion;
   // The two children split the 4096 bytes as 1024 and 3072. Each remembers its share, and making
   // one does not lower the parent's count.
   DiskLinkIOChild *first = DiskLinkIOCompletionNew(&completion, 1024);
   DiskLinkIOChild *second = DiskLinkIOCompletionNew(&completion, 3072);
   DiskLinkIOCompletionDoneObjLib(first, 0, 1024, OBJLIB_SUCCESS);
   EXPECT_EQ(3072u, completion.bytesRemaining);
   // Nothing was transferred, yet the child takes its full 3072 bytes off the parent. Counting the
   // transferred 0 would leave the request waiting forever.
   DiskLinkIOCompletionDoneObjLib(second, 0, 0, OBJLIB_READONLY);
   EXPECT_EQ(1, recorded.calls);
   EXPECT_EQ(RuveDod_MakeErrorFromObjLib(OBJLIB_READONLY), recorded.error);
   // Guards the line above: if the conversion gave success, both sides there would still be equal.
   EXPECT_NE(RUVEDOD_SUCCESS, RuveDod_ErrorCode(recorded.error));
}

/*
 * A request that is all its parent still waits for reports into the parent itself; while any
 * other part is in flight or still to be handed out, a request takes a child, or the parent
 * would finish with the first report.
 */
TEST(IOCompletionTest, OnlyTheWholeRestReportsIntoTheParentDirectly)
{
   Recorded recorded;
   RuveDodIOCompletion completion = {4096, RUVEDOD_SUCCESS, RecordCallback, &recorded, 0, 0, 0};
   recorded.completion = &completion;
   const DiskLinkIOReport first = DiskLinkIOCompletionReportFor(&completion, 1024);
   // The first part has not reported, so 4096 bytes are still outstanding and 3072 is not the
   // whole rest. This part therefore gets a child as well.
   const DiskLinkIOReport second = DiskLinkIOCompletionReportFor(&completion, 3072);
   EXPECT_NE(static_cast<void *>(&completion), first.clientData);
   EXPECT_NE(static_cast<void *>(&completion), second.clientData);
   // Reported out of order on purpose: 4096 - 3072 leaves 1024, so the callback must wait for the
   // first part.
   second.callback(second.clientData, 0, 3072, OBJLIB_SUCCESS);
   EXPECT_EQ(0, recorded.calls);
   first.callback(first.clientData, 0, 1024, OBJLIB_SUCCESS);
   EXPECT_EQ(1, recorded.calls);
   EXPECT_EQ(RUVEDOD_SUCCESS, recorded.error);

   /* Of a request in two parts, the second goes direct once the first has reported; a short
    * transfer still counts the whole part, with the converted failure. */
   recorded = {};
   // The reset above also cleared this link, so it is set again before any report.
   recorded.completion = &completion;
   completion = {4096, RUVEDOD_SUCCESS, RecordCallback, &recorded, 0, 0, 0};
   const DiskLinkIOReport head = DiskLinkIOCompletionReportFor(&completion, 512);
   head.callback(head.clientData, 0, 512, OBJLIB_SUCCESS);
   // After the first 512 bytes, 4096 - 512 = 3584 remain, which is exactly this part, so the
   // parent itself becomes the client data.
   const DiskLinkIOReport rest = DiskLinkIOCompletionReportFor(&completion, 3584);
   EXPECT_EQ(static_cast<void *>(&completion), rest.clientData);
   // Only 100 of the 3584 bytes arrive, but the count still drops to 0. Subtracting 100 would
   // leave 3484 and no callback.
   rest.callback(rest.clientData, 0, 100, OBJLIB_READONLY);
   EXPECT_EQ(1, recorded.calls);
   EXPECT_EQ(0u, recorded.remainingAtCall);
   EXPECT_EQ(RuveDod_MakeErrorFromObjLib(OBJLIB_READONLY), recorded.error);
}

TEST(ExtentDefaultsTest, ChunkMapAndUnmapReportTheWholeRange)
{
   // Sixteen bits, one per chunk. With chunks of 128 sectors the map covers 2048 sectors at most.
   BitVector *chunks = BitVector_AllocOrPanic(16);
   EXPECT_EQ(RUVEDOD_SUCCESS,
             ZeroExtentInterface.GetAllocatedSectorChunks(nullptr, 128, 0, 1000, 0, nullptr,
                                                          chunks));
   // 1000 sectors in chunks of 128 are 7.8 chunks, and the partly covered last one counts, which
   // gives 8.
   EXPECT_EQ(8u, BitVector_PopCount(chunks));
   uint64_t first = 0;
   // Searches for the first clear bit. Finding it at 8 shows that the eight set bits are 0 to 7
   // and not scattered.
   EXPECT_TRUE(BitVector_FindNext(chunks, 0, false, &first));
   EXPECT_EQ(8u, first);
   EXPECT_EQ(RUVEDOD_SUCCESS,
             ExtentDefaultAllChunksNative(nullptr, nullptr, 128, 0, 2048, chunks));
   EXPECT_EQ(16u, BitVector_PopCount(chunks));
   /* Values from outside that the map cannot hold are refused. */
   EXPECT_EQ(RUVEDOD_INVAL, ExtentDefaultAllChunks(nullptr, 0, 0, 1000, 0, nullptr, chunks));
   // 2049 sectors need a 17th chunk, one more than the map has bits. The call before it fails on a
   // chunk size of 0, which cannot divide the range.
   EXPECT_EQ(RUVEDOD_INVAL, ExtentDefaultAllChunks(nullptr, 128, 0, 2049, 0, nullptr, chunks));
   Mem_Free(chunks);

   Recorded recorded;
   // 8192 bytes are the 16 sectors of the unmap below at 512 bytes each. The default reports them
   // before it returns, so the callback has already run when RUVEDOD_ASYNC comes back.
   RuveDodIOCompletion completion = {8192, RUVEDOD_SUCCESS, RecordCallback, &recorded, 0, 0, 0};
   recorded.completion = &completion;
   EXPECT_EQ(RUVEDOD_ASYNC, ExtentDefaultUnmap(nullptr, 100, 16, nullptr, &completion));
   EXPECT_EQ(1, recorded.calls);
   EXPECT_EQ(RUVEDOD_SUCCESS, recorded.error);

   // The record is used again for a request of no bytes, which one zero-byte report finishes.
   // Recorded is not reset, so its count goes on to 2.
   completion = {0, RUVEDOD_SUCCESS, RecordCallback, &recorded, 0, 0, 0};
   EXPECT_EQ(RUVEDOD_ASYNC, ExtentDefaultStartOp(nullptr, &completion));
   EXPECT_EQ(2, recorded.calls);
}

TEST(ExtentDefaultsTest, SmallDefaults)
{
   // The outputs start at 9, so a 0 afterwards shows that the default wrote them.
   uint32_t fragmented = 9;
   uint32_t total = 9;
   EXPECT_EQ(RUVEDOD_SUCCESS, ExtentDefaultNoFragmentation(nullptr, &fragmented, &total));
   EXPECT_EQ(0u, fragmented + total);
   uint64_t reclaimable = 9;
   // The 1 returned here is not an error code, unlike the results of the neighbouring defaults.
   EXPECT_EQ(1, ExtentDefaultNothingReclaimable(0, nullptr, 0, 10, &reclaimable));
   EXPECT_EQ(0u, reclaimable);
   uint8_t fits = 0;
   EXPECT_EQ(RUVEDOD_SUCCESS, ExtentDefaultFits(nullptr, nullptr, &fits));
   EXPECT_EQ(1, fits);
   ExtentOpaqueInfo record;
   // Filled with a non-zero byte first, so the loop below proves that each byte of the record was
   // cleared.
   memset(&record, 0xAB, sizeof record);
   EXPECT_EQ(RUVEDOD_SUCCESS, ExtentDefaultGetOpaqueInfo(nullptr, &record));
   for (unsigned char byte : record.bytes) {
      EXPECT_EQ(0, byte);
   }
   // Even the empty name is an allocated string that the caller must free.
   char *name = ExtentDefaultEmptyFileName(nullptr);
   EXPECT_STREQ("", name);
   Mem_Free(name);
}

/* A format whose GetInfo answers from the test. */
RuveDodError gInfoResult = RUVEDOD_SUCCESS;
// On failure it leaves the output untouched. On success the caller gets two allocations, the
// record and the file name inside it.
RuveDodError TestGetInfo(Extent *, ExtentInfo **info)
{
   if (gInfoResult != RUVEDOD_SUCCESS) {
      return gInfoResult;
   }
   *info = static_cast<ExtentInfo *>(Mem_CallocOrPanic(1, sizeof(ExtentInfo)));
   (*info)->numSectors = 3;
   (*info)->fileName = Mem_StrdupOrPanic("x-flat.tvdk");
   return RUVEDOD_SUCCESS;
}

// The slots not named here are null, so a default that reached for another one would crash the
// test.
const ExtentInterface kTestTable = {.typeName = "test", .GetInfo = TestGetInfo};

TEST(ExtentDefaultsTest, CompleteWithSizeReportsTheExtentSize)
{
   // The extent's own length is 7 sectors, chosen to differ from the 3 that TestGetInfo answers,
   // so the byte counts below show which was used.
   Extent extent = {&kTestTable, nullptr, {0, EXTENT_ACCESS_RW, 0, 7, EXTENT_TYPE_FLAT}};
   Recorded recorded;
   // 3 sectors of 512 bytes make 1536, the size from GetInfo. The extent's own 7 sectors would
   // come to 3584.
   RuveDodIOCompletion completion = {1536, RUVEDOD_SUCCESS, RecordCallback, &recorded, 0, 0, 0};
   recorded.completion = &completion;
   EXPECT_EQ(RUVEDOD_ASYNC,
             ExtentDefaultCompleteWithSize<const char *>(&extent, &completion, nullptr, "/tmp"));
   EXPECT_EQ(1, recorded.calls);
   EXPECT_EQ(RUVEDOD_SUCCESS, recorded.error);

   /* A failing GetInfo still finishes the operation, with the extent's own size. */
   gInfoResult = RUVEDOD_NOSPACE;
   // With GetInfo failing, the size falls back to 7 * 512 = 3584 bytes. Without that report the
   // callback would never run.
   completion = {3584, RUVEDOD_SUCCESS, RecordCallback, &recorded, 0, 0, 0};
   // The outer parentheses keep the commas of the template arguments from being read as separators
   // of macro arguments.
   EXPECT_EQ(RUVEDOD_ASYNC,
             (ExtentDefaultCompleteWithSize<uint8_t, uint32_t, const char *>(
                &extent, &completion, nullptr, 0, 1, "/tmp")));
   // Put back before the checks because the variable is shared by the whole program, and a later
   // use of TestGetInfo would otherwise fail.
   gInfoResult = RUVEDOD_SUCCESS;
   EXPECT_EQ(2, recorded.calls);
   EXPECT_EQ(RUVEDOD_NOSPACE, recorded.error);
}

struct ParentCall {
   int calls = 0;
   Extent *extent = nullptr;
   // Starts at 99 so that a mode passed by the default can be told from one never recorded.
   uint32_t mode = 99;
   uint32_t rwFlags = 0;
};
// Global because a plain function pointer in a table has no place for the state of a test.
ParentCall gParentCall;

// Stands in for the link's own function. It keeps the arguments of interest and returns
// RUVEDOD_ASYNC, which the default must hand back unchanged.
RuveDodError RecordParentRWv(DiskLink *, DiskChain *, Extent *extent, IOVector *,
                             RuveDodIOCompletion *, uint32_t mode, ChainIOHook *,
                             uint32_t rwFlags)
{
   gParentCall.calls++;
   gParentCall.extent = extent;
   gParentCall.mode = mode;
   gParentCall.rwFlags = rwFlags;
   return RUVEDOD_ASYNC;
}

TEST(ExtentDefaultsTest, DefaultRWvHandsTheShareToTheLinkAsData)
{
   // The link's table has a single working slot, so the default can succeed only by going through
   // ParentRWv.
   const DiskLinkInterface linkTable = {.typeName = "link", .ParentRWv = RecordParentRWv};
   DiskLink link = {};
   link.ops = &linkTable;
   Extent extent = {&ZeroExtentInterface, nullptr, {}};
   // The null arguments do no harm, since the recorder never looks at them. The default adds the
   // mode itself and passes the flags value 5 through.
   EXPECT_EQ(RUVEDOD_ASYNC,
             ZeroExtentInterface.RWv(&extent, &link, nullptr, nullptr, nullptr, nullptr, 5));
   EXPECT_EQ(1, gParentCall.calls);
   EXPECT_EQ(&extent, gParentCall.extent);
   EXPECT_EQ(static_cast<uint32_t>(LINK_RUN_IN_EXTENT), gParentCall.mode);
   EXPECT_EQ(5u, gParentCall.rwFlags);
}

} // namespace
