/*
 * What the modules of the AIO server share: one served connection, its request handling and
 * the sending of whole reply frames.
 */
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>

#include "nfclib/nfcAioInt.h"
#include "tools/hostsim/aio/aioServer.h"

struct NfcFileHandle;
struct NfcFileOps;
struct NfcSession;

namespace HostSim {

/* A write sent in several chunks: answered once every chunk has been written. */
struct PendingWrite {
   uint64_t written = 0;
   uint32_t error = NFC_SUCCESS;
   uint64_t detail = 0;
};

struct Connection {
   NfcSession *session = nullptr;
   const AioServerOptions *options = nullptr;
   int fd = -1;
   /* Every reply frame goes out whole under it: header, body and data. */
   std::mutex sendLock;
   /*
    * Held around every call into a back-end: a back-end handle keeps per-call state (its last
    * result) and is not made for two calls at once. Replies go out without it.
    */
   std::mutex backendLock;
   /* Writes of several chunks, by op id. */
   std::mutex writesLock;
   std::unordered_map<uint32_t, PendingWrite> writes;
   uint64_t nextHandle = 1; /* under "NfcAioLock" */
   uint32_t bufferSize = 0;
   AioSessionReport report;
};

/* The back-end table that serves fileType; NULL for a type the server does not serve. */
const NfcFileOps *ServedFileOps(const AioServerOptions &options, uint32_t fileType);
/* Opens the file a request names through the table of its type and answers the request. */
void OpenFile(Connection *conn, NfcAioServerRequest *request, uint8_t *reply);
/* Closes a handle's back-end (0 when none is open) and frees the handle. */
void DropHandle(NfcSession *session, NfcFileHandle *handle);
/* The strings that came after a request's body; "" when none did. */
const char *RequestStrings(NfcAioServerRequest *request);

/* Runs one request to its reply. */
void RunRequest(Connection *conn, NfcAioServerRequest *request);
/* A request's end: its buffer back to the set, its file's and the session's counts dropped
 * with a signal, its record freed. */
void FinishRequest(Connection *conn, NfcAioServerRequest *request);
/* The worker loop: requests until the queue stops and is empty. */
void WorkerLoop(Connection *conn);

/* Sends an error frame for op id, then the reply frame (its body of bodySize and data). */
void SendErrorAndReply(Connection *conn, uint32_t opId, uint32_t code, uint64_t detail,
                       const uint8_t *reply);
/* Sends one frame whose header and body are in message, and its data. */
void SendFrame(Connection *conn, const uint8_t *message, const void *data, uint32_t length);

/*
 * The same for data with NFC_AIO_MSG_BUFFER_SIZE bytes of room in front of it (a request's IO
 * buffer): the frame is put there and goes out in one send.
 */
void SendFrameInPlace(Connection *conn, const uint8_t *message, uint8_t *data, uint32_t length);

/* A path under the root for a name a client sent; empty when it would leave the root. */
std::string LocalPath(const Connection *conn, const char *name);

} // namespace HostSim
