/*
 * The server end of an AIO session: the IO buffer set's limits, the session's NFC state, the
 * clean-up of its files' back-ends, and the stream buffers against the stream-memory quota.
 */
#include <gtest/gtest.h>

#include "nfclib/nfcAioServer.h"

#include "nfclib/nfcAioInt.h"
#include "nfclib/nfcFile.h"
#include "nfclib/nfcMem.h"
#include "nfclib/nfcSession.h"
#include "nfclib/nfcState.h"
#include "support/nfcFakePeer.h"
#include "support/nfcLogLines.h"

namespace {

// Runs the server half of an AIO session in one process, on the session of a fake peer whose type
// is switched to server. The fixture's tests set up the AIO context, then use its buffer set, open
// file list or request queue, and take it apart through the clean-up calls. The fixture records
// memory in use before the context exists and compares it after the last clean-up, so a record
// that is not freed fails the test. A last test, outside the fixture, checks stream buffers
// against their own counter.
class AioServer : public ::testing::Test {
protected:
   void SetUp() override
   {
      mSession = mPeer.Session();
      mSession->type = NFC_SESSION_SERVER;
      mStart = NfcMemGetInUse();
   }
   void TearDown() override
   {
      // Also runs after tests that have cleaned up already, so a session with a null AIO context
      // must give success too. Where a test ran only the server clean-up, this frees the context
      // itself.
      EXPECT_EQ(NfcAioCleanupSession(mSession), NFC_SUCCESS);
      EXPECT_EQ(NfcMemGetInUse(), mStart);
   }
   NfcTest::FakePeer mPeer;
   NfcSession *mSession = nullptr;
   uint64_t mStart = 0;
};

TEST_F(AioServer, BufferSetLimits)
{
   // The first two rows separate the per-buffer limit from the total: 4 x 4194304 is 16777216
   // bytes and passes, while a single buffer of 4194305 fails. In the fourth row the product is
   // 2^52, whose low 32 bits are 0, so a 32-bit total would look small enough.
   struct Case {
      uint32_t size;
      uint32_t count;
      NfcErrorCode result;
      int32_t buffers;
   } const cases[] = {
      {4194304, 4, NFC_SUCCESS, 4},
      {4194305, 1, NFC_NO_MEMORY, 0},
      {4194304, 5, NFC_NO_MEMORY, 0},          /* 20 MiB */
      {4194304, 0x40000000u, NFC_NO_MEMORY, 0}, /* the product wraps in 32 bits */
      {0, 0, NFC_SUCCESS, 4},                  /* 65536 and 4 */
      {1, 16777216, NFC_NO_MEMORY, 0} /* within the total, but the quota refuses */,
   };
   // 64 MiB spread over the last row's 16777216 buffers leaves 4 bytes for each, less than one
   // buffer record needs.
   NfcMemSetLimits(64 * 1024 * 1024, 32 * 1024 * 1024);
   for (const Case &c : cases) {
      SCOPED_TRACE(testing::Message() << c.size << " x " << c.count);
      NfcAioSessionParams params{0, c.size, c.count, 0};
      EXPECT_EQ(NfcAioInitSession(mSession, &params), c.result);
      if (c.result == NFC_SUCCESS) {
         NfcAioIoBufferSet *set = static_cast<NfcAioIoBufferSet *>(
            mSession->aioContext->serverBufferSet);
         // No buffer has been taken yet, so the free count is the whole set.
         EXPECT_EQ(NfcAioIoBufferSetFree(set), c.buffers);
         EXPECT_EQ(mSession->nfcState, static_cast<uint32_t>(NFC_AIO_SESSION));
         EXPECT_EQ(NfcAioCleanupSession(mSession), NFC_SUCCESS);
      } else {
         EXPECT_EQ(mSession->aioContext, nullptr);
      }
      EXPECT_EQ(mSession->nfcState, static_cast<uint32_t>(NFC_IDLE));
      EXPECT_EQ(NfcMemGetInUse(), mStart);
   }
   // The limits are not tied to a session and would stay in force for later tests.
   NfcMemSetLimits(NFC_DEFAULT_MEM_MAX, NFC_DEFAULT_STREAM_MEM_MAX);
}

int gCloses = 0;

NfcErrorCode
CountClose(void *, uint64_t *)
{
   gCloses++;
   return NFC_SUCCESS;
}

TEST_F(AioServer, CleanupClosesEachBackEndOnceAndFreesItsRecords)
{
   NfcAioSessionParams params{};
   ASSERT_EQ(NfcAioInitSession(mSession, &params), NFC_SUCCESS);
   // The ops and the backend are static because TearDown may still close files through them after
   // an early return from the test body.
   static NfcFileOps ops{};
   ops.Close = CountClose;
   static int backend = 0;
   gCloses = 0;
   for (int i = 0; i < 2; i++) {
      void *record = NfcAioCalloc(mSession, 1, sizeof(NfcAioFile), false);
      NfcAioFile *file = new (record) NfcAioFile{};
      file->session = mSession;
      file->path = NfcAioStrdup(mSession, i == 0 ? "a" : "b");
      NfcFileHandle *handle = static_cast<NfcFileHandle *>(
         NfcAioCalloc(mSession, 1, sizeof(NfcFileHandle), true));
      handle->ops = &ops;
      handle->backendHandle = &backend;
      file->backendHandle = handle;
      ASSERT_TRUE(NfcAioListAppend(mSession, &mSession->aioContext->openFiles, file));
   }
   // Empties the session but leaves the context in place, which is why its fields can be read
   // below.
   EXPECT_EQ(NfcAioCleanupServerSession(mSession), NFC_SUCCESS);
   EXPECT_EQ(gCloses, 2);
   EXPECT_EQ(mSession->aioContext->openFiles.count, 0);
   EXPECT_EQ(mSession->aioContext->serverBufferSet, nullptr);
   EXPECT_EQ(mSession->nfcState, static_cast<uint32_t>(NFC_IDLE));

   /* A closed handle closes again as 0 without a call. */
   NfcFileHandle handle{};
   handle.ops = &ops;
   handle.backendHandle = &backend;
   EXPECT_EQ(NfcAioCloseFileHandle(&handle, nullptr), NFC_SUCCESS);
   EXPECT_EQ(handle.backendHandle, nullptr);
   EXPECT_EQ(NfcAioCloseFileHandle(&handle, nullptr), NFC_SUCCESS);
   EXPECT_EQ(NfcAioCloseFileHandle(nullptr, nullptr), NFC_SUCCESS);
   // Two closes came from the files and one from the first close of this handle; the repeat and
   // the null handle add none.
   EXPECT_EQ(gCloses, 3);
}

/*
 * The set hands out each buffer once until it comes back; requests left in the queue are freed
 * with the two buffers they own when the session goes, without a leak line.
 */
TEST_F(AioServer, BuffersAndRequestQueue)
{
   NfcAioSessionParams params{0, 4096, 2, 0};
   ASSERT_EQ(NfcAioInitSession(mSession, &params), NFC_SUCCESS);
   NfcAioContext *ctx = mSession->aioContext;
   ASSERT_NE(ctx->serverRequests, nullptr);
   // Taking and returning buffers happens under the session lock, while the queue calls further
   // down are made without it.
   NfcAioLock(mSession);
   NfcAioIoBuffer *first = NfcAioTakeIoBuffer(mSession);
   NfcAioIoBuffer *second = NfcAioTakeIoBuffer(mSession);
   // With both buffers out, the take returns null at once instead of waiting.
   EXPECT_EQ(NfcAioTakeIoBuffer(mSession), nullptr);
   ASSERT_NE(first, nullptr);
   ASSERT_NE(second, nullptr);
   EXPECT_EQ(first->size, 4096u + NFC_AIO_MSG_BUFFER_SIZE);
   uint8_t *data = first->data;
   NfcAioReturnIoBuffer(mSession, first);
   // The second buffer is still out, so this can only be the one just returned.
   first = NfcAioTakeIoBuffer(mSession);
   EXPECT_EQ(first->data, data); /* the data area is kept for the next request */
   NfcAioUnlock(mSession);

   NfcAioIoBuffer *strings[2];
   NfcAioServerRequest *requests[2];
   for (int i = 0; i < 2; i++) {
      strings[i] = static_cast<NfcAioIoBuffer *>(
         NfcAioCalloc(mSession, 1, sizeof(NfcAioIoBuffer), true));
      strings[i]->data = static_cast<uint8_t *>(NfcAioCalloc(mSession, 1, 100, false));
      requests[i] = static_cast<NfcAioServerRequest *>(
         NfcAioCalloc(mSession, 1, sizeof(NfcAioServerRequest), true));
      requests[i]->buffers[0] = i == 0 ? first : second;
      requests[i]->buffers[1] = strings[i];
      ASSERT_TRUE(NfcAioQueueRequest(mSession, requests[i]));
   }
   EXPECT_EQ(NfcAioNextRequest(mSession), requests[0]);
   // A request taken off the queue belongs to the caller, and the session's clean-up would no
   // longer find it.
   NfcAioFreeServerRequest(mSession, requests[0]);
   /* Requests left are still handed out after the stop; then none. */
   NfcAioStopRequests(mSession);
   EXPECT_EQ(NfcAioNextRequest(mSession), requests[1]);
   EXPECT_EQ(NfcAioNextRequest(mSession), nullptr);
   // Put back so that the clean-up finds one request in the queue; queueing still works after the
   // stop.
   ASSERT_TRUE(NfcAioQueueRequest(mSession, requests[1]));

   Pendrix::Service::ScopedLogCapture capture;
   NfcTest::NfcLines lines(NFC_LOG_VERBOSE);
   EXPECT_EQ(NfcAioCleanupSession(mSession), NFC_SUCCESS);
   // Seeing this line also shows that the capture works, without which the missing leak line would
   // prove nothing.
   EXPECT_TRUE(NfcTest::Logged(capture, "Unchecked free"));
   EXPECT_FALSE(NfcTest::Logged(capture, "Memory leak detected"));
}

TEST(StreamBuf, DefaultSizeQuotaAndRefusal)
{
   NfcTest::FakePeer peer;
   uint64_t start = NfcMemGetStreamInUse();
   uint32_t size = 0;
   void *buffer = NfcAllocStreamBuf(peer.Session(), 0, &size);
   ASSERT_NE(buffer, nullptr);
   EXPECT_EQ(size, 262144u);
   EXPECT_EQ(NfcMemGetStreamInUse(), start + 262144);
   EXPECT_EQ(static_cast<uint8_t *>(buffer)[262143], 0);
   NfcFreeStreamBuf(peer.Session(), buffer, size);
   EXPECT_EQ(NfcMemGetStreamInUse(), start);
   // A null buffer must not lower the counter by the 4096 passed with it.
   NfcFreeStreamBuf(peer.Session(), nullptr, 4096);
   EXPECT_EQ(NfcMemGetStreamInUse(), start);

   /* Refused by the stream cap: nothing allocated, nothing reserved. */
   NfcMemSetLimits(NFC_DEFAULT_MEM_MAX, 100000);
   // A marker value: the refused call must leave the caller's size untouched.
   size = 7;
   EXPECT_EQ(NfcAllocStreamBuf(peer.Session(), 200000, &size), nullptr);
   EXPECT_EQ(size, 7u);
   EXPECT_EQ(NfcMemGetStreamInUse(), start);
   NfcMemSetLimits(NFC_DEFAULT_MEM_MAX, NFC_DEFAULT_STREAM_MEM_MAX);
}

} // namespace
