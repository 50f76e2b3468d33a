/*
 * The AIO session's life cycle: the context and its thread context, the switch-over from the
 * classic protocol, the two loops' threads, the session-level requests (socket options,
 * resource pool) and the close.
 *
 * Threads are std::thread. NfcAioJoinLoops also joins the host-switch thread, so that none
 * outlives the lock it uses; the switch thread clears a running mark rather than its own
 * handle.
 */
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cstdlib>
#include <new>

#include "nfclib/nfcAioInt.h"
#include "nfclib/nfcLog.h"
#include "nfclib/nfcMem.h"
#include "nfclib/nfcMsg.h"
#include "nfclib/nfcMsgIo.h"
#include "nfclib/nfcNet.h"
#include "nfclib/nfcNetSession.h"
#include "nfclib/nfcSession.h"
#include "pendrix/mxuser.h"
#include "platform/platformSyscall.h"

// Common tail of a session-level request whose op is already queued: wake the waiters, wait for
// the done flag, turn the op into a result code. The caller holds the AIO lock.
// NfcAioSetSocketOptionsInt repeats this loop itself because it has to copy values out of the op
// between done and NfcAioOpCompleted.
extern "C" uint32_t
NfcAioWaitAndComplete(NfcSession *session, NfcAioOp *op)
{
   NfcAioBroadcast(session);
   while (!op->done) {
      NfcAioWait(session);
   }
   return NfcAioOpCompleted(session, op);
}

// Adds an op unless the session is already faulted. The caller holds the AIO lock and fills in the
// op's own fields before giving it up, so that the send loop cannot pick up a half-filled request.
// A null return means nothing was queued, and *result holds the reason.
extern "C" NfcAioOp *
NfcAioQueueSessionOp(NfcSession *session, const char *tag, uint32_t type, bool forSwitch,
                     NfcErrorCode *result)
{
   if (session->aioFatalError != NFC_SUCCESS) {
      *result = NfcAioFaulted(session, tag);
      return nullptr;
   }
   NfcAioOp *op = NfcAioAddOp(session, type);
   *result = op != nullptr ? NFC_SUCCESS : NFC_NO_MEMORY;
   if (op != nullptr) {
      op->forSwitch = forSwitch ? 1 : 0;
   }
   return op;
}

namespace {

// Needs session->aioContext, since the result is hung on it. If the allocation fails, threadCtx
// stays null, which FreeThreadCtx accepts, so NfcAioCleanupSession can take down the half-built
// context.
NfcErrorCode
InitThreadCtx(NfcSession *session)
{
   void *memory = NfcAioCalloc(session, 1, sizeof(NfcAioThreadCtx), true);
   if (memory == nullptr) {
      NfcLogError("%s : Failed to allocate thread ctx memory\n", "NfcAioInitThreadCtx");
      return NFC_NO_MEMORY;
   }
   NfcAioThreadCtx *t = new (memory) NfcAioThreadCtx{};
   t->session = session;
   t->lock = MXUser_CreateExclLock("NfcAioLock", NFC_AIO_LOCK_RANK);
   t->cond = MXUser_CreateCondVarExclLock(t->lock);
   session->aioContext->threadCtx = t;
   return NFC_SUCCESS;
}

void
FreeThreadCtx(NfcSession *session)
{
   NfcAioThreadCtx *t = session->aioContext->threadCtx;
   if (t == nullptr) {
      return;
   }
   // Reverse order of creation: the condition variable was made from the lock and goes first. No
   // thread may still use either, which is why NfcAioCleanupSession joins the threads before it
   // gets here.
   MXUser_DestroyCondVar(t->cond);
   MXUser_DestroyExclLock(t->lock);
   t->~NfcAioThreadCtx();
   void *p = t;
   NfcAioFree(session, &p, sizeof(NfcAioThreadCtx));
   session->aioContext->threadCtx = nullptr;
}

} // namespace

// Asks the peer in the classic protocol to change over to AIO and reads the answer on the calling
// thread. No loop may be reading the connection meanwhile, or it could swallow the reply:
// NfcAio_OpenSession calls this before it starts the loops, the host switch while they are idle.
extern "C" NfcErrorCode
NfcAioSendAioSessionOpenMsg(NfcSession *session)
{
   static const char tag[] = "NfcAioSendAioSessionOpenMsg";
   NfcMsg msg;
   NfcInitMsg(&msg, NFC_AIO_SESSION_OPEN);
   NfcErrorCode result = NfcSendMessage(session, &msg);
   if (result != NFC_SUCCESS) {
      NfcLogError("%s: Failed to send open AIO message: %s\n", tag, Nfc_ErrCodeName(result));
      return result;
   }
   NfcMsg reply;
   result = NfcGetMessage(session, &reply);
   if (result != NFC_SUCCESS) {
      NfcLogError("%s: Failed to receive AIO open message: %s\n", tag, Nfc_ErrCodeName(result));
      return result;
   }
   uint32_t type = NfcMsg_GetType(&reply);
   if (type == NFC_AIO_SESSION_OPEN) {
      return NFC_SUCCESS;
   }
   if (type != NFC_ERROR) {
      NfcLogError("%s: received unexpected msg: %s from server. Expected msg: %s\n", tag,
                  Nfc_MsgTypeName(type), Nfc_MsgTypeName(NFC_AIO_SESSION_OPEN));
      return NFC_SESSION_ERROR;
   }
   NfcMsgError fields{};
   (void)NfcMsg_ParseError(&reply, &fields);
   // The text follows the error message on the connection, so it is read although the code alone
   // decides the result. A null pointer is replaced before it reaches %s.
   char *text = nullptr;
   (void)NfcRecvStringAlloc(session, fields.textLength, false, &text, "error message", tag);
   const char *shown = text != nullptr ? text : "";
   if (fields.errorClass == NFC_ERROR_CLASS_NFC) {
      NfcLogError("%s: received NFC error %d from server: %s\n", tag,
                  static_cast<int>(fields.code), shown);
      // An error reply may carry NFC_SUCCESS as its code. Passing that on would make the caller go
      // ahead with a session the server did not open, so it becomes NFC_SESSION_ERROR; other codes
      // are returned as received.
      result = fields.code == NFC_SUCCESS ? NFC_SESSION_ERROR
                                          : static_cast<NfcErrorCode>(fields.code);
   } else {
      NfcLogError("%s: received unexpected error from server: %s\n", tag, shown);
      result = NFC_SESSION_ERROR;
   }
   free(text);
   return result;
}

// Sends the AIO-level open through the loops, which must be running. A failed first open latches
// the fault and joins the loops, so that the caller can clean up at once. For a host switch it
// returns the code and leaves the fault to FailureEnd; joining from the switch thread would wait
// for that thread's own running mark.
extern "C" NfcErrorCode
NfcAioDoOpenSessionOp(NfcSession *session, const NfcAioSessionParams *params, bool forSwitch)
{
   static const char tag[] = "NfcAioDoOpenSessionOp";
   NfcAioLock(session);
   NfcErrorCode result;
   NfcAioOp *op = NfcAioQueueSessionOp(session, tag, NFC_AIO_MSG_OPEN_SESSION, forSwitch, &result);
   if (op != nullptr) {
      op->params = *params;
      result = static_cast<NfcErrorCode>(NfcAioWaitAndComplete(session, op));
   }
   if (result != NFC_SUCCESS) {
      NfcLogError("%s: Failed to open AIO session for switch host: %s\n", tag,
                  Nfc_ErrCodeName(result));
      if (!forSwitch) {
         /* The connection may still be up: the latch ends both loops. */
         NfcAioLogFatalSessionErrorLocked(session, result);
      }
   }
   NfcAioUnlock(session);
   if (result != NFC_SUCCESS && !forSwitch) {
      NfcAioJoinLoops(session);
   }
   return result;
}

namespace {

void
FreeFileList(NfcSession *session, NfcAioList *list)
{
   while (list->count > 0) {
      NfcAioFile *file = static_cast<NfcAioFile *>(NfcAioListPop(session, list));
      NfcAioFreeFile(session, file);
   }
}

} // namespace

// A failed start is not returned to the caller. The exception ends here and the handle stays
// empty, so the caller has to test joinable(), as NfcAio_OpenSession does. The handle must not own
// a thread already: assigning over a joinable std::thread terminates the process.
extern "C" void
NfcAioCreateThread(std::thread *handle, void (*routine)(NfcSession *), NfcSession *session)
{
   try {
      *handle = std::thread(routine, session);
   } catch (...) {
      NfcLogError("%s: Failed to create a thread\n", "NfcAioCreateThread");
   }
}

extern "C" void
NfcAioJoinThread(std::thread *handle)
{
   if (handle->joinable()) {
      handle->join();
   }
}

// Waits for the three running marks to clear and then joins the handles. It does not ask the
// threads to stop: a latched fault or a completed close-session op must have done so before,
// otherwise the wait does not end. None of the three threads may call it, as it would wait for its
// own mark.
extern "C" void
NfcAioJoinLoops(NfcSession *session)
{
   NfcAioContext *ctx = session->aioContext;
   NfcAioLock(session);
   while (ctx->sendLoopRunning || ctx->receiveLoopRunning || ctx->switchHostRunning) {
      NfcAioWait(session);
   }
   NfcAioUnlock(session);
   NfcAioJoinThread(&ctx->sendThread);
   NfcAioJoinThread(&ctx->receiveThread);
   NfcAioJoinThread(&ctx->switchHostThread);
}

// An existing context is refused, since overwriting it would lose its threads, files and ops.
// Failures after the new context is published go through NfcAioCleanupSession, so the caller then
// finds aioContext null again and has nothing to undo.
extern "C" NfcErrorCode
NfcAioInitSession(NfcSession *session, const NfcAioSessionParams *params)
{
   static const char tag[] = "NfcAioInitSession";
   if (session->aioContext != nullptr) {
      NfcLogError("%s: The session already has an AIO context\n", tag);
      return NFC_INVALID_REQUEST;
   }
   NfcAioContext *ctx = new (std::nothrow) NfcAioContext{};
   if (ctx == nullptr) {
      NfcLogError("%s: Could not allocate the AIO context for the session\n", tag);
      return NFC_NO_MEMORY;
   }
   MXUser_AcquireForWrite(session->aioContextLock);
   session->aioContext = ctx;
   // A fault left from an earlier AIO session on the same object would make NfcAioQueueSessionOp
   // refuse new ops.
   session->aioFatalError = NFC_SUCCESS;
   ctx->flags = params->flags;
   // Zero selects the default: a request for size 0 and count 8 gives
   // NFC_AIO_DEFAULT_IO_BUFFER_SIZE and 8. A host switch later builds its open request from these
   // resolved values.
   ctx->ioBufferSize =
      params->ioBufferSize != 0 ? params->ioBufferSize : NFC_AIO_DEFAULT_IO_BUFFER_SIZE;
   ctx->ioBufferCount =
      params->ioBufferCount != 0 ? params->ioBufferCount : NFC_AIO_DEFAULT_IO_BUFFER_COUNT;
   ctx->logLevel = params->logLevel;
   MXUser_ReleaseRWLock(session->aioContextLock);
   NfcErrorCode result = InitThreadCtx(session);
   if (result != NFC_SUCCESS) {
      NfcLogError("%s : Could not allocate the thread context for the session\n", tag);
   } else if (session->type == NFC_SESSION_SERVER) {
      result = NfcAioInitServerSession(session, params);
      if (result != NFC_SUCCESS) {
         NfcLogError("%s : Could not initialize server session\n", tag);
      }
   }
   if (result != NFC_SUCCESS) {
      (void)NfcAioCleanupSession(session);
      return result;
   }
   if (session->ops != nullptr && session->ops->netGetSocketFd != nullptr) {
      Nfc_TurnOffNagle(session);
   }
   return NFC_SUCCESS;
}

// Takes down a complete or half-built context and returns success if there is none, so it can be
// called twice. The joins give no stop signal: the threads must already have a reason to end.
// Freeing comes after them because the loops use the lists, the lock and the buffers.
extern "C" NfcErrorCode
NfcAioCleanupSession(NfcSession *session)
{
   static const char tag[] = "NfcAioCleanupSession";
   MXUser_AcquireForWrite(session->aioContextLock);
   NfcAioContext *ctx = session->aioContext;
   if (ctx == nullptr) {
      MXUser_ReleaseRWLock(session->aioContextLock);
      return NFC_SUCCESS;
   }
   NfcLogInfo("%s: Cleaning up the session\n", tag);
   if (session->type == NFC_SESSION_SERVER) {
      (void)NfcAioCleanupServerSession(session);
   }
   NfcAioJoinThread(&ctx->sendThread);
   NfcAioJoinThread(&ctx->receiveThread);
   NfcAioJoinThread(&ctx->switchHostThread);
   /* Files left by a broken session (closes that were never answered) go with it. */
   FreeFileList(session, &ctx->openFiles);
   FreeFileList(session, &ctx->closedForSwitch);
   while (ctx->ops.count > 0) {
      NfcAioFreeOp(session, static_cast<NfcAioOp *>(NfcAioListPop(session, &ctx->ops)));
   }
   FreeThreadCtx(session);
   NfcAioFreeBuffer(session, &ctx->readAhead);
   NfcAioFreeBuffer(session, &ctx->messageBuffer);
   NfcAioFreeBuffer(session, &ctx->compressBuffer);
   NfcAioFreeBuffer(session, &ctx->decompressBuffer);
   NfcAioFreeRequestQueue(session, &ctx->serverRequests);
   // Read after the frees above, so what remains was not given back. The exchange reports it once
   // per context: with 3 left and the mark at 0, the 3 is logged and the mark becomes 1; a mark
   // already at 1 keeps it quiet.
   uint32_t leaked = ctx->allocCount.load();
   if (leaked != 0 && ctx->imbalanceReported.exchange(1) == 0) {
      NfcLogError("%s: Memory leak detected! Number of leaked objects: %d\n", tag,
                  static_cast<int>(leaked));
   }
   delete ctx;
   session->aioContext = nullptr;
   MXUser_ReleaseRWLock(session->aioContextLock);
   return NFC_SUCCESS;
}

// The order of the steps is forced: the classic exchange must have the connection to itself, so
// the loops start after it, and the AIO-level open needs both loops to carry it. A failure in or
// after the classic exchange leaves the session without a context.
extern "C" NfcErrorCode
NfcAio_OpenSession(NfcSession *session, const NfcAioSessionParams *params)
{
   static const char tag[] = "NfcAio_OpenSession";
   NfcAioSessionParams none{};
   const NfcAioSessionParams *p = params != nullptr ? params : &none;
   NfcLogVerbose("%s: Opening an AIO session.\n", tag);
   NfcErrorCode result = NfcAioInitSession(session, p);
   if (result != NFC_SUCCESS) {
      NfcLogError("%s: Failed to initialize the AIO session: %s\n", tag, Nfc_ErrCodeName(result));
      return result;
   }
   result = NfcAioSendAioSessionOpenMsg(session);
   if (result != NFC_SUCCESS) {
      NfcLogError("%s: Failed to send AIO session open message: %s\n", tag,
                  Nfc_ErrCodeName(result));
      (void)NfcAioCleanupSession(session);
      return result;
   }
   /* From here one thread reads the connection while another writes it. */
   result = NfcNet_SetFullDuplex(session);
   if (result != NFC_SUCCESS) {
      (void)NfcAioCleanupSession(session);
      return result;
   }
   NfcAioContext *ctx = session->aioContext;
   // Held across both thread starts, so that a loop which ends at once cannot clear its mark
   // before the final values are written below. A mark set after its loop had gone would keep
   // NfcAioJoinLoops waiting.
   NfcAioLock(session);
   ctx->sendLoopRunning = 1;
   ctx->receiveLoopRunning = 1;
   NfcAioCreateThread(&ctx->sendThread, NfcAioClientSendLoop, session);
   // A handle that is not joinable means the start failed. If the send thread fails, both marks
   // end at 0 and no receive thread is tried. If the receive thread alone fails, the marks are 1
   // and 0, and the fault latched below makes the send loop end so that it can be joined.
   ctx->sendLoopRunning = ctx->sendThread.joinable() ? 1 : 0;
   if (ctx->sendLoopRunning) {
      NfcAioCreateThread(&ctx->receiveThread, NfcAioClientReceiveLoop, session);
   }
   ctx->receiveLoopRunning = ctx->receiveThread.joinable() ? 1 : 0;
   if (!ctx->receiveLoopRunning) {
      NfcAioLogFatalSessionErrorLocked(session, NFC_THREAD_ERROR);
   }
   NfcAioUnlock(session);
   if (!ctx->receiveLoopRunning) {
      NfcAioJoinLoops(session);
      (void)NfcAioCleanupSession(session);
      return NFC_THREAD_ERROR;
   }
   result = NfcAioDoOpenSessionOp(session, p, false);
   if (result != NFC_SUCCESS) {
      NfcLogError("%s: Failed to complete open session op: %s\n", tag, Nfc_ErrCodeName(result));
      (void)NfcAioCleanupSession(session);
   }
   return result;
}

extern "C" bool
NfcAio_IsAioSession(NfcSession *session)
{
   return session != nullptr && session->aioContext != nullptr;
}

namespace {

NfcErrorCode
SocketFailed(const char *format, const char *tag, uint32_t value = 0)
{
   NfcLogError(format, tag, value);
   return NFC_SOCKET_ERROR;
}

/* The client's side: applies the options to its socket and reads back what is in force. */
NfcErrorCode
SetClientSocketOptions(NfcSession *session, NfcAioSocketOptions *options)
{
   static const char tag[] = "NfcAioSetSocketOptions";
   int fd = -1;
   if (session->ops == nullptr || session->ops->netGetSocketFd == nullptr ||
       NfcNet_GetSockFd(session, &fd) != NFC_SUCCESS) {
      NfcLogError("%s: Could not retrieve the session's socket file descriptor", tag);
      return NFC_SOCKET_ERROR;
   }
   // A setting other than these two leaves Nagle as it is, and buffer sizes of 0 or less are not
   // applied. Options set before a failing call stay in force; nothing is rolled back.
   if (options->clientNagle == NFC_AIO_NAGLE_OFF) {
      Nfc_TurnOffNagle(session);
   } else if (options->clientNagle == NFC_AIO_NAGLE_ON) {
      Nfc_TurnOnNagle(session);
   }
   if (options->clientRecvBuffer > 0 &&
       Platform_Setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &options->clientRecvBuffer,
                           sizeof options->clientRecvBuffer) != 0) {
      return SocketFailed("%s: setsockopt SO_RCVBUF=%u failed", tag,
                          static_cast<uint32_t>(options->clientRecvBuffer));
   }
   if (options->clientSendBuffer > 0 &&
       Platform_Setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &options->clientSendBuffer,
                           sizeof options->clientSendBuffer) != 0) {
      return SocketFailed("%s: setsockopt SO_SNDBUF=%u failed", tag,
                          static_cast<uint32_t>(options->clientSendBuffer));
   }
   int value = 0;
   socklen_t length = sizeof value;
   if (Platform_Getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &value, &length) != 0) {
      return SocketFailed("%s: getsockopt TCP_NODELAY failed", tag);
   }
   options->clientNagle = value != 0 ? NFC_AIO_NAGLE_OFF : NFC_AIO_NAGLE_ON;
   length = sizeof value;
   if (Platform_Getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &value, &length) != 0) {
      return SocketFailed("%s: getsockopt SO_RCVBUF failed", tag);
   }
   // The size in force can differ from the one asked for: Linux doubles it, so a request for 65536
   // within the limit reads back as 131072. SaveOptions ran earlier on the requested figure, so a
   // host switch does not ask for the doubled one.
   options->clientRecvBuffer = value;
   length = sizeof value;
   if (Platform_Getsockopt(fd, SOL_SOCKET, SO_SNDBUF, &value, &length) != 0) {
      return SocketFailed("%s: getsockopt SO_SNDBUF failed", tag);
   }
   options->clientSendBuffer = value;
   return NFC_SUCCESS;
}

// Keeps the requested values for ReapplySessionSettings, which reads the six slots by position, so
// both must use the same order. Values of 0 or less do not overwrite: a call with clientRecvBuffer
// 65536 followed by one with 0 leaves 65536 saved.
void
SaveOptions(NfcAioContext *ctx, const NfcAioSocketOptions *options)
{
   const int32_t values[6] = {options->clientRecvBuffer, options->clientSendBuffer,
                              options->serverRecvBuffer, options->serverSendBuffer,
                              options->clientNagle,      options->serverNagle};
   for (int i = 0; i < 6; i++) {
      if (values[i] > 0) {
         ctx->savedSocketOptions[i] = values[i];
      }
   }
}

/* The shared session async lock of a session-level request; a host switch holds it already. */
NfcErrorCode
TakeSessionLock(NfcSession *session, const char *tag, bool forSwitch)
{
   // A shared request by the thread that holds the lock exclusively would wait for itself. Callers
   // test the same forSwitch flag before they release.
   NfcErrorCode locked =
      forSwitch ? NFC_SUCCESS : NfcAioAcquireSessionAsyncLockInt(session, nullptr, false);
   if (locked != NFC_SUCCESS) {
      NfcLogError("%s: Error acquiring the session lock\n", tag);
   }
   return locked;
}

} // namespace

// Applies the client half to the local socket, sends the server half as an op, and returns the
// values in force through options. The request is saved first and stays saved if a later step
// fails. The AIO lock is dropped for the socket calls, so NfcAioQueueSessionOp checks for a fault
// again.
extern "C" NfcErrorCode
NfcAioSetSocketOptionsInt(NfcSession *session, NfcAioSocketOptions *options, bool forSwitch)
{
   static const char tag[] = "NfcAioSetSocketOptionsInt";
   NfcErrorCode locked = TakeSessionLock(session, tag, forSwitch);
   if (locked != NFC_SUCCESS) {
      return locked;
   }
   NfcAioLock(session);
   NfcErrorCode result = NFC_SUCCESS;
   if (session->aioFatalError != NFC_SUCCESS) {
      result = NfcAioFaulted(session, tag);
   } else if (!forSwitch) {
      SaveOptions(session->aioContext, options);
   }
   NfcAioUnlock(session);
   if (result == NFC_SUCCESS) {
      result = SetClientSocketOptions(session, options);
      if (result != NFC_SUCCESS) {
         NfcLogError("%s: Failed to set socket options: %s\n", tag, Nfc_ErrCodeName(result));
      }
   }
   if (result == NFC_SUCCESS) {
      NfcAioLock(session);
      NfcAioOp *op =
         NfcAioQueueSessionOp(session, tag, NFC_AIO_MSG_SOCKET_OPTIONS, forSwitch, &result);
      if (op != nullptr) {
         op->sockOpts[0] = options->serverRecvBuffer;
         op->sockOpts[1] = options->serverSendBuffer;
         op->sockOpts[2] = options->serverNagle;
         NfcAioBroadcast(session);
         while (!op->done) {
            NfcAioWait(session);
         }
         if (!op->hasResult) {
            options->serverRecvBuffer = op->sockOpts[0];
            options->serverSendBuffer = op->sockOpts[1];
            options->serverNagle = op->sockOpts[2];
         }
         result = static_cast<NfcErrorCode>(NfcAioOpCompleted(session, op));
      }
      NfcAioUnlock(session);
   }
   if (!forSwitch) {
      NfcAioReleaseSessionAsyncLockInt(session);
   }
   return result;
}

// Unlike the socket options, the tag is saved after the server has accepted it, so a refused pool
// is not replayed on the next server.
extern "C" NfcErrorCode
NfcAioSetResourcePoolInt(NfcSession *session, uint32_t pool, bool forSwitch)
{
   static const char tag[] = "NfcAioSetResourcePoolInt";
   NfcLogVerbose("%s: Settinging Resource Pool(%d).\n", tag, static_cast<int>(pool));
   NfcErrorCode locked = TakeSessionLock(session, tag, forSwitch);
   if (locked != NFC_SUCCESS) {
      return locked;
   }
   NfcAioLock(session);
   NfcErrorCode result;
   NfcAioOp *op = NfcAioQueueSessionOp(session, tag, NFC_AIO_MSG_RESOURCE_POOL, forSwitch, &result);
   if (op != nullptr) {
      op->poolTag = pool;
      result = static_cast<NfcErrorCode>(NfcAioWaitAndComplete(session, op));
      if (result == NFC_SUCCESS) {
         session->aioContext->savedResourcePool = pool;
      }
   }
   NfcAioUnlock(session);
   if (!forSwitch) {
      NfcAioReleaseSessionAsyncLockInt(session);
   }
   return result;
}

extern "C" NfcErrorCode
NfcAio_SetSocketOptions(NfcSession *session, NfcAioSocketOptions *options)
{
   if (!NfcAio_IsAioSession(session)) {
      return NFC_INVALID_REQUEST;
   }
   return NfcAioSetSocketOptionsInt(session, options, false);
}

extern "C" NfcErrorCode
NfcAio_SetResourcePool(NfcSession *session, uint32_t pool)
{
   if (!NfcAio_IsAioSession(session)) {
      NfcLogError("%s: resource pool %u: the session is not an AIO session\n",
                  "NfcAio_SetResourcePool", pool);
      return NFC_NOT_SUPPORTED;
   }
   return NfcAioSetResourcePoolInt(session, pool, false);
}

namespace {

/* The next open file that no close has claimed; NULL when none is left to close. */
NfcAioFile *
NextFileToClose(NfcSession *session)
{
   NfcAioContext *ctx = session->aioContext;
   NfcAioLock(session);
   NfcAioFile *next = nullptr;
   for (;;) {
      for (NfcAioListNode *n = ctx->openFiles.head; n != nullptr && next == nullptr;
           n = n->next) {
         NfcAioFile *file = static_cast<NfcAioFile *>(n->data);
         // On a faulted session no reply can be waited for, so files with a close in flight are
         // handed out too; the wait below would otherwise not end.
         if (!file->closing || session->aioFatalError != NFC_SUCCESS) {
            next = file;
         }
      }
      if (next != nullptr || ctx->openFiles.count == 0) {
         break;
      }
      /* Only files whose close is in flight are left: their replies free them. */
      NfcAioWait(session);
   }
   NfcAioUnlock(session);
   return next;
}

} // namespace

// A client closes in a fixed order: session async lock, closing mark, files, close-session op,
// joins, cleanup. NFC_SESSION_CLOSING means another close is at work and does the teardown, so
// this call leaves the session alone. Other lock failures do not stop the close, which is why
// locked is tested again before the release.
extern "C" NfcErrorCode
NfcAio_CloseSession(NfcSession *session)
{
   static const char tag[] = "NfcAio_CloseSession";
   if (!NfcAio_IsAioSession(session)) {
      return NFC_SUCCESS;
   }
   NfcAioContext *ctx = session->aioContext;
   NfcLogInfo("%s: Closing the session.\n", tag);
   if (session->type != NFC_SESSION_CLIENT) {
      NfcAioLock(session);
      ctx->closing = 1;
      NfcAioBroadcast(session);
      NfcAioUnlock(session);
      return NfcAioCleanupSession(session);
   }
   NfcLogInfo("%s: Wait for all operations to complete.\n", tag);
   NfcErrorCode locked = NfcAioAcquireSessionAsyncLockInt(session, nullptr, false);
   if (locked == NFC_SESSION_CLOSING) {
      NfcLogWarning("%s: Close was invoked on a session that is already closing.\n", tag);
      return locked;
   }
   NfcAioLock(session);
   ctx->closing = 1;
   NfcAioBroadcast(session);
   NfcAioUnlock(session);

   NfcLogInfo("%s: Closing all files.\n", tag);
   for (NfcAioFile *file = NextFileToClose(session); file != nullptr;
        file = NextFileToClose(session)) {
      (void)NfcAioCloseFileInt(file, nullptr, nullptr, nullptr, false);
   }

   NfcLogInfo("%s: Close session and wait for client threads exit.\n", tag);
   NfcAioLock(session);
   // The loops end on an answered close op or on a fault. A faulted session therefore skips the
   // message, and when the op cannot be added a fault is latched in its place; with neither,
   // NfcAioJoinLoops would not return.
   if (session->aioFatalError == NFC_SUCCESS) {
      NfcAioOp *op = NfcAioAddOp(session, NFC_AIO_MSG_CLOSE_SESSION);
      if (op == nullptr) {
         NfcAioLogFatalSessionErrorLocked(session, NFC_NO_MEMORY);
         NfcLogError("%s: Failed to add NFC_AIO_MSG_CLOSE_SESSION aioOp: %s", tag,
                     Nfc_ErrCodeName(NFC_NO_MEMORY));
      } else {
         (void)NfcAioWaitAndComplete(session, op);
      }
   }
   NfcAioUnlock(session);
   NfcAioJoinLoops(session);
   if (locked == NFC_SUCCESS) {
      NfcAioReleaseSessionAsyncLockInt(session);
   }
   return NfcAioCleanupSession(session);
}
