/*
 * Certificates, private keys and key stores of the runtime, over OpenSSL 3 libcrypto.
 *
 * A key store holds what a TLS context presents of itself: an optional private key, the
 * certificate that goes with it and further certificates sent along with it (its chain). A client
 * that does not authenticate itself uses a store with none of them.
 *
 * All of these are immutable once made and may be shared between threads.
 */
#pragma once

#include "pendrix/crypto_thumbprint.h"
#include "pendrix/object.h"

#include <cstddef>
#include <string>
#include <vector>

struct x509_st;
struct evp_pkey_st;

namespace Pendrix::Crypto {

class Certificate : public ObjectImpl {
public:
   /* Takes ownership of one reference of the X509 object. */
   explicit Certificate(x509_st *x509);
   ~Certificate() override;
   Certificate(const Certificate &) = delete;
   Certificate &operator=(const Certificate &) = delete;

   /* SHA-1 thumbprint text, lower-case hex pairs joined by ":". */
   std::string GetThumbprint() const;
   /* SHA-1 or SHA-256 digest of the DER encoding. */
   Thumbprint GetDigest(ThumbprintKind kind) const;
   /* The certificate as PEM text. */
   std::string GetPEM() const;

   /* For the TLS layer: the OpenSSL object, still owned by this certificate. */
   x509_st *GetX509() const { return mX509; }

private:
   x509_st *mX509;
};

class PrivateKey : public ObjectImpl {
public:
   explicit PrivateKey(evp_pkey_st *key);
   ~PrivateKey() override;
   PrivateKey(const PrivateKey &) = delete;
   PrivateKey &operator=(const PrivateKey &) = delete;

   evp_pkey_st *GetEVPKey() const { return mKey; }

private:
   evp_pkey_st *mKey;
};

class KeyStore : public ObjectImpl {
public:
   KeyStore(Ref<PrivateKey> key, Ref<Certificate> certificate,
            std::vector<Ref<Certificate>> chain);

   const Ref<PrivateKey> &GetPrivateKey() const { return mKey; }
   const Ref<Certificate> &GetCertificate() const { return mCertificate; }
   const std::vector<Ref<Certificate>> &GetChain() const { return mChain; }

private:
   Ref<PrivateKey> mKey;
   Ref<Certificate> mCertificate;
   std::vector<Ref<Certificate>> mChain;
};

/*
 * Reads the first certificate of a PEM text. A text without a "-----BEGIN" line is taken as the
 * bare Base64 of the DER encoding, the form in which servers publish trusted certificates.
 * Raises Pendrix::Exception when no certificate can be read; the OpenSSL error queue keeps the
 * reason for callers that log it.
 */
Ref<Certificate> CreatePEMCertificate(const char *text, size_t length);

/* Reads an unencrypted PEM private key; raises Pendrix::Exception when there is none. */
Ref<PrivateKey> CreatePEMPrivateKey(const char *text, size_t length);

/*
 * A key store. Key and certificate are both null or both set, and then must match; a chain
 * needs a certificate. Raises Pendrix::Exception otherwise.
 */
Ref<KeyStore> CreateKeyStore(Ref<PrivateKey> key, Ref<Certificate> certificate,
                             std::vector<Ref<Certificate>> chain);

} // namespace Pendrix::Crypto
