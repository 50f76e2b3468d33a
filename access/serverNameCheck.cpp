/*
 * Throws on a null, empty or overlong name, so code that runs after the check can rely on a
 * bounded text.
 */
#include "access/serverNameCheck.h"

#include <cstring>

#include "GrixZylAccess.h"
#include "access/thumbprintRegistration.h"
#include "access/zylAccessException.h"

namespace GrixZylAccess {

void CheckServerName(const char *serverName)
{
   if (serverName == nullptr || serverName[0] == '\0') {
      throw ZylAccessException(YOX_E_INVALID_ARG, "Invalid server name: no server name given.");
   }
   // strnlen stops reading at the limit: 127 characters pass, 128 are refused.
   if (strnlen(serverName, YoxRuveDodCommon::kMaxServerNameLength) >=
       YoxRuveDodCommon::kMaxServerNameLength) {
      throw ZylAccessException(YOX_E_INVALID_ARG,
                               "Invalid server name: it has 128 characters or more.");
   }
}

} // namespace GrixZylAccess
