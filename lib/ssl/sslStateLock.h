/*
 * The TLS layer's process-wide recursive lock "sslStateLock".
 *
 * One lock guards the TLS library's one-time set-up, the loading of the client certificate and
 * the thumbprint store, so that these never observe each other half done. It is recursive
 * because set-up code that holds it calls into the store.
 */
#pragma once

#include "pendrix/mxuser.h"

#define SSL_STATE_LOCK_RANK 0xf0007085u

extern "C" {
/* The lock, created on first use by whichever thread asks first; never NULL, never destroyed. */
MXUserRecLock *SSL_GetStateLock(void);
}
