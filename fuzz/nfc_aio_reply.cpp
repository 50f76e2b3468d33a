/*
 * AIO replies from arbitrary server bytes: a session holds one sent operation of every type the
 * client queues or handles (op ids 0 to 19 in the order below, the close-session last), and the
 * input is read as replies until it is used up or the session breaks. Every operation must
 * then end through its callback, nothing may be written past the buffers the operations were
 * given, and the quota must be back where it started.
 */
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "fuzz/fuzzNfcPeer.h"
#include "misc/container/bitvector.h"
#include "nfclib/nfcAioInt.h"
#include "nfclib/nfcFssrvr.h"
#include "nfclib/nfcMem.h"
#include "nfclib/nfcNet.h"
#include "nfclib/nfcSession.h"
#include "nfclib/nfcSessionSetup.h"

namespace {

void
Done(uint32_t, void *arg, void *)
{
   ++*static_cast<int *>(arg);
}

bool
Refuse(void *, uint64_t, uint64_t)
{
   return false;
}

/* What the operations deliver to; checked and released after the run. */
struct Results {
   NfcAioDiskOpenResult open{};
   char *objectId = nullptr;
   char *snapshotId = nullptr;
   char *uri = nullptr;
   char *baseName = nullptr;
   char *value = nullptr;
   NfcAioDdbKeys keys{};
   NfcAioFileInfoResult info{};
   std::vector<uint8_t> readBuffer = std::vector<uint8_t>(4096);
   std::vector<uint8_t> writeBuffer = std::vector<uint8_t>(4096, 7);
   std::vector<uint8_t> checksums = std::vector<uint8_t>(32);
   BitVector *bits = BitVector_AllocOrPanic(64);
   NfcAioChunkResult chunks{0, 64, bits};
   int completed = 0;
};

NfcAioOp *
Queue(NfcSession *session, uint32_t type, NfcAioFile *file, Results *r, void *out)
{
   NfcAioOp *op = NfcAioAddOp(session, type);
   if (op == nullptr) {
      abort();
   }
   op->sendState = NFC_AIO_SENT;
   if (type != NFC_AIO_MSG_PROGRESS && type != NFC_AIO_MSG_INJECT_ERROR) {
      op->callback = Done;
      op->arg = &r->completed;
   }
   op->out = out;
   if (file != nullptr) {
      op->file = file;
      op->serverHandle = file->serverHandle;
      file->opCount.fetch_add(1);
   }
   return op;
}

void
QueueAll(NfcSession *session, NfcAioFile *file, NfcAioFile *closing, Results *r)
{
   NfcAioOp *op = Queue(session, NFC_AIO_MSG_OPEN_SESSION, nullptr, r, nullptr);
   op = Queue(session, NFC_AIO_MSG_OPEN_FILE, nullptr, r, &r->open);
   NfcAioPut32(op->openBlock, NfcAioOff::kOpenFileType - NfcAioOff::kOpenBlock,
               NFC_FILE_TYPE_DISK);
   op->path = NfcAioStrdup(session, "d.img");
   op = Queue(session, NFC_AIO_MSG_CLOSE_FILE, nullptr, r, nullptr);
   op->out2 = closing;
   closing->closing = 1;
   Queue(session, NFC_AIO_MSG_CREATE, nullptr, r, &r->objectId);
   op = Queue(session, NFC_AIO_MSG_IO, file, r, nullptr);
   op->ioFlags = NFC_AIO_IO_READ;
   op->length = op->bufferLength = op->remaining = 4096;
   op->buffer = r->readBuffer.data();
   op->progressCb = Refuse;
   op = Queue(session, NFC_AIO_MSG_IO, file, r, nullptr);
   op->length = op->bufferLength = op->remaining = 4096;
   op->buffer = r->writeBuffer.data();
   op = Queue(session, NFC_AIO_MSG_EXTENT_CHECKSUM, file, r, nullptr);
   op->words[0] = 2;
   op->words[1] = 1;
   op->out2 = r->checksums.data();
   Queue(session, NFC_AIO_MSG_SOCKET_OPTIONS, nullptr, r, nullptr);
   Queue(session, NFC_AIO_MSG_DDB_SET, file, r, nullptr);
   Queue(session, NFC_AIO_MSG_DDB_GET, file, r, &r->value);
   Queue(session, NFC_AIO_MSG_GET_FILE_INFO, nullptr, r, &r->info);
   Queue(session, NFC_AIO_MSG_GET_ALLOCATED_CHUNKS, file, r, &r->chunks);
   Queue(session, NFC_AIO_MSG_DDB_ENUM, file, r, &r->keys);
   op = Queue(session, NFC_AIO_MSG_PROGRESS, nullptr, r, nullptr);
   op->cancelOpId = 4;
   op = Queue(session, NFC_AIO_MSG_SNAPSHOT, file, r, &r->snapshotId);
   file->asyncFileLockCount = 1;
   Queue(session, NFC_AIO_MSG_INJECT_ERROR, nullptr, r, nullptr);
   op = Queue(session, NFC_AIO_MSG_CONTROL_VESK, nullptr, r, &r->uri);
   op->words[0] = 1;
   op = Queue(session, NFC_AIO_MSG_CONTROL_VESK, nullptr, r, nullptr);
   op->out2 = &r->baseName;
   Queue(session, NFC_AIO_MSG_RESOURCE_POOL, nullptr, r, nullptr);
   Queue(session, NFC_AIO_MSG_CLOSE_SESSION, nullptr, r, nullptr);
   session->aioContext->sendCursor = nullptr;
}

} // namespace

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   if (size < 1) {
      return 0;
   }
   FuzzNfcInput input{data + 1, size - 1, 0};
   uint64_t inUse = NfcMemGetInUse();
   NfcSession *session = nullptr;
   NfcAllocSession(&session);
   session->ops = &FuzzNfcPeer::kOps;
   session->net = reinterpret_cast<NfcNetHandle *>(&input);
   session->type = NFC_SESSION_CLIENT;
   session->connected = data[0] & 1;
   NfcAioSessionParams params{static_cast<uint32_t>(data[0] & NFC_AIO_SESSION_NO_READ_AHEAD), 0,
                              0, 0};
   if (NfcAioInitSession(session, &params) != NFC_SUCCESS) {
      abort();
   }
   NfcAioContext *ctx = session->aioContext;

   /* The file the file operations name, as an open reply would have made it. */
   /*
    * The files the file operations name, as open replies would have made them; the one being
    * closed has no other operation outstanding, as a close waits for them.
    */
   NfcAioFile *files[2];
   for (int i = 0; i < 2; i++) {
      files[i] = new (NfcAioCalloc(session, 1, sizeof(NfcAioFile), false)) NfcAioFile{};
      files[i]->session = session;
      files[i]->serverHandle = 1 + i;
      files[i]->fileType = NFC_FILE_TYPE_DISK;
   }
   Results r;
   NfcAioLock(session);
   (void)NfcAioListAppend(session, &ctx->openFiles, files[0]);
   (void)NfcAioListAppend(session, &ctx->openFiles, files[1]);
   QueueAll(session, files[0], files[1], &r);
   int queued = ctx->ops.count - 2; /* the progress and injection operations have no callback */
   NfcAioUnlock(session);

   uint32_t last = NFC_SUCCESS;
   for (;;) {
      uint8_t message[NFC_AIO_MSG_BUFFER_SIZE];
      if (NfcAioGetMessage(session, message) != NFC_SUCCESS ||
          !NfcAioHandleReply(session, message, &last)) {
         break;
      }
   }
   /* The receive loop's way out, with the send loop already ended. */
   NfcAioLock(session);
   NfcAioLogFatalSessionErrorLocked(session, last != NFC_SUCCESS ? last : NFC_SESSION_ERROR);
   NfcAioUnlock(session);
   NfcAioFailAllOps(session);
   /* Every operation ended once, the cancels queued on the way included. */
   if (r.completed != queued || ctx->ops.count != 0) {
      abort();
   }
   free(r.objectId);
   free(r.snapshotId);
   free(r.uri);
   free(r.baseName);
   free(r.value);
   NfcAio_FreeDdbKeys(&r.keys);
   free(r.bits);
   (void)NfcAioCleanupSession(session);
   if (NfcMemGetInUse() != inUse) {
      abort();
   }
   Nfc_CloseSession(session);
   return 0;
}
