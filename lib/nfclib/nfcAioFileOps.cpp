/*
 * File-level AIO entry points: open, close, read, write, sync, wait, the disk database and the
 * allocated-chunk query. Each one is admitted under the session's lock (the fault check, the
 * waits for the session and file async locks), queued, and then either left to its callback
 * (NFC_ASYNC) or waited for.
 */
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "base/hostinfoClock.h"
#include "misc/container/bitvector.h"
#include "nfclib/nfcAioInt.h"
#include "nfclib/nfcFssrvr.h"
#include "nfclib/nfcLog.h"
#include "nfclib/nfcSession.h"
#include "pendrix/mxuser.h"

namespace {

// Turns each call that needs the server into one NfcAioOp. Arguments are checked and strings
// copied first; then, under the session's lock, NfcAioAdmit creates the op, the call fills it in
// and NfcAioFinishCall sends it or leaves it to the send loop. The lock is held from admission
// through the filling in, so that no other holder of it meets a half-filled op. Operations
// admitted with a file raise its opCount, and that count is what NfcAio_TimedWait and the close
// wait on.
std::atomic<uint32_t> gTimedWaitLimitMs{0xFFFFFFFFu};

/* Disk open flag and object open flag that open a file without I/O. */
constexpr uint32_t kDiskOpenNoIo = 0x1u;
constexpr uint32_t kObjectOpenNoIo = 0x20000u;

// Reads file->session, so the caller must pass null or a file that has not been freed.
bool
ValidFile(const NfcAioFile *file)
{
   return file != nullptr && NfcAio_IsAioSession(file->session);
}

// Size 0 selects the plain free that matches NfcAioStrdup; a null text is passed over.
void
FreeCopy(NfcSession *session, char *text)
{
   void *p = text;
   NfcAioFree(session, &p, 0);
}

/* Copies a text for an operation; false (nothing allocated) when memory is short. */
bool
Copy(NfcSession *session, const char *text, char **copy)
{
   *copy = nullptr;
   // An absent text is a success with a null copy, so the optional base path and DDB value need no
   // case of their own.
   if (text == nullptr) {
      return true;
   }
   *copy = NfcAioStrdup(session, text);
   return *copy != nullptr;
}

/*
 * Whether the file's queued operations are still to end. On a faulted session the receive
 * thread fails them with the latched error only after the latch has woken the waiters, so a
 * waiter keeps waiting while that thread runs (unless it is that thread, in a callback):
 * returning earlier would let a caller take an operation's result before its callback has
 * written it.
 */
bool
OpsStillEnding(NfcSession *session, const NfcAioFile *file)
{
   if (file->opCount.load() == 0) {
      return false;
   }
   if (session->aioFatalError == NFC_SUCCESS) {
      return true;
   }
   const NfcAioContext *ctx = session->aioContext;
   // This can be false with opCount still above 0, which is why NfcAioCloseFileInt looks at the
   // count again before it frees the file.
   return ctx->receiveLoopRunning && std::this_thread::get_id() != ctx->receiveThread.get_id();
}

/*
 * Lock held. A healthy session's close waits for the file's operations and for the async
 * locks; on a failed session the completions that fail its operations still read the file
 * after their callbacks return, so the close waits for them too (except on the receive
 * thread, which may itself be running one of them).
 */
bool
CloseMustWait(NfcSession *session, NfcAioFile *file)
{
   NfcAioContext *ctx = session->aioContext;
   if (session->aioFatalError != NFC_SUCCESS) {
      return OpsStillEnding(session, file);
   }
   // Once the context is closing, the session-wide async lock no longer holds a close back, but
   // the file's own lock and its operations still do.
   return file->opCount.load() > 0 || file->asyncFileLockCount > 0 ||
          (ctx->asyncLockCount > 0 && !ctx->closing);
}

void
SetCaller(NfcAioOp *op, uint64_t *detailOut, NfcAioDoneCb callback, void *arg, void *out)
{
   op->detailOut = detailOut;
   op->callback = callback;
   op->arg = arg;
   op->out = out;
   // Cleared when the operation is set up, so the caller reads 0 until something is stored there.
   if (detailOut != nullptr) {
      *detailOut = 0;
   }
}

} // namespace

extern "C" void
NfcAio_SetTimedWaitLimitMsForTest(uint32_t limitMs)
{
   // Passing 0 restores the default, about 49.7 days.
   gTimedWaitLimitMs.store(limitMs != 0 ? limitMs : 0xFFFFFFFFu);
}

// Lock held. Returns a new op with *result set to NFC_SUCCESS, or null with the reason in *result.
// Each pass of the loop starts again from the fault and closing checks, because either state may
// have arisen during the wait.
extern "C" NfcAioOp *
NfcAioAdmit(NfcSession *session, const char *tag, uint32_t type, NfcAioFile *file,
            bool waitFileLock, bool forSwitch, NfcErrorCode *result)
{
   NfcAioContext *ctx = session->aioContext;
   for (;;) {
      // Tested before forSwitch, so a host switch's own operations are refused on a broken session
      // as well.
      if (session->aioFatalError != NFC_SUCCESS) {
         *result = NfcAioFaulted(session, tag);
         return nullptr;
      }
      // A host switch passes the closing check and both async locks, so its closes and reopens
      // proceed while ordinary callers are held below.
      if (forSwitch) {
         break;
      }
      // Closes are let through, so files can still be closed while the session shuts down.
      if (ctx->closing && type != NFC_AIO_MSG_CLOSE_FILE) {
         NfcLogError("%s: The session is closing\n", tag);
         *result = NFC_SESSION_CLOSING;
         return nullptr;
      }
      /*
       * A callback on a loop thread is never held back: the holder of an async lock waits for
       * the queue to drain, and the loop threads are what drains it.
       */
      std::thread::id self = std::this_thread::get_id();
      bool loopThread = self == ctx->receiveThread.get_id() || self == ctx->sendThread.get_id();
      bool sessionLocked = ctx->asyncLockCount > 0 && !ctx->closing;
      // Only callers that ask for it wait on the file's lock: IO, DDB set and the chunk query do,
      // DDB enumeration and get do not. The session's lock holds them all.
      bool fileLocked = waitFileLock && file != nullptr && file->asyncFileLockCount > 0;
      if (loopThread || (!sessionLocked && !fileLocked)) {
         break;
      }
      NfcAioWait(session);
   }
   NfcAioOp *op = NfcAioAddOp(session, type);
   if (op == nullptr) {
      NfcLogError("%s: Failed to allocate memory\n", tag);
      *result = NFC_NO_MEMORY;
      return nullptr;
   }
   op->forSwitch = forSwitch ? 1 : 0;
   // Opens and closes pass no file, so they are not counted here and set what they need of the
   // file themselves.
   if (file != nullptr) {
      op->file = file;
      op->serverHandle = file->serverHandle;
      file->opCount.fetch_add(1);
   }
   *result = NFC_SUCCESS;
   return op;
}

// Call with the lock held and the op completely filled in. With a callback the answer is NFC_ASYNC
// whatever the send did, so the operation's result reaches that caller only through the callback.
extern "C" NfcErrorCode
NfcAioFinishCall(NfcSession *session, NfcAioOp *op)
{
   if (!NfcAioSendInline(session, op) &&
       session->aioContext->sender != NFC_AIO_SENDER_CALLER) {
      /* The send loop's to send; a caller that is sending wakes it once it is done. */
      NfcAioBroadcast(session);
   }
   if (op->callback != nullptr) {
      return NFC_ASYNC;
   }
   // Broadcasts serve every kind of waiter on the session, so a wake-up says nothing about this
   // op; only its done flag does.
   while (!op->done) {
      NfcAioWait(session);
   }
   return static_cast<NfcErrorCode>(NfcAioOpCompleted(session, op));
}

// The paths and the open block are copied and may go once the call returns. out and detailOut are
// kept as pointers and must stay valid until the operation ends.
extern "C" NfcErrorCode
NfcAioOpenBackingInt(NfcSession *session, const char *path, const char *basePath,
                     const uint8_t openBlock[NFC_AIO_OPEN_BLOCK_SIZE], void *out,
                     uint64_t *detailOut, NfcAioDoneCb callback, void *arg, bool forSwitch)
{
   static const char tag[] = "NfcAioOpenBackingInt";
   if (!NfcAio_IsAioSession(session) || path == nullptr) {
      return NFC_INVALID_ARGUMENT;
   }
   size_t length = strlen(path);
   // The limit is exclusive: a path of exactly NFC_AIO_PATH_LIMIT characters is refused.
   if (length >= NFC_AIO_PATH_LIMIT) {
      NfcLogError("%s: The file name %zu is longer than maximal supported length %d\n", tag,
                  length, static_cast<int>(NFC_AIO_PATH_LIMIT));
      return NFC_INVALID_ARGUMENT;
   }
   if (basePath != nullptr && (length = strlen(basePath)) >= NFC_AIO_PATH_LIMIT) {
      NfcLogError("%s: The base path %zu is longer than maximal supported length %d\n", tag,
                  length, static_cast<int>(NFC_AIO_PATH_LIMIT));
      return NFC_INVALID_ARGUMENT;
   }
   char *pathCopy;
   char *baseCopy;
   // Copy nulls its output before it allocates, so pathCopy can be freed whichever of the two
   // failed. baseCopy may never have been set here and holds nothing to free.
   if (!Copy(session, path, &pathCopy) || !Copy(session, basePath, &baseCopy)) {
      FreeCopy(session, pathCopy);
      NfcLogError("%s: Failed to allocate memory\n", tag);
      return NFC_NO_MEMORY;
   }
   NfcAioLock(session);
   NfcErrorCode result;
   NfcAioOp *op = NfcAioAdmit(session, tag, NFC_AIO_MSG_OPEN_FILE, nullptr, false, forSwitch,
                              &result);
   if (op == nullptr) {
      // No op took the copies over, so they are freed here; once assigned below they belong to the
      // op.
      NfcAioUnlock(session);
      FreeCopy(session, pathCopy);
      FreeCopy(session, baseCopy);
      return result;
   }
   op->path = pathCopy;
   op->basePath = baseCopy;
   memcpy(op->openBlock, openBlock, NFC_AIO_OPEN_BLOCK_SIZE);
   SetCaller(op, detailOut, callback, arg, out);
   // With forSwitch, out is the NfcAioFile itself and not a result record such as NfcAio_OpenFile
   // passes.
   if (forSwitch && out != nullptr) {
      /* A reopen of a host switch updates its file in place and counts as one of its ops. */
      op->file = static_cast<NfcAioFile *>(out);
      op->file->opCount.fetch_add(1);
   }
   result = NfcAioFinishCall(session, op);
   NfcAioUnlock(session);
   return result;
}

extern "C" NfcErrorCode
NfcAio_OpenFile(NfcSession *session, const char *path, uint32_t openFlags,
                NfcAioDiskOpenResult *result, uint64_t *detailOut, NfcAioDoneCb callback,
                void *arg)
{
   // Done before the arguments are checked, so a refused open leaves a zeroed record too.
   if (result != nullptr) {
      memset(result, 0, sizeof *result);
   }
   uint8_t block[NFC_AIO_OPEN_BLOCK_SIZE] = {};
   // The NfcAioOff offsets count from the start of the message, while block begins at kOpenBlock.
   // Subtracting base converts them: a field at kOpenBlock + 8 lands at block[8].
   constexpr size_t base = NfcAioOff::kOpenBlock;
   NfcAioPut64(block, NfcAioOff::kOpenHandle - base, 0);
   NfcAioPut32(block, NfcAioOff::kOpenFileType - base, NFC_FILE_TYPE_DISK);
   NfcAioPut32(block, NfcAioOff::kOpenFlags - base, openFlags);
   return NfcAioOpenBackingInt(session, path, nullptr, block, result, detailOut, callback, arg,
                               false);
}

// On a healthy session this queues a close message and the file lives until the reply. On a
// faulted one no message is sent: the file leaves the open list and is freed, now or with its last
// operation, and the fault is returned. The caller must therefore not use the file again after a
// fault, though the call reports an error.
extern "C" NfcErrorCode
NfcAioCloseFileInt(NfcAioFile *file, uint64_t *detailOut, NfcAioDoneCb callback, void *arg,
                   bool forSwitch)
{
   static const char tag[] = "NfcAioCloseFileInt";
   if (!ValidFile(file)) {
      return NFC_INVALID_ARGUMENT;
   }
   NfcSession *session = file->session;
   NfcAioContext *ctx = session->aioContext;
   NfcAioLock(session);
   // Raised before the first wait and lowered after the last, so the count covers the whole time
   // this thread is blocked on the file.
   file->waiters++;
   // A host switch does not wait here, even with operations outstanding or async locks held.
   while (!forSwitch && CloseMustWait(session, file)) {
      NfcAioWait(session);
   }
   file->waiters--;
   NfcErrorCode result;
   // Looked at after the wait, since the session may have broken while this thread slept.
   if (session->aioFatalError != NFC_SUCCESS) {
      /*
       * No reply can come: the file goes now, or, while completions of its operations still
       * run on the receive thread that cannot wait for itself, when the last of them ends.
       */
      (void)NfcAioListRemove(session, &ctx->openFiles, file);
      if (file->opCount.load() > 0) {
         file->freeOnLastOp = 1;
      } else {
         NfcAioFreeFile(session, file);
      }
      result = NfcAioFaulted(session, tag);
      NfcAioUnlock(session);
      return result;
   }
   if (file->closing) {
      NfcLogError("%s: The file is already being closed\n", tag);
      NfcAioUnlock(session);
      return NFC_INVALID_REQUEST;
   }
   NfcAioOp *op = NfcAioAdmit(session, tag, NFC_AIO_MSG_CLOSE_FILE, nullptr, false, forSwitch,
                              &result);
   if (op == nullptr) {
      NfcAioUnlock(session);
      return result;
   }
   /*
    * A host switch closes the file only to reopen it: callers' IO waits for the switch in
    * admission instead of failing on a file being closed.
    */
   file->closing = forSwitch ? 0 : 1;
   /* The close is not one of the file's outstanding operations: its reply frees the file. */
   op->out2 = file;
   // Admission copies the server handle only when it is given a file, so it is set by hand here.
   op->serverHandle = file->serverHandle;
   SetCaller(op, detailOut, callback, arg, nullptr);
   result = NfcAioFinishCall(session, op);
   NfcAioUnlock(session);
   return result;
}

extern "C" NfcErrorCode
NfcAio_CloseFile(NfcAioFile *file, uint64_t *detailOut, NfcAioDoneCb callback, void *arg)
{
   return NfcAioCloseFileInt(file, detailOut, callback, arg, false);
}

extern "C" NfcErrorCode
NfcAio_AIO(NfcAioFile *file, uint32_t ioFlags, uint32_t compression, uint64_t offset,
           uint32_t length, void *buffer, uint32_t *inOutLength, uint64_t *detailOut,
           NfcAioDoneCb callback, void *arg, NfcAioReleaseCb releaseCb, void *releaseArg)
{
   static const char tag[] = "NfcAio_AIO";
   NfcErrorCode result = NFC_SUCCESS;
   bool isRead = (ioFlags & NFC_AIO_IO_READ) != 0;
   // The flag counts only when a compression is named; with compression 0 the data is treated as
   // plain.
   bool preCompressed = compression != 0 && (ioFlags & NFC_AIO_IO_PRECOMPRESSED) != 0;
   if (!ValidFile(file)) {
      result = NFC_INVALID_ARGUMENT;
   } else if ((ioFlags & NFC_AIO_IO_SYNC) != 0) {
      // The bit that means no I/O depends on the file type: 0x1 for a disk, 0x20000 for an object.
      // The same bit on the other type does not block a sync.
      bool noIo = (file->fileType == NFC_FILE_TYPE_DISK && (file->openFlags & kDiskOpenNoIo)) ||
                  (file->fileType == NFC_FILE_TYPE_OBJECT && (file->openFlags & kObjectOpenNoIo));
      if (file->readOnly) {
         NfcLogError("%s: Cannot sync in read-only mode\n", tag);
         result = NFC_INVALID_REQUEST;
      } else if (noIo) {
         NfcLogError("%s: Can't sync, file was opened with OPEN_NOIO flag\n", tag);
         result = NFC_INVALID_REQUEST;
      }
   } else if (isRead && (releaseCb != nullptr || releaseArg != nullptr)) {
      NfcLogError("%s: Invalid argument passed in for read IO\n", tag);
      result = NFC_INVALID_REQUEST;
   } else if ((length > 0 && buffer == nullptr) || (preCompressed && inOutLength == nullptr)) {
      result = NFC_INVALID_ARGUMENT;
   }
   NfcAioOp *op = nullptr;
   // Null stands for a request already refused; file may itself be null then and must not be read.
   NfcSession *session = result == NFC_SUCCESS ? file->session : nullptr;
   if (session != nullptr) {
      NfcAioLock(session);
      // Admission knows only of a closing session, so the file's own flag is tested here.
      if (file->closing) {
         NfcLogError("%s: Cannot do IO when the file being closed\n", tag);
         result = NFC_INVALID_REQUEST;
      } else {
         op = NfcAioAdmit(session, tag, NFC_AIO_MSG_IO, file, true, false, &result);
      }
      if (op == nullptr) {
         NfcAioUnlock(session);
      }
   }
   if (op == nullptr) {
      // Every refusal ends here with the lock already released, so the callback may queue further
      // operations. The writer gets its buffer back together with the error.
      if (releaseCb != nullptr) {
         releaseCb(result, releaseArg, nullptr);
      }
      return result;
   }
   op->ioFlags = ioFlags;
   op->compression = compression;
   op->offset = offset;
   // For 4096 bytes already compressed from 65536, length is 65536 while bufferLength is 4096, and
   // a write's remaining is 4096, the bytes actually in the buffer. For a plain write of 65536
   // bytes all three are 65536.
   op->length = preCompressed ? *inOutLength : length;
   op->bufferLength = length;
   op->buffer = static_cast<uint8_t *>(buffer);
   op->remaining = isRead ? op->length : length;
   op->releaseCb = releaseCb;
   op->releaseArg = releaseArg;
   // inOutLength was read above as input and now becomes the op's result pointer, so it must stay
   // valid until the operation ends.
   SetCaller(op, detailOut, callback, arg, inOutLength);
   result = NfcAioFinishCall(session, op);
   NfcAioUnlock(session);
   return result;
}

// A sync is an IO operation without data, so it gets the read-only and no-I/O checks of NfcAio_AIO
// and waits for the file's async lock as a write does.
extern "C" NfcErrorCode
NfcAio_Sync(NfcAioFile *file, uint64_t *detailOut, NfcAioDoneCb callback, void *arg)
{
   return NfcAio_AIO(file, NFC_AIO_IO_SYNC, 0, 0, 0, nullptr, nullptr, detailOut, callback, arg,
                     nullptr, nullptr);
}

extern "C" NfcErrorCode
NfcAio_TimedWait(NfcAioFile *file)
{
   static const char tag[] = "NfcAio_TimedWait";
   if (!ValidFile(file)) {
      return NFC_INVALID_ARGUMENT;
   }
   NfcSession *session = file->session;
   NfcAioThreadCtx *t = session->aioContext->threadCtx;
   uint32_t limitMs = gTimedWaitLimitMs.load();
   // Taken before the lock, so time spent getting the lock counts against the limit. The monotonic
   // clock keeps changes of the system time out of it.
   uint64_t start = Hostinfo_MonotonicNanos();
   bool timedOut = false;
   NfcAioLock(session);
   file->waiters++;
   while (OpsStillEnding(session, file)) {
      // Each wake-up waits only for what is left: with a limit of 5000 ms, a thread woken after
      // 1200 ms with operations still open sleeps at most 3800 ms more.
      uint64_t elapsedMs = (Hostinfo_MonotonicNanos() - start) / 1000000;
      if (elapsedMs >= limitMs) {
         timedOut = true;
         break;
      }
      (void)MXUser_TimedWaitCondVarExclLock(t->lock, t->cond,
                                            static_cast<uint32_t>(limitMs - elapsedMs));
   }
   file->waiters--;
   NfcErrorCode result = NFC_SUCCESS;
   // A fault outranks a time-out. A time-out ends only the wait; the operations stay queued and
   // may still write to their callers' buffers.
   if (session->aioFatalError != NFC_SUCCESS) {
      result = NfcAioFaulted(session, tag);
   } else if (timedOut) {
      NfcLogError("%s: Timed out waiting for IO to complete.\n", tag);
      result = NFC_TIMEOUT;
   }
   NfcAioUnlock(session);
   return result;
}

extern "C" NfcErrorCode
NfcAio_DDBEnum(NfcAioFile *file, NfcAioDdbKeys *keys, uint64_t *detailOut,
               NfcAioDoneCb callback, void *arg)
{
   static const char tag[] = "NfcAio_DDBEnum";
   if (!ValidFile(file)) {
      return NFC_INVALID_ARGUMENT;
   }
   // Cleared before admission, so NfcAio_FreeDdbKeys has nothing to free after a refused
   // admission. The invalid-argument return above leaves *keys untouched.
   if (keys != nullptr) {
      keys->keys = nullptr;
      keys->count = 0;
   }
   NfcSession *session = file->session;
   NfcAioLock(session);
   NfcErrorCode result;
   NfcAioOp *op = NfcAioAdmit(session, tag, NFC_AIO_MSG_DDB_ENUM, file, false, false, &result);
   if (op != nullptr) {
      SetCaller(op, detailOut, callback, arg, keys);
      result = NfcAioFinishCall(session, op);
   }
   NfcAioUnlock(session);
   return result;
}

extern "C" NfcErrorCode
NfcAio_DDBGet(NfcAioFile *file, const char *key, char **value, uint64_t *detailOut,
              NfcAioDoneCb callback, void *arg)
{
   static const char tag[] = "NfcAio_DDBGet";
   if (!ValidFile(file) || key == nullptr) {
      return NFC_INVALID_ARGUMENT;
   }
   if (value != nullptr) {
      *value = nullptr;
   }
   NfcSession *session = file->session;
   char *keyCopy;
   // The op can outlive this call when there is a callback, so it needs its own copy of the key.
   if (!Copy(session, key, &keyCopy)) {
      NfcLogError("%s: Failed to allocate memory\n", tag);
      return NFC_NO_MEMORY;
   }
   NfcAioLock(session);
   NfcErrorCode result;
   NfcAioOp *op = NfcAioAdmit(session, tag, NFC_AIO_MSG_DDB_GET, file, false, false, &result);
   if (op == nullptr) {
      NfcAioUnlock(session);
      FreeCopy(session, keyCopy);
      return result;
   }
   op->key = keyCopy;
   SetCaller(op, detailOut, callback, arg, value);
   result = NfcAioFinishCall(session, op);
   NfcAioUnlock(session);
   return result;
}

extern "C" NfcErrorCode
NfcAio_DDBSet(NfcAioFile *file, const char *key, const char *value, uint64_t *detailOut,
              NfcAioDoneCb callback, void *arg)
{
   static const char tag[] = "NfcAio_DDBSet";
   if (!ValidFile(file) || key == nullptr) {
      return NFC_INVALID_ARGUMENT;
   }
   NfcSession *session = file->session;
   char *keyCopy;
   char *valueCopy = nullptr;
   // A null value is accepted and stays null in the op, unlike a null key, which was refused
   // above.
   if (!Copy(session, key, &keyCopy) || !Copy(session, value, &valueCopy)) {
      FreeCopy(session, keyCopy);
      NfcLogError("%s: Failed to allocate memory\n", tag);
      return NFC_NO_MEMORY;
   }
   NfcAioLock(session);
   NfcErrorCode result;
   // A set waits while the file's async lock is held; NfcAio_DDBGet passes false here and goes
   // ahead.
   NfcAioOp *op = NfcAioAdmit(session, tag, NFC_AIO_MSG_DDB_SET, file, true, false, &result);
   if (op == nullptr) {
      NfcAioUnlock(session);
      FreeCopy(session, keyCopy);
      FreeCopy(session, valueCopy);
      return result;
   }
   op->key = keyCopy;
   op->value = valueCopy;
   SetCaller(op, detailOut, callback, arg, nullptr);
   result = NfcAioFinishCall(session, op);
   NfcAioUnlock(session);
   return result;
}

extern "C" NfcErrorCode
NfcAio_GetAllocatedSectorChunksInRange(NfcAioFile *file, uint32_t selector,
                                       uint32_t secondSelector, uint64_t chunkSize,
                                       uint64_t startOffset, NfcAioChunkResult *chunkResult,
                                       uint64_t *detailOut, NfcAioDoneCb callback, void *arg)
{
   static const char tag[] = "NfcAio_GetAllocatedSectorChunksInRange";
   if (!ValidFile(file) || chunkResult == nullptr || chunkResult->bits == nullptr) {
      return NFC_INVALID_ARGUMENT;
   }
   NfcSession *session = file->session;
   NfcAioLock(session);
   NfcErrorCode result;
   NfcAioOp *op =
      NfcAioAdmit(session, tag, NFC_AIO_MSG_GET_ALLOCATED_CHUNKS, file, true, false, &result);
   if (op != nullptr) {
      op->selector = selector;
      op->zeroWord = secondSelector;
      op->chunkSize = chunkSize;
      op->startOffset = startOffset;
      // The count is taken now, so changing numChunks later does not alter the request; the same
      // record is also the op's result pointer.
      op->chunkCount = chunkResult->numChunks;
      SetCaller(op, detailOut, callback, arg, chunkResult);
      result = NfcAioFinishCall(session, op);
   }
   NfcAioUnlock(session);
   return result;
}

// An invalid file also returns success, with *count left as it was, so the return value does not
// show that a hold was released.
extern "C" NfcErrorCode
NfcAio_ReleaseFileAsyncLock(NfcAioFile *file, int32_t *count)
{
   static const char tag[] = "NfcAio_ReleaseFileAsyncLock";
   if (!ValidFile(file)) {
      return NFC_SUCCESS;
   }
   NfcSession *session = file->session;
   NfcAioLock(session);
   // The fault is noted but does not stop the release: the hold is dropped on a broken session
   // too.
   if (session->aioFatalError != NFC_SUCCESS) {
      (void)NfcAioFaulted(session, tag);
   }
   if (file->asyncFileLockCount > 0) {
      // Waiters test only whether the count is above 0, so going from 2 to 1 could free none of
      // them; only the last release wakes them.
      if (--file->asyncFileLockCount == 0) {
         NfcAioBroadcast(session);
      }
   } else {
      NfcLogError("%s: The async file lock count is already zero\n", tag);
   }
   if (count != nullptr) {
      *count = file->asyncFileLockCount;
   }
   NfcAioUnlock(session);
   return NFC_SUCCESS;
}

// Uses plain free and leaves the context's allocation count alone. Clearing the record makes a
// second call on it do nothing.
extern "C" void
NfcAio_FreeDdbKeys(NfcAioDdbKeys *keys)
{
   if (keys == nullptr || keys->keys == nullptr) {
      return;
   }
   for (int32_t i = 0; i < keys->count; i++) {
      free(keys->keys[i]);
   }
   free(keys->keys);
   keys->keys = nullptr;
   keys->count = 0;
}
