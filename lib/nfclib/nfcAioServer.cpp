/*
 * What the shared AIO code does for the server end of a session: the bounded set of IO buffers
 * sized from the client's session parameters, the clean-up that waits for the server's work in
 * progress and closes every back-end file, and the stream buffers that the disk back-ends
 * reserve against the session's stream-memory quota.
 *
 * Whatever processes the server's requests must set the wake flag and signal whenever
 * serverInFlight or a file's opCount drops, or the clean-up waits forever.
 */
#include <cstdlib>

#include "nfclib/nfcAioServer.h"

#include "nfclib/nfcAioInt.h"
#include "nfclib/nfcFile.h"
#include "nfclib/nfcLog.h"
#include "nfclib/nfcMem.h"
#include "nfclib/nfcSession.h"
#include "nfclib/nfcState.h"

#define NFC_AIO_MAX_IO_BUFFER_SIZE 0x400000u    /* 4 MiB */
#define NFC_AIO_MAX_IO_BUFFER_TOTAL 0x1000000u  /* 16 MiB */
#define NFC_DEFAULT_STREAM_BUF_SIZE 0x40000u    /* 256 KiB */

// Holds the buffers not in use. A buffer that has been taken is off the free list and belongs to
// its taker until NfcAioReturnIoBuffer. bufferSize is the payload size alone, without the message
// room added when the memory is allocated.
struct NfcAioIoBufferSet {
   NfcAioList freeBuffers;
   NfcAioList usedBuffers;
   uint32_t bufferSize;
};

namespace {

// Empties the queue, releasing each buffer's data along with its record.
void
FreeBufferQueue(NfcSession *session, NfcAioList *queue)
{
   while (queue->count > 0) {
      NfcAioIoBuffer *buffer = static_cast<NfcAioIoBuffer *>(NfcAioListPop(session, queue));
      NfcAioFreeIoBuffer(session, &buffer);
   }
}

} // namespace

// Checks the sizes held in the context and builds count buffer records without data;
// NfcAioTakeIoBuffer allocates the data on first use. A count of 0 gives a valid, empty set. On
// failure everything built so far is released and NULL is returned.
extern "C" NfcAioIoBufferSet *
NfcAioAllocIoBufferSet(NfcSession *session)
{
   static const char tag[] = "NfcAioAllocIoBufferSet";
   NfcAioContext *ctx = session->aioContext;
   uint32_t size = ctx->ioBufferSize;
   uint32_t count = ctx->ioBufferCount;
   if (size > NFC_AIO_MAX_IO_BUFFER_SIZE) {
      NfcLogError("%s: Async IO buffer size too big: %d\n", tag, static_cast<int>(size));
      return nullptr;
   }
   // Multiplied in 64 bits, since 4 MiB times 1024 would wrap to 0 in 32. With 4 MiB buffers a
   // count of 4 gives exactly 0x1000000 and passes, while 5 gives 0x1400000 and is refused.
   uint64_t total = static_cast<uint64_t>(size) * count;
   if (total > NFC_AIO_MAX_IO_BUFFER_TOTAL) {
      NfcLogError("%s: Total requested buffer size exceeds maximum session size: %d\n", tag,
                  static_cast<int>(total > INT32_MAX ? INT32_MAX : total));
      return nullptr;
   }
   NfcAioIoBufferSet *set = static_cast<NfcAioIoBufferSet *>(
      NfcAioCalloc(session, 1, sizeof(NfcAioIoBufferSet), true));
   if (set == nullptr) {
      NfcLogError("%s: Could not allocate the buffer set\n", tag);
      return nullptr;
   }
   set->bufferSize = size;
   for (uint32_t i = 0; i < count; i++) {
      NfcAioIoBuffer *buffer = static_cast<NfcAioIoBuffer *>(
         NfcAioCalloc(session, 1, sizeof(NfcAioIoBuffer), true));
      // Stays true only if the record was both allocated and appended, so one failure path below
      // serves both cases.
      bool queued = buffer != nullptr;
      if (queued) {
         buffer->session = session;
         queued = NfcAioListAppend(session, &set->freeBuffers, buffer);
         // A record that never reached the list would be missed by NfcAioFreeIoBufferSet, so it is
         // released here. It has no data yet.
         if (!queued) {
            void *record = buffer;
            NfcAioFree(session, &record, sizeof(NfcAioIoBuffer));
         }
      }
      if (!queued) {
         NfcAioFreeIoBufferSet(session, &set);
         NfcLogError("%s: Could not allocate the buffer\n", tag);
         return nullptr;
      }
   }
   return set;
}

// Releases the buffers that are in the set's lists and clears the caller's pointer. A buffer still
// taken is in neither list after NfcAioTakeIoBuffer, so its holder must release it.
extern "C" void
NfcAioFreeIoBufferSet(NfcSession *session, NfcAioIoBufferSet **slot)
{
   NfcAioIoBufferSet *set = *slot;
   if (set == nullptr) {
      return;
   }
   FreeBufferQueue(session, &set->freeBuffers);
   FreeBufferQueue(session, &set->usedBuffers);
   void *p = set;
   NfcAioFree(session, &p, sizeof(NfcAioIoBufferSet));
   *slot = nullptr;
}

extern "C" void
NfcAioFreeIoBuffer(NfcSession *session, NfcAioIoBuffer **slot)
{
   NfcAioIoBuffer *buffer = *slot;
   if (buffer == nullptr) {
      return;
   }
   // For a buffer that was never taken, data is still null and size 0.
   void *data = buffer->data;
   NfcAioFree(session, &data, buffer->size);
   void *record = buffer;
   NfcAioFree(session, &record, sizeof(NfcAioIoBuffer));
   *slot = nullptr;
}

// Returns NULL when there is no set, no free buffer, or no memory for the data; it does not wait.
extern "C" NfcAioIoBuffer *
NfcAioTakeIoBuffer(NfcSession *session)
{
   NfcAioIoBufferSet *set = static_cast<NfcAioIoBufferSet *>(session->aioContext->serverBufferSet);
   if (set == nullptr || set->freeBuffers.count == 0) {
      return nullptr;
   }
   // Only looked at, not popped, so that a failed allocation leaves the buffer on the free list
   // for a later try.
   NfcAioIoBuffer *buffer = static_cast<NfcAioIoBuffer *>(NfcAioListGetNth(&set->freeBuffers, 0));
   // Data is allocated and zeroed once. A buffer that was returned and is taken again still holds
   // its earlier contents.
   if (buffer->data == nullptr) {
      // Room for a message is added to the payload: a bufferSize of 65536 gives 65536 + 76 = 65612
      // bytes.
      uint32_t size = set->bufferSize + NFC_AIO_MSG_BUFFER_SIZE;
      buffer->data = static_cast<uint8_t *>(NfcAioCalloc(session, 1, size, true));
      if (buffer->data == nullptr) {
         return nullptr;
      }
      buffer->size = size;
   }
   (void)NfcAioListPop(session, &set->freeBuffers);
   return buffer;
}

// The buffer passes back to the set, or is freed if the set is gone or the append fails, so the
// caller must not use it afterwards. Waiters are woken in either case.
extern "C" void
NfcAioReturnIoBuffer(NfcSession *session, NfcAioIoBuffer *buffer)
{
   NfcAioIoBufferSet *set = static_cast<NfcAioIoBufferSet *>(session->aioContext->serverBufferSet);
   if (set == nullptr || !NfcAioListAppend(session, &set->freeBuffers, buffer)) {
      NfcAioFreeIoBuffer(session, &buffer);
   }
   NfcAioBroadcast(session);
}

extern "C" uint32_t
NfcAioIoBufferSetSize(const NfcAioIoBufferSet *set)
{
   return set != nullptr ? set->bufferSize : 0;
}

extern "C" int32_t
NfcAioIoBufferSetFree(const NfcAioIoBufferSet *set)
{
   return set != nullptr ? set->freeBuffers.count : 0;
}

// The back-end handle is cleared before Close runs, so a second call does nothing and returns
// success, even if the first Close failed. The NfcFileHandle itself is not released here.
extern "C" NfcErrorCode
NfcAioCloseFileHandle(NfcFileHandle *handle, uint64_t *detail)
{
   if (handle == nullptr || handle->backendHandle == nullptr || handle->ops == nullptr) {
      return NFC_SUCCESS;
   }
   void *backend = handle->backendHandle;
   handle->backendHandle = nullptr;
   return handle->ops->Close(backend, detail);
}

// Only the flags are copied from params. The buffer size and count must already be in the context,
// because NfcAioAllocIoBufferSet reads them there. The session enters NFC_AIO_SESSION only if both
// the buffer set and the request queue could be allocated.
extern "C" NfcErrorCode
NfcAioInitServerSession(NfcSession *session, const NfcAioSessionParams *params)
{
   static const char tag[] = "NfcAioInitServerSession";
   NfcAioContext *ctx = session->aioContext;
   ctx->flags = params->flags;
   if ((params->flags & NFC_AIO_SESSION_SET_LOG_LEVEL) != 0) {
      int32_t old = Nfc_SetLogLevel(static_cast<int32_t>(params->logLevel));
      NfcLogVerbose("%s: Changed logging level from %d to %d\n", tag, static_cast<int>(old),
                    static_cast<int>(params->logLevel));
   }
   NfcErrorCode result = NFC_SUCCESS;
   NfcAioIoBufferSet *set = NfcAioAllocIoBufferSet(session);
   if (set == nullptr) {
      NfcLogError("%s: Failed to allocate IO buffer set\n", tag);
      NfcAioLogFatalSessionError(session, NFC_NO_MEMORY);
      result = NFC_NO_MEMORY;
   } else {
      // Stored before the queue is allocated, so that if the queue fails the set can still be
      // found and released by the clean-up.
      ctx->serverBufferSet = set;
      ctx->serverRequests = NfcAioAllocRequestQueue(session);
      if (ctx->serverRequests == nullptr) {
         NfcLogError("%s: Failed to allocate the request queue\n", tag);
         NfcAioLogFatalSessionError(session, NFC_NO_MEMORY);
         result = NFC_NO_MEMORY;
      } else {
         (void)NfcSetState(&session->nfcState, NFC_AIO_SESSION);
      }
   }
   NfcLogVerbose("%s: Done initializing server session\n", tag);
   return result;
}

// The order matters: requests in progress end first, then the files are closed one by one, then
// the buffers go, and last the session turns idle. Without a context or thread context there is
// nothing to do and success is returned.
extern "C" NfcErrorCode
NfcAioCleanupServerSession(NfcSession *session)
{
   static const char tag[] = "NfcAioCleanupServerSession";
   static const char closeTag[] = "NfcAioCloseFile";
   NfcAioContext *ctx = session->aioContext;
   NfcLogVerbose("%s: Cleanup AIO session\n", tag);
   if (ctx == nullptr || ctx->threadCtx == nullptr) {
      return NFC_SUCCESS;
   }
   NfcAioLock(session);
   // Checked again after each wake-up, since a signal may be for something else.
   while (ctx->serverInFlight > 0) {
      (void)NfcAioWaitSignal(ctx->threadCtx, 0);
   }
   NfcAioUnlock(session);
   NfcErrorCode result = NFC_SUCCESS;
   for (;;) {
      NfcAioLock(session);
      // Always the first entry, as each round removes the file it closes; the loop ends when the
      // list is empty.
      NfcAioFile *file = static_cast<NfcAioFile *>(NfcAioListGetNth(&ctx->openFiles, 0));
      if (file == nullptr) {
         NfcAioUnlock(session);
         break;
      }
      NfcLogInfo("%s: Closing file '%s'\n", closeTag, file->path);
      file->closing = 1;
      // The back-end handle must not be closed while operations on the file are still counted.
      while (file->opCount.load() > 0) {
         (void)NfcAioWaitSignal(ctx->threadCtx, 0);
      }
      // Removed while the lock is held, so no other thread can find the file in the list once its
      // handle is being closed.
      if (!NfcAioListRemove(session, &ctx->openFiles, file)) {
         NfcLogError("%s: Error closing file '%s'", closeTag, file->path);
      }
      NfcAioUnlock(session);
      NfcFileHandle *handle = static_cast<NfcFileHandle *>(file->backendHandle);
      NfcErrorCode closed = NfcAioCloseFileHandle(handle, nullptr);
      if (closed != NFC_SUCCESS) {
         NfcLogError("%s: Error closing file '%s': ", closeTag, file->path);
         // One failing file doesn't stop the others from being closed; if several fail, the last
         // error is returned.
         result = closed;
      }
      // NfcAioCloseFileHandle accepts a null handle and reports success, so the check is needed
      // again before destroying it.
      if (handle != nullptr) {
         NfcFile_DestroyHandle(handle);
         void *p = handle;
         NfcAioFree(session, &p, sizeof(NfcFileHandle));
      }
      NfcAioFreeFile(session, file);
      if (closed != NFC_SUCCESS) {
         NfcLogError("%s: Error closing the file\n", tag);
      }
   }
   NfcAioIoBufferSet *set = static_cast<NfcAioIoBufferSet *>(ctx->serverBufferSet);
   NfcAioFreeIoBufferSet(session, &set);
   ctx->serverBufferSet = nullptr;
   // A refused change of state takes precedence over an error from closing a file.
   if (session->nfcState != NFC_IDLE && !NfcSetState(&session->nfcState, NFC_IDLE)) {
      return NFC_INVALID_REQUEST;
   }
   return result;
}

// The quota is reserved before the memory is allocated, and given back if the allocation fails, so
// a NULL result leaves the quota as it was.
extern "C" void *
NfcAllocStreamBuf(NfcSession *session, uint32_t size, uint32_t *sizeOut)
{
   uint32_t wanted = size != 0 ? size : NFC_DEFAULT_STREAM_BUF_SIZE;
   if (NfcReserveStreamMem(session, wanted) != NFC_SUCCESS) {
      return nullptr;
   }
   void *buffer = calloc(1, wanted);
   if (buffer == nullptr) {
      NfcUnreserveStreamMem(session, wanted);
      return nullptr;
   }
   // A caller that passes size 0 needs this value, since the same number has to be handed to
   // NfcFreeStreamBuf.
   if (sizeOut != nullptr) {
      *sizeOut = wanted;
   }
   return buffer;
}

// size must be the amount really reserved: for a buffer requested with 0 that is 262144, not 0, or
// the quota would stay charged.
extern "C" void
NfcFreeStreamBuf(NfcSession *session, void *buffer, uint32_t size)
{
   if (buffer == nullptr) {
      return;
   }
   free(buffer);
   NfcUnreserveStreamMem(session, size);
}
