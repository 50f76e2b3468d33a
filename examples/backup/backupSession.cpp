/*
 * Turns a login, a secret and a machine spec into one block of connect parameters and starts a
 * session with it. The block borrows the callers' strings, so they must stay alive and unchanged
 * until the start call returns. An empty thumbprint or snapshot is handed over as NULL.
 */
#include "backupSession.h"

#include <cstring>

namespace Backup {

GrixZylAccess_Session *StartMachineSession(const ServerLogin &login, const char *secret,
                                           const std::string &vmSpec,
                                           const std::string &snapshot,
                                           GrixZylAccess_ErrorRecord **error)
{
   GrixZylAccess_ConnectParams params;
   // Zeroed first, so a field not set below is 0 or NULL instead of stack garbage.
   memset(&params, 0, sizeof params);
   params.vmSpec = vmSpec.c_str();
   params.serverName = login.server.c_str();
   params.thumbprint = login.thumbprint.empty() ? nullptr : login.thumbprint.c_str();
   params.port = static_cast<uint32_t>(login.port);
   params.spec.specType = YOXRUVEDOD_SPEC_VM;
   if (login.useCookie) {
      params.credType = GRIXZYLACCESS_CRED_SESSION_ID;
      params.creds.sessionId.cookie = secret;
      params.creds.sessionId.userName = login.user.c_str();
   } else {
      params.credType = GRIXZYLACCESS_CRED_USER_PASSWORD;
      params.creds.userPassword.userName = login.user.c_str();
      params.creds.userPassword.password = secret;
   }
   return GrixZylAccess_StartSession(&params, snapshot.empty() ? nullptr : snapshot.c_str(),
                                     error);
}

} // namespace Backup
