/*
 * TLS contexts of the runtime's HTTP clients.
 *
 * A TLS context says how this side speaks TLS: at least TLS 1.2, no renegotiation, and what it
 * presents of itself from its key store (nothing, for a client without a certificate). How the
 * peer is verified belongs to the connection specification that carries the context (see
 * http_spec.h): by the thumbprint the caller expects, or by a trusted chain naming the host.
 *
 * A context is immutable once made and may be shared by any number of connections and threads.
 */
#pragma once

#include "pendrix/crypto.h"
#include "pendrix/object.h"

#include <string>

struct ssl_ctx_st;

namespace Pendrix::Ssl {

/*
 * Brings up OpenSSL and libcurl once per process; later calls return at once. The runtime links
 * OpenSSL, so there is no library directory to name: a non-empty text is refused with
 * Pendrix::Exception. Thread-safe.
 */
void InitSSL(const std::string &libraryDirectory);

class SSLContext : public ObjectImpl {
public:
   explicit SSLContext(Ref<Crypto::KeyStore> keyStore);

   const Ref<Crypto::KeyStore> &GetKeyStore() const { return mKeyStore; }

   /*
    * Applies this context to a fresh OpenSSL context of one connection: protocol floor,
    * renegotiation refused, own certificate and key. Raises Pendrix::Exception on failure.
    */
   void Configure(ssl_ctx_st *ctx) const;

private:
   Ref<Crypto::KeyStore> mKeyStore;
};

/*
 * A TLS context over a key store (null means a store with nothing in it). The runtime builds
 * client contexts only: serverSide true is refused with Pendrix::Exception.
 */
Ref<SSLContext> CreateSSLContext(Ref<Crypto::KeyStore> keyStore, bool serverSide);

} // namespace Pendrix::Ssl
