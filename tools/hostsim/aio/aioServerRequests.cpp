/*
 * The requests of the AIO server, run by its workers: files opened through the back-end table
 * of their type (aioServerOpen.cpp), IO through the positioned slots, DDB and chunk requests
 * through theirs. A failure is an AIO error frame followed by the reply of the request's own
 * type, both sent under the session's send lock so that no other frame comes between them.
 *
 * A request completes exactly once: through its done callback when the slot answered
 * NFC_ASYNC, else by the code the slot returned (the raw back-end calls the callback before it
 * returns; that is not a second completion).
 */
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "misc/container/bitvector.h"
#include "nfclib/nfcAioInt.h"
#include "nfclib/nfcFile.h"
#include "nfclib/nfcLog.h"
#include "nfclib/nfcNet.h"
#include "nfclib/nfcNetSession.h"
#include "nfclib/nfcSession.h"
#include "platform/platformSyscall.h"
#include "tools/hostsim/aio/aioServerInt.h"

namespace HostSim {

namespace {

/* The answer of one positioned transfer. */
struct IoWait {
   // Covers done, code and detail, since a slot may call IoDone from another thread than the one
   // waiting in Transfer.
   std::mutex lock;
   std::condition_variable cond;
   // Kept apart from code, because code starts as NFC_SUCCESS and cannot show whether the transfer
   // has ended.
   bool done = false;
   uint32_t code = NFC_SUCCESS;
   uint64_t detail = 0;
};

void
IoDone(void *data, uint32_t code, uint64_t detail)
{
   auto *wait = static_cast<IoWait *>(data);
   std::lock_guard<std::mutex> hold(wait->lock);
   wait->done = true;
   wait->code = code;
   wait->detail = detail;
   // Notified with the lock held: the IoWait lives on Transfer's stack, and the waiter cannot
   // return and destroy it before this callback lets the lock go.
   wait->cond.notify_all();
}

/* One Pread or Pwrite to its completion. */
uint32_t
Transfer(Connection *conn, NfcFileHandle *handle, bool read, uint8_t *data, uint32_t length,
         uint64_t offset, uint64_t *detail)
{
   // Held until the transfer is complete, so the back-end calls made under this lock run one at a
   // time for a connection, whichever worker makes them.
   std::lock_guard<std::mutex> backend(conn->backendLock);
   IoWait wait;
   NfcErrorCode result =
      read ? handle->ops->Pread(handle->backendHandle, data, length, offset, IoDone, &wait)
           : handle->ops->Pwrite(handle->backendHandle, data, length, offset, IoDone, &wait);
   // The slot answered at once, so its own code counts. The callback may or may not have run;
   // detail is taken from it only if it did, else it is 0. A slot that answers this way must not
   // call back later, as wait ends with this function.
   if (result != NFC_ASYNC) {
      *detail = 0;
      std::lock_guard<std::mutex> hold(wait.lock);
      if (wait.done) {
         *detail = wait.detail;
      }
      return result;
   }
   std::unique_lock<std::mutex> hold(wait.lock);
   // The predicate covers a callback that ran before the wait began: done is already set and the
   // wait returns at once.
   wait.cond.wait(hold, [&] { return wait.done; });
   *detail = wait.detail;
   return wait.code;
}

// A null file gives a null handle, which the callers use as their test for a request that names no
// open file.
NfcFileHandle *
Handle(NfcAioFile *file)
{
   return file != nullptr ? static_cast<NfcFileHandle *>(file->backendHandle) : nullptr;
}

// Retires a file in a fixed order: mark it closing, wait until this request is its only user,
// unlist it, then close the back-end and free the records. The answer goes out last.
void
CloseFile(Connection *conn, NfcAioServerRequest *request, uint8_t *reply)
{
   NfcSession *session = conn->session;
   NfcAioFile *file = request->file;
   uint32_t opId = NfcAioParseHeader(request->message).opId;
   if (file == nullptr) {
      SendErrorAndReply(conn, opId, NFC_INVALID_ARGUMENT, 0, reply);
      return;
   }
   NfcAioLock(session);
   file->closing = 1;
   /* Its own request counts once: wait for any other still running on the file. */
   while (file->opCount.load() > 1) {
      // FinishRequest lowers opCount and signals under the session lock. With two reads still
      // running the count is 3, and the loop goes on until it is down to 1.
      NfcAioWait(session);
   }
   (void)NfcAioListRemove(session, &session->aioContext->openFiles, file);
   file->opCount.fetch_sub(1);
   // The count was given back just above and the file is freed below, so FinishRequest must not
   // find it here and lower the count again.
   request->file = nullptr;
   NfcAioUnlock(session);
   NfcFileHandle *handle = Handle(file);
   uint64_t detail = 0;
   // The code is only reported, not acted on: after a failed close the handle and the file record
   // are released all the same.
   NfcErrorCode result = NfcAioCloseFileHandle(handle, &detail);
   NfcFile_DestroyHandle(handle);
   void *p = handle;
   NfcAioFree(session, &p, sizeof(NfcFileHandle));
   NfcAioFreeFile(session, file);
   if (result != NFC_SUCCESS) {
      SendErrorAndReply(conn, opId, result, detail, reply);
   } else {
      SendFrame(conn, reply, nullptr, 0);
   }
}

/* Reads answer in chunks of at most the IO buffer size, each one frame. */
void
Read(Connection *conn, NfcAioServerRequest *request, uint8_t *reply)
{
   const uint8_t *b = NfcAioBody(request->message);
   uint32_t opId = NfcAioParseHeader(request->message).opId;
   uint64_t offset = NfcAioGet64(b, NfcAioOff::kIoOffset);
   uint32_t total = NfcAioGet32(b, NfcAioOff::kIoTotalLength);
   // The space in front of the data is where SendFrameInPlace puts the head of each frame.
   uint8_t *data = request->buffers[0]->data + NFC_AIO_MSG_BUFFER_SIZE;
   uint32_t at = 0;
   // The body runs once even for a total of 0, so an empty read is answered too.
   do {
      // With a buffer size of 65536 and a total of 150000, the chunks are 65536, 65536 and 18928
      // bytes, at 0, 65536 and 131072. As length is at most total - at, the subtraction cannot
      // wrap.
      uint32_t length = total - at < conn->bufferSize ? total - at : conn->bufferSize;
      uint64_t detail = 0;
      uint32_t result = Transfer(conn, Handle(request->file), true, data, length, offset + at, &detail);
      if (result != NFC_SUCCESS) {
         // Chunks sent before the failure stay sent; the error and the reply end the read.
         SendErrorAndReply(conn, opId, result, detail, reply);
         return;
      }
      uint8_t *r = NfcAioBody(reply);
      NfcAioPut64(r, NfcAioOff::kIoHandle, NfcAioGet64(b, NfcAioOff::kIoHandle));
      NfcAioPut32(r, NfcAioOff::kIoFlags, NFC_AIO_IO_READ);
      // The offset of the whole read, the same in each frame; the chunk offset tells where this
      // piece belongs in it.
      NfcAioPut64(r, NfcAioOff::kIoOffset, offset);
      NfcAioPut32(r, NfcAioOff::kIoTotalLength, total);
      NfcAioPut32(r, NfcAioOff::kIoChunkOffset, at);
      NfcAioPut32(r, NfcAioOff::kIoChunkLength, length);
      NfcAioPut32(r, NfcAioOff::kIoDataLength, length);
      SendFrameInPlace(conn, reply, data, length);
      at += length;
   } while (at < total);
}

/* A write chunk; the write is answered once all of its chunks are written. */
void
Write(Connection *conn, NfcAioServerRequest *request, uint8_t *reply)
{
   const uint8_t *b = NfcAioBody(request->message);
   uint32_t opId = NfcAioParseHeader(request->message).opId;
   uint64_t offset = NfcAioGet64(b, NfcAioOff::kIoOffset);
   uint32_t total = NfcAioGet32(b, NfcAioOff::kIoTotalLength);
   uint32_t chunkOffset = NfcAioGet32(b, NfcAioOff::kIoChunkOffset);
   uint32_t chunkLength = NfcAioGet32(b, NfcAioOff::kIoChunkLength);
   uint32_t length = NfcAioGet32(b, NfcAioOff::kIoDataLength);
   uint64_t detail = 0;
   bool compressed = NfcAioGet32(b, NfcAioOff::kIoCompression) != 0 ||
                     (NfcAioGet32(b, NfcAioOff::kIoFlags) & NFC_AIO_IO_PRECOMPRESSED) != 0;
   /* Compressed data is refused (it was drained on receipt); so are an unknown file and a
    * plain chunk whose data length is not its length. */
   uint32_t result = compressed ? NFC_NOT_SUPPORTED : NFC_INVALID_ARGUMENT;
   // A refused chunk skips the transfer but is still counted below; without that the write would
   // not reach its total and would get no answer.
   if (!compressed && Handle(request->file) != nullptr && length == chunkLength) {
      result = Transfer(conn, Handle(request->file), false,
                        request->buffers[0]->data + NFC_AIO_MSG_BUFFER_SIZE, length,
                        offset + chunkOffset, &detail);
   }
   PendingWrite state;
   {
      std::lock_guard<std::mutex> hold(conn->writesLock);
      // The first chunk to get here creates the entry and the others find it by opId. Chunks of
      // one write may run on different workers, hence writesLock.
      PendingWrite &pending = conn->writes[opId];
      /* A pre-compressed write comes in one message whatever its length. */
      bool whole = (NfcAioGet32(b, NfcAioOff::kIoFlags) & NFC_AIO_IO_PRECOMPRESSED) != 0;
      // Failed chunks count as well. For a total of 100000 in chunks of 65536 and 34464, the first
      // leaves written at 65536 and returns without an answer; the second brings it to 100000 and
      // answers.
      pending.written += whole ? total : chunkLength;
      // The first error recorded is the one reported; later ones do not replace it.
      if (result != NFC_SUCCESS && pending.error == NFC_SUCCESS) {
         pending.error = result;
         pending.detail = detail;
      }
      // A copy, because pending refers into the map and is gone after the erase.
      state = pending;
      if (state.written < total) {
         return;
      }
      conn->writes.erase(opId);
   }
   NfcAioPut32(NfcAioBody(reply), NfcAioOff::kIoLastAcked, opId);
   if (state.error != NFC_SUCCESS) {
      SendErrorAndReply(conn, opId, state.error, state.detail, reply);
   } else {
      SendFrame(conn, reply, nullptr, 0);
   }
}

// Sorts by flags: neither read nor sync means a write, and sync wins if both are set. Write tests
// for a missing file itself, so that its chunks are still counted; the sync and read paths rely on
// the test here.
void
Io(Connection *conn, NfcAioServerRequest *request, uint8_t *reply)
{
   const uint8_t *b = NfcAioBody(request->message);
   uint32_t opId = NfcAioParseHeader(request->message).opId;
   uint32_t flags = NfcAioGet32(b, NfcAioOff::kIoFlags);
   NfcFileHandle *handle = Handle(request->file);
   if ((flags & (NFC_AIO_IO_READ | NFC_AIO_IO_SYNC)) == 0) {
      Write(conn, request, reply); /* answered once per write, whatever its chunks meet */
   } else if (handle == nullptr) {
      SendErrorAndReply(conn, opId, NFC_INVALID_ARGUMENT, 0, reply);
   } else if ((flags & NFC_AIO_IO_SYNC) != 0) {
      uint64_t detail = 0;
      NfcErrorCode result;
      {
         std::lock_guard<std::mutex> backend(conn->backendLock);
         result = handle->ops->Sync(handle->backendHandle, &detail);
      }
      if (result != NFC_SUCCESS) {
         SendErrorAndReply(conn, opId, result, detail, reply);
      } else {
         SendFrame(conn, reply, nullptr, 0);
      }
   } else if (NfcAioGet32(b, NfcAioOff::kIoCompression) != 0 ||
              (flags & NFC_AIO_IO_PRECOMPRESSED) != 0) {
      SendErrorAndReply(conn, opId, NFC_NOT_SUPPORTED, 0, reply);
   } else {
      Read(conn, request, reply);
   }
}

/* The three values of the server's socket after the change. */
void
SocketOptions(Connection *conn, NfcAioServerRequest *request, uint8_t *reply)
{
   const uint8_t *b = NfcAioBody(request->message);
   uint8_t *r = NfcAioBody(reply);
   int fd = -1;
   uint32_t opId = NfcAioParseHeader(request->message).opId;
   if (NfcNet_GetSockFd(conn->session, &fd) != NFC_SUCCESS) {
      SendErrorAndReply(conn, opId, NFC_SOCKET_ERROR, 0, reply);
      return;
   }
   int recvSize = static_cast<int>(NfcAioGet32(b, NfcAioOff::kSockRcvBuf));
   int sendSize = static_cast<int>(NfcAioGet32(b, NfcAioOff::kSockSndBuf));
   int nagle = static_cast<int>(NfcAioGet32(b, NfcAioOff::kSockNagle));
   // A size of 0 or less leaves the socket's buffer as it is.
   if (recvSize > 0) {
      (void)Platform_Setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &recvSize, sizeof recvSize);
   }
   if (sendSize > 0) {
      (void)Platform_Setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sendSize, sizeof sendSize);
   }
   if (nagle == NFC_AIO_NAGLE_OFF || nagle == NFC_AIO_NAGLE_ON) {
      // TCP_NODELAY is the reverse of Nagle: NFC_AIO_NAGLE_OFF sets it to 1, NFC_AIO_NAGLE_ON to
      // 0. Any other request value changes nothing.
      int noDelay = nagle == NFC_AIO_NAGLE_OFF ? 1 : 0;
      (void)Platform_Setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &noDelay, sizeof noDelay);
   }
   // The values are read back, not echoed, because the kernel may adjust a size: Linux doubles it,
   // so a request for 65536 can come back as 131072.
   int value = 0;
   socklen_t length = sizeof value;
   (void)Platform_Getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &value, &length);
   NfcAioPut32(r, NfcAioOff::kSockRcvBuf, static_cast<uint32_t>(value));
   // getsockopt writes the size of its answer into length, so it is set anew before each call.
   length = sizeof value;
   (void)Platform_Getsockopt(fd, SOL_SOCKET, SO_SNDBUF, &value, &length);
   NfcAioPut32(r, NfcAioOff::kSockSndBuf, static_cast<uint32_t>(value));
   length = sizeof value;
   (void)Platform_Getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &value, &length);
   NfcAioPut32(r, NfcAioOff::kSockNagle, value != 0 ? NFC_AIO_NAGLE_OFF : NFC_AIO_NAGLE_ON);
   SendFrame(conn, reply, nullptr, 0);
}

/* DDB requests through the file's DDB slots. */
void
Ddb(Connection *conn, NfcAioServerRequest *request, uint8_t *reply)
{
   const uint8_t *b = NfcAioBody(request->message);
   uint8_t *r = NfcAioBody(reply);
   NfcAioHeader header = NfcAioParseHeader(request->message);
   NfcFileHandle *handle = Handle(request->file);
   if (handle == nullptr) {
      SendErrorAndReply(conn, header.opId, NFC_INVALID_ARGUMENT, 0, reply);
      return;
   }
   uint32_t keyLength = NfcAioGet32(b, NfcAioOff::kDdbKeyLen);
   // Built from a pointer and a length, since key and value lie side by side with no terminator
   // needed between them; c_str then supplies the one the slots read up to. An enumeration has no
   // key, so its length field is not used.
   std::string key(RequestStrings(request), header.type == NFC_AIO_MSG_DDB_ENUM ? 0 : keyLength);
   uint64_t detail = 0;
   NfcErrorCode result;
   std::string data;
   std::unique_lock<std::mutex> backend(conn->backendLock);
   if (header.type == NFC_AIO_MSG_DDB_SET) {
      // The value starts right after the key: with a key of 3 bytes, at byte 3.
      std::string value(RequestStrings(request) + keyLength, NfcAioGet32(b, NfcAioOff::kDdbValueLen));
      result = handle->ops->DBSet(handle->backendHandle, key.c_str(), value.c_str(), &detail);
   } else if (header.type == NFC_AIO_MSG_DDB_GET) {
      char *value = nullptr;
      result = handle->ops->DBGet(handle->backendHandle, key.c_str(), &value, &detail);
      if (result == NFC_SUCCESS && value != nullptr) {
         // Copied so that the slot's string can be freed here, before the reply is sent. That free
         // also covers the null left by a failed get.
         data = value;
         NfcAioPut32(r, NfcAioOff::kDdbValueLen, static_cast<uint32_t>(data.size()));
      }
      free(value);
   } else {
      char **keys = nullptr;
      result = handle->ops->DBEnum(handle->backendHandle, &keys);
      // Names are joined with a zero byte after each: "ab" and "cde" make a block of 3 + 4 = 7
      // bytes. Each name is freed once copied, then the array itself.
      for (char **k = keys; k != nullptr && *k != nullptr; k++) {
         data.append(*k);
         data.push_back('\0');
         free(*k);
      }
      free(keys);
      NfcAioPut32(r, NfcAioOff::kDdbEnumBlockLen, static_cast<uint32_t>(data.size()));
   }
   // Released before sending, so that a client slow to read does not hold up other back-end work
   // of the connection.
   backend.unlock();
   if (result != NFC_SUCCESS) {
      SendErrorAndReply(conn, header.opId, result, detail, reply);
   } else {
      SendFrame(conn, reply, data.data(), static_cast<uint32_t>(data.size()));
   }
}

// Asks the back-end which chunks are allocated and sends its bit vector: the counts in the reply
// body, the words as the data behind it.
void
Chunks(Connection *conn, NfcAioServerRequest *request, uint8_t *reply)
{
   const uint8_t *b = NfcAioBody(request->message);
   uint8_t *r = NfcAioBody(reply);
   uint32_t opId = NfcAioParseHeader(request->message).opId;
   NfcFileHandle *handle = Handle(request->file);
   if (handle == nullptr) {
      SendErrorAndReply(conn, opId, NFC_INVALID_ARGUMENT, 0, reply);
      return;
   }
   /* The links asked about: the first and the last (0 and 0: the whole chain). */
   uint32_t firstLink = NfcAioGet32(b, NfcAioOff::kChunkSelector);
   uint32_t lastLink = NfcAioGet32(b, NfcAioOff::kChunkZero);
   uint64_t count = NfcAioGet64(b, NfcAioOff::kChunkCount);
   /* The reply counts bits in 32 bits: a larger question gets an error, not a cut count. */
   if (count > UINT32_MAX) {
      SendErrorAndReply(conn, opId, NFC_INVALID_ARGUMENT, 0, reply);
      return;
   }
   // Passed by address: the reply carries the value the back-end leaves here, not the count asked
   // for.
   uint64_t numBits = count;
   BitVector *bits = nullptr;
   uint64_t detail = 0;
   std::unique_lock<std::mutex> backend(conn->backendLock);
   NfcErrorCode result = handle->ops->GetAllocatedSectorChunksInRange(
      handle->backendHandle, firstLink, lastLink, NfcAioGet64(b, NfcAioOff::kChunkSize),
      NfcAioGet64(b, NfcAioOff::kChunkStart), 0, 0, &numBits, &bits, &detail);
   backend.unlock();
   if (result != NFC_SUCCESS || bits == nullptr) {
      // Success without a vector is turned into NFC_FILE_ERROR, as there would be nothing to send.
      // On a failure bits may be null, which free accepts.
      free(bits);
      SendErrorAndReply(conn, opId, result != NFC_SUCCESS ? result : NFC_FILE_ERROR, detail,
                        reply);
      return;
   }
   NfcAioPut32(r, NfcAioOff::kChunkReplyCount, static_cast<uint32_t>(numBits));
   NfcAioPut32(r, NfcAioOff::kChunkReplyWords, bits->numWords);
   // The words go out as they lie in memory, four bytes each: 3 words make 12 bytes. They are
   // copied before bits is freed.
   std::string words(reinterpret_cast<const char *>(bits->words), bits->numWords * 4u);
   free(bits);
   SendFrame(conn, reply, words.data(), static_cast<uint32_t>(words.size()));
}

} // namespace

// Without a second buffer this gives an empty string, not null, so that callers can build
// zero-length strings from it.
const char *
RequestStrings(NfcAioServerRequest *request)
{
   return request->buffers[1] != nullptr ? reinterpret_cast<char *>(request->buffers[1]->data)
                                         : "";
}

// An empty result means the name is refused; OpenFile answers that with NFC_INVALID_ARGUMENT.
std::string
LocalPath(const Connection *conn, const char *name)
{
   std::string relative = name;
   // The test for ".." looks at the whole text, not at path components, so a name such as
   // "disk..1" is refused too. With a root of "/srv", "a/b" becomes "/srv/a/b".
   if (relative.empty() || relative.front() == '/' || relative.find("..") != std::string::npos) {
      return "";
   }
   return conn->options->root + "/" + relative;
}

void
SendFrame(Connection *conn, const uint8_t *message, const void *data, uint32_t length)
{
   // One hold covers the message and its data, which would otherwise be split by a frame from
   // another worker. A failed send is not reported to the caller.
   std::lock_guard<std::mutex> hold(conn->sendLock);
   if (NfcAioSendMessage(conn->session, message) == NFC_SUCCESS && length > 0) {
      (void)NfcAioSendData(conn->session, data, length);
   }
}

// Writes the frame head directly in front of the data, so that both leave in one send. The caller
// must own at least head writable bytes before data; whatever was there is overwritten.
void
SendFrameInPlace(Connection *conn, const uint8_t *message, uint8_t *data, uint32_t length)
{
   NfcAioHeader header = NfcAioParseHeader(message);
   uint32_t body = header.bodySize < NFC_AIO_INLINE_BODY_SIZE ? header.bodySize
                                                              : NFC_AIO_INLINE_BODY_SIZE;
   uint32_t head = NFC_AIO_HEADER_SIZE + body;
   memcpy(data - head, message, head);
   std::lock_guard<std::mutex> hold(conn->sendLock);
   (void)NfcAioSendData(conn->session, data - head, head + length);
}

// Takes sendLock itself, and the mutex is not recursive, so callers must not hold it. The reply
// must already have its header set.
void
SendErrorAndReply(Connection *conn, uint32_t opId, uint32_t code, uint64_t detail,
                  const uint8_t *reply)
{
   uint8_t error[NFC_AIO_MSG_BUFFER_SIZE];
   // The body is 16 bytes: the code (4), the detail (8) and the text length (4). The text follows
   // as data, without its terminator.
   NfcAioInitHeader(error, NFC_AIO_MSG_ERROR, opId, 16);
   uint8_t *e = NfcAioBody(error);
   const char *text = Nfc_ErrCodeText(static_cast<NfcErrorCode>(code));
   uint32_t textLength = static_cast<uint32_t>(strlen(text));
   NfcAioPut32(e, NfcAioOff::kErrCode, code);
   NfcAioPut64(e, NfcAioOff::kErrDetail, detail);
   NfcAioPut32(e, NfcAioOff::kErrTextLen, textLength);
   std::lock_guard<std::mutex> hold(conn->sendLock);
   // Each part is sent only if the one before it went out, so a broken connection ends the
   // sequence early.
   if (NfcAioSendMessage(conn->session, error) == NFC_SUCCESS &&
       NfcAioSendData(conn->session, text, textLength) == NFC_SUCCESS) {
      (void)NfcAioSendMessage(conn->session, reply);
   }
}

// Prepares a reply with the type and opId of the request and passes it to the handler of that
// type, which fills in the body and sends it. The request stays owned by the caller; FinishRequest
// frees it.
void
RunRequest(Connection *conn, NfcAioServerRequest *request)
{
   NfcAioHeader header = NfcAioParseHeader(request->message);
   uint8_t reply[NFC_AIO_MSG_BUFFER_SIZE];
   // Capped at the inline size, since the reply buffer holds no more body than that.
   uint32_t bodySize = header.bodySize < NFC_AIO_INLINE_BODY_SIZE ? header.bodySize
                                                                  : NFC_AIO_INLINE_BODY_SIZE;
   NfcAioInitHeader(reply, header.type, header.opId, bodySize);
   switch (header.type) {
   case NFC_AIO_MSG_OPEN_FILE:
      OpenFile(conn, request, reply);
      break;
   case NFC_AIO_MSG_CLOSE_FILE:
      CloseFile(conn, request, reply);
      break;
   case NFC_AIO_MSG_IO:
      Io(conn, request, reply);
      break;
   case NFC_AIO_MSG_SOCKET_OPTIONS:
      SocketOptions(conn, request, reply);
      break;
   case NFC_AIO_MSG_DDB_SET:
   case NFC_AIO_MSG_DDB_GET:
   case NFC_AIO_MSG_DDB_ENUM:
      Ddb(conn, request, reply);
      break;
   case NFC_AIO_MSG_GET_ALLOCATED_CHUNKS:
      Chunks(conn, request, reply);
      break;
   case NFC_AIO_MSG_RESOURCE_POOL:
      NfcAioPut32(NfcAioBody(reply), NfcAioOff::kPoolTag,
                  NfcAioGet32(NfcAioBody(request->message), NfcAioOff::kPoolTag));
      SendFrame(conn, reply, nullptr, 0);
      break;
   case NFC_AIO_MSG_INJECT_ERROR:
      break; /* never answered */
   default:
      // An unknown type is still answered under its own type and opId, so the client can match the
      // failure to its request.
      SendErrorAndReply(conn, header.opId, NFC_NOT_SUPPORTED, 0, reply);
      break;
   }
}

// Gives back what a request held: its memory, its count on the file, its IO buffer and its place
// among those in flight. To be called once per request, after RunRequest.
void
FinishRequest(Connection *conn, NfcAioServerRequest *request)
{
   NfcSession *session = conn->session;
   NfcAioIoBuffer *buffer = request->buffers[0];
   // Detached first, because the buffer goes back through NfcAioReturnIoBuffer below and must not
   // be released with the request.
   request->buffers[0] = nullptr;
   // Read before the request is freed. It is null when the request named no file or has just
   // closed it.
   NfcAioFile *file = request->file;
   NfcAioFreeServerRequest(session, request);
   NfcAioLock(session);
   if (file != nullptr) {
      file->opCount.fetch_sub(1);
   }
   NfcAioReturnIoBuffer(session, buffer);
   session->aioContext->serverInFlight--;
   // Signalled after the counts have changed and under the same lock, so a CloseFile waiting for
   // opCount sees the new value when it wakes.
   NfcAioServerSignal(session);
   NfcAioUnlock(session);
}

// Runs until NfcAioNextRequest returns null. The request is freed by FinishRequest and must not be
// touched after it.
void
WorkerLoop(Connection *conn)
{
   for (NfcAioServerRequest *request = NfcAioNextRequest(conn->session); request != nullptr;
        request = NfcAioNextRequest(conn->session)) {
      RunRequest(conn, request);
      FinishRequest(conn, request);
   }
}

} // namespace HostSim
