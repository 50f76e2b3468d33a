/*
 * The NBD client: a remote disk reached through one connection string, over a plain TCP
 * request/reply protocol or through a host's NFC file server.
 *
 * Every call returns an NBD code. 0 and NBD_ERR_ASYNC both count as success: an ASYNC call
 * delivers (or will deliver) its real result to the caller's completion callback.
 * NBD_ERR_RUVEDOD means the transport had a disk-library error to hand on: it is written into
 * the `err` out-parameter (a disk-library error code) that every I/O call carries.
 *
 * All work is done through the thirteen transport operations kept in the context, so the API
 * itself does not know which transport it drives. A context is used by one thread at a time.
 */
#pragma once

#include <sys/uio.h>

#include <cstddef>
#include <cstdint>

enum NBDErrorCode : uint32_t {
   NBD_ERR_SUCCESS = 0,
   NBD_ERR_GENERIC = 1,
   NBD_ERR_INVALID_INPUT = 2,
   NBD_ERR_INSUFFICIENT_RESOURCES = 3,
   NBD_ERR_SYSTEM_CALL = 4,
   NBD_ERR_MALFORMED_NAME = 5,
   NBD_ERR_HANDSHAKE = 6,
   NBD_ERR_SOCKET_CREATION = 7,
   NBD_ERR_HOSTNAME_LOOKUP = 8,
   NBD_ERR_NETWORK_CONNECT = 9,
   NBD_ERR_SOCKET_IO = 10,
   NBD_ERR_DEVICE_SERVER = 11,
   NBD_ERR_LOST_CONNECTION = 12,
   NBD_ERR_HASHFILE_VOLUME = 13,
   NBD_ERR_HASHFILE_CREATION = 14,
   NBD_ERR_HASHFILE_INIT = 15,
   NBD_ERR_HASHFILE_IO = 16,
   NBD_ERR_WRITE_FAILED = 17,
   NBD_ERR_NOT_IMPLEMENTED = 18,
   NBD_ERR_RUVEDOD = 19,
   NBD_ERR_ASYNC = 20,
   NBD_ERR_SERVER_SHUTDOWN = 21,
   NBD_ERR_COUNT = 22,
};

/* How the connection string reaches the disk. */
enum NbdTransportKind : int32_t {
   NBD_TRANSPORT_TCP = 0,
   NBD_TRANSPORT_NFC_AGENT = 1,   /* "qela-nfc://": through the management server's agent */
   NBD_TRANSPORT_NFC_HOST = 2,    /* "ha-nfc://": through the host's own service */
   NBD_TRANSPORT_NFC_AGENT_SSL = 3, /* "qela-nfcssl://" */
   NBD_TRANSPORT_NFC_HOST_SSL = 4,  /* "ha-nfcssl://" */
};

/* The compression of the NFC transports, from the connection string's prefix. */
enum NbdCompressionKind : uint32_t {
   NBD_COMPRESSION_NONE = 0,
   NBD_COMPRESSION_ZLIB = 1,   /* "ZLIB-" */
   NBD_COMPRESSION_FASTLZ = 2, /* "FASTLZ-" */
   NBD_COMPRESSION_SKIPZ = 3,  /* "SKIPZ-" */
};

/* Open mode bit 0: read-only, no longer supported. */
inline constexpr uint32_t NBD_MODE_READONLY = 0x1;
/* Open flags of the disk library that the client looks at. */
inline constexpr uint32_t NBD_OPEN_BUFFERED = 0x10;
inline constexpr uint32_t NBD_OPEN_DIRECT = 0x8000;

/* Bounds of what the client keeps or sends. */
inline constexpr size_t NBD_CONNECTION_STRING_MAX = 1023;
inline constexpr size_t NBD_NFC_ADDRESS_MAX = 63;
inline constexpr size_t NBD_PATH_MAX = 254;
inline constexpr size_t NBD_HOST_MAX = 511;

/* What the open found: capacity and geometry of the remote disk. */
struct NbdDiskInfo {
   uint64_t capacity; /* bytes */
   uint32_t sectorSize;
   uint64_t capacitySectors;
   uint32_t cylinders;
   uint32_t heads;
   uint32_t sectors; /* per track */
};

/* The disk facts of an NFC open. */
struct NbdNfcDiskFacts {
   uint64_t capacity; /* bytes */
   uint32_t sectorSize;
   uint32_t cylinders;
   uint32_t heads;
   uint32_t sectors;
};

/* A caller's completion: cb(code, data). */
typedef bool (*NbdCompletionFn)(uint32_t code, void *data);

/*
 * The host-switch answer that a caller's pre-switch function returns (read only): texts at
 * positions 0, 1, 2, 4 and 5, then the port.
 */
struct NbdHostSwitchAnswer {
   const char *firstText;      /* passed on unchanged */
   const char *serverAddress;
   const char *serviceEndpoint;
   const char *unused;
   const char *sessionId;
   const char *thumbprint;
   uint32_t port;
};

typedef uint32_t (*NbdPreHostSwitchFn)(void *data, const NbdHostSwitchAnswer **answer);
typedef bool (*NbdPostHostSwitchFn)(void *data, uint32_t code, const NbdHostSwitchAnswer *answer);

/* The caller's host-switch callback record (32 bytes), copied into the context. */
struct NbdHostSwitchCallbacks {
   void *preData;
   NbdPreHostSwitchFn pre;
   void *postData;
   NbdPostHostSwitchFn post;
};

struct NBD_Context;
struct SSLSock;
struct CnxConnection;
struct NfcSession;
struct NfcAioFile;
struct BitVector;

/* The transport operations; `entry` is exactly one buffer. */
typedef NBDErrorCode (*NbdConnectOp)(NBD_Context *ctx, const char *host, int port,
                                     const char *user, const char *secret, char **errorText);
typedef NBDErrorCode (*NbdOpenOp)(NBD_Context *ctx, const char *path, uint32_t flags,
                                  NbdDiskInfo *info, uint32_t *err);
typedef NBDErrorCode (*NbdIoOp)(NBD_Context *ctx, uint64_t startSector, const struct iovec *entry,
                                uint32_t *err, NbdCompletionFn cb, void *data);
typedef NBDErrorCode (*NbdCloseOp)(NBD_Context *ctx, uint32_t *err);
typedef void (*NbdDisconnectOp)(NBD_Context *ctx);
typedef NBDErrorCode (*NbdDDBGetOp)(NBD_Context *ctx, const char *key, char **value,
                                    NbdCompletionFn cb, void *data);
typedef NBDErrorCode (*NbdDDBSetOp)(NBD_Context *ctx, const char *key, const char *value,
                                    NbdCompletionFn cb, void *data);
typedef NBDErrorCode (*NbdDDBEnumOp)(NBD_Context *ctx, char ***keys, NbdCompletionFn cb,
                                     void *data);
typedef NBDErrorCode (*NbdSyncOp)(NBD_Context *ctx, uint32_t *err, NbdCompletionFn cb, void *data);
typedef bool (*NbdIsAioOp)(NBD_Context *ctx);
typedef NBDErrorCode (*NbdWaitAllOp)(NBD_Context *ctx, uint32_t *err);
typedef NBDErrorCode (*NbdChunksOp)(NBD_Context *ctx, uint64_t chunkSectors, uint64_t startSector,
                                    uint64_t numSectors, uint32_t flags, BitVector *bitmap,
                                    uint32_t *err, NbdCompletionFn cb, void *data);

/* One opened remote disk; allocated zeroed by NBD_ClientOpen, freed by NBD_ClientClose. */
struct NBD_Context {
   SSLSock *sock; /* TCP only */
   int32_t transport;
   NbdConnectOp connect;
   NbdOpenOp open;
   NbdIoOp read;
   NbdIoOp write;
   NbdCloseOp close;
   NbdDisconnectOp disconnect;
   NbdDDBGetOp ddbGet;
   NbdDDBSetOp ddbSet;
   NbdDDBEnumOp ddbEnum;
   NbdSyncOp sync;
   NbdIsAioOp isAio;
   NbdWaitAllOp waitAll;
   NbdChunksOp getAllocatedSectorChunks;
   CnxConnection *cnx;  /* NFC */
   NfcSession *session; /* NFC */
   uint32_t compression;
   uint32_t mode;
   uint8_t socketLibStarted;
   int32_t outstandingWrites; /* TCP: write replies not read yet, 0-20 */
   /*
    * TCP: 0 while the connection can be trusted, else the code every later call answers:
    * 17 after a failed write reply or a reply that broke the protocol, 10 after a transfer
    * failed part-way through a message. Never cleared.
    */
   uint8_t failed;
   NfcAioFile *file;          /* NFC AIO */
   NbdNfcDiskFacts facts;     /* NFC */
   char nfcAddress[NBD_NFC_ADDRESS_MAX + 1];
   char *path;
   NbdHostSwitchCallbacks *callbacks;
   const NbdHostSwitchAnswer *pendingAnswer;
   uint64_t capacity; /* TCP: the disk's bytes from the open reply; no reply reads past them */
};

extern "C" {
/*
 * The localisable message of an NBD code, whose text is the code's name:
 * "@&!*@*@(msg.nbd.NBD_ERR_GENERIC)NBD_ERR_GENERIC"; 22 and above
 * "@&!*@*@(msg.nbd.invalid)invalid NBD error code".
 */
const char *NBD_Err2String(uint32_t code);

/*
 * The connection string as logs and records may show it: cut at the first '?' or '!' after
 * the first ':' that follows the first '@', so that no password or ticket is shown. Writes at
 * most size - 1 characters and a NUL.
 */
void NbdCutConnectionString(const char *connectionString, char *out, size_t size);

/*
 * Connects and opens the disk the connection string names. Mode bit 0 (read-only) gives 2.
 * The open flags go to the transport with NBD_OPEN_BUFFERED added unless NBD_OPEN_DIRECT is
 * set. On success *ctx is the caller's until NBD_ClientClose; any failure releases it.
 */
NBDErrorCode NBD_ClientOpen(const char *connectionString, uint32_t mode, uint32_t openFlags,
                            NBD_Context **ctx, NbdDiskInfo *info, uint32_t *err);
/* Closes the disk and releases the context whatever the close returned; the close's code. */
NBDErrorCode NBD_ClientClose(NBD_Context *ctx, uint32_t *err);

/* Synchronous scatter/gather I/O; two or more entries go through one bounce buffer. */
NBDErrorCode NBD_ClientRead(NBD_Context *ctx, uint64_t startSector, uint32_t numEntries,
                            const struct iovec *entries, uint32_t *err);
NBDErrorCode NBD_ClientWrite(NBD_Context *ctx, uint64_t startSector, uint32_t numEntries,
                             const struct iovec *entries, uint32_t *err);
/* The same with a completion: without cb the synchronous call. */
NBDErrorCode NBD_ClientReadAsync(NBD_Context *ctx, uint64_t startSector, uint32_t numEntries,
                                 const struct iovec *entries, uint32_t *err, NbdCompletionFn cb,
                                 void *data);
NBDErrorCode NBD_ClientWriteAsync(NBD_Context *ctx, uint64_t startSector, uint32_t numEntries,
                                  const struct iovec *entries, uint32_t *err, NbdCompletionFn cb,
                                  void *data);

/* Forward to their operation; a NULL context gives 2. */
NBDErrorCode NBD_ClientSync(NBD_Context *ctx, uint32_t *err, NbdCompletionFn cb, void *data);
NBDErrorCode NBD_ClientWaitAll(NBD_Context *ctx, uint32_t *err);
NBDErrorCode NBD_ClientGetAllocatedSectorChunks(NBD_Context *ctx, uint64_t chunkSectors,
                                                uint64_t startSector, uint64_t numSectors,
                                                uint32_t flags, BitVector *bitmap, uint32_t *err,
                                                NbdCompletionFn cb, void *data);

/* The remote disk database, without callback. Enum: 0 when an array came back, else 19. */
NBDErrorCode NBD_ClientDDBGet(NBD_Context *ctx, const char *key, char **value);
NBDErrorCode NBD_ClientDDBSet(NBD_Context *ctx, const char *key, const char *value);
NBDErrorCode NBD_ClientDDBEnum(NBD_Context *ctx, char ***keys);

/*
 * The text of a disk-library error for the NFC transports' log lines; the disk library
 * installs its own at its init. Without one the lines show an empty text.
 */
typedef const char *(*NbdErrorTextFn)(uint32_t err);
void NbdClient_SetErrorTextFn(NbdErrorTextFn fn);

/*
 * The NFC socket-option setting of new AIO sessions: 0 (the default) changes nothing, 1 or 2
 * sets the Nagle mode of both ends (NFC_AIO_NAGLE_OFF, NFC_AIO_NAGLE_ON).
 */
void NbdClient_SetNfcSocketOption(uint32_t option);

/*
 * Sets a callback of the context: only type 0 (host switch) exists, any other gives 2.
 * The record is copied.
 */
NBDErrorCode Nbd_ClientSetCallback(NBD_Context *ctx, uint32_t type,
                                   const NbdHostSwitchCallbacks *record);
}
