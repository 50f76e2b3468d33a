/* The session of one machine, as the backup and the restore both open it. */
#pragma once

#include <string>

#include "GrixZylAccess.h"

namespace Backup {

/* Who logs in where: the server, its port (0 for the protocol's) and thumbprint, the user. */
struct ServerLogin {
   std::string server;
   unsigned long port = 0;
   std::string thumbprint; /* empty: the certificate must chain to a trusted authority */
   std::string user;
   bool useCookie = false; /* the secret is an existing session's cookie */
};

/* Logs in for the machine (a snapshot of it when snapshot is not empty); NULL and *error. */
GrixZylAccess_Session *StartMachineSession(const ServerLogin &login, const char *secret,
                                           const std::string &vmSpec,
                                           const std::string &snapshot,
                                           GrixZylAccess_ErrorRecord **error);

} // namespace Backup
