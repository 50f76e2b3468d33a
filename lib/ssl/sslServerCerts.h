/*
 * Loading the server certificate and its private key into a TLS context, for the accepting
 * side of TLS.
 *
 * The files are "rui.crt" and "rui.key" in the subdirectory "SSL" of the machine-wide data
 * directory, fixed by the layer's initialisation. The configured way reads both files into
 * memory and hands them to OpenSSL from there; the key's bytes are wiped from every buffer of
 * ours before it is released (OpenSSL's memory BIOs clear their own buffers when freed).
 *
 * Loading into the shared default context runs under "sslStateLock", so loads never
 * interleave. A failure is reported with a warning and false; it never stops the process.
 */
#pragma once

#include <cstddef>
#include <cstdint>

struct ssl_ctx_st;
typedef struct ssl_ctx_st SSL_CTX;
struct bio_st;
typedef struct bio_st BIO;

/* How the certificate and key reach the context. */
enum SSLCertLoadMechanism {
   SSL_CERT_LOAD_PEM_FILES = 0,     /* OpenSSL reads both files itself */
   SSL_CERT_LOAD_SYSTEM_STORE = 1,  /* from a named certificate store of the machine */
   SSL_CERT_LOAD_SECURE_FILES = 2,  /* the layer opens both files and reads them into memory */
};

/* The configured mechanism, and whether an accept fails without a certificate. */
inline constexpr SSLCertLoadMechanism SSL_CERT_LOAD_CONFIGURED = SSL_CERT_LOAD_SECURE_FILES;
inline constexpr bool SSL_SERVER_CERTS_REQUIRED = true;

/* The largest certificate or key file accepted. */
inline constexpr uint64_t SSL_CERT_FILE_SIZE_LIMIT = 10485760;

extern "C" {
/* Loads with the mechanism given; an unknown one warns and fails. */
bool SSLLoadCertificates(SSL_CTX *ctx, int mechanism);
/* Loads with the configured mechanism. */
bool SSL_LoadServerCertsIntoCtx(SSL_CTX *ctx);
bool SSLLoadCertificatesSecure(SSL_CTX *ctx);
bool SSLLoadCertificatesFromWindowsStore(SSL_CTX *ctx);

/* A memory BIO with a copy of the bytes (empty for NULL), or NULL. */
BIO *SSLMemBioFromBuffer(const void *bytes, size_t length);
/* A memory BIO with the whole file behind the descriptor, or NULL. */
BIO *SSLMemBioFromFile(int fd);
}
