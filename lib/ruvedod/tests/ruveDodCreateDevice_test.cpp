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

#include "misc/win32/w32util.h"
#include "platform/platformSyscall.h"
#include "ruvedod/hostDisk.h"
#include "ruvedod/ruveDod.h"
#include "ruvedod/ruveDodCreate.h"
#include "tools/testsupport/log_recorder.h"
#include "tools/testsupport/scratch_dir.h"

namespace {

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
   errno = ENOTTY;
   return -1;
}

// Must name the same device as the link block/7:5 made in SetUp, or the drive path would lead to
// no image.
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
      // Sets the length without writing data; 4096 * 512 bytes is what makes the descriptor say
      // 4096 sectors.
      ASSERT_EQ(0, truncate(image.c_str(), 4096 * 512));
      ASSERT_EQ(0, symlink(image.c_str(), mDir.File("block/7:5").c_str()));
      HostDisk_SetRootsForTest(mDir.File("block").c_str(), mDir.File("by-id").c_str());
      GzaTest::StartLogRecording();
   }
   void TearDown() override
   {
      GzaTest::StopLogRecording();
      HostDisk_SetRootsForTest(nullptr, nullptr);
      Platform_SyscallRestoreAll();
      RuveDod_Exit();
   }
   GzaTest::ScratchDir mDir;
};

TEST_F(DeviceCreateTest, AWholeDriveIsOneFlatLineOverTheDrivePath)
{
   const std::string path = mDir.File("drive.tvdk");
   std::string drive = "//./PhysicalDrive" + std::to_string(kDrive);
   RuveDodCreateParam param = {};
   param.createType = RUVEDOD_CREATE_DEVICE_WHOLE;
   param.adapterType = RUVEDOD_ADAPTER_IDE;
   param.fileName = const_cast<char *>(path.c_str());
   param.u.fullDevice.device = drive.data();
   ASSERT_EQ(RUVEDOD_SUCCESS, RuveDod_Create(&param, nullptr, nullptr));
   std::ifstream in(path);
   std::stringstream text;
   text << in.rdbuf();
   EXPECT_NE(std::string::npos, text.str().find("RW 4096 FLAT \"" + drive + "\" 0\n"))
      << text.str();
   // The mismatch is expected in the log only, since the create above has already succeeded.
   bool mismatch = false;
   for (const std::string &line : GzaTest::LoggedLines()) {
      mismatch = mismatch || line == "RUVEDOD-LIB_CREATE   : Mismatched adapter type (adapter is "
                                     "IDE, device is SCSI)\n";
   }
   EXPECT_TRUE(mismatch);

   // Without a device the call must give RUVEDOD_INVAL, even though the target directory does not
   // exist either.
   param.u.fullDevice.device = nullptr;
   param.fileName = const_cast<char *>("/nonexistent/other.tvdk");
   EXPECT_EQ(RUVEDOD_INVAL, RuveDod_Create(&param, nullptr, nullptr));
}

} // namespace
