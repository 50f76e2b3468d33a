/*
 * Passes C varargs on to bsd_vsnprintf, which allocates the result when the output pointer starts
 * null and otherwise writes into the caller's buffer.
 */
#include "engineFormat.h"

#include <cstdarg>
#include <cstdio>

#include "base/utilMem.h"
#include "string/bsd_vsnprintf.h"

std::optional<std::string> EngineFormat(const char *format, ...)
{
   va_list args;
   va_start(args, format);
   char *out = nullptr;
   const int length = bsd_vsnprintf(&out, 0, format, args);
   va_end(args);
   if (length < 0) {
      return std::nullopt;
   }
   // Copying by length keeps any NUL bytes inside the text.
   std::string text(out, static_cast<size_t>(length));
   Mem_Free(out);
   return text;
}

int EngineFixed(char *buffer, size_t size, const char *format, ...)
{
   va_list args;
   va_start(args, format);
   char *out = buffer;
   const int length = bsd_vsnprintf(&out, size, format, args);
   va_end(args);
   return length;
}

std::string HexBytes(const std::string &text)
{
   std::string hex;
   // Unsigned, because a negative char would print as FFFFFFC3 rather than C3.
   for (unsigned char ch : text) {
      char part[4];
      std::snprintf(part, sizeof part, "%02X", ch);
      if (!hex.empty()) {
         hex += ' ';
      }
      hex += part;
   }
   return hex;
}
