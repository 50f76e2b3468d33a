/*
 * The request queue of a server session: the receiving thread appends each request it has
 * read whole, the server's workers take them in order. The queue has a lock and a condition
 * variable of its own, so that workers waiting for work never hold "NfcAioLock"; the two locks
 * are never held together.
 */
#include <new>

#include "nfclib/nfcAioInt.h"
#include "nfclib/nfcLog.h"
#include "nfclib/nfcSession.h"
#include "pendrix/mxuser.h"

extern "C" NfcAioRequestQueue *
NfcAioAllocRequestQueue(NfcSession *session)
{
   void *memory = NfcAioCalloc(session, 1, sizeof(NfcAioRequestQueue), true);
   if (memory == nullptr) {
      return nullptr;
   }
   NfcAioRequestQueue *queue = new (memory) NfcAioRequestQueue{};
   queue->lock = MXUser_CreateExclLock("NfcAioRequestLock", NFC_AIO_REQUEST_LOCK_RANK);
   queue->cond = MXUser_CreateCondVarExclLock(queue->lock);
   return queue;
}

extern "C" void
NfcAioFreeServerRequest(NfcSession *session, NfcAioServerRequest *request)
{
   if (request == nullptr) {
      return;
   }
   NfcAioFreeIoBuffer(session, &request->buffers[0]);
   NfcAioFreeIoBuffer(session, &request->buffers[1]);
   void *p = request;
   NfcAioFree(session, &p, sizeof(NfcAioServerRequest));
}

extern "C" void
NfcAioFreeRequestQueue(NfcSession *session, NfcAioRequestQueue **slot)
{
   NfcAioRequestQueue *queue = *slot;
   if (queue == nullptr) {
      return;
   }
   while (queue->requests.count > 0) {
      /* Requests that no worker took: their buffers go with them. */
      NfcLogVerbose("%s:%d: Unchecked free\n", __FILE__, __LINE__);
      NfcAioFreeServerRequest(session, static_cast<NfcAioServerRequest *>(
                                          NfcAioListPop(session, &queue->requests)));
   }
   MXUser_DestroyCondVar(queue->cond);
   MXUser_DestroyExclLock(queue->lock);
   queue->~NfcAioRequestQueue();
   void *p = queue;
   NfcAioFree(session, &p, sizeof(NfcAioRequestQueue));
   *slot = nullptr;
}

extern "C" bool
NfcAioQueueRequest(NfcSession *session, NfcAioServerRequest *request)
{
   NfcAioRequestQueue *queue = session->aioContext->serverRequests;
   MXUser_AcquireExclLock(queue->lock);
   bool queued = NfcAioListAppend(session, &queue->requests, request);
   if (queued) {
      MXUser_SignalCondVar(queue->cond);
   }
   MXUser_ReleaseExclLock(queue->lock);
   return queued;
}

extern "C" NfcAioServerRequest *
NfcAioNextRequest(NfcSession *session)
{
   NfcAioRequestQueue *queue = session->aioContext->serverRequests;
   MXUser_AcquireExclLock(queue->lock);
   while (!queue->stop && queue->requests.count == 0) {
      MXUser_WaitCondVarExclLock(queue->lock, queue->cond);
   }
   NfcAioServerRequest *request =
      static_cast<NfcAioServerRequest *>(NfcAioListPop(session, &queue->requests));
   MXUser_ReleaseExclLock(queue->lock);
   return request;
}

extern "C" void
NfcAioStopRequests(NfcSession *session)
{
   NfcAioRequestQueue *queue = session->aioContext->serverRequests;
   MXUser_AcquireExclLock(queue->lock);
   queue->stop = 1;
   MXUser_BroadcastCondVar(queue->cond);
   MXUser_ReleaseExclLock(queue->lock);
}

extern "C" void
NfcAioServerSignal(NfcSession *session)
{
   session->aioContext->threadCtx->wakeFlag.store(1);
   NfcAioBroadcast(session);
}
