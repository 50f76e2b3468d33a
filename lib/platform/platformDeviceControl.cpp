/*
 * Device control of block devices: the Windows control codes the disk library sends, each
 * answered from the Linux block-device ioctl that carries the same fact, in the layout of the
 * Windows answer.
 */
#include "platform/platformDeviceControl.h"

#include <linux/fs.h>
#include <linux/hdreg.h>
#include <sys/sysmacros.h>

#include <cerrno>
#include <cstring>

#include "platform/platformError.h"
#include "platform/platformSyscall.h"

namespace {

constexpr uint32_t kGetDriveGeometry = PLATFORM_IOCTL_DISK_GET_DRIVE_GEOMETRY;
constexpr uint32_t kGetLengthInfo = PLATFORM_IOCTL_DISK_GET_LENGTH_INFO;
constexpr uint32_t kSmartRcvDriveData = PLATFORM_SMART_RCV_DRIVE_DATA;
constexpr uint32_t kGetDeviceNumber = PLATFORM_IOCTL_STORAGE_GET_DEVICE_NUMBER;
using DiskGeometry = PlatformDiskGeometry;

// The fields are copied out raw as the 12-byte answer, so their order and 32-bit widths are the
// layout the caller reads.
struct DeviceNumber {
   uint32_t deviceType;
   uint32_t deviceNumber;
   uint32_t partitionNumber;
};

constexpr uint32_t kFixedMedia = 12;
constexpr uint32_t kFileDeviceDisk = 7;
constexpr uint32_t kIdentifyHeader = PLATFORM_IDENTIFY_HEADER;
constexpr uint32_t kIdentifyBytes = PLATFORM_IDENTIFY_BYTES;
/* The geometry of a device that reports none (a loop device): the usual translated one. */
constexpr uint32_t kDefaultHeads = 255;
constexpr uint32_t kDefaultSectorsPerTrack = 63;

// Returns false so that a caller can set the last error and leave in one statement.
bool Fail(uint32_t error)
{
   Platform_SetLastError(error);
   return false;
}

// All or nothing: a short or null output gets no bytes and ERROR_INSUFFICIENT_BUFFER, while a
// larger one is filled only up to size.
bool Answer(const void *answer, uint32_t size, void *output, uint32_t outputSize,
            uint32_t *bytesReturned)
{
   if (output == nullptr || outputSize < size) {
      return Fail(ERROR_INSUFFICIENT_BUFFER);
   }
   memcpy(output, answer, size);
   if (bytesReturned != nullptr) {
      *bytesReturned = size;
   }
   return true;
}

// A failed ioctl has already set the last error through the system-call table, so callers just
// return false without calling Fail.
bool LengthOf(int fd, uint64_t *bytes)
{
   return Platform_Ioctl(fd, BLKGETSIZE64, bytes) == 0;
}

bool Geometry(int fd, void *output, uint32_t outputSize, uint32_t *bytesReturned)
{
   DiskGeometry geometry = {0, kFixedMedia, 0, 0, 512};
   struct hd_geometry hd = {};
   // When this ioctl fails but the fallback succeeds, the last error it set stays behind; it means
   // something only when the result is false.
   if (Platform_Ioctl(fd, HDIO_GETGEO, &hd) == 0) {
      geometry.cylinders = hd.cylinders;
      geometry.tracksPerCylinder = hd.heads;
      geometry.sectorsPerTrack = hd.sectors;
   } else {
      uint64_t bytes = 0;
      if (!LengthOf(fd, &bytes)) {
         return false;
      }
      // One cylinder is 255 * 63 * 512 = 8225280 bytes and the division drops the remainder: 1 GiB
      // (1073741824 bytes) gives 130 cylinders, and a device smaller than one cylinder gives 0.
      geometry.cylinders =
         static_cast<int64_t>(bytes / (uint64_t{kDefaultHeads} * kDefaultSectorsPerTrack * 512));
      geometry.tracksPerCylinder = kDefaultHeads;
      geometry.sectorsPerTrack = kDefaultSectorsPerTrack;
   }
   return Answer(&geometry, sizeof geometry, output, outputSize, bytesReturned);
}

bool Identify(int fd, void *output, uint32_t outputSize, uint32_t *bytesReturned)
{
   // Checked before the device is asked: header and data together need 528 bytes.
   if (output == nullptr || outputSize < kIdentifyHeader + kIdentifyBytes) {
      return Fail(ERROR_INSUFFICIENT_BUFFER);
   }
   // The ioctl fills a local array, so a failure leaves the caller's buffer untouched.
   uint8_t identity[kIdentifyBytes] = {};
   if (Platform_Ioctl(fd, HDIO_GET_IDENTITY, identity) != 0) {
      return false;
   }
   uint8_t *out = static_cast<uint8_t *>(output);
   memset(out, 0, kIdentifyHeader);
   uint32_t size = kIdentifyBytes;
   // The first four header bytes hold the data size, 512, in host byte order; the other twelve
   // stay zero. memcpy works whatever the alignment of output.
   memcpy(out, &size, sizeof size);
   memcpy(out + kIdentifyHeader, identity, kIdentifyBytes);
   if (bytesReturned != nullptr) {
      *bytesReturned = kIdentifyHeader + kIdentifyBytes;
   }
   return true;
}

bool Number(int fd, void *output, uint32_t outputSize, uint32_t *bytesReturned)
{
   struct stat st = {};
   if (Platform_Fstat(fd, &st) != 0) {
      return false;
   }
   // st_rdev names a device only for device nodes, so a regular file is refused here.
   if (!S_ISBLK(st.st_mode)) {
      return Fail(ERROR_INVALID_FUNCTION);
   }
   /* The kernel device number as the disk library names disks (W32Util_DiskNumber). */
   uint32_t diskNumber = (major(st.st_rdev) << 20) | (minor(st.st_rdev) & 0xFFFFFu);
   // The partition number is always 0; a partition differs by its minor instead. Device 8:16 gives
   // 8 << 20 | 16 = 8388624, and 8:17 gives 8388625.
   DeviceNumber number = {kFileDeviceDisk, diskNumber, 0};
   return Answer(&number, sizeof number, output, outputSize, bytesReturned);
}

} // namespace

extern "C" bool Platform_DeviceControl(int64_t handle, uint32_t code, const void *, uint32_t,
                                       void *output, uint32_t outputSize,
                                       uint32_t *bytesReturned) {
   // Cleared first so that every failure path below reports 0 bytes; the helpers overwrite it only
   // on success.
   if (bytesReturned != nullptr) {
      *bytesReturned = 0;
   }
   int fd = static_cast<int>(handle);
   switch (code) {
   case kGetLengthInfo: {
      uint64_t bytes = 0;
      if (!LengthOf(fd, &bytes)) {
         return false;
      }
      return Answer(&bytes, sizeof bytes, output, outputSize, bytesReturned);
   }
   case kGetDriveGeometry:
      return Geometry(fd, output, outputSize, bytesReturned);
   case kSmartRcvDriveData:
      return Identify(fd, output, outputSize, bytesReturned);
   case kGetDeviceNumber:
      return Number(fd, output, outputSize, bytesReturned);
   case PLATFORM_FSCTL_SET_SPARSE:
      /* Files on Linux are sparse already: nothing to mark. */
      return true;
   default:
      return Fail(ERROR_INVALID_FUNCTION);
   }
}
