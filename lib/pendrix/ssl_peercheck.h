/*
 * The TLS peer check of the HTTP user agent (internal).
 *
 * libcurl makes a fresh OpenSSL context for every new connection and hands it to
 * ConfigureSslCtx (CURLOPT_SSL_CTX_FUNCTION) before the handshake. There the runtime's TLS
 * context is applied and, for a pinned peer, certificate verification is replaced by a
 * comparison of the leaf certificate's digest with the expected thumbprint. A mismatch fails the
 * handshake itself, so not one byte of a request reaches a peer that was refused.
 */
#pragma once

#include "pendrix/crypto_thumbprint.h"
#include "pendrix/ssl.h"

#include <curl/curl.h>

#include <optional>
#include <string>

namespace Pendrix::Ssl::Internal {

struct PeerCheck {
   /* Set by the user agent before a transfer. */
   const SSLContext *context = nullptr;
   std::optional<Crypto::Thumbprint> expected;

   /* What the last handshake found. */
   bool refused = false;
   std::string presented; /* thumbprint of the refused certificate, same digest as expected */
   std::string failure;   /* the TLS context could not be applied */

   void ResetResults()
   {
      refused = false;
      presented.clear();
      failure.clear();
   }
};

/* CURLOPT_SSL_CTX_FUNCTION; userptr is the PeerCheck, which must outlive the handle. */
CURLcode ConfigureSslCtx(CURL *curl, void *sslctx, void *userptr);

} // namespace Pendrix::Ssl::Internal
