/*
 * AIO test frames.
 */
#include "nfcAioFrames.h"

#include <gtest/gtest.h>

namespace NfcTest {

namespace {

// Builds the AIO frames that tests feed to a session and takes apart the frames a session sent,
// with byte-order code of its own so that a mistake in the library's encoding cannot cancel itself
// out. A test fills an AioBody field by field and AioFrame puts the 16-byte header in front;
// ParseIoFrames does the reverse for IO requests. AioPeer supplies a session with an AIO context
// and can place operations in it as if already sent.
void
PutLe(std::vector<uint8_t> &bytes, size_t offset, uint64_t value, int width)
{
   if (bytes.size() < offset + width) {
      bytes.resize(offset + width, 0);
   }
   for (int i = 0; i < width; i++) {
      bytes[offset + i] = static_cast<uint8_t>(value >> (8 * i));
   }
}

} // namespace

// Sets how many body bytes the frame carries. The field setters never change this, so a body
// without a call to Size goes out empty whatever was written into it.
AioBody &
AioBody::Size(uint32_t n)
{
   size = n;
   if (bytes.size() < n) {
      bytes.resize(n, 0);
   }
   return *this;
}

AioBody &
AioBody::U8(size_t offset, uint8_t value)
{
   PutLe(bytes, offset, value, 1);
   return *this;
}

AioBody &
AioBody::U32(size_t offset, uint32_t value)
{
   PutLe(bytes, offset, value, 4);
   return *this;
}

AioBody &
AioBody::U64(size_t offset, uint64_t value)
{
   PutLe(bytes, offset, value, 8);
   return *this;
}

std::string
AioFrame(uint32_t type, uint32_t opId, const AioBody &body, const std::string &trailing,
         uint32_t magic)
{
   std::vector<uint8_t> header;
   PutLe(header, 0, magic, 4);
   PutLe(header, 4, type, 4);
   PutLe(header, 8, body.size, 4);
   PutLe(header, 12, opId, 4);
   std::string out(header.begin(), header.end());
   // Works on a copy so that the caller's body can be reused. The resize cuts the default 60 bytes
   // down to the declared size, keeping the header's size field true.
   std::vector<uint8_t> b = body.bytes;
   b.resize(body.size, 0);
   out.append(b.begin(), b.end());
   return out + trailing;
}

uint32_t
LeU32(const uint8_t *p)
{
   // Each byte is widened before its shift; as a plain int, a top byte of 0x80 or more would be
   // shifted into the sign bit.
   return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

uint64_t
LeU64(const uint8_t *p)
{
   return uint64_t{LeU32(p)} | uint64_t{LeU32(p + 4)} << 32;
}

std::vector<SentFrame>
ParseIoFrames(const std::vector<uint8_t> &sent)
{
   std::vector<SentFrame> frames;
   size_t at = 0;
   while (at + 16 <= sent.size()) {
      SentFrame f;
      f.type = LeU32(&sent[at + 4]);
      uint32_t size = LeU32(&sent[at + 8]);
      f.opId = LeU32(&sent[at + 12]);
      at += 16;
      f.body.assign(sent.begin() + at, sent.begin() + at + size);
      at += size;
      uint32_t trailing = 0;
      // The header's size covers only the body. A write is followed by as many data bytes as the
      // field at +36 says, so a 60-byte body with 512 there takes 16 + 60 + 512 = 588 bytes. Reads
      // carry no data after the body.
      if (f.type == NFC_AIO_MSG_IO && (f.U32(8) & NFC_AIO_IO_READ) == 0) {
         trailing = f.U32(36);
      }
      f.trailing.assign(sent.begin() + at, sent.begin() + at + trailing);
      at += trailing;
      frames.push_back(f);
   }
   return frames;
}

AioPeer::AioPeer(uint32_t flags, uint32_t ioBufferSize)
{
   NfcAioSessionParams params{flags, ioBufferSize, 0, 0};
   EXPECT_EQ(NfcAioInitSession(mPeer.Session(), &params), NFC_SUCCESS);
}

AioPeer::~AioPeer()
{
   (void)NfcAioCleanupSession(mPeer.Session());
}

NfcAioOp *
AioPeer::AddSent(uint32_t type)
{
   // The operation is queued, marked as sent and taken off the send cursor under one lock, so
   // nobody sees it as still waiting to go out.
   NfcAioLock(Session());
   NfcAioOp *op = NfcAioAddOp(Session(), type);
   op->sendState = NFC_AIO_SENT;
   Ctx()->sendCursor = nullptr;
   NfcAioUnlock(Session());
   return op;
}

} // namespace NfcTest
