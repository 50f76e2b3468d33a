/*
 * AIO framing over a scripted peer: headers, the inline body and its drain, the magic check,
 * received strings, the read-ahead buffer, write chunking with compression, and the checks on
 * read chunks.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "nfclib/nfcAioInt.h"
#include "nfclib/nfcCompress.h"
#include "nfclib/nfcLog.h"
#include "nfclib/nfcSession.h"
#include "pendrix/captureSink.h"
#include "support/nfcAioFrames.h"
#include "support/nfcLogLines.h"
#include "tools/testsupport/bytesText.h"

namespace {

using NfcTest::AioBody;
using NfcTest::AioFrame;
using NfcTest::AioPeer;
using NfcTest::ParseIoFrames;
using NfcTest::SentFrame;
using NfcTest::Logged;
using NfcTest::NfcLines;
using Pendrix::Service::ScopedLogCapture;

// The buffer starts as 0xff, so a byte that the init leaves unwritten shows up. The header is four
// little-endian 32-bit words: magic, type, body size, op id. Op id 0x01020304 therefore ends the
// expected bytes as 4, 3, 2, 1, and the bytes behind the header must be cleared even though the
// body size is only 44.
TEST(NfcAioFramingTest, InitHeaderZeroesHeaderAndInlineBody)
{
   uint8_t m[NFC_AIO_MSG_BUFFER_SIZE];
   memset(m, 0xff, sizeof m);
   NfcAioInitHeader(m, NFC_AIO_MSG_IO, 0x01020304, 44);
   const uint8_t expected[16] = {0x7a, 0xda, 0x00, 0xa1, 7, 0, 0, 0, 44, 0, 0, 0, 4, 3, 2, 1};
   EXPECT_EQ(0, memcmp(m, expected, 16));
   for (size_t i = 16; i < sizeof m; i++) {
      ASSERT_EQ(m[i], 0) << i;
   }
   // Type 22 has a name, while 20 lies in a gap of the numbering and gets the fallback name.
   EXPECT_STREQ(NfcAio_MsgTypeName(22), "NFC_AIO_MSG_RESOURCE_POOL");
   EXPECT_STREQ(NfcAio_MsgTypeName(20), "NFC_AIO_MSG_UNKNOWN");
}

// The message buffer keeps 60 body bytes behind the 16-byte header. Of a 100-byte body the other
// 40 must still be read and dropped, or they would be taken for the next header.
TEST(NfcAioFramingTest, OversizedBodyKeepsSixtyBytesAndDrainsTheRest)
{
   AioPeer aio;
   AioBody big;
   big.Size(100);
   for (size_t i = 0; i < 100; i++) {
      // Body byte i holds i + 1, so the last byte kept, index 59, must read 60.
      big.U8(i, static_cast<uint8_t>(i + 1));
   }
   aio.Peer().Feed(AioFrame(NFC_AIO_MSG_IO, 7, big));
   // An empty-bodied frame behind the large one proves that the drain stopped at the right byte.
   aio.Peer().Feed(AioFrame(NFC_AIO_MSG_DDB_SET, 8, AioBody().Size(0)));
   uint8_t m[NFC_AIO_MSG_BUFFER_SIZE];
   ASSERT_EQ(NfcAioGetMessage(aio.Session(), m), NFC_SUCCESS);
   NfcAioHeader h = NfcAioParseHeader(m);
   // The header keeps the announced size, not the 60 bytes kept, so a caller must not use bodySize
   // as the count of valid inline bytes.
   EXPECT_EQ(h.bodySize, 100u);
   EXPECT_EQ(h.opId, 7u);
   EXPECT_EQ(m[16], 1);
   EXPECT_EQ(m[16 + 59], 60);
   ASSERT_EQ(NfcAioGetMessage(aio.Session(), m), NFC_SUCCESS);
   EXPECT_EQ(NfcAioParseHeader(m).type, uint32_t{NFC_AIO_MSG_DDB_SET});
   EXPECT_EQ(NfcAioParseHeader(m).opId, 8u);
   EXPECT_EQ(aio.Peer().Unread(), 0u);
}

// A stream with a bad header cannot be brought back into step, so the fault is stored in the
// session and outlives the call that found it.
TEST(NfcAioFramingTest, WrongMagicLatchesSessionErrorForLaterCalls)
{
   ScopedLogCapture capture;
   NfcLines lines;
   AioPeer aio;
   // The last argument replaces the magic; 0xA100DA7B differs from the right 0xA100DA7A in its
   // lowest bit only.
   aio.Peer().Feed(AioFrame(NFC_AIO_MSG_IO, 0, AioBody().Size(44), "", 0xA100DA7B));
   uint8_t m[NFC_AIO_MSG_BUFFER_SIZE];
   EXPECT_EQ(NfcAioGetMessage(aio.Session(), m), NFC_SESSION_ERROR);
   EXPECT_EQ(aio.Session()->aioFatalError, uint32_t{NFC_SESSION_ERROR});
   EXPECT_TRUE(Logged(capture, "invalid msg hdr magic #"));
   /* A later fault does not replace the first. */
   NfcAioLogFatalSessionError(aio.Session(), NFC_NETWORK_ERROR);
   EXPECT_EQ(aio.Session()->aioFatalError, uint32_t{NFC_SESSION_ERROR});
   // An entry point called after the fault returns the latched code, so callers see the original
   // cause and not the later network error.
   EXPECT_EQ(NfcAio_SetResourcePool(aio.Session(), 3), NFC_SESSION_ERROR);
   EXPECT_TRUE(Logged(capture, ": The session is in a faulted state: NFC_SESSION_ERROR"));
}

// A length is good from 1 up to limit - 1; zero and the limit itself are refused. The cases sit on
// both sides of these edges for two different limits.
TEST(NfcAioFramingTest, ReceivedStringLengthsAreChecked)
{
   struct Case {
      uint32_t length;
      uint32_t limit;
      NfcErrorCode result;
   };
   const Case cases[] = {
      {0, NFC_AIO_PATH_LIMIT, NFC_INVALID_ARGUMENT},
      {NFC_AIO_PATH_LIMIT, NFC_AIO_PATH_LIMIT, NFC_INVALID_ARGUMENT},
      {NFC_AIO_PATH_LIMIT - 1, NFC_AIO_PATH_LIMIT, NFC_SUCCESS},
      {1, NFC_AIO_DDB_VALUE_LIMIT, NFC_SUCCESS},
      {NFC_AIO_DDB_VALUE_LIMIT - 1, NFC_AIO_DDB_VALUE_LIMIT, NFC_SUCCESS},
      {NFC_AIO_DDB_VALUE_LIMIT, NFC_AIO_DDB_VALUE_LIMIT, NFC_INVALID_ARGUMENT},
   };
   for (const Case &c : cases) {
      AioPeer aio;
      aio.Peer().Feed(std::string(c.length, 'x') + "NEXT");
      // A non-null start value shows that a refused string sets the pointer to null and does not
      // just leave it alone.
      char *text = reinterpret_cast<char *>(1);
      EXPECT_EQ(NfcAioRecvString(aio.Session(), c.length, c.limit, &text), c.result) << c.length;
      if (c.result == NFC_SUCCESS) {
         ASSERT_NE(text, nullptr);
         EXPECT_EQ(std::string(text), std::string(c.length, 'x'));
         void *p = text;
         // A received string belongs to the caller and goes back through the session's own free,
         // because the session counts its allocations.
         NfcAioFree(aio.Session(), &p, 0);
      } else {
         EXPECT_EQ(text, nullptr);
      }
      /* The announced bytes are consumed either way: the stream stays in step. */
      char next[4];
      ASSERT_EQ(NfcAioRecvData(aio.Session(), next, 4), NFC_SUCCESS);
      EXPECT_EQ(std::string(next, 4), "NEXT") << c.length;
      // A refused length fails this one call only. Since its bytes were consumed, the session
      // needs no fault and stays usable.
      EXPECT_EQ(aio.Session()->aioFatalError, 0u);
   }
}

// All three frames are queued before the first receive, so one transport read can fetch all 84
// bytes (3 x (16 + 12)). Without read-ahead each message costs two reads, header and body, which
// gives 6.
TEST(NfcAioFramingTest, ReadAheadTurnsSmallReceivesIntoOneTransportRead)
{
   for (uint32_t flags : {0u, uint32_t{NFC_AIO_SESSION_NO_READ_AHEAD}}) {
      AioPeer aio(flags);
      for (uint32_t id = 0; id < 3; id++) {
         aio.Peer().Feed(AioFrame(NFC_AIO_MSG_SOCKET_OPTIONS, id,
                                  AioBody().Size(12).U32(0, 100 + id)));
      }
      uint8_t m[NFC_AIO_MSG_BUFFER_SIZE];
      for (uint32_t id = 0; id < 3; id++) {
         ASSERT_EQ(NfcAioGetMessage(aio.Session(), m), NFC_SUCCESS);
         EXPECT_EQ(NfcAioParseHeader(m).opId, id);
         EXPECT_EQ(NfcAioGet32(NfcAioBody(m), 0), 100 + id);
      }
      EXPECT_EQ(aio.Peer().Reads(), flags == 0 ? 1u : 6u);
   }
}

// Only the lowest bit decides: 1 and 3 both have it and give 16 bytes, while 2 lacks it and gives
// 0.
TEST(NfcAioFramingTest, ChecksumSizeNeedsBitOne)
{
   EXPECT_EQ(NfcAioSizeOfChecksum(1), 16u);
   EXPECT_EQ(NfcAioSizeOfChecksum(3), 16u);
   EXPECT_EQ(NfcAioSizeOfChecksum(2), 0u);
}

class IoChunks : public ::testing::Test {
protected:
   // The operation points into the caller's vector and does not own it, so the vector must outlive
   // the send and must not be resized meanwhile.
   NfcAioOp *Write(std::vector<uint8_t> &data, uint32_t compression)
   {
      NfcAioOp *op = mAio.AddSent(NFC_AIO_MSG_IO);
      op->serverHandle = 0x1122334455667788ull;
      op->compression = compression;
      op->offset = 4096;
      op->length = static_cast<uint32_t>(data.size());
      op->bufferLength = op->length;
      op->remaining = op->length;
      op->buffer = data.data();
      return op;
   }
   // The second argument is the IO buffer size; the chunk lengths expected by the tests below
   // follow from these 64 KiB.
   AioPeer mAio{0, 65536};
};

TEST_F(IoChunks, WriteGoesOutInChunksOfTheIoBufferSize)
{
   std::vector<uint8_t> data = GzaTest::SeededRandomBytes(200000, 1);
   NfcAioOp *op = Write(data, NFC_COMPRESSION_NONE);
   ASSERT_EQ(NfcAioSndIoMsg(mAio.Session(), op), NFC_SUCCESS);
   std::vector<SentFrame> frames = ParseIoFrames(mAio.Peer().Sent());
   ASSERT_EQ(frames.size(), 4u);
   const uint32_t offsets[] = {0, 65536, 131072, 196608};
   // 200000 = 3 x 65536 + 3392, so the fourth chunk is a short one.
   const uint32_t lengths[] = {65536, 65536, 65536, 3392};
   std::vector<uint8_t> joined;
   for (size_t i = 0; i < 4; i++) {
      const SentFrame &f = frames[i];
      EXPECT_EQ(f.type, uint32_t{NFC_AIO_MSG_IO});
      EXPECT_EQ(f.opId, op->opId);
      ASSERT_EQ(f.body.size(), 44u);
      EXPECT_EQ(f.U64(0), 0x1122334455667788ull);
      EXPECT_EQ(f.U32(8), 0u);
      // File offset (+16) and total length (+24) repeat unchanged in every frame; only the chunk
      // offset at +28 moves. A chunk's place in the file is thus the sum of +16 and +28.
      EXPECT_EQ(f.U64(16), 4096u);
      EXPECT_EQ(f.U32(24), 200000u);
      EXPECT_EQ(f.U32(28), offsets[i]);
      EXPECT_EQ(f.U32(32), lengths[i]);
      // +32 is the plain chunk length and +36 the number of bytes that follow the frame; without
      // compression they are equal.
      EXPECT_EQ(f.U32(36), lengths[i]);
      EXPECT_EQ(f.U32(40), 0u);
      joined.insert(joined.end(), f.trailing.begin(), f.trailing.end());
   }
   EXPECT_EQ(joined, data);
}

// Compression is decided chunk by chunk. The zero half shrinks and goes out packed; the random
// half does not, so its frame must say 0 at +12, or the peer would try to decode raw bytes. The
// operation's own setting does not change what the second frame announces.
TEST_F(IoChunks, ChunkThatDoesNotShrinkGoesRawInThatFrameOnly)
{
   std::vector<uint8_t> data(131072, 0);
   std::vector<uint8_t> noise = GzaTest::SeededRandomBytes(65536, 2);
   memcpy(data.data() + 65536, noise.data(), noise.size());
   NfcAioOp *op = Write(data, NFC_COMPRESSION_ZLIB);
   ASSERT_EQ(NfcAioSndIoMsg(mAio.Session(), op), NFC_SUCCESS);
   std::vector<SentFrame> frames = ParseIoFrames(mAio.Peer().Sent());
   ASSERT_EQ(frames.size(), 2u);
   EXPECT_EQ(frames[0].U32(12), uint32_t{NFC_COMPRESSION_ZLIB});
   EXPECT_LT(frames[0].U32(36), 65536u);
   EXPECT_EQ(frames[0].U32(32), 65536u);
   // Filled with 0xff so that the zeros compared below can only come from the decompressor.
   std::vector<uint8_t> plain(65536, 0xff);
   size_t produced = 0;
   ASSERT_TRUE(NfcFssrvrDecompress(NFC_COMPRESSION_ZLIB, frames[0].trailing.data(),
                                   frames[0].trailing.size(), plain.data(), plain.size(),
                                   &produced));
   EXPECT_EQ(produced, 65536u);
   EXPECT_EQ(plain, std::vector<uint8_t>(65536, 0));
   EXPECT_EQ(frames[1].U32(12), 0u);
   EXPECT_EQ(frames[1].U32(36), 65536u);
   EXPECT_EQ(frames[1].trailing, noise);
}

TEST_F(IoChunks, ReadIsOneRequestAndSyncCarriesNoLengths)
{
   std::vector<uint8_t> buffer(5000);
   // The write helper is reused and turned into a read by its flags; the buffer is then the target
   // and nothing of it is sent.
   NfcAioOp *read = Write(buffer, NFC_COMPRESSION_FASTLZ);
   read->ioFlags = NFC_AIO_IO_READ;
   NfcAioOp *sync = mAio.AddSent(NFC_AIO_MSG_IO);
   sync->ioFlags = NFC_AIO_IO_SYNC;
   ASSERT_EQ(NfcAioSndIoMsg(mAio.Session(), read), NFC_SUCCESS);
   ASSERT_EQ(NfcAioSndIoMsg(mAio.Session(), sync), NFC_SUCCESS);
   std::vector<SentFrame> frames = ParseIoFrames(mAio.Peer().Sent());
   ASSERT_EQ(frames.size(), 2u);
   EXPECT_EQ(frames[0].U32(8), 1u);
   // A read request names the compression of the operation although no data follows the frame.
   EXPECT_EQ(frames[0].U32(12), uint32_t{NFC_COMPRESSION_FASTLZ});
   EXPECT_EQ(frames[0].U32(24), 5000u);
   EXPECT_EQ(frames[0].U32(32), 5000u);
   EXPECT_EQ(frames[0].U32(36), 5000u);
   EXPECT_TRUE(frames[0].trailing.empty());
   EXPECT_EQ(frames[1].U32(8), 2u);
   // The OR is zero only when all three length fields are zero.
   EXPECT_EQ(frames[1].U32(24) | frames[1].U32(32) | frames[1].U32(36), 0u);
}

// Kept apart from the fixture so that a table test can build a new session for each case.
struct ReadPeer {
   NfcAioOp *Read(uint32_t length)
   {
      // The 0xAB fill marks bytes that no reply has stored yet.
      mBuffer.assign(length, 0xAB);
      NfcAioOp *op = mAio.AddSent(NFC_AIO_MSG_IO);
      op->ioFlags = NFC_AIO_IO_READ;
      op->length = length;
      op->bufferLength = length;
      op->remaining = length;
      op->buffer = mBuffer.data();
      return op;
   }
   /* Feeds one chunk reply and hands it to the IO receive. */
   NfcErrorCode Reply(NfcAioOp *op, uint32_t flags, uint32_t compression, uint32_t chunkOffset,
                      uint32_t chunkLength, const std::string &data)
   {
      mAio.Peer().Feed(AioFrame(NFC_AIO_MSG_IO, op->opId,
                                AioBody()
                                   .Size(44)
                                   .U32(8, flags)
                                   .U32(12, compression)
                                   .U32(28, chunkOffset)
                                   .U32(32, chunkLength)
                                   .U32(36, static_cast<uint32_t>(data.size())),
                                data));
      uint8_t m[NFC_AIO_MSG_BUFFER_SIZE];
      // An EXPECT, because the ASSERT macros return without a value and cannot be used in a
      // function that returns one.
      EXPECT_EQ(NfcAioGetMessage(mAio.Session(), m), NFC_SUCCESS);
      return NfcAioRcvIoMsg(mAio.Session(), op, m);
   }
   AioPeer mAio;
   std::vector<uint8_t> mBuffer;
};

class ReadReplies : public ::testing::Test, public ReadPeer {};

TEST_F(ReadReplies, SplitReadFillsTheBufferChunkByChunk)
{
   NfcAioOp *op = Read(100000);
   std::vector<uint8_t> expected = GzaTest::SeededRandomBytes(100000, 3);
   // The first chunk is made all zero so that it packs well; the other 34464 bytes stay random and
   // travel raw.
   memset(expected.data(), 0, 65536);
   std::vector<uint8_t> packed(70000);
   size_t packedLength = 0;
   ASSERT_TRUE(NfcFssrvrCompress(NFC_COMPRESSION_ZLIB, expected.data(), 65536, packed.data(),
                                 packed.size(), &packedLength));
   ASSERT_EQ(Reply(op, 1, NFC_COMPRESSION_ZLIB, 0, 65536,
                   std::string(packed.begin(), packed.begin() + packedLength)),
             NFC_SUCCESS);
   // remaining falls by the plain chunk length, not by the smaller number of packed bytes
   // received.
   EXPECT_EQ(op->remaining, 100000u - 65536u);
   ASSERT_EQ(Reply(op, 1, 0, 65536, 100000 - 65536,
                   std::string(expected.begin() + 65536, expected.end())),
             NFC_SUCCESS);
   EXPECT_EQ(op->remaining, 0u);
   EXPECT_EQ(mBuffer, expected);
}

// The length and direction checks must come before any copy into the caller's buffer. In the first
// case 900 + 200 = 1100 passes the end of the 1000-byte buffer; in the second, 136 bytes are
// announced for a plain chunk of 100.
TEST_F(ReadReplies, BadChunksLatchBeforeAByteIsStored)
{
   struct Case {
      const char *what;
      uint32_t flags;
      uint32_t compression;
      uint32_t chunkOffset;
      uint32_t chunkLength;
      size_t dataLength;
      bool forWrite;
      NfcErrorCode result;
   };
   const Case cases[] = {
      {"beyond the buffer", 1, 0, 900, 200, 200, false, NFC_SESSION_ERROR},
      {"plain with +36 unlike +32", 1, 0, 0, 100, 136, false, NFC_SESSION_ERROR},
      {"compressed beyond its bound", 1, NFC_COMPRESSION_SKIPZ, 0, 100, 200, false,
       NFC_SESSION_ERROR},
      {"read data for a write", 1, 0, 0, 100, 100, true, NFC_SESSION_ERROR},
      {"undecodable compressed data", 1, NFC_COMPRESSION_ZLIB, 0, 100, 50, false,
       NFC_COMPRESSION_ERROR},
   };
   for (const Case &c : cases) {
      // A fault stays latched in its session, so each case needs a new one.
      ReadPeer fresh;
      NfcAioOp *op = fresh.Read(1000);
      if (c.forWrite) {
         op->ioFlags = 0;
      }
      EXPECT_EQ(fresh.Reply(op, c.flags, c.compression, c.chunkOffset, c.chunkLength,
                            std::string(c.dataLength, '\x01')),
                c.result)
         << c.what;
      EXPECT_EQ(fresh.mAio.Session()->aioFatalError, uint32_t{c.result}) << c.what;
      // Undecodable data is found only while decoding, so the untouched buffer is asserted just
      // for the cases refused by the checks.
      if (c.result == NFC_SESSION_ERROR) {
         EXPECT_EQ(fresh.mBuffer, std::vector<uint8_t>(1000, 0xAB)) << c.what;
      }
   }
}

// A reply without the read flag acknowledges the whole operation: remaining drops from 5000 to 0
// in one step although the chunk fields are zero.
TEST_F(ReadReplies, AcknowledgementEndsTheOperation)
{
   NfcAioOp *op = mAio.AddSent(NFC_AIO_MSG_IO);
   op->remaining = 5000;
   EXPECT_EQ(Reply(op, 0, 0, 0, 0, ""), NFC_SUCCESS);
   EXPECT_EQ(op->remaining, 0u);
}

} // namespace
