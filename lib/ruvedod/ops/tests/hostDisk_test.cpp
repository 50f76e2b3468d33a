/*
 * Host physical disks over image files: a fixture /dev/block entry names an image, and the
 * block-device controls are answered through the system-call table's ioctl entry.
 */
#include "ruvedod/formats/hostdisk/hostDisk.h"

#include <linux/fs.h>
#include <linux/hdreg.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "aiomgr/init/aioMgrInit.h"
#include "base/utilMem.h"
#include "misc/win32/w32util.h"
#include "objlib/objLib.h"
#include "objlib/objLibRegistry.h"
#include "platform/platformSyscall.h"
#include "tools/testsupport/log_recorder.h"
#include "tools/testsupport/scratch_dir.h"

namespace {

/* What the fake block device answers. */
struct FakeDevice {
   bool geometry = false;        /* HDIO_GETGEO answers */
   struct hd_geometry geo = {};
   bool identify = false;        /* HDIO_GET_IDENTITY answers */
   // The identify answer is a block of 256 16-bit words, copied out whole, so the caller's buffer
   // must hold 512 bytes.
   uint16_t words[256] = {};
};
// FakeIoctl() is installed as a plain function and can carry no state of its own, so its answers
// live in this global. SetUp() resets it, which keeps one test's device from reaching the next.
FakeDevice gDevice;

// The length is answered whatever gDevice holds, while geometry and identify need their switch.
// Any other request, sector size queries included, fails with ENOTTY as on a device that doesn't
// know the control.
int FakeIoctl(int fd, unsigned long request, void *arg)
{
   if (request == BLKGETSIZE64) {
      struct stat st = {};
      // The size comes from the open descriptor, so it is that of the image behind the /dev/block
      // link, and a test changes the disk's size by changing the image.
      if (fstat(fd, &st) != 0) {
         return -1;
      }
      *static_cast<uint64_t *>(arg) = static_cast<uint64_t>(st.st_size);
      return 0;
   }
   if (request == HDIO_GETGEO && gDevice.geometry) {
      memcpy(arg, &gDevice.geo, sizeof gDevice.geo);
      return 0;
   }
   if (request == HDIO_GET_IDENTITY && gDevice.identify) {
      memcpy(arg, gDevice.words, sizeof gDevice.words);
      return 0;
   }
   errno = ENOTTY;
   return -1;
}

// The drive number packs major and minor as major * 1048576 + minor, so 7:3 becomes 7340032 + 3 =
// 7340035, the number the path test spells out.
constexpr uint32_t kDrive = W32Util_DiskNumber(7, 3);

class HostDiskTest : public ::testing::Test {
protected:
   void SetUp() override
   {
      AIOMgr_Init();
      ObjLib_Init();
      gDevice = FakeDevice();
      // The replacement must be in place before a test asks for facts, as a regular image file
      // would not answer the block-device controls itself.
      ASSERT_TRUE(Platform_SyscallReplace("ioctl", FakeIoctl));
      ASSERT_EQ(0, mkdir(mDir.File("block").c_str(), 0755));
      ASSERT_EQ(0, mkdir(mDir.File("by-id").c_str(), 0755));
      mImage = mDir.File("disk.img");
      // 2097152 sectors of 512 bytes make a sparse image of 1 GiB, or 1073741824 bytes, the
      // capacity the tests expect.
      ASSERT_EQ(0, truncate(Create(mImage).c_str(), 2097152ull * 512));
      // The entry is named major:minor, the form into which a drive number is turned back for the
      // lookup.
      ASSERT_EQ(0, symlink(mImage.c_str(), mDir.File("block/7:3").c_str()));
      HostDisk_SetRootsForTest(mDir.File("block").c_str(), mDir.File("by-id").c_str());
   }
   void TearDown() override
   {
      // Null puts the system's own directories back. Both pairs of roots are reset here because
      // they outlive the fixture, whichever of them a test has changed.
      HostDisk_SetRootsForTest(nullptr, nullptr);
      HostDisk_SetDeviceRootsForTest(nullptr, nullptr);
      Platform_SyscallRestoreAll();
      ObjLib_Exit();
      AIOMgr_Exit();
   }
   // Returning the path lets a caller create a file and use its name in one expression. The check
   // is an EXPECT because a fatal assertion can't be used in a function that returns a value.
   static std::string Create(const std::string &path)
   {
      FILE *f = fopen(path.c_str(), "w");
      EXPECT_NE(nullptr, f);
      if (f != nullptr) {
         fclose(f);
      }
      return path;
   }
   std::string Drive() const { return "//./PhysicalDrive" + std::to_string(kDrive); }

   GzaTest::ScratchDir mDir{"ruvedod-hostdisk"};
   std::string mImage;
};

TEST(HostDiskPathTest, DrivePathsAndNumbers)
{
   struct Case {
      const char *path;
      bool drive;
      uint32_t number;
   };
   // The two functions judge a path separately. The number is read from the trailing digits even
   // when the path is no drive, as with "PhysicalDrive3", and is 0 when there are none, as with
   // "//./PhysicalDrive". A number therefore doesn't tell whether the path names a drive. The
   // prefix matches in either case, with either kind of slash and with an optional Global part.
   const Case cases[] = {
      {"\\\\.\\physicaldrive3", true, 3},
      {"//./Global/PhysicalDrive3", true, 3},
      {"\\\\.\\GLOBAL\\PHYSICALDRIVE12", true, 12},
      {"//./PhysicalDrive7340035", true, 7340035},
      {"/dev/sdb", false, 0},
      {"/dev/block/8:16", false, 16},
      {"//./PhysicalDrive", true, 0},
      {"PhysicalDrive3", false, 3},
      {"", false, 0},
   };
   for (const Case &c : cases) {
      EXPECT_EQ(c.drive, HostDisk_IsPhysicalDrivePath(c.path)) << c.path;
      EXPECT_EQ(c.number, HostDisk_DriveNumber(c.path)) << c.path;
   }
   EXPECT_FALSE(HostDisk_IsPhysicalDrivePath(nullptr));
   /* Whatever this machine's /dev/block and sysfs hold: no uevent names another node. */
   HostDisk_SetDeviceRootsForTest(nullptr, "/nonexistent-sysfs");
   // The returned string belongs to the caller, who releases it with Mem_Free().
   char *device = HostDisk_DeviceFilePath("\\\\.\\PhysicalDrive7340035");
   EXPECT_STREQ("/dev/block/7:3", device);
   Mem_Free(device);
   HostDisk_SetDeviceRootsForTest(nullptr, nullptr);
   EXPECT_EQ(nullptr, HostDisk_DeviceFilePath("/dev/sdb"));
}

TEST_F(HostDiskTest, FactsOfADeviceWithoutGeometry)
{
   GzaTest::StartLogRecording();
   HostDiskFacts facts = {};
   ASSERT_EQ(OBJLIB_SUCCESS, HostDisk_GetFacts(Drive().c_str(), &facts));
   GzaTest::StopLogRecording();
   EXPECT_EQ(1073741824u, facts.capacityBytes);
   // The fake device refuses sector size queries, so both sizes show the fallback of 512.
   EXPECT_EQ(512u, facts.logicalSectorSize);
   EXPECT_EQ(512u, facts.physicalSectorSize);
   EXPECT_EQ(0, facts.ide);
   // Without a geometry the disk is laid out with 255 heads and 63 sectors. One cylinder is then
   // 255 * 63 * 512 = 8225280 bytes, and 1073741824 / 8225280 rounds down to 130, the number in
   // the log line below.
   const uint32_t cylinders = 1073741824u / (255 * 63 * 512);
   EXPECT_EQ(cylinders, facts.physical.cylinders);
   EXPECT_EQ(255u, facts.physical.heads);
   EXPECT_EQ(63u, facts.physical.sectorsPerTrack);
   EXPECT_EQ(cylinders, facts.bios.cylinders);
   EXPECT_EQ(std::vector<std::string>({"HOSTDISK-WIN32: Unable to retrieve IDE Drive Identity.\n",
                                       "HOSTDISK-WIN32: Facts: Cap=2097152 Phys C/H/S=130/255/63 "
                                       "BIOS C/H/S=130/255/63 Adap=SCSI\n"}),
             GzaTest::LoggedLinesStartingWith("HOSTDISK"));

   /* The same query on an open handle. */
   char *device = HostDisk_DeviceFilePath(Drive().c_str());
   ObjLibOpenParams params = {};
   params.path = device;
   params.flags = 1;
   uint32_t handle = 0;
   ASSERT_EQ(OBJLIB_SUCCESS, ObjLib_Open(&params, &handle));
   Mem_Free(device);
   uint64_t bytes = 0;
   uint32_t logical = 0;
   uint32_t physical = 0;
   EXPECT_EQ(OBJLIB_SUCCESS, HostDisk_GetSizeFromHandle(handle, &bytes, &logical, &physical));
   EXPECT_EQ(1073741824u, bytes);
   EXPECT_EQ(512u, logical);
   EXPECT_EQ(512u, physical);
   ObjLib_Close(&handle);
}

TEST_F(HostDiskTest, IdeDeviceGetsBiosCylindersOf1024)
{
   gDevice.identify = true;
   // Words 1, 3 and 6 of the identify block hold cylinders, heads and sectors per track, which the
   // test expects back as the physical geometry.
   gDevice.words[1] = 16383;
   gDevice.words[3] = 16;
   gDevice.words[6] = 63;
   gDevice.geometry = true;
   // The fields of hd_geometry run heads, sectors, cylinders, start, so the cylinders come third
   // here though they come first in the C/H/S text.
   gDevice.geo = {16, 63, 16383, 0};
   HostDiskFacts facts = {};
   ASSERT_EQ(OBJLIB_SUCCESS, HostDisk_GetFacts(Drive().c_str(), &facts));
   EXPECT_EQ(1, facts.ide);
   EXPECT_EQ(16383u, facts.physical.cylinders);
   EXPECT_EQ(16u, facts.physical.heads);
   EXPECT_EQ(63u, facts.physical.sectorsPerTrack);
   // The BIOS geometry keeps heads and sectors but holds the cylinders to 1024, where the physical
   // one keeps all 16383.
   EXPECT_EQ(1024u, facts.bios.cylinders);
   EXPECT_EQ(16u, facts.bios.heads);
   EXPECT_EQ(63u, facts.bios.sectorsPerTrack);
   // The geometry alone would give 16383 * 16 * 63 * 512 = 8455200768 bytes, nearly eight times
   // the image.
   EXPECT_EQ(1073741824u, facts.capacityBytes) << "the length wins over the geometry";

   /* A device that answers neither geometry nor identify has no facts. */
   gDevice = FakeDevice();
   // Resetting gDevice isn't enough, since FakeIoctl() would still answer the length and a device
   // with a length alone does have facts. This replacement refuses that request too. The plus sign
   // turns the lambda into a plain function pointer.
   ASSERT_TRUE(Platform_SyscallReplace(
      "ioctl", +[](int, unsigned long, void *) -> int {
         errno = ENOTTY;
         return -1;
      }));
   EXPECT_NE(OBJLIB_SUCCESS, HostDisk_GetFacts(Drive().c_str(), &facts));
}

TEST_F(HostDiskTest, PathsThatAreNotDrivesAndMissingDevices)
{
   GzaTest::StartLogRecording();
   HostDiskFacts facts = {};
   EXPECT_EQ(OBJLIB_INVALIDDEVICE, HostDisk_GetFacts("/dev/sdb", &facts));
   // Drive 5 is a well-formed name for device 0:5, which has no entry in the fixture's block
   // directory, so this failure comes from the lookup and not from the path check.
   EXPECT_NE(OBJLIB_SUCCESS, HostDisk_GetFacts("//./PhysicalDrive5", &facts));
   EXPECT_EQ(nullptr, HostDisk_DevicePathToUniqueID("/dev/sdb"));
   GzaTest::StopLogRecording();
   // The count is asserted because the checks below take the first and last lines, which must
   // exist. The missing drive between them may log lines of its own.
   ASSERT_GE(GzaTest::LoggedLines().size(), 2u);
   EXPECT_EQ("HOSTDISK-WIN32: '/dev/sdb' does not appear to be a valid device.\n",
             GzaTest::LoggedLines()[0]);
   EXPECT_EQ("HostDisk_DevicePathToUniqueID: /dev/sdb not in \\\\.\\PhysicalDriveX format.\n",
             GzaTest::LoggedLines().back());
}

TEST_F(HostDiskTest, IdentityRoundTripThroughByIdLinks)
{
   /* No link yet: no identity. */
   EXPECT_EQ(nullptr, HostDisk_DevicePathToUniqueID(Drive().c_str()));
   // The partition's link leads to another file, so it must not count as a name of the disk.
   const std::string part = Create(mDir.File("part1.img"));
   ASSERT_EQ(0, symlink(part.c_str(), mDir.File("by-id/ata-DISK-part1").c_str()));
   ASSERT_EQ(0, symlink(mImage.c_str(), mDir.File("by-id/wwn-0x5000").c_str()));
   // This link reaches the image through the block entry, while wwn-0x5000 points straight at it.
   // Both resolve to the same file, so both name the disk until the entry is renamed.
   ASSERT_EQ(0, symlink("../block/7:3", mDir.File("by-id/ata-DISK").c_str()));
   char *id = HostDisk_DevicePathToUniqueID(Drive().c_str());
   ASSERT_NE(nullptr, id);
   EXPECT_STREQ("ata-DISK", id) << "the first name in byte order";

   /* Renumbered: the identity finds the disk under its new number. */
   ASSERT_EQ(0, rename(mDir.File("block/7:3").c_str(), mDir.File("block/8:16").c_str()));
   char *path = nullptr;
   GzaTest::StartLogRecording();
   EXPECT_NE(OBJLIB_SUCCESS, HostDisk_UniqueIDToDevicePath(id, &path)) << "its link is stale";
   GzaTest::StopLogRecording();
   EXPECT_EQ(std::vector<std::string>{
                "HostDisk_UniqueIDToDevicePath: Failed to get the drive number for ata-DISK\n"},
             GzaTest::LoggedLines());
   EXPECT_EQ(OBJLIB_SUCCESS, HostDisk_UniqueIDToDevicePath("wwn-0x5000", &path));
   EXPECT_EQ("\\\\.\\PhysicalDrive" + std::to_string(W32Util_DiskNumber(8, 16)),
             std::string(path));
   Mem_Free(path);
   Mem_Free(id);

   // The name "../block/8:16" would resolve to the real image from the by-id directory, so its
   // refusal comes from the form of the name and not from a missing file. On entry path still
   // holds the pointer freed above, so the null check shows that a failing call clears the output
   // itself.
   for (const char *bad : {"", "..", ".", "../block/8:16", "missing"}) {
      EXPECT_NE(OBJLIB_SUCCESS, HostDisk_UniqueIDToDevicePath(bad, &path)) << bad;
      EXPECT_EQ(nullptr, path);
   }

   /* Without a by-id directory no disk has an identity. */
   HostDisk_SetRootsForTest(mDir.File("block").c_str(), mDir.File("none").c_str());
   EXPECT_EQ(nullptr, HostDisk_DevicePathToUniqueID(
                         ("//./PhysicalDrive" + std::to_string(W32Util_DiskNumber(8, 16))).c_str()));
}

TEST_F(HostDiskTest, WithoutDevBlockTheNodeIsNamedByTheKernelsUevent)
{
   ASSERT_EQ(0, mkdir(mDir.File("dev").c_str(), 0755));
   ASSERT_EQ(0, symlink(mImage.c_str(), mDir.File("dev/fixd0").c_str()));
   // mkdir() makes one level at a time, so parents stand before their children.
   for (const char *dir : {"sys", "sys/dev", "sys/dev/block", "sys/dev/block/7:3"}) {
      ASSERT_EQ(0, mkdir(mDir.File(dir).c_str(), 0755));
   }
   const std::string uevent = mDir.File("sys/dev/block/7:3/uevent");
   // Opening with "w" replaces the whole file, so each call leaves a single DEVNAME. An assertion
   // that fails in here ends only the lambda, not the test.
   auto writeUevent = [&](const std::string &name) {
      FILE *f = fopen(uevent.c_str(), "w");
      ASSERT_NE(nullptr, f);
      fprintf(f, "MAJOR=7\nMINOR=3\nDEVNAME=%s\nDEVTYPE=disk\n", name.c_str());
      fclose(f);
   };
   writeUevent("fixd0");
   // The block directory named here doesn't exist, which forces the lookup on to the uevent file
   // under the sysfs root.
   HostDisk_SetRootsForTest(mDir.File("none").c_str(), mDir.File("by-id").c_str());
   HostDisk_SetDeviceRootsForTest(mDir.File("dev").c_str(), mDir.File("sys").c_str());

   char *file = HostDisk_DeviceFilePath(Drive().c_str());
   EXPECT_STREQ(mDir.File("dev/fixd0").c_str(), file);
   Mem_Free(file);
   HostDiskFacts facts = {};
   EXPECT_EQ(OBJLIB_SUCCESS, HostDisk_GetFacts(Drive().c_str(), &facts));
   EXPECT_EQ(2097152ull * 512, facts.capacityBytes);
   /* An identity finds its drive through the same directory. */
   ASSERT_EQ(0, symlink(mImage.c_str(), mDir.File("by-id/wwn-0x5000").c_str()));
   char *path = nullptr;
   ASSERT_EQ(OBJLIB_SUCCESS, HostDisk_UniqueIDToDevicePath("wwn-0x5000", &path));
   EXPECT_EQ("\\\\.\\PhysicalDrive" + std::to_string(kDrive), std::string(path));
   Mem_Free(path);

   /* A name that would lead out of /dev is not taken. */
   for (const char *bad : {"", "/tmp/x", "..", "../etc/passwd", "a/../../x", "a/.."}) {
      writeUevent(bad);
      file = HostDisk_DeviceFilePath(Drive().c_str());
      // After a refused name the result falls back to the major:minor path under the block root,
      // though nothing exists there, rather than to null.
      EXPECT_STREQ(mDir.File("none/7:3").c_str(), file) << bad;
      Mem_Free(file);
   }
}

} // namespace

namespace {

/* A loop device over an image, detached again however the test ends. */
struct LoopDevice {
   std::string path; /* "" when none could be attached */
   // losetup picks a free device and prints its name. std::system() returns only a status, so the
   // name goes through a file in the scratch directory. When attaching fails, path stays empty,
   // and both the test and the destructor take that as having no device.
   LoopDevice(const GzaTest::ScratchDir &dir, const std::string &image)
   {
      const std::string out = dir.File("device");
      const std::string attach = "losetup -f --show '" + image + "' > '" + out + "' 2>/dev/null";
      if (std::system(attach.c_str()) != 0) {
         return;
      }
      char device[64] = {};
      if (FILE *f = fopen(out.c_str(), "r")) {
         if (fgets(device, sizeof device, f) != nullptr) {
            // fgets() keeps the newline, which would otherwise become part of the device path
            // passed to stat() and to the detach command.
            device[strcspn(device, "\n")] = '\0';
            path = device;
         }
         fclose(f);
      }
   }
   ~LoopDevice()
   {
      if (!path.empty()) {
         EXPECT_EQ(0, std::system(("losetup -d " + path).c_str()));
      }
   }
};

/*
 * The facts of a real loop device over an image, opened by its drive name with the system's
 * own roots: through /dev/block where it exists, else through /sys/dev/block. Needs root and
 * loop devices, as CI has.
 */
TEST(HostDiskLoopTest, FactsGiveTheDeviceByteSize)
{
   // Attaching needs root and the loop control node, so without them the test is skipped, not
   // failed.
   if (geteuid() != 0 || access("/dev/loop-control", F_OK) != 0) {
      GTEST_SKIP() << "needs root and /dev/loop-control to attach a loop device (CI runs as root)";
   }

   GzaTest::ScratchDir dir("ruvedod-hostdisk-loop");
   const std::string image = dir.File("loop.img");
   {
      FILE *f = fopen(image.c_str(), "w");
      ASSERT_NE(nullptr, f);
      fclose(f);
   }
   ASSERT_EQ(0, truncate(image.c_str(), 8 << 20));
   // Declared after the scratch directory, the device is destroyed first, so it is detached while
   // the directory object still exists, also when an assertion returns early.
   const LoopDevice loop(dir, image);
   if (loop.path.empty()) {
      GTEST_SKIP() << "losetup could not attach a loop device";
   }
   struct stat st = {};
   ASSERT_EQ(0, stat(loop.path.c_str(), &st));
   ASSERT_TRUE(S_ISBLK(st.st_mode));
   const std::string drive = "\\\\.\\PhysicalDrive" +
                             std::to_string(W32Util_DiskNumber(major(st.st_rdev), minor(st.st_rdev)));
   // There is no fixture here, so the libraries are started and stopped by hand. The checks in
   // between are EXPECTs, so that a failure still reaches the two exit calls.
   AIOMgr_Init();
   ObjLib_Init();
   HostDiskFacts facts = {};
   EXPECT_EQ(OBJLIB_SUCCESS, HostDisk_GetFacts(drive.c_str(), &facts)) << loop.path;
   // 8 << 20 is 8388608 bytes, the length the image was given above.
   EXPECT_EQ(8u << 20, facts.capacityBytes);
   EXPECT_EQ(255u, facts.physical.heads) << "a loop device reports no geometry of its own";
   ObjLib_Exit();
   AIOMgr_Exit();
}

} // namespace
