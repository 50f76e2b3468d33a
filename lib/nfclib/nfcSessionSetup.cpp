/*
 * Direct-TCP client, handshake, first exchange with a server, close.
 */
#include "nfclib/nfcSessionSetup.h"

#include <cerrno>
#include <cstring>

#include "base/utilMem.h"
#include "connect/cnx.h"
#include "nfclib/nfcAio.h"
#include "nfclib/nfcClientParams.h"
#include "nfclib/nfcFeature.h"
#include "nfclib/nfcLog.h"
#include "nfclib/nfcMsgIo.h"
#include "nfclib/nfcNames.h"
#include "nfclib/nfcNet.h"
#include "nfclib/nfcNetSession.h"
#include "nfclib/nfcSession.h"
#include "nfclib/nfcSessionError.h"
#include "pendrix/mxuser.h"

namespace {

// Runs the opening and closing exchanges of a session. For a remote client, Nfc_NewClientV3
// connects, swaps secrets and asks for the server's version, and only then sends connection data
// and session parameters, because the version decides whether the server gets them.
// NfcInitServerSession does the same from the version step on, after an optional credential, and
// neither connects nor swaps secrets. The handshake and version steps wait for their reply before
// the next request goes out, so their order is part of the protocol. Nfc_CloseSessionEx undoes it
// all and frees the session.
bool
PayloadsValid(const NfcPayload *payloads, uint32_t count)
{
   // A null array is refused even with a count of 0, which is stricter than the test in
   // SendConnectionDataMsg.
   return payloads != nullptr && count <= NFC_MAX_PAYLOADS;
}

void
SetErrorText(char **errorText, const char *text)
{
   // The caller receives a heap copy of its own to free; a null errorText means that no text is
   // wanted.
   if (errorText != nullptr) {
      *errorText = Mem_StrdupOrPanic(text);
   }
}

const char *
LastErrorName(const NfcSession *session)
{
   return Nfc_ErrCodeName(session->lastError);
}

} // namespace

// This side speaks first, then compares the peer's answer with expectSecret. A failed send or
// receive returns its own code, while a wrong message type or a wrong secret is recorded in the
// session and returned as NFC_HANDSHAKE_FAILED.
extern "C" NfcErrorCode
NfcDoHandshake(NfcSession *session, const uint8_t sendSecret[NFC_SECRET_SIZE],
               const uint8_t expectSecret[NFC_SECRET_SIZE])
{
   static const char tag[] = "NfcDoHandshake";
   NfcMsg msg;
   NfcMsg_BuildHandshake(&msg, sendSecret);
   NfcLogVerbose("%s: Sending handshake secret\n", tag);
   NfcErrorCode result = NfcSendMessage(session, &msg);
   if (result != NFC_SUCCESS) {
      NfcLogError("%s: Failed while sending NFC_HANDSHAKE message: %s (%s)\n", tag,
                  Nfc_ErrCodeText(result), Nfc_ErrCodeName(result));
      return result;
   }
   NfcMsg reply;
   result = NfcGetMessage(session, &reply);
   if (result != NFC_SUCCESS) {
      NfcLogError("%s:Failed to receive NFC_HANDSHAKE message: %s (%s)\n", tag,
                  Nfc_ErrCodeText(result), Nfc_ErrCodeName(result));
      return result;
   }
   const uint8_t *secret = NfcMsg_GetHandshakeSecret(&reply);
   // A null secret is treated as a reply of another type, so the log names the type that did
   // arrive.
   if (secret == nullptr) {
      NfcLogError("%s: Received unexpected message: %s from server. Expected message: %s\n", tag,
                  Nfc_MsgTypeName(NfcMsg_GetType(&reply)), Nfc_MsgTypeName(NFC_HANDSHAKE));
      return NfcSetSessionError(session, NFC_HANDSHAKE_FAILED,
                                "Failed to receive handshake message", nullptr);
   }
   if (memcmp(secret, expectSecret, NFC_SECRET_SIZE) != 0) {
      NfcLogError("%s: Verification of the handshake secret failed\n", tag);
      return NfcSetSessionError(session, NFC_HANDSHAKE_FAILED, "secrets don't match", nullptr);
   }
   NfcLogVerbose("%s: NFC handshake complete!\n", tag);
   return NFC_SUCCESS;
}

// Sends the client's version and reads the server's from a reply of the same type. serverVersion
// changes only on success. NfcRetrieveServerNfcVersion calls this after a probe has shown that the
// server knows the message.
extern "C" NfcErrorCode
NfcGetServerVersion(NfcSession *session)
{
   static const char tag[] = "NfcGetServerVersion";
   NfcMsg msg;
   NfcMsg_BuildValue(&msg, NFC_VERSION, NFC_CLIENT_VERSION);
   NfcErrorCode result = NfcSendMessage(session, &msg);
   if (result != NFC_SUCCESS) {
      NfcLogError("%s: Failed to send message: %s (%s)\n", tag, Nfc_ErrCodeText(result),
                  Nfc_ErrCodeName(result));
      return result;
   }
   NfcMsg reply;
   result = NfcGetMessage(session, &reply);
   if (result != NFC_SUCCESS) {
      NfcLogError("%s: Failed to receive version reply: %s (%s)\n", tag, Nfc_ErrCodeText(result),
                  Nfc_ErrCodeName(result));
      return result;
   }
   if (NfcMsg_GetType(&reply) != NFC_VERSION) {
      NfcLogError("%s: Received unexpected message: %s from server. Expected message: %s\n", tag,
                  Nfc_MsgTypeName(NfcMsg_GetType(&reply)), Nfc_MsgTypeName(NFC_VERSION));
      return NFC_SESSION_ERROR;
   }
   session->serverVersion = NfcMsg_GetValue(&reply);
   return NFC_SUCCESS;
}

// Probes first, because the version message is sent only to a server whose probe reply shows that
// it understands it. The probe's reply has to be read before the version request goes out, or it
// would be taken for the version reply.
extern "C" NfcErrorCode
NfcRetrieveServerNfcVersion(NfcSession *session)
{
   static const char tag[] = "NfcRetrieveServerNfcVersion";
   NfcMsg msg;
   NfcMsg_BuildVersionProbe(&msg);
   NfcErrorCode result = NfcSendMessage(session, &msg);
   if (result != NFC_SUCCESS) {
      NfcLogError("%s: Failed to send NFC_FILE_COPY message: %s (%s)\n", tag,
                  Nfc_ErrCodeText(result), Nfc_ErrCodeName(result));
      return result;
   }
   NfcMsg reply;
   result = NfcGetMessage(session, &reply);
   if (result != NFC_SUCCESS) {
      NfcLogError("%s: Failed to receive reply: %s (%s)\n", tag, Nfc_ErrCodeText(result),
                  Nfc_ErrCodeName(result));
      return result;
   }
   if (!NfcMsg_ProbeReplyUnderstandsVersion(&reply)) {
      NfcLogWarning("%s: The server does not support the version message so no detailed version "
                    "info can be retrieved",
                    tag);
      // An older server is not a failure: setup goes on, and the later version checks work with 0.
      session->serverVersion = 0;
      return NFC_SUCCESS;
   }
   result = NfcGetServerVersion(session);
   if (result != NFC_SUCCESS) {
      NfcLogError("%s: Failed to get NFC server version:%s (%s)\n", tag, Nfc_ErrCodeText(result),
                  Nfc_ErrCodeName(result));
   }
   return result;
}

// Sends one message that describes the payloads by slot, then the payload bytes in array order.
// With the two defaults of Nfc_NewClient, slot 0 announces 13 bytes and slot 1 announces 11, and
// 24 bytes follow.
extern "C" NfcErrorCode
SendConnectionDataMsg(const NfcPayload *payloads, uint32_t count, NfcSession *session)
{
   static const char tag[] = "SendConnectionDataMsg";
   // A count of 0 may come with a null array here; the message then goes out with no descriptors
   // filled in and no bytes after it.
   if (count > NFC_MAX_PAYLOADS || (count > 0 && payloads == nullptr)) {
      NfcLogError("%s: numPayloads is greater than max allowed payloads numPayloads:%d\n", tag,
                  static_cast<int>(count));
      return NFC_INVALID_REQUEST;
   }
   NfcMsg msg;
   NfcMsg_BuildConnectionData(&msg);
   for (uint32_t i = 0; i < count; i++) {
      uint32_t descriptor =
         NfcMsg_ConnectionDataDescriptor(payloads[i].flag, payloads[i].type, payloads[i].length);
      // The descriptors are all placed before anything is sent, so a slot out of range leaves the
      // connection untouched.
      if (!NfcMsg_SetConnectionDataSlot(&msg, payloads[i].slot, descriptor)) {
         NfcLogError("%s: payload slot %d is out of range\n", tag,
                     static_cast<int>(payloads[i].slot));
         return NFC_INVALID_REQUEST;
      }
      NfcLogInfo("%s: FormatPayloadInfo payloadInfo:%d payloadIndex:%d\n", tag,
                 static_cast<int>(descriptor), static_cast<int>(payloads[i].slot));
   }
   NfcLogInfo("%s: Sending Connection Data Msg with numPayloads:%d\n", tag,
              static_cast<int>(count));
   NfcErrorCode result = NfcSendMessage(session, &msg);
   if (result != NFC_SUCCESS) {
      NfcLogError("%s: Failed to send NFC_CONNECTION_DATA errorMsg: %s\n", tag,
                  session->lastErrorText);
      return result;
   }
   NfcLogInfo("%s: Begin to send all the payload data", tag);
   for (uint32_t i = 0; i < count; i++) {
      // Type 0 is the only kind sent. Its bytes go straight to NfcNet_Send without a message
      // around them, so the length in the descriptor is what delimits them.
      if (payloads[i].type != 0) {
         NfcLogError("%s: Unsupported data type: %d\n", "SendPayloadData",
                     static_cast<int>(payloads[i].type));
         return NFC_INVALID_REQUEST;
      }
      result = NfcNet_Send(session, payloads[i].data, payloads[i].length);
      if (result != NFC_SUCCESS) {
         NfcLogError("%s: Failed to send payload data errorMsg: %s\n", "SendPayloadData",
                     session->lastErrorText);
         return result;
      }
   }
   return NFC_SUCCESS;
}

// flags must not be null; both callers in this file test the pointer first.
extern "C" NfcErrorCode
SendSessionParamsMsg(const uint32_t *flags, NfcSession *session)
{
   NfcMsg msg;
   NfcMsg_BuildValue(&msg, NFC_SESSION_PARAMS, *flags);
   NfcErrorCode result = NfcSendMessage(session, &msg);
   if (result != NFC_SUCCESS) {
      NfcLogError("%s: Failed to send session params message, errorMsg: %s\n",
                  "SendSessionParamsMsg", session->lastErrorText);
   }
   return result;
}

// Records on this side which features the session may use. A requested feature that the build
// constants switch off is left out without an error, so the result is always NFC_SUCCESS.
extern "C" NfcErrorCode
NfcProcessSessionParams(NfcSession *session, uint32_t flags)
{
   static const char tag[] = "NfcProcessSessionParams";
   const char *typeName = Nfc_SessionTypeName(session->type);
   NfcLogInfo("%s:SessionParams flags: 0x%x", tag, flags);
   if (flags & NFC_SESSION_FLAG_ABORTABLE) {
      // Plain assignment drops flags set earlier, so this step has to precede the two that add
      // theirs. With both support constants on, flags 7 builds up as 1, then 3, then 7.
      session->sessionFlags = NFC_SESSION_FLAG_ABORTABLE;
      NfcLogInfo("%s: %s session supports abort.\n", tag, typeName);
   }
   if ((flags & NFC_SESSION_FLAG_HOST_SWITCH) && NFC_HOST_SWITCH_SUPPORT) {
      session->sessionFlags |= NFC_SESSION_FLAG_HOST_SWITCH;
      NfcLogInfo("%s: %s session supports switch.\n", tag, typeName);
   }
   if ((flags & NFC_SESSION_FLAG_STREAMING) && NFC_STREAMING_OVER_ZORKEL_SUPPORT) {
      session->sessionFlags |= NFC_SESSION_FLAG_STREAMING;
      NfcLogInfo("%s: %s session supports streaming over zorkel.\n", tag, typeName);
   }
   return NFC_SUCCESS;
}

// For a session whose connection already exists. A null credential skips the authentication
// message. errorText is written only on some failures, so the caller should set it to null
// beforehand and free it if it was filled.
extern "C" NfcErrorCode
NfcInitServerSession(const char *credential, NfcSession *session, char **errorText,
                     const NfcPayload *payloads, uint32_t count, const uint32_t *sessionFlags)
{
   static const char tag[] = "NfcInitServerSession";
   NfcErrorCode result;
   if (credential != nullptr) {
      NfcMsg msg;
      // Building fails when the credential does not fit the message, and nothing has been sent by
      // then.
      if (!NfcMsg_BuildClientRandom(&msg, credential)) {
         NfcLogError("%s: Sending NFC Client authentication credentials failed: %s (%s)\n", tag,
                     "credential too long", Nfc_ErrCodeName(NFC_INVALID_ARGUMENT));
         SetErrorText(errorText, "Could not send NFC Client authentication credentials");
         return NFC_INVALID_ARGUMENT;
      }
      result = NfcSendMessage(session, &msg);
      if (result != NFC_SUCCESS) {
         NfcLogError("%s: Sending NFC Client authentication credentials failed: %s (%s)\n", tag,
                     session->lastErrorText, Nfc_ErrCodeName(result));
         SetErrorText(errorText, "Could not send NFC Client authentication credentials");
         return result;
      }
   }
   // Must come before the two compatibility checks below, which are made on the session this call
   // updates.
   result = NfcRetrieveServerNfcVersion(session);
   if (result != NFC_SUCCESS) {
      NfcLogError("%s: Error retrieving the server NFC version: %s (%s)\n", tag,
                  session->lastErrorText, Nfc_ErrCodeName(result));
      SetErrorText(errorText, "Could not retrieve server NFC version.");
      return result;
   }
   // The payloads are tested even when the server's version means they will not be sent. The code
   // here is NFC_INVALID_ARGUMENT, whereas Nfc_NewClientV3 answers NFC_INVALID_REQUEST.
   if (!PayloadsValid(payloads, count)) {
      NfcLogError("%s: Specified Connection Info parameters are invalid NumPayloads %d "
                  "PayloadArray:%p\n",
                  tag, static_cast<int>(count), static_cast<const void *>(payloads));
      return NFC_INVALID_ARGUMENT;
   }
   if (IsVersionsCompatibleToSendConnectionInfo(session)) {
      result = SendConnectionDataMsg(payloads, count, session);
      if (result != NFC_SUCCESS) {
         NfcLogError("%s: Error in sending the connection info to the server\n", tag);
         SetErrorText(errorText, "Could not send the connection info to the server");
         return result;
      }
   }
   // Null flags skip the message. This path sends the flags without recording them in
   // session->sessionFlags; Nfc_NewClientV3 does both.
   if (sessionFlags != nullptr && IsVersionsCompatibleToSendSessionParams(session)) {
      result = SendSessionParamsMsg(sessionFlags, session);
      if (result != NFC_SUCCESS) {
         NfcLogError("%s: Error in sending the session parameters to the server\n", tag);
         SetErrorText(errorText, "Could not send the session parameters to the server");
         return result;
      }
   }
   return NFC_SUCCESS;
}

extern "C" NfcErrorCode
Nfc_NewClient(NfcClientParams *params, NfcSession *session)
{
   static const char clientName[] = "UnknownClient";
   static const char opId[] = "UnknownOpId";
   const NfcPayload payloads[2] = {
      {clientName, 0, 0, static_cast<uint16_t>(strlen(clientName)), 0},
      {opId, 0, 0, static_cast<uint16_t>(strlen(opId)), 1},
   };
   return Nfc_NewClientV3(params, session, payloads, 2, nullptr);
}

// A local client only gets its type and its place in the client list; a remote one goes through
// the whole exchange. On failure the session is not closed here: that stays with the caller, and
// Nfc_CloseSession calls NfcNet_Close for a remote session even if connected is still 0.
extern "C" NfcErrorCode
Nfc_NewClientV3(NfcClientParams *params, NfcSession *session, const NfcPayload *payloads,
                uint32_t count, const uint32_t *sessionFlags)
{
   static const char tag[] = "Nfc_NewClientV3";
   bool local = params->transport == NFC_TRANSPORT_LOCAL;
   if (local) {
      session->type = NFC_SESSION_LOCAL;
   } else {
      session->type = NFC_SESSION_CLIENT;
      memcpy(session->sendSecret, params->sendSecret, NFC_SECRET_SIZE);
      memcpy(session->expectSecret, params->expectSecret, NFC_SECRET_SIZE);
   }
   // Tested before connecting, so a bad array costs no connection. Local sessions need the array
   // too, because the client list takes it below.
   if (!PayloadsValid(payloads, count)) {
      NfcLogError("%s: Specified Connection Info parameters are invalid NumPayloads %d "
                  "PayloadArray:%p\n",
                  tag, static_cast<int>(count), static_cast<const void *>(payloads));
      return NFC_INVALID_REQUEST;
   }
   if (!local) {
      NfcErrorCode result = NfcNet_Connect(session, params);
      if (result != NFC_SUCCESS) {
         NfcLogError("%s: Connect failed (%d): %s (%s)\n", tag, errno, Nfc_ErrCodeText(result),
                     Nfc_ErrCodeName(result));
         return result;
      }
      NfcLogVerbose("%s: Doing client handshake\n", "NfcClientDoHandshake");
      result = NfcDoHandshake(session, session->sendSecret, session->expectSecret);
      if (result != NFC_SUCCESS) {
         NfcLogError("%s: Handshake failed with new client: %s (%s)\n", tag,
                     session->lastErrorText, LastErrorName(session));
         // Whatever went wrong in the handshake, the caller sees this one code; the log line keeps
         // the recorded cause.
         return NFC_HANDSHAKE_FAILED;
      }
      // Set only after the handshake, because closing a connected session sends
      // NFC_SESSION_COMPLETE, which a peer that has not accepted the handshake should not get.
      session->connected = 1;
      result = NfcRetrieveServerNfcVersion(session);
      if (result != NFC_SUCCESS) {
         NfcLogError("%s: Error retrieving the server NFC version: %s (%s)\n", tag,
                     session->lastErrorText, Nfc_ErrCodeName(result));
         return result;
      }
      if (IsVersionsCompatibleToSendConnectionInfo(session)) {
         result = SendConnectionDataMsg(payloads, count, session);
         if (result != NFC_SUCCESS) {
            NfcLogError("%s: Error in sending the connection info to the server\n", tag);
            return result;
         }
      }
      // The flags are recorded on this side before they are sent, so they stay recorded even if
      // the send fails.
      if (sessionFlags != nullptr && IsVersionsCompatibleToSendSessionParams(session)) {
         (void)NfcProcessSessionParams(session, *sessionFlags);
         result = SendSessionParamsMsg(sessionFlags, session);
         if (result != NFC_SUCCESS) {
            NfcLogError("%s: Error in sending session parameters to the server\n", tag);
            return result;
         }
      }
   }
   // Reached only when every earlier step succeeded, so a client that failed part-way is not added
   // to the list.
   Nfc_AddSessionToClientList(session, payloads);
   NfcLogInfo("%s: Successfully created a new %s client. Client name : %s OpId : %s\n", tag,
              local ? "local" : "remote", session->clientName, session->opId);
   return NFC_SUCCESS;
}

extern "C" void
Nfc_CloseSession(NfcSession *session)
{
   Nfc_CloseSessionEx(session, false);
}

// Frees the session, so the pointer is dead afterwards; null is ignored. Failures on the way are
// logged or dropped, and the teardown runs to its end regardless.
extern "C" void
Nfc_CloseSessionEx(NfcSession *session, bool waitForReply)
{
   static const char tag[] = "Nfc_CloseSessionEx";
   if (session == nullptr) {
      return;
   }
   // The asynchronous side goes first, while the connection and the lock that guards its context
   // still exist.
   if (session->aioContext != nullptr) {
      (void)NfcAio_CloseSession(session);
   }
   if (session->switchCnx != nullptr) {
      Cnx_FreeConnection(session->switchCnx);
      session->switchCnx = nullptr;
   }
   if (session->type != NFC_SESSION_LOCAL) {
      if (session->connected) {
         NfcMsg msg;
         // The last recorded error travels as the message's value, which tells the peer how the
         // session ended.
         NfcMsg_BuildValue(&msg, NFC_SESSION_COMPLETE, session->lastError);
         if (NfcSendMessage(session, &msg) != NFC_SUCCESS) {
            NfcLogError("%s: Failed to send NFC_SESSION_COMPLETE\n", tag);
         } else if (waitForReply) {
            // Only the arrival of a reply matters: its type and content are not examined, and a
            // failed read does not stop the close.
            NfcLogWarning("%s: Getting reply after sending NFC_SESSION_COMPLETE\n", tag);
            NfcMsg reply;
            NfcErrorCode result = NfcGetMessage(session, &reply);
            if (result != NFC_SUCCESS) {
               NfcLogError("%s: Ignore error getting NFC_SESSION_COMPLETE reply: %s (%s)\n", tag,
                           Nfc_ErrCodeText(result), Nfc_ErrCodeName(result));
            }
         }
      }
      (void)NfcNet_Close(session);
      (void)NfcNet_CloseSwitchHandle(session);
   }
   if (session->type == NFC_SESSION_CLIENT || session->type == NFC_SESSION_LOCAL) {
      // The result only selects the log line. The names are logged here because the record is
      // cleared further down.
      if (Nfc_RemoveSessionFromClientList(session)) {
         NfcLogVerbose("%s: Successfully removed session from client sessionlist. Client name : "
                       "%s OpId : %s\n",
                       tag, session->clientName, session->opId);
      } else {
         NfcLogWarning("%s: Failed to remove session from client sessionlist. Client name : %s "
                       "OpId : %s\n",
                       tag, session->clientName, session->opId);
      }
   }
   // The lock pointers live inside the record, so both locks have to go before it is destroyed and
   // cleared. No other thread may use the session by now.
   MXUser_DestroyRWLock(session->lastErrorLock);
   MXUser_DestroyRWLock(session->aioContextLock);
   // The explicit destructor call matches the placement new in NfcAllocSession. The memory came
   // from Mem_CallocOrPanic, so it goes back through Mem_Free and not through delete.
   session->~NfcSession();
   memset(static_cast<void *>(session), 0, sizeof(NfcSession));
   Mem_Free(session);
}

extern "C" uint32_t
Nfc_GetSessionServerVersion(const NfcSession *session)
{
   // 0 has several meanings: a null session, a version not asked for yet, or a server without the
   // version message.
   return session == nullptr ? 0 : session->serverVersion;
}

extern "C" NfcErrorCode
Nfc_SetSessionCallbacks(NfcSession *session, uint32_t kind,
                        const NfcHostSwitchCallbacks *callbacks)
{
   if (kind != NFC_CALLBACK_SWITCHHOST) {
      return NFC_CALLBACK_NOT_SET;
   }
   // The struct is copied, so the caller's own may go away, but whatever its two argument pointers
   // refer to must outlive their use. callbacks must not be null.
   session->hostSwitchCallbacks = *callbacks;
   return NFC_SUCCESS;
}

extern "C" NfcErrorCode
Nfc_SetResourcePool(NfcSession *session, uint32_t pool)
{
   static const char tag[] = "Nfc_SetResourcePool";
   if (session->aioContext == nullptr) {
      NfcLogError("%s: Setting resource pool only supports AIO session.\n", tag);
      return NFC_NOT_SUPPORTED;
   }
   // Comparing as signed 64-bit values keeps a server version of 0x80000000 or more positive.
   if (static_cast<int64_t>(session->serverVersion) <
       Nfc_FeatureMinServerVersion("RESOURCE_POOL")) {
      NfcLogError("%s: Setting resource pool not supported in this version.\n", tag);
      return NFC_NOT_SUPPORTED;
   }
   return NfcAio_SetResourcePool(session, pool);
}
