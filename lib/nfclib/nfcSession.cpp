/*
 * Allocation of the session record.
 */
#include "nfclib/nfcSession.h"

#include <new>

#include "base/utilMem.h"
#include "pendrix/mxuser.h"

// Builds a zeroed session in place in heap memory and gives it both locks, which
// Nfc_CloseSessionEx later destroys before it frees the memory.
extern "C" NfcErrorCode
NfcAllocSession(NfcSession **session)
{
   NfcSession *s = new (Mem_CallocOrPanic(1, sizeof(NfcSession))) NfcSession{};
   s->lastErrorLock = MXUser_CreateRWLock("nfcLibLastErrorLock", NFC_LAST_ERROR_LOCK_RANK);
   s->aioContextLock = MXUser_CreateRWLock("nfcAioContextLock", NFC_AIO_CONTEXT_LOCK_RANK);
   *session = s;
   return NFC_SUCCESS;
}
