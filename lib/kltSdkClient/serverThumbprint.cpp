/*
 * The thumbprint a connection expects: see serverThumbprint.h.
 */
#include "kltSdkClient/serverThumbprint.h"

#include "ssl/sslIdDb.h"

namespace KltSdkClient {

std::string StoredServerThumbprint(const std::string &urlHost)
{
   const SSLIdDb *db = SSLIdDb_GetMemoryDb();
   SSLId *id = SSLIdDb_Lookup(db, urlHost.c_str(), kServerThumbprintDigestType);
   std::string text;
   if (id != nullptr) {
      text = SSLId_ToString(id);
      // The looked-up id belongs to this function and is freed once its text is copied. The store
      // is released whether or not an id was found.
      SSLId_Free(id);
   }
   SSLIdDb_Release(db);
   return text;
}

} // namespace KltSdkClient
