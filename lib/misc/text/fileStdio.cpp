/*
 * Paths are UTF-8 on this platform and the C runtime opens them as they are; there is no
 * MAX_PATH limit to enforce. A failure leaves errno to the caller and also sets the thread's
 * Win32 last error, which is what the callers read.
 */
#include "misc/text/fileStdio.h"

#include "platform/platformSyscall.h"

extern "C" FILE *
File_OpenStdio(const char *path, const char *mode)
{
   return Platform_Fopen(path, mode);
}
