/*
 * Device control of an open file or device: a control code with an input and an output
 * buffer, as Windows' DeviceIoControl takes them.
 *
 * No control code is understood yet: every call fails with ERROR_INVALID_FUNCTION, as a
 * device that does not know the code answers. The codes that block devices need are added
 * here, each turned into the ioctl of the system-call table that carries it.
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
