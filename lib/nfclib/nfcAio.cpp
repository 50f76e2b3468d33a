/*
 * Asynchronous-client entry points used by classic sessions. No asynchronous context is made
 * yet, so there is nothing to end and no pool to switch to.
 */
#include "nfclib/nfcAio.h"

#include "nfclib/nfcLog.h"
#include "nfclib/nfcSession.h"

extern "C" NfcErrorCode
NfcAio_CloseSession(NfcSession *session)
{
   if (session != nullptr) {
      session->aioContext = nullptr;
   }
   return NFC_SUCCESS;
}

extern "C" NfcErrorCode
NfcAio_SetResourcePool(NfcSession *session, uint32_t pool)
{
   (void)session;
   NfcLogError("%s: resource pool %u: asynchronous sessions are not available\n",
               "NfcAio_SetResourcePool", pool);
   return NFC_NOT_SUPPORTED;
}
