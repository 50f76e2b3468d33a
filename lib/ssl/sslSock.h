/*
 * SSLSock: one connected socket that its owner reads and writes the same way whether the
 * connection is plain or runs TLS, upgraded to TLS in place.
 *
 * Handshakes (connect and accept) step for up to 120 s while TLS wants to read or write,
 * waiting between steps until the socket is ready for what TLS wants, at most 100 ms. A failed set-up or handshake leaves the socket failed: from then on every read and
 * write fails with WSAEACCES without touching the socket; the owner can still close it.
 *
 * A socket belongs to one connection and is used by one thread at a time, unless it is put in
 * full-duplex mode (SSLSock_SetFullDuplex): then one thread may read while another writes.
 */
#pragma once

#include <cstdint>

#include "ssl/sslVerify.h"

struct ssl_ctx_st;
typedef struct ssl_ctx_st SSL_CTX;

struct SSLSock {
   SSL *ssl;              /* NULL until a TLS set-up starts */
   int fd;
   uint8_t encrypted;     /* TLS is established: reads and writes go through it */
   uint8_t closeFdOnFree; /* SSLSock_Close closes the socket */
   uint8_t failed;        /* a TLS set-up or handshake failed */
   int32_t lastSslError;  /* SSL_get_error of the last handshake step, read or write */
   /*
    * Full duplex: the descriptor is non-blocking and every SSL_read and SSL_write, with the
    * SSL_get_error of its result, runs under the lock of duplex (an OpenSSL SSL may not be
    * entered by two threads). The lock is never held while waiting, nor during a system call:
    * TLS reads and writes staging buffers that the reader fills and the writer sends without it
    * (sslSockStaged.h). Each direction keeps its own SSL_get_error result.
    */
   uint8_t fullDuplex;
   int32_t readSslError;
   int32_t writeSslError;
   void *duplex;
};

/* Handshake pacing. */
inline constexpr uint64_t SSL_HANDSHAKE_RETRY_US = 100000;
inline constexpr uint64_t SSL_HANDSHAKE_TIMEOUT_US = 120000000;

extern "C" {
/* A new plain socket wrapper; never NULL. */
SSLSock *SSLSock_New(int fd, bool closeFdOnFree);

/* Client TLS on the default context without any check of the peer (warns). */
bool SSL_Connect(SSLSock *sock);
/* Client TLS on the default context, the peer checked against the record (NULL: no check). */
bool SSL_ConnectAndVerify(SSLSock *sock, SSLVerifyParam *record);
/*
 * The same on the caller's context, with an optional server name for SNI. The caller may free
 * its context right after the call.
 */
bool SSL_ConnectAndVerifyUsingCtx(SSLSock *sock, SSLVerifyParam *record, const char *serverName,
                                  SSL_CTX *ctx);

/*
 * Server TLS: on the default context the server certificate and key are loaded first. True
 * once the handshake completed; false, with the socket failed, when anything failed.
 */
bool SSLSock_Accept(SSLSock *sock, SSL_CTX *ctx);

/* Bytes read or written, or -1 with the last error set. */
int64_t SSLSock_Read(SSLSock *sock, void *buffer, uint32_t length);
int64_t SSLSock_Write(SSLSock *sock, const void *buffer, uint32_t length);
/* Bytes already decrypted and waiting in TLS; 0 for a plain socket. */
int64_t SSLSock_Pending(SSLSock *sock);
/*
 * Puts an established socket in full-duplex mode (see above) with partial writes and moving
 * write buffers allowed: a write that would block is retried with the same bytes and length.
 * A plain socket needs nothing. False when the descriptor cannot be made non-blocking.
 */
bool SSLSock_SetFullDuplex(SSLSock *sock);
/*
 * Full duplex: the poll events (POLLIN or POLLOUT) that the last read (forWrite false) or
 * write that would block waits for: TLS may need to write to read, or read to write. 0 when
 * the last call of that direction failed for good (or did not fail).
 */
short SSLSock_WaitEvents(const SSLSock *sock, bool forWrite);
/* Ends TLS, frees everything, closes the socket when owned: close's result, or 0. */
int SSLSock_Close(SSLSock *sock);

/* SSL_get_error for a TLS call's return value, logged by its kind. */
int SSLLogSSLError(SSL *ssl, int ret);

/* The client set-up on a context; false leaves the socket failed. */
bool SSLSockSetupClient(SSLSock *sock, SSLVerifyParam *record, const char *serverName,
                        SSL_CTX *ctx);
/* One client handshake step: 1 done, 0 wants to read or write, -1 failed. */
int SSLSockHandshakeStep(SSLSock *sock);

/*
 * Test hooks for the handshake pacing: the clock (microseconds) and a sleep that stands in for
 * the wait between steps (called with SSL_HANDSHAKE_RETRY_US). NULL restores the monotonic
 * clock and the wait on the socket.
 */
typedef uint64_t (*SSLSockClockFn)(void);
typedef void (*SSLSockSleepFn)(uint64_t microseconds);
void SSLSock_SetHandshakePacingForTest(SSLSockClockFn clock, SSLSockSleepFn sleep);
}
