/*
 * The AIO session's lock helpers, its fatal-error latch and the wake flag.
 *
 * Once latched, the fatal error stays until the session is freed. The receive loop reads
 * without a time-out and the send loop may be blocked writing to a peer that waits for its own
 * writes to be read, so a fault latched while the loops run shuts the connection down: the
 * blocked calls then fail and both loops end.
 */
#include <sys/socket.h>

#include "base/hostinfoClock.h"
#include "nfclib/nfcAioInt.h"
#include "nfclib/nfcLog.h"
#include "nfclib/nfcNet.h"
#include "nfclib/nfcSession.h"
#include "pendrix/mxuser.h"
#include "platform/platformSyscall.h"

extern "C" const char *
NfcAioRole(const NfcSession *session)
{
   return session->type == NFC_SESSION_SERVER ? "Srv" : "Cln";
}

extern "C" NfcAioContext *
NfcAioCtx(NfcSession *session)
{
   return session->aioContext;
}

extern "C" NfcErrorCode
NfcAioFaulted(NfcSession *session, const char *tag)
{
   NfcErrorCode error = static_cast<NfcErrorCode>(session->aioFatalError);
   NfcLogError("%s: The session is in a faulted state: %s\n", tag, Nfc_ErrCodeName(error));
   return error;
}

extern "C" void
NfcAioLock(NfcSession *session)
{
   MXUser_AcquireExclLock(session->aioContext->threadCtx->lock);
}

extern "C" void
NfcAioUnlock(NfcSession *session)
{
   MXUser_ReleaseExclLock(session->aioContext->threadCtx->lock);
}

extern "C" void
NfcAioWait(NfcSession *session)
{
   NfcAioThreadCtx *t = session->aioContext->threadCtx;
   MXUser_WaitCondVarExclLock(t->lock, t->cond);
}

extern "C" void
NfcAioBroadcast(NfcSession *session)
{
   MXUser_BroadcastCondVar(session->aioContext->threadCtx->cond);
}

namespace {

void
ShutConnection(NfcSession *session)
{
   NfcAioContext *ctx = session->aioContext;
   if ((!ctx->receiveLoopRunning && !ctx->sendLoopRunning) || ctx->connectionShut) {
      return;
   }
   if (session->ops == nullptr || session->ops->netGetSocketFd == nullptr ||
       session->net == nullptr) {
      return;
   }
   int fd = session->ops->netGetSocketFd(session->net);
   if (fd >= 0) {
      ctx->connectionShut = 1;
      (void)Platform_Shutdown(fd, SHUT_RDWR);
   }
}

void
Latch(NfcSession *session, uint32_t error)
{
   NfcAioContext *ctx = session->aioContext;
   if (session->aioFatalError == NFC_SUCCESS) {
      session->aioFatalError = error;
   }
   if (ctx->threadCtx->wakeFlag.exchange(1) == 0) {
      MXUser_SignalCondVar(ctx->threadCtx->cond);
   }
   /* Every waiter re-checks the fault; a signal alone might wake only one of them. */
   NfcAioBroadcast(session);
   ShutConnection(session);
}

} // namespace

extern "C" void
NfcAioLogFatalSessionErrorLocked(NfcSession *session, uint32_t error)
{
   if (error == NFC_SUCCESS) {
      return;
   }
   bool hasContext = session->aioContext != nullptr && session->aioContext->threadCtx != nullptr;
   NfcLogError("%s: A fatal session error occurred. The error was: '%s' (%d)\n",
               hasContext ? "NfcAioLogFatalSessionErrorLocked" : "NfcAioLogFatalSessionError",
               Nfc_ErrCodeName(error), static_cast<int>(error));
   if (hasContext) {
      Latch(session, error);
   }
}

extern "C" void
NfcAioLogFatalSessionError(NfcSession *session, uint32_t error)
{
   if (error == NFC_SUCCESS) {
      return;
   }
   if (session->aioContext == nullptr || session->aioContext->threadCtx == nullptr) {
      NfcLogError("%s: A fatal session error occurred. The error was: '%s' (%d)\n",
                  "NfcAioLogFatalSessionError", Nfc_ErrCodeName(error),
                  static_cast<int>(error));
      return;
   }
   NfcAioLock(session);
   NfcAioLogFatalSessionErrorLocked(session, error);
   NfcAioUnlock(session);
}

extern "C" int
NfcAioWaitSignal(NfcAioThreadCtx *t, uint32_t limitMs)
{
   uint64_t start = Hostinfo_MonotonicNanos();
   for (;;) {
      uint32_t one = 1;
      if (t->wakeFlag.compare_exchange_strong(one, 0)) {
         return 1;
      }
      if (limitMs == 0) {
         MXUser_WaitCondVarExclLock(t->lock, t->cond);
         continue;
      }
      uint64_t elapsedMs = (Hostinfo_MonotonicNanos() - start) / 1000000;
      if (elapsedMs >= limitMs) {
         return 0;
      }
      (void)MXUser_TimedWaitCondVarExclLock(t->lock, t->cond,
                                            static_cast<uint32_t>(limitMs - elapsedMs));
   }
}
