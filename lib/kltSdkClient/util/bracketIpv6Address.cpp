/*
 * Brackets a bare IPv6 literal by counting colons, without parsing it: the single colon of
 * "host1:902" is left alone.
 */
#include "kltSdkClient/util/bracketIpv6Address.h"

#include <algorithm>

namespace YoxRuveDodCommon {

std::string BracketIpv6Address(const std::string &name)
{
   if (name.find('[') == std::string::npos && std::count(name.begin(), name.end(), ':') >= 2) {
      return "[" + name + "]";
   }
   return name;
}

} // namespace YoxRuveDodCommon
