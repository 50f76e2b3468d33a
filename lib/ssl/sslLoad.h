/*
 * Finding OpenSSL 3 at run time and resolving the TLS layer's entry points.
 *
 * The layer links no OpenSSL. It takes the pair of libraries (crypto and ssl, both or neither)
 * from the first place that has a usable pair:
 *   1. already in the process (looked up by soname without loading anything);
 *   2. the directory of the module that holds this code;
 *   3. the directory of the program;
 *   4. under the library directory the caller named, in the shapes of the pattern table;
 *   5. the bare sonames, as the dynamic loader finds them.
 * A pair is usable when its crypto library exports OpenSSL_version_num and that reports at
 * least 3.0.0. A too-old pair already in the process cannot be replaced and stops the process;
 * a too-old pair on disk is passed over.
 *
 * Once a pair is found its modules stay loaded for the life of the process.
 */
#pragma once

#include <cstdint>

#include "misc/win32/win32u.h"

/* Sonames of the OpenSSL 3 libraries. */
inline constexpr char SSL_CRYPTO_LIBRARY_NAME[] = "libcrypto.so.3";
inline constexpr char SSL_SSL_LIBRARY_NAME[] = "libssl.so.3";
/* The crypto library's version probe. */
inline constexpr char SSL_VERSION_PROBE_NAME[] = "OpenSSL_version_num";
/* The oldest OpenSSL accepted. */
inline constexpr unsigned long SSL_OPENSSL_VERSION_FLOOR = 0x30000000ul;

/* One shape of the library directory search: the directory, then the file name 1 or 2 times. */
struct SSLLibDirPattern {
   const char *format;
   int nameCount;
};

extern "C" {
/* The library directory shapes, ended by a row with a NULL format. */
const SSLLibDirPattern *SSLLibDirPatterns(void);

/*
 * Opens both libraries from the first place that has them (steps above) and returns their
 * modules; false when no place has a usable pair.
 */
bool SSLOpenLibraries(const char *libDir, bool checkVersion, HMODULE *crypto, HMODULE *ssl);

/* Tries the pair in the directory of modulePath; a path without '/' warns and fails. */
bool SSLOpenLibrariesDerived(const char *modulePath, const char *cryptoName, const char *sslName,
                             bool checkVersion, HMODULE *crypto, HMODULE *ssl);

/* Loads both files or neither; with checkVersion the pair must pass the version floor. */
bool SSLOpenLibraryPair(const char *cryptoPath, const char *sslPath, bool checkVersion,
                        HMODULE *crypto, HMODULE *ssl);

/*
 * Opens the libraries and resolves every entry point (sslWrapper.h); returns only on success.
 * Runs once, under "sslStateLock".
 */
void SSLLoadSharedLibraries(const char *libDir);

/* The modules found by SSLLoadSharedLibraries, or NULL before. */
HMODULE SSLCryptoModule(void);
HMODULE SSLSslModule(void);
}
