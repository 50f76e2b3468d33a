/*
 * The TLS layer's calls into OpenSSL, which it loads by name at run time (sslLoad.h).
 *
 * OpenSSL's headers are included for their types and constants only. Every call goes through
 * a wrapper of the same name in the namespace SSLWrapper, which calls through the pointer that
 * resolution stored; a wrapper whose pointer is still empty (OpenSSL not loaded yet) stops the
 * process with "SSL wrapper: invoked uninitialized function <name>!".
 *
 * Why a namespace and not the plain C names: the process usually has OpenSSL loaded already
 * (libcurl links it). A global function named ERR_get_error in this program would take the
 * place of OpenSSL's own for every library in the process, and libcurl would end up in our
 * wrapper. Callers therefore write SSLWrapper::ERR_get_error().
 *
 * OpenSSL's function-like macros (SSL_CTX_set_mode, SSL_set_tlsext_host_name ...) expand to
 * direct calls of OpenSSL and must not be used here; the code calls SSLWrapper::SSL_CTX_ctrl
 * and SSLWrapper::SSL_ctrl with the symbolic control numbers instead.
 */
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

/* The FIPS and engine entry points are deprecated in OpenSSL 3 but still resolved. */
#ifndef OPENSSL_SUPPRESS_DEPRECATED
#define OPENSSL_SUPPRESS_DEPRECATED
#endif
#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/engine.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

/* Which of the two libraries exports an entry point. */
enum SSLLibrary {
   SSL_LIBRARY_CRYPTO = 0,
   SSL_LIBRARY_SSL = 1,
};

/* Untyped storage of a resolved entry point. */
using SSLEntryPointFn = void (*)(void);

/* One row of the resolution table: where to look, what for, where to keep it. */
struct SSLEntryPoint {
   SSLLibrary library;
   const char *name;
   std::atomic<SSLEntryPointFn> *slot;
};

namespace SSLWrapper {

#define SSL_WRAP(library, result, name, params, args) result name params;
#include "ssl/sslWrapperList.h"
#undef SSL_WRAP

} // namespace SSLWrapper

/* The FIPS requests of the interface the layer was written for; OpenSSL 3 has neither. */
using SSLFipsModeSetFn = int (*)(int onoff);
using SSLFipsModeFn = int (*)(void);

extern "C" {
/*
 * The resolution table, in resolution order, and its length. The last two rows are
 * "FIPS_mode_set" and "FIPS_mode" (crypto library).
 */
const SSLEntryPoint *SSLEntryPoints(size_t *count);

/* The resolved FIPS entry points, or NULL. */
SSLFipsModeSetFn SSLFipsModeSetEntry(void);
SSLFipsModeFn SSLFipsModeEntry(void);
}
