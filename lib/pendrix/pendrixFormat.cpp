/*
 * printf-style formatting for the C entry points. The support libraries log with the
 * Windows-style conversions ("%I64u", "%S" for UTF-16), so the text goes through the project's
 * own printf engine, not the C library's.
 */
#include "pendrix/pendrixFormat.h"

#include "base/utilMem.h"
#include "string/str.h"

std::string PendrixFormatV(const char *fmt, va_list args)
{
   if (fmt == nullptr) {
      return {};
   }
   va_list copy;
   va_copy(copy, args);
   size_t length = 0;
   char *text = Str_VAllocPrintf(&length, fmt, copy);
   va_end(copy);
   if (text == nullptr) {
      // A format the engine refuses still leaves a trace of what was meant to be logged.
      return fmt;
   }
   std::string result(text, length);
   Mem_Free(text);
   return result;
}
