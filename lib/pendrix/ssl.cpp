/*
 * TLS contexts and the one-time set-up of OpenSSL and libcurl.
 *
 * curl_global_init is not safe to race with other threads that use libcurl, so every path into
 * the HTTP client (InitSSL, making a user agent) goes through one std::call_once here.
 */
#include "pendrix/ssl.h"

#include "pendrix/exception.h"
#include "pendrix/http_internal.h"

#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <mutex>

namespace Pendrix::Http::Internal {

// The outcome is kept in a static, so a failed set-up is not tried again: each later call throws
// the same error. call_once also makes concurrent callers wait until result is written.
void EnsureHttpGlobals()
{
   static std::once_flag once;
   static CURLcode result = CURLE_OK;
   std::call_once(once, [] {
      // A TLS failure is stored as a curl code so that one variable serves both libraries; curl is
      // then not initialized.
      if (OPENSSL_init_ssl(0, nullptr) != 1) {
         result = CURLE_FAILED_INIT;
         return;
      }
      result = curl_global_init(CURL_GLOBAL_DEFAULT);
   });
   if (result != CURLE_OK) {
      throw Exception(std::string("Cannot initialize the TLS and HTTP libraries: ") +
                      curl_easy_strerror(result));
   }
}

} // namespace Pendrix::Http::Internal

namespace Pendrix::Ssl {

namespace {

std::string OpenSslReason()
{
   // Peeking takes the newest error and leaves it in the thread's queue.
   unsigned long code = ERR_peek_last_error();
   if (code == 0) {
      return "no details";
   }
   char buf[256];
   ERR_error_string_n(code, buf, sizeof buf);
   return buf;
}

} // namespace

void InitSSL(const std::string &libraryDirectory)
{
   // A directory that would have no effect is refused, not silently ignored.
   if (!libraryDirectory.empty()) {
      throw Exception("InitSSL: the TLS library is linked in; no library directory '" +
                      libraryDirectory + "' is used");
   }
   Http::Internal::EnsureHttpGlobals();
}

SSLContext::SSLContext(Ref<Crypto::KeyStore> keyStore) : mKeyStore(std::move(keyStore)) {}

// Applies the settings to a context the caller supplies; a throw part-way leaves the earlier ones
// in place.
void SSLContext::Configure(SSL_CTX *ctx) const
{
   if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1) {
      throw Exception("Cannot set the TLS protocol floor: " + OpenSslReason());
   }
   SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION);
   // Without a certificate the protocol settings above still hold, and no client certificate is
   // offered.
   if (!mKeyStore || !mKeyStore->GetCertificate()) {
      return;
   }
   // The certificate goes in first, so OpenSSL checks the key against it and a mismatched pair
   // fails here.
   if (SSL_CTX_use_certificate(ctx, mKeyStore->GetCertificate()->GetX509()) != 1 ||
       SSL_CTX_use_PrivateKey(ctx, mKeyStore->GetPrivateKey()->GetEVPKey()) != 1) {
      throw Exception("Cannot install the TLS client certificate: " + OpenSslReason());
   }
   for (const Ref<Crypto::Certificate> &c : mKeyStore->GetChain()) {
      // Chain entries attach to the certificate just installed, hence the order. The add1 form
      // takes its own reference, so the key store keeps its own.
      if (SSL_CTX_add1_chain_cert(ctx, c->GetX509()) != 1) {
         throw Exception("Cannot install the TLS certificate chain: " + OpenSslReason());
      }
   }
}

// Just stores the key store; certificates are not installed until Configure runs.
Ref<SSLContext> CreateSSLContext(Ref<Crypto::KeyStore> keyStore, bool serverSide)
{
   if (serverSide) {
      throw Exception("CreateSSLContext: server-side TLS contexts are not supported");
   }
   Http::Internal::EnsureHttpGlobals();
   return MakeRef<SSLContext>(std::move(keyStore));
}

} // namespace Pendrix::Ssl
