/*
 * Bounded string functions over the printf engine.
 *
 * The stop lines passed to the stop functions are fixed numbers rather than __LINE__: crash
 * reports and log scanners match "lib/string/str:<line> Buffer too small" across releases, so
 * the number names the check, not the place of the code in this file.
 */
#include "string/str.h"

#include <cstdint>
#include <cstring>

#include "base/utilMem.h"
#include "string/bsd_vsnprintf.h"

namespace {

enum StopLine {
   kStopPrintf = 214,
   kStopCopy = 284,
   kStopCopyBounded = 322,
   kStopAppend = 444,
   kStopAppendBounded = 498,
   kStopAllocPrintf = 657,
};

} // namespace

extern "C" {

char *Str_CopyOrPanic(char *destination, const char *source, size_t size)
{
   const size_t length = std::strlen(source);
   if (length >= size) {
      Util_BufferTooSmall(__FILE__, kStopCopy);
   }
   std::memcpy(destination, source, length + 1);
   return destination;
}

char *Str_CopyBoundedOrPanic(char *destination, size_t size, const char *source, size_t n)
{
   const size_t length = strnlen(source, n);
   if (length >= size) {
      Util_BufferTooSmall(__FILE__, kStopCopyBounded);
   }
   std::memcpy(destination, source, length);
   destination[length] = '\0';
   return destination;
}

char *Str_AppendOrPanic(char *buffer, const char *source, size_t size)
{
   const size_t have = std::strlen(buffer);
   const size_t add = std::strlen(source);
   if (have + add < have || have + add >= size) {
      Util_BufferTooSmall(__FILE__, kStopAppend);
   }
   std::memcpy(buffer + have, source, add + 1);
   return buffer;
}

char *Str_AppendBoundedOrPanic(char *buffer, size_t size, const char *source, size_t n)
{
   const size_t have = strnlen(buffer, size);
   /* Room for n bytes, or for all of a shorter source; written so that no sum can wrap. */
   if (have >= size || (n >= size - have && std::strlen(source) >= size - have)) {
      Util_BufferTooSmall(__FILE__, kStopAppendBounded);
   }
   const size_t add = strnlen(source, n);
   std::memcpy(buffer + have, source, add);
   buffer[have + add] = '\0';
   return buffer;
}

size_t Str_BoundedLength(const char *string, size_t bound)
{
   return strnlen(string, bound);
}

int Str_FormatBounded(char *buffer, size_t size, const char *format, va_list args)
{
   if (size == 0) {
      return -1;
   }
   char *out = buffer;
   const int length = bsd_vsnprintf(&out, size, format, args);
   if (length >= 0 && static_cast<size_t>(length) < size) {
      return length;
   }
   /* Cut: where the engine's copy ended, or where a failed call stopped. */
   const size_t stored = length >= 0 ? size - 1 : strnlen(buffer, size - 1);
   buffer[BsdVsnprintfUtf8Boundary(buffer, stored)] = '\0';
   return -1;
}

int Str_FormatTruncating(char *buffer, size_t size, const char *format, ...)
{
   va_list args;
   va_start(args, format);
   const int length = Str_FormatBounded(buffer, size, format, args);
   va_end(args);
   return length;
}

int Str_PrintfOrPanic(char *buffer, size_t size, const char *format, ...)
{
   va_list args;
   va_start(args, format);
   const int length = Str_FormatBounded(buffer, size, format, args);
   va_end(args);
   if (length == -1) {
      Util_BufferTooSmall(__FILE__, kStopPrintf);
   }
   return length;
}

char *Str_VAllocPrintf(size_t *length, const char *format, va_list args)
{
   char *out = nullptr;
   const int result = bsd_vsnprintf(&out, 0, format, args);
   if (result < 0) {
      return nullptr;
   }
   if (length != nullptr) {
      *length = static_cast<size_t>(result);
   }
   return out;
}

char *Str_AllocPrintf(size_t *length, const char *format, ...)
{
   va_list args;
   va_start(args, format);
   char *out = Str_VAllocPrintf(length, format, args);
   va_end(args);
   return out;
}

char *Str_AllocPrintfOrPanic(size_t *length, const char *format, ...)
{
   va_list args;
   va_start(args, format);
   char *out = Str_VAllocPrintf(length, format, args);
   va_end(args);
   if (out == nullptr) {
      Util_VerifyFailed(__FILE__, kStopAllocPrintf);
   }
   return out;
}

} // extern "C"
