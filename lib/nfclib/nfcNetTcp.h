/*
 * The TCP transport: the only NfcNetOps table. A connected handle carries its socket inside an
 * SSLSock, so plain and TLS connections read and write alike.
 *
 * Reads wait at most the time-out given to each read (0: no limit) for the next bytes and then
 * answer NFC_TIMEOUT with the bytes received so far, so that the session layer can ping the
 * peer and try again. Writes poll in 6000 ms slices.
 */
#pragma once

#include <cstddef>
#include <cstdint>

#include "nfclib/nfcNet.h"

struct SSLSock;

#define NFC_NET_ERROR_TEXT_SIZE 256u
#define NFC_NET_WRITE_POLL_MS 6000u
#define NFC_NET_WRITE_DEFAULT_TIMEOUTS 100u

struct NfcNetHandle {
   int fd;          /* the listening socket (listener handles only) */
   SSLSock *sock;   /* owns the connected socket */
   char errorText[NFC_NET_ERROR_TEXT_SIZE];
   uint32_t writeTimeoutMs; /* 0: the default number of write polls */
   uint8_t encrypted;
   /* A full-duplex socket's failures, by direction: its reader and writer fail apart. */
   char readErrorText[NFC_NET_ERROR_TEXT_SIZE];
   char writeErrorText[NFC_NET_ERROR_TEXT_SIZE];
};

/* Longest wait of a full-duplex read or write before it tries TLS again. */
#define NFC_NET_DUPLEX_POLL_SLICE_MS 100u

/* Keep-alive settings derived from a read time-out. */
struct NfcNetKeepAlive {
   uint32_t timeMs;
   uint32_t intervalMs;
};

extern "C" {
extern const NfcNetOps nfcNetTcpOps;

NfcErrorCode NfcNetTcpCreateListener(NfcClientParams *params, NfcNetHandle **handle);
NfcErrorCode NfcNetTcpAccept(NfcClientParams *params, NfcNetHandle *listener,
                             const volatile bool *terminate, uint32_t timeoutSec);
NfcErrorCode NfcNetTcpWaitForAccept(NfcNetHandle *listener, int *socket,
                                    const volatile bool *terminate, uint32_t timeoutSec);
NfcErrorCode NfcNetTcpConnect(NfcClientParams *params, NfcNetHandle **handle);
NfcErrorCode NfcNetTcpWrite(NfcNetHandle *handle, const void *buffer, size_t length);
NfcErrorCode NfcNetTcpRead(NfcNetHandle *handle, void *buffer, size_t length, uint32_t timeoutMs,
                           size_t *received);
NfcErrorCode NfcNetTcpClose(NfcNetHandle *handle);
const char *NfcNetTcpGetErrorText(NfcNetHandle *handle);
int NfcNetTcpGetSockFd(NfcNetHandle *handle);
void NfcNetTcpSetOption(NfcNetHandle *handle, uint32_t writeTimeoutMs);
NfcErrorCode NfcNetTcpGetPending(NfcNetHandle *handle, uint32_t *bytes);

/*
 * Reads and writes of a TLS socket in full-duplex mode (SSLSock_SetFullDuplex): one thread may
 * read while another writes. A call that would block polls the direction TLS waits for,
 * without the socket's lock, in slices of at most 100 ms (the other direction's call may take
 * or supply what it waits for) and tries again; a write retries with the same bytes and
 * length. Time-outs are counted in elapsed time.
 */
NfcErrorCode NfcNetTcpDuplexRead(NfcNetHandle *handle, void *buffer, size_t length,
                                 uint32_t timeoutMs, size_t *received);
NfcErrorCode NfcNetTcpDuplexWrite(NfcNetHandle *handle, const void *buffer, size_t length);
/* The text of this thread's last full-duplex failure on handle, or NULL. */
const char *NfcNetTcpDuplexErrorText(const NfcNetHandle *handle);
/*
 * Records the failure of a read or a write (also of a plain socket, which an AIO session reads
 * and writes from two threads) in that direction's text, named to this thread; returns code.
 */
NfcErrorCode NfcNetTcpSetDirectionError(NfcNetHandle *handle, bool write, const char *text,
                                        NfcErrorCode code);
/* A later failure of another kind on this thread names the handle's shared text again. */
void NfcNetTcpForgetDirectionError(const NfcNetHandle *handle);

/* Copies text into the handle's error text (cut to 256 bytes), logs it; returns 3. */
NfcErrorCode NfcNetTcpSetError(NfcNetHandle *handle, const char *text);

/* Seconds s = read time-out / 1000 (120 for 0): time s * 1000 ms, interval s * 10 ms. */
NfcNetKeepAlive NfcNetTcpKeepAliveFor(uint32_t readTimeoutMs);
}
