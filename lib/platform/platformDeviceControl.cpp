/*
 * Device control: the codes known so far (none).
 */
#include "platform/platformDeviceControl.h"

#include "platform/platformError.h"

extern "C" bool Platform_DeviceControl(int64_t, uint32_t, const void *, uint32_t, void *,
                                       uint32_t, uint32_t *bytesReturned) {
   if (bytesReturned != nullptr) {
      *bytesReturned = 0;
   }
   Platform_SetLastError(ERROR_INVALID_FUNCTION);
   return false;
}
