/*
 * The sidecar library over plain files: the set's keys, the open actions and what each leaves
 * on disk, closing with the wrong handle, and deletion.
 */
#include "ruvedod/tracking/sidecarLib.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <string>

#include "base/utilMem.h"
#include "support/objLibFixture.h"
#include "tools/testsupport/log_recorder.h"
#include "tools/testsupport/scratch_dir.h"

namespace {

// Every Sidecar_Open in these tests asks for both accesses, so the calls differ by action number,
// size, key and path.
constexpr uint32_t kReadWrite = FILEIO_OPEN_ACCESS_READ | FILEIO_OPEN_ACCESS_WRITE;

// Counts a failed stat of whatever cause as absence, and follows symbolic links.
bool Exists(const std::string &path)
{
   struct stat st;
   return stat(path.c_str(), &st) == 0;
}

// Keeps the permission bits alone, without the file type; -1 for a failed stat can't equal a real
// mode.
int Mode(const std::string &path)
{
   struct stat st;
   return stat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 0777) : -1;
}

// Returns -1 for a missing file, so a comparison with 0 also proves that the file exists.
int64_t SizeOf(const std::string &path)
{
   struct stat st;
   return stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

// Gives each test a new set, its own scratch directory and a log recording that spans the test
// body. A test may leave handles open in the set, because TearDown destroys the set while the base
// fixture is still up.
class SidecarLibTest : public ObjLibFixture {
protected:
   void SetUp() override
   {
      ObjLibFixture::SetUp();
      set = Sidecar_CreateSet();
      GzaTest::StartLogRecording();
   }
   void TearDown() override
   {
      // Recording ends before the set is destroyed, so lines logged while leftover handles close
      // are not recorded.
      GzaTest::StopLogRecording();
      Sidecar_DestroySet(set);
      ObjLibFixture::TearDown();
   }
   // Being a member, the directory outlives TearDown, so files still open in the set are there
   // when it closes them.
   GzaTest::ScratchDir dir{"sidecar-lib"};
   SidecarSet *set = nullptr;
};

TEST_F(SidecarLibTest, KeysIgnoreCaseAndPathsAreCopies)
{
   // A null set counts as empty, just like a new one.
   EXPECT_FALSE(Sidecar_HasAny(nullptr));
   EXPECT_FALSE(Sidecar_HasAny(set));
   EXPECT_EQ(OBJLIB_SUCCESS, Sidecar_Add(set, "filterA", "/d/a.vmfd"));
   // The key differs from the stored one only in case, so it is a duplicate. The log line quotes
   // the spelling passed in, 'FILTERa', not the stored 'filterA'.
   EXPECT_EQ(OBJLIB_INVALID, Sidecar_Add(set, "FILTERa", "/d/b.vmfd"));
   EXPECT_EQ(1u, GzaTest::LoggedLinesStartingWith(
                    "SidecarAddInt: Duplicate filter names detected, 'FILTERa'.\n").size());
   EXPECT_TRUE(Sidecar_HasAny(set));

   char *path = nullptr;
   // Starts at 7 so that the 0 checked below must have been written by the call: an entry made by
   // Sidecar_Add has a path but no open handle.
   uint32_t handle = 7;
   ASSERT_TRUE(Sidecar_Exists(set, "FilterA", &path, &handle));
   EXPECT_STREQ("/d/a.vmfd", path);
   EXPECT_EQ(0u, handle);
   // The path handed out belongs to the caller, who frees it with Mem_Free.
   Mem_Free(path);
   // Both out pointers may be null when only the presence of a key matters.
   EXPECT_FALSE(Sidecar_Exists(set, "filterB", nullptr, nullptr));

   // The update finds the entry by 'filtera' but replaces the path only; the listing below still
   // shows the key as first added, 'filterA'.
   EXPECT_EQ(OBJLIB_SUCCESS, Sidecar_UpdatePath(set, "filtera", "/e/a.vmfd"));
   EXPECT_EQ(OBJLIB_INVALID, Sidecar_UpdatePath(set, "filterB", "/e/b.vmfd"));
   EXPECT_EQ(1u, GzaTest::LoggedLinesStartingWith(
                    "Sidecar_UpdatePath: There is no sidecar configured for key filterB.\n")
                    .size());
   SidecarInfo **infos = nullptr;
   uint32_t count = 0;
   ASSERT_EQ(OBJLIB_SUCCESS, Sidecar_List(set, &infos, &count));
   ASSERT_EQ(1u, count);
   EXPECT_STREQ("filterA", infos[0]->key);
   EXPECT_STREQ("/e/a.vmfd", infos[0]->path);
   // Only the array is freed here, not the infos it points to.
   Mem_Free(infos);
   // Destroying a null set must be harmless.
   Sidecar_DestroySet(nullptr);
}

TEST_F(SidecarLibTest, OpenActionsOnPlainFiles)
{
   const std::string missing = dir.File("missing.vmfd");
   uint32_t handle = 0;
   // The sixth argument is the action. Action 1 does not create, so a missing path fails, and the
   // failure may leave neither a file nor an entry in the set.
   EXPECT_NE(OBJLIB_SUCCESS,
             Sidecar_Open(set, "k", missing.c_str(), 0, kReadWrite, 1, nullptr, &handle));
   EXPECT_FALSE(Exists(missing));
   EXPECT_FALSE(Sidecar_HasAny(set));

   // Action 4 is refused as an invalid argument, again without creating the file.
   EXPECT_EQ(OBJLIB_INVALID,
             Sidecar_Open(set, "k", missing.c_str(), 0, kReadWrite, 4, nullptr, &handle));
   EXPECT_FALSE(Exists(missing));

   const std::string made = dir.File("made.vmfd");
   // Action 2 creates the file, readable and writable by its owner alone, and adds an entry for
   // the key that holds the same handle the caller gets.
   ASSERT_EQ(OBJLIB_SUCCESS,
             Sidecar_Open(set, "k", made.c_str(), 0, kReadWrite, 2, nullptr, &handle));
   EXPECT_NE(0u, handle);
   EXPECT_TRUE(Exists(made));
   EXPECT_EQ(0600, Mode(made));
   uint32_t stored = 0;
   ASSERT_TRUE(Sidecar_Exists(set, "K", nullptr, &stored));
   EXPECT_EQ(handle, stored);
   // Closing sets the entry's handle back to 0 but keeps the entry, so the key can be opened again
   // below.
   EXPECT_EQ(OBJLIB_SUCCESS, Sidecar_Close(set, "k", &handle));
   ASSERT_TRUE(Sidecar_Exists(set, "k", nullptr, &stored));
   EXPECT_EQ(0u, stored);

   /* Action 0 sizes a plain file; an existing entry takes the new handle. */
   ASSERT_EQ(OBJLIB_SUCCESS,
             Sidecar_Open(set, "k", made.c_str(), 8192, kReadWrite, 0, nullptr, &handle));
   // The file was created with size 0 above, so 8192 shows that action 0 applies the size to a
   // file that already exists.
   EXPECT_EQ(8192, SizeOf(made));
   ASSERT_TRUE(Sidecar_Exists(set, "k", nullptr, &stored));
   EXPECT_EQ(handle, stored);
   EXPECT_EQ(OBJLIB_SUCCESS, Sidecar_Close(set, "k", &handle));
}

TEST_F(SidecarLibTest, ThinCreateOfAPlainFileNeedsSizeZero)
{
   const std::string sized = dir.File("sized.vmfd");
   uint32_t handle = 0;
   // Action 3 with a size of 4096 is refused for a plain file before anything changes: no file, no
   // entry, and the caller's handle stays 0.
   EXPECT_EQ(OBJLIB_UNSUPP,
             Sidecar_Open(set, "k", sized.c_str(), 4096, kReadWrite, 3, nullptr, &handle));
   EXPECT_FALSE(Exists(sized));
   EXPECT_FALSE(Sidecar_HasAny(set));
   EXPECT_EQ(0u, handle);

   const std::string empty = dir.File("empty.vmfd");
   // With a null set and key the file is opened without being tracked, and must be closed the same
   // way.
   ASSERT_EQ(OBJLIB_SUCCESS,
             Sidecar_Open(nullptr, nullptr, empty.c_str(), 0, kReadWrite, 3, nullptr, &handle));
   EXPECT_EQ(0, SizeOf(empty));
   EXPECT_EQ(OBJLIB_SUCCESS, Sidecar_Close(nullptr, nullptr, &handle));
}

TEST_F(SidecarLibTest, CloseChecksKeyAndHandle)
{
   const std::string path = dir.File("a.vmfd");
   uint32_t handle = 0;
   ASSERT_EQ(OBJLIB_SUCCESS,
             Sidecar_Open(set, "k", path.c_str(), 0, kReadWrite, 0, nullptr, &handle));
   uint32_t zero = 0;
   // A nonzero handle that differs from the one stored for the key.
   uint32_t other = handle + 1;
   // Three refusals: a zero handle, an unknown key, and a handle that isn't the entry's own. Two
   // of them use key k, yet the log line is expected once.
   EXPECT_EQ(OBJLIB_INVALID, Sidecar_Close(set, "k", &zero));
   EXPECT_EQ(OBJLIB_INVALID, Sidecar_Close(set, "x", &handle));
   EXPECT_EQ(OBJLIB_INVALID, Sidecar_Close(set, "k", &other));
   EXPECT_EQ(1u,
             GzaTest::LoggedLinesStartingWith("Sidecar_Close: Invalid object handle for key k.\n")
                .size());
   uint32_t stored = 0;
   // A refused close must leave the entry with its open handle.
   ASSERT_TRUE(Sidecar_Exists(set, "k", nullptr, &stored));
   EXPECT_EQ(handle, stored);
   /* The set closes what is still open when it goes (the fixture destroys it). */
}

TEST_F(SidecarLibTest, DeleteRemovesFilesAndEntries)
{
   // Starts at 1 to show that deleting from an empty set succeeds and writes 0. An unknown key is
   // an error instead, also with 0.
   uint8_t deleted = 1;
   EXPECT_EQ(OBJLIB_SUCCESS, Sidecar_DeleteAll(set, &deleted));
   EXPECT_EQ(0, deleted);
   EXPECT_EQ(OBJLIB_INVALID, Sidecar_Delete(set, "k", &deleted));
   EXPECT_EQ(0, deleted);

   const std::string open = dir.File("open.vmfd");
   const std::string closed = dir.File("closed.vmfd");
   uint32_t handle = 0;
   ASSERT_EQ(OBJLIB_SUCCESS,
             Sidecar_Open(set, "open", open.c_str(), 0, kReadWrite, 0, nullptr, &handle));
   // The temporary stream creates a file of one byte and closes it at the end of the statement.
   std::ofstream(closed).put('x');
   ASSERT_EQ(OBJLIB_SUCCESS, Sidecar_Add(set, "closed", closed.c_str()));
   // This path is never created, so DeleteAll below has to cope with an entry whose file is
   // missing.
   ASSERT_EQ(OBJLIB_SUCCESS, Sidecar_Add(set, "gone", dir.File("gone.vmfd").c_str()));

   EXPECT_EQ(OBJLIB_SUCCESS, Sidecar_Delete(set, "CLOSED", &deleted));
   EXPECT_EQ(1, deleted);
   EXPECT_FALSE(Exists(closed));
   EXPECT_FALSE(Sidecar_Exists(set, "closed", nullptr, nullptr));

   // Two entries are left, 'open' with a live handle and 'gone' without a file. The call succeeds,
   // reports 1 and empties the set.
   EXPECT_EQ(OBJLIB_SUCCESS, Sidecar_DeleteAll(set, &deleted));
   EXPECT_EQ(1, deleted);
   EXPECT_FALSE(Exists(open));
   EXPECT_FALSE(Sidecar_HasAny(set));
   EXPECT_EQ(1u, GzaTest::LoggedLinesStartingWith(
                    "Sidecar_DeleteByInfo: Sidecar file '" + open +
                    "' is currently open, closing it before deleting it.\n")
                    .size());
}

TEST_F(SidecarLibTest, DeleteFileReportsTheOperatingSystemError)
{
   // A file that is already gone counts as deleted.
   EXPECT_EQ(OBJLIB_SUCCESS, Sidecar_DeleteFile(dir.File("missing").c_str()));
   const std::string sub = dir.File("sub");
   ASSERT_EQ(0, mkdir(sub.c_str(), 0755));
   // The file inside keeps the directory from being removed, so the operating system has to
   // refuse.
   std::ofstream(sub + "/f").put('x');
   const ObjLibError err = Sidecar_DeleteFile(sub.c_str());
   // The error value carries both a kind and a detail; for OBJLIB_OS the detail must be nonzero.
   EXPECT_EQ(OBJLIB_OS, ObjLib_ErrorKind(err));
   EXPECT_NE(0u, ObjLib_ErrorDetail(err));
}

} // namespace
