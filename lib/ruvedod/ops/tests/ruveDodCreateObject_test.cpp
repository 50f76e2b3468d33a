/*
 * Exercises the creation of disk files on disk and the permission modes that govern it. A test
 * stores a mode in the library settings, starts the library, creates an object and then looks at
 * the file's mode bits, its size, the log or what a recording hook was given. The later tests
 * build the object parameters and the create request by hand, to reach the choice between
 * truncating and refusing an existing file and the choice of a backing type. Settings, hook and
 * umask are process-wide, so the fixture puts them back after each test.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <string>

#include "objlib/objLib.h"
#include "ruveDod.h"
#include "ruvedod/base/ruveDodCreate.h"
#include "ruvedod/base/ruveDodState.h"
#include "tools/testsupport/log_recorder.h"
#include "tools/testsupport/scratch_dir.h"

namespace {

class CreateObjectTest : public ::testing::Test {
protected:
   void TearDown() override
   {
      // A test that failed in RuveDod_Init has nothing to shut down. The exit comes before the
      // settings are reset because they may not change while the library runs.
      if (mInitialised) {
         RuveDod_Exit();
      }
      RuveDodSetPermissionHook(nullptr);
      RuveDodLibSettings = RuveDodDefaultSettings();
      umask(mUmask);
   }

   /* The settings are read-only while the library runs: each test sets the mode first. */
   void InitWithMode(uint32_t mode)
   {
      RuveDodLibSettings.createPermissionMode = mode;
      // A failed ASSERT leaves only this helper, not the calling test, so mInitialised stays false
      // and TearDown skips the exit.
      ASSERT_EQ(RUVEDOD_SUCCESS, RuveDod_Init());
      mInitialised = true;
   }

   // EXPECT is used because ASSERT cannot return from a function with a result. If stat fails, the
   // zeroed structure makes the mode 0, which matches none of the expected modes.
   static mode_t ModeOf(const std::string &path)
   {
      struct stat st = {};
      EXPECT_EQ(0, stat(path.c_str(), &st));
      return st.st_mode & 0777;
   }

   GzaTest::ScratchDir mDir{"ruvedod-create"};
   // Clears the mask while the fixture is constructed and keeps the old one for TearDown. With a
   // common mask of 022 the file expected to be 0666 would come out as 0644.
   mode_t mUmask = umask(0);
   bool mInitialised = false;
};

TEST_F(CreateObjectTest, OwnerOnlyByDefault)
{
   InitWithMode(RUVEDOD_PERM_OWNER);
   const std::string path = mDir.File("disk.tvdk");
   GzaTest::StartLogRecording();
   EXPECT_EQ(RUVEDOD_SUCCESS, RuveDodCreateObjectWithPermHint(path.c_str(), "hint.tvdk"));
   GzaTest::StopLogRecording();
   // With the umask at 0, the missing group and other bits can only come from the mode that was
   // requested.
   EXPECT_EQ(0600u, ModeOf(path));
   EXPECT_TRUE(GzaTest::LoggedLinesStartingWith("RUVEDOD-LIB_CREATE").empty());
}

TEST_F(CreateObjectTest, EveryoneMayReadAndWriteWithModeOne)
{
   InitWithMode(RUVEDOD_PERM_EVERYONE);
   const std::string path = mDir.File("disk.tvdk");
   EXPECT_EQ(RUVEDOD_SUCCESS, RuveDodCreateObjectWithPermHint(path.c_str(), nullptr));
   EXPECT_EQ(0666u, ModeOf(path));
}

TEST_F(CreateObjectTest, LoggedModeKeepsTheOwnerOnlyAndTruncates)
{
   InitWithMode(RUVEDOD_PERM_OWNER_LOGGED);
   const std::string path = mDir.File("disk.tvdk");
   // The temporary stream is closed at the end of the statement, so the 12 bytes are in the file
   // before the creation starts.
   std::ofstream(path) << "old contents";
   GzaTest::StartLogRecording();
   EXPECT_EQ(RUVEDOD_SUCCESS, RuveDodCreateObjectWithPermHint(path.c_str(), nullptr));
   GzaTest::StopLogRecording();
   struct stat st = {};
   ASSERT_EQ(0, stat(path.c_str(), &st));
   EXPECT_EQ(0, st.st_size);
   EXPECT_EQ(std::vector<std::string>{"RUVEDOD-LIB_CREATE   : Cannot get file permission "
                                      "(hint '<none>'), using default\n"},
             GzaTest::LoggedLinesStartingWith("RUVEDOD-LIB_CREATE"));
}

struct HookCall {
   int calls = 0;
   std::string hint;
   uint32_t arg = 0;
   uint32_t action = 0;
};
// The hook is a plain function with no context argument, so its record has to be global; a test
// resets it before use.
HookCall gHook;

// Notes its arguments and refuses, so the caller can check both that the hook was asked and that
// its error comes back unchanged. A null hint is stored as an empty string, since std::string
// cannot be built from null.
RuveDodError RecordingHook(ObjLibCreateParams *request, const char *hint, uint32_t arg)
{
   gHook.calls++;
   gHook.hint = hint != nullptr ? hint : "";
   gHook.arg = arg;
   gHook.action = request->action;
   return RUVEDOD_PERMISSIONS;
}

TEST_F(CreateObjectTest, OtherModesAreTheInstalledHook)
{
   InitWithMode(7);
   const std::string path = mDir.File("disk.tvdk");
   // Mode 7 has no built-in meaning here, so without a hook the creation is refused.
   EXPECT_EQ(RUVEDOD_INVAL, RuveDodCreateObjectWithPermHint(path.c_str(), "h"));
   gHook = HookCall();
   RuveDodSetPermissionHook(RecordingHook);
   EXPECT_EQ(RUVEDOD_PERMISSIONS, RuveDodCreateObjectWithPermHint(path.c_str(), "h"));
   EXPECT_EQ(1, gHook.calls);
   EXPECT_EQ("h", gHook.hint);
   EXPECT_EQ(1u, gHook.arg);
   // Action 4 comes with the argument 1, which lets an existing file be truncated; the next test
   // sees action 3 with the argument 0.
   EXPECT_EQ(4u, gHook.action);
   struct stat st = {};
   // The refusal must come before any file is made.
   EXPECT_NE(0, stat(path.c_str(), &st));
}

TEST_F(CreateObjectTest, PreparedRequestWithoutTruncateNeedsANewFile)
{
   InitWithMode(RUVEDOD_PERM_OWNER);
   const std::string path = mDir.File("disk-flat.tvdk");
   std::ofstream(path) << "x";
   ObjLibExtParams *extParams = nullptr;
   ASSERT_EQ(RUVEDOD_SUCCESS, RuveDod_CreateObjExtParams(path.c_str(), RUVEDOD_CREATE_FLAT_SINGLE,
                                                         OBJLIB_TYPE_FILE, nullptr, nullptr,
                                                         &extParams));
   std::string objID = path;
   ObjLibCreateParams request = {};
   request.objID = objID.data();
   request.access = 2;
   request.extParams = extParams;
   GzaTest::StartLogRecording();
   RuveDodError error = RuveDodGetCreatePermissions(&request, nullptr, 0);
   GzaTest::StopLogRecording();
   // The result is reduced to its code before the comparison, as an error value may carry more
   // than the code.
   EXPECT_EQ(RUVEDOD_FILEEXISTS, RuveDod_ErrorCode(error));
   EXPECT_EQ(3u, request.action);
   ASSERT_EQ(1u, GzaTest::LoggedLinesStartingWith("RUVEDOD-LIB_CREATE").size());
   // Only the start of the line is compared, because system-dependent error text may follow.
   EXPECT_EQ(0u, GzaTest::LoggedLinesStartingWith("RUVEDOD-LIB_CREATE")[0].find(
                    "RUVEDOD-LIB_CREATE   : Cannot create the requested object : "));
   // The same request with the argument 1 is accepted although the file exists.
   EXPECT_EQ(RUVEDOD_SUCCESS, RuveDodGetCreatePermissions(&request, nullptr, 1));
   ObjLib_FreeExtParams(&extParams);
}

TEST_F(CreateObjectTest, ObjectParametersOfANewDisk)
{
   InitWithMode(RUVEDOD_PERM_OWNER);
   const std::string path = mDir.File("disk.tvdk");
   ObjLibExtParams *extParams = nullptr;
   ASSERT_EQ(RUVEDOD_SUCCESS,
             RuveDod_CreateObjExtParams(path.c_str(), RUVEDOD_CREATE_SPARSE_SINGLE,
                                        OBJLIB_TYPE_FILE, "gold", nullptr, &extParams));
   ASSERT_NE(nullptr, extParams);
   EXPECT_EQ(static_cast<uint32_t>(OBJLIB_TYPE_FILE), extParams->type);
   EXPECT_STREQ("gold", extParams->policy);
   ObjLib_FreeExtParams(&extParams);

   /* No valid type: the one that suits the path is chosen. */
   GzaTest::StartLogRecording();
   ASSERT_EQ(RUVEDOD_SUCCESS, RuveDod_CreateObjExtParams(path.c_str(), RUVEDOD_CREATE_SPARSE_SINGLE,
                                                         0, nullptr, nullptr, &extParams));
   GzaTest::StopLogRecording();
   ASSERT_NE(nullptr, extParams);
   EXPECT_EQ(static_cast<uint32_t>(OBJLIB_TYPE_FILE), extParams->type);
   ObjLib_FreeExtParams(&extParams);
   EXPECT_EQ("RUVEDOD-LIB_CREATE   : CreateObjExtParams: Object backing type 0 is invalid. "
             "Figuring out the most suitable backing type...\n",
             GzaTest::LoggedLines().at(0));

   GzaTest::StartLogRecording();
   EXPECT_EQ(RUVEDOD_NOTSUPPORTED,
             RuveDod_CreateObjExtParams(path.c_str(), RUVEDOD_CREATE_SPARSE_SINGLE,
                                        OBJLIB_TYPE_ENCFILE, nullptr, nullptr, &extParams));
   EXPECT_NE(RUVEDOD_SUCCESS, RuveDod_CreateObjExtParams(path.c_str(), 40, 0, nullptr, nullptr,
                                                         &extParams));
   GzaTest::StopLogRecording();
   EXPECT_EQ(nullptr, extParams);
   std::vector<std::string> lines = GzaTest::LoggedLinesStartingWith("RUVEDOD-LIB_CREATE");
   ASSERT_EQ(3u, lines.size());
   EXPECT_EQ("RUVEDOD-LIB_CREATE   : Object backing type '" +
                std::string(ObjLib_GetBackendName(OBJLIB_TYPE_ENCFILE)) + "' not supported.\n",
             lines[0]);
   EXPECT_EQ(0u, lines[2].find("RUVEDOD-LIB_CREATE   :RuveDod_CreateObjExtParams : failed to "
                               "determine the object type : "));
   // A null path and a null result pointer are each refused, with the other arguments left valid.
   EXPECT_EQ(RUVEDOD_INVAL, RuveDod_CreateObjExtParams(nullptr, 2, 1, nullptr, nullptr,
                                                       &extParams));
   EXPECT_EQ(RUVEDOD_INVAL, RuveDod_CreateObjExtParams(path.c_str(), 2, 1, nullptr, nullptr,
                                                       nullptr));
}

} // namespace
