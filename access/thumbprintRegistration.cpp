#include "access/thumbprintRegistration.h"

#include "access/serverNameCheck.h"
#include "access/zylAccessException.h"
#include "kltSdkClient/serverThumbprint.h"
#include "pendrix/app.h"
#include "ssl/sslIdDb.h"

namespace YoxRuveDodCommon {

namespace {

/* Frees the thumbprint value on every way out. */
struct SSLIdHolder {
   SSLId *id = nullptr;
   ~SSLIdHolder()
   {
      if (id != nullptr) {
         SSLId_Free(id);
      }
   }
};

} // namespace

void RegisterThumbprint(const GrixZylAccess::ConnectParams &params)
{
   Pendrix::Service::GetApp()->GetLogger()->Log(Pendrix::Service::kLogTrivia,
                                                "Process SSL thumbprint.");
   GrixZylAccess::CheckServerName(params.serverName);

   /*
    * Parsed first: whether a bad text is refused must not depend on what the store happens
    * to hold for the host already.
    */
   SSLIdHolder given;
   given.id = SSLId_FromString(KltSdkClient::kServerThumbprintDigestType, params.thumbprint);
   if (given.id == nullptr) {
      throw GrixZylAccess::ZylAccessException(YOX_E_INVALID_ARG, "Invalid server SSL thumbprint.");
   }

   const SSLIdDb *db = SSLIdDb_GetMemoryDb();
   SSLIdHolder stored;
   /* Filed under the store's host key, which the connection's lookup of its URL host meets. */
   stored.id = SSLIdDb_Lookup(db, params.serverName, KltSdkClient::kServerThumbprintDigestType);
   if (stored.id == nullptr) {
      SSLIdDb_Add(db, params.serverName, given.id);
   }
   SSLIdDb_Release(db);
}

} // namespace YoxRuveDodCommon
