/*
 * The AIO operation queue: adding operations, completing them, failing them all when the
 * session ends, and the session async lock. Everything here runs with "NfcAioLock" held,
 * except where a callback is called: callbacks always run without it.
 */
#include "nfclib/nfcAioInt.h"
#include "nfclib/nfcLog.h"
#include "nfclib/nfcSession.h"

namespace {

// NfcAioFree takes the address of a void pointer, so the string goes through the copy p; clearing
// the field keeps a later pass over it from meeting a freed address.
void
FreeText(NfcSession *session, char **text)
{
   void *p = *text;
   NfcAioFree(session, &p, 0);
   *text = nullptr;
}

// Searches by address and returns the list node, which NfcAioOpCompleted compares with the send
// cursor; null means the data is not in the list.
NfcAioListNode *
NodeOf(NfcAioList *list, const void *data)
{
   for (NfcAioListNode *node = list->head; node != nullptr; node = node->next) {
      if (node->data == data) {
         return node;
      }
   }
   return nullptr;
}

} // namespace

// The first failure wins and success is not recorded: an operation marked NFC_CANCELLED keeps that
// result when NfcAioFailAllOps later passes the session's error. hasResult therefore means failed,
// not finished.
extern "C" void
NfcAioSetResult(NfcAioOp *op, uint32_t result)
{
   if (!op->hasResult && result != NFC_SUCCESS) {
      op->result = result;
      op->hasResult = 1;
   }
}

// Returns a zeroed operation with its type and id set, or null when memory runs out. It wakes
// nobody, so the caller fills in the rest and then broadcasts, as HandleProgress does.
extern "C" NfcAioOp *
NfcAioAddOp(NfcSession *session, uint32_t type)
{
   NfcAioContext *ctx = session->aioContext;
   NfcAioOp *op = static_cast<NfcAioOp *>(NfcAioCalloc(session, 1, sizeof(NfcAioOp), false));
   if (op == nullptr) {
      return nullptr;
   }
   if (!NfcAioListAppend(session, &ctx->ops, op)) {
      void *p = op;
      NfcAioFree(session, &p, 0);
      return nullptr;
   }
   op->type = type;
   // Ids grow in queueing order; FinishBatch relies on this to walk a run of ids and to reject one
   // at or above nextOpId.
   op->opId = ctx->nextOpId++;
   // A null cursor has no node from which to reach the new one, so it is set to the tail;
   // otherwise the next links lead there.
   if (ctx->sendCursor == nullptr) {
      ctx->sendCursor = ctx->ops.tail;
   }
   return op;
}

extern "C" NfcAioOp *
NfcAioFindOp(NfcSession *session, uint32_t opId)
{
   for (NfcAioListNode *node = session->aioContext->ops.head; node != nullptr;
        node = node->next) {
      NfcAioOp *op = static_cast<NfcAioOp *>(node->data);
      if (op->opId == opId) {
         return op;
      }
   }
   return nullptr;
}

// The operation must already be off the queue. Paths that an open reply moved to its file are null
// here, so the file keeps them.
extern "C" void
NfcAioFreeOp(NfcSession *session, NfcAioOp *op)
{
   FreeText(session, &op->path);
   FreeText(session, &op->basePath);
   FreeText(session, &op->text2);
   FreeText(session, &op->key);
   FreeText(session, &op->value);
   void *records = op->records;
   NfcAioFree(session, &records, 0);
   NfcLogVerbose("%s:%d: Unchecked free\n", __FILE__, __LINE__);
   void *p = op;
   NfcAioFree(session, &p, 0);
}

// The file was built by placement new in NfcAioCalloc memory, hence the explicit destructor call
// before the memory is freed. The openFiles list is not touched here.
extern "C" void
NfcAioFreeFile(NfcSession *session, NfcAioFile *file)
{
   FreeText(session, &file->path);
   FreeText(session, &file->basePath);
   file->~NfcAioFile();
   void *p = file;
   NfcAioFree(session, &p, 0);
}

// Takes the operation off the queue, runs its callbacks and frees it. The lock is held on entry
// and return but dropped in between, so callers must not keep list nodes or op across the call.
extern "C" uint32_t
NfcAioOpCompleted(NfcSession *session, NfcAioOp *op)
{
   static const char tag[] = "NfcAioOpCompleted";
   NfcAioContext *ctx = session->aioContext;
   NfcAioListNode *node = NodeOf(&ctx->ops, op);
   if (node == nullptr) {
      NfcLogError("%s: Failed to locate the operation\n", tag);
      NfcAioLogFatalSessionErrorLocked(session, NFC_SESSION_ERROR);
      return NFC_SESSION_ERROR;
   }
   // The cursor steps on before the node is removed, or it would be left pointing at a removed
   // node.
   if (ctx->sendCursor == node) {
      ctx->sendCursor = node->next;
   }
   (void)NfcAioListRemove(session, &ctx->ops, op);
   if (op->type == NFC_AIO_MSG_OPEN_FILE) {
      FreeText(session, &op->path);
      FreeText(session, &op->basePath);
   }
   // The release callback gives the buffer back to its owner, so it waits until the send loop has
   // stopped sending from it. A send loop that has ended needs no wait.
   while (op->releaseCb != nullptr && !op->bufferReleased && ctx->sendLoopRunning &&
          op->sendState == NFC_AIO_SENDING) {
      NfcAioWait(session);
   }
   bool callRelease = op->releaseCb != nullptr && !op->bufferReleased;
   if (callRelease) {
      op->bufferReleased = 1;
   }
   if (callRelease || op->callback != nullptr) {
      /* A callback may queue more: the queue does not count as drained until it returns. */
      ctx->callbacksRunning++;
      NfcAioUnlock(session);
      if (callRelease) {
         op->releaseCb(op->result, op->releaseArg, nullptr);
      }
      if (op->callback != nullptr) {
         op->callback(op->result, op->arg, op->out);
      }
      NfcAioLock(session);
      ctx->callbacksRunning--;
   }
   bool broadcast = false;
   if (op->file != nullptr) {
      NfcAioFile *file = op->file;
      // fetch_sub returns the old count, so 1 means this was the file's last operation. Counting
      // down after the callbacks keeps the file allocated while they run.
      if (file->opCount.fetch_sub(1) == 1) {
         if (file->freeOnLastOp) {
            NfcAioFreeFile(session, file);
         } else if (file->waiters > 0 || file->asyncFileLockCount > 0 ||
                    ctx->asyncLockCount > 0) {
            broadcast = true;
         }
      }
   }
   // Two kinds of waiter depend on this: an async lock holder waiting for the queue to drain, and
   // NfcAioFailAllOps waiting for callers to complete their own operations.
   if ((ctx->asyncLockCount > 0 && ctx->ops.count == 0 && ctx->callbacksRunning == 0) ||
       (session->aioFatalError != NFC_SUCCESS && op->callback == nullptr)) {
      broadcast = true;
   }
   uint32_t result = op->result;
   NfcAioFreeOp(session, op);
   if (broadcast) {
      NfcAioBroadcast(session);
   }
   return result;
}

// Takes the lock itself and returns once the queue is empty. aioFatalError must be set beforehand,
// since NfcAioSetResult ignores success.
extern "C" void
NfcAioFailAllOps(NfcSession *session)
{
   NfcAioContext *ctx = session->aioContext;
   NfcAioLock(session);
   ctx->sendCursor = nullptr;
   for (NfcAioListNode *node = ctx->ops.head; node != nullptr; node = node->next) {
      NfcAioOp *op = static_cast<NfcAioOp *>(node->data);
      op->done = 1;
      NfcAioSetResult(op, session->aioFatalError);
   }
   /* Those without a waiting caller are completed here; callers complete their own. */
   for (;;) {
      NfcAioOp *next = nullptr;
      // The scan restarts at the head each time because completing an operation can drop the lock,
      // and the list may change meanwhile.
      for (NfcAioListNode *node = ctx->ops.head; node != nullptr; node = node->next) {
         NfcAioOp *op = static_cast<NfcAioOp *>(node->data);
         if (op->callback != nullptr || op->type == NFC_AIO_MSG_PROGRESS ||
             op->type == NFC_AIO_MSG_INJECT_ERROR) {
            next = op;
            break;
         }
      }
      if (next == nullptr) {
         break;
      }
      (void)NfcAioOpCompleted(session, next);
   }
   NfcAioBroadcast(session);
   while (ctx->ops.count > 0) {
      NfcAioWait(session);
   }
   NfcAioUnlock(session);
}

// On success the count is raised and the queue has drained; on failure the count is unchanged. A
// shared caller waits just while an exclusive one is wanted.
extern "C" NfcErrorCode
NfcAioAcquireSessionAsyncLockInt(NfcSession *session, int32_t *count, bool exclusive)
{
   static const char tag[] = "NfcAioAcquireSessionAsyncLockInt";
   NfcAioContext *ctx = session->aioContext;
   NfcAioLock(session);
   NfcErrorCode result = NFC_SUCCESS;
   for (;;) {
      if (session->aioFatalError != NFC_SUCCESS) {
         result = NfcAioFaulted(session, tag);
         break;
      }
      if (ctx->closing) {
         NfcLogError("%s: The session is closing\n", tag);
         result = NFC_SESSION_CLOSING;
         break;
      }
      if (!ctx->exclusiveWanted) {
         break;
      }
      NfcAioWait(session);
   }
   if (result == NFC_SUCCESS && exclusive) {
      // Set before waiting, so that new callers stop in the loop above and the present holders can
      // drain away.
      ctx->exclusiveWanted = 1;
      while (ctx->asyncLockCount > 0 && !ctx->closing &&
             session->aioFatalError == NFC_SUCCESS) {
         NfcAioWait(session);
      }
      if (ctx->closing) {
         NfcLogError("%s: The session is closing\n", tag);
         result = NFC_SESSION_CLOSING;
      } else if (session->aioFatalError != NFC_SUCCESS) {
         result = static_cast<NfcErrorCode>(session->aioFatalError);
      }
      if (result != NFC_SUCCESS) {
         ctx->exclusiveWanted = 0;
         NfcAioBroadcast(session);
      }
   }
   if (result == NFC_SUCCESS) {
      // Raised before the wait below, because NfcAioOpCompleted announces a drained queue only
      // while this count is above zero.
      ctx->asyncLockCount++;
      if (count != nullptr) {
         *count = ctx->asyncLockCount;
      }
      while (ctx->ops.count > 0 || ctx->callbacksRunning > 0) {
         NfcAioWait(session);
      }
   }
   NfcAioUnlock(session);
   return result;
}

extern "C" void
NfcAioReleaseSessionAsyncLockInt(NfcSession *session)
{
   static const char tag[] = "NfcAioReleaseSessionAsyncLockInt";
   NfcAioContext *ctx = session->aioContext;
   NfcAioLock(session);
   if (session->aioFatalError != NFC_SUCCESS) {
      NfcLogWarning("%s: The session is in a faulted state: %s\n", tag,
                    Nfc_ErrCodeName(session->aioFatalError));
   }
   // A surplus release leaves the count at zero. The release that brings it from 1 to 0 wakes an
   // exclusive caller waiting for the holders to leave.
   if (ctx->asyncLockCount == 0) {
      NfcLogError("%s: The async session lock count is already zero\n", tag);
   } else if (--ctx->asyncLockCount == 0) {
      NfcAioBroadcast(session);
   }
   NfcAioUnlock(session);
}
