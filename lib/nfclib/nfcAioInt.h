/*
 * What the modules of the AIO client share: the per-session context, the operation and
 * open-file records, the one lock and condition variable that guard them, and the routines
 * of the framing, the loops and the completion.
 *
 * One exclusive lock per session ("NfcAioLock") guards the whole context, every operation and
 * every open-file record; one condition variable on it carries every wake-up, so waiters
 * re-check their own condition after each broadcast. allocCount, a file's opCount and the wake
 * flag are atomic; everything else is touched under the lock, except what one thread owns alone
 * (the read-ahead buffer and the decompression buffer belong to the receive thread, the message
 * and compression buffers to the thread that is sending, ctx->sender).
 */
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <thread>

#include "nfclib/nfcAio.h"
#include "nfclib/nfcAioMsg.h"
#include "nfclib/nfcErr.h"

struct NfcSession;
struct MXUserExclLock;
struct MXUserCondVar;

#define NFC_AIO_LOCK_RANK 0xf0004508u
/* An AIO DDB-enum key block above this breaks the session before any allocation. */
#define NFC_AIO_MAX_DDB_KEYS 1048576u

struct NfcAioListNode {
   NfcAioListNode *next;
   void *data;
};

struct NfcAioList {
   int32_t count;
   NfcAioListNode *head;
   NfcAioListNode *tail;
};

struct NfcAioThreadCtx {
   NfcSession *session;
   MXUserExclLock *lock;
   MXUserCondVar *cond;
   std::atomic<uint32_t> wakeFlag;
};

/* A reusable buffer that only grows. */
struct NfcAioBuffer {
   uint8_t *data;
   uint32_t size;
};

/* A buffer of a server session: one of its IO buffer set, or one that a request owns. */
struct NfcAioIoBuffer {
   NfcSession *session;
   uint8_t *data; /* NULL until the request processing gives it one */
   uint32_t size; /* quota bytes of data; 0: a plain allocation */
};

/*
 * A request of a server session, from its receipt until its reply has gone: its header and
 * inline body, and the two buffers it owns (its data, taken from the IO buffer set so that at
 * most the set's count of requests are in flight, and its strings).
 */
struct NfcAioServerRequest {
   uint8_t message[NFC_AIO_MSG_BUFFER_SIZE];
   NfcAioIoBuffer *buffers[2];
   NfcAioFile *file; /* the open file it names; NULL for session-level requests */
};

/* The server's queue of received requests, with a lock and condition variable of its own. */
struct NfcAioRequestQueue {
   NfcAioList requests;
   MXUserExclLock *lock;
   MXUserCondVar *cond;
   uint8_t stop; /* no more requests come: takers return once it is empty */
};

#define NFC_AIO_REQUEST_LOCK_RANK 0xf000450au

/* Host switch states, in the order a switch passes them. */
enum NfcAioSwitchState : uint32_t {
   NFC_AIO_SWITCH_HOST_NONE = 0,
   NFC_AIO_SWITCH_HOST_INIT = 1,
   NFC_AIO_SWITCH_HOST_CONNECT_TO_NEW_SERVER = 2,
   NFC_AIO_SWITCH_HOST_SESSION_EXCL_LOCKED = 3,
   NFC_AIO_SWITCH_HOST_CLOSE_FILE = 4,
   NFC_AIO_SWITCH_HOST_CLOSE_SESSION = 5,
   NFC_AIO_SWITCH_HOST_SWAP_TO_NEW_SERVER = 6,
   NFC_AIO_SWITCH_HOST_OPEN_SESSION = 7,
   NFC_AIO_SWITCH_HOST_OPEN_FILE = 8,
};

/* Where the send loop stands with an operation. */
enum NfcAioSendState : uint8_t {
   NFC_AIO_NOT_SENT = 0, /* still queued: a reply naming it is a protocol fault */
   NFC_AIO_SENDING = 1,  /* taken by the send loop: a reply waits until the send ends */
   NFC_AIO_SENT = 2,
};

struct NfcAioFile {
   NfcSession *session;
   char *path;
   char *basePath;
   uint64_t serverHandle;
   uint32_t fileType;
   uint32_t fileFlags;
   uint32_t openFlags; /* as asked by the opener */
   uint8_t openReply[NFC_AIO_OPEN_BLOCK_SIZE]; /* the open reply's bytes +8..+59 */
   void *backendHandle;
   uint8_t readOnly;
   uint8_t closing;
   uint32_t switchResult;
   std::atomic<int32_t> opCount;
   int32_t waiters;
   int32_t asyncFileLockCount;
   /*
    * Closed on a failed session by the receive thread while completions of its operations still
    * ran: the completion that ends the last of them frees the file.
    */
   uint8_t freeOnLastOp;
};

struct NfcAioOp {
   uint32_t type;
   uint32_t opId;
   uint8_t done;
   uint8_t sendState;    /* NfcAioSendState */
   uint8_t replyPending; /* its reply came while it was still being sent */
   NfcAioFile *file;
   uint32_t result;
   uint8_t hasResult;
   uint64_t *detailOut;
   NfcAioDoneCb callback;
   void *arg;
   void *out;
   NfcAioReleaseCb releaseCb;
   void *releaseArg;
   uint8_t bufferReleased;
   NfcAioProgressCb progressCb;
   void *progressArg;
   uint8_t cancelled;
   uint8_t forSwitch;
   /* Per type. */
   NfcAioSessionParams params;   /* open session */
   char *path;                   /* open file, create, file info, snapshot, Vesk */
   char *basePath;               /* open file, snapshot */
   char *text2;                  /* snapshot UUID, Vesk snapshot URI, injection location */
   uint8_t openBlock[NFC_AIO_OPEN_BLOCK_SIZE];
   uint64_t serverHandle;
   uint32_t ioFlags;
   uint32_t compression;
   uint64_t offset;
   uint32_t length;    /* IO: the request's +24 */
   uint32_t bufferLength;
   uint8_t *buffer;
   uint32_t remaining;
   uint32_t stored; /* reads of compressed data kept as received: bytes stored */
   int32_t sockOpts[3]; /* server receive size, send size, Nagle mode */
   char *key;
   char *value;
   uint32_t selector;
   uint32_t zeroWord;
   uint64_t chunkSize;
   uint64_t startOffset;
   uint64_t chunkCount;
   uint32_t cancelOpId;
   uint32_t poolTag;
   /* Types that no entry point queues: their parameter words, records and result pointers. */
   uint32_t words[6];
   uint64_t words64[2];
   uint8_t extra;
   uint8_t *records;
   uint32_t recordsLength;
   void *out2;
};

/* What a file-information reply fills (no entry point queues that request). */
struct NfcAioFileInfoResult {
   uint32_t first;
   uint8_t info[16];
   uint8_t extra[8];
};

struct NfcAioContext {
   int32_t asyncLockCount;
   uint32_t nextOpId;
   uint32_t flags;
   uint32_t ioBufferSize;
   uint32_t ioBufferCount;
   NfcAioList openFiles;
   NfcAioList ops;
   NfcAioListNode *sendCursor;
   uint8_t sendLoopRunning;
   uint8_t receiveLoopRunning;
   uint8_t switchHostRunning;
   std::thread sendThread;
   std::thread receiveThread;
   std::thread switchHostThread;
   NfcAioList closedForSwitch;
   void *serverBufferSet;
   uint32_t serverInFlight;
   NfcAioRequestQueue *serverRequests;
   uint32_t logLevel;
   NfcAioBuffer compressBuffer;
   NfcAioBuffer decompressBuffer;
   NfcAioBuffer messageBuffer;
   std::atomic<uint32_t> allocCount;
   std::atomic<uint8_t> imbalanceReported;
   NfcAioBuffer readAhead;
   uint32_t readOffset;
   uint32_t readAvailable;
   NfcAioThreadCtx *threadCtx;
   uint8_t stop;
   uint8_t closing;
   uint32_t switchState;
   uint32_t switchResult;
   uint8_t exclusiveWanted;
   int32_t savedSocketOptions[6];
   uint32_t savedResourcePool;
   /* Completion and release callbacks running now (they run without the lock). */
   uint32_t callbacksRunning;
   /* Set once the connection has been shut down to end a blocked receive. */
   uint8_t connectionShut;
   /*
    * Who is writing an operation to the connection (NfcAioSender): the message and compression
    * buffers belong to it while it does. One writer at a time keeps the queue's order on the
    * wire.
    */
   uint8_t sender;
   /* Sent by its caller with its reply already in: the send loop completes it. */
   NfcAioOp *sentInline;
};

/* ctx->sender. */
enum NfcAioSender : uint8_t {
   NFC_AIO_SENDER_NONE = 0,
   NFC_AIO_SENDER_LOOP = 1,   /* the send loop */
   NFC_AIO_SENDER_CALLER = 2, /* a caller sending its own request, the send loop being idle */
};

extern "C" {
/* Lists (nodes are counted allocations). */
bool NfcAioListAppend(NfcSession *session, NfcAioList *list, void *data);
bool NfcAioListRemove(NfcSession *session, NfcAioList *list, void *data);
void *NfcAioListPop(NfcSession *session, NfcAioList *list);
void *NfcAioListGetNth(NfcAioList *list, int32_t n);

/* Counted allocation; quota memory is reserved against the NFC memory quota. */
void *NfcAioCalloc(NfcSession *session, size_t count, size_t size, bool useQuota);
char *NfcAioStrdup(NfcSession *session, const char *text);
/* Grows a reusable buffer to at least size bytes (quota memory); NULL on refusal. */
uint8_t *NfcAioGetBuffer(NfcSession *session, NfcAioBuffer *buffer, uint32_t size);
/* size 0: a plain allocation; else quota memory of that size. */
void NfcAioFree(NfcSession *session, void **slot, uint32_t size);
/* Hands an allocation to a caller: it stays allocated but is no longer counted. */
void NfcAioRelease(NfcSession *session, void **slot, uint32_t size);
void NfcAioFreeBuffer(NfcSession *session, NfcAioBuffer *buffer);

/* The fatal-error latch. */
void NfcAioLogFatalSessionError(NfcSession *session, uint32_t error);
void NfcAioLogFatalSessionErrorLocked(NfcSession *session, uint32_t error);
/* Logs "The session is in a faulted state" under tag; returns the latched error. Lock held. */
NfcErrorCode NfcAioFaulted(NfcSession *session, const char *tag);
/* Lock helpers over the session's thread context. */
void NfcAioLock(NfcSession *session);
void NfcAioUnlock(NfcSession *session);
void NfcAioWait(NfcSession *session);
void NfcAioBroadcast(NfcSession *session);
NfcAioContext *NfcAioCtx(NfcSession *session);
/* 1 when the wake flag was consumed, 0 when limitMs (0: none) passed. Lock held. */
int NfcAioWaitSignal(NfcAioThreadCtx *ctx, uint32_t limitMs);

/* Framing. */
NfcErrorCode NfcAioSendMessage(NfcSession *session, const uint8_t *message);
NfcErrorCode NfcAioSendData(NfcSession *session, const void *bytes, uint32_t length);
NfcErrorCode NfcAioSendString(NfcSession *session, uint32_t length, const char *text);
NfcErrorCode NfcAioGetMessage(NfcSession *session, uint8_t *message);
NfcErrorCode NfcAioRecvData(NfcSession *session, void *destination, uint32_t length);
NfcErrorCode NfcAioRecvString(NfcSession *session, uint32_t length, uint32_t limit, char **text);
/* Receives and drops length bytes. */
NfcErrorCode NfcAioRecvDiscard(NfcSession *session, uint64_t length);
uint32_t NfcAioSizeOfChecksum(uint32_t checksumType);
/* The length of a string to send: up to its first NUL, at most bound. */
uint32_t NfcAioStringLength(const char *text, uint32_t bound);
NfcErrorCode NfcAioSndIoMsg(NfcSession *session, NfcAioOp *op);
NfcErrorCode NfcAioRcvIoMsg(NfcSession *session, NfcAioOp *op, const uint8_t *message);
/* Builds and sends the message of one operation (its sender). */
NfcErrorCode NfcAioSendOp(NfcSession *session, NfcAioOp *op);
/*
 * Lock held. A caller's sector I/O without a release callback goes out on the caller's own
 * thread when nothing else is queued or being sent: no send-thread wake-up per request. True
 * when it was sent (or its send failed, which latches the session's error); false, with
 * nothing done, when it is the send loop's to send. Never on a loop thread: a callback there
 * must not block in a write.
 */
bool NfcAioSendInline(NfcSession *session, NfcAioOp *op);

/* Queue and completion (lock held). */
NfcAioOp *NfcAioAddOp(NfcSession *session, uint32_t type);
NfcAioOp *NfcAioFindOp(NfcSession *session, uint32_t opId);
uint32_t NfcAioOpCompleted(NfcSession *session, NfcAioOp *op);
void NfcAioFailAllOps(NfcSession *session);
/* Releases what an operation owns and the record itself. */
void NfcAioFreeOp(NfcSession *session, NfcAioOp *op);
/* Sets the result unless one is recorded. */
void NfcAioSetResult(NfcAioOp *op, uint32_t result);
/* Frees an open-file record and its texts. */
void NfcAioFreeFile(NfcSession *session, NfcAioFile *file);

/* Session async lock. */
NfcErrorCode NfcAioAcquireSessionAsyncLockInt(NfcSession *session, int32_t *count,
                                              bool exclusive);
void NfcAioReleaseSessionAsyncLockInt(NfcSession *session);

/* Threads. */
void NfcAioCreateThread(std::thread *handle, void (*routine)(NfcSession *), NfcSession *session);
void NfcAioJoinThread(std::thread *handle);
void NfcAioJoinLoops(NfcSession *session);
void NfcAioClientSendLoop(NfcSession *session);
void NfcAioClientReceiveLoop(NfcSession *session);
/* Handles one received reply (receive loop); false ends the loop, with *result its last result. */
bool NfcAioHandleReply(NfcSession *session, const uint8_t *message, uint32_t *result);

/* Life cycle. */
NfcErrorCode NfcAioInitSession(NfcSession *session, const NfcAioSessionParams *params);
NfcErrorCode NfcAioCleanupSession(NfcSession *session);
NfcErrorCode NfcAioInitServerSession(NfcSession *session, const NfcAioSessionParams *params);
NfcErrorCode NfcAioCleanupServerSession(NfcSession *session);
void NfcAioSwitchHostThread(NfcSession *session);

/* Server sessions: the bounded IO buffer set and the back-end file close. */
struct NfcAioIoBufferSet;
NfcAioIoBufferSet *NfcAioAllocIoBufferSet(NfcSession *session);
void NfcAioFreeIoBufferSet(NfcSession *session, NfcAioIoBufferSet **slot);
/* The number of free buffers of a set. */
int32_t NfcAioIoBufferSetFree(const NfcAioIoBufferSet *set);
/*
 * Lock held: a free buffer of the set, its data area (the set's buffer size plus room for a
 * reply header in front) allocated on first use; NULL when none is free or memory is short.
 * The caller owns it until NfcAioReturnIoBuffer.
 */
NfcAioIoBuffer *NfcAioTakeIoBuffer(NfcSession *session);
/* Lock held: puts a buffer back into the set's free queue and wakes the waiters. */
void NfcAioReturnIoBuffer(NfcSession *session, NfcAioIoBuffer *buffer);
/* The buffer size of a set. */
uint32_t NfcAioIoBufferSetSize(const NfcAioIoBufferSet *set);
/* Frees a buffer's data area (quota memory when it has a size) and its record. */
void NfcAioFreeIoBuffer(NfcSession *session, NfcAioIoBuffer **slot);

/* The request queue of a server session. */
NfcAioRequestQueue *NfcAioAllocRequestQueue(NfcSession *session);
/* Frees every request left (with its two buffers), the lock, the condition variable, the queue. */
void NfcAioFreeRequestQueue(NfcSession *session, NfcAioRequestQueue **slot);
/* Appends a request and wakes one taker; false (request not queued) when memory is short. */
bool NfcAioQueueRequest(NfcSession *session, NfcAioServerRequest *request);
/* Waits for the next request; NULL once the queue is stopped and empty. */
NfcAioServerRequest *NfcAioNextRequest(NfcSession *session);
/* No more requests come: wakes every taker, which returns once the queue is empty. */
void NfcAioStopRequests(NfcSession *session);
/* Frees a request record and the buffers it still owns. */
void NfcAioFreeServerRequest(NfcSession *session, NfcAioServerRequest *request);
/* Lock held: sets the wake flag and broadcasts (serverInFlight or an opCount dropped). */
void NfcAioServerSignal(NfcSession *session);

struct NfcFileHandle;
/* The back-end Close of handle (0 without a call when none is open); the back-end is cleared. */
NfcErrorCode NfcAioCloseFileHandle(NfcFileHandle *handle, uint64_t *detail);

/* Host switch. */
const char *NfcAioSwitchHostStateName(uint32_t state);
/* Lock held: logs the transition and sets the state. */
void NfcAioSwitchHostSetState(NfcSession *session, uint32_t state);
bool NfcAioCloseFileForSwitchCb(uint32_t result, NfcAioFile *file);
bool NfcAioOpenFileForSwitchCb(uint32_t result, NfcAioFile *file);
/* The classic NFC_AIO_SESSION_OPEN exchange on the session's connection. */
NfcErrorCode NfcAioSendAioSessionOpenMsg(NfcSession *session);
NfcErrorCode NfcAioDoOpenSessionOp(NfcSession *session, const NfcAioSessionParams *params,
                                   bool forSwitch);
NfcErrorCode NfcAioSetSocketOptionsInt(NfcSession *session, NfcAioSocketOptions *options,
                                       bool forSwitch);
NfcErrorCode NfcAioSetResourcePoolInt(NfcSession *session, uint32_t pool, bool forSwitch);
/* Lock held: a session-level operation, unless the session is faulted or memory is short. */
NfcAioOp *NfcAioQueueSessionOp(NfcSession *session, const char *tag, uint32_t type,
                               bool forSwitch, NfcErrorCode *result);
/* Lock held: waits for a queued operation and completes it. */
uint32_t NfcAioWaitAndComplete(NfcSession *session, NfcAioOp *op);

/* File-level requests, also for the host switch (forSwitch: no waiting for the async locks). */
NfcErrorCode NfcAioOpenBackingInt(NfcSession *session, const char *path, const char *basePath,
                                  const uint8_t openBlock[NFC_AIO_OPEN_BLOCK_SIZE], void *out,
                                  uint64_t *detailOut, NfcAioDoneCb callback, void *arg,
                                  bool forSwitch);
NfcErrorCode NfcAioCloseFileInt(NfcAioFile *file, uint64_t *detailOut, NfcAioDoneCb callback,
                                void *arg, bool forSwitch);
/*
 * Admission of a file-level request, lock held: the fault check and the waits for the async
 * locks; then a queued operation of type for file (NULL: none), or NULL with *result set.
 */
NfcAioOp *NfcAioAdmit(NfcSession *session, const char *tag, uint32_t type, NfcAioFile *file,
                      bool waitFileLock, bool forSwitch, NfcErrorCode *result);
/* Lock held: with a callback NFC_ASYNC, else waits for the operation and completes it. */
NfcErrorCode NfcAioFinishCall(NfcSession *session, NfcAioOp *op);

/* Open-file reply: creates or updates the file. Lock not held. */
NfcErrorCode NfcAioProcessOpenReply(NfcSession *session, NfcAioOp *op, const uint8_t *message);

/* "Cln" for a client session, "Srv" for a server session: the framing log lines' role. */
const char *NfcAioRole(const NfcSession *session);
}
