/*
 * The asynchronous client's entry points that classic sessions call.
 */
#pragma once

#include <cstdint>

#include "nfclib/nfcErr.h"

struct NfcSession;

extern "C" {
/* Ends the session's asynchronous context, if any, and clears it. */
NfcErrorCode NfcAio_CloseSession(NfcSession *session);
/* Asks the server to serve the session from the given resource pool. */
NfcErrorCode NfcAio_SetResourcePool(NfcSession *session, uint32_t pool);
}
