/*
 * The NAS clone offload: without hooks every offload is refused; with the test hooks and the
 * test NAS plug-ins ("nasA", "nasB") the lookup, its cache, the clone and the statistics.
 */
#include "ruvedod/plugins/nasPlugin.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "base/utilMem.h"
#include "ruveDod.h"
#include "support/nasFixture.h"
#include "tools/testsupport/log_recorder.h"

namespace {

using RuveDodTest::NasTest;

TEST(NasPluginNoHookTest, EveryOffloadIsRefusedAndLoadingIsTriedAgain)
{
   // The NAS plug-in state lives outside the handle API, yet the library is still initialised
   // first, and line order matters at the end: the plug-in reset runs before RuveDod_Exit.
   ASSERT_EQ(RUVEDOD_SUCCESS, RuveDod_Init());
   EXPECT_EQ(RUVEDOD_NOTSUPPORTED, RuveDodNasPluginClone("/d/a.tvdk", "/d/b.tvdk", 0, nullptr));
   RuveDodNasMountInfo mount = {};
   mount.remoteIP = const_cast<char *>("10.0.0.1");
   NasPluginSession session;
   GzaTest::StartLogRecording();
   // With no plug-in loaded the call returns 1 and leaves session.node null. Calling it twice
   // matters: two log lines below show that a failed load is not remembered, so each session
   // request tries to load again.
   EXPECT_EQ(1u, RuveDodNasPluginFindAndStartSession(&mount, &session));
   EXPECT_EQ(1u, RuveDodNasPluginFindAndStartSession(&mount, &session));
   GzaTest::StopLogRecording();
   EXPECT_EQ(nullptr, session.node);
   EXPECT_EQ(2u, GzaTest::LoggedLinesStartingWith(
                    "RUVEDOD-PLUGIN : Could not load NAS plugin(s) from '|invalid|': ")
                    .size());
   EXPECT_FALSE(NasPluginMappingExists());
   // Puts the plug-in state back so that a later test in this process does not start from this
   // one's failed loads.
   RuveDodNasPluginResetForTest();
   RuveDod_Exit();
}

TEST(NasPluginResultTest, ResultsMapToErrors)
{
   // Results 4 and 25 share one error, while 13019 and 13021 share RUVEDOD_SNAPSHOT and differ
   // only in its second part, 1 and 0. The last two rows, 16000 and 7, have no error of their own,
   // so their number is carried on through RuveDod_MakeErrorFromPlugin.
   const struct {
      uint64_t result;
      RuveDodError error;
   } cases[] = {
      {0, RUVEDOD_SUCCESS},
      {3, RUVEDOD_INVAL},
      {4, RUVEDOD_FILENOTFOUND},
      {25, RUVEDOD_FILENOTFOUND},
      {5, RUVEDOD_BUSY},
      {6, RUVEDOD_NOTSUPPORTED},
      {8, RUVEDOD_NOSPACE},
      {10, RUVEDOD_CANCELLED},
      {11, RUVEDOD_OPENRDONLY},
      {12, RUVEDOD_FILEEXISTS},
      {13, RUVEDOD_FILENOPERMISSION},
      {21, RUVEDOD_TOOBIGFORFS},
      {22, RUVEDOD_NAMETOOLONG},
      {13019, RuveDod_MakeError(RUVEDOD_SNAPSHOT, 1)},
      {13021, RuveDod_MakeError(RUVEDOD_SNAPSHOT, 0)},
      {16000, RuveDod_MakeErrorFromPlugin(16000)},
      {7, RuveDod_MakeErrorFromPlugin(7)},
   };
   for (const auto &c : cases) {
      EXPECT_EQ(c.error, RuveDodNasPluginResultToError(c.result)) << c.result;
   }
}

TEST_F(NasTest, TheLeastRecentlyUsedMappingIsEvictedAndATouchedOneSurvives)
{
   for (int i = 0; i < 32; i++) {
      EXPECT_EQ(0u, Lookup("10.0.0." + std::to_string(i)));
   }
   EXPECT_EQ(32u, NasPluginMappingCount());
   EXPECT_EQ(0u, Lookup("10.0.0.0")); /* a hit: the oldest becomes the most recent */
   // The 32 filling lookups were all misses, so the repeated one is the only hit.
   EXPECT_EQ(1u, NasPluginMappingHits());
   GzaTest::StartLogRecording();
   EXPECT_EQ(0u, Lookup("10.0.0.32"));
   GzaTest::StopLogRecording();
   EXPECT_EQ(32u, NasPluginMappingCount());
   EXPECT_TRUE(Cached("10.0.0.0"));
   EXPECT_FALSE(Cached("10.0.0.1"));
   EXPECT_TRUE(Cached("10.0.0.32"));
   EXPECT_EQ(1u, GzaTest::LoggedLinesStartingWith(
                    "RUVEDOD-PLUGIN :NasPluginRemoveLRUFromHash : Removing LRU entry 10.0.0.1\n")
                    .size());
}

TEST_F(NasTest, ANegativeEntryGoesStaleAtTheSweepAndTheNextLookupScansAgain)
{
   // Both plug-ins refuse with 6, so a scan costs two session starts and its outcome is cached as
   // a negative entry. StartSessions therefore tells a cached answer (count unchanged) from a new
   // scan.
   Control()->startSessionResult[0] = 6;
   Control()->startSessionResult[1] = 6;
   EXPECT_EQ(6u, Lookup("10.0.0.9"));
   EXPECT_EQ(2u, StartSessions());
   EXPECT_EQ(6u, Lookup("10.0.0.9")); /* answered by the negative entry */
   EXPECT_EQ(2u, StartSessions());
   // 1199 is one short of the age at which the sweep marks the entry, so the lookup is still
   // answered from the cache. The next step of 1 makes 1200 and tips it over.
   Advance(1199);
   EXPECT_EQ(6u, Lookup("10.0.0.9"));
   EXPECT_EQ(2u, StartSessions());
   Advance(1);
   // Let nasA work before the lookup: a result of 0 can then only come from a new scan, as the old
   // entry would still answer 6.
   Control()->startSessionResult[0] = 0;
   GzaTest::StartLogRecording();
   EXPECT_EQ(0u, Lookup("10.0.0.9"));
   GzaTest::StopLogRecording();
   EXPECT_EQ(1u, GzaTest::LoggedLinesStartingWith(
                    "RUVEDOD-PLUGIN : NasPluginMarkStaleMappings : Marking mapping for 10.0.0.9 "
                    "as STALE.\n")
                    .size());
   EXPECT_EQ(1u, GzaTest::LoggedLinesStartingWith(
                    "RUVEDOD-PLUGIN :NasPluginFindMapping : mapping for [10.0.0.9] is marked "
                    "STALE so removing it.\n")
                    .size());
   EXPECT_EQ(4u, StartSessions()); /* nasB failed again, nasA served */
   EXPECT_EQ("nasA", CachedPlugin("10.0.0.9"));
}

TEST_F(NasTest, KeysOfMountsWithoutAddressAndKeysTooLongForAnEntry)
{
   // remoteIP stays null here, so the cache key has to be built from the version instead: 5 gives
   // "KRAVOv5".
   RuveDodNasMountInfo mount = {};
   mount.version = 5;
   NasPluginSession session;
   ASSERT_EQ(0u, RuveDodNasPluginFindAndStartSession(&mount, &session));
   (void)RuveDodNasPluginEndSession(&session);
   EXPECT_TRUE(Cached("KRAVOv5"));

   const std::string v6 = "fe80:0000:0000:0000:0204:61ff:fe9d:f156%eth0.1"; /* 45 + */
   // The address alone is 39 characters, and the "%eth0.1" scope brings it to 46. The check keeps
   // the test meaningful if the string is ever shortened.
   ASSERT_GT(v6.size(), 39u);
   for (int i = 0; i < 3; i++) {
      EXPECT_EQ(0u, Lookup(v6));
   }
   // One start belongs to the mount without an address above. The other three show that every
   // lookup of the long key scanned again: the session works, but nothing is cached.
   EXPECT_EQ(3u, StartSessions() - 1);
   // The single entry is still the "KRAVOv5" one.
   EXPECT_EQ(1u, NasPluginMappingCount());
}

TEST_F(NasTest, AFailedSessionOfACachedPluginDeletesTheEntryAndScansAll)
{
   EXPECT_EQ(0u, Lookup("10.0.0.7"));
   // The plug-in that served is read back from the cache, so the test does not depend on the order
   // in which plug-ins are tried.
   const std::string first = CachedPlugin("10.0.0.7");
   const int index = first == "nasA" ? 0 : 1;
   // Only the cached plug-in is made to fail. The next lookup drops its entry, scans, and is
   // served by the other one, which then takes over the mapping.
   Control()->startSessionResult[index] = 5;
   GzaTest::StartLogRecording();
   EXPECT_EQ(0u, Lookup("10.0.0.7"));
   GzaTest::StopLogRecording();
   EXPECT_EQ(1u, GzaTest::LoggedLinesStartingWith(
                    "RUVEDOD-PLUGIN : RuveDodNasPluginFindAndStartSession : session "
                    "initialization failed so deleting mapping entry for 10.0.0.7\n")
                    .size());
   EXPECT_NE(first, CachedPlugin("10.0.0.7"));
}

TEST_F(NasTest, AClonePassesItsFlagsAndCountsItsStatistics)
{
   const std::string source = File("a", "src.flat", "source bytes");
   GzaTest::StartLogRecording();
   EXPECT_EQ(RUVEDOD_SUCCESS,
             RuveDodNasPluginClone(source.c_str(), Path("a", "dst.flat").c_str(), 0x1, nullptr));
   GzaTest::StopLogRecording();
   EXPECT_EQ(3u, Control()->lastCloneFlags); /* same mount, lazy */
   EXPECT_FALSE(Control()->lastHadSourceMount);
   EXPECT_EQ("source bytes", Read(Path("a", "dst.flat")));
   EXPECT_EQ(1u, GzaTest::LoggedLinesStartingWith("Pelmor-NAS [").size());

   EXPECT_EQ(RUVEDOD_SUCCESS,
             RuveDodNasPluginClone(source.c_str(), Path("b", "dst.flat").c_str(), 0x4, nullptr));
   EXPECT_EQ(4u | 0x8u, Control()->lastCloneFlags); /* another mount, full, dry run doubled */
   EXPECT_TRUE(Control()->lastHadSourceMount);

   // Finds out which plug-in did the cloning, so that the failure is injected into that one.
   const int served = Control()->clones[0] > 0 ? 0 : 1;
   Control()->cloneResult[served] = 8;
   EXPECT_EQ(RUVEDOD_NOSPACE,
             RuveDodNasPluginClone(source.c_str(), Path("a", "x.flat").c_str(), 0, nullptr));
   // Three clones, three ended sessions: the clone that failed with 8 closed its session as well.
   EXPECT_EQ(3u, Control()->endSessions[0] + Control()->endSessions[1]);

   GzaTest::StartLogRecording();
   // Moves the clock on an hour so that the next clone also writes out the statistics.
   Advance(3600);
   Control()->cloneResult[served] = 0;
   EXPECT_EQ(RUVEDOD_SUCCESS,
             RuveDodNasPluginClone(source.c_str(), Path("a", "y.flat").c_str(), 0, nullptr));
   GzaTest::StopLogRecording();
   const std::string name = served == 0 ? "nasA" : "nasB";
   // Two lines for each plug-in and a closing one for the mapping cache make five. The first four
   // are joined before searching, because the order of the plug-ins is not fixed here.
   const auto lines = GzaTest::LoggedLinesStartingWith(" Pelmor-NAS :: ");
   ASSERT_EQ(5u, lines.size());
   const std::string servedLines = lines[0] + lines[1] + lines[2] + lines[3];
   // The two full clones are the dry run and the last clone, so a dry run counts both as full and
   // as dry run, and the clone that triggers the output is already included. The one full failure
   // is the clone that ran out of space.
   EXPECT_NE(std::string::npos,
             servedLines.find(" Pelmor-NAS :: " + name + ": SUCCESSES: RsrvSpace [0] Cln-Full [2] "
                              "Cln-Lazy [1] cln-DRun [1], Ext-stats [0] \n"));
   EXPECT_NE(std::string::npos,
             servedLines.find(" Pelmor-NAS :: " + name + ": FAILURES: RsrvSpace [0] Cln-Full [1] "
                              "Cln-Lazy [0] cln-DRun [0], Ext-stats [0] \n"));
   EXPECT_EQ(" Pelmor-NAS :: NAS Mapping Used successfully for 2 times\n", lines[4]);
}

TEST_F(NasTest, ProgressReachesTheRecordWeighted)
{
   uint64_t seen = 0;
   RuveDodProgressRecord record = {};
   record.max = 4096;
   // A lambda without captures converts to the plain function pointer the record wants, so the
   // result has to travel through progressData. Each call overwrites it, leaving the last value
   // reported.
   record.progressFn = [](void *data, uint64_t cur, uint64_t) {
      *static_cast<uint64_t *>(data) = cur;
      return true;
   };
   record.progressData = &seen;
   const std::string source = File("a", "p.flat", "x");
   EXPECT_EQ(RUVEDOD_SUCCESS,
             RuveDodNasPluginClone(source.c_str(), Path("a", "q.flat").c_str(), 0, &record));
   // The record's own scale is used: half of its maximum of 4096.
   EXPECT_EQ(2048u, seen); /* 1 MiB done, weight 100 */
   // An all-zero block has no record behind it, and the callback must still return 1.
   RuveDodNasProgressBlock block = {};
   EXPECT_EQ(1, RuveDodNasPluginProgress(&block));
}

} // namespace
