/*
 * I/O filters over a scripted chain: the platform's framework answers, the open with a
 * "KMFilters" entry, and, with a framework that a test stands in for, the attach and detach
 * paths that only a framework opens.
 */
#include "ruvedod/ops/ruveDodIOFilter.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "base/log.h"
#include "base/utilMem.h"
#include "misc/container/hashTable.h"
#include "objlib/objLibError.h"
#include "ruvedod/ops/ruveDodInt.h"
#include "ruvedod/ops/ruveDodMisc.h"
#include "ruvedod/base/ruveDodState.h"
#include "ruvedod/formats/plugin/vdfmLib.h"
#include "string/str.h"
#include "support/scriptedChain.h"
#include "tools/testsupport/log_recorder.h"

namespace {

using RuveDodTest::Script;

const char kPath[] = "/d/a.tvdk";
// Ends in a space. Two expected lines in the refusal table, for the disk info and Ostrel rows,
// have no space after the colon, so they spell the prefix out.
const std::string kVdfm = "RUVEDOD-LIB_VDFM   : ";
// The expected log lines further down print this code as 0xb.
const ObjLibError kUnsupported = OBJLIB_UNSUPP;

/*
 * A framework for the tests: it counts and records every call. Out of the box it answers as
 * this platform does; a test opens the paths it needs.
 */
struct Framework {
   // Gates two answers at once: while false, CreateContext returns null and IsValidFilterName
   // refuses every name.
   bool acceptNames = false;
   bool hyxHost = false;
   bool ostrel = false;
   ObjLibError startResult = kUnsupported;
   ObjLibError attachResult = kUnsupported;
   ObjLibError detachResult = kUnsupported;
   ObjLibError stopResult = kUnsupported;
   // Names handed to IsValidFilterName in call order, recorded whether or not they are accepted.
   std::vector<std::string> checked;
   // Names handed to FilterAttach in call order, failed calls included, so a test can tell an
   // attempt from a success.
   std::vector<std::string> attachCalls;
   // Names the framework holds as attached. A test may also insert one directly to make a later
   // attach find it already there.
   std::set<std::string> attached;
   int starts = 0;
   int detaches = 0;
   int stops = 0;
   // The startIn fields and the two after them keep the arguments of the latest StartFiltering
   // call only; an earlier start is overwritten.
   uint32_t startInState = 0;
   uint64_t startInCookie = 0;
   uint32_t startOpenFlags = 0;
   std::string startAioMgr;
};

// Global because the table below is made of captureless lambdas, which have no other way to reach
// a test's state. SetUp replaces it with a fresh value for each fixture test.
Framework gFramework;
// A made-up address that only has to be non-null. The table's functions ignore their context
// argument, so it is not dereferenced here.
VDFMlibContext *const kContext = reinterpret_cast<VDFMlibContext *>(0x5D);

// The answers are shaped so that a test can see them pass through the library: ConvertOpenFlags
// adds one high bit, and StartFiltering returns each input plus one.
const VDFMlibOps kFrameworkOps = {
   .CreateContext = [](DiskHandle) { return gFramework.acceptNames ? kContext : nullptr; },
   .IsValidFilterName =
      [](const char *name) {
         gFramework.checked.emplace_back(name);
         return gFramework.acceptNames;
      },
   .ConvertOpenFlags = [](uint32_t flags) { return flags | 0x40000000u; },
   .StartFiltering =
      [](VDFMlibContext *, uint32_t state, uint64_t cookie, uint32_t openFlags,
         const char *aioMgrName, uint32_t *stateOut, uint64_t *cookieOut) {
         // The outputs are written even when startResult is a failure. A link record of state 5
         // and cookie 70 comes back as 6 and 71.
         gFramework.starts++;
         gFramework.startInState = state;
         gFramework.startInCookie = cookie;
         gFramework.startOpenFlags = openFlags;
         gFramework.startAioMgr = aioMgrName;
         *stateOut = state + 1;
         *cookieOut = cookie + 1;
         return gFramework.startResult;
      },
   .IsFilterAttached =
      [](VDFMlibContext *, const char *name) { return gFramework.attached.count(name) > 0; },
   .FilterAttach =
      [](VDFMlibContext *, const char *name) {
         gFramework.attachCalls.emplace_back(name);
         // A failed attach stays in attachCalls but leaves the set alone, so IsFilterAttached
         // keeps answering false for that name.
         if (gFramework.attachResult == OBJLIB_SUCCESS) {
            gFramework.attached.insert(name);
         }
         return gFramework.attachResult;
      },
   .FilterDetachAll =
      [](VDFMlibContext *) {
         gFramework.detaches++;
         // The set is emptied whatever detachResult says, so names can be attached again even
         // after a detach that reports failure.
         gFramework.attached.clear();
         return gFramework.detachResult;
      },
   .StopFiltering =
      [](VDFMlibContext *) {
         gFramework.stops++;
         return gFramework.stopResult;
      },
   .ReleaseContext = [](VDFMlibContext *) {},
   .IsHyxHost = [] { return gFramework.hyxHost; },
   .IsOstrelDisk = [](DiskHandle, const RuveDodInfo *) { return gFramework.ostrel; },
};

/* A framework that lets filters sit on this disk. */
void OpenFramework()
{
   // Has to run before the open in tests that want working filters, because the default answers
   // refuse the names an open may find in its entry.
   gFramework.acceptNames = true;
   gFramework.hyxHost = true;
   gFramework.startResult = OBJLIB_SUCCESS;
   gFramework.attachResult = OBJLIB_SUCCESS;
   gFramework.detachResult = OBJLIB_SUCCESS;
   gFramework.stopResult = OBJLIB_SUCCESS;
}

/* The names of a list in the order the attach loop takes them. */
std::vector<std::string> SetOrder(const char *list)
{
   // Expected orders come from the same parser and table as the list under test, since hash order
   // need not follow the text. Blanks and repeats drop out: "b, a ,b" gives two names.
   HashTable *set = RuveDodParseList(list, ',', 0);
   const void **keys = nullptr;
   size_t count = 0;
   HashTable_ListKeys(set, &keys, &count);
   std::vector<std::string> names;
   for (size_t i = 0; i < count; i++) {
      names.emplace_back(static_cast<const char *>(keys[i]));
   }
   // The key array is the caller's to free. The names were copied into strings above, so nothing
   // in the result points into the table once it is gone.
   Mem_Free(keys);
   HashTable_Free(set);
   return names;
}

std::string Hex(uint32_t value)
{
   // Eight hex digits and the terminator fit with room to spare.
   char text[16];
   snprintf(text, sizeof text, "%x", value);
   return text;
}

RuveDodVDFMContext *ContextOf(DiskHandle handle)
{
   return static_cast<RuveDodVDFMContext *>(handle->filters);
}

// Fixture that puts the counting framework between the library and the platform for the length of
// one test.
class IOFilterTest : public RuveDodTest::ScriptedChainTest {
protected:
   void SetUp() override
   {
      ScriptedChainTest::SetUp();
      // Counters and switches from an earlier test would otherwise carry over, since the framework
      // is a global.
      gFramework = Framework();
      VDFMlib_SetOpsForTest(&kFrameworkOps);
      Log_SetChannel(1544, true);
      Log_SetChannel(1545, true);
   }
   void TearDown() override
   {
      // Removes the table again, because VDFMlibTest runs without this fixture and expects the
      // platform's own answers.
      VDFMlib_SetOpsForTest(nullptr);
      ScriptedChainTest::TearDown();
   }
   // Reports a failed open with EXPECT, since ASSERT cannot be used in a function that returns a
   // value. Callers check the handle for null themselves before using it.
   DiskHandle Open(uint32_t flags = RUVEDOD_OPEN_LOCK)
   {
      DiskHandle handle = nullptr;
      EXPECT_EQ(RuveDod_Open(kPath, flags, nullptr, &handle), RUVEDOD_SUCCESS);
      return handle;
   }
};

// Uses plain TEST, so no table is installed and the calls reach the platform's own answers.
TEST(VDFMlibTest, PlatformAnswersAsAHostWithoutFramework)
{
   VDFMlibContext *context = VDFMlib_CreateContext(nullptr);
   EXPECT_EQ(context, nullptr);
   EXPECT_FALSE(VDFMlib_IsValidFilterName("a"));
   EXPECT_FALSE(VDFMlib_IsValidFilterName(""));
   // Every input bit is set and none comes back, so no flag passes through unconverted.
   EXPECT_EQ(VDFMlib_ConvertOpenFlags(0xFFFFFFFFu), 0u);
   // 7 and 9 differ from the inputs 1 and 2, so a refused start that copied its inputs to the
   // outputs would show.
   uint32_t state = 7;
   uint64_t cookie = 9;
   EXPECT_EQ(VDFMlib_StartFiltering(context, 1, 2, 3, "Simple", &state, &cookie), kUnsupported);
   EXPECT_EQ(state, 7u) << "a refused start leaves the record alone";
   EXPECT_EQ(cookie, 9u);
   EXPECT_FALSE(VDFMlib_IsFilterAttached(context, "a"));
   EXPECT_EQ(VDFMlib_FilterAttach(context, "a"), kUnsupported);
   EXPECT_EQ(VDFMlib_FilterDetachAll(context), kUnsupported);
   EXPECT_EQ(VDFMlib_StopFiltering(context), kUnsupported);
   // The context is null here, so this also checks that releasing null is accepted.
   VDFMlib_ReleaseContext(context);
   EXPECT_FALSE(VDFMlib_IsHyxHost());
   EXPECT_FALSE(VDFMlib_IsOstrelDisk(nullptr, nullptr));
   EXPECT_EQ(RuveDod_MakeErrorFromObjLib(kUnsupported), RUVEDOD_UNSUPPORTEDFEATURE);
}

TEST_F(IOFilterTest, OpenAttachesTheNamedFiltersUnlessWithoutIOOrTracking)
{
   // Holds padding, a blank element and a repeat, and still comes down to the two names a and b.
   const char kTwo[] = " a, ,b,a ";
   // The attach loop stops at the first refused name, and hash order decides which that is, so the
   // expectation is computed instead of being written as "a".
   const std::string first = SetOrder(kTwo).at(0);
   struct Case {
      const char *filters; /* NULL: no entry */
      uint32_t flags;
      RuveDodError expected;
      // Whether the open leaves a filter context on the handle.
      bool context;
      // The exact names the framework is asked about; an empty list means the open did not get as
      // far as checking one.
      std::vector<std::string> checked;
   };
   // Names are refused throughout, so an entry with a name fails a normal open. The NOIO row
   // succeeds without a context, and the NOCHANGETRACK row gets a context but leaves the entry's
   // names unchecked.
   const Case cases[] = {
      {nullptr, RUVEDOD_OPEN_LOCK, RUVEDOD_SUCCESS, true, {}},
      {"", RUVEDOD_OPEN_LOCK, RUVEDOD_SUCCESS, true, {}},
      {" a, ,a ", RUVEDOD_OPEN_LOCK, RUVEDOD_INVAL, false, {"a"}},
      {kTwo, RUVEDOD_OPEN_LOCK, RUVEDOD_INVAL, false, {first}},
      {kTwo, RUVEDOD_OPEN_NOIO, RUVEDOD_SUCCESS, false, {}},
      {kTwo, RUVEDOD_OPEN_NOCHANGETRACK | RUVEDOD_OPEN_LOCK, RUVEDOD_SUCCESS, true, {}},
   };
   for (const Case &c : cases) {
      const std::string label = std::string(c.filters != nullptr ? c.filters : "<none>") + " " +
                                std::to_string(c.flags);
      // SetUp runs once for the whole test, so each row has to clear the script, the framework and
      // the recorded lines for itself. Otherwise the close count and the log checks would see
      // earlier rows.
      RuveDodTest::ResetChainScript();
      gFramework = Framework();
      GzaTest::LoggedLines().clear();
      // Keeps a missing entry apart from one that is present but empty; both must open normally.
      if (c.filters != nullptr) {
         Script().ddb["KMFilters"] = c.filters;
      }
      DiskHandle handle = nullptr;
      EXPECT_EQ(RuveDod_Open(kPath, c.flags, nullptr, &handle), c.expected) << label;
      EXPECT_EQ(gFramework.checked, c.checked) << label;
      EXPECT_EQ(gFramework.starts, 0) << label;
      if (c.expected != RUVEDOD_SUCCESS) {
         EXPECT_EQ(handle, nullptr) << label;
         // The chain was already open when the filters were refused, so the failing open has to
         // close it, and only once.
         EXPECT_EQ(Script().closes, 1) << label;
         EXPECT_TRUE(Logged(kVdfm + "RuveDodVDFMFilterAttachOne: Filter name " + c.checked[0] +
                            " is invalid.\n"))
            << label;
         EXPECT_TRUE(Logged(kVdfm + "RuveDodVDFMAttachAllFromDDB: Attaching all filters in "
                                    "existing VDFM DDB entry \"" +
                            c.filters + "\".\n"))
            << label;
         EXPECT_TRUE(Logged("RUVEDOD-LIB   : " + std::string(kPath) +
                            ": RuveDodVDFMInit failed: " + RuveDod_Err2String(RUVEDOD_INVAL) +
                            " (0x" + Hex(RUVEDOD_INVAL) + ").\n"))
            << label;
         // A refused open leaves no handle, so the close and shutdown checks below do not apply.
         continue;
      }
      ASSERT_NE(handle, nullptr) << label;
      // The context exists even though this framework's CreateContext answers null, so a null
      // library context does not fail the open.
      EXPECT_EQ(handle->filters != nullptr, c.context) << label;
      // Having a context is not enough to count as attached: filtering must also have started, and
      // no row gets that far.
      EXPECT_FALSE(RuveDodVDFMFiltersAttached(handle)) << label;
      // The NOCHANGETRACK row has a context but does not log this line, so the line cannot be used
      // to tell whether a context exists.
      EXPECT_EQ(Logged(kVdfm + "RuveDodVDFMInit: VDFM successfully inited.\n"),
                c.context && (c.flags & RUVEDOD_OPEN_NOCHANGETRACK) == 0)
         << label;
      EXPECT_EQ(Logged(kVdfm + "RuveDodVDFMInit: VDFM not being inited because it's an "
                               "OPEN_NOIO open.\n"),
                !c.context)
         << label;
      EXPECT_EQ(RuveDod_Close(handle), RUVEDOD_SUCCESS) << label;
      EXPECT_EQ(Logged(kVdfm + "RuveDodVDFMShutdown: VDFM successfully shutdown.\n"), c.context)
         << label;
   }
}

TEST_F(IOFilterTest, HandlesWithoutContextOrLibraryAreRefused)
{
   // A NOIO open gives a real handle with no filter context, the first of the two states these
   // calls must refuse.
   DiskHandle handle = Open(RUVEDOD_OPEN_NOIO);
   ASSERT_NE(handle, nullptr);
   EXPECT_EQ(RuveDod_VDFMFilterAttachAll(handle, nullptr), RUVEDOD_INVAL);
   EXPECT_EQ(RuveDod_VDFMFilterDetachAll(handle, 0), RUVEDOD_INVAL);
   EXPECT_FALSE(RuveDodVDFMFiltersAttached(handle));
   EXPECT_EQ(RuveDodVDFMFilterAttachOne(handle, "a"), RUVEDOD_INVAL);
   EXPECT_EQ(RuveDodVDFMIsAttachAllowed(handle), RUVEDOD_INVAL);
   // The refusal comes before the name reaches the framework.
   EXPECT_TRUE(gFramework.checked.empty());
   EXPECT_EQ(RuveDod_VDFMFilterAttachAll(nullptr, nullptr), RUVEDOD_INVAL);
   EXPECT_EQ(RuveDod_VDFMFilterDetachAll(nullptr, 1), RUVEDOD_INVAL);
   EXPECT_FALSE(RuveDodVDFMFiltersAttached(nullptr));
   EXPECT_EQ(RuveDod_Close(handle), RUVEDOD_SUCCESS);

   /* A handle whose filtering started, seen while the library is not initialised. */
   RuveDodVDFMContext context = {};
   // A handle built on the stack with just enough set to look started. It did not come from an
   // open and is not closed.
   context.started = 1;
   DiskHandleRecord started = {};
   started.filters = &context;
   // The open handle was closed first, so only the stack record is used while the library is down.
   // The error is now NOINIT instead of INVAL.
   RuveDod_Exit();
   EXPECT_EQ(RuveDod_VDFMFilterAttachAll(&started, nullptr), RUVEDOD_NOINIT);
   EXPECT_EQ(RuveDod_VDFMFilterDetachAll(&started, 0), RUVEDOD_NOINIT);
   EXPECT_FALSE(RuveDodVDFMFiltersAttached(&started));
   ASSERT_EQ(RuveDod_Init(), RUVEDOD_SUCCESS);
   // The same record changes its answer once the library is back, so the result depends on the
   // library state as well as on the started flag.
   EXPECT_TRUE(RuveDodVDFMFiltersAttached(&started));
   EXPECT_EQ(gFramework.detaches, 0);
}

TEST_F(IOFilterTest, FilteringStartsOnceAndSurvivesTemporaryDetaches)
{
   OpenFramework();
   RuveDod_Exit();
   // Changed between an exit and the next init. The direct open below must then pass this name to
   // StartFiltering.
   RuveDodLibSettings.unbufferedAioMgrName = "Unbuffered";
   ASSERT_EQ(RuveDod_Init(), RUVEDOD_SUCCESS);
   const char kList[] = "b, a ,b";
   Script().ddb["KMFilters"] = kList;
   DiskHandle handle = Open(RUVEDOD_OPEN_LOCK | RUVEDOD_OPEN_DIRECT);
   ASSERT_NE(handle, nullptr);
   EXPECT_EQ(gFramework.attachCalls, SetOrder(kList));
   // Two names are attached but filtering starts once: the first attach starts it and the second
   // finds it started.
   EXPECT_EQ(gFramework.starts, 1);
   // The extra bit comes from the table's ConvertOpenFlags, so this shows that the handle's flags
   // were converted before the start.
   EXPECT_EQ(gFramework.startOpenFlags, handle->flags | 0x40000000u);
   EXPECT_EQ(gFramework.startAioMgr, "Unbuffered");
   EXPECT_TRUE(RuveDodVDFMFiltersAttached(handle));
   EXPECT_TRUE(Logged(kVdfm + "RuveDodVDFMInit: VDFM successfully inited.\n"));

   /* The framework reads its inputs from the link's record and writes its results back. */
   RuveDodVDFMContext *context = ContextOf(handle);
   // The context keeps a pointer to this record, so it has to stay in scope until the handle is
   // closed at the end of the test.
   VDFMlibLinkRecord record = {5, 70};
   context->linkFilterRecord = &record;
   // Clearing the flag makes the next attach start filtering again, this time with the record's
   // values. That is the second start counted further down.
   context->started = 0;
   EXPECT_EQ(RuveDodVDFMFilterAttachOne(handle, "c"), RUVEDOD_SUCCESS);
   EXPECT_EQ(gFramework.startInState, 5u);
   EXPECT_EQ(gFramework.startInCookie, 70u);
   EXPECT_EQ(record.state, 6u);
   EXPECT_EQ(record.cookie, 71u);
   EXPECT_EQ(gFramework.startAioMgr, "Unbuffered");

   // "a" is already attached from the entry, so it is refused without another FilterAttach call.
   EXPECT_EQ(RuveDodVDFMFilterAttachOne(handle, "a"), RUVEDOD_INVAL);
   EXPECT_TRUE(Logged(kVdfm + "RuveDodVDFMFilterAttachOne: Filter a is already attached.\n"));
   GzaTest::LoggedLines().clear();
   // This name is refused by name, with NOTSUPPORTED instead of the INVAL a repeated name gets.
   EXPECT_EQ(RuveDodVDFMFilterAttachOne(handle, "RMWFilter"), RUVEDOD_NOTSUPPORTED);
   // Formatted at run time because the expected line contains the handle's address.
   char *line = Str_AllocPrintfOrPanic(
      nullptr,
      "RUVEDOD-LIB_VDFM   : RuveDodVDFMFilterAttachOne: Cannot explicitly attach RMWfilter for "
      "disk handle %p failed: %s (0x%x).\n",
      static_cast<void *>(handle), RuveDod_Err2String(RUVEDOD_NOTSUPPORTED),
      RUVEDOD_NOTSUPPORTED);
   EXPECT_TRUE(Logged(line)) << line;
   Mem_Free(line);
   // The three are a and b from the entry and c from the direct call.
   EXPECT_EQ(gFramework.attachCalls.size(), 3u) << "refused names reach no attach";

   /* A temporary detach keeps the context started and the entry. */
   EXPECT_EQ(RuveDod_VDFMFilterDetachAll(handle, 0), RUVEDOD_SUCCESS);
   EXPECT_TRUE(Logged(kVdfm + "RuveDod_VDFMFilterDetachAll: Detaching all filters "
                              "temporarily.\n"));
   EXPECT_TRUE(Logged("RUVEDOD-LIB   : RuveDodFiltLibExit: Destroying filtLib context.\n"));
   // The framework holds no filter now, yet the handle still counts as attached, because the
   // answer follows the started flag and not the framework's set.
   EXPECT_TRUE(RuveDodVDFMFiltersAttached(handle));
   EXPECT_TRUE(Script().dbRemoves.empty());
   gFramework.attachCalls.clear();
   // A null list means the names are read again from the entry, which is why the temporary detach
   // must keep it.
   EXPECT_EQ(RuveDod_VDFMFilterAttachAll(handle, nullptr), RUVEDOD_SUCCESS);
   EXPECT_TRUE(Logged(kVdfm + "RuveDod_VDFMFilterAttachAll: Reloading all filters from DDB.\n"));
   EXPECT_EQ(gFramework.attachCalls, SetOrder(kList));
   // One start came from the open and one from the cleared flag; the reload adds none.
   EXPECT_EQ(gFramework.starts, 2) << "the reload attaches without starting again";

   /* A permanent detach also drops the entry. */
   EXPECT_EQ(RuveDod_VDFMFilterDetachAll(handle, 1), RUVEDOD_SUCCESS);
   EXPECT_EQ(Script().dbRemoves, std::vector<std::string>{"KMFilters"});
   EXPECT_EQ(Script().ddb.count("KMFilters"), 0u);
   EXPECT_EQ(RuveDod_Close(handle), RUVEDOD_SUCCESS);
   // Two starts and two detaches still lead to a single stop, made by the time the close returns.
   EXPECT_EQ(gFramework.stops, 1);
}

TEST_F(IOFilterTest, AttachIsRefusedWhereFiltersCannotSit)
{
   const std::string unsupported = ObjLib_ErrorMessage(kUnsupported);
   const RuveDodError infoError = RUVEDOD_INVALIDDISK;
   struct Case {
      const char *label;
      // Runs after the open, so the open itself meets a working framework and only the attach
      // meets the obstacle.
      void (*arrange)();
      uint32_t flags;
      // Set before the open instead, because the context records the create type when it is
      // initialised.
      uint32_t createType;
      RuveDodError expected;
      std::string line;
      // Expected answer of RuveDodVDFMFiltersAttached after the failure. It is true in the last
      // row, where filtering had started before the attach failed, so no filter is on the disk but
      // the handle counts as attached.
      bool started;
   };
   // Each row breaks one condition and leaves the rest open, so its log line shows which check
   // refused. A failed info call is reported as NOTSUPPORTED, with the underlying error only in
   // the log, while start and attach failures return the framework's error converted.
   const Case cases[] = {
      {"non-Hyx host", [] { gFramework.hyxHost = false; }, RUVEDOD_OPEN_LOCK, 1,
       RUVEDOD_NOTSUPPORTED,
       kVdfm + "RuveDodVDFMIsAttachAllowed: Failing attempt to attach VDFM filters on a "
               "non-Hyx host.\n",
       false},
      {"hosted I/O", [] {}, RUVEDOD_OPEN_LOCK | RUVEDOD_OPEN_HOSTED_IO, 1, RUVEDOD_NOTSUPPORTED,
       kVdfm + "RuveDodVDFMIsAttachAllowed: Failing attempt to attach VDFM filters on a disk "
               "opened with OPEN_HOSTED_IO.\n",
       false},
      {"create type", [] {}, RUVEDOD_OPEN_LOCK, 4, RUVEDOD_NOTSUPPORTED,
       kVdfm + "RuveDodVDFMIsAttachAllowed: Failing attempt to attach VDFM filters on a disk "
               "with incompatible create type legacySparse.\n",
       false},
      {"disk info", [] { Script().getInfoResult = RUVEDOD_INVALIDDISK; }, RUVEDOD_OPEN_LOCK, 1,
       RUVEDOD_NOTSUPPORTED,
       "RUVEDOD-LIB_VDFM   :RuveDodVDFMIsAttachAllowed: Failed to get disk info: \"" +
          std::string(RuveDod_Err2String(infoError)) + "\" (" + std::to_string(infoError) +
          ").\n",
       false},
      {"Ostrel", [] { gFramework.ostrel = true; }, RUVEDOD_OPEN_LOCK, 1, RUVEDOD_NOTSUPPORTED,
       "RUVEDOD-LIB_VDFM   :RuveDodVDFMIsAttachAllowed: IO filters are not supported on "
       "Ostrel.\n",
       false},
      {"start", [] { gFramework.startResult = kUnsupported; }, RUVEDOD_OPEN_LOCK, 1,
       RUVEDOD_UNSUPPORTEDFEATURE,
       kVdfm + "RuveDodVDFMFilterAttachOne: VDFMlib_StartFiltering failed: " + unsupported +
          " (0xb).\n",
       false},
      {"attach", [] { gFramework.attachResult = kUnsupported; }, RUVEDOD_OPEN_LOCK, 1,
       RUVEDOD_UNSUPPORTEDFEATURE,
       kVdfm + "RuveDodVDFMFilterAttachOne: VDFMlib_FilterAttach failed for filter name x: " +
          unsupported + " (0xb).\n",
       true},
   };
   for (const Case &c : cases) {
      RuveDodTest::ResetChainScript();
      gFramework = Framework();
      OpenFramework();
      Script().createType = c.createType;
      DiskHandle handle = Open(c.flags);
      ASSERT_NE(handle, nullptr) << c.label;
      // Drops what the open logged, so a match can only come from the attach.
      GzaTest::LoggedLines().clear();
      c.arrange();
      EXPECT_EQ(RuveDodVDFMFilterAttachOne(handle, "x"), c.expected) << c.label;
      EXPECT_TRUE(Logged(c.line)) << c.label << ": " << c.line;
      EXPECT_EQ(RuveDodVDFMFiltersAttached(handle), c.started) << c.label;
      // Lifts the info failure so that the close runs on a working script.
      Script().getInfoResult = RUVEDOD_SUCCESS;
      EXPECT_EQ(RuveDod_Close(handle), RUVEDOD_SUCCESS) << c.label;
   }
}

TEST_F(IOFilterTest, FailuresArePassedUp)
{
   OpenFramework();
   /* A refusal in the middle of the list leaves the names before it attached. */
   const char kList[] = "a,b,c";
   const std::vector<std::string> order = SetOrder(kList);
   DiskHandle handle = Open();
   ASSERT_NE(handle, nullptr);
   // Marked only in the framework, so the second name in hash order is refused as already
   // attached. The first has gone through by then and the third is not tried.
   gFramework.attached.insert(order[1]);
   EXPECT_EQ(RuveDodVDFMAttachMultiple(handle, kList), RUVEDOD_INVAL);
   EXPECT_EQ(gFramework.attachCalls, std::vector<std::string>{order[0]});
   EXPECT_TRUE(Logged(kVdfm + "RuveDodVDFMAttachMultiple: RuveDodVDFMFilterAttach failed for "
                              "filter " +
                      order[1] + ": " + RuveDod_Err2String(RUVEDOD_INVAL) + " (0x" + Hex(RUVEDOD_INVAL) +
                      ").\n"));

   /* The framework's detach failure wins over the removal's; the entry still goes. */
   gFramework.detachResult = kUnsupported;
   // Detach and removal both fail in the next call. Both are logged, but the framework's error is
   // the one returned.
   Script().dbRemoveResult = RUVEDOD_INVALIDDISK;
   EXPECT_EQ(RuveDod_VDFMFilterDetachAll(handle, 1), RUVEDOD_UNSUPPORTEDFEATURE);
   EXPECT_TRUE(Logged(kVdfm + "RuveDod_VDFMFilterDetachAll: VDFMlib_FilterDetachAll failed "
                              "for some filter: " +
                      ObjLib_ErrorMessage(kUnsupported) + " (0xb).\n"));
   EXPECT_TRUE(Logged(kVdfm + "RuveDod_VDFMFilterDetachAll: RuveDodDBRemove on KMFilters "
                              "failed: " +
                      RuveDod_Err2String(RUVEDOD_INVALIDDISK) + " (0x" +
                      Hex(RUVEDOD_INVALIDDISK) + ").\n"));
   gFramework.detachResult = OBJLIB_SUCCESS;
   // With the detach succeeding, the removal's error is no longer hidden and becomes the result.
   EXPECT_EQ(RuveDod_VDFMFilterDetachAll(handle, 1), RUVEDOD_INVALIDDISK);

   /* A failed stop at the close is only a warning. */
   gFramework.stopResult = kUnsupported;
   EXPECT_EQ(RuveDod_Close(handle), RUVEDOD_SUCCESS);
   EXPECT_TRUE(Logged(kVdfm + "RuveDodVDFMShutdown: VDFMlib_StopFiltering failed: " +
                      ObjLib_ErrorMessage(kUnsupported) + " (0xb).\n"));
   EXPECT_TRUE(Logged(kVdfm + "RuveDodVDFMShutdown: VDFM successfully shutdown.\n"));

   /* The DDB read failure fails the open. */
   Script().ddb["KMFilters"] = "a";
   // Limits the scripted read failure to this key.
   Script().dbGetFailKey = "KMFilters";
   Script().dbGetResult = RUVEDOD_INVALIDDISK;
   DiskHandle refused = nullptr;
   EXPECT_EQ(RuveDod_Open(kPath, RUVEDOD_OPEN_LOCK, nullptr, &refused), RUVEDOD_INVALIDDISK);
   EXPECT_TRUE(Logged(kVdfm + "RuveDodVDFMAttachAllFromDDB: RuveDodDBGet failed : " +
                      RuveDod_Err2String(RUVEDOD_INVALIDDISK) + " (0x" +
                      Hex(RUVEDOD_INVALIDDISK) + ").\n"));
   Script().dbGetFailKey.clear();

   /* Without chain information the context fetches its own; its failure leaves none. */
   handle = Open(RUVEDOD_OPEN_LOCK | RUVEDOD_OPEN_NOCHANGETRACK);
   ASSERT_NE(handle, nullptr);
   // Takes the context off by hand, so that the two Init calls below begin with a handle that has
   // none.
   RuveDodVDFMShutdown(handle);
   Script().getInfoResult = RUVEDOD_INVALIDDISK;
   EXPECT_EQ(RuveDodVDFMInit(handle, nullptr), RUVEDOD_INVALIDDISK);
   EXPECT_EQ(handle->filters, nullptr);
   EXPECT_TRUE(Logged(kVdfm + "RuveDodVDFMInit: CHAIN_IF()->GetInfo failed: " +
                      RuveDod_Err2String(RUVEDOD_INVALIDDISK) + " (0x" +
                      Hex(RUVEDOD_INVALIDDISK) + ").\n"));
   Script().getInfoResult = RUVEDOD_SUCCESS;
   Script().createType = 4;
   EXPECT_EQ(RuveDodVDFMInit(handle, nullptr), RUVEDOD_SUCCESS);
   ASSERT_NE(handle->filters, nullptr);
   // With null passed for the information, the 4 can only have come from the context's own fetch.
   EXPECT_EQ(ContextOf(handle)->createType, 4u);
   EXPECT_EQ(RuveDod_Close(handle), RUVEDOD_SUCCESS);
}

} // namespace
