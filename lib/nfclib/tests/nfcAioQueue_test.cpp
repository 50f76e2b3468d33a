/*
 * The receive side of the AIO operation queue, driven reply by reply without threads: batched
 * write acknowledgements, the replies that must break the session, error replies, the disk
 * database replies, progress and cancel, the session async lock and the allocation count.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "misc/container/bitvector.h"
#include "nfclib/nfcAioInt.h"
#include "nfclib/nfcLog.h"
#include "nfclib/nfcSession.h"
#include "pendrix/captureSink.h"
#include "support/nfcAioFrames.h"
#include "support/nfcLogLines.h"

namespace {

using NfcTest::AioBody;
using NfcTest::AioFrame;
using NfcTest::AioPeer;
using NfcTest::Logged;
using NfcTest::NfcLines;
using Pendrix::Service::ScopedLogCapture;

// One entry for each callback run, in the order of the runs, so the tests can check order as well
// as results.
struct Completion {
   uint32_t opId;
   uint32_t result;
};

// Serves as the completion callback. The op id arrives as an integer packed into the operation's
// out pointer, as Io sets it; an operation that leaves out null is recorded with id 0.
void
Record(uint32_t result, void *arg, void *out)
{
   auto *list = static_cast<std::vector<Completion> *>(arg);
   list->push_back({static_cast<uint32_t>(reinterpret_cast<uintptr_t>(out)), result});
}

// Takes the place of the receive loop: one message is read and handled on the test's own thread,
// so the state after each reply can be checked without waiting. It is separate from the fixture to
// let table tests start each case with a new session.
struct ReplyPeer {
   /* Feeds a frame and hands it to the reply handling; false when it ends the loop. */
   bool Handle(const std::string &frame)
   {
      mAio.Peer().Feed(frame);
      uint8_t m[NFC_AIO_MSG_BUFFER_SIZE];
      // A message that cannot be read ends the loop just as a reply that breaks the session does,
      // so callers tell the two apart by the latched error.
      if (NfcAioGetMessage(mAio.Session(), m) != NFC_SUCCESS) {
         return false;
      }
      return NfcAioHandleReply(mAio.Session(), m, &mLast);
   }
   // Queues an IO operation as already sent, since a reply to an unsent one would break the
   // session. The handle stands for the file on the server.
   NfcAioOp *Io(bool read, uint64_t handle = 9)
   {
      NfcAioOp *op = mAio.AddSent(NFC_AIO_MSG_IO);
      op->ioFlags = read ? NFC_AIO_IO_READ : 0;
      op->serverHandle = handle;
      op->remaining = 512;
      op->length = 512;
      op->callback = Record;
      op->arg = &mDone;
      // Packs the op id into the pointer that Record gets back; it is not an address and must not
      // be dereferenced.
      op->out = reinterpret_cast<void *>(uintptr_t{op->opId});
      return op;
   }
   // The header names the first acknowledged operation and +40 the last one, so one reply can
   // cover a run of writes.
   std::string Ack(uint32_t opId, uint32_t lastAcked)
   {
      return AioFrame(NFC_AIO_MSG_IO, opId, AioBody().Size(44).U32(40, lastAcked));
   }
   uint32_t Fatal() const { return mAio.Session()->aioFatalError; }
   std::vector<uint32_t> DoneIds() const
   {
      std::vector<uint32_t> ids;
      for (const Completion &c : mDone) {
         ids.push_back(c.opId);
      }
      return ids;
   }

   AioPeer mAio;
   uint32_t mLast = 0;
   std::vector<Completion> mDone;
};

class Replies : public ::testing::Test, public ReplyPeer {};

// An acknowledgement completes the writes from the header's op id up to the one at +40, in id
// order. With h as the first id, {write, read, write} and h + 2 at +40 complete h and h + 2; the
// read stays queued because it still waits for its data. When +40 equals the op id, just that
// write completes.
TEST_F(Replies, BatchedAcknowledgementsCompleteTheRunOfWrites)
{
   struct Case {
      const char *what;
      std::vector<bool> reads; /* the operations h, h+1, h+2 */
      uint32_t lastAckedOffset;
      std::vector<uint32_t> completed; /* offsets from h */
   };
   const Case cases[] = {
      {"three writes", {false, false, false}, 2, {0, 1, 2}},
      {"a read in between", {false, true, false}, 2, {0, 2}},
      {"+40 equal to the op id", {false, false, false}, 0, {0}},
   };
   for (const Case &c : cases) {
      ReplyPeer t;
      /* Unrelated operations first, so that h is not 0. */
      t.mAio.AddSent(NFC_AIO_MSG_DDB_SET);
      t.mAio.AddSent(NFC_AIO_MSG_DDB_SET);
      uint32_t h = t.Io(c.reads[0])->opId;
      for (size_t i = 1; i < c.reads.size(); i++) {
         t.Io(c.reads[i]);
      }
      t.Io(false, 77); /* another file's write inside the id range is never acknowledged */
      EXPECT_TRUE(t.Handle(t.Ack(h, h + c.lastAckedOffset))) << c.what;
      std::vector<uint32_t> expected;
      for (uint32_t offset : c.completed) {
         expected.push_back(h + offset);
      }
      EXPECT_EQ(t.DoneIds(), expected) << c.what;
      EXPECT_EQ(t.Fatal(), 0u) << c.what;
   }
}

// Each case must end the loop, latch NFC_SESSION_ERROR, give back what it allocated and store
// nothing in the result. These replies show that the two sides disagree about the stream or its
// operations, so failing the one operation would not be enough.
TEST_F(Replies, RepliesThatBreakTheSession)
{
   struct Case {
      const char *what;
      uint32_t type;  /* of the queued operation */
      bool sent;
      // The frame is built by a function because the op id is known only once the operation has
      // been queued.
      std::string (*frame)(uint32_t opId);
   };
   const Case cases[] = {
      {"reply before the send", NFC_AIO_MSG_DDB_SET, false,
       [](uint32_t id) { return AioFrame(NFC_AIO_MSG_DDB_SET, id, AioBody().Size(0)); }},
      {"error before the send", NFC_AIO_MSG_DDB_SET, false,
       [](uint32_t id) { return AioFrame(NFC_AIO_MSG_ERROR, id, AioBody().Size(16).U32(0, 4)); }},
      {"reply of another type", NFC_AIO_MSG_DDB_SET, true,
       [](uint32_t id) { return AioFrame(NFC_AIO_MSG_DDB_GET, id, AioBody().Size(16)); }},
      {"unknown op id", NFC_AIO_MSG_DDB_SET, true,
       [](uint32_t id) { return AioFrame(NFC_AIO_MSG_DDB_SET, id + 5, AioBody().Size(0)); }},
      {"unknown message type", NFC_AIO_MSG_DDB_SET, true,
       [](uint32_t id) { return AioFrame(23, id, AioBody().Size(0)); }},
      {"DDB key block above 1 MiB", NFC_AIO_MSG_DDB_ENUM, true,
       [](uint32_t id) {
          // 0x100001 is one byte above the limit of 1 MiB, and no key data follows: the announced
          // length alone must be enough for the refusal.
          return AioFrame(NFC_AIO_MSG_DDB_ENUM, id, AioBody().Size(12).U32(8, 0x100001));
       }},
      {"chunk words beyond the vector", NFC_AIO_MSG_GET_ALLOCATED_CHUNKS, true,
       [](uint32_t id) {
          // Three words are announced while a vector of 64 bits holds two. The words are all ones,
          // so one stored before the check would show in the bit vector.
          return AioFrame(NFC_AIO_MSG_GET_ALLOCATED_CHUNKS, id, AioBody().Size(48).U32(44, 3),
                          std::string(12, '\xff'));
       }},
      {"error-injection reply", NFC_AIO_MSG_INJECT_ERROR, true,
       [](uint32_t id) { return AioFrame(NFC_AIO_MSG_INJECT_ERROR, id, AioBody().Size(36)); }},
      {"control reply of another kind", NFC_AIO_MSG_CONTROL_VESK, true,
       [](uint32_t id) {
          // The operation was queued with its kind left at 0 and the reply says 2. The message
          // type matches, so the kind has to be compared as well.
          return AioFrame(NFC_AIO_MSG_CONTROL_VESK, id, AioBody().Size(22).U32(0, 2));
       }},
      {"error text above 64 KiB", NFC_AIO_MSG_DDB_SET, true,
       [](uint32_t id) {
          // 65537 is one byte above the 64 KiB limit.
          return AioFrame(NFC_AIO_MSG_ERROR, id, AioBody().Size(16).U32(0, 4).U32(12, 65537));
       }},
   };
   for (const Case &c : cases) {
      ReplyPeer t;
      BitVector *bits = BitVector_Alloc(64); /* two words */
      NfcAioChunkResult chunks{0, 64, bits};
      NfcAioOp *op = t.mAio.AddSent(c.type);
      op->out = c.type == NFC_AIO_MSG_GET_ALLOCATED_CHUNKS ? &chunks : nullptr;
      op->sendState = c.sent ? NFC_AIO_SENT : NFC_AIO_NOT_SENT;
      /* The read-ahead buffer is made before the count is taken. */
      ASSERT_NE(NfcAioGetBuffer(t.mAio.Session(), &t.mAio.Ctx()->readAhead,
                                NFC_AIO_READ_AHEAD_SIZE),
                nullptr);
      uint32_t counted = t.mAio.Ctx()->allocCount.load();
      EXPECT_FALSE(t.Handle(c.frame(op->opId))) << c.what;
      EXPECT_EQ(t.Fatal(), uint32_t{NFC_SESSION_ERROR}) << c.what;
      // An equal count means that the refusal left no allocation behind.
      EXPECT_EQ(t.mAio.Ctx()->allocCount.load(), counted) << c.what;
      EXPECT_EQ(bits->words[0], 0u) << c.what;
      free(bits);
   }
}

// Progress and abort messages concern the session or name their operation in the body, so the op
// id in their header must not be looked up as a reply.
TEST_F(Replies, ProgressAndAbortCarryNoOperation)
{
   NfcAioOp *op = mAio.AddSent(NFC_AIO_MSG_DDB_SET);
   /* Header op ids that match an operation do not make them replies to it. */
   EXPECT_TRUE(Handle(AioFrame(NFC_AIO_MSG_PROGRESS, op->opId, AioBody().Size(20).U32(0, 99))));
   EXPECT_FALSE(op->done);
   EXPECT_FALSE(Handle(AioFrame(NFC_AIO_MSG_ABORT_SESSION, op->opId,
                                AioBody().Size(4).U32(0, NFC_SERVER_SHUTDOWN))));
   // The abort's code goes out through the last-result argument, where the caller of the reply
   // handling picks it up.
   EXPECT_EQ(mLast, uint32_t{NFC_SERVER_SHUTDOWN});
   EXPECT_EQ(Fatal(), 0u); /* the loop latches its result on its way out */
   EXPECT_FALSE(Handle(AioFrame(NFC_AIO_MSG_ABORT_SESSION, 0, AioBody().Size(4).U32(0, 50))));
   // Code 50 is not passed on as it came but turned into NFC_INVALID_REQUEST.
   EXPECT_EQ(mLast, uint32_t{NFC_INVALID_REQUEST});
}

// An error reply does not complete its operation. It stores the code at +0 and the 64-bit detail
// at +4; the normal reply of the operation's own type that follows runs the callback with the
// stored code.
TEST_F(Replies, ErrorReplyRecordsItsCodeAndTheFollowingReplyCompletes)
{
   ScopedLogCapture capture;
   NfcLines lines;
   mAio.Session()->connected = 1;
   uint64_t detail = 0;
   NfcAioOp *op = mAio.AddSent(NFC_AIO_MSG_DDB_SET);
   op->detailOut = &detail;
   op->callback = Record;
   op->arg = &mDone;
   // Of these 1500 bytes 477 must be drained.
   std::string text(1500, 'e');
   ASSERT_TRUE(Handle(AioFrame(NFC_AIO_MSG_ERROR, op->opId,
                               AioBody().Size(16).U32(0, NFC_FILE_ERROR).U64(4, 0x504).U32(
                                  12, static_cast<uint32_t>(text.size())),
                               text)));
   EXPECT_TRUE(mDone.empty());
   EXPECT_EQ(detail, 0x504u);
   /* 1023 bytes are kept and the rest drained: the next reply is read in step. */
   EXPECT_TRUE(Logged(capture, "Error from server: " + std::string(900, 'e')));
   ASSERT_TRUE(Handle(AioFrame(NFC_AIO_MSG_DDB_SET, op->opId, AioBody().Size(0))));
   ASSERT_EQ(mDone.size(), 1u);
   EXPECT_EQ(mDone[0].result, uint32_t{NFC_FILE_ERROR});

   /* Code 0 in an error reply is no success. */
   NfcAioOp *second = mAio.AddSent(NFC_AIO_MSG_DDB_SET);
   second->callback = Record;
   second->arg = &mDone;
   // The zeroed body carries code 0. Taken literally it would let the following reply report
   // success, so NFC_SESSION_ERROR is stored in its place.
   ASSERT_TRUE(Handle(AioFrame(NFC_AIO_MSG_ERROR, second->opId, AioBody().Size(16))));
   ASSERT_TRUE(Handle(AioFrame(NFC_AIO_MSG_DDB_SET, second->opId, AioBody().Size(0))));
   ASSERT_EQ(mDone.size(), 2u);
   EXPECT_EQ(mDone[1].result, uint32_t{NFC_SESSION_ERROR});
}

TEST_F(Replies, DiskDatabaseReplies)
{
   NfcAioDdbKeys keys{};
   NfcAioOp *enumOp = mAio.AddSent(NFC_AIO_MSG_DDB_ENUM);
   enumOp->out = &keys;
   // The key block is 5 bytes holding two terminated strings. The explicit length is needed
   // because a std::string built from the bare literal would stop at the first zero byte.
   ASSERT_TRUE(Handle(AioFrame(NFC_AIO_MSG_DDB_ENUM, enumOp->opId, AioBody().Size(12).U32(8, 5),
                               std::string("a\0bc\0", 5))));
   ASSERT_EQ(keys.count, 2);
   EXPECT_STREQ(keys.keys[0], "a");
   EXPECT_STREQ(keys.keys[1], "bc");
   NfcAio_FreeDdbKeys(&keys);

   char *value = reinterpret_cast<char *>(1);
   NfcAioOp *missing = mAio.AddSent(NFC_AIO_MSG_DDB_GET);
   missing->out = &value;
   // A value length of 0 means that the key does not exist. That is a successful answer with a
   // null value, so callers must test the pointer and not only the result.
   ASSERT_TRUE(Handle(AioFrame(NFC_AIO_MSG_DDB_GET, missing->opId, AioBody().Size(16))));
   EXPECT_EQ(value, nullptr);
   EXPECT_EQ(missing->result, 0u);

   NfcAioOp *found = mAio.AddSent(NFC_AIO_MSG_DDB_GET);
   found->out = &value;
   // The 3 bytes arrive without a terminator; the receiver adds it, and the string then belongs to
   // the caller.
   ASSERT_TRUE(Handle(AioFrame(NFC_AIO_MSG_DDB_GET, found->opId, AioBody().Size(16).U32(12, 3),
                               "v=1")));
   ASSERT_NE(value, nullptr);
   EXPECT_STREQ(value, "v=1");
   free(value);
   EXPECT_EQ(Fatal(), 0u);
}

// The peer may acknowledge a write while the sending side still works on it. Completing it then
// would take the operation away from the sender, so the reply is only noted in replyPending. This
// differs from a reply to an operation whose send has not started, which breaks the session.
TEST_F(Replies, ReplyDuringTheSendWaitsForItsEnd)
{
   NfcAioOp *op = Io(false);
   op->sendState = NFC_AIO_SENDING;
   ASSERT_TRUE(Handle(Ack(op->opId, op->opId)));
   EXPECT_TRUE(mDone.empty());
   EXPECT_TRUE(op->replyPending);
   EXPECT_FALSE(op->done);
}

// A progress callback that counts its calls through arg and answers false, which asks for the
// operation to be cancelled.
bool
Refuse(void *arg, uint64_t, uint64_t)
{
   ++*static_cast<int *>(arg);
   return false;
}

TEST_F(Replies, RefusedProgressQueuesOneCancel)
{
   int calls = 0;
   NfcAioOp *target = Io(true);
   target->progressCb = Refuse;
   target->progressArg = &calls;
   // The operation is named at +0 of the body, and the header's op id plays no part.
   std::string report =
      AioFrame(NFC_AIO_MSG_PROGRESS, 0, AioBody().Size(20).U32(0, target->opId).U64(4, 1));
   ASSERT_TRUE(Handle(report));
   // The second report finds the operation already marked as cancelled, so it must neither run the
   // callback nor queue another cancel.
   ASSERT_TRUE(Handle(report));
   EXPECT_EQ(calls, 1);
   EXPECT_EQ(target->result, uint32_t{NFC_CANCELLED});
   int cancels = 0;
   // A cancel request is itself an operation in the queue, of the progress type, with the id of
   // its target in cancelOpId.
   for (NfcAioListNode *n = mAio.Ctx()->ops.head; n != nullptr; n = n->next) {
      NfcAioOp *op = static_cast<NfcAioOp *>(n->data);
      if (op->type == NFC_AIO_MSG_PROGRESS) {
         cancels++;
         EXPECT_EQ(op->cancelOpId, target->opId);
      }
   }
   EXPECT_EQ(cancels, 1);
}

// The operations are built by hand, each with the out fields its reply type fills. The replies
// share one session, so a reply that read too few or too many bytes would upset the next one.
TEST_F(Replies, TypesWithoutEntryPointsFillTheirResults)
{
   char *objectId = nullptr;
   NfcAioOp *create = mAio.AddSent(NFC_AIO_MSG_CREATE);
   create->out = &objectId;
   // +28 holds the length of the object id that follows the 33-byte body.
   ASSERT_TRUE(Handle(AioFrame(NFC_AIO_MSG_CREATE, create->opId, AioBody().Size(33).U32(28, 4),
                               "obj1")));
   ASSERT_NE(objectId, nullptr);
   EXPECT_STREQ(objectId, "obj1");
   free(objectId);

   /* A snapshot of kind 0 releases the file's async lock. */
   NfcAioFile file{};
   file.session = mAio.Session();
   file.asyncFileLockCount = 1;
   char *snapshotId = nullptr;
   NfcAioOp *snapshot = mAio.AddSent(NFC_AIO_MSG_SNAPSHOT);
   snapshot->out = &snapshotId;
   snapshot->file = &file;
   // The operation was attached to the file by hand, so the file's count of its operations has to
   // be set to match.
   file.opCount = 1;
   ASSERT_TRUE(Handle(AioFrame(NFC_AIO_MSG_SNAPSHOT, snapshot->opId,
                               AioBody().Size(37).U32(20, 2), "s9")));
   EXPECT_STREQ(snapshotId, "s9");
   free(snapshotId);
   EXPECT_EQ(file.asyncFileLockCount, 0);

   NfcAioFileInfoResult info{};
   NfcAioOp *infoOp = mAio.AddSent(NFC_AIO_MSG_GET_FILE_INFO);
   infoOp->out = &info;
   AioBody infoBody;
   // The marks sit on the first and last byte of each array: 16 bytes at +12 to +27 and 8 bytes at
   // +28 to +35, which end the 36-byte body.
   infoBody.Size(36).U32(0, 8).U8(12, 0xAA).U8(27, 0xBB).U8(28, 0xCC).U8(35, 0xDD);
   ASSERT_TRUE(Handle(AioFrame(NFC_AIO_MSG_GET_FILE_INFO, infoOp->opId, infoBody)));
   EXPECT_EQ(info.first, 8u);
   EXPECT_EQ(info.info[0], 0xAA);
   EXPECT_EQ(info.info[15], 0xBB);
   EXPECT_EQ(info.extra[0], 0xCC);
   EXPECT_EQ(info.extra[7], 0xDD);

   std::vector<uint8_t> sums(32, 0);
   NfcAioOp *checksum = mAio.AddSent(NFC_AIO_MSG_EXTENT_CHECKSUM);
   // Two checksums of kind 1 at 16 bytes each make the 32 bytes that follow the reply.
   checksum->words[0] = 2;
   checksum->words[1] = 1;
   checksum->out2 = sums.data();
   ASSERT_TRUE(Handle(AioFrame(NFC_AIO_MSG_EXTENT_CHECKSUM, checksum->opId, AioBody().Size(21),
                               std::string(32, '\x5a'))));
   EXPECT_EQ(sums, std::vector<uint8_t>(32, 0x5a));

   char *uri = nullptr;
   char *baseName = nullptr;
   NfcAioOp *kind1 = mAio.AddSent(NFC_AIO_MSG_CONTROL_VESK);
   kind1->words[0] = 1;
   kind1->out = &uri;
   // The kind selects the string: kind 1 has the length of its text at +9 and fills out, while
   // kind 0 below has it at +17 and fills out2.
   ASSERT_TRUE(Handle(AioFrame(NFC_AIO_MSG_CONTROL_VESK, kind1->opId,
                               AioBody().Size(22).U32(0, 1).U32(9, 3), "u:x")));
   NfcAioOp *kind0 = mAio.AddSent(NFC_AIO_MSG_CONTROL_VESK);
   kind0->out2 = &baseName;
   ASSERT_TRUE(Handle(AioFrame(NFC_AIO_MSG_CONTROL_VESK, kind0->opId,
                               AioBody().Size(22).U32(17, 4), "base")));
   EXPECT_STREQ(uri, "u:x");
   EXPECT_STREQ(baseName, "base");
   free(uri);
   free(baseName);
   EXPECT_EQ(Fatal(), 0u);
}

// The second release finds the count at 0 and must leave it there with a log line; a count of -1
// would make the next acquire look like no lock at all.
TEST(NfcAioQueueTest, SessionAsyncLockReleaseAtZeroChangesNothing)
{
   ScopedLogCapture capture;
   NfcLines lines;
   AioPeer aio;
   int32_t count = 0;
   ASSERT_EQ(NfcAioAcquireSessionAsyncLockInt(aio.Session(), &count, false), NFC_SUCCESS);
   EXPECT_EQ(count, 1);
   NfcAioReleaseSessionAsyncLockInt(aio.Session());
   NfcAioReleaseSessionAsyncLockInt(aio.Session());
   EXPECT_EQ(aio.Ctx()->asyncLockCount, 0);
   EXPECT_TRUE(Logged(capture, "The async session lock count is already zero"));
}

// The allocation count is checked when the session is torn down, so the leak line can be expected
// only after the inner block has ended the peer's life.
TEST(NfcAioQueueTest, CleanupReportsLeaksAndExtraReleasesOnce)
{
   ScopedLogCapture capture;
   NfcLines lines;
   {
      AioPeer aio;
      void *kept = NfcAioCalloc(aio.Session(), 1, 16, false);
      ASSERT_NE(kept, nullptr);
      free(kept); /* freed behind the count's back */
   }
   EXPECT_TRUE(Logged(capture, "Memory leak detected! Number of leaked objects: 1"));
   {
      AioPeer aio;
      // The context has counted allocations of its own. The count is set aside and restarted at 0
      // so that the extra releases below really pass zero, then restored so that teardown finds
      // the balance it expects.
      uint32_t start = aio.Ctx()->allocCount.load();
      aio.Ctx()->allocCount = 0;
      void *p = NfcAioCalloc(aio.Session(), 1, 16, false);
      NfcAioRelease(aio.Session(), &p, 0);
      // The first release brought the count from 1 to 0; this one and the next go beyond it, yet
      // only one of them may log.
      NfcAioRelease(aio.Session(), &p, 0);
      NfcAioRelease(aio.Session(), &p, 0);
      free(p);
      aio.Ctx()->allocCount = start;
   }
   int extra = 0;
   // Counts lines instead of searching for one, since a repeated report would pass a plain search.
   for (const std::string &line : capture->GetLines()) {
      extra += line.find("Too many deallocations!") != std::string::npos ? 1 : 0;
   }
   EXPECT_EQ(extra, 1);
}

} // namespace
