/*
 * The dismount refusal over fixture mountinfo files and a fixture sysfs tree:
 *
 *    sys/devices/sda            dev "8:0"       (disk 8:0)
 *    sys/devices/sda/sda1       dev "8:1"       partition, sectors 2048 .. 2048+204800
 *    sys/devices/sda/sda2       dev "8:2"       partition, sectors 206848 .. +409600
 *    sys/devices/sdb/sdb1       dev "8:17"      partition of disk 8:16
 *    sys/devices/sdc/sdc1       dev "8:33"      partition whose start cannot be read
 *    sys/dev/block/M:m       -> ../../devices/...
 */
#include "misc/win32/w32util.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "misc/win32/w32utilInt.h"
#include "pendrix/captureSink.h"
#include "platform/platformError.h"

namespace {

using Pendrix::Service::ScopedLogCapture;

// The major number sits above 20 bits of minor number: 8 * 1048576 + 0 = 8388608, the number the
// log lines show after "PhysicalDrive".
constexpr uint32_t kSda = W32Util_DiskNumber(8, 0);
// The start and size attributes count units of 512 bytes, while W32Util_DismountVolumes takes its
// area in bytes.
constexpr uint64_t kSector = 512;

// ASSERT_NE returns from this helper only. The caller carries on, with the failure already
// recorded.
void
WriteFile(const std::string &path, const std::string &content)
{
   FILE *f = fopen(path.c_str(), "w");
   ASSERT_NE(f, nullptr) << path;
   fputs(content.c_str(), f);
   fclose(f);
}

class W32UtilDismountTest : public testing::Test {
protected:
   // The device tree is the same for each test and the mount table is not: mMountInfo is only a
   // name until Mounts writes it. The start "x" of sdc1 is no number, which makes that partition's
   // area unreadable.
   void SetUp() override
   {
      char pattern[] = "/tmp/w32utilVolumeXXXXXX";
      ASSERT_NE(mkdtemp(pattern), nullptr);
      mRoot = pattern;
      mSys = mRoot + "/sys";
      Device("sda", "8:0", nullptr, nullptr);
      Device("sda/sda1", "8:1", "2048", "204800");
      Device("sda/sda2", "8:2", "206848", "409600");
      Device("sdb", "8:16", nullptr, nullptr);
      Device("sdb/sdb1", "8:17", "2048", "1000");
      Device("sdc", "8:32", nullptr, nullptr);
      Device("sdc/sdc1", "8:33", "x", "1000");
      mMountInfo = mRoot + "/mountinfo";
   }

   void TearDown() override
   {
      // The overrides are process-wide and point into the tree removed next, so they are reset
      // first. SystemTables depends on the real sources being back.
      W32Util_SetVolumeSourcesForTest(nullptr, nullptr);
      std::string cmd = "rm -rf '" + mRoot + "'";
      EXPECT_EQ(system(cmd.c_str()), 0);
   }

   /* A block device directory and its /sys/dev/block link; a partition when start is given. */
   void Device(const char *path, const char *dev, const char *start, const char *size)
   {
      std::string cmd = "mkdir -p '" + mSys + "/devices/" + path + "' '" + mSys + "/dev/block'";
      ASSERT_EQ(system(cmd.c_str()), 0);
      std::string dir = mSys + "/devices/" + path;
      WriteFile(dir + "/dev", std::string(dev) + "\n");
      // A whole disk has none of these three attributes. Passing a start therefore requires a size
      // as well, because a null one would be turned into a string.
      if (start != nullptr) {
         WriteFile(dir + "/partition", "1\n");
         WriteFile(dir + "/start", std::string(start) + "\n");
         WriteFile(dir + "/size", std::string(size) + "\n");
      }
      // The link is resolved from sys/dev/block, so two steps up lead to sys. For "sda/sda1" the
      // parent of the resolved directory is sda, whose dev attribute names the disk that holds the
      // partition.
      std::string target = std::string("../../devices/") + path;
      ASSERT_EQ(symlink(target.c_str(), (mSys + "/dev/block/" + dev).c_str()), 0);
   }

   // Replaces the whole table and then points the code at it and at the fixture tree. It has to
   // run before each query that needs a different set of mounts.
   void Mounts(const std::vector<std::string> &lines)
   {
      std::string content;
      for (const std::string &line : lines) {
         content += line + "\n";
      }
      WriteFile(mMountInfo, content);
      W32Util_SetVolumeSourcesForTest(mMountInfo.c_str(), mSys.c_str());
   }

   // One mountinfo line: mount id, parent id, device, root, mount point, options and an optional
   // field, then the lone "-" that ends the optional fields, followed by type, source and super
   // options.
   static std::string Line(const char *dev, const char *mountPoint, const char *fsType = "ext4",
                           const char *source = "/dev/x")
   {
      return std::string("36 25 ") + dev + " / " + mountPoint + " rw,relatime shared:1 - " +
             fsType + " " + source + " rw";
   }

   std::string mRoot;
   std::string mSys;
   std::string mMountInfo;
};

TEST_F(W32UtilDismountTest, AreaAgainstMounts)
{
   const uint64_t sda1Start = 2048 * kSector;
   // The end is exclusive: (2048 + 204800) * 512 = 105906176 is the first byte after sda1 and also
   // the first byte of sda2.
   const uint64_t sda1End = (2048 + 204800) * kSector;
   struct Case {
      const char *name;
      std::vector<std::string> mounts;
      // Offset and size both 0 stand for the whole disk. Otherwise the area is half open: 0 with
      // size 1048576 stops just short of sda1, and one byte more touches it. An area starting at
      // the end of sda1 is granted as long as sda2 is not mounted. A mount of the disk itself
      // refuses areas anywhere on it.
      uint64_t offset;
      uint64_t size;
      bool ok;
   } cases[] = {
      {"nothing of the disk mounted",
       {Line("0:27", "/dev/shm", "tmpfs", "tmpfs"), Line("8:17", "/srv"), Line("254:1", "/")},
       0, 0, true},
      {"a partition mounted, whole disk", {Line("8:1", "/boot")}, 0, 0, false},
      {"the disk itself mounted", {Line("8:0", "/data")}, 0, 0, false},
      {"the disk itself mounted, any area", {Line("8:0", "/data")}, 1u << 30, 512, false},
      {"area before every partition", {Line("8:1", "/boot"), Line("8:2", "/")}, 0,
       2048 * kSector, true},
      {"area ending on the partition's first byte", {Line("8:1", "/boot")}, 0,
       sda1Start + 1, false},
      {"area starting inside the partition", {Line("8:1", "/boot")}, sda1End - 1, 4096, false},
      {"area right after the partition", {Line("8:1", "/boot")}, sda1End, 1u << 20, true},
      {"area on the unmounted partition", {Line("8:1", "/boot")}, 206848 * kSector, 4096, true},
      {"area covering the partition", {Line("8:2", "/")}, 0, UINT64_MAX, false},
      {"partition of another disk", {Line("8:17", "/srv")}, 0, 0, true},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.name);
      Mounts(c.mounts);
      // A made-up pointer and a cleared error, so that the null handle and ERROR_BUSY seen after a
      // refusal must come from this call.
      W32UtilDismountHandle *handle = reinterpret_cast<W32UtilDismountHandle *>(1);
      Platform_SetLastError(0);
      EXPECT_EQ(W32Util_DismountVolumes(kSda, c.offset, c.size, &handle), c.ok);
      if (c.ok) {
         ASSERT_NE(handle, nullptr);
         // Success yields a real handle even when no volume had to be locked, and the caller must
         // close it.
         EXPECT_TRUE(W32Util_CloseDismountHandle(handle));
      } else {
         EXPECT_EQ(handle, nullptr);
         EXPECT_EQ(Platform_GetLastError(), ERROR_BUSY);
      }
   }
}

TEST_F(W32UtilDismountTest, LogLines)
{
   Mounts({Line("8:2", "/mnt/data")});
   ScopedLogCapture capture;
   W32UtilDismountHandle *handle = nullptr;
   EXPECT_FALSE(W32Util_DismountVolumes(kSda, 0, 0, &handle));
   // Bytes 4096 to 4607 lie before sda2, so the mount that refused the whole disk does not matter
   // here.
   EXPECT_TRUE(W32Util_DismountVolumes(kSda, 4096, 512, &handle));
   EXPECT_TRUE(W32Util_CloseDismountHandle(handle));
   // The refused call logs its announcement and the reason, 170 being ERROR_BUSY. The granted call
   // logs only its announcement, and closing adds the last line.
   EXPECT_EQ(capture->GetLines(),
             (std::vector<std::string>{
                "W32Util_DismountVolumes: Locking and dismounting all volumes on "
                "PhysicalDrive8388608...",
                "W32Util_DismountVolumes: FSTCL_LOCK_VOLUME failed on volume /mnt/data: 170",
                "W32Util_DismountVolumes: Locking and dismounting volumes backed by a particular "
                "disk area (offset 4096 size 512) on PhysicalDrive8388608...",
                "W32Util_CloseDismountHandle: Unlocking and closing handles for 0 volumes on "
                "PhysicalDrive8388608...",
             }));
}

TEST_F(W32UtilDismountTest, UnreadableSources)
{
   W32UtilDismountHandle *handle = nullptr;
   {
      /* No mount table: nothing can be promised. */
      W32Util_SetVolumeSourcesForTest((mRoot + "/missing").c_str(), mSys.c_str());
      ScopedLogCapture capture;
      EXPECT_FALSE(W32Util_DismountVolumes(kSda, 0, 0, &handle));
      EXPECT_EQ(Platform_GetLastError(), ERROR_FILE_NOT_FOUND);
      EXPECT_EQ(capture->GetLines().back(), "W32Util_DismountVolumes: FindFirstVolumeW failed: 2");
   }
   // In turn: a line cut off after the device, a device without its colon, and a minor number with
   // a letter behind it. Each ends the walk with an error; skipping the line could hide a mount of
   // the disk.
   const struct {
      const char *line;
      const char *logged;
   } broken[] = {
      {"36 25 8:1", "FindNextVolumeW failed: 1006"},
      {"36 25 8-1 / /boot rw - ext4 /dev/sda1 rw", "FindNextVolumeW failed: 1006"},
      {"36 25 8:1x / /boot rw - ext4 /dev/sda1 rw", "FindNextVolumeW failed: 1006"},
   };
   for (const auto &b : broken) {
      SCOPED_TRACE(b.line);
      Mounts({b.line});
      ScopedLogCapture capture;
      EXPECT_FALSE(W32Util_DismountVolumes(kSda, 0, 0, &handle));
      // Only the last line is compared, because the announcement comes before it.
      EXPECT_EQ(capture->GetLines().back(), std::string("W32Util_DismountVolumes: ") + b.logged);
   }
   /* A partition of the disk whose area cannot be read stops the walk. */
   Mounts({Line("8:33", "/weird")});
   ScopedLogCapture capture;
   // With an area given, the position of sdc1 decides the answer. Since it cannot be read, the
   // call fails and does not treat the area as free.
   EXPECT_FALSE(W32Util_DismountVolumes(W32Util_DiskNumber(8, 32), 0, 4096, &handle));
   EXPECT_EQ(Platform_GetLastError(), ERROR_FILE_INVALID);
   EXPECT_EQ(capture->GetLines().back(),
             "W32Util_DismountVolumes: IOCTL_VOLUME_GET_VOLUME_DISK_EXTENTS failed on volume "
             "/weird: 1006");
   EXPECT_EQ(handle, nullptr);
}

/* A sysfs attribute is read whole up to its page of 4096 bytes; a longer one is refused. */
TEST_F(W32UtilDismountTest, AttributeBeyondAPageIsRefused)
{
   // 4095 zeros and the newline make exactly 4096 bytes, which still reads as sector 0. The
   // partition then overlaps the area and the result is busy. One more zero makes 4097 bytes, and
   // the error is 223, ERROR_FILE_TOO_LARGE.
   const struct {
      const char *partition;
      const char *dev;
      size_t zeros; /* the start attribute: this many '0's and a newline */
      const char *logged;
      uint32_t error;
   } cases[] = {
      {"sdd/sdd1", "8:49", 4095, "FSTCL_LOCK_VOLUME failed on volume /big: 170", ERROR_BUSY},
      {"sdd/sdd2", "8:50", 4096,
       "IOCTL_VOLUME_GET_VOLUME_DISK_EXTENTS failed on volume /big: 223", ERROR_FILE_TOO_LARGE},
   };
   Device("sdd", "8:48", nullptr, nullptr);
   for (const auto &c : cases) {
      SCOPED_TRACE(c.zeros);
      Device(c.partition, c.dev, std::string(c.zeros, '0').c_str(), "1000");
      Mounts({Line(c.dev, "/big")});
      ScopedLogCapture capture;
      W32UtilDismountHandle *handle = nullptr;
      EXPECT_FALSE(W32Util_DismountVolumes(W32Util_DiskNumber(8, 48), 0, 4096, &handle));
      EXPECT_EQ(Platform_GetLastError(), c.error);
      EXPECT_EQ(capture->GetLines().back(), std::string("W32Util_DismountVolumes: ") + c.logged);
   }
}

/* The running system's own table reads: a disk number no device has is free. */
TEST(W32UtilDismount, SystemTables)
{
   W32UtilDismountHandle *handle = nullptr;
   // The largest values of a 12-bit major and a 20-bit minor number. No override is set, so this
   // walks the real mount table to its end.
   ASSERT_TRUE(W32Util_DismountVolumes(W32Util_DiskNumber(4095, 0xFFFFF), 0, 0, &handle));
   EXPECT_TRUE(W32Util_CloseDismountHandle(handle));
   // Closing a null handle counts as success.
   EXPECT_TRUE(W32Util_CloseDismountHandle(nullptr));
}

} // namespace
