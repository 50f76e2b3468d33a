/*
 * Thumbprint pinning inside the OpenSSL handshake.
 *
 * SSL_CTX_set_cert_verify_callback replaces the whole chain verification: for a pinned peer the
 * chain and the name do not matter, only that the leaf certificate is the one the caller named.
 * Verify mode must be SSL_VERIFY_PEER for OpenSSL to act on our answer; libcurl set it to NONE
 * for this context because chain verification is off in pinned mode.
 */
#include "pendrix/ssl_peercheck.h"

#include "pendrix/exception.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

namespace Pendrix::Ssl::Internal {

namespace {

int CheckPinnedLeaf(X509_STORE_CTX *storeCtx, void *arg)
{
   PeerCheck *check = static_cast<PeerCheck *>(arg);
   X509 *leaf = X509_STORE_CTX_get0_cert(storeCtx);
   const Crypto::Thumbprint &expected = *check->expected;
   unsigned char md[EVP_MAX_MD_SIZE];
   unsigned int length = 0;
   const EVP_MD *type = expected.kind == Crypto::ThumbprintKind::Sha1 ? EVP_sha1() : EVP_sha256();
   if (leaf == nullptr || X509_digest(leaf, type, md, &length) != 1) {
      check->refused = true;
      check->presented = "(no certificate)";
      X509_STORE_CTX_set_error(storeCtx, X509_V_ERR_APPLICATION_VERIFICATION);
      return 0;
   }
   if (length == expected.bytes.size() &&
       CRYPTO_memcmp(md, expected.bytes.data(), length) == 0) {
      return 1;
   }
   check->refused = true;
   check->presented = Crypto::FormatThumbprint(std::vector<uint8_t>(md, md + length));
   X509_STORE_CTX_set_error(storeCtx, X509_V_ERR_APPLICATION_VERIFICATION);
   return 0;
}

} // namespace

CURLcode ConfigureSslCtx(CURL *, void *sslctx, void *userptr)
{
   PeerCheck *check = static_cast<PeerCheck *>(userptr);
   SSL_CTX *ctx = static_cast<SSL_CTX *>(sslctx);
   try {
      check->context->Configure(ctx);
   } catch (const std::exception &e) {
      check->failure = e.what();
      return CURLE_SSL_CERTPROBLEM;
   }
   if (check->expected) {
      SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
      SSL_CTX_set_cert_verify_callback(ctx, CheckPinnedLeaf, check);
   }
   return CURLE_OK;
}

} // namespace Pendrix::Ssl::Internal
