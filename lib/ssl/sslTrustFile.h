/*
 * The trust file of the system store, read without decoding it whole.
 *
 * OpenSSL 3 takes about 0.3 ms to decode a certificate and the system bundle holds well over a
 * hundred, so loading it into a store costs some 40 ms on a process's first handshake. A chain
 * check needs only the certificates that its names lead to. The file is split into its
 * certificates when it is loaded, each with its subject name read from the encoding alone
 * (no key is decoded); before a check, the certificates that the chain can ask for are decoded
 * and added to the store: those whose subject is the leaf's subject or issuer, or a helper's,
 * then those whose subject is the issuer of one just added, until none is new. Chain building
 * looks certificates up by these names only, and the store's lookups behind the file (the
 * hashed directory, the default store) are consulted only for names the store lacks, so a
 * check sees what it would see with the whole file loaded.
 *
 * Blocks "CERTIFICATE", "X509 CERTIFICATE" and "TRUSTED CERTIFICATE" (with its trust settings)
 * are read, as OpenSSL's file lookup reads them; anything else in the file is skipped.
 * Revocation lists are not read: the system check asks for no revocation checking.
 */
#pragma once

#include <cstddef>
#include <cstdint>

#include "ssl/sslWrapper.h"

struct SSLTrustFile;

extern "C" {

/* The file's certificates, split and indexed; null when the file cannot be read. */
SSLTrustFile *SSLTrustFile_Load(const char *path);

void SSLTrustFile_Free(SSLTrustFile *file);

/* How many certificates the file holds, and how many of them have been decoded so far. */
size_t SSLTrustFile_Count(const SSLTrustFile *file);
size_t SSLTrustFile_DecodedCount(const SSLTrustFile *file);

/*
 * Adds to the store every certificate of the file that a chain from the leaf, with the
 * untrusted helpers (may be NULL), can reach. Safe to call from several threads at once.
 */
void SSLTrustFile_AddReachable(SSLTrustFile *file, X509_STORE *store, X509 *leaf,
                               struct stack_st_X509 *helpers);

/*
 * The subject name's encoding (tag and length included) inside a certificate's DER; false
 * when the bytes do not begin with a certificate's structure.
 */
bool SSLCertSubjectDer(const uint8_t *der, size_t length, const uint8_t **subject,
                       size_t *subjectLength);
}
