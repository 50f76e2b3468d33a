/*
 * A program that links no OpenSSL, for tests of where the TLS layer finds it.
 *
 * Test programs that link libcurl always have OpenSSL loaded before the layer looks, so the
 * search beyond "already in the process" can only be watched from a program like this one.
 *
 *    gza_ssl_load_order [--preload PATH]... find [LIBDIR]
 *        prints "found <crypto> <ssl>" (each the fake's name or "real", then its path), or
 *        "not found"
 *    gza_ssl_load_order resolve [LIBDIR]    resolves every entry point, prints "resolved"
 *    gza_ssl_load_order init                initialises the layer, prints "initialised <path>"
 *    gza_ssl_load_order uninitialized       calls a wrapper before anything is loaded
 *
 * Exit 0 on success, 1 when not found, 2 on a usage error, 3 when OpenSSL was loaded before
 * the program asked for it. Stops of the layer end the process with their own message.
 */
#include <cstdio>
#include <cstring>
#include <string>

#include "base/utilMem.h"
#include "misc/win32/win32u.h"
#include "ssl/ssl.h"
#include "ssl/sslLoad.h"

namespace {

using FakeNameFn = const char *(*)(void);

std::string
Describe(HMODULE module)
{
   auto fakeName =
      reinterpret_cast<FakeNameFn>(Win32U_GetProcAddress(module, "GzaFakeLibraryName"));
   char *path = Win32U_GetModuleFileName(module);
   std::string text = std::string(fakeName != nullptr ? fakeName() : "real") + " " +
                      (path != nullptr ? path : "?");
   Mem_Free(path);
   return text;
}

int
Usage(void)
{
   fprintf(stderr, "usage: gza_ssl_load_order [--preload PATH]... "
                   "find|resolve [LIBDIR] | init | uninitialized\n");
   return 2;
}

} // namespace

int
main(int argc, char **argv)
{
   int i = 1;
   bool preloaded = false;

   while (i + 1 < argc && strcmp(argv[i], "--preload") == 0) {
      if (Win32U_LoadLibrary(argv[i + 1]) == nullptr) {
         fprintf(stderr, "cannot preload %s\n", argv[i + 1]);
         return 2;
      }
      preloaded = true;
      i += 2;
   }
   if (!preloaded && Win32U_GetModuleHandle(SSL_CRYPTO_LIBRARY_NAME) != nullptr) {
      fprintf(stderr, "OpenSSL is loaded already: this program must not link it\n");
      return 3;
   }
   if (i >= argc) {
      return Usage();
   }
   std::string mode = argv[i];
   const char *libDir = i + 1 < argc ? argv[i + 1] : nullptr;

   if (mode == "find") {
      HMODULE crypto;
      HMODULE ssl;
      if (!SSLOpenLibraries(libDir, true, &crypto, &ssl)) {
         printf("not found\n");
         return 1;
      }
      printf("found %s %s\n", Describe(crypto).c_str(), Describe(ssl).c_str());
      return 0;
   }
   if (mode == "resolve") {
      SSLLoadSharedLibraries(libDir);
      printf("resolved %s\n", Describe(SSLCryptoModule()).c_str());
      return 0;
   }
   if (mode == "init") {
      SSL_InitLibrary(nullptr, nullptr, nullptr);
      SSL_FreeCtx(SSL_NewConfiguredCtx());
      printf("initialised %s\n", Describe(SSLCryptoModule()).c_str());
      return 0;
   }
   if (mode == "uninitialized") {
      printf("%lu\n", SSLWrapper::ERR_get_error());
      return 0;
   }
   return Usage();
}
