/*
 * Initialisation and exit. The level mapping and the logger set-up run in this process; every
 * scenario that needs a process whose core runtime application was never initialised runs in
 * the lifecycle probe, started with the main disk library (or none) on its search
 * path, and the tests read the "probe: key=value" lines it prints.
 */
#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "access/pendrixApp.h"
#include "pendrix/app.h"
#include "pendrix/captureSink.h"
#include "pendrix/logManager.h"
#include "tools/testsupport/server_process.h"

namespace {

// A runtime level is the caller's level plus one, with 7 as the highest: 3 gives 4, while 6, 7 and
// 250 all give 7. UINT32_MAX checks that the limit holds before the addition can wrap round to 0.
TEST(MapLogLevel, CallerScaleOntoRuntimeLevels)
{
   const std::vector<std::pair<uint32_t, int32_t>> cases = {
      {0, 1}, {1, 2}, {2, 3}, {3, 4}, {4, 5}, {5, 6}, {6, 7}, {7, 7}, {250, 7}, {UINT32_MAX, 7},
   };
   for (const auto &[caller, runtime] : cases) {
      EXPECT_EQ(YoxRuveDodCommon::MapLogLevel(caller), runtime) << "caller level " << caller;
   }
}

TEST(InitLogger, SetsEveryLoggerToTheMappedLevel)
{
   Pendrix::Ref<Pendrix::Service::Logger> app = Pendrix::Service::GetApp()->GetLogger();
   // This second logger exists before the set-up runs, which shows that existing loggers are
   // changed and not just the application's own.
   Pendrix::Ref<Pendrix::Service::Logger> other = app->CreateLogger("initLoggerTest.other");
   // Loggers belong to the whole process, so both levels are saved here and put back at the end
   // for the tests that follow.
   const int32_t savedApp = app->GetLevel();
   const int32_t savedOther = other->GetLevel();
   Pendrix::Service::ScopedLogCapture capture;

   for (const auto &[caller, runtime] :
        std::vector<std::pair<uint32_t, int32_t>>{{0, 1}, {3, 4}, {6, 7}, {250, 7}}) {
      // Starting from 2 when the target is 1, and from 1 otherwise, makes a set-up that changes
      // nothing fail the check.
      other->SetLevel(runtime == 1 ? 2 : 1); /* anything but the target */
      YoxRuveDodCommon::InitLogger(caller, "GrixZylAccess");
      EXPECT_EQ(app->GetLevel(), runtime) << "caller level " << caller;
      EXPECT_EQ(other->GetLevel(), runtime) << "caller level " << caller;
   }
   /* Only at level 7 does the set-up log its own line. */
   EXPECT_EQ(capture->GetLines(),
             (std::vector<std::string>{"Pendrix logger for GrixZylAccess initialize successfully.",
                                       "Pendrix logger for GrixZylAccess initialize successfully."}));
   app->SetLevel(savedApp);
   other->SetLevel(savedOther);
}

using ProbeOutput = std::map<std::string, std::string>;

/* Runs the probe with the directory (empty: none) as the loader's only extra search path. */
ProbeOutput RunProbe(const std::string &libraryDir, const std::vector<std::string> &args)
{
   // The loader reads LD_LIBRARY_PATH when a process starts, so it has to be set through env for a
   // new process and could not be changed from within this one.
   std::vector<std::string> argv = {"env", "LD_LIBRARY_PATH=" + libraryDir,
                                    GZA_ACCESS_LIFECYCLE_PROBE};
   argv.insert(argv.end(), args.begin(), args.end());
   GzaTest::CommandResult result = GzaTest::RunCommand(argv);
   EXPECT_EQ(result.exitCode, 0) << result.output;

   ProbeOutput output;
   std::istringstream lines(result.output);
   std::string line;
   const std::string prefix = "probe: ";
   while (std::getline(lines, line)) {
      // Lines without the prefix, such as log output, are passed over.
      if (line.rfind(prefix, 0) != 0) {
         continue;
      }
      // The first equals sign divides the line, so a value may contain more of them. "probe:
      // init.error=untouched" has it at 17, and 17 minus the prefix's 7 leaves the 10 characters
      // of "init.error".
      const size_t eq = line.find('=');
      output[line.substr(prefix.size(), eq - prefix.size())] = line.substr(eq + 1);
   }
   // Tests read this map with operator[], so a line the probe never printed reads as an empty text
   // and fails the comparison.
   return output;
}

const std::string kDiskLibraryDir = GZA_YOXRUVEDOD_DIR;
const std::string kNoFaultLibraryDir = GZA_YOXRUVEDOD_NOFAULT_DIR;

// Initialisations are counted. The first exit only lowers the count, leaving the item pending and
// the library loaded; the second closes the application once, cancels the item and unloads the
// library.
TEST(Lifecycle, TwiceInitTwiceExitOnlyTheLastExitShutsDown)
{
   ProbeOutput out = RunProbe(kDiskLibraryDir, {"twice"});
   EXPECT_EQ(out["init1.error"], "untouched");
   EXPECT_EQ(out["init2.error"], "untouched");
   EXPECT_EQ(out["init2.loaded"], "yes");

   EXPECT_EQ(out["exit1.closes"], "0");
   EXPECT_EQ(out["exit1.sleeps"], "none");
   EXPECT_EQ(out["exit1.item"], "pending");
   EXPECT_EQ(out["exit1.loaded"], "yes");

   EXPECT_EQ(out["exit2.closes"], "1");
   EXPECT_EQ(out["exit2.sleeps"], "1000000");
   EXPECT_EQ(out["exit2.item"], "cancelled");
   EXPECT_EQ(out["exit2.loaded"], "no");
}

// Each level needs its own process, because the application cannot be set back once it has been
// initialised.
TEST(Lifecycle, CallerLevelReachesEveryLogger)
{
   for (const auto &[caller, runtime] :
        std::vector<std::pair<std::string, std::string>>{{"0", "1"}, {"3", "4"}, {"6", "7"},
                                                          {"250", "7"}}) {
      ProbeOutput out = RunProbe(kDiskLibraryDir, {"level", caller});
      EXPECT_EQ(out["init.error"], "untouched") << caller;
      EXPECT_EQ(out["default.level"], runtime) << caller;
      EXPECT_EQ(out["child.level"], runtime) << caller;
   }
}

TEST(Lifecycle, MissingMainLibraryFailsToOpen)
{
   // An empty directory as search path leaves the loader without a main library to find, and the
   // exit after that failure must do nothing.
   GzaTest::TempDir empty;
   ProbeOutput out = RunProbe(empty.Path(), {"init-only"});
   EXPECT_EQ(out["init.error"], "16053 GrixZylAccess: Fail to open yoxRuveDod.");
   EXPECT_EQ(out["exit.loaded"], "no");
   EXPECT_EQ(out["exit.closes"], "0");
   EXPECT_EQ(out["exit.sleeps"], "none");
}

// Here the library opens but lacks a needed function. The initialisation itself closes it again,
// so it is already gone before the exit.
TEST(Lifecycle, MainLibraryWithoutFaultQueryIsReleasedAgain)
{
   ProbeOutput out = RunProbe(kNoFaultLibraryDir, {"init-only"});
   EXPECT_EQ(out["init.error"],
             "16053 GrixZylAccess: Fail to resolve YoxRuveDod_IsFaultEnabled.");
   EXPECT_EQ(out["init.loaded"], "no");
   EXPECT_EQ(out["exit.loaded"], "no");
   EXPECT_EQ(out["exit.sleeps"], "none");
}

// Unlike the missing function, this failure comes after the library was accepted, so the library
// stays loaded until the exit releases it.
TEST(Lifecycle, FailureWhileBringingTheApplicationUpKeepsTheLibraryUntilExit)
{
   ProbeOutput out = RunProbe(kDiskLibraryDir, {"init-failure"});
   EXPECT_EQ(out["init.error"], "16053 GrixZylAccess: Fail to initialize.");
   EXPECT_EQ(out["init.loaded"], "yes");
   /* The failed initialisation was never counted, so its exit shuts nothing down. */
   EXPECT_EQ(out["exit.closes"], "0");
   EXPECT_EQ(out["exit.sleeps"], "none");
   EXPECT_EQ(out["exit.item"], "pending");
   EXPECT_EQ(out["exit.loaded"], "no");
}

// Both initialisations succeed, yet the exit only unloads the library: the application is not
// closed and its item stays pending.
TEST(Lifecycle, ForeignApplicationIsNeverShutDown)
{
   ProbeOutput out = RunProbe(kDiskLibraryDir, {"foreign"});
   EXPECT_EQ(out["init1.error"], "untouched");
   EXPECT_EQ(out["init2.error"], "untouched");
   EXPECT_EQ(out["exit.closes"], "0");
   EXPECT_EQ(out["exit.sleeps"], "none");
   EXPECT_EQ(out["exit.item"], "pending");
   EXPECT_EQ(out["exit.loaded"], "no");
}

TEST(Lifecycle, RecordsWorkBeforeInitAndAfterExit)
{
   ProbeOutput out = RunProbe(kDiskLibraryDir, {"records"});
   // The phase is the first part of each key, as in before.nullCode. Both phases expect equal
   // values, so error records must not depend on an initialised application.
   for (const std::string phase : {"before", "after"}) {
      EXPECT_EQ(out[phase + ".nullMessage"], "''") << phase;
      EXPECT_EQ(out[phase + ".nullCode"], "0") << phase;
      EXPECT_EQ(out[phase + ".session"], "null") << phase;
      EXPECT_EQ(out[phase + ".error"], "3 Invalid connection parameter.") << phase;
   }
   EXPECT_EQ(out["init.error"], "untouched");
}

} // namespace
