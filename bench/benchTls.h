/*
 * What the TLS benchmarks share: a self-signed EC P-256 certificate with its SHA-1 thumbprint,
 * a connected loopback TCP pair, and whole reads and writes over an OpenSSL SSL.
 */
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstdint>
#include <cstdio>
#include <stdexcept>
#include <string>

namespace BenchTls {

// Supplies the pieces for running TLS between two ends in one process: an identity, a transport
// and whole-buffer transfers. MakeSelfSigned signs a certificate with its own fresh key and hashes
// the finished encoding into the thumbprint, so the hash has to come after signing. SocketPair
// returns two descriptors that the caller closes. ReadAll and WriteAll report success as a bool
// and leave the SSL error state for the caller to query.
struct SelfSigned {
   X509 *cert;
   EVP_PKEY *key;
   std::string sha1Thumbprint; /* upper-case hex pairs joined by ":" */
};

/* The caller frees cert and key. */
inline SelfSigned
MakeSelfSigned(const char *commonName)
{
   SelfSigned made{X509_new(), EVP_EC_gen("P-256"), ""};
   X509 *cert = made.cert;
   X509_set_version(cert, X509_VERSION_3);
   ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
   X509_gmtime_adj(X509_getm_notBefore(cert), 0);
   // Validity runs from now for 86400 seconds, one day.
   X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
   X509_set_pubkey(cert, made.key);
   X509_NAME *name = X509_get_subject_name(cert);
   X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                              reinterpret_cast<const unsigned char *>(commonName), -1, -1, 0);
   // The issuer is the certificate's own subject, which makes it self-signed. It must be set
   // before X509_sign, because the signature covers it.
   X509_set_issuer_name(cert, name);
   X509_sign(cert, made.key, EVP_sha256());

   unsigned char *der = nullptr;
   // With der null, i2d_X509 allocates the buffer itself, hence the OPENSSL_free below.
   int derLength = i2d_X509(cert, &der);
   unsigned char md[EVP_MAX_MD_SIZE];
   unsigned int mdLength = 0;
   EVP_Digest(der, static_cast<size_t>(derLength), md, &mdLength, EVP_sha1(), nullptr);
   OPENSSL_free(der);
   for (unsigned int i = 0; i < mdLength; i++) {
      char pair[4];
      // Two digits, a colon and the terminator fill the four bytes. The last pair has no colon, so
      // a 20-byte SHA-1 gives 59 characters.
      snprintf(pair, sizeof pair, i + 1 < mdLength ? "%02X:" : "%02X", md[i]);
      made.sha1Thumbprint += pair;
   }
   return made;
}

/* A connected loopback TCP pair: [0] the client end, [1] the server end. */
inline void
SocketPair(int fds[2])
{
   int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
   sockaddr_in addr{};
   addr.sin_family = AF_INET;
   addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
   socklen_t len = sizeof addr;
   auto *sa = reinterpret_cast<sockaddr *>(&addr);
   fds[0] = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
   // The port was left zero, so bind picks a free one and getsockname writes it back into addr for
   // connect. One thread can do both ends because the kernel completes the connection from the
   // listen backlog before accept is called.
   if (bind(listener, sa, len) != 0 || listen(listener, 1) != 0 ||
       getsockname(listener, sa, &len) != 0 || connect(fds[0], sa, len) != 0 ||
       (fds[1] = accept(listener, nullptr, nullptr)) < 0) {
      throw std::runtime_error("cannot make a loopback pair");
   }
   close(listener);
   int one = 1;
   // Turns off Nagle's algorithm, so small writes are not held back waiting for acknowledgements.
   setsockopt(fds[0], IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
   setsockopt(fds[1], IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

inline bool
ReadAll(SSL *ssl, void *buffer, size_t length)
{
   auto *p = static_cast<uint8_t *>(buffer);
   while (length > 0) {
      // SSL_read takes an int, so one request is capped at 1 GiB. It may return fewer bytes, and
      // the loop carries on from there.
      int n = SSL_read(ssl, p, static_cast<int>(length < (1u << 30) ? length : (1u << 30)));
      if (n <= 0) {
         return false;
      }
      p += n;
      length -= static_cast<size_t>(n);
   }
   return true;
}

inline bool
WriteAll(SSL *ssl, const void *buffer, size_t length)
{
   // Zero length succeeds without calling SSL_write, whose behaviour for zero bytes is undefined.
   return length == 0 || SSL_write(ssl, buffer, static_cast<int>(length)) > 0;
}

} // namespace BenchTls
