/*
 * A scripted NFC peer for tests: a session whose transport reads what the test queued and
 * records what the session sent.
 */
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "nfclib/nfcMsg.h"
#include "nfclib/nfcSession.h"

namespace NfcTest {

class FakePeer {
public:
   FakePeer();
   ~FakePeer();
   FakePeer(const FakePeer &) = delete;
   FakePeer &operator=(const FakePeer &) = delete;

   NfcSession *Session() const { return mSession; }

   /* Bytes the peer sends next. */
   void Feed(const void *bytes, size_t length);
   void Feed(const std::string &bytes) { Feed(bytes.data(), bytes.size()); }
   void Feed(const NfcMsg &msg) { Feed(msg.bytes, sizeof msg.bytes); }
   /* Queued bytes not read yet. */
   size_t Unread() const { return mInput.size() - mReadPos; }

   /* Everything the session sent, in order. */
   const std::vector<uint8_t> &Sent() const { return mSent; }
   /* The n-th 264-byte message at the start of what was sent (when only messages were sent). */
   NfcMsg SentMsg(size_t index) const;

   /* Transport reads so far. */
   size_t Reads() const { return mReads; }

   /* Writes fail from now on, with this transport text. */
   void FailWrites(const std::string &text) { mFailWrites = true; mErrorText = text; }

private:
   static NfcErrorCode Write(NfcNetHandle *handle, const void *buffer, size_t length);
   static NfcErrorCode Read(NfcNetHandle *handle, void *buffer, size_t length,
                            uint32_t timeoutMs, size_t *received);
   static const char *ErrorText(NfcNetHandle *handle);
   static int SocketFd(NfcNetHandle *handle);
   static NfcErrorCode Pending(NfcNetHandle *handle, uint32_t *bytes);
   static FakePeer *From(NfcNetHandle *handle);

   NfcSession *mSession = nullptr;
   std::vector<uint8_t> mInput;
   size_t mReadPos = 0;
   size_t mReads = 0;
   std::vector<uint8_t> mSent;
   bool mFailWrites = false;
   std::string mErrorText;
   NfcNetOps mOps{};
};

/* Frees a session made by NfcAllocSession: its locks, then the record. */
void FreeSession(NfcSession *session);

} // namespace NfcTest
