#include "kltSdkClient/util/hexDigits.h"

#include <cctype>

namespace YoxRuveDodCommon {

std::string KeepHexDigits(const std::string &text)
{
   std::string digits;
   for (char c : text) {
      if (std::isxdigit(static_cast<unsigned char>(c))) {
         digits += c;
      }
   }
   return digits;
}

} // namespace YoxRuveDodCommon
