/*
 * Deleting and renaming disks made by the library and by hand: which files go, the refusals
 * before anything is touched, a lock held by another process, failures at each file step,
 * and a process killed at each of its file-system calls.
 */
#include "ruvedod/ops/ruveDodDelete.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "platform/platformSyscall.h"
#include "ruvedod/base/ruveDodCreate.h"
#include "ruvedod/ops/ruveDodInfo.h"
#include "ruvedod/ops/ruveDodInt.h"
#include "ruvedod/base/ruveDodState.h"
#include "support/handDisk.h"
#include "tools/testsupport/log_recorder.h"
#include "tools/testsupport/scratch_dir.h"
#include "tools/testsupport/server_process.h"

namespace {

using RuveDodTest::FileExists;
using RuveDodTest::FileText;
using RuveDodTest::HandDisk;
using RuveDodTest::Listing;
using RuveDodTest::WriteHandDisk;

// The opens that read or write data take the disk lock with these flags; Contents() adds the
// read-only flag to them. Opens that only need the descriptor use RUVEDOD_OPEN_NOIO instead.
constexpr uint32_t kWrite = RUVEDOD_OPEN_LOCK | RUVEDOD_OPEN_NO_LOCK_RETRIES;
// Library-made disks have 2048 sectors, so on those only the first 32 are written and compared.
constexpr uint64_t kSectors = 32; /* the hand-made disks are this big */

// The data written to each test disk, the same bytes on every call, so a later read can be
// compared with a fresh copy.
std::vector<uint8_t> Pattern()
{
   std::vector<uint8_t> bytes(kSectors * 512);
   for (size_t i = 0; i < bytes.size(); i++) {
      // 7 * 512 is a multiple of 256, so i * 7 alone would give every sector the same bytes.
      // Adding i / 512 tells the sectors apart: byte 0 of sector 0 is 0, of sector 1 is 1 (3584 +
      // 1 cut to 8 bits), and of sector 31 is 31. A sector read from the wrong place therefore
      // shows up in a comparison.
      bytes[i] = static_cast<uint8_t>(i * 7 + i / 512);
   }
   return bytes;
}

/* The first kSectors sectors, or nothing when the disk does not open. */
std::vector<uint8_t> Contents(const std::string &path)
{
   DiskHandle handle = nullptr;
   // A failed open gives an empty vector, which can't equal the 16384 bytes of Pattern(). Callers
   // can thus compare the result directly, and "does not open" counts as "not whole".
   if (RuveDod_Open(path.c_str(), kWrite | RUVEDOD_OPEN_RDONLY, nullptr, &handle) !=
       RUVEDOD_SUCCESS) {
      return {};
   }
   std::vector<uint8_t> bytes(kSectors * 512);
   // A failed read also ends in an empty result, but goes on to the close, so the handle is
   // released on this path too.
   if (RuveDod_Read(handle, 0, kSectors, bytes.data(), nullptr, nullptr) != RUVEDOD_SUCCESS) {
      bytes.clear();
   }
   EXPECT_EQ(RUVEDOD_SUCCESS, RuveDod_Close(handle));
   return bytes;
}

// Matches a whole recorded line, so the caller has to pass the module prefix and the trailing
// newline as well.
bool Logged(const std::string &line)
{
   const std::vector<std::string> &lines = GzaTest::LoggedLines();
   return std::find(lines.begin(), lines.end(), line) != lines.end();
}

/*
 * Calls that change the disk's files (the lock files are the lock's own business); the n-th
 * of them kills the process, a child of the test.
 */
int gKillAt = 0;
// Counts up to gKillAt. With gKillAt at 0 nothing is killed, because the count is raised before
// the comparison and starts at 1.
int gCalls = 0;
// The path test comes first and short-circuits, so a call on a lock file does not even raise the
// count. A null path means the caller has no name to offer, and the call is counted. The signal
// comes before the real call is made: with gKillAt at 3, two calls have taken effect and the third
// has not. SIGKILL can't be caught, so no cleanup code runs in the process.
void Count(const char *path = nullptr)
{
   if ((path == nullptr || strstr(path, ".lck") == nullptr) && ++gCalls == gKillAt) {
      raise(SIGKILL);
   }
}
int KillLink(const char *a, const char *b)
{
   Count();
   return Platform_SyscallStandard<PlatformLinkFn>("link")(a, b);
}
// Only the source name decides whether a rename counts.
int KillRename(const char *a, const char *b)
{
   Count(a);
   return Platform_SyscallStandard<PlatformRenameFn>("rename")(a, b);
}
int KillUnlink(const char *a)
{
   Count(a);
   return Platform_SyscallStandard<PlatformUnlinkFn>("unlink")(a);
}
// A write has just a descriptor and no name to test, so each one counts.
ssize_t KillPwrite(int fd, const void *buf, size_t n, off_t at)
{
   Count();
   return Platform_SyscallStandard<PlatformPwriteFn>("pwrite")(fd, buf, n, at);
}
ssize_t KillPwritev(int fd, const struct iovec *iov, int n, off_t at)
{
   Count();
   return Platform_SyscallStandard<PlatformPwritevFn>("pwritev")(fd, iov, n, at);
}

/* Runs op in a child killed at its n-th file-changing call; false when op ran to its end. */
bool KilledAt(int n, const std::function<void()> &op)
{
   // The child gets its own copy of the counters and of the replaced calls, so the parent goes on
   // with the standard ones and needs no restore.
   const pid_t pid = fork();
   if (pid == 0) {
      gKillAt = n;
      gCalls = 0;
      Platform_SyscallReplace("link", KillLink);
      Platform_SyscallReplace("rename", KillRename);
      Platform_SyscallReplace("unlink", KillUnlink);
      Platform_SyscallReplace("pwrite", KillPwrite);
      Platform_SyscallReplace("pwritev", KillPwritev);
      op();
      // _exit ends the child without unwinding the stack or running exit handlers. The destructors
      // of the caller's objects, such as its scratch directory, and the rest of the test run
      // therefore stay with the parent.
      _exit(0);
   }
   int status = 0;
   EXPECT_EQ(pid, waitpid(pid, &status, 0));
   // Ending through _exit(0) gives false, which tells the caller that op made fewer than n counted
   // calls.
   return WIFSIGNALED(status);
}

// Writes a hand-made disk that needs nothing beyond a create type and extents; the other fields
// keep the defaults of HandDisk. No pattern is written to it.
HandDisk Typed(const std::string &path, const char *createType,
              std::vector<std::string> extents)
{
   HandDisk disk;
   disk.path = path;
   disk.createType = createType;
   disk.extents = std::move(extents);
   WriteHandDisk(disk);
   return disk;
}

// Each test runs between its own library init and exit, with log recording on and a scratch
// directory of its own.
class DeleteRenameTest : public ::testing::Test {
protected:
   void SetUp() override
   {
      ASSERT_EQ(RUVEDOD_SUCCESS, RuveDod_Init());
      GzaTest::StartLogRecording();
   }
   void TearDown() override
   {
      // A failed ASSERT leaves the test body before its own restore, so the replaced calls are put
      // back here as well. This comes first so that RuveDod_Exit runs on the standard calls.
      Platform_SyscallRestoreAll();
      GzaTest::StopLogRecording();
      RuveDod_Exit();
   }
   /* A disk of the create type made by the library in dir, holding Pattern(). */
   static std::string Made(const std::string &dir, uint32_t type)
   {
      std::string path = dir + "/disk.tvdk";
      RuveDodCreateParam param = {};
      param.createType = type;
      param.adapterType = RUVEDOD_ADAPTER_LSILOGIC;
      param.fileName = path.data();
      // The split types get 2048 sectors in extents of at most 1024, which makes two extents, the
      // -f001/-f002 or -s001/-s002 files that the rename test expects. The default arm serves the
      // sparse single, sparse split and stream types alike.
      switch (type) {
      case RUVEDOD_CREATE_FLAT_SINGLE:
         param.u.flat.capacity = 2048;
         param.u.flat.allocateType = RUVEDOD_ALLOC_ON_DEMAND;
         break;
      case RUVEDOD_CREATE_FLAT_SPLIT:
         param.u.splitFlat.capacity = 2048;
         param.u.splitFlat.maxExtentSize = 1024;
         break;
      default:
         param.u.sparse.capacity = 2048;
         param.u.sparse.grainSize = 128;
         param.u.sparse.maxExtentSize = 1024;
         break;
      }
      EXPECT_EQ(RUVEDOD_SUCCESS, RuveDod_Create(&param, nullptr, nullptr)) << type;
      DiskHandle handle = nullptr;
      EXPECT_EQ(RUVEDOD_SUCCESS, RuveDod_Open(path.c_str(), kWrite, nullptr, &handle));
      const std::vector<uint8_t> data = Pattern();
      EXPECT_EQ(RUVEDOD_SUCCESS,
                RuveDod_Write(handle, 0, kSectors, data.data(), nullptr, nullptr));
      EXPECT_EQ(RUVEDOD_SUCCESS, RuveDod_Close(handle));
      return path;
   }
   /* A split flat disk by hand: a descriptor and two extents, with a tracking file. */
   static std::string Split(const std::string &dir, std::vector<std::pair<std::string,
                                                                          std::string>> ddb = {})
   {
      // The tests that fail or kill single steps use this layout because it has four files to
      // handle: tracking file, two extents and descriptor. Entries in ddb go into the descriptor,
      // for instance {"deletable", "false"}.
      HandDisk disk;
      disk.path = dir + "/disk.tvdk";
      disk.createType = "flatSplit";
      disk.extents = {"disk-f001.tvdk", "disk-f002.tvdk"};
      disk.changeTrack = "disk-ctk.tvdk";
      disk.ddb = std::move(ddb);
      WriteHandDisk(disk);
      DiskHandle handle = nullptr;
      EXPECT_EQ(RUVEDOD_SUCCESS, RuveDod_Open(disk.path.c_str(), kWrite, nullptr, &handle));
      const std::vector<uint8_t> data = Pattern();
      EXPECT_EQ(RUVEDOD_SUCCESS,
                RuveDod_Write(handle, 0, kSectors, data.data(), nullptr, nullptr));
      EXPECT_EQ(RUVEDOD_SUCCESS, RuveDod_Close(handle));
      // Later listings count the tracking file among the disk's files, so a disk without one would
      // weaken those tests unnoticed.
      EXPECT_TRUE(FileExists(dir + "/disk-ctk.tvdk"));
      return disk.path;
   }

   GzaTest::ScratchDir mDir{"ruvedod-delete"};
};

TEST_F(DeleteRenameTest, ADeleteRemovesExactlyTheFilesOfItsType)
{
   const uint32_t types[] = {RUVEDOD_CREATE_SPARSE_SINGLE, RUVEDOD_CREATE_FLAT_SINGLE,
                             RUVEDOD_CREATE_SPARSE_SPLIT, RUVEDOD_CREATE_FLAT_SPLIT,
                             RUVEDOD_CREATE_STREAM_PACKED};
   for (const uint32_t type : types) {
      SCOPED_TRACE(type);
      const std::string dir = mDir.File(std::to_string(type));
      ASSERT_EQ(0, mkdir(dir.c_str(), 0755));
      // A bystander disk in the same directory: its files are in the listing taken next, so a
      // delete that takes too much fails the comparison just as one that takes too little.
      Typed(dir + "/other.tvdk", "flatSingle", {"other-flat.tvdk"});
      const std::set<std::string> before = Listing(dir);
      const std::string path = Made(dir, type);
      // Makes sure that Made() really added files; otherwise the equality after the delete would
      // hold for nothing.
      EXPECT_LT(before.size(), Listing(dir).size());
      ASSERT_EQ(RUVEDOD_SUCCESS, RuveDod_Unlink(path.c_str(), nullptr));
      EXPECT_EQ(before, Listing(dir));
   }
   /* An ordinary delete has nothing to warn about. */
   EXPECT_EQ(GzaTest::LoggedLinesStartingWith("RUVEDOD-LIB   : RuveDodUnlinkInt: Failed"),
             std::vector<std::string>{});
   // A descriptor that is already missing counts as deleted.
   EXPECT_EQ(RUVEDOD_SUCCESS, RuveDodUnlinkDescriptor(mDir.File("missing.tvdk").c_str()));
}

TEST_F(DeleteRenameTest, ARawDiskTakesItsPartitionDescriptorAlong)
{
   /* Over a loop device when one can be attached (as root), else over a plain image. */
   const std::string image = mDir.File("image.bin");
   FILE *made = fopen(image.c_str(), "w");
   ASSERT_NE(nullptr, made);
   fclose(made);
   // 1 << 20 bytes are 2048 sectors of 512, the size given to the device extent line further down.
   ASSERT_EQ(0, truncate(image.c_str(), 1 << 20));
   std::string device = image;
   const std::string out = mDir.File("device");
   if (std::system(("losetup -f --show '" + image + "' > '" + out + "' 2>/dev/null").c_str()) ==
       0) {
      device = FileText(out);
      // Cuts the newline that losetup prints, since the name goes into a descriptor line and a
      // shell command. "/dev/loop0\n" has its last other character at index 9, so everything from
      // index 10 is erased.
      device.erase(device.find_last_not_of("\n") + 1);
      unlink(out.c_str());
   }
   // Detaches in a destructor so that a failed ASSERT does not leave the loop device attached. As
   // a local of the test it also goes before mDir, which owns the image behind the device.
   struct Detach {
      std::string device;
      bool loop;
      ~Detach()
      {
         if (loop) {
            EXPECT_EQ(0, std::system(("losetup -d " + device).c_str()));
         }
      }
   } detach{device, device != image};
   const std::string dir = mDir.File("raw");
   ASSERT_EQ(0, mkdir(dir.c_str(), 0755));
   const HandDisk disk = Typed(dir + "/disk.tvdk", "devicePartitions", {"disk-pt.tvdk"});
   std::string text = FileText(disk.path);
   // Replaces the two characters "RW" of the only extent line, giving "RDONLY 16 FLAT".
   text.replace(text.find("RW 16 FLAT"), 2, "RDONLY");
   // The position is searched for again after the replacement above, which made the text four
   // characters longer. Adding 1 steps past the newline, so the device becomes a second extent
   // line right after the partition descriptor's.
   text.insert(text.find("\n", text.find("disk-pt.tvdk")) + 1,
               "RW 2048 FLAT \"" + device + "\" 0\n");
   {
      FILE *f = fopen(disk.path.c_str(), "w");
      ASSERT_NE(nullptr, f);
      fputs(text.c_str(), f);
      fclose(f);
   }
   /* The plan on its own: a rename proper opens for I/O, which checks the partitions. */
   DiskHandle handle = nullptr;
   ASSERT_EQ(RUVEDOD_SUCCESS, RuveDod_Open(disk.path.c_str(), RUVEDOD_OPEN_NOIO, nullptr, &handle));
   uint32_t count = 0;
   char **from = nullptr;
   char **to = nullptr;
   // The plan comes back as two parallel arrays of count names, which stay valid after the handle
   // is closed and are given back with RuveDodRenamePlanFree.
   ASSERT_EQ(RUVEDOD_SUCCESS, RuveDodRenamePrepare(handle, disk.path.c_str(),
                                                   (dir + "/new.tvdk").c_str(), nullptr, &count,
                                                   &from, &to));
   EXPECT_EQ(RUVEDOD_SUCCESS, RuveDod_Close(handle));
   // Two entries for two extents and a descriptor: the partition descriptor and, last, the disk's
   // own descriptor. The device has no entry, because it keeps its name.
   ASSERT_EQ(2u, count);
   EXPECT_STREQ((dir + "/disk-pt.tvdk").c_str(), from[0]);
   EXPECT_STREQ((dir + "/new-pt.tvdk").c_str(), to[0]);
   EXPECT_STREQ((dir + "/new.tvdk").c_str(), to[1]);
   RuveDodRenamePlanFree(count, from, to);
   const std::string renamed = FileText(disk.path);
   // Preparing already rewrites the descriptor under the old name, and the access and size of the
   // extent line have to survive the change of file name.
   EXPECT_NE(std::string::npos, renamed.find("RDONLY 16 FLAT \"new-pt.tvdk\" 0")) << renamed;
   EXPECT_NE(std::string::npos, renamed.find("RW 2048 FLAT \"" + device + "\" 0"));
   EXPECT_EQ(text, FileText(dir + "/new.tvdk")) << "the new name still holds the old bytes";
   /* The delete of the disk under its old name leaves only the plan's second names. */
   ASSERT_EQ(RUVEDOD_SUCCESS, RuveDod_Unlink(disk.path.c_str(), nullptr));
   EXPECT_EQ((std::set<std::string>{"new.tvdk", "new-pt.tvdk"}), Listing(dir));
   EXPECT_TRUE(FileExists(device)) << "the device stays";
}

TEST_F(DeleteRenameTest, ADiskMarkedNotDeletableKeepsEveryFile)
{
   const std::string path = Split(mDir.Path(), {{"deletable", "false"}});
   const std::set<std::string> before = Listing(mDir.Path());
   // The text is kept besides the listing because a rewritten descriptor would leave the set of
   // file names unchanged.
   const std::string text = FileText(path);
   EXPECT_EQ(RUVEDOD_MARKEDASNODELETE, RuveDod_Unlink(path.c_str(), nullptr));
   EXPECT_EQ(before, Listing(mDir.Path()));
   EXPECT_EQ(text, FileText(path)) << "the tracking file is still named";
}

TEST_F(DeleteRenameTest, AVanishedExtentDoesNotStopTheDelete)
{
   const std::string path = Split(mDir.Path());
   const std::string second = mDir.File("disk-f002.tvdk");
   /* Gone after the open: the delete meets FILENOTFOUND and goes on. */
   static std::string sVanishing;
   // The replacement must be a plain function pointer, so the lambda can't capture and takes the
   // name from a static.
   sVanishing = second;
   Platform_SyscallReplace("unlink", +[](const char *name) {
      if (sVanishing == name) {
         // The file is really removed and then reported as missing, so the directory can still end
         // up empty. errno is set after the real call, which may change it.
         Platform_SyscallStandard<PlatformUnlinkFn>("unlink")(name);
         errno = ENOENT;
         return -1;
      }
      return Platform_SyscallStandard<PlatformUnlinkFn>("unlink")(name);
   });
   EXPECT_EQ(RUVEDOD_SUCCESS, RuveDod_Unlink(path.c_str(), nullptr));
   Platform_SyscallRestoreAll();
   EXPECT_TRUE(Listing(mDir.Path()).empty());
}

TEST_F(DeleteRenameTest, ADiskHeldByAnotherProcessKeepsItsTrackingAndDescriptor)
{
   const std::string path = Split(mDir.Path());
   const std::string ctk = mDir.File("disk-ctk.tvdk");
   // The lock has to belong to a different process, so a child opens the disk and keeps the handle
   // open until Stop().
   GzaTest::HoldingChild holder([&] {
      DiskHandle handle = nullptr;
      return RuveDod_Open(path.c_str(), kWrite, nullptr, &handle) == RUVEDOD_SUCCESS;
   });
   ASSERT_TRUE(holder.Holding());
   // Both texts are read while the holder has the disk open, so changes made by its open are not
   // blamed on the delete.
   const std::string text = FileText(path);
   const std::string tracking = FileText(ctk); /* as the holder keeps it */
   const RuveDodError err = RuveDod_Unlink(path.c_str(), nullptr);
   EXPECT_EQ(RUVEDOD_FILEIO, RuveDod_ErrorCode(err));
   EXPECT_EQ(RuveDod_MakeErrorFromFileIO(4), err);
   EXPECT_EQ(text, FileText(path));
   EXPECT_EQ(tracking, FileText(ctk));
   // The holder has to let go first, since Contents() opens with the lock flag too.
   holder.Stop();
   EXPECT_EQ(Pattern(), Contents(path)) << "the disk still opens";
}

TEST_F(DeleteRenameTest, RefusalsComeBeforeAnythingIsTouched)
{
   const std::string path = Split(mDir.Path());
   const std::set<std::string> before = Listing(mDir.Path());
   const std::string text = FileText(path);

   Platform_SyscallLogStart();
   EXPECT_EQ(RUVEDOD_FILEEXISTS, RuveDod_Rename(path.c_str(), path.c_str(), nullptr));
   Platform_SyscallLogStop();
   for (const std::string &call : Platform_SyscallLog()) {
      // rfind with position 0 returns 0 only when the line starts with "open ", so this demands
      // that renaming a disk to its own name opens no file at all.
      EXPECT_NE(0u, call.rfind("open ", 0)) << call;
   }
   EXPECT_TRUE(Logged("RUVEDOD-LIB   : RuveDodRenameInt(): The destination disk " + path +
                      " already exists.\n"));

   if (FileExists("/dev/shm")) {
      // On Linux /dev/shm is normally a tmpfs and so a different file system from the scratch
      // directory. The process id keeps parallel runs from using the same name.
      const std::string across = "/dev/shm/gza-rename-" + std::to_string(getpid()) + ".tvdk";
      EXPECT_EQ(RUVEDOD_X_FS, RuveDod_Rename(path.c_str(), across.c_str(), nullptr));
      EXPECT_FALSE(FileExists(across));
   }

   /* A child opened with its parent is a chain of two links. */
   HandDisk child;
   child.path = mDir.File("child.tvdk");
   child.createType = "flatSplit";
   DiskHandle parent = nullptr;
   RuveDodInfo *info = nullptr;
   ASSERT_EQ(RUVEDOD_SUCCESS,
             RuveDod_OpenWithInfo(path.c_str(), RUVEDOD_OPEN_NOIO, nullptr, &parent, &info));
   // The child must carry the parent's real content ID for the two to form a chain, so it is read
   // through the library and not made up.
   child.parentCID = info->contentID;
   RuveDod_FreeInfo(info);
   EXPECT_EQ(RUVEDOD_SUCCESS, RuveDod_Close(parent));
   child.parentHint = "disk.tvdk";
   child.extents = {"child-f001.tvdk", "child-f002.tvdk"};
   WriteHandDisk(child);
   EXPECT_EQ(RUVEDOD_INVAL,
             RuveDod_Rename(child.path.c_str(), mDir.File("moved.tvdk").c_str(), nullptr));

   HandDisk custom;
   custom.path = mDir.File("custom.tvdk");
   custom.extents = {"custom.flat"};
   WriteHandDisk(custom);
   HandDisk plugin = custom;
   plugin.path = mDir.File("plugin.tvdk");
   plugin.createType = "transportPlugin";
   WriteHandDisk(plugin);
   // Taken after all the hand-made disks are written, so the comparison below covers the two
   // refusals that follow.
   const std::set<std::string> all = Listing(mDir.Path());
   EXPECT_EQ(RUVEDOD_INVAL,
             RuveDod_Rename(custom.path.c_str(), mDir.File("c2.tvdk").c_str(), nullptr));
   EXPECT_EQ(RUVEDOD_NOTSUPPORTED,
             RuveDod_Rename(plugin.path.c_str(), mDir.File("p2.tvdk").c_str(), nullptr));
   EXPECT_EQ(all, Listing(mDir.Path()));
   EXPECT_EQ(text, FileText(path));
   EXPECT_EQ(RUVEDOD_INVAL, RuveDod_Rename(nullptr, path.c_str(), nullptr));
}

TEST_F(DeleteRenameTest, OnlyTypesWithAPlanAreRenamed)
{
   // Walks the whole range of type numbers, so a change to any of them shows up here. The custom
   // type is tested first and keeps its own error code; type 18, for example, falls to "none" and
   // expects NOTSUPPORTED.
   for (uint32_t type = 0; type <= RUVEDOD_CREATE_UNKNOWN; type++) {
      const bool none = type == 0 || type == 18 || type == 20 || type == 21 || type == 23 ||
                        type == 24 || type == 25 || type >= 28;
      const RuveDodError expected = type == RUVEDOD_CREATE_CUSTOM ? RUVEDOD_INVAL
                                    : none                        ? RUVEDOD_NOTSUPPORTED
                                                                  : RUVEDOD_SUCCESS;
      EXPECT_EQ(expected, RuveDodRenameTypeCheck(type)) << type;
   }
}

TEST_F(DeleteRenameTest, ARenameMovesEveryFileOfItsType)
{
   // The complete listing expected after the rename: an old name left behind fails the test as
   // much as a missing new one.
   const struct {
      uint32_t type;
      std::set<std::string> after;
   } cases[] = {
      {RUVEDOD_CREATE_SPARSE_SINGLE, {"new.tvdk"}},
      {RUVEDOD_CREATE_FLAT_SINGLE, {"new.tvdk", "new-flat.tvdk"}},
      {RUVEDOD_CREATE_SPARSE_SPLIT, {"new.tvdk", "new-s001.tvdk", "new-s002.tvdk"}},
      {RUVEDOD_CREATE_FLAT_SPLIT, {"new.tvdk", "new-f001.tvdk", "new-f002.tvdk"}},
   };
   for (const auto &c : cases) {
      SCOPED_TRACE(c.type);
      const std::string dir = mDir.File(std::to_string(c.type));
      ASSERT_EQ(0, mkdir(dir.c_str(), 0755));
      const std::string path = Made(dir, c.type);
      const std::string target = dir + "/new.tvdk";
      Platform_SyscallLogStart();
      ASSERT_EQ(RUVEDOD_SUCCESS, RuveDod_Rename(path.c_str(), target.c_str(), nullptr));
      Platform_SyscallLogStop();
      EXPECT_EQ(c.after, Listing(dir));
      EXPECT_EQ(Pattern(), Contents(target));
      const std::string text = FileText(target);
      // The opening quote limits the search to quoted names that begin with "disk", as the old
      // file names in the extent lines do.
      EXPECT_EQ(std::string::npos, text.find("\"disk")) << "no reference to an old name";
      // In this type the descriptor sits inside the data file, so the rename has to write the new
      // name into the file itself.
      if (c.type == RUVEDOD_CREATE_SPARSE_SINGLE) {
         EXPECT_NE(std::string::npos, text.find("SPARSE \"new.tvdk\""));
         /* The embedded name is the new one before the old name goes. */
         const std::vector<std::string> log = Platform_SyscallLog();
         const auto gone = std::find(log.begin(), log.end(), "unlink " + path);
         ASSERT_NE(log.end(), gone);
         // The search stops at the unlink and returns gone when it finds nothing, so a different
         // result proves a write before the old name was removed. The prefix matches pwritev as
         // well.
         EXPECT_NE(gone, std::find_if(log.begin(), gone, [](const std::string &call) {
                      return call.rfind("pwrite", 0) == 0;
                   }));
      }
   }
}

TEST_F(DeleteRenameTest, AFailedRenameLeavesTheDiskAsItWas)
{
   /* The disk's files: tracking file, two extents, descriptor; each step fails in turn. */
   const struct {
      const char *call;
      int failAt;
   } cases[] = {{"link", 1}, {"link", 2}, {"link", 3}, {"link", 4}, {"rename", 1}};
   for (const auto &c : cases) {
      SCOPED_TRACE(std::string(c.call) + " " + std::to_string(c.failAt));
      // A fresh directory and disk for each case, so that what one failure leaves behind can't
      // influence the next.
      GzaTest::ScratchDir dir("ruvedod-rename");
      const std::string path = Split(dir.Path());
      const std::set<std::string> before = Listing(dir.Path());
      const std::string text = FileText(path);
      static int sLeft;
      // Counts down to the one call that fails. With failAt 3 the calls see 2, 1 and 0: the third
      // fails, and later ones go below zero and pass, so the undo steps are not disturbed.
      sLeft = c.failAt;
      if (strcmp(c.call, "link") == 0) {
         Platform_SyscallReplace("link", +[](const char *a, const char *b) {
            if (--sLeft == 0) {
               errno = EIO;
               return -1;
            }
            return Platform_SyscallStandard<PlatformLinkFn>("link")(a, b);
         });
      } else {
         Platform_SyscallReplace("rename", +[](const char *a, const char *b) {
            /* The descriptor's own atomic rewrites go through; the switch fails. */
            if (strstr(a, "disk.tvdk") != nullptr && strstr(b, "new.tvdk") != nullptr &&
                --sLeft == 0) {
               errno = EIO;
               return -1;
            }
            return Platform_SyscallStandard<PlatformRenameFn>("rename")(a, b);
         });
      }
      EXPECT_NE(RUVEDOD_SUCCESS,
                RuveDod_Rename(path.c_str(), dir.File("new.tvdk").c_str(), nullptr));
      Platform_SyscallRestoreAll();
      // Equal listings show that the second names made before the failure were taken away again.
      EXPECT_EQ(before, Listing(dir.Path()));
      EXPECT_EQ(text, FileText(path));
      EXPECT_EQ(Pattern(), Contents(path));
   }
}

// Stands in for link on a file system without hard links, where the call fails with EPERM.
int NoHardLinks(const char *, const char *)
{
   errno = EPERM;
   return -1;
}

TEST_F(DeleteRenameTest, WithoutHardLinksTheFilesMoveByRename)
{
   /* The renames: tracking file, two extents, descriptor; 0 fails none of them. */
   for (const int failAt : {0, 3}) {
      SCOPED_TRACE(failAt);
      GzaTest::ScratchDir dir("ruvedod-nolinks");
      const std::string path = Split(dir.Path());
      const std::set<std::string> before = Listing(dir.Path());
      const std::string text = FileText(path);
      static int sLeft;
      sLeft = failAt;
      Platform_SyscallReplace("link", NoHardLinks);
      Platform_SyscallReplace("rename", +[](const char *a, const char *b) {
         // Only renames towards a new name are counted; moving files back to their old names
         // passes through, as do rewrites of the descriptor under its old name.
         if (strstr(b, "/new") != nullptr && --sLeft == 0) {
            errno = EIO;
            return -1;
         }
         return Platform_SyscallStandard<PlatformRenameFn>("rename")(a, b);
      });
      const RuveDodError err =
         RuveDod_Rename(path.c_str(), dir.File("new.tvdk").c_str(), nullptr);
      Platform_SyscallRestoreAll();
      if (failAt == 0) {
         EXPECT_EQ(RUVEDOD_SUCCESS, err);
         EXPECT_EQ((std::set<std::string>{"new.tvdk", "new-f001.tvdk", "new-f002.tvdk",
                                          "new-ctk.tvdk"}),
                   Listing(dir.Path()));
         EXPECT_EQ(Pattern(), Contents(dir.File("new.tvdk")));
      } else {
         EXPECT_NE(RUVEDOD_SUCCESS, err);
         EXPECT_EQ(before, Listing(dir.Path()));
         EXPECT_EQ(text, FileText(path));
         EXPECT_EQ(Pattern(), Contents(path));
      }
   }
   /* A file that holds its own descriptor is left as it is. */
   const std::string dir = mDir.File("single");
   ASSERT_EQ(0, mkdir(dir.c_str(), 0755));
   const std::string single = Made(dir, RUVEDOD_CREATE_SPARSE_SINGLE);
   const std::string bytes = FileText(single);
   Platform_SyscallReplace("link", NoHardLinks);
   EXPECT_NE(RUVEDOD_SUCCESS, RuveDod_Rename(single.c_str(), (dir + "/new.tvdk").c_str(), nullptr));
   Platform_SyscallRestoreAll();
   EXPECT_EQ((std::set<std::string>{"disk.tvdk"}), Listing(dir));
   // The whole file is compared, so a changed embedded descriptor would be noticed as well as
   // changed data.
   EXPECT_EQ(bytes, FileText(single));
}

TEST_F(DeleteRenameTest, AKilledRenameOrDeleteLeavesOneWholeDisk)
{
   /* A run killed at its n-th file-changing call, for every n until one runs through. */
   for (const bool rename : {true, false}) {
      int n = 1;
      // There is no upper bound on n: the loop ends with the first run that makes fewer than n
      // counted calls. Each round builds a new disk, because the previous one was left half way.
      for (;; n++) {
         SCOPED_TRACE((rename ? "rename killed at " : "delete killed at ") + std::to_string(n));
         GzaTest::ScratchDir dir("ruvedod-killed");
         const std::string path = Split(dir.Path());
         const std::string target = dir.File("new.tvdk");
         const bool killed = KilledAt(n, [&] {
            if (rename) {
               (void)RuveDod_Rename(path.c_str(), target.c_str(), nullptr);
            } else {
               (void)RuveDod_Unlink(path.c_str(), nullptr);
            }
         });
         // Both names are opened in the parent after the child has died, so the disk must open in
         // spite of whatever the child left behind.
         const std::vector<uint8_t> old = Contents(path);
         const std::vector<uint8_t> moved = Contents(target);
         const auto whole = [](const std::vector<uint8_t> &bytes) { return bytes == Pattern(); };
         if (rename) {
            // Either name will do, because the kill may come before or after the switch; what may
            // not happen is that neither opens with the full data.
            EXPECT_TRUE(whole(old) || whole(moved));
         } else {
            // Once the descriptor is gone, leftover extents are accepted. While it exists, the
            // disk must still read back whole.
            EXPECT_TRUE(whole(old) || !FileExists(path)) << "the disk opens, or it is gone";
         }
         // Only the run that was not killed has to show the finished result, with no old or
         // temporary file in the listing.
         if (!killed) {
            if (rename) {
               EXPECT_TRUE(whole(moved));
               EXPECT_EQ((std::set<std::string>{"new.tvdk", "new-f001.tvdk", "new-f002.tvdk",
                                                "new-ctk.tvdk"}),
                         Listing(dir.Path()));
               EXPECT_NE(std::string::npos,
                         FileText(target).find("changeTrackPath=\"new-ctk.tvdk\""));
            } else {
               EXPECT_TRUE(Listing(dir.Path()).empty());
            }
            break;
         }
      }
      // n is now one more than the number of counted calls, so this asks for at least four. If the
      // replaced calls were never reached, the loop would end at n = 1 and the checks above would
      // prove nothing about kills.
      EXPECT_GT(n, 4) << "every step was reached";
   }
}

} // namespace
