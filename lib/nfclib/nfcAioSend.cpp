/*
 * The AIO send loop and the request of each operation type, built field by field in a local
 * 76-byte buffer (sector data goes through NfcAioSndIoMsg).
 *
 * The loop takes operations in queue order. An operation is marked as being sent while its
 * bytes go out; a reply that arrives meanwhile is held until the send has ended, so that no
 * reply completes (and frees) an operation, or hands back a buffer, that is still going out.
 *
 * A caller's sector I/O may skip the loop: when nothing is queued before it and nobody is
 * sending, its caller sends it (NfcAioSendInline) and the send thread stays asleep. Whoever
 * sends marks the context (ctx->sender) for that time, so that there is one writer and the
 * wire keeps the queue's order; the loop takes nothing while a caller sends.
 */
#include <cstring>
#include <thread>

#include "nfclib/nfcAioInt.h"
#include "nfclib/nfcLog.h"
#include "nfclib/nfcSession.h"

namespace {

// Passed to NfcAioStringLength as the bound for the strings of every request here except
// inject-error, which has a bound of its own.
constexpr uint32_t kPathBound = NFC_AIO_PATH_LIMIT - 1;

// The fixed message goes first and the strings follow in array order, so the lengths written in
// the body must be the same values passed here. The first failure ends the sequence and is
// returned. A string of length 0 still gets its NfcAioSendString call.
NfcErrorCode
SendWithStrings(NfcSession *session, const uint8_t *message, const char *const *texts,
                const uint32_t *lengths, int count)
{
   NfcErrorCode result = NfcAioSendMessage(session, message);
   for (int i = 0; i < count && result == NFC_SUCCESS; i++) {
      result = NfcAioSendString(session, lengths[i], texts[i]);
   }
   return result;
}

// Like the other helpers below, this expects NfcAioSendOp to have initialised the header in m for
// the type, and fills only the body. Each length is measured once and used both in the body and
// for the send, so the two can't disagree.
NfcErrorCode
SendOpenFile(NfcSession *session, NfcAioOp *op, uint8_t *m)
{
   uint8_t *b = NfcAioBody(m);
   uint32_t lengths[2] = {NfcAioStringLength(op->path, kPathBound),
                          NfcAioStringLength(op->basePath, kPathBound)};
   NfcAioPut32(b, NfcAioOff::kOpenPathLen, lengths[0]);
   NfcAioPut32(b, NfcAioOff::kOpenBaseLen, lengths[1]);
   // Copies a fixed NFC_AIO_OPEN_BLOCK_SIZE bytes, so op->openBlock must hold that many whatever
   // was asked for.
   memcpy(b + NfcAioOff::kOpenBlock, op->openBlock, NFC_AIO_OPEN_BLOCK_SIZE);
   const char *texts[2] = {op->path, op->basePath};
   return SendWithStrings(session, m, texts, lengths, 2);
}

NfcErrorCode
SendCreate(NfcSession *session, NfcAioOp *op, uint8_t *m)
{
   uint8_t *b = NfcAioBody(m);
   // The five words go out back to back, 4 bytes apart: words[0] at kCreateParams, words[4] at
   // kCreateParams + 16.
   for (int i = 0; i < 5; i++) {
      NfcAioPut32(b, NfcAioOff::kCreateParams + 4 * i, op->words[i]);
   }
   NfcAioPut64(b, NfcAioOff::kCreateParam64, op->words64[0]);
   uint32_t length = NfcAioStringLength(op->path, kPathBound);
   NfcAioPut32(b, NfcAioOff::kCreatePathLen, length);
   NfcAioPut8(b, NfcAioOff::kCreateExtra, op->extra ? 1 : 0);
   const char *texts[1] = {op->path};
   return SendWithStrings(session, m, texts, &length, 1);
}

// words[0] is the number of 16-byte records that follow the message: with 3 records the body says
// 48 bytes and 48 bytes are sent from op->records. With none, the message goes out alone and
// op->records isn't read.
NfcErrorCode
SendChecksum(NfcSession *session, NfcAioOp *op, uint8_t *m)
{
   uint8_t *b = NfcAioBody(m);
   uint32_t n = op->words[0];
   NfcAioPut64(b, NfcAioOff::kCsumParam, op->words64[0]);
   NfcAioPut32(b, NfcAioOff::kCsumCount, n);
   NfcAioPut32(b, NfcAioOff::kCsumType, op->words[1]);
   NfcAioPut32(b, NfcAioOff::kCsumBytes, n * 16);
   NfcAioPut8(b, NfcAioOff::kCsumExtra, op->extra ? 1 : 0);
   NfcErrorCode result = NfcAioSendMessage(session, m);
   if (result == NFC_SUCCESS && n > 0) {
      result = NfcAioSendData(session, op->records, n * 16);
   }
   return result;
}

// Serves both set and get. The two differ in whether the value's length and text are sent; the key
// goes out for both.
NfcErrorCode
SendDdb(NfcSession *session, NfcAioOp *op, uint8_t *m)
{
   uint8_t *b = NfcAioBody(m);
   uint32_t lengths[2] = {NfcAioStringLength(op->key, kPathBound),
                          NfcAioStringLength(op->value, kPathBound)};
   NfcAioPut64(b, NfcAioOff::kHandle, op->serverHandle);
   NfcAioPut32(b, NfcAioOff::kDdbKeyLen, lengths[0]);
   // A get leaves count at 1, so SendWithStrings stops after the key and lengths[1] is never used.
   int count = 1;
   if (op->type == NFC_AIO_MSG_DDB_SET) {
      NfcAioPut32(b, NfcAioOff::kDdbValueLen, lengths[1]);
      count = 2;
   }
   const char *texts[2] = {op->key, op->value};
   return SendWithStrings(session, m, texts, lengths, count);
}

// On the wire come the message, then path, text2 and basePath in the order of their length fields,
// and last the block in op->records, whose size is announced in kSnapTagLen.
NfcErrorCode
SendSnapshot(NfcSession *session, NfcAioOp *op, uint8_t *m)
{
   uint8_t *b = NfcAioBody(m);
   uint32_t lengths[3] = {NfcAioStringLength(op->path, kPathBound),
                          NfcAioStringLength(op->text2, kPathBound),
                          NfcAioStringLength(op->basePath, kPathBound)};
   NfcAioPut64(b, NfcAioOff::kHandle, op->serverHandle);
   NfcAioPut32(b, NfcAioOff::kSnapKind, op->words[0]);
   NfcAioPut32(b, NfcAioOff::kSnapParam1, op->words[1]);
   NfcAioPut32(b, NfcAioOff::kSnapParam2, op->words[2]);
   NfcAioPut32(b, NfcAioOff::kSnapIdLen, lengths[0]);
   NfcAioPut32(b, NfcAioOff::kSnapUuidLen, lengths[1]);
   NfcAioPut32(b, NfcAioOff::kSnapBaseLen, lengths[2]);
   NfcAioPut32(b, NfcAioOff::kSnapTagLen, op->recordsLength);
   const char *texts[3] = {op->path, op->text2, op->basePath};
   NfcErrorCode result = SendWithStrings(session, m, texts, lengths, 3);
   // The block must not go out after a failed string, as the byte stream would no longer match
   // what the body announced.
   if (result == NFC_SUCCESS && op->recordsLength > 0) {
      result = NfcAioSendData(session, op->records, op->recordsLength);
   }
   /* The tag block is released once sent. */
   void *records = op->records;
   // Reached after a failed send too, so the block is gone whatever the result. Clearing the
   // pointer and length keeps a later clean-up of the operation from releasing it again.
   NfcAioFree(session, &records, 0);
   op->records = nullptr;
   op->recordsLength = 0;
   return result;
}

// Both strings are measured with NFC_AIO_INJECT_STRING_BOUND, not kPathBound. path fills the
// function field and text2 the location field.
NfcErrorCode
SendInject(NfcSession *session, NfcAioOp *op, uint8_t *m)
{
   uint8_t *b = NfcAioBody(m);
   uint32_t lengths[2] = {NfcAioStringLength(op->path, NFC_AIO_INJECT_STRING_BOUND),
                          NfcAioStringLength(op->text2, NFC_AIO_INJECT_STRING_BOUND)};
   NfcAioPut32(b, NfcAioOff::kInjParam, op->words[0]);
   NfcAioPut64(b, NfcAioOff::kInjParam64, op->words64[0]);
   NfcAioPut32(b, NfcAioOff::kInjFunctionLen, lengths[0]);
   NfcAioPut32(b, NfcAioOff::kInjLocationLen, lengths[1]);
   NfcAioPut32(b, NfcAioOff::kInjParam2, op->words[1]);
   NfcAioPut32(b, NfcAioOff::kInjParam3, op->words[2]);
   NfcAioPut64(b, NfcAioOff::kInjParam64b, op->words64[1]);
   const char *texts[2] = {op->path, op->text2};
   return SendWithStrings(session, m, texts, lengths, 2);
}

// Only kind 0 carries the option byte, the text2 string and the base-name flag. For any other kind
// those fields are written as zero, whatever the operation holds.
NfcErrorCode
SendVesk(NfcSession *session, NfcAioOp *op, uint8_t *m)
{
   uint8_t *b = NfcAioBody(m);
   uint32_t kind = op->words[0];
   uint32_t lengths[2] = {NfcAioStringLength(op->path, kPathBound),
                          kind == 0 ? NfcAioStringLength(op->text2, kPathBound) : 0};
   NfcAioPut32(b, NfcAioOff::kVeskKind, kind);
   NfcAioPut8(b, NfcAioOff::kVeskOption, kind == 0 ? static_cast<uint8_t>(op->words[1]) : 0);
   NfcAioPut32(b, NfcAioOff::kVeskPathLen, lengths[0]);
   NfcAioPut32(b, NfcAioOff::kVeskSnapUriLen, lengths[1]);
   NfcAioPut8(b, NfcAioOff::kVeskWantBaseName, kind == 0 && op->extra ? 1 : 0);
   const char *texts[2] = {op->path, op->text2};
   // Both entries are passed for every kind; when kind is not 0 the second has length 0, matching
   // kVeskSnapUriLen.
   return SendWithStrings(session, m, texts, lengths, 2);
}

} // namespace

// Both callers release the session lock around this call, since the send may block. The operation
// stays valid meanwhile because it is marked NFC_AIO_SENDING, which holds back its completion.
// Each request but sector I/O starts with its header and body length, then its body fields; the
// result is that of the first step to fail.
extern "C" NfcErrorCode
NfcAioSendOp(NfcSession *session, NfcAioOp *op)
{
   uint8_t m[NFC_AIO_MSG_BUFFER_SIZE];
   uint8_t *b = NfcAioBody(m);
   switch (op->type) {
   case NFC_AIO_MSG_OPEN_SESSION:
      NfcAioInitHeader(m, op->type, op->opId, NFC_AIO_BODY_OPEN_SESSION);
      NfcAioPut32(b, NfcAioOff::kSessFlags, op->params.flags);
      NfcAioPut32(b, NfcAioOff::kSessBufferSize, op->params.ioBufferSize);
      NfcAioPut32(b, NfcAioOff::kSessBufferCount, op->params.ioBufferCount);
      NfcAioPut32(b, NfcAioOff::kSessLogLevel, op->params.logLevel);
      return NfcAioSendMessage(session, m);
   case NFC_AIO_MSG_CLOSE_SESSION:
      NfcAioInitHeader(m, op->type, op->opId, NFC_AIO_BODY_CLOSE_SESSION);
      return NfcAioSendMessage(session, m);
   case NFC_AIO_MSG_OPEN_FILE:
      NfcAioInitHeader(m, op->type, op->opId, NFC_AIO_BODY_OPEN_FILE);
      return SendOpenFile(session, op, m);
   case NFC_AIO_MSG_CLOSE_FILE:
      NfcAioInitHeader(m, op->type, op->opId, NFC_AIO_BODY_CLOSE_FILE);
      NfcAioPut64(b, NfcAioOff::kHandle, op->serverHandle);
      return NfcAioSendMessage(session, m);
   case NFC_AIO_MSG_CREATE:
      NfcAioInitHeader(m, op->type, op->opId, NFC_AIO_BODY_CREATE);
      return SendCreate(session, op, m);
   case NFC_AIO_MSG_IO:
      // NfcAioSndIoMsg gets the operation itself, so neither m nor b is used for this type.
      return NfcAioSndIoMsg(session, op);
   case NFC_AIO_MSG_EXTENT_CHECKSUM:
      NfcAioInitHeader(m, op->type, op->opId, NFC_AIO_BODY_EXTENT_CHECKSUM);
      return SendChecksum(session, op, m);
   case NFC_AIO_MSG_SOCKET_OPTIONS:
      NfcAioInitHeader(m, op->type, op->opId, NFC_AIO_BODY_SOCKET_OPTIONS);
      NfcAioPut32(b, NfcAioOff::kSockRcvBuf, static_cast<uint32_t>(op->sockOpts[0]));
      NfcAioPut32(b, NfcAioOff::kSockSndBuf, static_cast<uint32_t>(op->sockOpts[1]));
      NfcAioPut32(b, NfcAioOff::kSockNagle, static_cast<uint32_t>(op->sockOpts[2]));
      return NfcAioSendMessage(session, m);
   case NFC_AIO_MSG_DDB_SET:
   case NFC_AIO_MSG_DDB_GET:
      // One helper fills both bodies, but the body length in the header differs by type and has to
      // be chosen here.
      NfcAioInitHeader(m, op->type, op->opId,
                       op->type == NFC_AIO_MSG_DDB_SET ? NFC_AIO_BODY_DDB_SET
                                                       : NFC_AIO_BODY_DDB_GET);
      return SendDdb(session, op, m);
   case NFC_AIO_MSG_GET_FILE_INFO: {
      NfcAioInitHeader(m, op->type, op->opId, NFC_AIO_BODY_GET_FILE_INFO);
      uint32_t length = NfcAioStringLength(op->path, kPathBound);
      NfcAioPut32(b, NfcAioOff::kInfoSelector, op->selector);
      NfcAioPut32(b, NfcAioOff::kInfoPathLen, length);
      const char *texts[1] = {op->path};
      return SendWithStrings(session, m, texts, &length, 1);
   }
   case NFC_AIO_MSG_GET_ALLOCATED_CHUNKS:
      NfcAioInitHeader(m, op->type, op->opId, NFC_AIO_BODY_GET_ALLOCATED_CHUNKS);
      NfcAioPut64(b, NfcAioOff::kHandle, op->serverHandle);
      NfcAioPut32(b, NfcAioOff::kChunkSelector, op->selector);
      NfcAioPut32(b, NfcAioOff::kChunkZero, op->zeroWord);
      NfcAioPut64(b, NfcAioOff::kChunkSize, op->chunkSize);
      NfcAioPut64(b, NfcAioOff::kChunkStart, op->startOffset);
      NfcAioPut64(b, NfcAioOff::kChunkCount, op->chunkCount);
      return NfcAioSendMessage(session, m);
   case NFC_AIO_MSG_DDB_ENUM:
      NfcAioInitHeader(m, op->type, op->opId, NFC_AIO_BODY_DDB_ENUM);
      NfcAioPut64(b, NfcAioOff::kHandle, op->serverHandle);
      return NfcAioSendMessage(session, m);
   case NFC_AIO_MSG_PROGRESS:
      NfcAioInitHeader(m, op->type, op->opId, NFC_AIO_BODY_PROGRESS);
      // The operation to be cancelled is named by cancelOpId; the header still carries this
      // request's own opId. The cancel byte is always 1, so this request is never sent as a plain
      // progress query.
      NfcAioPut32(b, NfcAioOff::kProgOpId, op->cancelOpId);
      NfcAioPut8(b, NfcAioOff::kProgCancel, 1);
      return NfcAioSendMessage(session, m);
   case NFC_AIO_MSG_SNAPSHOT:
      NfcAioInitHeader(m, op->type, op->opId, NFC_AIO_BODY_SNAPSHOT);
      return SendSnapshot(session, op, m);
   case NFC_AIO_MSG_INJECT_ERROR:
      NfcAioInitHeader(m, op->type, op->opId, NFC_AIO_BODY_INJECT_ERROR);
      return SendInject(session, op, m);
   case NFC_AIO_MSG_CONTROL_VESK:
      NfcAioInitHeader(m, op->type, op->opId, NFC_AIO_BODY_CONTROL_VESK);
      return SendVesk(session, op, m);
   case NFC_AIO_MSG_RESOURCE_POOL:
      NfcAioInitHeader(m, op->type, op->opId, NFC_AIO_BODY_RESOURCE_POOL);
      NfcAioPut32(b, NfcAioOff::kPoolTag, op->poolTag);
      return NfcAioSendMessage(session, m);
   // Success is reported without sending a byte, so the caller goes on as if the operation had
   // been sent.
   default:
      /* 20 and 21 are skipped; no client operation has another type. */
      return NFC_SUCCESS;
   }
}

namespace {

/* Lock held. Completion of an operation whose reply or send has ended. */
void
FinishSent(NfcSession *session, NfcAioOp *op, uint32_t sendResult)
{
   // These two types are finished by the send itself and don't look at replyPending. An
   // inject-error operation takes the send's result as its own, while a progress request drops it.
   if (op->type == NFC_AIO_MSG_PROGRESS || op->type == NFC_AIO_MSG_INJECT_ERROR) {
      if (op->type == NFC_AIO_MSG_INJECT_ERROR) {
         NfcAioSetResult(op, sendResult);
      }
      op->done = 1;
      (void)NfcAioOpCompleted(session, op);
      // op must not be touched from here on, as completion may have freed it.
      return;
   }
   // Set when the reply came in while the bytes were still going out. If it is clear, nothing is
   // done here and the operation stays open until its reply arrives.
   if (op->replyPending) {
      op->replyPending = 0;
      op->done = 1;
      if (op->callback != nullptr) {
         (void)NfcAioOpCompleted(session, op);
      } else {
         // Without a callback somebody may be waiting for done, so the waiters are woken and the
         // operation is left to them.
         NfcAioBroadcast(session);
      }
   }
}

/* Lock held: whether op may go out on the calling thread now. */
bool
MaySendInline(NfcSession *session, const NfcAioOp *op)
{
   const NfcAioContext *ctx = session->aioContext;
   // The cursor points at the first operation not yet taken, so its data being op proves that
   // nothing queued earlier would be overtaken. sentInline must be empty because it holds a single
   // completion; a second inline send could overwrite the first.
   if (op->type != NFC_AIO_MSG_IO || op->releaseCb != nullptr || op->forSwitch ||
       ctx->sender != NFC_AIO_SENDER_NONE || ctx->sentInline != nullptr || !ctx->sendLoopRunning ||
       ctx->stop || session->aioFatalError != NFC_SUCCESS ||
       ctx->switchState != NFC_AIO_SWITCH_HOST_NONE || ctx->sendCursor == nullptr ||
       ctx->sendCursor->data != op) {
      return false;
   }
   std::thread::id self = std::this_thread::get_id();
   // The session's own threads never send inline. The receive thread, for one, couldn't take
   // replies while it was blocked in a send.
   return self != ctx->receiveThread.get_id() && self != ctx->sendThread.get_id() &&
          self != ctx->switchHostThread.get_id();
}

} // namespace

// Call with the lock held; it is held again on return but is released during the send. False means
// nothing was touched and the operation is left at the cursor for the send loop. True means it was
// taken, even if sending failed: the failure shows up as the session's fatal error, not in the
// return value.
extern "C" bool
NfcAioSendInline(NfcSession *session, NfcAioOp *op)
{
   NfcAioContext *ctx = session->aioContext;
   if (!MaySendInline(session, op)) {
      return false;
   }
   // Taken off the cursor before the lock is released, so that the loop can't send the same
   // operation again.
   ctx->sendCursor = ctx->sendCursor->next;
   op->sendState = NFC_AIO_SENDING;
   // While this mark stands the loop waits even if the cursor has work, and MaySendInline refuses
   // every other caller.
   ctx->sender = NFC_AIO_SENDER_CALLER;
   NfcAioUnlock(session);
   uint32_t result = NfcAioSendOp(session, op);
   NfcAioLock(session);
   ctx->sender = NFC_AIO_SENDER_NONE;
   op->sendState = NFC_AIO_SENT;
   // An error recorded during the unlocked send is kept; only the first one counts.
   if (result != NFC_SUCCESS && session->aioFatalError == NFC_SUCCESS) {
      NfcAioLogFatalSessionErrorLocked(session, result);
   }
   // With an empty cursor, no error and no stop, the send thread has nothing to do and is left
   // asleep. Otherwise it needs a wake-up, because it may have gone back to waiting when it saw
   // the sender mark.
   bool wake = ctx->sendCursor != nullptr || session->aioFatalError != NFC_SUCCESS || ctx->stop;
   if (op->replyPending && op->callback != nullptr) {
      /* Its callback runs where callbacks run, not inside the caller's call. */
      ctx->sentInline = op;
      wake = true;
   } else {
      // Only sector I/O gets here, so this either marks a callback-free operation done and wakes
      // its waiter, or does nothing because the reply is still to come.
      FinishSent(session, op, result);
   }
   if (wake) {
      /* What others queued meanwhile, the held completion, or a receive loop ending. */
      NfcAioBroadcast(session);
   }
   return true;
}

// Runs until a stop, a fatal error, a failed send, or the sending of a close-session request that
// is not for a switch. The lock is held except while waiting or sending, and the conditions are
// looked at again after each.
extern "C" void
NfcAioClientSendLoop(NfcSession *session)
{
   NfcAioContext *ctx = session->aioContext;
   NfcLogInfo("%s: Entering AIO client send loop.\n", "NfcAioClientSendLoop");
   uint32_t last = NFC_SUCCESS;
   bool stopTaken = false;
   NfcAioLock(session);
   while (!ctx->stop && !stopTaken && session->aioFatalError == NFC_SUCCESS) {
      // Completions left by NfcAioSendInline are finished before the next operation is taken. The
      // result passed is of no account, since FinishSent uses it only for inject-error and these
      // are all sector I/O.
      if (ctx->sentInline != nullptr) {
         NfcAioOp *sent = ctx->sentInline;
         ctx->sentInline = nullptr;
         FinishSent(session, sent, NFC_SUCCESS);
         continue;
      }
      // Work at the cursor isn't enough: if a caller is sending, the loop waits for its broadcast,
      // or two writers would mix their bytes on the wire.
      if (ctx->sendCursor == nullptr || ctx->sender != NFC_AIO_SENDER_NONE) {
         NfcAioWait(session);
         continue;
      }
      NfcAioOp *op = static_cast<NfcAioOp *>(ctx->sendCursor->data);
      ctx->sendCursor = ctx->sendCursor->next;
      op->sendState = NFC_AIO_SENDING;
      ctx->sender = NFC_AIO_SENDER_LOOP;
      // Worked out before the send because FinishSent may free op, and read only afterwards
      // through stopTaken.
      bool endsLoop = op->type == NFC_AIO_MSG_CLOSE_SESSION && !op->forSwitch;
      NfcAioUnlock(session);
      last = NfcAioSendOp(session, op);
      NfcAioLock(session);
      ctx->sender = NFC_AIO_SENDER_NONE;
      op->sendState = NFC_AIO_SENT;
      // Called after a failed send as well, so an inject-error operation still receives its result
      // and a held reply is still delivered.
      FinishSent(session, op, last);
      stopTaken = endsLoop;
      // After a failure nothing more may follow on the stream, so operations still at the cursor
      // stay unsent.
      if (last != NFC_SUCCESS) {
         break;
      }
   }
   // Leaving the loop ends the session for the other threads too. last is still NFC_SUCCESS after
   // an orderly close or stop, and holds the send's error after a failure.
   if (session->aioFatalError == NFC_SUCCESS) {
      NfcAioLogFatalSessionErrorLocked(session, last);
   }
   /* A completion still held goes with the rest when the receive loop fails them. */
   ctx->sentInline = nullptr;
   // Cleared under the lock, so from here MaySendInline turns callers away; the broadcast lets
   // threads waiting for the loop's end see it.
   ctx->sendLoopRunning = 0;
   NfcAioBroadcast(session);
   NfcAioUnlock(session);
   NfcLogInfo("%s: Exiting AIO client send loop.\n", "NfcAioClientSendLoop");
}
