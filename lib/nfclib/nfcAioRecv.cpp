/*
 * The AIO receive loop: every reply is matched to its operation by op id, handled by its type
 * and, when it completes the operation, completed.
 *
 * The server is not trusted: a reply for an unknown operation, for one the send loop has not
 * taken yet, or of a type other than its operation's (or NFC_AIO_MSG_ERROR) breaks the session
 * with NFC_SESSION_ERROR before any of its data is stored. Types 15 (progress) and 19 (abort)
 * carry no operation.
 */
#include <cstdlib>
#include <cstring>

#include "misc/container/bitvector.h"
#include "nfclib/nfcAioInt.h"
#include "nfclib/nfcCompress.h"
#include "nfclib/nfcFssrvr.h"
#include "nfclib/nfcLog.h"
#include "nfclib/nfcMsg.h"
#include "nfclib/nfcSession.h"

namespace {

constexpr const char *kTag = "NfcAioClientReceiveLoop";

// Must be called without the lock; code that holds it uses NfcAioLogFatalSessionErrorLocked
// instead. The constant false lets a handler record the fault and leave the loop in one return
// statement.
bool
Fault(NfcSession *session, uint32_t *loopResult)
{
   NfcAioLogFatalSessionError(session, NFC_SESSION_ERROR);
   *loopResult = NFC_SESSION_ERROR;
   return false;
}

/* The caller's result record of an open, by file type. */
void
FillOpenResult(NfcAioFile *file, const uint8_t *body, void *out)
{
   if (out == nullptr) {
      return;
   }
   using namespace NfcAioOff;
   // The out pointer is untyped, so the file type alone picks the record to write.
   // NfcAioProcessOpenReply has already checked that this type is the one requested, which ties it
   // to the record the caller supplied.
   if (file->fileType == NFC_FILE_TYPE_DISK) {
      NfcAioDiskOpenResult *r = static_cast<NfcAioDiskOpenResult *>(out);
      r->file = file;
      r->fileFlags = NfcAioGet32(body, kOpenFlags);
      r->capacity = NfcAioGet64(body, kOpenCapacity);
      r->sectorSize = NfcAioGet32(body, kOpenSectorSize);
      r->cylinders = NfcAioGet32(body, kOpenCylinders);
      r->heads = NfcAioGet32(body, kOpenHeads);
      r->sectors = NfcAioGet32(body, kOpenSectors);
   } else if (file->fileType == NFC_FILE_TYPE_RAW) {
      NfcAioRawOpenResult *r = static_cast<NfcAioRawOpenResult *>(out);
      r->file = file;
      r->value1 = NfcAioGet64(body, kOpenFlags64);
      r->value2 = NfcAioGet64(body, kOpenRawValue);
   } else {
      NfcAioObjectOpenResult *r = static_cast<NfcAioObjectOpenResult *>(out);
      r->file = file;
      r->value = NfcAioGet64(body, kOpenFlags64);
      memcpy(r->id, body + kOpenObjId, sizeof r->id);
      memcpy(r->extra, body + kOpenObjExtra, sizeof r->extra);
   }
}

/* A reopen of a host switch updates the file it names. */
NfcErrorCode
UpdateReopenedFile(NfcSession *session, NfcAioOp *op, const uint8_t *body)
{
   // The existing NfcAioFile is updated in place, so pointers to it held by callers and by queued
   // operations stay valid across the switch; no new file is created and op->out is not written.
   NfcAioFile *file = op->file;
   uint32_t type = NfcAioGet32(body, NfcAioOff::kOpenFileType);
   NfcErrorCode result = NFC_SUCCESS;
   NfcAioLock(session);
   if (type == NFC_FILE_TYPE_DISK || type == NFC_FILE_TYPE_OBJECT) {
      using namespace NfcAioOff;
      static_assert(kOpenReopenDataEnd <= kOpenBlock + sizeof file->openReply,
                    "the refreshed bytes lie inside the file's copy of the reply");
      // openReply begins at kOpenBlock of the message body, so body offsets are reduced by
      // kOpenBlock to index it. Just the refreshed range is copied; the rest keeps what the first
      // open stored.
      memcpy(file->openReply + (kOpenReopenData - kOpenBlock), body + kOpenReopenData,
             kOpenReopenDataEnd - kOpenReopenData);
   } else if (type != NFC_FILE_TYPE_RAW) {
      NfcLogError("%s: The file type is invalid: %d\n", "NfcAioProcessOpenReply",
                  static_cast<int>(type));
      result = NFC_INVALID_REQUEST;
   }
   file->closing = 0;
   // The old handle came from the connection being replaced, so the one in this reply takes its
   // place.
   file->serverHandle = NfcAioGet64(body, NfcAioOff::kOpenHandle);
   NfcAioUnlock(session);
   return result;
}

} // namespace

// Call without the lock, which is taken inside. The two failures differ in weight: HandleByType
// lets NFC_INVALID_REQUEST fail just this operation, while NFC_NO_MEMORY breaks the session and
// ends the loop.
extern "C" NfcErrorCode
NfcAioProcessOpenReply(NfcSession *session, NfcAioOp *op, const uint8_t *message)
{
   static const char tag[] = "NfcAioProcessOpenReply";
   const uint8_t *body = NfcAioBody(message);
   // An operation that has already failed, for example through an error message or a cancel, gets
   // no file. Returning success does not hide that, because NfcAioSetResult keeps the earlier
   // failure.
   if (op->hasResult) {
      return NFC_SUCCESS;
   }
   if (op->forSwitch && op->file != nullptr) {
      return UpdateReopenedFile(session, op, body);
   }
   uint32_t type = NfcAioGet32(body, NfcAioOff::kOpenFileType);
   // The request's open block starts at kOpenBlock, hence the subtraction. A reply of another type
   // than the one asked for must be refused, since FillOpenResult would write a different record
   // into op->out.
   uint32_t wanted = NfcAioGet32(op->openBlock, NfcAioOff::kOpenFileType - NfcAioOff::kOpenBlock);
   bool known = type == NFC_FILE_TYPE_RAW || type == NFC_FILE_TYPE_DISK ||
                type == NFC_FILE_TYPE_OBJECT;
   if (!known || type != wanted) {
      NfcLogError("%s: The object open type is invalid: %d\n", tag, static_cast<int>(type));
      return NFC_INVALID_REQUEST;
   }
   void *memory = NfcAioCalloc(session, 1, sizeof(NfcAioFile), false);
   if (memory == nullptr) {
      NfcLogError("%s: Failed to allocate memory to open file\n", tag);
      NfcAioLogFatalSessionError(session, NFC_NO_MEMORY);
      return NFC_NO_MEMORY;
   }
   NfcAioFile *file = new (memory) NfcAioFile{};
   file->session = session;
   file->serverHandle = NfcAioGet64(body, NfcAioOff::kOpenHandle);
   file->fileType = type;
   file->fileFlags = NfcAioGet32(body, NfcAioOff::kOpenFlags);
   file->openFlags = NfcAioGet32(op->openBlock, NfcAioOff::kOpenFlags - NfcAioOff::kOpenBlock);
   memcpy(file->openReply, body + NfcAioOff::kOpenBlock, NFC_AIO_OPEN_BLOCK_SIZE);
   // The flag bits have opposite senses. A disk is read-only when 0x4 is set, so flags 0x5 give
   // true; for the other types it is read-only when 0x2 is clear, so flags 0x3 give false and 0x1
   // gives true.
   file->readOnly = type == NFC_FILE_TYPE_DISK ? (file->fileFlags & 0x4u) != 0
                                               : (file->fileFlags & 0x2u) == 0;
   NfcAioLock(session);
   // The strings change owner here. Without clearing the operation's pointers, NfcAioFreeOp would
   // free the paths that the file now holds.
   file->path = op->path;
   file->basePath = op->basePath;
   op->path = nullptr;
   op->basePath = nullptr;
   bool appended = NfcAioListAppend(session, &session->aioContext->openFiles, file);
   NfcAioUnlock(session);
   if (!appended) {
      NfcLogError("%s: Failed to allocate memory to open file\n", tag);
      NfcAioFreeFile(session, file);
      NfcAioLogFatalSessionError(session, NFC_NO_MEMORY);
      return NFC_NO_MEMORY;
   }
   // Filled in last, so the caller's record does not receive a pointer to a file that could not be
   // listed and was freed.
   FillOpenResult(file, body, op->out);
   return NFC_SUCCESS;
}

namespace {

/* Receives a string announced by a reply and hands it to the caller's slot. */
bool
RecvOwnedString(NfcSession *session, uint32_t length, uint32_t limit, void *slot,
                uint32_t *loopResult)
{
   // Nothing follows on the stream for a zero length, and the caller's slot keeps its previous
   // value.
   if (length == 0) {
      return true;
   }
   char *text = nullptr;
   NfcErrorCode result = NfcAioRecvString(session, length, limit, &text);
   if (result == NFC_INVALID_ARGUMENT) {
      /* The bytes were drained: the operation fails, the stream goes on. */
      return true;
   }
   if (result != NFC_SUCCESS) {
      *loopResult = result;
      return false;
   }
   // From here on the string belongs to the caller and is freed with plain free() rather than
   // NfcAioFree; the branch below does so itself when there is no slot.
   void *p = text;
   NfcAioRelease(session, &p, 0);
   if (slot != nullptr) {
      *static_cast<char **>(slot) = text;
   } else {
      free(text);
   }
   return true;
}

// Records the server's failure for the operation and consumes the text that follows. A true return
// means the stream stands at the next message, not that the operation succeeded.
bool
HandleError(NfcSession *session, NfcAioOp *op, const uint8_t *body, uint32_t *loopResult)
{
   uint32_t code = NfcAioGet32(body, NfcAioOff::kErrCode);
   uint64_t detail = NfcAioGet64(body, NfcAioOff::kErrDetail);
   uint32_t length = NfcAioGet32(body, NfcAioOff::kErrTextLen);
   // Checked before the operation is changed, so an oversized announcement breaks the session
   // without leaving a result behind.
   if (length > NFC_AIO_MAX_ERROR_TEXT) {
      NfcLogError("%s: An error text of %u bytes is announced\n", kTag, length);
      return Fault(session, loopResult);
   }
   NfcAioLock(session);
   if (!op->hasResult) {
      // An error message carrying NFC_SUCCESS becomes NFC_SESSION_ERROR, because NfcAioSetResult
      // would ignore success and the operation would look as if it had worked. The detail is
      // stored just with the first failure, so that the two belong together.
      NfcAioSetResult(op, code == NFC_SUCCESS ? NFC_SESSION_ERROR : code);
      if (op->detailOut != nullptr) {
         *op->detailOut = detail;
      }
   }
   NfcAioUnlock(session);
   char text[NFC_AIO_ERROR_TEXT_SIZE] = {};
   // One byte of the zeroed array is left over as the terminator. A text exactly as long as the
   // array is kept without its last byte, and that byte is discarded so that the next message
   // starts in the right place.
   uint32_t kept = length < sizeof text - 1 ? length : sizeof text - 1;
   NfcErrorCode result = NfcAioRecvData(session, text, kept);
   if (result == NFC_SUCCESS) {
      result = NfcAioRecvDiscard(session, length - kept);
   }
   if (result != NFC_SUCCESS) {
      NfcLogError("%s: Failed to receive an error message: %s\n", kTag, Nfc_ErrCodeName(result));
      *loopResult = result;
      return false;
   }
   NfcLogError("%s: Error from server: %s\n", kTag, text);
   return true;
}

// The reply is followed by one block of NUL-terminated keys. They are split into separately
// allocated strings for the caller, who gets the whole array or, on failure, nothing.
bool
HandleDdbEnum(NfcSession *session, NfcAioOp *op, const uint8_t *body, uint32_t *loopResult)
{
   static const char tag[] = "NfcAioRcvDDBEnum";
   uint32_t length = NfcAioGet32(body, NfcAioOff::kDdbEnumBlockLen);
   if (length > NFC_DDB_MAX_DATA_SIZE) {
      NfcLogError("%s: Unexpectedly large DDB key size (%d).\n", tag, static_cast<int>(length));
      return Fault(session, loopResult);
   }
   if (length == 0) {
      return true;
   }
   // The length is widened before 1 is added so that the sum cannot wrap, and the extra zeroed
   // byte keeps the block terminated whatever bytes arrive.
   char *block = static_cast<char *>(NfcAioCalloc(session, uint64_t{length} + 1, 1, false));
   if (block == nullptr) {
      NfcLogError("%s: Out of memory\n", tag);
      NfcAioLogFatalSessionError(session, NFC_NO_MEMORY);
      *loopResult = NFC_NO_MEMORY;
      return false;
   }
   void *p = block;
   NfcErrorCode result = NfcAioRecvData(session, block, length);
   if (result != NFC_SUCCESS) {
      NfcLogError("%s: Recv failed to get DDB keys: %s\n", tag, Nfc_ErrCodeName(result));
      NfcAioFree(session, &p, 0);
      *loopResult = result;
      return false;
   }
   // Terminators are counted, not strings. The five bytes "a\0bc\0" give a count of 2, with keys
   // starting at 0 and 2; the four bytes "a\0bc" give 1, and the unterminated tail is dropped.
   uint32_t count = 0;
   for (uint32_t i = 0; i < length; i++) {
      count += block[i] == '\0' ? 1 : 0;
   }
   if (count > NFC_AIO_MAX_DDB_KEYS) {
      NfcLogError("%s: Unexpectedly large DDB key size (%d).\n", tag, static_cast<int>(count));
      NfcAioFree(session, &p, 0);
      return Fault(session, loopResult);
   }
   NfcAioDdbKeys *keys = static_cast<NfcAioDdbKeys *>(op->out);
   // The block has been read off the stream by now, so skipping this for a failed operation or an
   // absent record does not disturb the next message.
   if (keys != nullptr && count > 0 && !op->hasResult) {
      // calloc leaves the slots not yet reached null, so after a failed malloc the partial array
      // can go to NfcAio_FreeDdbKeys with its full count.
      char **array = static_cast<char **>(calloc(count, sizeof(char *)));
      bool ok = array != nullptr;
      uint32_t start = 0;
      for (uint32_t k = 0; ok && k < count; k++) {
         size_t keyLength = strlen(block + start);
         array[k] = static_cast<char *>(malloc(keyLength + 1));
         ok = array[k] != nullptr;
         if (ok) {
            memcpy(array[k], block + start, keyLength + 1);
         }
         start += static_cast<uint32_t>(keyLength) + 1;
      }
      if (!ok) {
         NfcAioDdbKeys partial{array, static_cast<int32_t>(count)};
         NfcAio_FreeDdbKeys(&partial);
         NfcAioFree(session, &p, 0);
         NfcLogError("%s: Out of memory\n", tag);
         NfcAioLogFatalSessionError(session, NFC_NO_MEMORY);
         *loopResult = NFC_NO_MEMORY;
         return false;
      }
      keys->keys = array;
      keys->count = static_cast<int32_t>(count);
   }
   NfcAioFree(session, &p, 0);
   return true;
}

bool
HandleChunks(NfcSession *session, NfcAioOp *op, const uint8_t *body, uint32_t *loopResult)
{
   static const char tag[] = "NfcAioRcvChunks";
   NfcAioChunkResult *out = static_cast<NfcAioChunkResult *>(op->out);
   uint32_t words = NfcAioGet32(body, NfcAioOff::kChunkReplyWords);
   BitVector *bits = out != nullptr ? out->bits : nullptr;
   // Without a vector the room is 0, so a reply announcing even one word is refused. That is also
   // why bits needs no null check in the loop below.
   uint32_t room = bits != nullptr ? bits->numWords : 0;
   if (words > room) {
      NfcLogError("%s: The reply holds %u bit-vector words, the caller's vector %u\n", tag, words,
                  room);
      return Fault(session, loopResult);
   }
   if (out != nullptr) {
      out->numChunks = NfcAioGet32(body, NfcAioOff::kChunkReplyCount);
      out->result = NfcAioGet32(body, NfcAioOff::kChunkReplyResult);
   }
   for (uint32_t i = 0; i < words; i++) {
      uint8_t word[4];
      NfcErrorCode result = NfcAioRecvData(session, word, sizeof word);
      if (result != NFC_SUCCESS) {
         NfcLogError("%s: Recv failed to get bit vector: %s\n", tag, Nfc_ErrCodeName(result));
         *loopResult = result;
         return false;
      }
      // Decoded word by word with NfcAioGet32, like the other message fields, instead of being
      // received straight into the vector's memory.
      bits->words[i] = NfcAioGet32(word, 0);
   }
   return true;
}

// Every path returns true: a late or unwanted progress message is dropped, and a failure to queue
// the cancel is left in aioFatalError, which the receive loop checks before its next message.
bool
HandleProgress(NfcSession *session, const uint8_t *body)
{
   uint32_t targetId = NfcAioGet32(body, NfcAioOff::kProgOpId);
   NfcAioLock(session);
   NfcAioOp *target = NfcAioFindOp(session, targetId);
   if (target == nullptr || target->cancelled || target->done || target->progressCb == nullptr) {
      NfcAioUnlock(session);
      return true;
   }
   // The callback and its argument are copied under the lock because the call itself is made
   // without it.
   NfcAioProgressCb callback = target->progressCb;
   void *arg = target->progressArg;
   NfcAioUnlock(session);
   bool goOn = callback(arg, NfcAioGet64(body, NfcAioOff::kProgValue1),
                        NfcAioGet64(body, NfcAioOff::kProgValue2));
   if (goOn) {
      return true;
   }
   NfcAioLock(session);
   /* Only this thread completes a replied operation, so the target is still queued. */
   NfcAioOp *cancel = NfcAioAddOp(session, NFC_AIO_MSG_PROGRESS);
   if (cancel == nullptr) {
      NfcAioLogFatalSessionErrorLocked(session, NFC_NO_MEMORY);
   } else {
      // A cancel is a queued operation of its own that names the target. The target stays queued
      // for its reply; the cancelled flag stops further progress calls, and NFC_CANCELLED outlasts
      // a later success.
      cancel->cancelOpId = targetId;
      target->cancelled = 1;
      NfcAioSetResult(target, NFC_CANCELLED);
   }
   // NfcAioAddOp does not wake anyone, so waiting threads learn of the new operation here.
   NfcAioBroadcast(session);
   NfcAioUnlock(session);
   return true;
}

// A request to switch servers is the one reason that keeps the loop running; a shutdown or an
// unknown reason ends it with its own result, without setting the session error here.
bool
HandleAbort(NfcSession *session, const uint8_t *body, uint32_t *loopResult)
{
   uint32_t reason = NfcAioGet32(body, NfcAioOff::kAbortReason);
   if (reason == NFC_SERVER_SHUTDOWN) {
      NfcLogError("%s: Closing session due to abort message receive from server with error: %s\n",
                  kTag, Nfc_ErrCodeName(reason));
      *loopResult = NFC_SERVER_SHUTDOWN;
      return false;
   }
   if (reason != NFC_SERVER_SWITCHING_SESSION) {
      NfcLogError("%s: Received unknown abort session error/reason %d.\n", kTag,
                  static_cast<int>(reason));
      *loopResult = NFC_INVALID_REQUEST;
      return false;
   }
   NfcLogInfo("%s: Server requested to switch to another server.\n", kTag);
   NfcAioContext *ctx = session->aioContext;
   NfcAioLock(session);
   // One switch runs at a time. The running flag is tested as well as the state, so a thread that
   // has not finished blocks a new switch even if the state is already back at none.
   if (ctx->switchState != NFC_AIO_SWITCH_HOST_NONE || ctx->switchHostRunning) {
      NfcLogWarning("%s: Switch Host workflow is already inprogress. Dropping initiate switch "
                    "host request.\n", kTag);
      NfcAioUnlock(session);
      return true;
   }
   // The lock is dropped for the join, since a thread that still had to take it before ending
   // could otherwise not finish.
   NfcAioUnlock(session);
   /* A finished switch thread is joined before the next one starts. */
   NfcAioJoinThread(&ctx->switchHostThread);
   NfcAioLock(session);
   NfcAioSwitchHostSetState(session, NFC_AIO_SWITCH_HOST_INIT);
   // Set before the thread is created and under the same lock, so another abort message finds the
   // switch already under way.
   ctx->switchHostRunning = 1;
   NfcAioCreateThread(&ctx->switchHostThread, NfcAioSwitchHostThread, session);
   // If no thread could be started, both marks are taken back. The session then carries on with
   // its present server, and a later request can try again.
   if (!ctx->switchHostThread.joinable()) {
      NfcAioSwitchHostSetState(session, NFC_AIO_SWITCH_HOST_NONE);
      ctx->switchHostRunning = 0;
   }
   NfcAioUnlock(session);
   return true;
}

/* Per-type handling; *completes says whether this message completes its operation. */
bool
HandleByType(NfcSession *session, NfcAioOp *op, const uint8_t *message, bool *completes,
             uint32_t *loopResult)
{
   // Called without the lock. False ends the loop with *loopResult set; a failure of the operation
   // alone still returns true. *completes arrives as true, and just the error and I/O cases change
   // it.
   const uint8_t *body = NfcAioBody(message);
   using namespace NfcAioOff;
   switch (NfcAioParseHeader(message).type) {
   // On a connected session an error message records the failure but leaves the operation queued
   // for its regular reply, which is why later cases test hasResult. Before the session is
   // connected the error itself completes it.
   case NFC_AIO_MSG_ERROR:
      *completes = !session->connected;
      return HandleError(session, op, body, loopResult);
   case NFC_AIO_MSG_OPEN_SESSION:
   case NFC_AIO_MSG_CLOSE_SESSION:
   case NFC_AIO_MSG_DDB_SET:
      return true;
   case NFC_AIO_MSG_OPEN_FILE: {
      NfcErrorCode result = NfcAioProcessOpenReply(session, op, message);
      NfcAioLock(session);
      NfcAioSetResult(op, result);
      NfcAioUnlock(session);
      if (result == NFC_NO_MEMORY) {
         *loopResult = result;
         return false;
      }
      return true;
   }
   case NFC_AIO_MSG_CLOSE_FILE:
      // out2 holds the file being closed. It is taken off openFiles and freed even if the server
      // reported an error for the close; a close for a host switch keeps it, so that the reopen
      // can update it.
      if (!op->forSwitch && op->out2 != nullptr) {
         NfcAioLock(session);
         NfcAioFile *file = static_cast<NfcAioFile *>(op->out2);
         op->out2 = nullptr;
         if (!NfcAioListRemove(session, &session->aioContext->openFiles, file)) {
            NfcLogError("%s: Failed to locate the file being closed\n", kTag);
            NfcAioLogFatalSessionErrorLocked(session, NFC_SESSION_ERROR);
            NfcAioUnlock(session);
            *loopResult = NFC_SESSION_ERROR;
            return false;
         }
         NfcAioFreeFile(session, file);
         NfcAioUnlock(session);
      }
      return true;
   case NFC_AIO_MSG_IO: {
      NfcErrorCode result = NfcAioRcvIoMsg(session, op, message);
      if (result != NFC_SUCCESS) {
         *loopResult = result;
         return false;
      }
      *completes = op->remaining == 0;
      return true;
   }
   case NFC_AIO_MSG_CREATE:
      return RecvOwnedString(session, NfcAioGet32(body, kCreateReplyIdLen), NFC_AIO_PATH_LIMIT,
                             op->out, loopResult);
   case NFC_AIO_MSG_SNAPSHOT:
      if (!RecvOwnedString(session, NfcAioGet32(body, kSnapReplyIdLen), NFC_AIO_PATH_LIMIT,
                           op->out, loopResult)) {
         return false;
      }
      // Done after the id has been received, so a broken stream leaves through the return above
      // without releasing the file's lock.
      if (op->words[0] == 0 && op->file != nullptr) {
         (void)NfcAio_ReleaseFileAsyncLock(op->file, nullptr);
      }
      return true;
   case NFC_AIO_MSG_EXTENT_CHECKSUM:
      if (!op->hasResult) {
         // The reply's size is derived from the request, not read from the message: words[0]
         // checksums of the size that words[1] selects. Four checksums of 20 bytes make 80. The
         // product is formed in 64 bits.
         uint64_t bytes = uint64_t{op->words[0]} * NfcAioSizeOfChecksum(op->words[1]);
         NfcErrorCode result = NFC_SUCCESS;
         if (bytes > 0) {
            result = op->out2 != nullptr
                        ? NfcAioRecvData(session, op->out2, static_cast<uint32_t>(bytes))
                        : NfcAioRecvDiscard(session, bytes);
         }
         if (result != NFC_SUCCESS) {
            *loopResult = result;
            return false;
         }
      }
      return true;
   case NFC_AIO_MSG_SOCKET_OPTIONS:
      if (!op->hasResult) {
         op->sockOpts[0] = static_cast<int32_t>(NfcAioGet32(body, kSockRcvBuf));
         op->sockOpts[1] = static_cast<int32_t>(NfcAioGet32(body, kSockSndBuf));
         op->sockOpts[2] = static_cast<int32_t>(NfcAioGet32(body, kSockNagle));
      }
      return true;
   case NFC_AIO_MSG_DDB_GET: {
      uint32_t length = NfcAioGet32(body, kDdbValueLen);
      // A missing key is a success with a null value. The slot is cleared here because
      // RecvOwnedString would leave it untouched for a zero length.
      if (length == 0) {
         NfcLogVerbose("%s: the DDB key is not found.\n", kTag);
         if (op->out != nullptr) {
            *static_cast<char **>(op->out) = nullptr;
         }
         return true;
      }
      return RecvOwnedString(session, length, NFC_AIO_DDB_VALUE_LIMIT, op->out, loopResult);
   }
   case NFC_AIO_MSG_GET_FILE_INFO: {
      NfcAioFileInfoResult *info = static_cast<NfcAioFileInfoResult *>(op->out);
      if (info != nullptr) {
         info->first = NfcAioGet32(body, kInfoReplyFirst);
         if (!op->hasResult) {
            memcpy(info->info, body + kInfoReply16, sizeof info->info);
            memcpy(info->extra, body + kInfoReply8, sizeof info->extra);
         }
      }
      return true;
   }
   case NFC_AIO_MSG_GET_ALLOCATED_CHUNKS:
      return HandleChunks(session, op, body, loopResult);
   case NFC_AIO_MSG_DDB_ENUM:
      return HandleDdbEnum(session, op, body, loopResult);
   case NFC_AIO_MSG_CONTROL_VESK: {
      uint32_t kind = NfcAioGet32(body, kVeskKind);
      // The kind must repeat the one requested, because it decides which slot is written: 1 stores
      // the URI through out, 0 the base name through out2.
      if ((kind != 0 && kind != 1) || kind != op->words[0]) {
         NfcLogError("%s: A control reply of kind %u\n", kTag, kind);
         return Fault(session, loopResult);
      }
      void *uriSlot = op->out;
      void *nameSlot = op->out2;
      // Both slots are detached from the operation before the string is received, so a completion
      // callback gets a null out pointer for this type.
      op->out = nullptr;
      op->out2 = nullptr;
      if (kind == 1) {
         return RecvOwnedString(session, NfcAioGet32(body, kVeskUriLen), NFC_AIO_PATH_LIMIT,
                                uriSlot, loopResult);
      }
      return RecvOwnedString(session, NfcAioGet32(body, kVeskBaseNameLen), NFC_AIO_PATH_LIMIT,
                             nameSlot, loopResult);
   }
   case NFC_AIO_MSG_RESOURCE_POOL:
      if (op->hasResult) {
         NfcLogWarning("%s: Setting resource pool tag(%d) failed.\n", kTag,
                       static_cast<int>(NfcAioGet32(body, kPoolTag)));
      }
      return true;
   default:
      /* An error-injection reply: the session must not go on after it. */
      NfcLogError("%s: Unexpected reply of type %u\n", kTag, NfcAioParseHeader(message).type);
      return Fault(session, loopResult);
   }
}

/* Lock held. A replied operation is completed, or held until its send has ended. */
void
Finish(NfcSession *session, NfcAioOp *op)
{
   // A reply can arrive while the send is still being wound up. Completing now could free the
   // operation under the sender, so just the mark is left.
   if (op->sendState == NFC_AIO_SENDING) {
      op->replyPending = 1;
      return;
   }
   // With a callback the operation is completed and freed here; without one, the waiting caller
   // sees done and completes it. Either way the caller of Finish must not touch op once the lock
   // has been let go.
   op->done = 1;
   if (op->callback != nullptr) {
      (void)NfcAioOpCompleted(session, op);
   } else {
      NfcAioBroadcast(session);
   }
}

/* Lock held. A write reply acknowledging the run of writes from its op id up to +40. */
bool
FinishBatch(NfcSession *session, NfcAioOp *op, uint32_t lastAcked)
{
   NfcAioContext *ctx = session->aioContext;
   // Bounds the walk below, which searches the queue for every id. With nextOpId at 12, an
   // acknowledgement up to 11 is accepted and 12 is refused.
   if (lastAcked >= ctx->nextOpId) {
      NfcLogError("%s: Acknowledgement of operation %u, which was never queued\n", kTag,
                  lastAcked);
      NfcAioLogFatalSessionErrorLocked(session, NFC_SESSION_ERROR);
      return false;
   }
   // Copied up front because the first pass finishes op itself, and that may free it.
   uint32_t first = op->opId;
   uint64_t handle = op->serverHandle;
   for (uint32_t id = first;; id++) {
      NfcAioOp *acked = NfcAioFindOp(session, id);
      // Ids in the run may belong to reads, to other files or to operations already finished or
      // gone; those are passed over. With first 5 and lastAcked 8, the ids 5, 6, 7 and 8 are
      // looked up.
      if (acked != nullptr && acked->type == NFC_AIO_MSG_IO &&
          (acked->ioFlags & NFC_AIO_IO_READ) == 0 && acked->serverHandle == handle &&
          !acked->done && !acked->replyPending) {
         if (acked->sendState == NFC_AIO_NOT_SENT) {
            NfcLogError("%s: Acknowledgement of operation %u before it was sent\n", kTag, id);
            NfcAioLogFatalSessionErrorLocked(session, NFC_SESSION_ERROR);
            return false;
         }
         // The single acknowledgement stands for the whole write, so no more replies are to be
         // expected for it.
         acked->remaining = 0;
         Finish(session, acked);
      }
      if (id == lastAcked) {
         break;
      }
   }
   return true;
}

/*
 * After the close of a host switch the loop waits while the switch replaces the connection,
 * then drops what it read ahead from the old one.
 */
void
PauseForSwitch(NfcSession *session)
{
   NfcAioContext *ctx = session->aioContext;
   NfcAioLock(session);
   NfcLogInfo("%s: Pausing in state %s to switch to new server\n", kTag,
              NfcAioSwitchHostStateName(ctx->switchState));
   // The switch thread drives the state; moving on to any other state ends the pause. A fatal
   // session error ends it too, so a failed switch cannot hold the loop here.
   while ((ctx->switchState == NFC_AIO_SWITCH_HOST_CLOSE_SESSION ||
           ctx->switchState == NFC_AIO_SWITCH_HOST_SWAP_TO_NEW_SERVER) &&
          session->aioFatalError == NFC_SUCCESS) {
      NfcAioWait(session);
   }
   NfcLogInfo("%s: Unpaused loop in state %s\n", kTag, NfcAioSwitchHostStateName(ctx->switchState));
   NfcLogInfo("%s: Clearing read ahead buffer (size %zu, offset %u, available %u) from previous "
              "connection.\n",
              kTag, static_cast<size_t>(ctx->readAhead.size), ctx->readOffset, ctx->readAvailable);
   NfcAioUnlock(session);
   // Bytes left from the old connection would otherwise be parsed as the start of the new server's
   // first message.
   NfcAioFreeBuffer(session, &ctx->readAhead);
   ctx->readOffset = 0;
   ctx->readAvailable = 0;
}

// This is a range test. A type inside the range that has no case in HandleByType passes here and
// reaches the default branch there if its operation has the same type.
bool
IsKnownType(uint32_t type)
{
   return type >= NFC_AIO_MSG_ERROR && type <= NFC_AIO_MSG_RESOURCE_POOL;
}

} // namespace

// Handles one message and returns whether the loop should go on; on false, *loopResult says why.
// The lock is taken to look up the operation, dropped while the reply's data is received, and
// taken again to complete it.
extern "C" bool
NfcAioHandleReply(NfcSession *session, const uint8_t *message, uint32_t *loopResult)
{
   NfcAioHeader header = NfcAioParseHeader(message);
   const uint8_t *body = NfcAioBody(message);
   // These two types are dropped before the range check and without looking at their operation id.
   if (header.type == 20 || header.type == 21) {
      return true;
   }
   if (!IsKnownType(header.type)) {
      NfcLogError("%s: Unknown message type %u\n", kTag, header.type);
      return Fault(session, loopResult);
   }
   if (header.type == NFC_AIO_MSG_PROGRESS) {
      return HandleProgress(session, body);
   }
   if (header.type == NFC_AIO_MSG_ABORT_SESSION) {
      return HandleAbort(session, body, loopResult);
   }
   NfcAioLock(session);
   // Another thread may have failed the session while this message was being received, after the
   // loop's own check.
   if (session->aioFatalError != NFC_SUCCESS) {
      *loopResult = session->aioFatalError;
      NfcAioUnlock(session);
      return false;
   }
   NfcAioOp *op = NfcAioFindOp(session, header.opId);
   const char *fault = nullptr;
   // The null test comes first because the others read op. replyPending and done catch a second
   // reply for an operation that has already been answered.
   if (op == nullptr) {
      fault = "%s: Failed to locate the operation\n";
   } else if (op->sendState == NFC_AIO_NOT_SENT || op->replyPending || op->done) {
      fault = "%s: A reply for an operation that was not sent\n";
   } else if (header.type != NFC_AIO_MSG_ERROR && header.type != op->type) {
      fault = "%s: A reply of another type than its operation's\n";
   }
   if (fault != nullptr) {
      NfcLogError(fault, kTag);
      NfcAioLogFatalSessionErrorLocked(session, NFC_SESSION_ERROR);
      NfcAioUnlock(session);
      *loopResult = NFC_SESSION_ERROR;
      return false;
   }
   // Copied while the lock is held. Completion below may free op, so nothing after it reads the
   // operation again.
   bool forSwitch = op->forSwitch;
   NfcAioUnlock(session);

   bool completes = true;
   if (!HandleByType(session, op, message, &completes, loopResult)) {
      return false;
   }
   // The operation is left in the queue here; NfcAioFailAllOps finishes it once the loop has
   // ended.
   if (op->result == NFC_SERVER_SHUTDOWN) {
      NfcLogError("%s: Exit due to an error message: %s\n", kTag,
                  Nfc_ErrCodeName(NFC_SERVER_SHUTDOWN));
      *loopResult = NFC_SERVER_SHUTDOWN;
      return false;
   }
   bool endsLoop = header.type == NFC_AIO_MSG_CLOSE_SESSION && !forSwitch;
   if (completes) {
      NfcAioLock(session);
      bool ok = true;
      // This field matters just for write replies. For operation 5, a value of 8 completes the run
      // from 5 to 8, while 5 or less completes operation 5 alone.
      uint32_t lastAcked = NfcAioGet32(body, NfcAioOff::kIoLastAcked);
      if (header.type == NFC_AIO_MSG_IO && (op->ioFlags & NFC_AIO_IO_READ) == 0 &&
          lastAcked > header.opId) {
         ok = FinishBatch(session, op, lastAcked);
      } else {
         Finish(session, op);
      }
      NfcAioUnlock(session);
      if (!ok) {
         *loopResult = NFC_SESSION_ERROR;
         return false;
      }
   }
   // An ordinary session close ends the loop, but with success and after its operation has been
   // finished. The close belonging to a host switch goes on to the pause below.
   if (endsLoop) {
      *loopResult = NFC_SUCCESS;
      return false;
   }
   if (header.type == NFC_AIO_MSG_CLOSE_SESSION) {
      PauseForSwitch(session);
   }
   return true;
}

// Runs until a message or the session fails or the session closes, then shuts down in a fixed
// order: record the error, stop the senders, fail the queue, and report the loop as ended.
extern "C" void
NfcAioClientReceiveLoop(NfcSession *session)
{
   NfcAioContext *ctx = session->aioContext;
   NfcLogInfo("%s: Entering AIO client receive loop.\n", kTag);
   uint32_t last = NFC_SUCCESS;
   for (;;) {
      // Checked before blocking for the next message, because handlers such as HandleProgress can
      // record a fatal error and still return true.
      NfcAioLock(session);
      uint32_t fatal = session->aioFatalError;
      NfcAioUnlock(session);
      if (fatal != NFC_SUCCESS) {
         last = fatal;
         break;
      }
      uint8_t message[NFC_AIO_MSG_BUFFER_SIZE];
      NfcErrorCode result = NfcAioGetMessage(session, message);
      if (result != NFC_SUCCESS) {
         NfcLogError("%s: Failed to receive an AIO message: %s\n", kTag, Nfc_ErrCodeName(result));
         last = result;
         break;
      }
      if (!NfcAioHandleReply(session, message, &last)) {
         break;
      }
   }
   NfcAioLock(session);
   // An error recorded earlier is kept, as it is closer to the cause than the result that ended
   // the loop.
   if (session->aioFatalError == NFC_SUCCESS) {
      NfcAioLogFatalSessionErrorLocked(session, last);
   }
   // Set and broadcast before the wait, so that a sleeping send loop has the chance to see it and
   // end.
   ctx->stop = 1;
   NfcAioBroadcast(session);
   /* No operation may be failed (and freed) while a caller is still writing it. */
   while (ctx->sendLoopRunning || ctx->sender == NFC_AIO_SENDER_CALLER) {
      NfcAioWait(session);
   }
   NfcAioUnlock(session);
   // Called without the lock because it takes the lock itself. By now no sender is at work on a
   // queued operation.
   NfcAioFailAllOps(session);
   NfcAioLock(session);
   // Cleared after the queue has been emptied, so a thread that waits for this flag does not go on
   // while operations are still being failed.
   ctx->receiveLoopRunning = 0;
   NfcAioBroadcast(session);
   NfcAioUnlock(session);
   NfcLogInfo("%s: Exiting AIO client receive loop.\n", kTag);
}
