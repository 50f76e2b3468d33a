/*
 * Disks over a host drive, with an image file standing in for the device: a fixture
 * /dev/block entry names the image and the drive's size is answered through the system-call
 * table.
 */
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "misc/win32/w32util.h"
#include "partition/partition.h"
#include "platform/platformSyscall.h"
#include "ruvedod/ops/devCreat.h"
#include "ruvedod/formats/hostdisk/hostDisk.h"
#include "ruveDod.h"
#include "ruvedod/base/ruveDodCreate.h"
#include "tools/testsupport/log_recorder.h"
#include "tools/testsupport/scratch_dir.h"

namespace {

// Answers BLKGETSIZE64 from the length of the file that fd is open on, so the 4096 * 512 byte
// image reports 2097152 bytes. If fstat fails, its errno is left for the caller.
int SizeIoctl(int fd, unsigned long request, void *arg)
{
   if (request == BLKGETSIZE64) {
      struct stat st = {};
      if (fstat(fd, &st) != 0) {
         return -1;
      }
      *static_cast<uint64_t *>(arg) = static_cast<uint64_t>(st.st_size);
      return 0;
   }
   // Any other request is refused in the way the kernel refuses an ioctl that a file does not
   // support, so code under test gets nothing but the size from this drive.
   errno = ENOTTY;
   return -1;
}

// Built from 7 and 5, which must agree with the block/7:5 link made in SetUp; change one and the
// drive is no longer found.
constexpr uint32_t kDrive = W32Util_DiskNumber(7, 5);

class DeviceCreateTest : public ::testing::Test {
protected:
   void SetUp() override
   {
      ASSERT_EQ(RUVEDOD_SUCCESS, RuveDod_Init());
      ASSERT_TRUE(Platform_SyscallReplace("ioctl", SizeIoctl));
      ASSERT_EQ(0, mkdir(mDir.File("block").c_str(), 0755));
      ASSERT_EQ(0, mkdir(mDir.File("by-id").c_str(), 0755));
      const std::string image = mDir.File("drive.img");
      std::ofstream(image).close();
      // Extends the empty file without writing data. The length is what counts: 4,096 sectors of
      // 512 bytes.
      ASSERT_EQ(0, truncate(image.c_str(), 4096 * 512));
      ASSERT_EQ(0, symlink(image.c_str(), mDir.File("block/7:5").c_str()));
      HostDisk_SetRootsForTest(mDir.File("block").c_str(), mDir.File("by-id").c_str());
      GzaTest::StartLogRecording();
   }
   void TearDown() override
   {
      GzaTest::StopLogRecording();
      // The roots and the replaced system call belong to the process, not to the fixture, so they
      // are taken back here, while the scratch directory they refer to still exists. GoogleTest
      // also runs TearDown after a failed ASSERT in SetUp.
      HostDisk_SetRootsForTest(nullptr, nullptr);
      Platform_SyscallRestoreAll();
      RuveDod_Exit();
   }
   static std::string Drive() { return "//./PhysicalDrive" + std::to_string(kDrive); }
   GzaTest::ScratchDir mDir;
};

TEST_F(DeviceCreateTest, AWholeDriveIsOneFlatLineOverTheDrivePath)
{
   const std::string path = mDir.File("drive.tvdk");
   std::string drive = Drive();
   RuveDodCreateParam param = {};
   param.createType = RUVEDOD_CREATE_DEVICE_WHOLE;
   param.adapterType = RUVEDOD_ADAPTER_IDE;
   param.fileName = const_cast<char *>(path.c_str());
   param.u.fullDevice.device = drive.data();
   ASSERT_EQ(RUVEDOD_SUCCESS, RuveDod_Create(&param, nullptr, nullptr));
   std::ifstream in(path);
   std::stringstream text;
   text << in.rdbuf();
   // The 4096 is the size from SizeIoctl divided by 512, and the closing 0 is the start sector on
   // the drive.
   EXPECT_NE(std::string::npos, text.str().find("RW 4096 FLAT \"" + drive + "\" 0\n"))
      << text.str();
   bool mismatch = false;
   for (const std::string &line : GzaTest::LoggedLines()) {
      // The adapter mismatch is only logged; the creation above still succeeded.
      mismatch = mismatch || line == "RUVEDOD-LIB_CREATE   : Mismatched adapter type (adapter is "
                                     "IDE, device is SCSI)\n";
   }
   EXPECT_TRUE(mismatch);

   param.u.fullDevice.device = nullptr;
   param.fileName = const_cast<char *>("/nonexistent/other.tvdk");
   EXPECT_EQ(RUVEDOD_INVAL, RuveDod_Create(&param, nullptr, nullptr));
}

// A file that cannot be opened gives an empty string, so a missing file shows up as a failed
// comparison in the caller.
std::string Read(const std::string &path)
{
   std::ifstream in(path, std::ios::binary);
   std::stringstream text;
   text << in.rdbuf();
   return text.str();
}

/*
 * The drive of 4,096 sectors with a table copy in its first and its last sector and two kept
 * partitions: 64-1063 and 2048-3071. The lines follow the drive from its start.
 */
TEST_F(DeviceCreateTest, APartitionSelectionMapsGapsTablesAndPartitionsInDriveOrder)
{
   // The two sectors get different fill bytes, so a table file with its copies swapped would not
   // compare equal.
   std::vector<uint8_t> first(512, 0xA1);
   std::vector<uint8_t> last(512, 0xB2);
   first[510] = 0x55;
   last[0] = 0x01;
   // The locations point into the two vectors, which must outlive both creations below.
   PartitionLocation locations[] = {{0, first.data(), first.size()},
                                    {4095, last.data(), last.size()}};
   PartitionTable table = {};
   table.numLocations = 2;
   table.locations = locations;
   std::string drive = Drive();
   DevCreatDevice device = {};
   device.sizeBytes = 4096 * 512;
   device.logicalSectorSize = 512;
   device.physicalSectorSize = 512;
   device.physicalGeometry = {4, 16, 63};
   device.path = drive.data();
   device.table = &table;
   DevCreatPartitionEntry entries[2] = {};
   entries[0] = {1, 64, 1000, nullptr, nullptr};
   entries[1] = {1, 2048, 1024, nullptr, nullptr};
   DevCreatPartitionList list = {};
   list.devicePath = drive.data();
   list.numEntries = 2;
   list.entries = entries;
   list.device = &device;

   // Both settings run over the same list, each with its own file names so that the second pass
   // does not meet the files of the first.
   for (const uint8_t zeroLeadingGap : {0, 1}) {
      SCOPED_TRACE(zeroLeadingGap);
      const std::string path = mDir.File(zeroLeadingGap ? "zeroed.tvdk" : "disk.tvdk");
      const std::string tableFile = zeroLeadingGap ? "zeroed-pt.tvdk" : "disk-pt.tvdk";
      RuveDodCreateParam param = {};
      param.createType = RUVEDOD_CREATE_DEVICE_PARTITIONS;
      param.adapterType = RUVEDOD_ADAPTER_LSILOGIC;
      param.fileName = const_cast<char *>(path.c_str());
      param.u.partitioned.zeroLeadingGap = zeroLeadingGap;
      param.u.partitioned.partitions = &list;
      ASSERT_EQ(RUVEDOD_SUCCESS, RuveDod_Create(&param, nullptr, nullptr));
      // Sectors 1 to 63 lie between the first table copy and the first partition. They are either
      // a zero extent with no backing or a read-only view of the drive from sector 1.
      const std::string gap = zeroLeadingGap ? std::string("RW 63 ZERO \n")
                                               : "RDONLY 63 FLAT \"" + drive + "\" 1\n";
      // The first partition ends at 64 + 1000 = 1064, leaving 2048 - 1064 = 984 sectors; the
      // second ends at 3072, leaving 4095 - 3072 = 1023 before the last table copy. All seven
      // lines add up to the drive's 4096 sectors.
      const std::string lines = "RW 1 FLAT \"" + tableFile + "\" 0\n" + gap +
                                "RW 1000 FLAT \"" + drive + "\" 64\n" + "RW 984 ZERO \n" +
                                "RW 1024 FLAT \"" + drive + "\" 2048\n" + "RW 1023 ZERO \n" +
                                "RW 1 FLAT \"" + tableFile + "\" 1\n\n";
      const std::string text = Read(path);
      // Searching with the heading in front and the blank line behind rules out extra extents at
      // either end.
      EXPECT_NE(std::string::npos, text.find("# Extent description\n" + lines)) << text;
      std::string copies(first.begin(), first.end());
      copies.append(last.begin(), last.end());
      // The table file holds the two sectors back to back, which is why the last extent line has
      // offset 1 and not 4095.
      EXPECT_EQ(copies, Read(mDir.File(tableFile)));
   }
}

} // namespace
