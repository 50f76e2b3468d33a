/*
 * AIO framing: headers, sending messages, data and strings, receiving messages with the
 * drain of an oversized body, the read-ahead buffer, received strings.
 *
 * Every send or receive failure here latches the error as the session's fatal error. The
 * receive side reads without a time-out and never pings: a classic message inside the AIO
 * stream would break its framing.
 */
#include <cstring>

#include "nfclib/nfcAioInt.h"
#include "nfclib/nfcLog.h"
#include "nfclib/nfcNet.h"
#include "nfclib/nfcNetSession.h"
#include "nfclib/nfcSession.h"
#include "string/str.h"

namespace {

// Without a context there is neither flag word nor buffer, so such a session reads straight from
// the connection, just as one that sets the no-read-ahead flag does.
bool
UsesReadAhead(NfcSession *session)
{
   NfcAioContext *ctx = session->aioContext;
   return ctx != nullptr && (ctx->flags & NFC_AIO_SESSION_NO_READ_AHEAD) == 0;
}

NfcErrorCode
Recv(NfcSession *session, void *destination, uint32_t length)
{
   return NfcNet_RecvTimed(session, destination, length, 0);
}

// Hands the same error back so callers can latch and return in one statement. With no context
// there is nowhere to latch it, and the caller gets only the code.
NfcErrorCode
Latched(NfcSession *session, NfcErrorCode error)
{
   if (session->aioContext != nullptr) {
      NfcAioLogFatalSessionError(session, error);
   }
   return error;
}

/* The read-ahead path: what is buffered first, then one transport read when more is pending. */
NfcErrorCode
RecvThroughReadAhead(NfcSession *session, uint8_t *out, uint32_t length)
{
   NfcAioContext *ctx = session->aioContext;
   // The same size is requested on each call, so once allocated the buffer stays put and the bytes
   // left in it by an earlier call remain valid.
   if (NfcAioGetBuffer(session, &ctx->readAhead, NFC_AIO_READ_AHEAD_SIZE) == nullptr) {
      NfcLogError("%s: Cannot allocate AIO buffer, malloc failed", "NfcAioRecvData");
      return NFC_NO_MEMORY;
   }
   // Example: for length 100 with 40 bytes buffered, take is 40 and wanted becomes 60. For length
   // 10, take is 10, 30 bytes stay buffered and the connection is not touched.
   uint32_t take = length < ctx->readAvailable ? length : ctx->readAvailable;
   if (take > 0) {
      memcpy(out, ctx->readAhead.data + ctx->readOffset, take);
      ctx->readOffset += take;
      ctx->readAvailable -= take;
   }
   if (ctx->readAvailable == 0) {
      ctx->readOffset = 0;
   }
   uint32_t wanted = length - take;
   if (wanted == 0) {
      return NFC_SUCCESS;
   }
   // A failed query counts as nothing pending. The code then falls back to the exact read at the
   // end, which reports a real connection error itself.
   uint32_t pending = 0;
   if (NfcNet_GetPending(session, &pending) != NFC_SUCCESS) {
      pending = 0;
   }
   // Anything still wanted here means the buffer was emptied above, so it may be overwritten. The
   // size test guarantees fill >= wanted, so fill - wanted cannot wrap. Filling at most what is
   // pending avoids blocking for bytes the peer may not send. With wanted 48 and fill 200, the
   // caller gets 48 and 152 stay from offset 48. When pending merely equals wanted nothing would
   // be left over, so the direct read saves a copy.
   if (pending > wanted && wanted <= NFC_AIO_READ_AHEAD_SIZE) {
      uint32_t fill = pending < NFC_AIO_READ_AHEAD_SIZE ? pending : NFC_AIO_READ_AHEAD_SIZE;
      NfcErrorCode result = Recv(session, ctx->readAhead.data, fill);
      // readAvailable is still 0 at this point, so a partly filled buffer is not handed out later.
      if (result != NFC_SUCCESS) {
         return result;
      }
      memcpy(out + take, ctx->readAhead.data, wanted);
      ctx->readOffset = wanted;
      ctx->readAvailable = fill - wanted;
      return NFC_SUCCESS;
   }
   return Recv(session, out + take, wanted);
}

} // namespace

// Clears the whole message buffer, not just the header, so body fields left unset go out as zeros.
// Call it before writing the body, since it wipes whatever is there; message must hold
// NFC_AIO_MSG_BUFFER_SIZE bytes.
extern "C" void
NfcAioInitHeader(uint8_t *message, uint32_t type, uint32_t opId, uint32_t bodySize)
{
   memset(message, 0, NFC_AIO_MSG_BUFFER_SIZE);
   NfcAioPut32(message, NfcAioOff::kMagic, NFC_AIO_MAGIC);
   NfcAioPut32(message, NfcAioOff::kType, type);
   NfcAioPut32(message, NfcAioOff::kBodySize, bodySize);
   NfcAioPut32(message, NfcAioOff::kOpId, opId);
}

extern "C" const char *
NfcAio_MsgTypeName(uint32_t type)
{
   // The index is the type value, so the null slots at 0, 20 and 21 keep later names aligned: 22
   // yields the resource pool name, while 20 and 23 yield the unknown one.
   static const char *const names[] = {
      nullptr,
      "NFC_AIO_MSG_ERROR",
      "NFC_AIO_MSG_OPEN_SESSION",
      "NFC_AIO_MSG_CLOSE_SESSION",
      "NFC_AIO_MSG_OPEN_FILE",
      "NFC_AIO_MSG_CLOSE_FILE",
      "NFC_AIO_MSG_CREATE",
      "NFC_AIO_MSG_IO",
      "NFC_AIO_MSG_EXTENT_CHECKSUM",
      "NFC_AIO_MSG_SOCKET_OPTIONS",
      "NFC_AIO_MSG_DDB_SET",
      "NFC_AIO_MSG_DDB_GET",
      "NFC_AIO_MSG_GET_FILE_INFO",
      "NFC_AIO_MSG_GET_ALLOCATED_CHUNKS",
      "NFC_AIO_MSG_DDB_ENUM",
      "NFC_AIO_MSG_PROGRESS",
      "NFC_AIO_MSG_SNAPSHOT",
      "NFC_AIO_MSG_INJECT_ERROR",
      "NFC_AIO_MSG_CONTROL_VESK",
      "NFC_AIO_MSG_ABORT_SESSION",
      nullptr,
      nullptr,
      "NFC_AIO_MSG_RESOURCE_POOL",
   };
   if (type < sizeof names / sizeof names[0] && names[type] != nullptr) {
      return names[type];
   }
   return "NFC_AIO_MSG_UNKNOWN";
}

// Header and inline body leave in a single send. A bodySize above NFC_AIO_INLINE_BODY_SIZE is
// still announced in full but only the inline part goes out here; the remainder is left to the
// caller, as a receiver using NfcAioGetMessage consumes bodySize bytes in all.
extern "C" NfcErrorCode
NfcAioSendMessage(NfcSession *session, const uint8_t *message)
{
   static const char tag[] = "NfcAioSendMessage";
   NfcAioHeader header = NfcAioParseHeader(message);
   NfcLogVerbose("%s: %s sending msg, opId = %d, type = %d, size = %d\n", tag,
                 NfcAioRole(session), header.opId, header.type, header.bodySize);
   uint32_t body = header.bodySize < NFC_AIO_INLINE_BODY_SIZE ? header.bodySize
                                                              : NFC_AIO_INLINE_BODY_SIZE;
   NfcErrorCode result = NfcNet_Send(session, message, NFC_AIO_HEADER_SIZE + body);
   if (result != NFC_SUCCESS) {
      NfcLogError("%s: %s send failed: %s\n", tag, NfcAioRole(session),
                  Nfc_ErrCodeName(result));
      return Latched(session, result);
   }
   return NFC_SUCCESS;
}

// Writes raw bytes with no framing of their own, so the receiver must already know the length from
// an earlier message.
extern "C" NfcErrorCode
NfcAioSendData(NfcSession *session, const void *bytes, uint32_t length)
{
   static const char tag[] = "NfcAioSendData";
   NfcLogVerbose("%s: %s sending data, size = %d\n", tag, NfcAioRole(session), length);
   NfcErrorCode result = NfcNet_Send(session, bytes, length);
   if (result != NFC_SUCCESS) {
      NfcLogError("%s: Failed to send data: %s\n", tag, Nfc_ErrCodeName(result));
      return Latched(session, result);
   }
   return NFC_SUCCESS;
}

// No terminator is sent; NfcAioRecvString adds one. The early return lets a null text with length
// 0 pass, which is what NfcAioStringLength gives for null. A failure has already been latched by
// NfcAioSendData.
extern "C" NfcErrorCode
NfcAioSendString(NfcSession *session, uint32_t length, const char *text)
{
   if (length == 0) {
      return NFC_SUCCESS;
   }
   NfcErrorCode result = NfcAioSendData(session, text, length);
   if (result != NFC_SUCCESS) {
      NfcLogError("%s: Failed to send the string: %s\n", "NfcAioSendString",
                  Nfc_ErrCodeName(result));
   }
   return result;
}

extern "C" uint32_t
NfcAioStringLength(const char *text, uint32_t bound)
{
   return text == nullptr ? 0 : static_cast<uint32_t>(Str_BoundedLength(text, bound));
}

// A zero length touches neither connection nor destination, which lets NfcAioGetMessage call this
// for empty bodies. On failure the destination may be partly written.
extern "C" NfcErrorCode
NfcAioRecvData(NfcSession *session, void *destination, uint32_t length)
{
   if (length == 0) {
      return NFC_SUCCESS;
   }
   uint8_t *out = static_cast<uint8_t *>(destination);
   NfcErrorCode result = UsesReadAhead(session) ? RecvThroughReadAhead(session, out, length)
                                                : Recv(session, out, length);
   if (result != NFC_SUCCESS) {
      NfcLogError("%s: Failed to receive data: %s\n", "NfcAioRecvData",
                  Nfc_ErrCodeName(result));
      return Latched(session, result);
   }
   return NFC_SUCCESS;
}

// Goes through NfcAioRecvData so that buffered read-ahead bytes are dropped first, in stream
// order. Failures are latched there.
extern "C" NfcErrorCode
NfcAioRecvDiscard(NfcSession *session, uint64_t length)
{
   uint8_t scratch[NFC_AIO_DRAIN_PIECE];
   while (length > 0) {
      uint32_t piece = length < sizeof scratch ? static_cast<uint32_t>(length) : sizeof scratch;
      NfcErrorCode result = NfcAioRecvData(session, scratch, piece);
      if (result != NFC_SUCCESS) {
         return result;
      }
      length -= piece;
   }
   return NFC_SUCCESS;
}

extern "C" NfcErrorCode
NfcAioGetMessage(NfcSession *session, uint8_t *message)
{
   static const char tag[] = "NfcAioGetMessage";
   const char *role = NfcAioRole(session);
   // A body shorter than the inline area leaves zeros behind it, not remnants of the previous
   // message.
   memset(message, 0, NFC_AIO_MSG_BUFFER_SIZE);
   NfcErrorCode result = NfcAioRecvData(session, message, NFC_AIO_HEADER_SIZE);
   if (result != NFC_SUCCESS) {
      NfcLogError("%s: Recv msg failed: %s\n", tag, Nfc_ErrCodeName(result));
      return result;
   }
   NfcAioHeader header = NfcAioParseHeader(message);
   NfcLogVerbose("%s: %s received msg hdr: opId = %d, type = %d, size = %d\n", tag, role,
                 header.opId, header.type, header.bodySize);
   // Checked before bodySize is used: a wrong magic means the stream is out of step, and the size
   // would be meaningless.
   if (header.magic != NFC_AIO_MAGIC) {
      NfcLogError("%s: %s invalid msg hdr magic # %d, was expecting %d\n", tag, role,
                  static_cast<int>(header.magic), static_cast<int>(NFC_AIO_MAGIC));
      return Latched(session, NFC_SESSION_ERROR);
   }
   NfcLogVerbose("%s: %s retrieving msg body\n", tag, role);
   uint32_t inline_ = header.bodySize < NFC_AIO_INLINE_BODY_SIZE ? header.bodySize
                                                                 : NFC_AIO_INLINE_BODY_SIZE;
   result = NfcAioRecvData(session, NfcAioBody(message), inline_);
   if (result != NFC_SUCCESS) {
      NfcLogError("%s: %s recv data failed: %s\n", tag, role, Nfc_ErrCodeName(result));
      return result;
   }
   // inline_ is at most bodySize, so the difference cannot wrap; it is 0 for a body that fitted,
   // and the call then returns at once.
   result = NfcAioRecvDiscard(session, header.bodySize - inline_);
   if (result != NFC_SUCCESS) {
      NfcLogError("%s: %s drain data failed: %s\n", tag, role, Nfc_ErrCodeName(result));
   }
   return result;
}

// The limit is exclusive: 1024 accepts lengths 1 to 1023. A rejected length whose bytes drain
// successfully does not latch an error, so the session stays usable. On success the caller owns
// *text, a plain allocation to free with size 0.
extern "C" NfcErrorCode
NfcAioRecvString(NfcSession *session, uint32_t length, uint32_t limit, char **text)
{
   static const char tag[] = "NfcAioRecvString";
   *text = nullptr;
   if (length == 0 || length >= limit) {
      NfcLogError("%s: Invalid string length %d\n", tag, static_cast<int>(length));
      /* The announced bytes still follow: keep the stream in step. */
      NfcErrorCode drained = NfcAioRecvDiscard(session, length);
      return drained != NFC_SUCCESS ? drained : NFC_INVALID_ARGUMENT;
   }
   char *buffer = static_cast<char *>(NfcAioCalloc(session, uint64_t{length} + 1, 1, false));
   if (buffer == nullptr) {
      NfcLogError("%s : Could not allocate memory for the string\n", tag);
      // Unlike a rejected length, the announced bytes stay unread here, so the stream cannot be
      // continued and the error is latched.
      return Latched(session, NFC_NO_MEMORY);
   }
   NfcErrorCode result = NfcAioRecvData(session, buffer, length);
   if (result != NFC_SUCCESS) {
      NfcLogError("%s: Could not receive the string %s\n", tag, Nfc_ErrCodeName(result));
      void *p = buffer;
      NfcAioFree(session, &p, 0);
      return result;
   }
   buffer[length] = '\0';
   *text = buffer;
   return NFC_SUCCESS;
}

// Only bit 0 decides: 1 and 3 both give 16, while 2 is logged and gives 0, the value that signals
// an unsupported type.
extern "C" uint32_t
NfcAioSizeOfChecksum(uint32_t checksumType)
{
   if ((checksumType & 0x1u) != 0) {
      return 16;
   }
   NfcLogError("%s: Invalid Checksum Type: %d\n", "NfcAioSizeOfChecksum",
               static_cast<int>(checksumType));
   return 0;
}
