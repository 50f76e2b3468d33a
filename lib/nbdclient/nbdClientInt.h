/*
 * Inside the NBD client: the connection-string parser, the TCP transport and its socket
 * routines, and the NFC transport's table filler.
 */
#pragma once

#include "nbdclient/nbdClientFS.h"
#include "nfclib/nfcErr.h"

struct NfcSwitchTarget;

/*
 * A parsed connection string. The texts point into `copy`, the parser's own copy of the
 * string, cut in place; NbdConnectionSpecWipe clears it (it holds the password or ticket).
 */
struct NbdConnectionSpec {
   int32_t transport;
   uint32_t compression;
   const char *path;
   const char *host;
   const char *nfcAddress; /* "" unless the braced host form gave one */
   int port;
   const char *user;   /* NULL without "?user/password" */
   const char *secret; /* the password, or the ticket after '!'; NULL without either */
   char copy[NBD_CONNECTION_STRING_MAX + 1];
};

/* The wire protocol over TCP. */
inline constexpr uint32_t NBD_WIRE_OPEN = 0;
inline constexpr uint32_t NBD_WIRE_READ = 2;
inline constexpr uint32_t NBD_WIRE_WRITE = 3;
inline constexpr size_t NBD_WIRE_OPEN_REQUEST_SIZE = 280;
inline constexpr size_t NBD_WIRE_OPEN_REPLY_SIZE = 80;
inline constexpr size_t NBD_WIRE_IO_REQUEST_SIZE = 40;
inline constexpr size_t NBD_WIRE_IO_REPLY_SIZE = 24;
inline constexpr uint32_t NBD_WIRE_CHUNK_MAX = 10240;
inline constexpr int32_t NBD_WRITES_IN_FLIGHT = 20;

/* A result as the caller asked for it: returned, or handed to cb with 20 returned. */
inline NBDErrorCode
NbdDeliver(NBDErrorCode result, NbdCompletionFn cb, void *data)
{
   if (cb == nullptr) {
      return result;
   }
   cb(result, data);
   return NBD_ERR_ASYNC;
}

extern "C" {
/*
 * Parses a connection string (grammar in nbdConnectionString.cpp). 5 for a malformed or
 * over-long string, 18 for the "authd://" scheme; every failure is logged.
 */
NBDErrorCode NbdParseConnectionString(const char *connectionString, NbdConnectionSpec *spec);
void NbdConnectionSpecWipe(NbdConnectionSpec *spec);

/* The TCP transport's operations. */
void NbdTcpFillOps(NBD_Context *ctx);
NBDErrorCode NBDConnect(NBD_Context *ctx, const char *host, int port, const char *user,
                        const char *secret, char **errorText);
NBDErrorCode NBDOpenFile(NBD_Context *ctx, const char *path, uint32_t flags, NbdDiskInfo *info,
                         uint32_t *err);
NBDErrorCode NBDRead(NBD_Context *ctx, uint64_t startSector, const struct iovec *entry,
                     uint32_t *err, NbdCompletionFn cb, void *data);
NBDErrorCode NBDWrite(NBD_Context *ctx, uint64_t startSector, const struct iovec *entry,
                      uint32_t *err, NbdCompletionFn cb, void *data);
NBDErrorCode NbdDrainWriteReplies(NBD_Context *ctx);
NBDErrorCode NBDCloseFile(NBD_Context *ctx, uint32_t *err);
void NBDDisconnect(NBD_Context *ctx);
NBDErrorCode NBDSync(NBD_Context *ctx, uint32_t *err, NbdCompletionFn cb, void *data);

/*
 * The deadline of an exchange that starts now, in milliseconds of the monotonic clock: now
 * plus the read or the write time-out. Every transfer of the exchange is given the same one.
 */
uint64_t NbdSocketReadDeadline(void);
uint64_t NbdSocketWriteDeadline(void);
/*
 * Moves exactly n bytes by the deadline: 0, or 10 on any failure, running out of time
 * included (logged, the last error kept). A failure may leave a message part-way through.
 */
NBDErrorCode NbdSocketRead(SSLSock *sock, void *buffer, size_t n, uint64_t deadlineMs);
NBDErrorCode NbdSocketWrite(SSLSock *sock, const void *buffer, size_t n, uint64_t deadlineMs);

/* The NFC transports' operations for kinds 1-4. */
void NbdNfcFillOps(NBD_Context *ctx);
/* An NFC result as an NBD code. */
NBDErrorCode NbdNfcErrToNbd(uint32_t nfcCode);
/*
 * The host-switch callbacks given to the NFC library: the caller's pre-switch function gives
 * the new host (NFC_CALLBACK_NO_TICKET when it fails), the post-switch call frees the record
 * and tells the caller the outcome.
 */
NfcErrorCode NbdClientPreHostSwitchCb(void *arg, NfcSwitchTarget **target);
void NbdClientPostHostSwitchCb(void *arg, uint32_t result, NfcSwitchTarget *target);
}

/*
 * Test hook for the socket waits: the time-out of an exchange and the length of one wait, in
 * milliseconds, for reads and for writes. Zeros restore 600 s of 10 s waits (reads) and 600 s
 * of 2 s waits (writes).
 */
void NbdSocket_SetTimeoutsForTest(uint32_t readTimeoutMs, uint32_t readWaitMs,
                                  uint32_t writeTimeoutMs, uint32_t writeWaitMs);
