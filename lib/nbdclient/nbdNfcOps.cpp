/*
 * The NBD client's NFC transports (kinds 1-4). Not built yet: their connect refuses with 18,
 * so an open of such a string fails cleanly.
 */
#include "base/log.h"
#include "nbdclient/nbdClientInt.h"

namespace {

NBDErrorCode
NbdNfcConnect(NBD_Context *, const char *, int, const char *, const char *, char **)
{
   Log("Calling unimplemented function : %s \n", "NbdNfcConnect");
   return NBD_ERR_NOT_IMPLEMENTED;
}

void
NbdNfcDisconnect(NBD_Context *)
{
}

} // namespace

extern "C" {

void
NbdNfcFillOps(NBD_Context *ctx)
{
   ctx->connect = NbdNfcConnect;
   ctx->disconnect = NbdNfcDisconnect;
}

NBDErrorCode
Nbd_ClientSetCallback(NBD_Context *ctx, uint32_t type, const NbdHostSwitchCallbacks *)
{
   Log("%s: Set callback on '%s' with type %d.\n", "Nbd_ClientSetCallback",
       ctx != nullptr && ctx->path != nullptr ? ctx->path : "", type);
   return NBD_ERR_INVALID_INPUT;
}
}
