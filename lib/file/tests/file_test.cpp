/*
 * Exercises the file helpers against independent answers: stat, statvfs, getcwd or fixed tables of
 * expected values. Tests that create files work inside the fixture's mDir, while the splitting and
 * error mapping tests need no disk. Many failures are checked on two channels, the errno-style
 * result and the Win32-style last error. Faults that are hard to provoke, such as a rename across
 * file systems or a busy file, come from replacing the system call, with global variables telling
 * the replacement how to behave.
 */
#include "file/file.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <set>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include "base/utilMem.h"
#include "file/fileIO.h"
#include "file/fileInt.h"
#include "pendrix/captureSink.h"
#include "platform/platformError.h"
#include "platform/platformSyscall.h"
#include "support/fileTestSupport.h"

namespace {

using FileTest::Exists;
using FileTest::ReadFile;
using FileTest::WriteFile;

class FileOps : public FileTest::FileFixture {};

// Frees the string it is given. Null gets its own text, so a missing result cannot pass for an
// empty one, which the splitting tables expect in many rows.
std::string Take(char *s) {
   std::string out = s != nullptr ? s : "<null>";
   Mem_Free(s);
   return out;
}

TEST_F(FileOps, CreateCopyRenameListRemoveAgainstStat) {
   std::string dir = mDir / "d";
   ASSERT_TRUE(File_CreateDirectory(dir.c_str()));
   EXPECT_TRUE(File_CreateDirectory(dir.c_str()));  // already there
   EXPECT_TRUE(File_IsDirectory(dir.c_str()));
   EXPECT_FALSE(File_IsRegularFile(dir.c_str()));

   std::string a = dir + "/a";
   std::string payload(20000, 'p');
   // The payload is 20003 bytes with a distinct tail, so a copy that stops early or loses its last
   // piece differs from the source.
   payload += "end";
   WriteFile(a, payload);
   EXPECT_TRUE(File_Exists(a.c_str()));
   EXPECT_TRUE(File_IsRegularFile(a.c_str()));
   struct stat st;
   ASSERT_EQ(stat(a.c_str(), &st), 0);
   EXPECT_EQ(File_GetSizeByName(a.c_str()), st.st_size);
   EXPECT_EQ(File_GetSizeByName(nullptr), -1);

   std::string b = dir + "/b";
   ASSERT_TRUE(File_Copy(a.c_str(), b.c_str(), false));
   EXPECT_EQ(ReadFile(b), payload);
   ASSERT_EQ(stat(b.c_str(), &st), 0);
   EXPECT_EQ(File_GetSizeByName(b.c_str()), st.st_size);

   /* Without overwrite an existing target stays; with it, it is replaced. */
   WriteFile(b, "other");
   EXPECT_FALSE(File_Copy(a.c_str(), b.c_str(), false));
   EXPECT_EQ(ReadFile(b), "other");
   EXPECT_TRUE(File_Copy(a.c_str(), b.c_str(), true));
   EXPECT_EQ(ReadFile(b), payload);
   // A copy whose source is missing must fail without leaving an empty target behind.
   EXPECT_FALSE(File_Copy((dir + "/none").c_str(), (dir + "/c").c_str(), true));
   EXPECT_FALSE(Exists(dir + "/c"));

   std::string c = dir + "/c";
   EXPECT_EQ(File_Rename(b.c_str(), c.c_str()), 0);
   EXPECT_FALSE(Exists(b));
   EXPECT_EQ(ReadFile(c), payload);
   // File_Rename returns the error number itself and also sets the last error, unlike File_Remove
   // below, which returns -1 and leaves the reason in errno.
   EXPECT_EQ(File_Rename(b.c_str(), c.c_str()), ENOENT);
   EXPECT_EQ(Platform_GetLastError(), ERROR_FILE_NOT_FOUND);

   char **names = nullptr;
   ASSERT_EQ(File_ListDirectory(dir.c_str(), &names), 2);
   // The names are copied into a set before the list is freed, which also makes the comparison
   // independent of the order in which the directory is read.
   std::set<std::string> listed(names, names + 2);
   File_FreeNameList(names, 2);
   EXPECT_EQ(listed, (std::set<std::string>{"a", "c"}));
   // Without an output pointer the call only counts. On failure the output is set to null, so the
   // pointer freed above does not linger in names.
   EXPECT_EQ(File_ListDirectory(dir.c_str(), nullptr), 2);
   EXPECT_EQ(File_ListDirectory((mDir / "none").c_str(), &names), -1);
   EXPECT_EQ(names, nullptr);
   EXPECT_EQ(File_ListDirectory(a.c_str(), &names), -1);

   EXPECT_EQ(File_Remove(a.c_str()), 0);
   EXPECT_EQ(File_Remove(a.c_str()), -1);
   EXPECT_EQ(errno, ENOENT);
   EXPECT_EQ(File_RemoveIfPresent(a.c_str()), 0);
   EXPECT_EQ(File_RemoveIfPresent(c.c_str()), 0);
   EXPECT_EQ(File_ListDirectory(dir.c_str(), &names), 0);
   // The directory is empty by now, which its removal requires; a budget of 0 leaves no time for
   // waiting.
   EXPECT_EQ(FileRemoveDirectoryRetry(dir.c_str(), 0), 0);
   EXPECT_FALSE(File_Exists(dir.c_str()));
}

TEST_F(FileOps, CreateDirectoryOverAFile) {
   std::string file = mDir / "f";
   WriteFile(file, "x");
   EXPECT_FALSE(File_CreateDirectory(file.c_str()));
   EXPECT_EQ(errno, ENOTDIR);
   // Error 267 is the code that the mapping table below pairs with ENOTDIR, so both channels tell
   // the same story.
   EXPECT_EQ(Platform_GetLastError(), 267u);
   EXPECT_EQ(FileCreateDirectoryRetry((mDir / "no/parent").c_str(), 0777, 0), ENOENT);
   EXPECT_EQ(FileCreateDirectoryRetry(nullptr, 0777, 0), EFAULT);
   EXPECT_EQ(Platform_GetLastError(), ERROR_INVALID_ADDRESS);
}

int gRenameErrno = 0;
// Replaces rename and always fails, with the error number that the test stored beforehand.
int FailingRename(const char *, const char *) {
   errno = gRenameErrno;
   return -1;
}

TEST_F(FileOps, MoveFallsBackToCopy) {
   std::string a = mDir / "a";
   std::string b = mDir / "b";
   WriteFile(a, "moving");
   bool asRename = false;
   EXPECT_TRUE(File_Move(a.c_str(), b.c_str(), &asRename));
   EXPECT_TRUE(asRename);
   EXPECT_EQ(ReadFile(b), "moving");

   /* Across file systems a rename is refused; the copy does it. */
   gRenameErrno = EXDEV;
   ASSERT_TRUE(Platform_SyscallReplace("rename", FailingRename));
   Pendrix::Service::ScopedLogCapture capture;
   EXPECT_TRUE(File_Move(b.c_str(), a.c_str(), &asRename));
   EXPECT_FALSE(asRename);
   // The refused rename must not leave its error behind once the copy has succeeded.
   EXPECT_EQ(Platform_GetLastError(), ERROR_SUCCESS);
   EXPECT_EQ(ReadFile(a), "moving");
   EXPECT_FALSE(Exists(b));
   // The source is gone after the move, so neither the rename nor the copy can work. The null flag
   // pointer shows that the caller need not ask which way was taken.
   EXPECT_FALSE(File_Move(b.c_str(), a.c_str(), nullptr));
}

/* unlink fails with a sharing violation (a busy text file) until a deadline. */
std::chrono::steady_clock::time_point gBusyUntil;
// After the deadline the call goes to the real unlink, so the file does disappear. Before it,
// ETXTBSY is seen by callers as a sharing violation, code 32, which maps back to EACCES and not to
// ETXTBSY.
int BusyUnlink(const char *path) {
   if (std::chrono::steady_clock::now() < gBusyUntil) {
      errno = ETXTBSY;
      return -1;
   }
   return Platform_SyscallStandard<PlatformUnlinkFn>("unlink")(path);
}

TEST_F(FileOps, DeletionWaitsOutASharingViolationWithinItsBudget) {
   std::string f = mDir / "busy";
   ASSERT_TRUE(Platform_SyscallReplace("unlink", BusyUnlink));

   WriteFile(f, "x");
   // The file is busy for 150 ms, well inside the budget of 2000 ms, so a later attempt succeeds.
   gBusyUntil = std::chrono::steady_clock::now() + std::chrono::milliseconds(150);
   EXPECT_EQ(FileDeletionRetry(f.c_str(), false, 2000), 0);
   EXPECT_FALSE(Exists(f));

   WriteFile(f, "x");
   gBusyUntil = std::chrono::steady_clock::now() + std::chrono::hours(1);
   // With no budget the violation is reported although the file would stay busy for an hour.
   EXPECT_EQ(FileDeletionRetry(f.c_str(), false, 0), EACCES);
   EXPECT_EQ(Platform_GetLastError(), ERROR_SHARING_VIOLATION);

   // Capturing starts after the call without a budget, so the one line expected below belongs to
   // the 200 ms call alone.
   Pendrix::Service::ScopedLogCapture capture;
   EXPECT_EQ(FileDeletionRetry(f.c_str(), false, 200), EACCES);
   std::vector<std::string> lines = capture->GetLines();
   ASSERT_EQ(lines.size(), 1u);
   EXPECT_EQ(lines[0].rfind("FILE: FileDeletionRetry: Retry time expired (200, " + f +
                               "); last error ",
                            0),
             0u)
      << lines[0];
   // The message text between the two checked ends is left open; only the prefix and the five
   // characters of the closing code are compared.
   EXPECT_EQ(lines[0].substr(lines[0].size() - 5), " (32)");
   EXPECT_TRUE(Exists(f));
}

// Several Win32 codes share one errno value, so the mapping cannot be reversed; the original code
// stays available as the last error. Listed codes must map silently, while an unlisted one becomes
// EIO and logs a line naming the caller.
TEST(FileErrno, Win32ToErrnoTable) {
   const struct {
      uint32_t win32;
      int err;
   } cases[] = {
      {0, 0},       {1, EINVAL},   {12, EINVAL},   {87, EINVAL},      {123, EINVAL},
      {160, EINVAL}, {2, ENOENT},  {3, ENOENT},    {303, ENOENT},     {4, EMFILE},
      {5, EACCES},  {32, EACCES},  {82, EACCES},   {6, EBADF},        {8, ENOMEM},
      {14, ENOMEM}, {16, EBUSY},   {148, EBUSY},   {19, EROFS},       {27, EIO},
      {29, EIO},    {30, EIO},     {31, EIO},      {50, ENOSYS},      {80, EEXIST},
      {183, EEXIST}, {112, ENOSPC}, {145, ENOTEMPTY}, {206, ENAMETOOLONG}, {267, ENOTDIR},
      {487, EFAULT},
   };
   Pendrix::Service::ScopedLogCapture capture;
   for (const auto &c : cases) {
      EXPECT_EQ(FileMapWin32Error("T", c.win32), c.err) << c.win32;
      EXPECT_EQ(Platform_GetLastError(), c.win32);
   }
   EXPECT_TRUE(capture->GetLines().empty());

   EXPECT_EQ(FileMapWin32Error("Caller", 1234), EIO);
   EXPECT_EQ(Platform_GetLastError(), 1234u);
   EXPECT_EQ(capture->GetLines(), std::vector<std::string>{"FILE: Caller unmapped error code 1234"});
}

TEST(FilePath, SplitJoinTrim) {
   // The cut is at the last slash, and slashes at the end of the directory part are dropped:
   // "a//b" gives "a" and "b", "/dir//" gives "/dir" and an empty name. For "/x" the directory is
   // therefore empty and not "/".
   const struct {
      const char *path;
      const char *dir;
      const char *base;
   } splits[] = {
      {"name", "", "name"},
      {"/x", "", "x"},
      {"a//b", "a", "b"},
      {"/dir//", "/dir", ""},
      {"/d/disk.tvdk", "/d", "disk.tvdk"},
      {"a\\b", "", "a\\b"},  // a backslash is part of a name here
   };
   for (const auto &c : splits) {
      char *dir = nullptr;
      char *base = nullptr;
      File_SplitDirAndName(c.path, &dir, &base);
      EXPECT_EQ(Take(dir), c.dir) << c.path;
      EXPECT_EQ(Take(base), c.base) << c.path;
   }
   // Either output may be null when the caller wants only the other part.
   char *onlyBase = nullptr;
   File_SplitDirAndName("/a/b", nullptr, &onlyBase);
   EXPECT_EQ(Take(onlyBase), "b");

   // Unlike the split above, the directory part keeps its slashes, so in each row volume,
   // directory and base put together give the path again. A volume needs both a server and a
   // share: "//srv" alone has none and is split as an ordinary path.
   const struct {
      const char *path;
      const char *volume;
      const char *dir;
      const char *base;
   } volumes[] = {
      {"//srv/share/d/f.txt", "//srv/share", "/d/", "f.txt"},
      {"//srv/share", "//srv/share", "", ""},
      {"//srv", "", "//", "srv"},
      {"/d/f.txt", "", "/d/", "f.txt"},
      {"f.txt", "", "f.txt", ""},
   };
   for (const auto &c : volumes) {
      char *volume = nullptr;
      char *dir = nullptr;
      char *base = nullptr;
      File_SplitVolumeDirName(c.path, &volume, &dir, &base);
      EXPECT_EQ(Take(volume), c.volume) << c.path;
      EXPECT_EQ(Take(dir), c.dir) << c.path;
      EXPECT_EQ(Take(base), c.base) << c.path;
   }

   // Whatever slashes the two sides bring, exactly one is left at the seam: "rel//" and "//x" give
   // "rel/x". A directory made only of slashes counts as the root.
   const struct {
      const char *dir;
      const char *name;
      const char *joined;
   } joins[] = {
      {"/dir/", "/x", "/dir/x"},
      {"/dir", "x", "/dir/x"},
      {"/", "x", "/x"},
      {"//", "x", "/x"},
      {"rel//", "//x", "rel/x"},
   };
   for (const auto &c : joins) {
      EXPECT_EQ(Take(File_JoinPath(c.dir, c.name)), c.joined) << c.dir << " + " << c.name;
   }

   EXPECT_EQ(Take(File_TrimTrailingSeparators("/a/b//")), "/a/b");
   EXPECT_EQ(Take(File_TrimTrailingSeparators("///")), "/");
   EXPECT_EQ(Take(File_TrimTrailingSeparators("a")), "a");

   EXPECT_TRUE(File_IsAbsolutePath("/d/disk.tvdk"));
   EXPECT_FALSE(File_IsAbsolutePath("d/disk.tvdk"));
   EXPECT_FALSE(File_IsAbsolutePath(""));
   EXPECT_FALSE(File_IsAbsolutePath(nullptr));

   // The number is the letter's place in the alphabet, in either case, so C gives 3 and z gives
   // 26. A first character that is not a letter gives -1, whereas an empty or null path gives 0.
   EXPECT_EQ(FileGetDriveNumber("C:/x"), 3);
   EXPECT_EQ(FileGetDriveNumber("z"), 26);
   EXPECT_EQ(FileGetDriveNumber("/x"), -1);
   EXPECT_EQ(FileGetDriveNumber(""), 0);
   EXPECT_EQ(FileGetDriveNumber(nullptr), 0);
}

TEST_F(FileOps, FullPathIsLexical) {
   char cwd[4096];
   ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
   std::string here = cwd;

   // The "." is dropped and ".." removes "b", leaving "/a/c". At the root ".." has nothing to
   // remove, as the next case shows, and a trailing slash survives.
   EXPECT_EQ(Take(File_FullPath("/a/./b/../c")), "/a/c");
   EXPECT_EQ(Take(File_FullPath("/../..//x")), "/x");
   EXPECT_EQ(Take(File_FullPath("/a/b/")), "/a/b/");
   EXPECT_EQ(Take(File_FullPath("/")), "/");
   EXPECT_EQ(Take(File_FullPath(nullptr)), here);
   EXPECT_EQ(Take(File_FullPath("")), here);
   // If the tests run in "/", adding "/sub/f" to it would double the slash, so the prefix is left
   // empty then.
   EXPECT_EQ(Take(File_FullPath("sub/./f")), (here == "/" ? "" : here) + "/sub/f");
   EXPECT_EQ(Take(File_Cwd(nullptr)), here);

   /* A symbolic link is kept as named; ".." after it is taken textually. */
   std::string target = mDir / "target";
   ASSERT_EQ(mkdir(target.c_str(), 0755), 0);
   std::string link = mDir / "link";
   ASSERT_EQ(symlink((target + "/inner").c_str(), link.c_str()), 0);
   // Following the link would make ".." mean the target directory; taken as text, it removes the
   // link's own name and leaves mDir.
   EXPECT_EQ(Take(File_FullPath((link + "/../f").c_str())), mDir / "f");
   EXPECT_EQ(Take(File_FullPath(link.c_str())), link);

   /* No path length limit. */
   std::string longPath(5001, 'q');
   longPath[0] = '/';
   EXPECT_EQ(Take(File_FullPath(longPath.c_str())), longPath);
}

TEST_F(FileOps, AttributesAgainstStat) {
   std::string f = mDir / "f";
   WriteFile(f, "12345", 0644);
   struct stat st;
   ASSERT_EQ(stat(f.c_str(), &st), 0);

   FileAttributesRecord data;
   ASSERT_EQ(FileAttributesRetry(f.c_str(), 0, &data), 0);
   EXPECT_EQ(data.size, 5u);
   EXPECT_EQ(data.type, FILE_TYPE_REGULAR);
   // The time counts units of 100 nanoseconds above a fixed offset: seconds are multiplied by
   // 10000000 and nanoseconds divided by 100, so 2 s and 500 ns add 20000005.
   EXPECT_EQ(data.lastWriteTime,
             116444736000000000ull + static_cast<uint64_t>(st.st_mtim.tv_sec) * 10000000 +
                static_cast<uint64_t>(st.st_mtim.tv_nsec) / 100);
   EXPECT_EQ(data.reserved, 0u);
   if (geteuid() == 0) {
      // The mode tells what the caller may do, repeated for owner, group and others, and is not
      // the stored mode: a 0644 file gives 0666 here, but 0444 to the other user in the next test.
      EXPECT_EQ(data.mode, 0666u);  // the owner may read and write
   }

   std::string readOnly = mDir / "ro";
   WriteFile(readOnly, "x", 0444);
   ASSERT_EQ(FileAttributesRetry(readOnly.c_str(), 0, &data), 0);
   EXPECT_EQ(data.mode, 0444u);

   ASSERT_EQ(FileAttributesRetry(mDir.Path().c_str(), 0, &data), 0);
   EXPECT_EQ(data.type, FILE_TYPE_DIRECTORY);
   EXPECT_EQ(FileAttributesRetry((mDir / "none").c_str(), 0, &data), ENOENT);
   EXPECT_EQ(FileAttributesRetry(nullptr, 0, &data), EFAULT);
}

TEST_F(FileOps, PermissionsAsAnotherUser) {
   if (!FileTest::CanChangeUser()) {
      GTEST_SKIP() << "changing the user needs root";
   }
   std::string secret = mDir / "secret";
   WriteFile(secret, "s", 0600);
   std::string readable = mDir / "readable";
   WriteFile(readable, "r", 0644);
   std::string open = mDir / "open";
   mkdir(open.c_str(), 0777);
   // The umask may have narrowed the mode passed to mkdir, and the other user needs write access
   // here.
   chmod(open.c_str(), 0777);

   // The checks run as another user and report through the returned number, which names the first
   // one that failed; 0 means that all passed.
   int status = FileTest::RunAsNobody([&] {
      FileAttributesRecord data;
      // Reading attributes needs no permission on the file itself, so the call succeeds and
      // reports mode 0 for a file this user cannot open.
      if (FileAttributesRetry(secret.c_str(), 0, &data) != 0 || data.mode != 0) {
         return 1;
      }
      if (FileAttributesRetry(readable.c_str(), 0, &data) != 0 || data.mode != 0444) {
         return 2;
      }
      if (FileIsWritableDir(mDir.Path().c_str()) || !FileIsWritableDir(open.c_str())) {
         return 3;
      }
      // Removing a name needs write access to its directory, not to the file, so even a readable
      // file stays.
      if (File_Remove(readable.c_str()) != -1 || errno != EACCES) {
         return 4;
      }
      if (File_CreateDirectory((mDir / "mine").c_str()) || errno != EACCES) {
         return 5;
      }
      // The target directory is writable, so the failure comes from the unreadable source; the
      // parent checks later that no partial copy was left.
      if (File_Copy(secret.c_str(), (open + "/copy").c_str(), true)) {
         return 6;
      }
      uint32_t granted = 0;
      if (FileGetGrantedAccess(readable.c_str(), &granted) != 0 || granted != 0x120089) {
         return 7;
      }
      return 0;
   });
   EXPECT_EQ(status, 0);
   EXPECT_TRUE(Exists(readable));
   EXPECT_FALSE(Exists(open + "/copy"));
}

TEST_F(FileOps, Volumes) {
   std::string f = mDir / "f";
   WriteFile(f, "x");
   struct stat st;
   ASSERT_EQ(stat(f.c_str(), &st), 0);

   std::string root = Take(FileGetVolumeRoot(f.c_str()));
   struct stat rootSt;
   ASSERT_EQ(stat(root.c_str(), &rootSt), 0) << root;
   EXPECT_EQ(rootSt.st_dev, st.st_dev);
   // A root other than "/" must be a mount point: its parent lies on a different device.
   if (root != "/") {
      struct stat parentSt;
      ASSERT_EQ(stat((root + "/..").c_str(), &parentSt), 0);
      EXPECT_NE(parentSt.st_dev, st.st_dev);
   }
   /* A name that does not exist yet belongs to the volume of its nearest directory. */
   EXPECT_EQ(Take(FileGetVolumeRoot((mDir / "not/yet").c_str())), root);

   struct statvfs svfs;
   ASSERT_EQ(statvfs(mDir.Path().c_str(), &svfs), 0);
   int64_t freeBytes = File_GetFreeBytes(mDir.Path().c_str());
   EXPECT_GT(freeBytes, 0);
   int64_t expected = static_cast<int64_t>(svfs.f_bavail * svfs.f_frsize);
   // Other processes may write between the two measurements, so the values may differ by up to 64
   // MiB.
   EXPECT_LT(std::abs(freeBytes - expected), 64 << 20);

   uint64_t maxSize = 0;
   ASSERT_TRUE(File_GetMaxFileSize(f.c_str(), &maxSize));
   EXPECT_GE(maxSize, uint64_t{1} << 31);
   EXPECT_TRUE(File_SupportsFileSize(f.c_str(), 1 << 20));
   EXPECT_FALSE(File_SupportsFileSize(f.c_str(), UINT64_MAX));

   std::string id = Take(File_GetFileSystemId(f.c_str()));
   // The identifier is the device number in decimal, so a file and its directory on the same file
   // system share it.
   EXPECT_EQ(id, std::to_string(st.st_dev));
   EXPECT_EQ(Take(File_GetFileSystemId(mDir.Path().c_str())), id);

   EXPECT_FALSE(File_IsRemote(f.c_str()));
   EXPECT_FALSE(File_IsRemote(nullptr));
   EXPECT_TRUE(File_DoesVolumeSupportAcls(f.c_str()));

   std::string hard = mDir / "hard";
   ASSERT_EQ(link(f.c_str(), hard.c_str()), 0);
   // Two hard links have different names but one inode, so comparing the paths alone would not be
   // enough. Equal names count as the same file even when nothing exists there.
   EXPECT_TRUE(File_IsSameFile(f.c_str(), hard.c_str()));
   EXPECT_TRUE(File_IsSameFile("/none", "/none"));
   std::string other = mDir / "other";
   WriteFile(other, "x");
   EXPECT_FALSE(File_IsSameFile(f.c_str(), other.c_str()));
   EXPECT_FALSE(File_IsSameFile(f.c_str(), (mDir / "none").c_str()));

   EXPECT_EQ(File_GetMountInfo(f.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr), -1);
   EXPECT_FALSE(File_SupportsMandatoryLock(f.c_str()));
   EXPECT_EQ(File_ExpandLocalLongPath(nullptr), nullptr);
   EXPECT_EQ(File_ExpandLocalLongPath(""), nullptr);
   EXPECT_EQ(Take(File_ExpandLocalLongPath("//srv/share/x")), "//srv/share/x");
}

TEST(FileRandom, SleepsWithinItsBounds) {
   // Equal bounds leave no choice, so the returned time is exact, including a sleep of 0.
   EXPECT_EQ(FileSleepRandom(3, 3), 3u);
   EXPECT_EQ(FileSleepRandom(0, 0), 0u);
   std::set<uint32_t> seen;
   for (int i = 0; i < 20; i++) {
      uint32_t slept = FileSleepRandom(1, 6);
      EXPECT_GE(slept, 1u);
      EXPECT_LE(slept, 6u);
      seen.insert(slept);
   }
   // Twenty draws from six values practically never all agree, so a single value would mean that
   // the sleep is not random.
   EXPECT_GT(seen.size(), 1u);

   std::set<uint32_t> values;
   for (int i = 0; i < 100; i++) {
      values.insert(FileSimpleRandom());
   }
   // At least 96 of the 100 draws must be distinct, which leaves room for a few chance repeats.
   EXPECT_GT(values.size(), 95u);
}

} // namespace
