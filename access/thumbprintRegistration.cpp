#include "access/thumbprintRegistration.h"

#include <cstring>

#include "access/serverNameCheck.h"
#include "access/zylAccessException.h"
#include "pendrix/app.h"
#include "ssl/sslIdDb.h"
#include "string/str.h"

namespace YoxRuveDodCommon {

namespace {

/* Every thumbprint the library registers or looks up has this digest type. */
constexpr uint32_t kDigestType = 1;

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

   char host[kMaxServerNameLength];
   Str_CopyOrPanic(host, params.serverName, sizeof host);
   if (host[0] == '[') {
      Str_CopyOrPanic(host, params.serverName + 1, sizeof host);
      char *close = strrchr(host, ']');
      if (close != nullptr) {
         *close = '\0';
      }
   }

   /*
    * Parsed first: whether a bad text is refused must not depend on what the store happens
    * to hold for the host already.
    */
   SSLIdHolder given;
   given.id = SSLId_FromString(kDigestType, params.thumbprint);
   if (given.id == nullptr) {
      throw GrixZylAccess::ZylAccessException(YOX_E_INVALID_ARG, "Invalid server SSL thumbprint.");
   }

   const SSLIdDb *db = SSLIdDb_GetMemoryDb();
   SSLIdHolder stored;
   stored.id = SSLIdDb_Lookup(db, host, kDigestType);
   if (stored.id == nullptr) {
      SSLIdDb_Add(db, host, given.id);
   }
   SSLIdDb_Release(db);
}

} // namespace YoxRuveDodCommon
