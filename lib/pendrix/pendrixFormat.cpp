/*
 * printf-style formatting for the C entry points.
 */
#include "pendrix/pendrixFormat.h"

#include <cstdio>

std::string PendrixFormatV(const char *fmt, va_list args)
{
   if (fmt == nullptr) {
      return {};
   }
   va_list sizing;
   va_copy(sizing, args);
   const int length = std::vsnprintf(nullptr, 0, fmt, sizing);
   va_end(sizing);
   if (length <= 0) {
      return {};
   }
   std::string text(static_cast<size_t>(length), '\0');
   va_list writing;
   va_copy(writing, args);
   std::vsnprintf(text.data(), text.size() + 1, fmt, writing);
   va_end(writing);
   return text;
}
