/*
 * Helpers shared by the W32Util modules.
 */
#include "misc/win32/w32utilInt.h"

#include <cerrno>
#include <cstdarg>
#include <cstring>

#include <fcntl.h>

#include "base/log.h"
#include "base/utilMem.h"
#include "misc/container/dynbuf.h"
#include "platform/platformError.h"
#include "platform/platformSyscall.h"
#include "unicode/unicodeBase.h"

void
W32UtilLog(const char *fmt, ...)
{
   va_list args;
   va_start(args, fmt);
   LogV(fmt, args);
   va_end(args);
}

char *
W32UtilReadSmallFile(const char *path, size_t maxBytes, size_t *length)
{
   int fd = Platform_Open(path, O_RDONLY, 0);
   if (fd < 0) {
      return nullptr;
   }

   ByteBuffer content;
   ByteBuffer_Init(&content);
   char chunk[4096];
   bool ok = true;
   for (;;) {
      ssize_t n = Platform_Read(fd, chunk, sizeof chunk);
      if (n < 0) {
         if (errno == EINTR) {
            continue;
         }
         ok = false;
         break;
      }
      if (n == 0) {
         break;
      }
      if (content.size + static_cast<uint64_t>(n) > maxBytes) {
         Platform_SetLastError(ERROR_FILE_TOO_LARGE);
         ok = false;
         break;
      }
      if (!ByteBuffer_Append(&content, chunk, static_cast<uint64_t>(n))) {
         Platform_SetLastError(ERROR_NOT_ENOUGH_MEMORY);
         ok = false;
         break;
      }
   }
   if (ok && !ByteBuffer_Append(&content, "", 1)) {
      Platform_SetLastError(ERROR_NOT_ENOUGH_MEMORY);
      ok = false;
   }

   {
      PlatformErrorStateSaver saved;
      Platform_Close(fd);
      if (!ok) {
         ByteBuffer_Destroy(&content);
      }
   }
   if (!ok) {
      return nullptr;
   }
   if (length != nullptr) {
      *length = static_cast<size_t>(content.size - 1);
   }
   return static_cast<char *>(ByteBuffer_Detach(&content));
}

char16_t *
W32UtilUtf16ForLog(const char *text)
{
   char *utf16 = Unicode_GetBytesInEncoding(text, STRING_ENCODING_UTF16_LE);
   if (utf16 == nullptr) {
      /* Not valid UTF-8 (a mount point is any byte string): log an escaped copy. */
      char *escaped = Unicode_EscapeBuffer(text, -1, STRING_ENCODING_UTF8);
      utf16 = Unicode_GetBytesInEncoding(escaped, STRING_ENCODING_UTF16_LE);
      Mem_Free(escaped);
      if (utf16 == nullptr) {
         utf16 = static_cast<char *>(Mem_CallocOrPanic(1, sizeof(char16_t)));
      }
   }
   return reinterpret_cast<char16_t *>(utf16);
}
