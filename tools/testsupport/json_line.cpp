/*
 * One-line JSON records: see json_line.h.
 */
#include "tools/testsupport/json_line.h"

namespace GzaTest {

std::string JsonLineValue(const std::string &line, const std::string &key)
{
   // The space after the colon is part of the marker, and the first match in the line wins.
   std::string marker = "\"" + key + "\": ";
   size_t at = line.find(marker);
   if (at == std::string::npos) {
      return "";
   }
   at += marker.size();
   if (at >= line.size()) {
      return "";
   }
   if (line[at] != '"') {
      // An unquoted value ends at the next comma or brace: offset in {"offset": 4096, "count":
      // 512} gives 4096.
      size_t end = line.find_first_of(",}", at);
      return line.substr(at, end == std::string::npos ? std::string::npos : end - at);
   }
   std::string value;
   for (size_t i = at + 1; i < line.size() && line[i] != '"'; i++) {
      char c = line[i];
      if (c == '\\' && i + 1 < line.size()) {
         char e = line[++i];
         if (e == 'u' && i + 4 < line.size()) {
            value += static_cast<char>(std::stoi(line.substr(i + 1, 4), nullptr, 16));
            i += 4;
         } else {
            value += e == 'n' ? '\n' : e == 'r' ? '\r' : e == 't' ? '\t' : e;
         }
      } else {
         value += c;
      }
   }
   return value;
}

} // namespace GzaTest
