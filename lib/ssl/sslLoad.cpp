/*
 * The search for the OpenSSL libraries and the resolution of the entry-point table.
 *
 * On this platform a module "beside" another is in the directory of its path, and only an
 * absolute path (starting with '/') names a directory worth searching.
 *
 * Loading the ssl library from a path makes the dynamic loader look for its crypto library by
 * soname; it finds the crypto library this search loaded a moment before, so the pair is
 * always the two files found together.
 */
#include "ssl/sslLoad.h"

#include <cstring>

#include "base/log.h"
#include "base/utilMem.h"
#include "misc/host/hostinfo.h"
#include "platform/platformError.h"
#include "ssl/sslWrapper.h"
#include "string/str.h"

namespace {

using VersionProbeFn = unsigned long (*)(void);

const SSLLibDirPattern kLibDirPatterns[] = {
   {"%s/lib/%s-x86-64/%s", 2},
   {"%s/lib/%s/%s", 2},
   {"%s/lib/%s", 1},
   {"%s/%s", 1},
   {nullptr, 0},
};

std::atomic<HMODULE> cryptoModule{nullptr};
std::atomic<HMODULE> sslModule{nullptr};

/* The crypto library's version, or 0 when it has no version probe. */
unsigned long
CryptoVersion(HMODULE crypto)
{
   void *probe = Win32U_GetProcAddress(crypto, SSL_VERSION_PROBE_NAME);

   if (probe == nullptr) {
      return 0;
   }
   return reinterpret_cast<VersionProbeFn>(probe)();
}

/* Step 1: a pair the process has loaded already, used as it is. */
bool
OpenLoadedLibraries(bool checkVersion, HMODULE *crypto, HMODULE *ssl)
{
   HMODULE loadedCrypto = Win32U_GetModuleHandle(SSL_CRYPTO_LIBRARY_NAME);
   HMODULE loadedSsl = Win32U_GetModuleHandle(SSL_SSL_LIBRARY_NAME);

   if (loadedCrypto == nullptr || loadedSsl == nullptr ||
       Win32U_GetProcAddress(loadedCrypto, SSL_VERSION_PROBE_NAME) == nullptr) {
      return false;
   }
   if (checkVersion) {
      unsigned long version = CryptoVersion(loadedCrypto);
      if (version < SSL_OPENSSL_VERSION_FLOOR) {
         Panic("OpenSSL library is older than our library (%lX < %lX)\n", version,
               static_cast<unsigned long>(OPENSSL_VERSION_NUMBER));
      }
   }
   *crypto = loadedCrypto;
   *ssl = loadedSsl;
   return true;
}

/* Steps 2 and 3: the directory of a module path, when the path is absolute. */
bool
OpenBesideModule(char *modulePath, bool checkVersion, HMODULE *crypto, HMODULE *ssl)
{
   bool found = false;

   if (modulePath != nullptr && modulePath[0] == '/') {
      found = SSLOpenLibrariesDerived(modulePath, SSL_CRYPTO_LIBRARY_NAME, SSL_SSL_LIBRARY_NAME,
                                      checkVersion, crypto, ssl);
   }
   Mem_Free(modulePath);
   return found;
}

char *
PatternPath(const SSLLibDirPattern &pattern, const char *libDir, const char *name)
{
   if (pattern.nameCount == 2) {
      return Str_AllocPrintfOrPanic(nullptr, pattern.format, libDir, name, name);
   }
   return Str_AllocPrintfOrPanic(nullptr, pattern.format, libDir, name);
}

/* Step 4: the shapes of the pattern table under the caller's library directory. */
bool
OpenUnderLibDir(const char *libDir, bool checkVersion, HMODULE *crypto, HMODULE *ssl)
{
   for (const SSLLibDirPattern *p = kLibDirPatterns; p->format != nullptr; p++) {
      char *cryptoPath = PatternPath(*p, libDir, SSL_CRYPTO_LIBRARY_NAME);
      char *sslPath = PatternPath(*p, libDir, SSL_SSL_LIBRARY_NAME);
      bool found = SSLOpenLibraryPair(cryptoPath, sslPath, checkVersion, crypto, ssl);
      Mem_Free(cryptoPath);
      Mem_Free(sslPath);
      if (found) {
         return true;
      }
   }
   return false;
}

} // namespace

extern "C" {

const SSLLibDirPattern *
SSLLibDirPatterns(void)
{
   return kLibDirPatterns;
}

bool
SSLOpenLibraryPair(const char *cryptoPath, const char *sslPath, bool checkVersion,
                   HMODULE *crypto, HMODULE *ssl)
{
   *crypto = nullptr;
   *ssl = nullptr;

   HMODULE newCrypto = Win32U_LoadLibrary(cryptoPath);
   HMODULE newSsl = newCrypto != nullptr ? Win32U_LoadLibrary(sslPath) : nullptr;
   bool usable = newCrypto != nullptr && newSsl != nullptr &&
                 (!checkVersion || CryptoVersion(newCrypto) >= SSL_OPENSSL_VERSION_FLOOR);

   if (!usable) {
      if (newSsl != nullptr) {
         Win32U_FreeLibrary(newSsl);
      }
      if (newCrypto != nullptr) {
         Win32U_FreeLibrary(newCrypto);
      }
      return false;
   }
   *crypto = newCrypto;
   *ssl = newSsl;
   return true;
}

bool
SSLOpenLibrariesDerived(const char *modulePath, const char *cryptoName, const char *sslName,
                        bool checkVersion, HMODULE *crypto, HMODULE *ssl)
{
   const char *slash = strrchr(modulePath, '/');

   if (slash == nullptr) {
      Warning("%s: Valid path not specified (%s).\n", "SSLOpenLibrariesDerived", modulePath);
      return false;
   }
   int dirLength = static_cast<int>(slash - modulePath);
   char *cryptoPath =
      Str_AllocPrintfOrPanic(nullptr, "%*.*s/%s", dirLength, dirLength, modulePath, cryptoName);
   char *sslPath =
      Str_AllocPrintfOrPanic(nullptr, "%*.*s/%s", dirLength, dirLength, modulePath, sslName);
   bool found = SSLOpenLibraryPair(cryptoPath, sslPath, checkVersion, crypto, ssl);
   Mem_Free(cryptoPath);
   Mem_Free(sslPath);
   return found;
}

bool
SSLOpenLibraries(const char *libDir, bool checkVersion, HMODULE *crypto, HMODULE *ssl)
{
   *crypto = nullptr;
   *ssl = nullptr;

   if (OpenLoadedLibraries(checkVersion, crypto, ssl)) {
      return true;
   }
   char *ownModule =
      Hostinfo_GetModulePathOfAddress(reinterpret_cast<const void *>(&SSLOpenLibraries));
   if (OpenBesideModule(ownModule, checkVersion, crypto, ssl)) {
      return true;
   }
   if (OpenBesideModule(Hostinfo_GetModulePath(0), checkVersion, crypto, ssl)) {
      return true;
   }
   if (libDir != nullptr && OpenUnderLibDir(libDir, checkVersion, crypto, ssl)) {
      return true;
   }
   return SSLOpenLibraryPair(SSL_CRYPTO_LIBRARY_NAME, SSL_SSL_LIBRARY_NAME, checkVersion, crypto,
                             ssl);
}

void
SSLLoadSharedLibraries(const char *libDir)
{
   HMODULE crypto;
   HMODULE ssl;

   if (!SSLOpenLibraries(libDir, true, &crypto, &ssl)) {
      Panic("%s: Failed to load OpenSSL libraries. libdir is %s\n", "SSLLoadSharedLibraries",
            libDir != nullptr ? libDir : "(null)");
   }

   size_t count;
   const SSLEntryPoint *rows = SSLEntryPoints(&count);
   for (size_t i = 0; i < count; i++) {
      HMODULE module = rows[i].library == SSL_LIBRARY_CRYPTO ? crypto : ssl;
      void *address = Win32U_GetProcAddress(module, rows[i].name);
      if (address == nullptr) {
         /* A library built without FIPS support has neither FIPS entry point. */
         if (strcmp(rows[i].name, "FIPS_mode_set") == 0) {
            break;
         }
         Panic("GetProcAddress: Failed to resolve %s: %d\n", rows[i].name,
               static_cast<int>(Platform_GetLastError()));
      }
      rows[i].slot->store(reinterpret_cast<SSLEntryPointFn>(address), std::memory_order_release);
   }
   cryptoModule.store(crypto, std::memory_order_release);
   sslModule.store(ssl, std::memory_order_release);
}

HMODULE
SSLCryptoModule(void)
{
   return cryptoModule.load(std::memory_order_acquire);
}

HMODULE
SSLSslModule(void)
{
   return sslModule.load(std::memory_order_acquire);
}

} // extern "C"
