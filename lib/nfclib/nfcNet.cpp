/*
 * Session-level send and receive over the session's transport table: the send-rate limiter
 * around every send, and one keep-alive ping when a receive times out.
 */
#include "nfclib/nfcNet.h"

#include <atomic>

#include "base/hostinfoClock.h"
#include "nfclib/nfcLog.h"
#include "nfclib/nfcMsgIo.h"
#include "nfclib/nfcRateControl.h"
#include "nfclib/nfcSession.h"
#include "nfclib/nfcSessionError.h"

namespace {

// Moves a session's bytes through session->ops and session->net, so both must be set before
// anything is sent or received. NfcNet_Recv may also send: its ping is an ordinary message that
// passes through the send side while the read is still unfinished. NfcNet_Discard is built on
// NfcNet_Recv and so shares its time-out and ping, while NfcNet_RecvTimed uses neither. The read
// time-out is one value for the whole process, not one per session.
constexpr int kPingRetries = 1;

std::atomic<uint32_t> gReadTimeoutMs{NFC_READ_TIMEOUT_MS};

// Closing a session clears net but leaves ops in place, so both have to be tested.
bool
HasTransport(const NfcSession *session)
{
   return session->ops != nullptr && session->net != nullptr;
}

uint64_t
NowUs()
{
   return Hostinfo_MonotonicNanos() / 1000;
}

} // namespace

// A session with a table but no handle still asks the transport, which must therefore accept a
// NULL handle; the TCP one answers "Socket not open".
extern "C" const char *
NfcNet_TransportErrorText(NfcSession *session)
{
   if (session->ops == nullptr || session->ops->netGetErrorText == nullptr) {
      return "";
   }
   return session->ops->netGetErrorText(session->net);
}

extern "C" uint32_t
NfcNet_GetReadTimeoutMs(void)
{
   return gReadTimeoutMs.load();
}

// Reads that have already started keep the value they loaded. With 0 the TCP read waits without
// limit, so no time-out occurs and no ping is sent.
extern "C" void
NfcNet_SetReadTimeoutMs(uint32_t timeoutMs)
{
   gReadTimeoutMs.store(timeoutMs);
}

extern "C" NfcErrorCode
Nfc_SendPingMsg(NfcSession *session)
{
   NfcMsg msg;
   NfcInitMsg(&msg, NFC_PING);
   return NfcSendMessage(session, &msg);
}

extern "C" NfcErrorCode
NfcNet_Send(NfcSession *session, const void *buffer, size_t length)
{
   NfcRateControl *rc = &session->rateControl;
   if (rc->enabled) {
      // The window opens at the first send, not when the limiter is enabled, so idle time before
      // it does not count.
      if (!rc->windowStarted) {
         NfcRateControlStart(rc, NowUs());
      }
      NfcRateControlWait(session);
   }
   // Preset so that a missing transport takes the same failure path as a failed write.
   NfcErrorCode result = NFC_NOT_CONNECTED;
   if (HasTransport(session)) {
      result = session->ops->netWrite(session->net, buffer, length);
   }
   if (result != NFC_SUCCESS) {
      return NfcSetSessionError(session, NFC_NETWORK_ERROR, "Failed to send complete message",
                                NfcNet_TransportErrorText(session));
   }
   // Bytes are charged only after a successful write; the wait above therefore works from what was
   // really sent.
   if (rc->enabled) {
      NfcRateControlAccount(rc, static_cast<uint32_t>(length), NowUs());
   }
   return NFC_SUCCESS;
}

namespace {

NfcErrorCode
RecvFailed(NfcSession *session, const char *tag, size_t length, size_t total)
{
   NfcLogError("%s: requested %I64d, recevied only %I64d bytes\n", tag,
               static_cast<int64_t>(length), static_cast<int64_t>(total));
   return NfcSetSessionError(session, NFC_NETWORK_ERROR, "Failed to receive requested message",
                             NfcNet_TransportErrorText(session));
}

} // namespace

extern "C" NfcErrorCode
NfcNet_Recv(NfcSession *session, void *buffer, size_t length)
{
   static const char tag[] = "NfcNet_Recv";
   if (length == 0) {
      return NFC_SUCCESS;
   }
   if (!HasTransport(session)) {
      return NfcSetSessionError(session, NFC_NETWORK_ERROR, "Failed to receive requested message",
                                NfcNet_TransportErrorText(session));
   }
   uint32_t timeoutMs = NfcNet_GetReadTimeoutMs();
   uint8_t *next = static_cast<uint8_t *>(buffer);
   size_t total = 0;
   size_t received = 0;
   // On a time-out received tells how much already arrived. If 100 of 264 bytes came, the second
   // read asks for the other 164 at offset 100.
   NfcErrorCode result = session->ops->netRead(session->net, next, length, timeoutMs, &received);
   total += received;
   // Only a time-out earns a ping; other failures end the read at once. With the default 60000 ms
   // a silent peer is given up after about two minutes.
   for (int retries = 0; result == NFC_TIMEOUT && retries < kPingRetries; retries++) {
      NfcLogVerbose("%s: Timed out. Sending ping message\n", tag);
      if (Nfc_SendPingMsg(session) != NFC_SUCCESS) {
         NfcLogError("%s: NFC_PING msg failed\n", tag);
         // result is still NFC_TIMEOUT here, so the read ends as a failure below.
         break;
      }
      received = 0;
      result = session->ops->netRead(session->net, next + total, length - total, timeoutMs,
                                     &received);
      total += received;
   }
   if (result != NFC_SUCCESS) {
      return RecvFailed(session, tag, length, total);
   }
   return NFC_SUCCESS;
}

extern "C" NfcErrorCode
NfcNet_Discard(NfcSession *session, size_t length)
{
   uint8_t sink[4096];
   while (length > 0) {
      // 10000 bytes go as pieces of 4096, 4096 and 1808.
      size_t piece = length < sizeof sink ? length : sizeof sink;
      NfcErrorCode result = NfcNet_Recv(session, sink, piece);
      if (result != NFC_SUCCESS) {
         return result;
      }
      length -= piece;
   }
   return NFC_SUCCESS;
}

// Bytes that arrived before a failure are only counted in the log, so the caller cannot resume the
// read.
extern "C" NfcErrorCode
NfcNet_RecvTimed(NfcSession *session, void *buffer, size_t length, uint32_t timeoutMs)
{
   static const char tag[] = "NfcNet_RecvTimed";
   if (length == 0) {
      return NFC_SUCCESS;
   }
   if (!HasTransport(session)) {
      return NfcSetSessionError(session, NFC_NETWORK_ERROR, "Failed to receive requested message",
                                NfcNet_TransportErrorText(session));
   }
   size_t received = 0;
   if (session->ops->netRead(session->net, buffer, length, timeoutMs, &received) !=
       NFC_SUCCESS) {
      return RecvFailed(session, tag, length, received);
   }
   return NFC_SUCCESS;
}
