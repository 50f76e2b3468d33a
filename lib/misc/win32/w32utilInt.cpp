/*
 * Helpers shared by the W32Util modules.
 */
#include "misc/win32/w32utilInt.h"

#include <cstdarg>

#include "base/log.h"
#include "base/utilMem.h"
#include "unicode/unicodeBase.h"

void
W32UtilLog(const char *fmt, ...)
{
   va_list args;
   va_start(args, fmt);
   LogV(fmt, args);
   va_end(args);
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
