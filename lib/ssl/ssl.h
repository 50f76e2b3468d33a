/*
 * The TLS layer: one process-wide initialisation over OpenSSL loaded at run time, the default
 * TLS context, and the factory of configured contexts.
 *
 * Contexts offer the protocols of the preference "tls.protocols" (default "tls1.2"), the
 * ciphers of "tls.ciphers" and the groups of "tls.curves". The three texts are read once, by
 * the first context ever made (the default context), and hold for the rest of the process.
 * TLS 1.3 is never offered: the protocol list knows no token for it. Renegotiation is refused
 * in both directions, so a peer can never start a second handshake on a connection whose
 * verification record has gone.
 *
 * OpenSSL 3 makes itself thread-safe: this layer installs no locking callbacks.
 */
#pragma once

#include <cstdint>

struct ssl_ctx_st;
typedef struct ssl_ctx_st SSL_CTX;

/*
 * The protocol bits of a protocol list, in the numbering the log line shows (the values of the
 * older OpenSSL interface this layer's settings were defined against): a set bit switches the
 * protocol off. They are translated to OpenSSL 3's symbolic options before use.
 */
enum SSLProtocolBits : uint64_t {
   SSL_PROTOCOL_NO_SSLV2 = 0x01000000,
   SSL_PROTOCOL_NO_SSLV3 = 0x02000000,
   SSL_PROTOCOL_NO_TLSV1 = 0x04000000,
   SSL_PROTOCOL_NO_TLSV1_2 = 0x08000000,
   SSL_PROTOCOL_NO_TLSV1_1 = 0x10000000,
   SSL_PROTOCOL_ALL_OFF = 0x1f000000,
};

/* Preference keys and defaults of the context settings. */
inline constexpr char SSL_PREF_PROTOCOLS[] = "tls.protocols";
inline constexpr char SSL_PREF_PROTOCOLS_DEFAULT[] = "tls1.2";
inline constexpr char SSL_PREF_CIPHERS[] = "tls.ciphers";
inline constexpr char SSL_PREF_CIPHERS_DEFAULT[] = "ECDHE+AESGCM:RSA+AESGCM:ECDHE+AES:RSA+AES";
inline constexpr char SSL_PREF_CURVES[] = "tls.curves";
inline constexpr char SSL_PREF_CURVES_DEFAULT[] = "prime256v1:secp384r1:secp521r1";

/* Where the server certificate and key live: this subdirectory of the machine-wide data. */
inline constexpr char SSL_SERVER_CERT_SUBDIR[] = "SSL";
inline constexpr char SSL_SERVER_CERT_FILE[] = "rui.crt";
inline constexpr char SSL_SERVER_KEY_FILE[] = "rui.key";

/* Returns a new directory string holding the TLS libraries, or NULL for the default. */
typedef char *(*SSLLibDirCallback)(const char *defaultLibDir, void *arg);

extern "C" {
/*
 * Initialises the layer once; later calls return at once. The callback (optional) names the
 * library directory; it runs without "sslStateLock" held. Any failure stops the process.
 */
void SSL_InitLibrary(SSLLibDirCallback libDirCallback, const char *defaultLibDir, void *arg);
/* True once SSL_InitLibrary has completed. */
bool SSL_IsInitialized(void);

/* A new context with the configured protocols, ciphers and groups; never NULL. */
SSL_CTX *SSL_NewConfiguredCtx(void);
void SSL_FreeCtx(SSL_CTX *ctx);
/* The context made by the initialisation; never freed. NULL before initialisation. */
SSL_CTX *SSL_DefaultContext(void);

/* Takes (true) or releases (false) "sslStateLock", creating it first when needed. */
void SSLStateLockAcquireRelease(bool acquire);

/*
 * Drains OpenSSL's error queue, one "SSL Error: <text>" line per entry: a warning at level 3,
 * an informational line otherwise.
 */
void SSLLogErrorQueue(int level);

/* Adds amount to *value atomically and returns the new value. */
int32_t SSLAtomicAdd(int32_t *value, int32_t amount);

/*
 * The protocol bits of a list of tokens separated by commas and blanks: every protocol starts
 * off; "ssl3", "tls1.0", "tls1.1" and "tls1.2" (any letter case) switch one on; other tokens
 * are ignored. The default "tls1.2" gives 0x17000000, an empty list 0x1f000000.
 */
uint64_t SSLProtocolOptionBits(const char *protocolList);

/* OpenSSL 3's protocol options for the protocol bits; TLS 1.3 is always switched off. */
uint64_t SSLOpenSSLProtocolOptions(uint64_t protocolBits);

/* The protocol bits in force, computed by the first configured context; 0 before. */
uint64_t SSLConfiguredProtocolBits(void);

/* The server certificate and key paths fixed by the initialisation; NULL before. */
const char *SSLServerCertPath(void);
const char *SSLServerKeyPath(void);

/* The OpenSSL per-connection index under which a handshake keeps its verification record. */
int SSLVerifyExDataIndex(void);
}

namespace SSLWrapper {
/* OpenSSL's oldest queued error code, 0 when none; stops the process before initialisation. */
unsigned long ERR_get_error(void);
} // namespace SSLWrapper
