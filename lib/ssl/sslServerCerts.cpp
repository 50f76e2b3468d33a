/*
 * Server certificate loading.
 *
 * The secure mechanism opens its two files outside "sslStateLock" (opening may wait on the
 * file system) and touches OpenSSL objects only under it. The certificate store mechanism has
 * no store name or subject configured in this system and so always ends at its search.
 */
#include "ssl/sslServerCerts.h"

#include <fcntl.h>
#include <sys/stat.h>

#include "base/log.h"
#include "base/utilMem.h"
#include "platform/platformError.h"
#include "platform/platformSyscall.h"
#include "ssl/sslInt.h"

namespace {

/* Settings of the certificate store mechanism; nothing in this system sets them. */
const char kStoreName[] = "";
const char kStoreSubject[] = "";

bool
LoadPemFiles(SSL_CTX *ctx)
{
   bool loaded = false;

   SSLStateLockAcquireRelease(true);
   if (SSLWrapper::SSL_CTX_use_certificate_file(ctx, SSLServerCertPath(), SSL_FILETYPE_PEM) != 1) {
      SSLLogErrorQueue(SSL_LOG_LEVEL_WARNING);
      Warning("Error loading server certificate\n");
   } else if (SSLWrapper::SSL_CTX_use_PrivateKey_file(ctx, SSLServerKeyPath(), SSL_FILETYPE_PEM) !=
              1) {
      SSLLogErrorQueue(SSL_LOG_LEVEL_WARNING);
      Warning("Error reading server private key\n");
   } else if (SSLWrapper::SSL_CTX_check_private_key(ctx) != 1) {
      SSLLogErrorQueue(SSL_LOG_LEVEL_WARNING);
      Warning("Error verifying server certificate\n");
   } else {
      loaded = true;
   }
   SSLStateLockAcquireRelease(false);
   return loaded;
}

/* Reads exactly size bytes (a file, so a short read means the file changed or failed). */
bool
ReadWhole(int fd, uint8_t *buffer, size_t size)
{
   size_t done = 0;

   while (done < size) {
      ssize_t n = Platform_Read(fd, buffer + done, size - done);
      if (n <= 0) {
         return false;
      }
      done += static_cast<size_t>(n);
   }
   return true;
}

/* The certificate of the BIO into the context; false after its warning. */
bool
UseCertificateBio(SSL_CTX *ctx, BIO *bio)
{
   if (bio == nullptr) {
      Warning("Error reading server certificate data\n");
      return false;
   }
   X509 *cert = SSLWrapper::PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
   if (cert == nullptr) {
      Warning("Error reading server certificate from BIO\n");
      return false;
   }
   int used = SSLWrapper::SSL_CTX_use_certificate(ctx, cert);
   SSLWrapper::X509_free(cert);
   if (used != 1) {
      SSLLogErrorQueue(SSL_LOG_LEVEL_WARNING);
      Warning("Error loading server certificate\n");
      return false;
   }
   return true;
}

/* The private key of the BIO into the context; false after its warning. */
bool
UsePrivateKeyBio(SSL_CTX *ctx, BIO *bio)
{
   if (bio == nullptr) {
      Warning("Error reading server private key data\n");
      return false;
   }
   EVP_PKEY *key = SSLWrapper::PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
   if (key == nullptr) {
      Warning("Error reading server private key from BIO\n");
      return false;
   }
   int used = SSLWrapper::SSL_CTX_use_PrivateKey(ctx, key);
   SSLWrapper::EVP_PKEY_free(key);
   if (used != 1) {
      SSLLogErrorQueue(SSL_LOG_LEVEL_WARNING);
      Warning("Error reading server private key\n");
      return false;
   }
   return true;
}

} // namespace

extern "C" {

BIO *
SSLMemBioFromBuffer(const void *bytes, size_t length)
{
   BIO *bio = SSLWrapper::BIO_new(SSLWrapper::BIO_s_mem());

   if (bio == nullptr) {
      Warning("Create BIO failed.\n");
      return nullptr;
   }
   if (bytes == nullptr) {
      return bio;
   }
   if (SSLWrapper::BIO_write(bio, bytes, static_cast<int>(length)) <= 0) {
      Warning("Unable to write to BIO.\n");
      SSLWrapper::BIO_free(bio);
      return nullptr;
   }
   return bio;
}

BIO *
SSLMemBioFromFile(int fd)
{
   BIO *bio = SSLWrapper::BIO_new(SSLWrapper::BIO_s_mem());

   if (bio == nullptr) {
      Warning("Create BIO failed.\n");
      return nullptr;
   }

   struct stat st;
   bool readable = Platform_Fstat(fd, &st) == 0;
   uint64_t size = readable ? static_cast<uint64_t>(st.st_size) : 0;
   if (readable && size >= (uint64_t{1} << 32)) {
      Warning("Size of SSL certs file is bigger than 4GB.\n");
      readable = false;
   } else if (readable && size > SSL_CERT_FILE_SIZE_LIMIT) {
      Warning("Size of SSL certs file is larger than %d bytes.\n",
              static_cast<int>(SSL_CERT_FILE_SIZE_LIMIT));
      readable = false;
   }
   /* At least one byte, so that an empty file reaches the write and fails there. */
   size_t allocated = readable ? static_cast<size_t>(size) + 1 : 0;
   auto *buffer = readable ? static_cast<uint8_t *>(Mem_MallocOrPanic(allocated)) : nullptr;
   if (!readable || !ReadWhole(fd, buffer, static_cast<size_t>(size))) {
      Warning("Unable to read file.\n");
      Mem_ZeroFree(buffer, allocated);
      SSLWrapper::BIO_free(bio);
      return nullptr;
   }

   int written = SSLWrapper::BIO_write(bio, buffer, static_cast<int>(size));
   /* The buffer may hold a private key. */
   Mem_ZeroFree(buffer, allocated);
   if (written <= 0) {
      Warning("Unable to write to BIO.\n");
      SSLWrapper::BIO_free(bio);
      return nullptr;
   }
   Warning("Create Memory BIO succeeded.\n");
   return bio;
}

bool
SSLLoadCertificatesSecure(SSL_CTX *ctx)
{
   SSLStateLockAcquireRelease(true);
   char *certPath = Mem_StrdupOrPanic(SSLServerCertPath());
   char *keyPath = Mem_StrdupOrPanic(SSLServerKeyPath());
   SSLStateLockAcquireRelease(false);

   bool loaded = false;
   int certFd = -1;
   int keyFd = -1;
   BIO *certBio = nullptr;
   BIO *keyBio = nullptr;

   if (certPath == nullptr || (certFd = Platform_Open(certPath, O_RDONLY, 0)) < 0) {
      Warning("Error opening server certificate %s\n", certPath != nullptr ? certPath : "");
   } else if (keyPath == nullptr || (keyFd = Platform_Open(keyPath, O_RDONLY, 0)) < 0) {
      Warning("Error opening server private key %s\n", keyPath != nullptr ? keyPath : "");
   } else {
      SSLStateLockAcquireRelease(true);
      certBio = SSLMemBioFromFile(certFd);
      if (UseCertificateBio(ctx, certBio)) {
         keyBio = SSLMemBioFromFile(keyFd);
         if (UsePrivateKeyBio(ctx, keyBio)) {
            if (SSLWrapper::SSL_CTX_check_private_key(ctx) != 1) {
               SSLLogErrorQueue(SSL_LOG_LEVEL_WARNING);
               Warning("Error verifying server certificate\n");
            } else {
               loaded = true;
            }
         }
      }
      SSLStateLockAcquireRelease(false);
   }

   Mem_Free(certPath);
   Mem_Free(keyPath);
   if (certFd >= 0) {
      Platform_Close(certFd);
   }
   if (keyFd >= 0) {
      Platform_Close(keyFd);
   }
   if (certBio != nullptr) {
      SSLWrapper::BIO_free(certBio);
   }
   if (keyBio != nullptr) {
      SSLWrapper::BIO_free(keyBio);
   }
   return loaded;
}

bool
SSLLoadCertificatesFromWindowsStore(SSL_CTX *ctx)
{
   (void)ctx;
   SSLStateLockAcquireRelease(true);
   /* Without a store name no store is opened, and without one nothing can be found. */
   bool haveStore = kStoreName[0] != '\0';
   bool haveSubject = kStoreSubject[0] != '\0';
   if (!haveStore || !haveSubject) {
      Warning("%s: Unable to find certificate in store error 0x%x.\n",
              "SSLLoadCertificatesFromWindowsStore", Platform_GetLastError());
   }
   SSLStateLockAcquireRelease(false);
   return false;
}

bool
SSLLoadCertificates(SSL_CTX *ctx, int mechanism)
{
   switch (mechanism) {
   case SSL_CERT_LOAD_PEM_FILES:
      return LoadPemFiles(ctx);
   case SSL_CERT_LOAD_SYSTEM_STORE:
      return SSLLoadCertificatesFromWindowsStore(ctx);
   case SSL_CERT_LOAD_SECURE_FILES:
      return SSLLoadCertificatesSecure(ctx);
   default:
      Warning("%s: Unsupported load mechanism: %d\n", "SSLLoadCertificates", mechanism);
      return false;
   }
}

bool
SSL_LoadServerCertsIntoCtx(SSL_CTX *ctx)
{
   return SSLLoadCertificates(ctx, SSL_CERT_LOAD_CONFIGURED);
}

} // extern "C"
