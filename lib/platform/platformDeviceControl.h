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
 * Every other code fails with ERROR_INVALID_FUNCTION, as a device that does not know it.
 */
#pragma once

#include <cstdint>

extern "C" {
/*
 * True with the output's byte count in *bytesReturned (when not NULL); false with the Win32
 * last error set and *bytesReturned 0.
 */
bool Platform_DeviceControl(int64_t handle, uint32_t code, const void *input, uint32_t inputSize,
                            void *output, uint32_t outputSize, uint32_t *bytesReturned);
}
