/*
 * Positional formats: "%1" .. "%9" and "%%".
 */
#include "pendrix/positionalFormat.h"

#include <charconv>
#include <cinttypes>
#include <cstdio>

namespace Pendrix {

// Works in one pass from left to right: argument text is appended and not scanned again, so a '%'
// inside an argument stays as it is. With the single argument "a", "%1 %2 100%%" gives "a %2
// 100%".
std::string FormatPositional(std::string_view format, std::span<const std::string> args)
{
   std::string out;
   out.reserve(format.size() + 32);
   for (size_t i = 0; i < format.size(); i++) {
      const char c = format[i];
      // The length test keeps format[i + 1] in range when the format ends in '%'.
      if (c != '%' || i + 1 == format.size()) {
         out += c;
         continue;
      }
      const char next = format[i + 1];
      if (next == '%') {
         out += '%';
         i++;
      } else if (next >= '1' && next <= '9' && static_cast<size_t>(next - '1') < args.size()) {
         // Just one digit is read, so "%12" is the first argument followed by a '2'.
         out += args[next - '1'];
         i++;
      } else {
         out += c; /* a plain '%', or an argument that was not given: kept as written */
      }
   }
   return out;
}

std::string LogArgText(const char *text)
{
   return text != nullptr ? std::string(text) : std::string("(null)");
}

std::string LogArgText(std::string_view text)
{
   return std::string(text);
}

std::string LogArgText(char c)
{
   return std::string(1, c);
}

std::string LogArgText(bool value)
{
   return value ? "true" : "false";
}

std::string LogArgText(long long value)
{
   return std::to_string(value);
}

std::string LogArgText(unsigned long long value)
{
   return std::to_string(value);
}

std::string LogArgText(double value)
{
   char buf[64];
   // to_chars writes no terminator, so the string is cut at result.ptr.
   const auto result = std::to_chars(buf, buf + sizeof buf, value);
   return std::string(buf, result.ptr);
}

std::string LogArgText(const void *pointer)
{
   // "0x", two hex digits per byte and the terminator: 19 bytes for 8-byte pointers.
   char buf[2 + 2 * sizeof(void *) + 1];
   std::snprintf(buf, sizeof buf, "0x%" PRIxPTR, reinterpret_cast<uintptr_t>(pointer));
   return buf;
}

} // namespace Pendrix
