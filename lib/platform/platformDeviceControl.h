/*
 * Device control of an open file or device: a control code with an input and an output
 * buffer, as Windows' DeviceIoControl takes them.
 *
 * The codes of block devices that the disk library sends are answered from the Linux ioctls
 * of the system-call table that carry the same facts, in the layout of the Windows answer:
 * - 0x7405C (disk length): BLKGETSIZE64, 8 bytes.
 * - 0x70000 (drive geometry, 24 bytes, 512 bytes per sector): HDIO_GETGEO, or for a device
 *   that has none (a loop device) 255 heads, 63 sectors per track and the cylinders the size
 *   gives.
 * - 0x7C088 (ATA identify): HDIO_GET_IDENTITY, the 512 identify bytes behind a 16-byte header.
 * - 0x2D1080 (device number, 12 bytes): of a block device only, its kernel device number as
 *   major << 20 | minor, device type 7.
 * - 0x900C4 (mark a file sparse): succeeds doing nothing, as Linux files are sparse already.
 * Every other code fails with ERROR_INVALID_FUNCTION, as a device that does not know it.
 */
#pragma once

#include <cstdint>

/* The control codes answered, and the layouts of their answers. */
inline constexpr uint32_t PLATFORM_IOCTL_DISK_GET_DRIVE_GEOMETRY = 0x70000;
inline constexpr uint32_t PLATFORM_IOCTL_DISK_GET_LENGTH_INFO = 0x7405C;
inline constexpr uint32_t PLATFORM_SMART_RCV_DRIVE_DATA = 0x7C088;
inline constexpr uint32_t PLATFORM_IOCTL_STORAGE_GET_DEVICE_NUMBER = 0x2D1080;
inline constexpr uint32_t PLATFORM_FSCTL_SET_SPARSE = 0x900C4;

struct PlatformDiskGeometry {
   int64_t cylinders;
   uint32_t mediaType;
   uint32_t tracksPerCylinder;
   uint32_t sectorsPerTrack;
   uint32_t bytesPerSector;
};
static_assert(sizeof(PlatformDiskGeometry) == 24);

/* The identify answer: a 16-byte status header, then the 512 bytes of IDENTIFY DEVICE. */
inline constexpr uint32_t PLATFORM_IDENTIFY_HEADER = 16;
inline constexpr uint32_t PLATFORM_IDENTIFY_BYTES = 512;

extern "C" {
/*
 * True with the output's byte count in *bytesReturned (when not NULL); false with the Win32
 * last error set and *bytesReturned 0.
 */
bool Platform_DeviceControl(int64_t handle, uint32_t code, const void *input, uint32_t inputSize,
                            void *output, uint32_t outputSize, uint32_t *bytesReturned);
}
