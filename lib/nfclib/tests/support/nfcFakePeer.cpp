/*
 * Scripted NFC peer.
 */
#include "nfcFakePeer.h"

#include <cstring>

#include "base/utilMem.h"
#include "pendrix/mxuser.h"

namespace NfcTest {

// Plays the transport of an NFC session: the session calls the static hooks in mOps, and those
// that need state get this object back from the net handle through From. Feed appends to mInput,
// and Read consumes it by moving mReadPos without erasing anything. Write appends to mSent, which
// SentMsg cuts into messages. The session points at both this object and its mOps, so it must not
// be used once the object is gone.
FakePeer::FakePeer()
{
   NfcAllocSession(&mSession);
   mOps.netWrite = &FakePeer::Write;
   mOps.netRead = &FakePeer::Read;
   mOps.netGetErrorText = &FakePeer::ErrorText;
   mOps.netGetSocketFd = &FakePeer::SocketFd;
   mOps.netGetPending = &FakePeer::Pending;
   mSession->ops = &mOps;
   /* The transport handle is this object; the session never looks inside it. */
   mSession->net = reinterpret_cast<NfcNetHandle *>(this);
   mSession->type = NFC_SESSION_CLIENT;
}

FakePeer::~FakePeer()
{
   FreeSession(mSession);
}

void
FakePeer::Feed(const void *bytes, size_t length)
{
   const uint8_t *p = static_cast<const uint8_t *>(bytes);
   mInput.insert(mInput.end(), p, p + length);
}

NfcMsg
FakePeer::SentMsg(size_t index) const
{
   NfcMsg msg{};
   size_t at = index * NFC_MSG_SIZE;
   // A message that is missing or only partly sent comes back all zero; index 1, for instance,
   // needs 528 sent bytes.
   if (at + NFC_MSG_SIZE <= mSent.size()) {
      memcpy(msg.bytes, mSent.data() + at, NFC_MSG_SIZE);
   }
   return msg;
}

FakePeer *
FakePeer::From(NfcNetHandle *handle)
{
   return reinterpret_cast<FakePeer *>(handle);
}

NfcErrorCode
FakePeer::Write(NfcNetHandle *handle, const void *buffer, size_t length)
{
   FakePeer *peer = From(handle);
   if (peer->mFailWrites) {
      return NFC_NETWORK_ERROR;
   }
   const uint8_t *p = static_cast<const uint8_t *>(buffer);
   peer->mSent.insert(peer->mSent.end(), p, p + length);
   return NFC_SUCCESS;
}

NfcErrorCode
FakePeer::Read(NfcNetHandle *handle, void *buffer, size_t length, uint32_t, size_t *received)
{
   FakePeer *peer = From(handle);
   peer->mReads++;
   size_t available = peer->Unread();
   size_t n = length < available ? length : available;
   // With nothing queued there is no copy, as data() of an empty vector may be null.
   if (n > 0) {
      memcpy(buffer, peer->mInput.data() + peer->mReadPos, n);
   }
   peer->mReadPos += n;
   *received = n;
   // A short read never waits and still hands over what was there: with 3 bytes queued and 8 asked
   // for, received is 3, Unread drops to 0 and the call fails.
   if (n < length) {
      peer->mErrorText = "Unexpected EOF";
      return NFC_SESSION_ERROR;
   }
   return NFC_SUCCESS;
}

/* No socket: the peer is this object. */
int
FakePeer::SocketFd(NfcNetHandle *)
{
   return -1;
}

NfcErrorCode
FakePeer::Pending(NfcNetHandle *handle, uint32_t *bytes)
{
   *bytes = static_cast<uint32_t>(From(handle)->Unread());
   return NFC_SUCCESS;
}

const char *
FakePeer::ErrorText(NfcNetHandle *handle)
{
   return From(handle)->mErrorText.c_str();
}

void
FreeSession(NfcSession *session)
{
   MXUser_DestroyRWLock(session->lastErrorLock);
   MXUser_DestroyRWLock(session->aioContextLock);
   Mem_Free(session);
}

} // namespace NfcTest
