/*
 * Paths are UTF-8 on this platform and the C runtime opens them as they are; there is no
 * MAX_PATH limit to enforce. A failure leaves errno to the caller and also sets the thread's
 * Win32 last error, which is what the callers read.
 */
#include "misc/text/fileStdio.h"

#include "platform/platformError.h"

extern "C" FILE *
File_OpenStdio(const char *path, const char *mode)
{
   FILE *stream = fopen(path, mode);

   if (stream == nullptr) {
      Platform_SetLastErrorFromErrno();
   }
   return stream;
}
