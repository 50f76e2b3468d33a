/*
 * AIO frames for tests, written with the tests' own little-endian writer, and the parse of
 * frames a session sent.
 */
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "nfclib/nfcAioInt.h"
#include "nfcFakePeer.h"

namespace NfcTest {

/* A body of up to 60 bytes (more with Size), filled field by field. */
struct AioBody {
   std::vector<uint8_t> bytes = std::vector<uint8_t>(60, 0);
   uint32_t size = 0;

   AioBody &Size(uint32_t n);
   AioBody &U8(size_t offset, uint8_t value);
   AioBody &U32(size_t offset, uint32_t value);
   AioBody &U64(size_t offset, uint64_t value);
};

/* Header (with magic) + the body's size bytes + trailing. */
std::string AioFrame(uint32_t type, uint32_t opId, const AioBody &body,
                     const std::string &trailing = "", uint32_t magic = NFC_AIO_MAGIC);

uint32_t LeU32(const uint8_t *p);
uint64_t LeU64(const uint8_t *p);

/* One frame sent by the session: header fields, the body, the data that followed. */
struct SentFrame {
   uint32_t type;
   uint32_t opId;
   std::vector<uint8_t> body;
   std::vector<uint8_t> trailing;
   uint32_t U32(size_t offset) const { return LeU32(body.data() + offset); }
   uint64_t U64(size_t offset) const { return LeU64(body.data() + offset); }
};

/*
 * Splits what the session sent into IO frames (the only requests whose trailing data length
 * the parse knows: +36 for writes).
 */
std::vector<SentFrame> ParseIoFrames(const std::vector<uint8_t> &sent);

/* A FakePeer session with an AIO context (no threads); the context goes with the fixture. */
class AioPeer {
public:
   explicit AioPeer(uint32_t flags = 0, uint32_t ioBufferSize = 0);
   ~AioPeer();
   NfcSession *Session() const { return mPeer.Session(); }
   FakePeer &Peer() { return mPeer; }
   NfcAioContext *Ctx() const { return Session()->aioContext; }
   /* Queues an operation the send loop has taken and sent. */
   NfcAioOp *AddSent(uint32_t type);

private:
   FakePeer mPeer;
};

} // namespace NfcTest
