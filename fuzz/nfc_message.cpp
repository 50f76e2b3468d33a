/*
 * NFC messages from a hostile peer: the first 264 bytes are a received message, the rest is
 * the stream that follows it. Every parser runs over the message, and the receive paths
 * (NFC_ERROR decoding with its text, announced texts, a request/reply exchange) read the rest
 * through a transport that serves exactly those bytes.
 */
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "base/utilMem.h"
#include "nfclib/nfcCompress.h"
#include "nfclib/nfcMsg.h"
#include "nfclib/nfcMsgIo.h"
#include "nfclib/nfcSession.h"
#include "pendrix/mxuser.h"

namespace {

struct Stream {
   const uint8_t *data;
   size_t size;
   size_t pos;
};

NfcErrorCode
Write(NfcNetHandle *, const void *, size_t)
{
   return NFC_SUCCESS;
}

NfcErrorCode
Read(NfcNetHandle *handle, void *buffer, size_t length, uint32_t, size_t *received)
{
   Stream *s = reinterpret_cast<Stream *>(handle);
   size_t n = length < s->size - s->pos ? length : s->size - s->pos;
   memcpy(buffer, s->data + s->pos, n);
   s->pos += n;
   *received = n;
   return n == length ? NFC_SUCCESS : NFC_NETWORK_ERROR;
}

const char *
ErrorText(NfcNetHandle *)
{
   return "fuzz";
}

const NfcNetOps kOps = {
   .netWrite = Write,
   .netRead = Read,
   .netGetErrorText = ErrorText,
};

void
ParseAll(const NfcMsg *msg)
{
   NfcMsgError error;
   NfcMsgFssrvrOpen open;
   NfcMsgDiskGeo geo;
   NfcMsgIoEx io;
   NfcMsgAsmrMapRequest asmrRequest;
   NfcMsgAsmrMapReply asmrReply;
   char credential[NFC_CLIENTRANDOM_SIZE];
   uint32_t length;
   (void)Nfc_MsgTypeName(NfcMsg_GetType(msg));
   (void)NfcMsg_GetValue(msg);
   (void)NfcMsg_GetHandshakeSecret(msg);
   (void)NfcMsg_ParseError(msg, &error);
   (void)NfcMsg_ParseFssrvrOpen(msg, &open);
   (void)NfcMsg_ParseDiskGeo(msg, &geo);
   (void)NfcMsg_ParseIoEx(msg, &io);
   (void)NfcMsg_ParseAsmrMapRequest(msg, &asmrRequest);
   (void)NfcMsg_ParseAsmrMapReply(msg, &asmrReply);
   (void)NfcMsg_ProbeReplyUnderstandsVersion(msg);
   if (NfcMsg_ParseClientRandom(msg, credential) &&
       memchr(credential, 0, sizeof credential) == nullptr) {
      abort();
   }
   for (uint32_t slot = 0; slot <= NFC_MAX_PAYLOADS; slot++) {
      (void)NfcMsg_GetConnectionDataSlot(msg, slot);
   }
   if (NfcMsg_GetDDBReplyLength("fuzz", msg, &length) == NFC_SUCCESS &&
       length > NFC_DDB_MAX_DATA_SIZE) {
      abort();
   }
   NfcIoReadHeader header;
   NfcIoReadHeader_Parse(msg->bytes, &header);
   (void)NfcFssrvrCheckReadHeader(&header, msg->bytes[30] & 3, msg->bytes[31] & 1, 4096);
}

} // namespace

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   NfcMsg msg{};
   memcpy(msg.bytes, data, size < NFC_MSG_SIZE ? size : NFC_MSG_SIZE);
   ParseAll(&msg);

   NfcSession *session = nullptr;
   NfcAllocSession(&session);
   session->ops = &kOps;

   /* The message received as the reply to a request, followed by the rest of the input. */
   Stream replyStream{data, size, 0};
   session->net = reinterpret_cast<NfcNetHandle *>(&replyStream);
   NfcMsg request;
   NfcMsg_BuildValue(&request, NFC_FSSRVR_DDBGET, 4);
   NfcMsg reply;
   uint32_t subError = 0;
   (void)NfcMsgExchange(session, "fuzz", &request, "key", 4, NFC_FSSRVR_DDBGET, &reply,
                        &subError);

   /* The message as an NFC_ERROR, whatever its type says, its text in the rest. */
   size_t restAt = size < NFC_MSG_SIZE ? size : NFC_MSG_SIZE;
   Stream stream{data + restAt, size - restAt, 0};
   session->net = reinterpret_cast<NfcNetHandle *>(&stream);
   NfcMsgError fields{};
   memcpy(&fields, msg.bytes + 4, sizeof fields); /* the fields as the input's bytes give them */
   NfcMsg asError;
   NfcMsg_BuildError(&asError, &fields);
   (void)NfcFssrvrProcessErrorMsg(session, &asError, &subError);

   /* An announced text of a size the peer chose. */
   stream.pos = 0;
   char *text = nullptr;
   uint32_t announced = NfcMsg_GetValue(&msg) % (NFC_MAX_RECV_STRING_SIZE + 2);
   if (NfcRecvStringAlloc(session, announced, msg.bytes[8] & 1, &text, "text", "fuzz") ==
          NFC_SUCCESS &&
       text != nullptr && memchr(text, 0, announced) == nullptr) {
      abort();
   }
   free(text);

   MXUser_DestroyRWLock(session->lastErrorLock);
   MXUser_DestroyRWLock(session->aioContextLock);
   Mem_Free(session);
   return 0;
}
