/*
 * The asynchronous (AIO) NFC client: an established NFC session is switched to AIO framing
 * (nfcAioMsg.h) and then carries many file operations at once. Callers on any thread queue
 * operations; a send thread writes them in queue order; a receive thread matches replies to
 * operations by op id and completes them.
 *
 * Every file-level call either waits for its reply (no completion callback) or returns
 * NFC_ASYNC at once and later calls the callback with (result, arg, out), out being the call's
 * result pointer. Callbacks run without any lock held, normally on the receive thread; they may
 * queue further operations but must not wait for their own. Once the session has broken, every
 * call returns the first error that broke it.
 */
#pragma once

#include <cstdint>

#include "nfclib/nfcAioMsg.h"
#include "nfclib/nfcErr.h"

struct NfcSession;
struct NfcAioFile;
struct BitVector;

/* Completion: the operation's result, the caller's argument, the call's result pointer. */
typedef void (*NfcAioDoneCb)(uint32_t result, void *arg, void *out);
/* Progress reported by the server; false cancels the operation. */
typedef bool (*NfcAioProgressCb)(void *arg, uint64_t value1, uint64_t value2);

/* Nagle modes of NfcAioSocketOptions. */
#define NFC_AIO_NAGLE_OFF 1
#define NFC_AIO_NAGLE_ON 2

/*
 * In and out: sizes of 0 or less and modes other than 1 and 2 change nothing; on return every
 * field holds the value in force (the client's read back from its socket, the server's from its
 * reply).
 */
struct NfcAioSocketOptions {
   int32_t clientRecvBuffer;
   int32_t clientSendBuffer;
   int32_t serverRecvBuffer;
   int32_t serverSendBuffer;
   int32_t clientNagle;
   int32_t serverNagle;
};

struct NfcAioDiskOpenResult {
   NfcAioFile *file;
   uint32_t fileFlags;
   uint64_t capacity;
   uint32_t sectorSize;
   uint32_t cylinders;
   uint32_t heads;
   uint32_t sectors;
};

struct NfcAioRawOpenResult {
   NfcAioFile *file;
   uint64_t value1;
   uint64_t value2;
};

struct NfcAioObjectOpenResult {
   NfcAioFile *file;
   uint64_t value;
   uint8_t id[16];
   uint8_t extra[8];
};

/* The caller frees the keys and the array (NfcAio_FreeDdbKeys). */
struct NfcAioDdbKeys {
   char **keys;
   int32_t count;
};

/* In: numChunks the chunks asked for, bits the vector the words go to. */
struct NfcAioChunkResult {
   uint32_t result;
   uint32_t numChunks;
   BitVector *bits;
};

/* Called with a write's buffer once it may be reused: (result, releaseArg, NULL). */
typedef NfcAioDoneCb NfcAioReleaseCb;

/*
 * Where a host switch goes, filled by the pre-switch callback and handed back to the
 * post-switch callback; it belongs to the caller. The session ID is a ticket: it is never
 * logged.
 */
struct NfcSwitchTarget {
   const char *hostName; /* NULL or "": the server IP names the host */
   const char *serverIp;
   const char *sessionId;
   const char *sslThumbprint;
   uint32_t port;
   uint32_t agentType; /* NFC_QEL_AGENT or NFC_HOST_AGENT */
};

extern "C" {
/*
 * Switches the session to AIO framing and starts its threads. params may be NULL (all zero):
 * flags 0x1 asks the server to take the log level at +12, 0x2 reads without the read-ahead
 * buffer; buffer size 0 means 65536, count 0 means 4.
 */
NfcErrorCode NfcAio_OpenSession(NfcSession *session, const NfcAioSessionParams *params);
/* Waits for the operations, closes the files, ends the threads, frees the AIO context. */
NfcErrorCode NfcAio_CloseSession(NfcSession *session);
bool NfcAio_IsAioSession(NfcSession *session);
NfcErrorCode NfcAio_SetSocketOptions(NfcSession *session, NfcAioSocketOptions *options);
/* Asks the server to serve the session from the resource pool with this tag. */
NfcErrorCode NfcAio_SetResourcePool(NfcSession *session, uint32_t pool);

/* Opens a disk; the result record is zeroed first. */
NfcErrorCode NfcAio_OpenFile(NfcSession *session, const char *path, uint32_t openFlags,
                             NfcAioDiskOpenResult *result, uint64_t *detailOut,
                             NfcAioDoneCb callback, void *arg);
NfcErrorCode NfcAio_CloseFile(NfcAioFile *file, uint64_t *detailOut, NfcAioDoneCb callback,
                              void *arg);
/*
 * One read (flags 0x1), write or sync (0x2) of length bytes at offset. compression names the
 * data's compression; with 0x4 the caller's data is already compressed (inOutLength then holds
 * its uncompressed length). A release callback tells a writer when its buffer may be reused;
 * it is called whatever becomes of the request, also when it is refused at once.
 */
NfcErrorCode NfcAio_AIO(NfcAioFile *file, uint32_t ioFlags, uint32_t compression, uint64_t offset,
                        uint32_t length, void *buffer, uint32_t *inOutLength,
                        uint64_t *detailOut, NfcAioDoneCb callback, void *arg,
                        NfcAioReleaseCb releaseCb, void *releaseArg);
NfcErrorCode NfcAio_Sync(NfcAioFile *file, uint64_t *detailOut, NfcAioDoneCb callback,
                         void *arg);
/* Waits for the file's outstanding operations: NFC_TIMEOUT after 0xFFFFFFFF ms. */
NfcErrorCode NfcAio_TimedWait(NfcAioFile *file);
NfcErrorCode NfcAio_DDBEnum(NfcAioFile *file, NfcAioDdbKeys *keys, uint64_t *detailOut,
                            NfcAioDoneCb callback, void *arg);
/* *value is NULL when the key is absent; the caller frees it with free. */
NfcErrorCode NfcAio_DDBGet(NfcAioFile *file, const char *key, char **value,
                           uint64_t *detailOut, NfcAioDoneCb callback, void *arg);
NfcErrorCode NfcAio_DDBSet(NfcAioFile *file, const char *key, const char *value,
                           uint64_t *detailOut, NfcAioDoneCb callback, void *arg);
NfcErrorCode NfcAio_GetAllocatedSectorChunksInRange(NfcAioFile *file, uint32_t selector,
                                                    uint32_t secondSelector, uint64_t chunkSize,
                                                    uint64_t startOffset,
                                                    NfcAioChunkResult *result,
                                                    uint64_t *detailOut, NfcAioDoneCb callback,
                                                    void *arg);
/* Releases one hold of the file's async lock; the count left in *count. Always 0. */
NfcErrorCode NfcAio_ReleaseFileAsyncLock(NfcAioFile *file, int32_t *count);
void NfcAio_FreeDdbKeys(NfcAioDdbKeys *keys);

/* The time-out of NfcAio_TimedWait, 0xFFFFFFFF ms unless a test sets another. */
void NfcAio_SetTimedWaitLimitMsForTest(uint32_t limitMs);
}
