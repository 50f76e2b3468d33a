/*
 * Sidecars of a disk: file names (checked against Python's hashlib), the "sidecars" entry,
 * the object flags, random names through the platform's random source, the copy with its
 * progress, and what a descriptor disk, a clone and a rename leave behind.
 */
#include "ruvedod/ops/ruveDodSidecar.h"

#include <dirent.h>
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "base/utilMem.h"
#include "objlib/objLib.h"
#include "platform/platformSyscall.h"
#include "ruvedod/ops/ruveDodInt.h"
#include "ruvedod/base/ruveDodState.h"
#include "ruvedod/tracking/sidecarLib.h"
#include "support/handDisk.h"
#include "tools/testsupport/log_recorder.h"
#include "tools/testsupport/scratch_dir.h"

namespace {

using RuveDodTest::FileExists;
using RuveDodTest::HandDisk;
using RuveDodTest::Listing;
using RuveDodTest::WriteHandDisk;

// Default flags of Open below. Tests that need a read-only or a no-I/O handle pass their own.
constexpr uint32_t kWrite = RUVEDOD_OPEN_LOCK | RUVEDOD_OPEN_NO_LOCK_RETRIES;
constexpr uint64_t kMiB = 1024 * 1024;

// Takes over a string that the library allocated: copies it, frees it and returns the copy. Null
// turns into "<null>", so a refused file name can be compared like any other result. Pass only
// strings the caller owns, as the pointer is dead afterwards.
std::string Take(char *text)
{
   std::string s = text != nullptr ? text : "<null>";
   Mem_Free(text);
   return s;
}

void WriteBytes(const std::string &path, size_t size, char fill)
{
   // The stream is a temporary, so it is closed at the end of this statement and the bytes are in
   // the file before the caller goes on.
   std::ofstream(path, std::ios::binary) << std::string(size, fill);
}

// Stands in for getrandom and fills the buffer with 0x5A, which makes "random" names repeatable: a
// test can work out the name in advance and occupy it.
ssize_t FixedGetrandom(void *buf, size_t count, unsigned)
{
   memset(buf, 0x5A, count);
   return static_cast<ssize_t>(count);
}

// Stands in for getrandom on a system without it, to reach the fallback of the random names.
ssize_t FailingGetrandom(void *, size_t, unsigned)
{
   errno = ENOSYS;
   return -1;
}

// Gives each test an initialised library, recorded logs and its own directory. Disks opened
// through Open are remembered in handles and closed at the end, so a test that closes one itself
// must also take it out of handles, or TearDown would close it a second time.
class SidecarTest : public ::testing::Test {
protected:
   void SetUp() override
   {
      ASSERT_EQ(RUVEDOD_SUCCESS, RuveDod_Init());
      GzaTest::StartLogRecording();
   }
   void TearDown() override
   {
      // The handles go first, while the library is still initialised. RuveDod_Exit comes last.
      for (DiskHandle h : handles) {
         (void)RuveDod_Close(h);
      }
      // A test may have replaced getrandom; left in place, the replacement would reach the tests
      // that follow.
      Platform_SyscallRestoreAll();
      GzaTest::StopLogRecording();
      RuveDod_Exit();
   }
   // Writes a descriptor "<name>.tvdk" that names one extent "<name>-flat.tvdk", with optional
   // entries for its disk database. Two disks of different names can share the directory.
   HandDisk Disk(const std::string &name,
                 std::vector<std::pair<std::string, std::string>> ddb = {})
   {
      HandDisk disk;
      disk.path = dir.File(name + ".tvdk");
      disk.extents = {name + "-flat.tvdk"};
      disk.ddb = std::move(ddb);
      WriteHandDisk(disk);
      return disk;
   }
   // Opens the disk and registers the handle for TearDown. A failure is recorded but does not end
   // the test, since this helper returns a value; callers that go on to use the handle must check
   // it for null.
   DiskHandle Open(const HandDisk &disk, uint32_t flags = kWrite)
   {
      DiskHandle handle = nullptr;
      EXPECT_EQ(RUVEDOD_SUCCESS, RuveDod_Open(disk.path.c_str(), flags, nullptr, &handle));
      if (handle != nullptr) {
         handles.push_back(handle);
      }
      return handle;
   }
   // Reaches into the handle for its sidecar set, so tests can add entries without going through
   // the descriptor. The result is null for a handle opened without I/O.
   static SidecarSet *SetOf(DiskHandle handle)
   {
      return static_cast<SidecarSet *>(handle->sidecars);
   }
   GzaTest::ScratchDir dir{"sidecar-disk"};
   std::vector<DiskHandle> handles;
};

TEST_F(SidecarTest, NamesFollowTheHashOfBaseAndSeed)
{
   struct Case {
      const char *disk;
      const char *seed;
      const char *name;
   };
   // A name is the disk's stem, a dash, 16 hex digits and ".vmfd". Comma and semicolon become
   // underscores in the second case, as both are separators in the "sidecars" entry. The seed is
   // the same in both cases, so the differing digits come from the base name.
   const Case cases[] = {
      {"/d/disk.tvdk", "filterA", "/d/disk-0f24e2cdf84ec112.vmfd"},
      {"/d/my,disk;1.tvdk", "filterA", "/d/my_disk_1-b9a8052fbb99e770.vmfd"},
   };
   for (const Case &c : cases) {
      EXPECT_EQ(c.name, Take(RuveDodSidecarMakeFileName(c.disk, c.seed))) << c.disk;
   }
   /* A relative disk path names a file in the disk's absolute directory. */
   const std::string relative = Take(RuveDodSidecarMakeFileName("disk.tvdk", "filterA"));
   // The digits equal those of "/d/disk.tvdk" above: the directory goes into the path but not into
   // the hash.
   EXPECT_EQ('/', relative[0]);
   EXPECT_NE(std::string::npos, relative.find("/disk-0f24e2cdf84ec112.vmfd"));
}

TEST_F(SidecarTest, EntryTable)
{
   struct Case {
      const char *value;
      RuveDodError expected;
      std::set<std::pair<std::string, std::string>> entries;
      const char *logged;
   };
   // Semicolons separate entries and the first comma splits key from file name, with blanks around
   // both dropped. A name with a directory is cut to its last component and placed in "/d"; that
   // is logged for "sub/x.vmfd" but not for "/d/x.vmfd", whose directory is already the right one.
   // Keys differ only if they differ beyond case, so "A" collides with "a", and the entry added
   // before the error stays in the set.
   const Case cases[] = {
      {" filterA , disk-1.vmfd ;filterB,disk-2.vmfd", RUVEDOD_SUCCESS,
       {{"filterA", "/d/disk-1.vmfd"}, {"filterB", "/d/disk-2.vmfd"}}, nullptr},
      {"filterA disk-1.vmfd", RUVEDOD_INVAL, {},
       "RUVEDOD-LIB_SIDECAR : t: Malformed sidecar DDB entry \"filterA disk-1.vmfd\".\n"},
      {"filterA,", RUVEDOD_INVAL, {},
       "RUVEDOD-LIB_SIDECAR : t: Malformed sidecar DDB entry \"filterA,\".\n"},
      {"f,sub/x.vmfd", RUVEDOD_SUCCESS, {{"f", "/d/x.vmfd"}},
       "RUVEDOD-LIB_SIDECAR : t: Sidecar name 'sub/x.vmfd' for key 'f' has path component, "
       "truncating it.\n"},
      {"f,/d/x.vmfd", RUVEDOD_SUCCESS, {{"f", "/d/x.vmfd"}}, nullptr},
      {"a,x.vmfd;A,y.vmfd", RUVEDOD_OBJLIB, {{"a", "/d/x.vmfd"}},
       "RUVEDOD-LIB_SIDECAR : t: Failed to add sidecar entry for filter 'A': "},
   };
   for (const Case &c : cases) {
      // Lines of the previous case would otherwise be counted again below.
      GzaTest::LoggedLines().clear();
      SidecarSet *set = Sidecar_CreateSet();
      // Only the code is compared, so further detail carried in the error value does not matter.
      EXPECT_EQ(c.expected, RuveDod_ErrorCode(RuveDodSidecarParseEntries(c.value, "/d", set, "t")))
         << c.value;
      std::set<std::pair<std::string, std::string>> seen;
      // Mem_Free releases just the array; the records it points to belong to the set. Keys and
      // paths are therefore copied into seen before the set is destroyed.
      SidecarInfo **infos = nullptr;
      uint32_t count = 0;
      ASSERT_EQ(OBJLIB_SUCCESS, Sidecar_List(set, &infos, &count));
      for (uint32_t i = 0; i < count; i++) {
         seen.insert({infos[i]->key, infos[i]->path});
      }
      Mem_Free(infos);
      Sidecar_DestroySet(set);
      EXPECT_EQ(c.entries, seen) << c.value;
      // With an expected message, exactly one line must start with it. Without one, the search is
      // for the module's whole prefix, which shows that nothing at all was logged.
      const size_t lines = c.logged != nullptr
                              ? GzaTest::LoggedLinesStartingWith(c.logged).size()
                              : GzaTest::LoggedLinesStartingWith("RUVEDOD-LIB_SIDECAR").size();
      EXPECT_EQ(c.logged != nullptr ? 1u : 0u, lines) << c.value;
   }
}

TEST_F(SidecarTest, ObjectFlagsFromDiskFlags)
{
   // Read-only wins: adding multiwriter to it leaves 0x11 unchanged. On a writable disk
   // multiwriter adds 0x4000 to the plain 0x13, giving 0x4013.
   EXPECT_EQ(0x11u, RuveDodSidecarOpenFlagsFromDiskFlags(RUVEDOD_OPEN_RDONLY));
   EXPECT_EQ(0x11u,
             RuveDodSidecarOpenFlagsFromDiskFlags(RUVEDOD_OPEN_RDONLY | RUVEDOD_OPEN_MULTIWRITER));
   EXPECT_EQ(0x4013u, RuveDodSidecarOpenFlagsFromDiskFlags(RUVEDOD_OPEN_MULTIWRITER));
   EXPECT_EQ(0x13u, RuveDodSidecarOpenFlagsFromDiskFlags(RUVEDOD_OPEN_LOCK));
}

TEST_F(SidecarTest, RandomNamesRetryElevenTimesThenGiveUp)
{
   const std::string disk = dir.File("disk.tvdk");
   ASSERT_TRUE(Platform_SyscallReplace("getrandom", FixedGetrandom));
   const std::string name = Take(RuveDodSidecarMakeFileNameRandom(disk.c_str(), "k"));
   // The seed is the key followed by 16 random bytes in upper-case hex, here "k" and sixteen times
   // "5A". The plain name function must give the same name for it.
   std::string seed = "k";
   for (int i = 0; i < 16; i++) {
      seed += "5A";
   }
   EXPECT_EQ(name, Take(RuveDodSidecarMakeFileName(disk.c_str(), seed.c_str())));
   // With the name occupied and the random source fixed, each retry arrives at the same existing
   // file. After eleven tries, each with its own log line, the result is null.
   WriteBytes(name, 1, 'x');
   EXPECT_EQ("<null>", Take(RuveDodSidecarMakeFileNameRandom(disk.c_str(), "k")));
   EXPECT_EQ(11u, GzaTest::LoggedLinesStartingWith("RuveDodSidecarMakeFileNameRandom: File " +
                                                   name + " exists, retrying new file name.\n")
                     .size());

   // Without random bytes the seed is the bare key, so the name equals the plain one and the
   // failure is only logged. Key "j" is used because its name is not occupied.
   ASSERT_TRUE(Platform_SyscallReplace("getrandom", FailingGetrandom));
   EXPECT_EQ(Take(RuveDodSidecarMakeFileName(disk.c_str(), "j")),
             Take(RuveDodSidecarMakeFileNameRandom(disk.c_str(), "j")));
   EXPECT_EQ(1u, GzaTest::LoggedLinesStartingWith(
                    "RuveDodSidecarMakeFileNameRandom: Random_Crypto failure!\n")
                    .size());
}

// Data of the Record callback. The call that brings the count up to allow returns false, which
// asks for cancellation: with allow = 1 that is the very first call, and with the default it never
// happens.
struct ProgressLog {
   std::vector<std::pair<uint64_t, uint64_t>> calls;
   size_t allow = SIZE_MAX;
};

bool Record(void *data, uint64_t cur, uint64_t max)
{
   ProgressLog *log = static_cast<ProgressLog *>(data);
   log->calls.push_back({cur, max});
   return log->calls.size() < log->allow;
}

TEST_F(SidecarTest, CopyMovesMebibytePiecesAndReportsTheSidecarsShare)
{
   const std::string src = dir.File("src.vmfd");
   // Two and a half pieces, so the last one is shorter than a mebibyte and must not be copied as a
   // full one.
   const uint64_t size = 2 * kMiB + kMiB / 2;
   WriteBytes(src, size, 's');
   uint32_t in = 0;
   uint32_t out = 0;
   // The source exists and is opened with 0x11, the flags of a read-only disk; the destination is
   // created at its full size with the writable 0x13.
   ASSERT_EQ(OBJLIB_SUCCESS, Sidecar_Open(nullptr, nullptr, src.c_str(), 0, 0x11, 1, nullptr, &in));
   const std::string dst = dir.File("dst.vmfd");
   ASSERT_EQ(OBJLIB_SUCCESS,
             Sidecar_Open(nullptr, nullptr, dst.c_str(), size, 0x13, 0, nullptr, &out));
   ProgressLog progress;
   EXPECT_EQ(RUVEDOD_SUCCESS, RuveDodSidecarCopy(in, out, size, Record, &progress, 2, 3));
   // Each of the three sidecars owns 512 units of the 1536. The second one starts at 512 and adds
   // its copied part times 512 over its size, rounded down: 1 MiB of 2.5 MiB gives 204, so 716; 2
   // MiB gives 409, so 921; the end gives exactly 1024.
   const std::vector<std::pair<uint64_t, uint64_t>> expected = {
      {512 + 1 * kMiB * 512 / size, 1536}, {512 + 2 * kMiB * 512 / size, 1536}, {1024, 1536}};
   EXPECT_EQ(expected, progress.calls);
   // An empty sidecar succeeds without calling the callback, so the count stays at three.
   EXPECT_EQ(RUVEDOD_SUCCESS, RuveDodSidecarCopy(in, out, 0, Record, &progress, 2, 3));
   EXPECT_EQ(3u, progress.calls.size());
   EXPECT_EQ(OBJLIB_SUCCESS, ObjLib_Close(&in));
   EXPECT_EQ(OBJLIB_SUCCESS, ObjLib_Close(&out));
   EXPECT_EQ(std::string(size, 's'), RuveDodTest::FileText(dst));

   /* A cancelling callback stops after its piece; the copy of one sidecar is deleted. */
   SidecarSet *set = Sidecar_CreateSet();
   ASSERT_EQ(OBJLIB_SUCCESS, Sidecar_Add(set, "k", src.c_str()));
   // infos[0] belongs to set, so the set has to outlive the copy made from it.
   SidecarInfo **infos = nullptr;
   uint32_t count = 0;
   ASSERT_EQ(OBJLIB_SUCCESS, Sidecar_List(set, &infos, &count));
   SidecarSet *dstSet = Sidecar_CreateSet();
   const std::string copy = dir.File("copy.vmfd");
   ProgressLog cancel;
   // The source has more than one piece left when the first callback returns false, so a single
   // recorded call shows that the copy really stopped there.
   cancel.allow = 1;
   EXPECT_EQ(RUVEDOD_CANCELLED,
             RuveDodSidecarOpenAndCopyInt(infos[0], nullptr, copy.c_str(), nullptr, 0, dstSet,
                                          Record, &cancel, 1, 1));
   EXPECT_EQ(1u, cancel.calls.size());
   EXPECT_FALSE(FileExists(copy));
   EXPECT_EQ(1u, GzaTest::LoggedLinesStartingWith(
                    "RUVEDOD-LIB_SIDECAR : RuveDodSidecarCopy: Sidecar clone operation "
                    "cancelled.\n")
                    .size());
   Mem_Free(infos);
   Sidecar_DestroySet(dstSet);
   Sidecar_DestroySet(set);
}

// Asks for a new 4096-byte sidecar on disks whose descriptor cannot take the entry. The request
// must be undone completely: no file is left, the set stays empty, obj keeps its 0, and the disk
// closes and opens again. The second disk does the same with explicit 4096-byte sector sizes.
TEST_F(SidecarTest, ADescriptorDiskCannotRecordANewSidecar)
{
   const HandDisk plain = Disk("plain");
   const HandDisk sized =
      Disk("sized", {{"logicalSectorSize", "4096"}, {"physicalSectorSize", "4096"}});
   for (const HandDisk *disk : {&plain, &sized}) {
      DiskHandle handle = Open(*disk);
      ASSERT_NE(nullptr, handle);
      const std::set<std::string> before = Listing(dir.Path());
      ASSERT_NE(nullptr, SetOf(handle));
      uint32_t obj = 0;
      EXPECT_EQ(RUVEDOD_INVAL,
                RuveDod_ErrorCode(RuveDodSidecarOpenInt(handle, "filterA", 4096, 0, &obj)));
      EXPECT_EQ(0u, obj);
      EXPECT_EQ(before, Listing(dir.Path())) << disk->path;
      EXPECT_FALSE(Sidecar_HasAny(SetOf(handle)));
      EXPECT_EQ(RUVEDOD_SUCCESS, RuveDod_Close(handle));
      // The handle was closed here, so TearDown must not see it. The reopened one registers
      // itself.
      handles.pop_back();
      EXPECT_NE(nullptr, Open(*disk)) << disk->path;
   }
}

// Runs the fourth argument, the open mode, against present and absent keys. Modes 0 and 3 refuse a
// key that is listed, mode 1 refuses one that is not, mode 2 opens a listed one but needs a
// writable disk for an absent one, and 4 is no mode at all.
TEST_F(SidecarTest, OpenIntRefusals)
{
   const HandDisk disk = Disk("disk");
   DiskHandle handle = Open(disk);
   ASSERT_NE(nullptr, handle);
   const std::string existing = dir.File("existing.vmfd");
   WriteBytes(existing, 10, 'e');
   ASSERT_EQ(OBJLIB_SUCCESS, Sidecar_Add(SetOf(handle), "present", existing.c_str()));
   uint32_t obj = 0;
   EXPECT_EQ(RUVEDOD_INVAL, RuveDodSidecarOpenInt(handle, "present", 0, 4, &obj));
   EXPECT_EQ(RUVEDOD_FILEEXISTS, RuveDodSidecarOpenInt(handle, "present", 0, 0, &obj));
   // Keys are matched without regard to case, so "PRESENT" finds "present".
   EXPECT_EQ(RUVEDOD_FILEEXISTS, RuveDodSidecarOpenInt(handle, "PRESENT", 0, 3, &obj));
   EXPECT_EQ(RUVEDOD_FILENOTFOUND, RuveDodSidecarOpenInt(handle, "absent", 0, 1, &obj));
   /* A listed sidecar opens at its own path, and a second open hands out the same handle. */
   ASSERT_EQ(RUVEDOD_SUCCESS, RuveDodSidecarOpenInt(handle, "present", 0, 1, &obj));
   uint32_t again = 0;
   ASSERT_EQ(RUVEDOD_SUCCESS, RuveDodSidecarOpenInt(handle, "present", 0, 2, &again));
   EXPECT_EQ(obj, again);
   // Closing checks the handle against the one held for the key. The refusal leaves the sidecar
   // open, so the right handle still closes it afterwards.
   uint32_t wrong = obj + 1;
   EXPECT_EQ(RUVEDOD_OBJLIB, RuveDod_ErrorCode(RuveDod_SidecarClose(handle, "present", &wrong)));
   EXPECT_EQ(RUVEDOD_SUCCESS, RuveDod_SidecarClose(handle, "present", &obj));
   EXPECT_EQ(RUVEDOD_SUCCESS, RuveDod_Close(handle));
   // The only handle so far was closed above; those opened below are left to TearDown.
   handles.clear();

   DiskHandle readOnly = Open(disk, kWrite | RUVEDOD_OPEN_RDONLY);
   ASSERT_NE(nullptr, readOnly);
   // The sidecar would have to be created, which a read-only disk refuses before any file is made.
   EXPECT_EQ(RUVEDOD_RDONLY, RuveDodSidecarOpenInt(readOnly, "absent", 0, 2, &obj));
   DiskHandle noIO = Open(disk, RUVEDOD_OPEN_NOIO);
   ASSERT_NE(nullptr, noIO);
   // A no-I/O handle has no set, so opening, closing and renaming each have to return NOIO before
   // they use it.
   EXPECT_EQ(nullptr, SetOf(noIO));
   EXPECT_EQ(RUVEDOD_NOIO, RuveDodSidecarOpenInt(noIO, "absent", 0, 2, &obj));
   EXPECT_EQ(RUVEDOD_NOIO, RuveDod_SidecarClose(noIO, "absent", &obj));
   EXPECT_EQ(RUVEDOD_NOIO, RuveDodSidecarRename(noIO, dir.File("x.tvdk").c_str(), nullptr,
                                                nullptr));
}

TEST_F(SidecarTest, AFailedCloneDeletesEveryCopyItMade)
{
   const HandDisk source = Disk("source");
   const HandDisk target = Disk("target");
   DiskHandle src = Open(source);
   DiskHandle dst = Open(target);
   ASSERT_NE(nullptr, src);
   ASSERT_NE(nullptr, dst);
   const std::string a = dir.File("source-a.vmfd");
   WriteBytes(a, 5120, 'a');
   ASSERT_EQ(OBJLIB_SUCCESS, Sidecar_Add(SetOf(src), "a", a.c_str()));
   // An entry can be added although its file does not exist. It makes the clone fail at "b" while
   // "a" can be copied.
   ASSERT_EQ(OBJLIB_SUCCESS, Sidecar_Add(SetOf(src), "b", dir.File("missing.vmfd").c_str()));
   const std::set<std::string> before = Listing(dir.Path());
   // Both kinds of copy must leave the directory and the target's set as they were.
   for (uint8_t independent : {0, 1}) {
      EXPECT_NE(RUVEDOD_SUCCESS, RuveDodSidecarClone(src, dst, nullptr, nullptr, independent));
      EXPECT_EQ(before, Listing(dir.Path())) << int(independent);
      EXPECT_FALSE(Sidecar_HasAny(SetOf(dst))) << int(independent);
   }
   EXPECT_TRUE(FileExists(a));

   /*
    * A clone leaves the disk-owned sidecars behind: its copy of "a" then meets the descriptor's
    * refusal of the entry (and is deleted), where a child's copy fails at the missing file.
    */
   uint8_t deleted = 0;
   ASSERT_EQ(OBJLIB_SUCCESS, Sidecar_Delete(SetOf(src), "b", &deleted));
   ASSERT_EQ(OBJLIB_SUCCESS,
             Sidecar_Add(SetOf(src), "fcdmdsidecarB", dir.File("missing.vmfd").c_str()));
   // The two codes show how far each got: INVAL means the missing file was not touched, OBJLIB
   // means the copy tried to open it.
   EXPECT_EQ(RUVEDOD_INVAL, RuveDod_ErrorCode(RuveDodSidecarClone(src, dst, nullptr, nullptr, 1)));
   EXPECT_EQ(RUVEDOD_OBJLIB, RuveDod_ErrorCode(RuveDodSidecarClone(src, dst, nullptr, nullptr, 0)));
   EXPECT_EQ(before, Listing(dir.Path()));
   ASSERT_EQ(OBJLIB_SUCCESS, Sidecar_Delete(SetOf(src), "fcdmdsidecarB", &deleted));

   /* Eleven names that all exist already: FILEEXISTS, and still nothing is left. */
   ASSERT_EQ(OBJLIB_SUCCESS, Sidecar_Add(SetOf(src), "b", a.c_str()));
   ASSERT_TRUE(Platform_SyscallReplace("getrandom", FixedGetrandom));
   // Under the fixed random source this is the name the clone will try for "b" on the target. The
   // listing is taken after the file is written, so it belongs to the expected state.
   const std::string taken = Take(RuveDodSidecarMakeFileNameRandom(target.path.c_str(), "b"));
   WriteBytes(taken, 1, 't');
   const std::set<std::string> withTaken = Listing(dir.Path());
   EXPECT_EQ(RUVEDOD_FILEEXISTS, RuveDodSidecarClone(src, dst, nullptr, nullptr, 0));
   EXPECT_EQ(withTaken, Listing(dir.Path()));
}

TEST_F(SidecarTest, RenameThatCannotRecordKeepsTheOldSidecars)
{
   const HandDisk disk = Disk("disk");
   DiskHandle handle = Open(disk);
   ASSERT_NE(nullptr, handle);
   // Without sidecars there is nothing to copy or record, so even a descriptor disk can be
   // renamed.
   EXPECT_EQ(RUVEDOD_SUCCESS, RuveDodSidecarRename(handle, dir.File("new.tvdk").c_str(),
                                                   nullptr, nullptr));
   const std::string old = dir.File("disk-old.vmfd");
   WriteBytes(old, 3072, 'o');
   ASSERT_EQ(OBJLIB_SUCCESS, Sidecar_Add(SetOf(handle), "f", old.c_str()));
   const std::set<std::string> before = Listing(dir.Path());
   ProgressLog progress;
   // The 3072 bytes are a single piece, hence one progress call: the copy is complete before
   // recording it is refused. It is then deleted, and the set must still lead to the old file.
   EXPECT_EQ(RUVEDOD_INVAL, RuveDod_ErrorCode(RuveDodSidecarRename(
                               handle, dir.File("new.tvdk").c_str(), Record, &progress)));
   EXPECT_EQ(before, Listing(dir.Path()));
   EXPECT_EQ(1u, progress.calls.size());
   char *path = nullptr;
   ASSERT_TRUE(Sidecar_Exists(SetOf(handle), "f", &path, nullptr));
   // Sidecar_Exists hands out a path that the caller has to free, which Take does.
   EXPECT_EQ(old, Take(path));
   EXPECT_EQ("<none>", RuveDodTest::DDBValue(disk.path, "sidecars"));
}

} // namespace
