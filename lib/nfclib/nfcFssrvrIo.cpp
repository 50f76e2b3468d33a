/*
 * File-server data transfer with optional compression (NFC_FSSRVR_IO_EX).
 */
#include <cstdlib>

#include "nfclib/nfcCompress.h"
#include "nfclib/nfcFssrvr.h"
#include "nfclib/nfcLog.h"
#include "nfclib/nfcMem.h"
#include "nfclib/nfcMsgIo.h"
#include "nfclib/nfcNet.h"
#include "nfclib/nfcSession.h"

namespace {

// Carries out one read or write against the session's open file, compressing or decompressing on
// the way when asked. NfcFssrvr_IOEx first fills the request fields and obtains any extra buffer,
// so a failed allocation or compression returns before a byte has been sent. It then sends the
// request message, for a write the data right behind it, and waits for the reply. A read continues
// in ReceiveRead, which takes a header and then the data from the same connection. The steps share
// one byte stream, so their order is part of the protocol.
const char kTag[] = "NfcFssrvr_IOEx";

// Label for the log line only. Just two types are told apart: NFC_FILE_TYPE_DELTA_DISK, for
// example, prints as "unknown".
const char *
FileTypeName(uint32_t fileType)
{
   return fileType == NFC_FILE_TYPE_DISK ? "disk" : fileType == NFC_FILE_TYPE_RAW ? "file"
                                                                                  : "unknown";
}

// The format must hold exactly three %s, filled in this order: tag, error text, error name.
void
LogFailure(const char *format, NfcErrorCode result)
{
   NfcLogError(format, kTag, Nfc_ErrCodeText(result), Nfc_ErrCodeName(result));
}

/* The extra buffer of one transfer, returned to the quota on every path. */
struct IoBuffer {
   NfcSession *session;
   void *data = nullptr;
   // Kept because NfcFreeMem has to give back the same count that was reserved.
   uint32_t size = 0;

   explicit IoBuffer(NfcSession *s) : session(s) {}
   ~IoBuffer()
   {
      if (data != nullptr) {
         NfcLogVerbose("%s: Free io buffer length = %I64d\n", kTag, static_cast<int64_t>(size));
         NfcFreeMem(session, data, size);
      }
   }
   // Call at most once per object: a second call would overwrite the first pointer and leave its
   // quota taken. After a failure data stays null, so the destructor releases nothing even though
   // size is set.
   bool Allocate(uint32_t bytes)
   {
      data = NfcFssrvrAllocateIoBuf(session, bytes);
      size = bytes;
      return data != nullptr;
   }
   // A copy would free the same buffer and return its quota twice.
   IoBuffer(const IoBuffer &) = delete;
   IoBuffer &operator=(const IoBuffer &) = delete;
};

// Runs after the reply to a read has been accepted. It takes the fixed-size header, has it checked
// against what was asked, then receives dataLength bytes. The caller's buffer holds the result
// only on NFC_SUCCESS.
NfcErrorCode
ReceiveRead(NfcSession *session, uint32_t askedType, bool callerCompressed, uint32_t length,
            void *buffer, IoBuffer &ioBuffer, void *inOut)
{
   uint8_t rawHeader[NFC_IO_READ_HEADER_SIZE];
   NfcErrorCode result = NfcNet_Recv(session, rawHeader, sizeof rawHeader);
   if (result != NFC_SUCCESS) {
      LogFailure("%s: Failed to receive read header: %s (%s)", result);
      return result;
   }
   NfcIoReadHeader header{};
   NfcIoReadHeader_Parse(rawHeader, &header);
   // The check comes before the header's type and length are used to pick the target and the
   // number of bytes to receive.
   result = NfcFssrvrCheckReadHeader(&header, askedType, callerCompressed, length);
   if (result != NFC_SUCCESS) {
      return result;
   }
   /* Plain data, or data wanted as received, goes straight to the caller. */
   bool decompress = !callerCompressed && header.compressionType != NFC_COMPRESSION_NONE;
   // The compression type in the header decides, not the one requested: a server that answers a
   // compressed request with NFC_COMPRESSION_NONE has its data received directly into buffer, and
   // ioBuffer stays unused.
   void *target = decompress ? ioBuffer.data : buffer;
   result = NfcNet_Recv(session, target, header.dataLength);
   if (result != NFC_SUCCESS) {
      LogFailure("%s: Failed to receive read data: %s (%s)", result);
      return result;
   }
   if (decompress) {
      if (!NfcFssrvrDecompressRead(header.compressionType, ioBuffer.data, header.dataLength,
                                   buffer, length)) {
         NfcLogError("%s: Failed to uncompress read buffer.\n", kTag);
         return NFC_COMPRESSION_ERROR;
      }
   } else if (inOut != nullptr) {
      // Also reached for plain data, where the type reported is NFC_COMPRESSION_NONE. After a
      // decompression inOut is left untouched.
      NfcIoReadInfo *info = static_cast<NfcIoReadInfo *>(inOut);
      info->compressionType = header.compressionType;
      info->dataLength = header.dataLength;
   }
   return NFC_SUCCESS;
}

} // namespace

extern "C" NfcErrorCode
NfcFssrvr_IOEx(NfcSession *session, uint32_t operation, uint16_t flags,
               uint32_t compressionType, uint64_t offset, uint32_t length, void *buffer,
               void *inOut, uint32_t *subError)
{
   if (subError != nullptr) {
      *subError = 0;
   }
   bool isWrite = operation == NFC_IO_WRITE;
   bool callerCompressed = (flags & NFC_IO_FLAG_CALLER_COMPRESSED) != 0;
   NfcLogVerbose("%s: %s with compression %u at offset %I64d,  for length %u with flags 0x%x "
                 "filetype %s\n",
                 kTag, isWrite ? "Writing" : "Reading", compressionType,
                 static_cast<int64_t>(offset), length, static_cast<unsigned>(flags),
                 FileTypeName(session->openFileType));

   NfcMsgIoEx fields{};
   fields.isWrite = isWrite;
   fields.flags = flags;
   fields.compressionType = compressionType;
   fields.offset = offset;
   // Lives until the function returns, because sendData may point into it and ReceiveRead may
   // receive into it.
   IoBuffer ioBuffer(session);
   const void *sendData = buffer;

   if (isWrite) {
      // Starting point for an uncompressed write: both lengths are equal. The branches below
      // change only what differs.
      fields.wireLength = length;
      fields.uncompressedLength = length;
      if (callerCompressed && inOut != nullptr) {
         // Here length counts the compressed bytes in buffer, so the original size has to come
         // from the caller. With a null inOut both lengths stay equal.
         fields.uncompressedLength = *static_cast<const uint32_t *>(inOut);
      } else if (compressionType != NFC_COMPRESSION_NONE && !callerCompressed) {
         bool overflow = false;
         // The buffer is sized for the codec's worst case, which can exceed length, as data that
         // does not compress may grow.
         uint32_t bound = NfcFssrvrCompressOutputMaxSize(compressionType, length, &overflow);
         if (overflow) {
            return NFC_INVALID_ARGUMENT;
         }
         if (!ioBuffer.Allocate(bound)) {
            NfcLogError("%s: Failed to allocate compression buffer of size %I64u\n", kTag,
                        static_cast<uint64_t>(bound));
            return NFC_NO_MEMORY;
         }
         NfcLogVerbose("%s: Allocated compression buffer length = %I64d\n", kTag,
                       static_cast<int64_t>(bound));
         size_t compressed = 0;
         if (!NfcFssrvrCompress(compressionType, buffer, length, ioBuffer.data, bound,
                                &compressed)) {
            NfcLogError("%s: Failed to compress write buffer.\n", kTag);
            return NFC_COMPRESSION_ERROR;
         }
         // With length 65536 and 20000 compressed bytes, wireLength becomes 20000 and
         // uncompressedLength stays 65536. With 65536 or more compressed bytes, sendData still
         // points to buffer and wireLength is still 65536.
         if (compressed < length) {
            sendData = ioBuffer.data;
            fields.wireLength = static_cast<uint32_t>(compressed);
         } else {
            /* Compression gained nothing: the data goes as it is. */
            fields.compressionType = NFC_COMPRESSION_NONE;
         }
      }
   } else {
      fields.wireLength = length;
      if (compressionType != NFC_COMPRESSION_NONE && !callerCompressed) {
         // Receives the compressed bytes, which are then expanded into the caller's buffer. It is
         // obtained before the request goes out, so running out of quota does not leave a reply
         // pending.
         if (!ioBuffer.Allocate(length)) {
            NfcLogError("%s: Failed to alloc buffer for decompression ofsize %I64u\n", kTag,
                        static_cast<uint64_t>(length));
            return NFC_NO_MEMORY;
         }
         NfcLogVerbose("%s: Allocated decompression buffer length = %I64d\n", kTag,
                       static_cast<int64_t>(length));
      }
   }

   NfcMsg msg;
   NfcMsg_BuildIoEx(&msg, &fields);
   NfcErrorCode result = NfcSendMessage(session, &msg);
   if (result != NFC_SUCCESS) {
      LogFailure("%s: Failed to send io message: %s (%s)", result);
      return result;
   }
   if (isWrite) {
      // Must send exactly the wireLength announced in the message, from whichever buffer was
      // chosen above.
      result = NfcNet_Send(session, sendData, fields.wireLength);
      if (result != NFC_SUCCESS) {
         LogFailure("%s: Failed to send write data: %s (%s)", result);
         return result;
      }
   }
   NfcMsg reply;
   result = NfcRecvReply(session, kTag, "io reply", NFC_FSSRVR_IO_EX, &reply, subError);
   // A write is finished with its reply, while a read still has its header and data to come.
   if (result != NFC_SUCCESS || isWrite) {
      return result;
   }
   return ReceiveRead(session, compressionType, callerCompressed, length, buffer, ioBuffer,
                      inOut);
}
