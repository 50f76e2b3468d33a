/*
 * Certificates, private keys and key stores over libcrypto.
 *
 * Failures leave OpenSSL's error queue as it is: a caller that logs the library's error code
 * after our exception (the lookup-service client does) must still find it there.
 */
#include "pendrix/crypto.h"

#include "pendrix/exception.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <climits>
#include <memory>

namespace Pendrix::Crypto {

namespace {

// Reads certificates and private keys from text into reference-counted owners of OpenSSL objects,
// and groups them in key stores. The Create functions do the parsing and consistency checks and
// throw on failure; the constructors take what they are given unchecked. Each raw X509 or EVP_PKEY
// has one owning wrapper, which frees it in its destructor. BIOs live in a BioPtr, so they are
// released on the throwing paths as well.
struct BioFree {
   void operator()(BIO *bio) const { BIO_free(bio); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;

std::string OpenSslReason()
{
   // Peeks instead of taking the code off, so the error stays in the queue for the caller.
   unsigned long code = ERR_peek_last_error();
   if (code == 0) {
      return "no details";
   }
   char buf[256];
   ERR_error_string_n(code, buf, sizeof buf);
   return buf;
}

// The BIO reads the caller's text in place, so the text must outlive it. The length check protects
// the cast to int, as a negative length would make OpenSSL measure the text with strlen. The
// result may be null when OpenSSL cannot allocate, which callers test.
BioPtr MemoryBio(const char *text, size_t length)
{
   if (text == nullptr || length > INT_MAX) {
      throw Exception("Cannot read PEM data: no text or text too large");
   }
   return BioPtr(BIO_new_mem_buf(text, static_cast<int>(length)));
}

bool HasPemHeader(const char *text, size_t length)
{
   return std::string_view(text, length).find("-----BEGIN") != std::string_view::npos;
}

/* Bare Base64 of a DER certificate; white space and line breaks anywhere are skipped. */
X509 *ReadBase64Certificate(const char *text, size_t length)
{
   std::string compact;
   for (size_t i = 0; i < length; i++) {
      char c = text[i];
      if (c != ' ' && c != '\t' && c != '\r' && c != '\n') {
         compact += c;
      }
   }
   // Base64 comes in groups of four characters; the upper limit keeps the sizes below within int.
   if (compact.empty() || compact.size() % 4 != 0 || compact.size() > INT_MAX / 2) {
      return nullptr;
   }
   std::vector<unsigned char> der(compact.size() / 4 * 3);
   int decoded = EVP_DecodeBlock(der.data(), reinterpret_cast<const unsigned char *>(compact.data()),
                                 static_cast<int>(compact.size()));
   if (decoded < 0) {
      return nullptr;
   }
   // EVP_DecodeBlock counts padding as decoded zero bytes, so they are subtracted here. "TWE="
   // decodes to 3 bytes with 1 '=' and leaves 2 real ones.
   size_t padding = compact.size() - compact.find_last_not_of('=') - 1;
   if (padding > 2) {
      return nullptr;
   }
   long derLength = decoded - static_cast<long>(padding);
   const unsigned char *p = der.data();
   X509 *x509 = d2i_X509(nullptr, &p, derLength);
   // d2i_X509 moves p past what it parsed; anything short of the end means the text held more than
   // one certificate.
   if (x509 != nullptr && p != der.data() + derLength) {
      X509_free(x509); /* trailing bytes after the certificate */
      return nullptr;
   }
   return x509;
}

} // namespace

Certificate::Certificate(X509 *x509) : mX509(x509) {}

Certificate::~Certificate()
{
   X509_free(mX509);
}

Thumbprint Certificate::GetDigest(ThumbprintKind kind) const
{
   unsigned char md[EVP_MAX_MD_SIZE];
   unsigned int length = 0;
   const EVP_MD *type = kind == ThumbprintKind::Sha1 ? EVP_sha1() : EVP_sha256();
   if (X509_digest(mX509, type, md, &length) != 1) {
      throw Exception("Cannot compute certificate thumbprint: " + OpenSslReason());
   }
   // Only the first length bytes of md are filled: 20 for SHA-1, 32 for SHA-256.
   return Thumbprint{kind, std::vector<uint8_t>(md, md + length)};
}

std::string Certificate::GetThumbprint() const
{
   return FormatThumbprint(GetDigest(ThumbprintKind::Sha1).bytes);
}

std::string Certificate::GetPEM() const
{
   BioPtr bio(BIO_new(BIO_s_mem()));
   if (!bio || PEM_write_bio_X509(bio.get(), mX509) != 1) {
      throw Exception("Cannot write PEM certificate: " + OpenSslReason());
   }
   char *data = nullptr;
   long size = BIO_get_mem_data(bio.get(), &data);
   // The data pointer belongs to the BIO, so the text is copied out before bio is destroyed.
   return std::string(data, static_cast<size_t>(size));
}

// Takes over the caller's reference to the key; the destructor releases it.
PrivateKey::PrivateKey(EVP_PKEY *key) : mKey(key) {}

PrivateKey::~PrivateKey()
{
   EVP_PKEY_free(mKey);
}

KeyStore::KeyStore(Ref<PrivateKey> key, Ref<Certificate> certificate,
                   std::vector<Ref<Certificate>> chain)
   : mKey(std::move(key)), mCertificate(std::move(certificate)), mChain(std::move(chain))
{
}

Ref<Certificate> CreatePEMCertificate(const char *text, size_t length)
{
   X509 *x509 = nullptr;
   // Null text goes to the other branch, where MemoryBio throws, so the header search never sees a
   // null pointer.
   if (text != nullptr && !HasPemHeader(text, length)) {
      x509 = ReadBase64Certificate(text, length);
      if (x509 == nullptr) {
         throw Exception("Cannot read PEM certificate: not a PEM block nor Base64 DER (" +
                         OpenSslReason() + ")");
      }
   } else {
      BioPtr bio = MemoryBio(text, length);
      x509 = bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr;
      if (x509 == nullptr) {
         throw Exception("Cannot read PEM certificate: " + OpenSslReason());
      }
   }
   return MakeRef<Certificate>(x509);
}

Ref<PrivateKey> CreatePEMPrivateKey(const char *text, size_t length)
{
   BioPtr bio = MemoryBio(text, length);
   /* An empty passphrase: an encrypted key fails here instead of prompting on a terminal. */
   EVP_PKEY *key = bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr,
                                                 const_cast<char *>(""))
                       : nullptr;
   if (key == nullptr) {
      throw Exception("Cannot read PEM private key: " + OpenSslReason());
   }
   return MakeRef<PrivateKey>(key);
}

Ref<KeyStore> CreateKeyStore(Ref<PrivateKey> key, Ref<Certificate> certificate,
                             std::vector<Ref<Certificate>> chain)
{
   // Having neither is valid and gives an empty store. This test also lets the match below use
   // certificate after testing key alone.
   if (bool(key) != bool(certificate)) {
      throw Exception("Key store needs both a private key and its certificate, or neither");
   }
   if (!certificate && !chain.empty()) {
      throw Exception("Key store has a certificate chain but no certificate");
   }
   // Chain entries are checked for null only, not for whether they sign one another.
   for (const Ref<Certificate> &c : chain) {
      if (!c) {
         throw Exception("Key store certificate chain holds a null certificate");
      }
   }
   // Compares the public key in the certificate with the private key.
   if (key && X509_check_private_key(certificate->GetX509(), key->GetEVPKey()) != 1) {
      throw Exception("Key store private key does not match its certificate");
   }
   return MakeRef<KeyStore>(std::move(key), std::move(certificate), std::move(chain));
}

} // namespace Pendrix::Crypto
