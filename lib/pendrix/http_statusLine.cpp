/*
 * Walks the line once from left to right with a single index and returns false at the first
 * character out of place.
 */
#include "pendrix/http_statusLine.h"

namespace Pendrix::Http::Internal {

bool ParseStatusLine(std::string_view line, int &code, std::string &reason)
{
   if (line.substr(0, 5) != "HTTP/") {
      return false;
   }
   size_t i = 5;
   // Tests the bound first, so looking ahead on a short line gives false.
   auto digit = [&](size_t at) { return at < line.size() && line[at] >= '0' && line[at] <= '9'; };
   if (!digit(i)) {
      return false;
   }
   i++;
   if (i < line.size() && line[i] == '.') {
      if (!digit(i + 1)) {
         return false;
      }
      i += 2;
   }
   if (i >= line.size() || line[i] != ' ') {
      return false;
   }
   i++;
   if (!digit(i) || !digit(i + 1) || !digit(i + 2)) {
      return false;
   }
   code = (line[i] - '0') * 100 + (line[i + 1] - '0') * 10 + (line[i + 2] - '0');
   i += 3;
   if (i < line.size() && line[i] != ' ') {
      return false;
   }
   // For "HTTP/1.1 200 " i is 12, the last index, and substr(13) is a valid empty reason.
   reason = i < line.size() ? std::string(line.substr(i + 1)) : std::string();
   return code >= 100;
}

} // namespace Pendrix::Http::Internal
