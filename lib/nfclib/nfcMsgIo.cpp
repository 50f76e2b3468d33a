/*
 * NFC message exchange and error decoding.
 */
#include "nfclib/nfcMsgIo.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "nfclib/nfcLog.h"
#include "nfclib/nfcNet.h"
#include "unicode/unicodeBase.h"

// Sends and receives whole 264-byte records over a session and turns error replies into NFC error
// codes. An exchange sends a request and its data, then waits for one reply; a reply of the error
// type goes to the decoder, which also reads the text that follows it. The string helpers check an
// announced size, read that many bytes and accept only terminated, valid UTF-8. All of it shares
// one ordered byte stream, so data announced by a message must be read before the next message is.
extern "C" NfcErrorCode
NfcSendMessage(NfcSession *session, const NfcMsg *msg)
{
   NfcErrorCode result = NfcNet_Send(session, msg->bytes, NFC_MSG_SIZE);
   if (result != NFC_SUCCESS) {
      NfcLogError("%s: NfcNet_Send failed: %s\n", "NfcSendMessage", Nfc_ErrCodeName(result));
   }
   return result;
}

extern "C" NfcErrorCode
NfcGetMessage(NfcSession *session, NfcMsg *msg)
{
   NfcErrorCode result = NfcNet_Recv(session, msg->bytes, NFC_MSG_SIZE);
   if (result != NFC_SUCCESS) {
      NfcLogError("%s: NfcNet_Recv failed: %s\n", "NfcGetMessage", Nfc_ErrCodeName(result));
   }
   return result;
}

// Runs one request and reply in lockstep: record, optional data, reply. The first failure ends it,
// and if a send fails the reply is not waited for and *reply is not written. data is not touched
// when dataLength is 0. Any data that a successful reply announces is still unread on return and
// is the caller's to receive.
extern "C" NfcErrorCode
NfcMsgExchange(NfcSession *session, const char *tag, const NfcMsg *request, const void *data,
               size_t dataLength, uint32_t expectedType, NfcMsg *reply, uint32_t *subError)
{
   const char *requestName = Nfc_MsgTypeName(NfcMsg_GetType(request));
   NfcErrorCode result = NfcSendMessage(session, request);
   if (result != NFC_SUCCESS) {
      NfcLogError("%s: Failed to send %s message: %s (%s)\n", tag, requestName,
                  Nfc_ErrCodeText(result), Nfc_ErrCodeName(result));
      return result;
   }
   if (dataLength > 0) {
      result = NfcNet_Send(session, data, dataLength);
      if (result != NFC_SUCCESS) {
         NfcLogError("%s: Failed to send data for %s: %s (%s)\n", tag, requestName,
                     Nfc_ErrCodeText(result), Nfc_ErrCodeName(result));
         return result;
      }
   }
   // The longest type name, NFC_FSSRVR_MULTIIO_EX, has 21 characters, which makes 39 in all, so 64
   // bytes hold any name from the table.
   char what[64];
   (void)snprintf(what, sizeof what, "reply for %s message", requestName);
   return NfcRecvReply(session, tag, what, expectedType, reply, subError);
}

extern "C" NfcErrorCode
NfcRecvReply(NfcSession *session, const char *tag, const char *what, uint32_t expectedType,
             NfcMsg *reply, uint32_t *subError)
{
   NfcErrorCode result = NfcGetMessage(session, reply);
   if (result != NFC_SUCCESS) {
      NfcLogError("%s: Failed to receive %s: %s (%s)\n", tag, what, Nfc_ErrCodeText(result),
                  Nfc_ErrCodeName(result));
      return result;
   }
   uint32_t replyType = NfcMsg_GetType(reply);
   // Tested before the expected type, so a server error comes back as its own decoded code and its
   // text is taken off the stream, rather than being reported as an unexpected message.
   if (replyType == NFC_ERROR) {
      return NfcFssrvrProcessErrorMsg(session, reply, subError);
   }
   if (replyType != expectedType) {
      NfcLogError("%s: Received unexpected message: %s from server. Expected message: %s\n", tag,
                  Nfc_MsgTypeName(replyType), Nfc_MsgTypeName(expectedType));
      return NFC_SESSION_ERROR;
   }
   return NFC_SUCCESS;
}

// Never returns NFC_SUCCESS, so callers can pass the result straight on. *subError is written only
// for the two classes below that carry a code from another layer; a caller that reads it for other
// results must set it beforehand. subError may be NULL.
extern "C" NfcErrorCode
NfcFssrvrProcessErrorMsg(NfcSession *session, const NfcMsg *errorMsg, uint32_t *subError)
{
   static const char tag[] = "NfcFssrvrProcessErrorMsg";
   NfcMsgError fields{};
   if (!NfcMsg_ParseError(errorMsg, &fields)) {
      NfcLogError("%s: %s is not an error message\n", tag,
                  Nfc_MsgTypeName(NfcMsg_GetType(errorMsg)));
      return NFC_SESSION_ERROR;
   }
   uint32_t code = fields.code;

   // The result is ignored because the text serves only the log: if it is empty, too long or
   // malformed, received stays NULL and the class and code still decide what is returned.
   char *received = nullptr;
   (void)NfcRecvStringAllocRequired(session, fields.textLength, &received, "error message", tag);
   const char *text = received != nullptr ? received : "";

   NfcErrorCode result;
   switch (fields.errorClass) {
   case NFC_ERROR_CLASS_NFC:
      NfcLogError("%s: received NFC error %d from server: %s\n", tag, static_cast<int>(code),
                  text);
      /* An error message that claims success must not let the operation pass. */
      result = code == NFC_SUCCESS ? NFC_SESSION_ERROR : static_cast<NfcErrorCode>(code);
      break;
   case NFC_ERROR_CLASS_RUVEDOD:
      if (subError != nullptr) {
         *subError = code;
      }
      NfcLogError("%s: received ruveDod error %d from server: %s\n", tag, static_cast<int>(code),
                  text);
      result = NFC_RUVEDOD_ERROR;
      break;
   case NFC_ERROR_CLASS_FILEIO:
      if (subError != nullptr) {
         *subError = code;
      }
      NfcLogError("Received fileIO error %d from server: %s\n", static_cast<int>(code), text);
      result = NFC_FILE_ERROR;
      break;
   // The class comes from the peer, so an unknown value has to end in an error too.
   default:
      NfcLogError("%s: received unexpected error from server: %s\n", tag, text);
      result = NFC_SESSION_ERROR;
      break;
   }
   // Has to wait until the log lines above are done, since text may point into this buffer.
   // Freeing NULL is harmless.
   free(received);
   return result;
}

// On success with a non-zero size, *text is a buffer the caller must release with free. In every
// other case it is NULL, including size 0 with required false, which is a success without a
// string.
extern "C" NfcErrorCode
NfcRecvStringAlloc(NfcSession *session, uint32_t size, bool required, char **text,
                   const char *what, const char *caller)
{
   *text = nullptr;
   if (size == 0) {
      if (required) {
         NfcLogError("%s: Specified %s size is 0.\n", caller, what);
         return NFC_INVALID_ARGUMENT;
      }
      return NFC_SUCCESS;
   }
   // size is announced by the peer, so it is checked before it determines an allocation.
   if (size > NFC_MAX_RECV_STRING_SIZE) {
      NfcLogError("Received message size: %u exceeds the limit: %u \n", size,
                  NFC_MAX_RECV_STRING_SIZE);
      return NFC_INVALID_ARGUMENT;
   }
   char *buffer = static_cast<char *>(calloc(size, 1));
   if (buffer == nullptr) {
      NfcLogError("%s: Failed to allocate memory for %s, size %u\n", caller, what, size);
      return NFC_NO_MEMORY;
   }
   NfcErrorCode result = NfcRecvTerminatedString(session, buffer, size, what, caller);
   if (result != NFC_SUCCESS) {
      free(buffer);
      return result;
   }
   *text = buffer;
   return NFC_SUCCESS;
}

extern "C" NfcErrorCode
NfcRecvStringAllocRequired(NfcSession *session, uint32_t size, char **text, const char *what,
                           const char *caller)
{
   return NfcRecvStringAlloc(session, size, true, text, what, caller);
}

// size counts the NUL, and exactly that many bytes are read. With a non-zero size, each failure
// leaves an empty string in buffer, so no partial text remains readable from its start.
extern "C" NfcErrorCode
NfcRecvTerminatedString(NfcSession *session, char *buffer, uint32_t size, const char *what,
                        const char *caller)
{
   NfcErrorCode result = NfcNet_Recv(session, buffer, size);
   if (result != NFC_SUCCESS) {
      NfcLogError("%s: Failed to receive %s\n", caller, what);
      if (size > 0) {
         buffer[0] = '\0';
      }
      return result;
   }
   // The order matters: the validity check takes no length, so it may run only once a NUL is known
   // to lie within the buffer. Size 0 is refused because it has no room for a NUL. Text that is
   // terminated but not valid UTF-8 ends here as well, with the same log line.
   if (size == 0 || memchr(buffer, '\0', size) == nullptr || !Utf8_IsValidString(buffer)) {
      NfcLogError("%s: Received %s not NULL-terminated.\n", caller, what);
      if (size > 0) {
         buffer[0] = '\0';
      }
      return NFC_INVALID_REQUEST;
   }
   return NFC_SUCCESS;
}
