/*
 * One connection of the AIO server: the server session, the classic first exchange, the AIO
 * session set up with the client's parameters, the receiving loop that reads each request
 * whole into a buffer of the IO buffer set and queues it, and the end: the workers finish what
 * is queued, the server-session clean-up waits for every request in flight and closes the
 * back-end files, then the session goes.
 */
#include <cstring>
#include <thread>
#include <vector>

#include "nfclib/nfcAioInt.h"
#include "nfclib/nfcErr.h"
#include "nfclib/nfcLog.h"
#include "nfclib/nfcMsg.h"
#include "nfclib/nfcMsgIo.h"
#include "nfclib/nfcNet.h"
#include "nfclib/nfcNetSession.h"
#include "nfclib/nfcSession.h"
#include "nfclib/nfcSessionSetup.h"
#include "tools/hostsim/aio/aioServerInt.h"

namespace HostSim {

namespace {

/* Trailing bytes beyond these end the connection: no request of this server carries more. */
constexpr uint32_t kMaxStrings = 1u << 20;

/* The classic messages up to NFC_AIO_SESSION_OPEN; false when the session ends before. */
bool
ClassicExchange(NfcSession *session)
{
   NfcMsg msg;
   NfcMsg reply;
   std::vector<uint8_t> payload;
   for (;;) {
      if (NfcGetMessage(session, &msg) != NFC_SUCCESS) {
         return false;
      }
      if (BuildSetupReply(&msg, &reply)) {
         if (NfcSendMessage(session, &reply) != NFC_SUCCESS) {
            return false;
         }
         continue;
      }
      switch (NfcMsg_GetType(&msg)) {
      case NFC_CONNECTION_DATA:
         payload.resize(ConnectionDataBytes(&msg));
         if (NfcNet_Recv(session, payload.data(), payload.size()) != NFC_SUCCESS) {
            return false;
         }
         continue;
      case NFC_PING:
      case NFC_CLIENTRANDOM:
      case NFC_SESSION_PARAMS:
         continue;
      case NFC_AIO_SESSION_OPEN:
         NfcInitMsg(&reply, NFC_AIO_SESSION_OPEN);
         return NfcSendMessage(session, &reply) == NFC_SUCCESS;
      case NFC_SESSION_COMPLETE:
         return false;
      default: {
         NfcMsgError error{NFC_ERROR_CLASS_NFC, NFC_NOT_SUPPORTED, 0};
         NfcMsg_BuildError(&reply, &error);
         break;
      }
      }
      if (NfcSendMessage(session, &reply) != NFC_SUCCESS) {
         return false;
      }
   }
}

/*
 * The first AIO frame must open the session: the AIO context, its IO buffer set from the
 * client's parameters and the workers. A refused set gets an AIO error and the OPEN_SESSION
 * reply; false then, and the connection closes.
 */
bool
OpenAio(Connection *conn, std::vector<std::thread> *workers)
{
   NfcSession *session = conn->session;
   uint8_t message[NFC_AIO_MSG_BUFFER_SIZE];
   if (NfcAioGetMessage(session, message) != NFC_SUCCESS) {
      return false;
   }
   NfcAioHeader header = NfcAioParseHeader(message);
   if (header.type != NFC_AIO_MSG_OPEN_SESSION) {
      NfcLogError("%s: The first AIO message is %s, not an open-session request\n",
                  "HostSimAioServer", NfcAio_MsgTypeName(header.type));
      return false;
   }
   const uint8_t *body = NfcAioBody(message);
   NfcAioSessionParams params{NfcAioGet32(body, NfcAioOff::kSessFlags),
                              NfcAioGet32(body, NfcAioOff::kSessBufferSize),
                              NfcAioGet32(body, NfcAioOff::kSessBufferCount),
                              NfcAioGet32(body, NfcAioOff::kSessLogLevel)};
   conn->report.reservedAtOpen = session->reservedBytes.load();
   uint8_t reply[NFC_AIO_MSG_BUFFER_SIZE];
   NfcAioInitHeader(reply, NFC_AIO_MSG_OPEN_SESSION, header.opId, NFC_AIO_BODY_OPEN_SESSION);
   conn->report.initResult = NfcAioInitSession(session, &params);
   if (conn->report.initResult != NFC_SUCCESS) {
      SendErrorAndReply(conn, header.opId, conn->report.initResult, 0, reply);
      return false;
   }
   conn->report.aioOpened = true;
   NfcAioContext *ctx = session->aioContext;
   conn->bufferSize =
      NfcAioIoBufferSetSize(static_cast<NfcAioIoBufferSet *>(ctx->serverBufferSet));
   conn->report.bufferSize = conn->bufferSize;
   conn->report.bufferCount = ctx->ioBufferCount;
   /* From here the workers write while this thread reads. */
   if (NfcNet_SetFullDuplex(session) != NFC_SUCCESS) {
      return false;
   }
   int count = conn->options->workers > 0 ? conn->options->workers : 1;
   for (int i = 0; i < count; i++) {
      workers->emplace_back(WorkerLoop, conn);
   }
   SendFrame(conn, reply, nullptr, 0);
   return true;
}

/* What follows a request's body: its data into its IO buffer, its strings into a second one. */
bool
ReadTrailing(Connection *conn, NfcAioServerRequest *request)
{
   NfcSession *session = conn->session;
   NfcAioHeader header = NfcAioParseHeader(request->message);
   const uint8_t *b = NfcAioBody(request->message);
   uint64_t strings = 0;
   switch (header.type) {
   case NFC_AIO_MSG_IO:
      if ((NfcAioGet32(b, NfcAioOff::kIoFlags) & (NFC_AIO_IO_READ | NFC_AIO_IO_SYNC)) == 0) {
         uint32_t length = NfcAioGet32(b, NfcAioOff::kIoDataLength);
         if (NfcAioGet32(b, NfcAioOff::kIoCompression) != 0 ||
             (NfcAioGet32(b, NfcAioOff::kIoFlags) & NFC_AIO_IO_PRECOMPRESSED) != 0) {
            /* Compressed data is refused when the request runs; it still leaves the stream. */
            return NfcAioRecvDiscard(session, length) == NFC_SUCCESS;
         }
         if (length > conn->bufferSize) {
            NfcLogError("%s: A chunk of %u bytes exceeds the IO buffer size %u\n",
                        "HostSimAioServer", length, conn->bufferSize);
            return false;
         }
         return NfcAioRecvData(session, request->buffers[0]->data + NFC_AIO_MSG_BUFFER_SIZE,
                               length) == NFC_SUCCESS;
      }
      return true;
   case NFC_AIO_MSG_OPEN_FILE:
      strings = uint64_t{NfcAioGet32(b, NfcAioOff::kOpenPathLen)} +
                NfcAioGet32(b, NfcAioOff::kOpenBaseLen);
      break;
   case NFC_AIO_MSG_DDB_SET:
      strings = uint64_t{NfcAioGet32(b, NfcAioOff::kDdbKeyLen)} +
                NfcAioGet32(b, NfcAioOff::kDdbValueLen);
      break;
   case NFC_AIO_MSG_DDB_GET:
      strings = NfcAioGet32(b, NfcAioOff::kDdbKeyLen);
      break;
   case NFC_AIO_MSG_CREATE:
      strings = NfcAioGet32(b, NfcAioOff::kCreatePathLen);
      break;
   case NFC_AIO_MSG_EXTENT_CHECKSUM:
      strings = NfcAioGet32(b, NfcAioOff::kCsumBytes);
      break;
   case NFC_AIO_MSG_GET_FILE_INFO:
      strings = NfcAioGet32(b, NfcAioOff::kInfoPathLen);
      break;
   case NFC_AIO_MSG_SNAPSHOT:
      strings = uint64_t{NfcAioGet32(b, NfcAioOff::kSnapIdLen)} +
                NfcAioGet32(b, NfcAioOff::kSnapUuidLen) +
                NfcAioGet32(b, NfcAioOff::kSnapBaseLen) + NfcAioGet32(b, NfcAioOff::kSnapTagLen);
      break;
   case NFC_AIO_MSG_INJECT_ERROR:
      strings = uint64_t{NfcAioGet32(b, NfcAioOff::kInjFunctionLen)} +
                NfcAioGet32(b, NfcAioOff::kInjLocationLen);
      break;
   case NFC_AIO_MSG_CONTROL_VESK:
      strings = uint64_t{NfcAioGet32(b, NfcAioOff::kVeskPathLen)} +
                NfcAioGet32(b, NfcAioOff::kVeskSnapUriLen);
      break;
   default:
      return true;
   }
   if (strings > kMaxStrings) {
      NfcLogError("%s: %s announces %llu trailing bytes\n", "HostSimAioServer",
                  NfcAio_MsgTypeName(header.type), static_cast<unsigned long long>(strings));
      return false;
   }
   auto *buffer =
      static_cast<NfcAioIoBuffer *>(NfcAioCalloc(session, 1, sizeof(NfcAioIoBuffer), true));
   if (buffer == nullptr) {
      return false;
   }
   buffer->session = session;
   buffer->data = static_cast<uint8_t *>(NfcAioCalloc(session, strings + 1, 1, false));
   request->buffers[1] = buffer;
   return buffer->data != nullptr &&
          NfcAioRecvData(session, buffer->data, static_cast<uint32_t>(strings)) == NFC_SUCCESS;
}

/* Lock held: the open file that a request names by its server handle, counted as in use. */
void
AttachFile(NfcSession *session, NfcAioServerRequest *request)
{
   NfcAioHeader header = NfcAioParseHeader(request->message);
   switch (header.type) {
   case NFC_AIO_MSG_CLOSE_FILE:
   case NFC_AIO_MSG_IO:
   case NFC_AIO_MSG_DDB_SET:
   case NFC_AIO_MSG_DDB_GET:
   case NFC_AIO_MSG_DDB_ENUM:
   case NFC_AIO_MSG_GET_ALLOCATED_CHUNKS:
      break;
   default:
      return;
   }
   uint64_t handle = NfcAioGet64(NfcAioBody(request->message), NfcAioOff::kHandle);
   for (NfcAioListNode *n = session->aioContext->openFiles.head; n != nullptr; n = n->next) {
      NfcAioFile *file = static_cast<NfcAioFile *>(n->data);
      if (file->serverHandle == handle && !file->closing) {
         file->opCount.fetch_add(1);
         request->file = file;
         return;
      }
   }
}

/* Lock held: a free buffer of the set, waiting for one; NULL once the session broke. */
NfcAioIoBuffer *
TakeBuffer(NfcSession *session)
{
   NfcAioContext *ctx = session->aioContext;
   for (;;) {
      if (session->aioFatalError != NFC_SUCCESS) {
         return nullptr;
      }
      NfcAioIoBuffer *buffer = NfcAioTakeIoBuffer(session);
      if (buffer != nullptr) {
         return buffer;
      }
      if (NfcAioIoBufferSetFree(static_cast<NfcAioIoBufferSet *>(ctx->serverBufferSet)) > 0) {
         NfcAioLogFatalSessionErrorLocked(session, NFC_NO_MEMORY);
         return nullptr;
      }
      NfcAioWait(session);
   }
}

/* Reads requests until the connection ends or the client closes the AIO session. */
void
ReceiveLoop(Connection *conn)
{
   NfcSession *session = conn->session;
   NfcAioContext *ctx = session->aioContext;
   bool first = true;
   uint32_t lastOpId = 0;
   for (;;) {
      uint8_t message[NFC_AIO_MSG_BUFFER_SIZE];
      if (NfcAioGetMessage(session, message) != NFC_SUCCESS) {
         return;
      }
      NfcAioHeader header = NfcAioParseHeader(message);
      conn->report.requests++;
      /* A client queues its requests in op-id order and must send them in that order. */
      if (!first && header.opId <= lastOpId) {
         conn->report.opIdsAscending = false;
      }
      first = false;
      lastOpId = header.opId;
      if (header.type == NFC_AIO_MSG_CLOSE_SESSION) {
         /* Every reply goes before the close-session reply. */
         NfcAioLock(session);
         while (ctx->serverInFlight > 0) {
            NfcAioWait(session);
         }
         NfcAioUnlock(session);
         uint8_t reply[NFC_AIO_MSG_BUFFER_SIZE];
         NfcAioInitHeader(reply, NFC_AIO_MSG_CLOSE_SESSION, header.opId,
                          NFC_AIO_BODY_CLOSE_SESSION);
         SendFrame(conn, reply, nullptr, 0);
         conn->report.closedByClient = true;
         return;
      }
      if (header.type == NFC_AIO_MSG_PROGRESS) {
         continue; /* a cancel: every request of this server runs to its end anyway */
      }
      if (header.type == NFC_AIO_MSG_OPEN_SESSION) {
         NfcLogError("%s: A second open-session request\n", "HostSimAioServer");
         return;
      }
      NfcAioLock(session);
      NfcAioIoBuffer *buffer = TakeBuffer(session);
      if (buffer != nullptr) {
         ctx->serverInFlight++;
         if (ctx->serverInFlight > conn->report.peakInFlight) {
            conn->report.peakInFlight = ctx->serverInFlight;
         }
      }
      NfcAioUnlock(session);
      if (buffer == nullptr) {
         return;
      }
      auto *request = static_cast<NfcAioServerRequest *>(
         NfcAioCalloc(session, 1, sizeof(NfcAioServerRequest), true));
      if (request == nullptr) {
         NfcAioLock(session);
         NfcAioReturnIoBuffer(session, buffer);
         ctx->serverInFlight--;
         NfcAioServerSignal(session);
         NfcAioUnlock(session);
         return;
      }
      memcpy(request->message, message, sizeof message);
      request->buffers[0] = buffer;
      if (!ReadTrailing(conn, request)) {
         FinishRequest(conn, request);
         return;
      }
      NfcAioLock(session);
      AttachFile(session, request);
      NfcAioUnlock(session);
      if (!NfcAioQueueRequest(session, request)) {
         FinishRequest(conn, request);
         return;
      }
   }
}

/* The end of an AIO session: the workers finish what is queued, then everything goes. */
void
EndAio(Connection *conn, std::vector<std::thread> *workers)
{
   NfcSession *session = conn->session;
   if (session->aioContext->serverRequests != nullptr) {
      NfcAioStopRequests(session);
   }
   /* Waits for the requests in flight and closes every back-end file. */
   conn->report.cleanupResult = NfcAioCleanupServerSession(session);
   conn->report.stateAfterCleanup = session->nfcState;
   for (std::thread &worker : *workers) {
      worker.join();
   }
   workers->clear();
   (void)NfcAioCleanupSession(session);
   conn->report.reservedAfterCleanup = session->reservedBytes.load();
   conn->report.peakBytes = session->peakBytes.load();
}

} // namespace

bool
BuildSetupReply(const NfcMsg *msg, NfcMsg *reply)
{
   switch (NfcMsg_GetType(msg)) {
   case NFC_HANDSHAKE:
      NfcMsg_BuildHandshake(reply, NfcMsg_GetHandshakeSecret(msg));
      return true;
   case NFC_FILE_COPY:
      NfcMsg_BuildVersionProbeReply(reply, true);
      return true;
   case NFC_VERSION:
      NfcMsg_BuildValue(reply, NFC_VERSION, NFC_CLIENT_VERSION);
      return true;
   default:
      return false;
   }
}

uint64_t
ConnectionDataBytes(const NfcMsg *msg)
{
   uint64_t bytes = 0;
   for (uint32_t slot = 0; slot < NFC_MAX_PAYLOADS; slot++) {
      bytes += NfcMsg_GetConnectionDataSlot(msg, slot) & 0xffffu;
   }
   return bytes;
}

AioSessionReport
ServeAioConnection(int fd, const AioServerOptions &options,
                   const std::function<void()> &beforeClose)
{
   Connection conn;
   conn.options = &options;
   conn.fd = fd;
   if (NfcNetMakeSessionFromFd(&conn.session, options.tls, true, fd, nullptr, nullptr, nullptr,
                               nullptr) != NFC_SUCCESS) {
      if (beforeClose) {
         beforeClose(); /* the socket is already closed: only the bookkeeping is left */
      }
      return conn.report;
   }
   NfcSession *session = conn.session;
   std::vector<std::thread> workers;
   while (ClassicExchange(session)) {
      bool opened = OpenAio(&conn, &workers);
      if (opened) {
         ReceiveLoop(&conn);
      }
      if (session->aioContext != nullptr) {
         EndAio(&conn, &workers);
      }
      if (!opened || !conn.report.closedByClient) {
         break;
      }
      /* The client closed its AIO session: classic messages again (the state is idle). */
   }
   session->connected = 0; /* the client has gone or said goodbye: nothing more to send */
   if (beforeClose) {
      beforeClose();
   }
   Nfc_CloseSessionEx(session, false);
   return conn.report;
}

} // namespace HostSim
