/*
 * Sector data over AIO framing: a write goes out in chunks of at most the IO buffer size, each
 * compressed when that shrinks it; a read is one request answered by one or more chunk replies
 * that are received (and decompressed) straight into the caller's buffer.
 *
 * A chunk reply is checked against the request before a byte of it is stored: it must lie in
 * the caller's buffer, compressed data must fit the decompression bound, plain data must be as
 * long as the chunk, and read data may only answer a read. Any breach latches
 * NFC_SESSION_ERROR.
 */
#include <cstring>

#include "nfclib/nfcAioInt.h"
#include "nfclib/nfcCompress.h"
#include "nfclib/nfcLog.h"
#include "nfclib/nfcSession.h"

namespace {

// Latches the error through NfcAioLogFatalSessionError and hands the same code back, so a failing
// check can latch and return in one statement. That call takes the session lock, so none of the
// callers here may hold it.
NfcErrorCode
Fatal(NfcSession *session, NfcErrorCode error)
{
   NfcAioLogFatalSessionError(session, error);
   return error;
}

// What one write message carries. The data pointer is borrowed: it refers either to the caller's
// buffer or to the session's compressBuffer, whose content lasts only until the next chunk is
// compressed. For a read it stays null while dataLength is still set.
struct Chunk {
   const uint8_t *data;
   uint32_t dataLength;
   uint32_t compression;
};

/* Compresses a plain write chunk when that shrinks it; else the chunk goes raw. */
NfcErrorCode
CompressChunk(NfcSession *session, const NfcAioOp *op, const uint8_t *input, uint32_t length,
              Chunk *chunk)
{
   static const char tag[] = "NfcAioSndIoMsg";
   // Raw is the starting state, so a compressor that fails or gains nothing needs no handling of
   // its own.
   chunk->data = input;
   chunk->dataLength = length;
   chunk->compression = NFC_COMPRESSION_NONE;
   bool overflow = false;
   uint32_t bound = NfcFssrvrCompressOutputMaxSize(op->compression, length, &overflow);
   if (overflow) {
      NfcLogError("%s: Compression buffer was too small\n", tag);
      return Fatal(session, NFC_COMPRESSION_ERROR);
   }
   uint8_t *out = NfcAioGetBuffer(session, &session->aioContext->compressBuffer, bound);
   if (out == nullptr) {
      NfcLogError("%s: Failed to get a compression buffer\n", tag);
      return Fatal(session, NFC_NO_MEMORY);
   }
   size_t packed = 0;
   // The test is strict: a 65536-byte chunk that packs to 40000 bytes goes out packed, one that
   // packs to 65536 goes raw. A failed compression is not an error; only the bound overflow and
   // the missing buffer above end the session.
   if (NfcFssrvrCompress(op->compression, input, length, out, bound, &packed) &&
       packed < length) {
      chunk->data = out;
      chunk->dataLength = static_cast<uint32_t>(packed);
      chunk->compression = op->compression;
   }
   return NFC_SUCCESS;
}

} // namespace

extern "C" NfcErrorCode
NfcAioSndIoMsg(NfcSession *session, NfcAioOp *op)
{
   static const char tag[] = "NfcAioSndIoMsg";
   NfcAioContext *ctx = session->aioContext;
   // At least 76 bytes, so the header and the inline body that NfcAioInitHeader zeroes fit even
   // when the IO buffer size is smaller.
   uint32_t bufferSize = ctx->ioBufferSize > NFC_AIO_MSG_BUFFER_SIZE ? ctx->ioBufferSize
                                                                      : NFC_AIO_MSG_BUFFER_SIZE;
   uint8_t *message = NfcAioGetBuffer(session, &ctx->messageBuffer, bufferSize);
   NfcErrorCode result = NFC_SUCCESS;
   if (message == nullptr) {
      NfcLogError("%s: Failed to get an IO buffer\n", tag);
      // No return here: the loop breaks on this result at once and control still reaches the
      // release callback at the end.
      result = Fatal(session, NFC_NO_MEMORY);
   }
   bool isRead = (op->ioFlags & NFC_AIO_IO_READ) != 0;
   bool isSync = (op->ioFlags & NFC_AIO_IO_SYNC) != 0;
   bool preCompressed = (op->ioFlags & NFC_AIO_IO_PRECOMPRESSED) != 0;
   bool oneMessage = isRead || isSync || preCompressed;
   // Counts bytes of the caller's buffer, whereas op->length is the size of the transfer; the two
   // differ for a precompressed write.
   uint32_t remaining = op->bufferLength;
   uint32_t chunkOffset = 0;
   // The body runs before the count is tested, so a write of zero bytes still sends one message.
   do {
      if (result != NFC_SUCCESS) {
         break;
      }
      NfcAioInitHeader(message, NFC_AIO_MSG_IO, op->opId, NFC_AIO_BODY_IO);
      uint8_t *body = NfcAioBody(message);
      NfcAioPut64(body, NfcAioOff::kIoHandle, op->serverHandle);
      NfcAioPut32(body, NfcAioOff::kIoFlags, op->ioFlags);
      NfcAioPut32(body, NfcAioOff::kIoCompression, op->compression);
      NfcAioPut64(body, NfcAioOff::kIoOffset, op->offset);
      // A sync carries no range: total, chunk and data length all go out as zero.
      NfcAioPut32(body, NfcAioOff::kIoTotalLength, isSync ? 0 : op->length);
      NfcAioPut32(body, NfcAioOff::kIoChunkOffset, chunkOffset);
      Chunk chunk{nullptr, 0, op->compression};
      uint32_t chunkLength;
      if (isSync) {
         chunkLength = 0;
      } else if (oneMessage) {
         // The chunk is the whole transfer, while the data length is that of the caller's buffer.
         // A precompressed write of 65536 bytes packed into 20000 announces chunk length 65536 and
         // data length 20000; a read announces its buffer size and sends no data.
         chunkLength = op->length;
         chunk.dataLength = remaining;
         chunk.data = isRead ? nullptr : op->buffer;
      } else {
         // With a 65536-byte IO buffer, 150000 bytes go out as 65536, 65536 and 18928 at offsets
         // 0, 65536 and 131072.
         chunkLength = remaining < ctx->ioBufferSize ? remaining : ctx->ioBufferSize;
         chunk.data = op->buffer + chunkOffset;
         chunk.dataLength = chunkLength;
         if (op->compression != NFC_COMPRESSION_NONE) {
            result = CompressChunk(session, op, op->buffer + chunkOffset, chunkLength, &chunk);
            if (result != NFC_SUCCESS) {
               break;
            }
            // Replaces the operation's compression written above, since this chunk may have stayed
            // raw and the receiver must not decompress it.
            NfcAioPut32(body, NfcAioOff::kIoCompression, chunk.compression);
         }
      }
      NfcAioPut32(body, NfcAioOff::kIoChunkLength, chunkLength);
      NfcAioPut32(body, NfcAioOff::kIoDataLength, chunk.dataLength);
      uint32_t trailing = isRead ? 0 : chunk.dataLength;
      // Small data is copied behind the body and leaves in one send. With a 65536-byte buffer that
      // holds up to 65475 bytes; a full chunk is sent separately, without the copy. A message
      // without data always takes this branch, as 60 is below the minimum of 76, so a read's null
      // data pointer is never passed on.
      if (NFC_AIO_HEADER_SIZE + NFC_AIO_BODY_IO + uint64_t{trailing} < bufferSize) {
         if (trailing > 0) {
            memcpy(message + NFC_AIO_HEADER_SIZE + NFC_AIO_BODY_IO, chunk.data, trailing);
         }
         result = NfcAioSendData(session, message, NFC_AIO_HEADER_SIZE + NFC_AIO_BODY_IO + trailing);
         if (result != NFC_SUCCESS) {
            NfcLogError("%s: Failed to send msg and data: %s\n", tag, Nfc_ErrCodeName(result));
         }
      } else {
         result = NfcAioSendMessage(session, message);
         if (result != NFC_SUCCESS) {
            NfcLogError("%s: Failed to send an IO message: %s\n", tag, Nfc_ErrCodeName(result));
         } else {
            result = NfcAioSendData(session, chunk.data, trailing);
            if (result != NFC_SUCCESS) {
               NfcLogError("%s: Failed to send data: %s\n", tag, Nfc_ErrCodeName(result));
            }
         }
      }
      if (result != NFC_SUCCESS || oneMessage) {
         break;
      }
      remaining -= chunkLength;
      chunkOffset += chunkLength;
   } while (remaining > 0);

   // Reached on success and on every failure above, so the owner gets its buffer back either way.
   // The flag is set under the lock and only after the callback has returned: a waiter that sees
   // it knows the callback is done.
   if (op->releaseCb != nullptr) {
      op->releaseCb(result, op->releaseArg, nullptr);
      NfcAioLock(session);
      op->bufferReleased = 1;
      NfcAioBroadcast(session);
      NfcAioUnlock(session);
   }
   return result;
}

namespace {

/* Receives one chunk of read data into the caller's buffer; the checks come first. */
NfcErrorCode
RecvReadChunk(NfcSession *session, NfcAioOp *op, const uint8_t *body)
{
   static const char tag[] = "NfcAioRcvIoMsg";
   uint32_t compression = NfcAioGet32(body, NfcAioOff::kIoCompression);
   uint32_t chunkOffset = NfcAioGet32(body, NfcAioOff::kIoChunkOffset);
   uint32_t chunkLength = NfcAioGet32(body, NfcAioOff::kIoChunkLength);
   uint32_t dataLength = NfcAioGet32(body, NfcAioOff::kIoDataLength);
   bool preCompressed = (op->ioFlags & NFC_AIO_IO_PRECOMPRESSED) != 0;

   // The sum is taken in 64 bits because offset 0xFFFFF000 plus length 0x2000 would wrap to 0x1000
   // in 32. The second test keeps the later subtraction from op->remaining from going below zero.
   if (uint64_t{chunkOffset} + chunkLength > op->length || chunkLength > op->remaining) {
      NfcLogError("%s: The chunk (offset %u, length %u) lies outside the request (%u bytes)\n",
                  tag, chunkOffset, chunkLength, op->length);
      return Fatal(session, NFC_SESSION_ERROR);
   }
   if (preCompressed) {
      /* Stored as received, after what earlier chunks stored. */
      uint32_t stored = op->stored;
      // Placement follows arrival order, not chunkOffset: chunks of 20000 and 15000 bytes land at
      // 0 and 20000, leaving op->stored at 35000.
      if (uint64_t{stored} + dataLength > op->bufferLength) {
         NfcLogError("%s: The chunk data (%u bytes) does not fit the caller's buffer\n", tag,
                     dataLength);
         return Fatal(session, NFC_SESSION_ERROR);
      }
      NfcErrorCode result = NfcAioRecvData(session, op->buffer + stored, dataLength);
      if (result != NFC_SUCCESS) {
         NfcLogError("%s: Recv failed to get file url: %s\n", tag, Nfc_ErrCodeName(result));
         return result;
      }
      op->stored = stored + dataLength;
      // The caller's result is the running total of packed bytes, updated after each chunk, so
      // op->out must point to a uint32_t here.
      if (op->out != nullptr) {
         *static_cast<uint32_t *>(op->out) = op->stored;
      }
      // Progress is counted in uncompressed bytes, although dataLength bytes were stored.
      op->remaining -= chunkLength;
      return NFC_SUCCESS;
   }
   // The earlier check held the chunk to op->length; the buffer has its own length and needs its
   // own check before target is formed.
   if (uint64_t{chunkOffset} + chunkLength > op->bufferLength) {
      NfcLogError("%s: The chunk (offset %u, length %u) lies outside the caller's buffer\n", tag,
                  chunkOffset, chunkLength);
      return Fatal(session, NFC_SESSION_ERROR);
   }
   uint8_t *target = op->buffer + chunkOffset;
   if (compression == NFC_COMPRESSION_NONE) {
      if (dataLength != chunkLength) {
         NfcLogError("%s: Uncompressed chunk data of %u bytes for a chunk of %u\n", tag,
                     dataLength, chunkLength);
         return Fatal(session, NFC_SESSION_ERROR);
      }
      NfcErrorCode result = NfcAioRecvData(session, target, dataLength);
      if (result != NFC_SUCCESS) {
         NfcLogError("%s: Recv failed to get file url: %s\n", tag, Nfc_ErrCodeName(result));
         return result;
      }
      op->remaining -= chunkLength;
      return NFC_SUCCESS;
   }
   bool overflow = false;
   uint32_t bound = NfcFssrvrCompressOutputMaxSize(compression, chunkLength, &overflow);
   if (overflow) {
      NfcLogError("%s: Compression buffer was too small\n", tag);
      return Fatal(session, NFC_COMPRESSION_ERROR);
   }
   // The scratch buffer is requested with just bound bytes, so a longer announcement would overrun
   // it.
   if (dataLength > bound) {
      NfcLogError("%s: Compressed chunk data of %u bytes beyond its bound %u\n", tag, dataLength,
                  bound);
      return Fatal(session, NFC_SESSION_ERROR);
   }
   uint8_t *packed = NfcAioGetBuffer(session, &session->aioContext->decompressBuffer, bound);
   if (packed == nullptr) {
      NfcLogError("%s: Failed to get an IO buffer\n", tag);
      return Fatal(session, NFC_NO_MEMORY);
   }
   NfcErrorCode result = NfcAioRecvData(session, packed, dataLength);
   if (result != NFC_SUCCESS) {
      NfcLogError("%s: Recv failed to get file url: %s\n", tag, Nfc_ErrCodeName(result));
      return result;
   }
   size_t produced = 0;
   // Output is capped at chunkLength, the range already checked against the buffer. A shorter
   // result is refused too, as it would leave a gap in the caller's data.
   if (!NfcFssrvrDecompress(compression, packed, dataLength, target, chunkLength, &produced) ||
       produced != chunkLength) {
      NfcLogError("%s: Decompressed data size was incorrect\n", tag);
      return Fatal(session, NFC_COMPRESSION_ERROR);
   }
   op->remaining -= chunkLength;
   return NFC_SUCCESS;
}

} // namespace

// Handles the header and body of one IO reply; chunk data is still on the connection and is
// received by RecvReadChunk. The reply's own flags choose the path, and the operation's flags are
// then checked against them.
extern "C" NfcErrorCode
NfcAioRcvIoMsg(NfcSession *session, NfcAioOp *op, const uint8_t *message)
{
   static const char tag[] = "NfcAioRcvIoMsg";
   const uint8_t *body = NfcAioBody(message);
   uint32_t flags = NfcAioGet32(body, NfcAioOff::kIoFlags);
   bool isRead = (op->ioFlags & NFC_AIO_IO_READ) != 0;
   if ((flags & NFC_AIO_IO_READ) == 0) {
      if (NfcAioGet32(body, NfcAioOff::kIoDataLength) != 0) {
         NfcLogError("%s: An acknowledgement announces %u bytes of data\n", tag,
                     NfcAioGet32(body, NfcAioOff::kIoDataLength));
         return Fatal(session, NFC_SESSION_ERROR);
      }
      // Clears the whole count instead of subtracting a chunk length, as an acknowledgement brings
      // no data to count.
      op->remaining = 0;
      return NFC_SUCCESS;
   }
   // A write's buffer is the source of its data, so storing a reply there would overwrite what the
   // caller is sending.
   if (!isRead) {
      NfcLogError("%s: Read data for operation %u, which is not a read\n", tag, op->opId);
      return Fatal(session, NFC_SESSION_ERROR);
   }
   return RecvReadChunk(session, op, body);
}
