/*
 * Small-file reads for the host information modules. Files under /proc and /sys report a size
 * of 0 or 4096 whatever they hold, so the size is never asked: the file is read until end of
 * file or the caller's limit.
 */
#include "misc/win32/hostinfoFile.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>

#include "base/utilMem.h"
#include "platform/platformError.h"
#include "platform/platformSyscall.h"

extern "C" uint32_t
HostinfoReadSmallFile(const char *path, size_t maxBytes, uint8_t **data, size_t *length)
{
   *data = nullptr;
   *length = 0;

   int fd = Platform_Open(path, O_RDONLY, 0);
   if (fd < 0) {
      return Platform_GetLastError();
   }

   size_t capacity = maxBytes < 4096 ? maxBytes : 4096;
   uint8_t *buf = static_cast<uint8_t *>(Mem_MallocOrPanic(capacity + 1));
   size_t used = 0;
   uint32_t error = 0;

   while (used < maxBytes) {
      if (used == capacity) {
         capacity = capacity * 2 < maxBytes ? capacity * 2 : maxBytes;
         buf = static_cast<uint8_t *>(Mem_ReallocOrPanic(buf, capacity + 1));
      }
      ssize_t n = Platform_Read(fd, buf + used, capacity - used);
      if (n < 0) {
         if (errno == EINTR) {
            continue;
         }
         error = Platform_GetLastError();
         break;
      }
      if (n == 0) {
         break;
      }
      used += static_cast<size_t>(n);
   }

   {
      PlatformErrorStateSaver saver;
      Platform_Close(fd);
   }
   if (error != 0) {
      PlatformErrorStateSaver saver;
      Mem_Free(buf);
      return error;
   }
   buf[used] = 0;
   *data = buf;
   *length = used;
   return 0;
}

extern "C" const char *
HostinfoPathFromEnv(const char *variable, const char *fallback)
{
   const char *value = getenv(variable);

   return value != nullptr && value[0] != '\0' ? value : fallback;
}

extern "C" void
HostinfoTrimTrailingSpace(char *text)
{
   size_t n = strlen(text);

   while (n > 0 && isspace(static_cast<unsigned char>(text[n - 1]))) {
      text[--n] = '\0';
   }
}
