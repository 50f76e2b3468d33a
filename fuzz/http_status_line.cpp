/*
 * The status line of an HTTP response from arbitrary bytes: a line accepted has a code of
 * three digits that appears where the line has it, and a reason that ends the line.
 */
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "pendrix/http_statusLine.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   std::string_view line(reinterpret_cast<const char *>(data), size);
   int code = 0;
   std::string reason;
   if (!Pendrix::Http::Internal::ParseStatusLine(line, code, reason)) {
      return 0;
   }
   size_t space = line.find(' ');
   if (code < 100 || code > 999 || line.substr(0, 5) != "HTTP/" ||
       space == std::string_view::npos || line.substr(space + 1, 3) != std::to_string(code)) {
      std::abort();
   }
   std::string_view rest = line.substr(space + 4);
   if (rest.empty() ? !reason.empty() : rest != " " + reason) {
      std::abort();
   }
   return 0;
}
