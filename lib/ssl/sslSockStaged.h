/*
 * The transport of a full-duplex TLS socket: an OpenSSL BIO over two staging buffers, so that
 * the socket's system calls run outside the lock that guards the TLS connection.
 *
 * TLS reads the peer's bytes from the inbound buffer and writes its records into the outbound
 * one; both calls are memory copies. The reading thread fills the inbound buffer from the
 * socket (SSLSockStagedFill) and the writing thread sends the outbound one (SSLSockStagedFlush),
 * neither holding the TLS lock, so a reader never waits for a send to the peer, nor a writer
 * for a receive. Only one thread fills (the socket's reader); flushes are serialised here, so
 * the bytes leave in the order TLS wrote them whichever thread sends them.
 */
#pragma once

#include <cstdint>

struct bio_st;
typedef struct bio_st BIO;

struct SSLSockStaged;

/* The most one fill takes from the socket: a few whole TLS records. */
inline constexpr uint32_t SSL_STAGED_INBOUND_SIZE = 65536 + 18432;

extern "C" {
/* A staged transport over fd (never closed here) and its BIO in *bio; NULL on failure. */
SSLSockStaged *SSLSockStagedNew(int fd, BIO **bio);
/* Frees the buffers; the BIO must be gone (SSL_free) or unused from here on. */
void SSLSockStagedFree(SSLSockStaged *staged);
/*
 * Reader only. Receives what the socket holds into the inbound buffer: 1 when TLS has
 * something new to look at (bytes, the end of the stream or a failure, which its next read
 * reports), 0 when the socket has nothing yet (the last error is then WSAEWOULDBLOCK).
 */
int SSLSockStagedFill(SSLSockStaged *staged);
/* Sends what TLS has written: 1 all of it is out, 0 the socket is full, -1 it failed. */
int SSLSockStagedFlush(SSLSockStaged *staged);
/* Bytes TLS has written so far: a change across a TLS call says it wrote (TLS lock held). */
uint64_t SSLSockStagedWritten(const SSLSockStaged *staged);
}
