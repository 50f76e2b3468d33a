/*
 * Two text helpers without state: one filters a string down to its hexadecimal digits, the other
 * brackets a name by counting its colons.
 */
#include "kltSdkClient/util/hexDigits.h"

#include <algorithm>
#include <cctype>

namespace YoxRuveDodCommon {

std::string KeepHexDigits(const std::string &text)
{
   std::string digits;
   for (char c : text) {
      // The cast keeps bytes above 0x7f, negative where char is signed, within the range isxdigit
      // accepts.
      if (std::isxdigit(static_cast<unsigned char>(c))) {
         digits += c;
      }
   }
   return digits;
}

std::string BracketIpv6Address(const std::string &name)
{
   if (name.find('[') == std::string::npos && std::count(name.begin(), name.end(), ':') >= 2) {
      return "[" + name + "]";
   }
   return name;
}

} // namespace YoxRuveDodCommon
