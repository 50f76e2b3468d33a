/*
 * The block-device control codes, answered through the system-call table's entries.
 */
#include "platform/platformDeviceControl.h"

#include <linux/fs.h>
#include <linux/hdreg.h>
#include <sys/sysmacros.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

#include "platform/platformError.h"
#include "platform/platformSyscall.h"

namespace {

// Receives the geometry answer as raw bytes. One 8-byte and four 4-byte fields give 24 bytes
// without padding, the size the test expects to be returned.
struct Geometry {
   int64_t cylinders;
   uint32_t mediaType;
   uint32_t tracksPerCylinder;
   uint32_t sectorsPerTrack;
   uint32_t bytesPerSector;
};

// Selects whether FakeIoctl answers HDIO_GETGEO. It is a global because the replacement is a plain
// function and cannot carry state of its own.
bool gHasGeometry = false;

// Stands in for a disk of 1 GiB. The descriptor is ignored, so the tests can pass 3 without having
// anything open under that number.
int FakeIoctl(int, unsigned long request, void *arg)
{
   if (request == BLKGETSIZE64) {
      *static_cast<uint64_t *>(arg) = 1ull << 30;
      return 0;
   }
   // With the flag off the request falls through to ENOTTY, as from a driver without geometry, and
   // the values must then be made up from the length.
   if (request == HDIO_GETGEO && gHasGeometry) {
      // The order is heads, sectors, cylinders, start: 16 heads, 63 sectors per track and 2080
      // cylinders.
      struct hd_geometry geo = {16, 63, 2080, 0};
      memcpy(arg, &geo, sizeof geo);
      return 0;
   }
   if (request == HDIO_GET_IDENTITY) {
      // A pattern other than zero, so the test can tell where the identity data begins in the
      // answer.
      memset(arg, 0x5A, 512);
      return 0;
   }
   errno = ENOTTY;
   return -1;
}

// Reports a block device with major 7 and minor 3 for whatever descriptor it is given.
int FakeBlockFstat(int, struct stat *st)
{
   memset(st, 0, sizeof *st);
   st->st_mode = S_IFBLK | 0660;
   st->st_rdev = makedev(7, 3);
   return 0;
}

class DeviceControlTest : public ::testing::Test {
protected:
   void SetUp() override { ASSERT_TRUE(Platform_SyscallReplace("ioctl", FakeIoctl)); }
   void TearDown() override { Platform_SyscallRestoreAll(); }
};

TEST_F(DeviceControlTest, LengthGeometryAndIdentity)
{
   uint64_t length = 0;
   uint32_t returned = 0;
   ASSERT_TRUE(Platform_DeviceControl(3, 0x7405C, nullptr, 0, &length, sizeof length, &returned));
   EXPECT_EQ(8u, returned);
   EXPECT_EQ(1ull << 30, length);

   for (bool has : {false, true}) {
      gHasGeometry = has;
      Geometry geometry = {};
      ASSERT_TRUE(Platform_DeviceControl(3, 0x70000, nullptr, 0, &geometry, sizeof geometry,
                                         &returned));
      EXPECT_EQ(24u, returned);
      // Without a geometry from the driver, 255 heads, 63 sectors and 512 bytes are expected. One
      // cylinder is then 255 * 63 * 512 = 8225280 bytes, and 1073741824 / 8225280 rounds down to
      // 130.
      EXPECT_EQ(has ? 2080 : (1 << 30) / (255 * 63 * 512), geometry.cylinders);
      EXPECT_EQ(has ? 16u : 255u, geometry.tracksPerCylinder);
      EXPECT_EQ(63u, geometry.sectorsPerTrack);
      EXPECT_EQ(512u, geometry.bytesPerSector);
   }

   // One byte more than the answer needs: 16 bytes come before the 512 identity bytes, which makes
   // 528. The pattern therefore starts at index 16 and ends at 527.
   uint8_t answer[529] = {};
   ASSERT_TRUE(Platform_DeviceControl(3, 0x7C088, nullptr, 0, answer, sizeof answer, &returned));
   EXPECT_EQ(528u, returned);
   EXPECT_EQ(0, answer[15]);
   EXPECT_EQ(0x5A, answer[16]);
   EXPECT_EQ(0x5A, answer[527]);

   /* Too small an answer buffer, and codes nobody knows. */
   EXPECT_FALSE(Platform_DeviceControl(3, 0x7405C, nullptr, 0, &length, 4, &returned));
   EXPECT_EQ(ERROR_INSUFFICIENT_BUFFER, Platform_GetLastError());
   // The count still held 528 from the call before, so a failure has to reset it.
   EXPECT_EQ(0u, returned);
   EXPECT_FALSE(Platform_DeviceControl(3, 0x12345, nullptr, 0, &length, 8, &returned));
   EXPECT_EQ(ERROR_INVALID_FUNCTION, Platform_GetLastError());
}

TEST_F(DeviceControlTest, DeviceNumberOfBlockDevicesOnly)
{
   uint32_t number[3] = {};
   uint32_t returned = 0;
   ASSERT_TRUE(Platform_SyscallReplace("fstat", FakeBlockFstat));
   ASSERT_TRUE(Platform_DeviceControl(3, 0x2D1080, nullptr, 0, number, sizeof number, &returned));
   EXPECT_EQ(12u, returned);
   EXPECT_EQ(7u, number[0]);
   // The major number sits above 20 bits of minor number: (7 << 20) | 3 is 7340035.
   EXPECT_EQ((7u << 20) | 3u, number[1]);
   EXPECT_EQ(0u, number[2]);
   ASSERT_TRUE(Platform_SyscallRestore("fstat"));
   ASSERT_TRUE(Platform_SyscallReplace(
      "fstat", +[](int, struct stat *st) -> int {
         // The same request on a regular file must be refused, although fstat itself succeeds.
         memset(st, 0, sizeof *st);
         st->st_mode = S_IFREG | 0600;
         return 0;
      }));
   EXPECT_FALSE(Platform_DeviceControl(3, 0x2D1080, nullptr, 0, number, sizeof number, &returned));
   EXPECT_EQ(ERROR_INVALID_FUNCTION, Platform_GetLastError());
}

} // namespace
