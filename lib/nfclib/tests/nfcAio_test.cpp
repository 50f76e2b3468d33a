/*
 * The AIO client against the test NFC server's AIO side (its own codec and compressors):
 * opening the AIO session and a disk, writes and reads with each compression, callbacks and
 * batched acknowledgements, the disk database, the chunk map, socket options, the resource
 * pool, the edge cases of the entry points, and the faults that must end every queued
 * operation with the latched error.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "misc/container/bitvector.h"
#include "nfclib/nfcAio.h"
#include "nfclib/nfcAioInt.h"
#include "nfclib/nfcAuthdSession.h"
#include "nfclib/nfcCompress.h"
#include "nfclib/nfcLog.h"
#include "nfclib/nfcMem.h"
#include "nfclib/nfcSession.h"
#include "nfclib/nfcSessionSetup.h"
#include "pendrix/captureSink.h"
#include "support/nfcAioFrames.h"
#include "support/nfcLogLines.h"
#include "support/nfcClientHelper.h"
#include "tools/testsupport/nfc_server_sim.h"
#include "tools/testsupport/bytesText.h"
#include "tools/testsupport/json_line.h"

namespace {

using GzaTest::JsonLineValue;
using NfcTest::AioBody;
using NfcTest::AioFrame;
using GzaTest::NfcServerOptions;
using GzaTest::NfcServerSim;
using NfcTest::Logged;
using NfcTest::NfcLines;
using Pendrix::Service::ScopedLogCapture;

// Turns raw frame bytes into hex digits, the form in which the server script's "hex" field takes a
// frame to inject.
std::string
Hex(const std::string &bytes)
{
   return GzaTest::ToHex(reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size());
}

// 1 MiB, which is 16 chunks of 65536 bytes, the count the chunk map test expects.
constexpr uint32_t kDiskSize = 1024 * 1024;

// Test data that comes out the same on each run. Random bytes depend on the seed; compressible
// data ignores it and is made of runs of 97 equal bytes that cycle through 0 to 7, so bytes 0 to
// 96 are 0, 97 to 193 are 1, and byte 776 is 0 again.
std::vector<uint8_t>
Pattern(size_t n, unsigned seed, bool compressible)
{
   std::mt19937 rng(seed);
   std::vector<uint8_t> out(n);
   for (size_t i = 0; i < n; i++) {
      out[i] = compressible ? static_cast<uint8_t>((i / 97) & 0x7) : static_cast<uint8_t>(rng());
   }
   return out;
}

/* Callbacks record into a Waiter; the test waits until enough have come. */
class Waiter {
public:
   // Notifies while holding the lock, so a thread in WaitFor cannot return before the notify is
   // over. The test may then destroy the Waiter once the last expected result has been counted.
   void Done(uint32_t result)
   {
      std::lock_guard<std::mutex> hold(mLock);
      mResults.push_back(result);
      mCond.notify_all();
   }
   // The count is a total since construction, not since the previous call: a test that waits for 8
   // and then for 8 more asks for 16 the second time. After 20 seconds it returns what has come,
   // so a lost callback shows as a vector that is too short instead of a hang.
   std::vector<uint32_t> WaitFor(size_t count)
   {
      std::unique_lock<std::mutex> hold(mLock);
      mCond.wait_for(hold, std::chrono::seconds(20), [&] { return mResults.size() >= count; });
      return mResults;
   }

private:
   std::mutex mLock;
   std::condition_variable mCond;
   std::vector<uint32_t> mResults;
};

void
DoneCb(uint32_t result, void *arg, void *)
{
   static_cast<Waiter *>(arg)->Done(result);
}

// Fixture with one server, one client session and, by default, one open disk. A test body calls
// Start itself, because the server's script differs from test to test. Close may run in the body
// and runs again in TearDown, which then compares the memory in use with the value taken before
// the client connected.
class AioDisk : public ::testing::Test {
protected:
   /* tls: through the daemon over TLS; else the direct plain path. */
   void Start(const std::string &script = "{}", bool openDisk = true, bool tls = false)
   {
      // Taken before the client connects, so that whatever the session allocates counts against
      // the check after Close.
      mMemStart = NfcMemGetInUse();
      NfcServerOptions options;
      options.scriptJson = script;
      options.authd = tls;
      mServer = std::make_unique<NfcServerSim>(options);
      mServer->WriteFile("d.img", std::string(kDiskSize, '\0'));
      mClient = NfcTest::ConnectClient(*mServer, tls);
      ASSERT_TRUE(mClient.ok) << mClient.errorText;
      mSession = mClient.session;
      // Proves that the requested path was really taken; otherwise a TLS run could pass over a
      // plain connection.
      ASSERT_EQ(mSession->encrypted, tls ? 1 : 0);
      NfcAioSessionParams params{NFC_AIO_SESSION_SET_LOG_LEVEL, 0, 0, 3};
      // Opening the session and then the disk uses operation ids 0 and 1. The replies injected by
      // the fault tests carry fixed ids that rely on this order.
      ASSERT_EQ(NfcAio_OpenSession(mSession, &params), NFC_SUCCESS);
      ASSERT_TRUE(NfcAio_IsAioSession(mSession));
      if (openDisk) {
         ASSERT_EQ(NfcAio_OpenFile(mSession, "d.img", 0, &mDisk, &mDetail, nullptr, nullptr),
                   NFC_SUCCESS);
         ASSERT_NE(mDisk.file, nullptr);
      }
   }
   void TearDown() override
   {
      Close();
      EXPECT_EQ(NfcMemGetInUse(), mMemStart);
   }
   // Closing the client ends the session, so the fixture's own copy of the pointer is cleared with
   // it. mDisk.file must not be used afterwards either.
   void Close()
   {
      NfcTest::CloseClient(&mClient);
      mSession = nullptr;
   }
   // Without a callback NfcAio_AIO blocks and returns the result of the transfer itself. A flags
   // value without NFC_AIO_IO_READ makes it a write.
   NfcErrorCode Write(uint64_t offset, std::vector<uint8_t> &data, uint32_t compression = 0)
   {
      return NfcAio_AIO(mDisk.file, 0, compression, offset, static_cast<uint32_t>(data.size()),
                        data.data(), nullptr, &mDetail, nullptr, nullptr, nullptr, nullptr);
   }
   // The size of the vector sets the length of the read, so the caller sizes it first.
   NfcErrorCode Read(uint64_t offset, std::vector<uint8_t> &data, uint32_t compression = 0)
   {
      return NfcAio_AIO(mDisk.file, NFC_AIO_IO_READ, compression, offset,
                        static_cast<uint32_t>(data.size()), data.data(), nullptr, &mDetail,
                        nullptr, nullptr, nullptr, nullptr);
   }
   // Takes one number out of a frame the server logged as a JSON line. std::stoul throws when the
   // text is not a number, which fails the test.
   uint32_t FrameU32(const std::string &line, const char *key)
   {
      return static_cast<uint32_t>(std::stoul(JsonLineValue(line, key)));
   }

   // Declared before mClient and therefore destroyed after it.
   std::unique_ptr<NfcServerSim> mServer;
   NfcSession *mSession = nullptr;
   NfcTest::AuthdClient mClient;
   NfcAioDiskOpenResult mDisk{};
   uint64_t mDetail = 0;
   uint64_t mMemStart = 0;
};

// Follows a disk through its whole life: open, a write that is cut into chunks, the read-back,
// sync, close, and the end of the AIO session, after which the server must still see the classic
// completion message.
TEST_F(AioDisk, OpenWriteReadAndCloseBackToClassicMessages)
{
   Start();
   EXPECT_EQ(mDisk.capacity, kDiskSize);
   EXPECT_EQ(mDisk.sectorSize, 512u);
   EXPECT_EQ(mDisk.heads, 255u);
   std::vector<uint8_t> data = Pattern(200000, 1, false);
   ASSERT_EQ(Write(4096, data), NFC_SUCCESS);

   /* The server's own decoding of the four chunks. */
   std::vector<std::string> frames = mServer->Frames("NFC_AIO_MSG_IO");
   // The frames are fetched before the read below, whose request would be logged under the same
   // message name. 200000 bytes make three chunks of 65536 and a last one of 200000 - 196608 =
   // 3392.
   ASSERT_EQ(frames.size(), 4u);
   const uint32_t offsets[] = {0, 65536, 131072, 196608};
   const uint32_t lengths[] = {65536, 65536, 65536, 3392};
   for (size_t i = 0; i < 4; i++) {
      // Chunk offsets count from the start of the request, while "offset" stays at the request's
      // disk position, 4096, in all four frames. Without compression the data length equals the
      // chunk length.
      EXPECT_EQ(FrameU32(frames[i], "chunk_offset"), offsets[i]);
      EXPECT_EQ(FrameU32(frames[i], "chunk_length"), lengths[i]);
      EXPECT_EQ(FrameU32(frames[i], "data_length"), lengths[i]);
      EXPECT_EQ(FrameU32(frames[i], "total"), 200000u);
      EXPECT_EQ(FrameU32(frames[i], "offset"), 4096u);
   }
   std::vector<uint8_t> back(200000);
   ASSERT_EQ(Read(4096, back), NFC_SUCCESS);
   EXPECT_EQ(back, data);
   // Looks at the server's file directly: a write and a read that both used the same wrong offset
   // would still agree with each other.
   EXPECT_EQ(mServer->ReadFile("d.img").substr(4096, 200000),
             std::string(data.begin(), data.end()));
   EXPECT_EQ(NfcAio_Sync(mDisk.file, nullptr, nullptr, nullptr), NFC_SUCCESS);
   EXPECT_EQ(NfcAio_CloseFile(mDisk.file, nullptr, nullptr, nullptr), NFC_SUCCESS);
   Close();
   // Arrives only if the connection has gone back to classic messages after the AIO session was
   // closed.
   ASSERT_TRUE(mServer->WaitForMessage("NFC_SESSION_COMPLETE"));
   EXPECT_EQ(mServer->Frames("NFC_AIO_MSG_CLOSE_SESSION").size(), 1u);
}

TEST_F(AioDisk, EachCompressionBothWays)
{
   Start();
   // The three writes start at 0, 200000 and 400000 and are 150000 bytes long, so they do not
   // overlap. The data is the same for each type, and a fresh region keeps an earlier round's
   // bytes from passing for this one's.
   uint32_t at = 0;
   for (uint32_t type : {NFC_COMPRESSION_ZLIB, NFC_COMPRESSION_FASTLZ, NFC_COMPRESSION_SKIPZ}) {
      std::vector<uint8_t> data = Pattern(150000, type, true);
      // The server's list of frames grows over the whole session, reads included. The count before
      // the write is therefore the index of the write's first frame.
      size_t before = mServer->Frames("NFC_AIO_MSG_IO").size();
      ASSERT_EQ(Write(at, data, type), NFC_SUCCESS) << type;
      std::vector<std::string> frames = mServer->Frames("NFC_AIO_MSG_IO");
      ASSERT_GT(frames.size(), before);
      EXPECT_EQ(FrameU32(frames[before], "compression"), type);
      // A client that sent the data uncompressed would still pass the content checks; only the
      // shorter data length shows that compression took place.
      EXPECT_LT(FrameU32(frames[before], "data_length"), FrameU32(frames[before], "chunk_length"));
      EXPECT_EQ(mServer->ReadFile("d.img").substr(at, data.size()),
                std::string(data.begin(), data.end()))
         << type;
      std::vector<uint8_t> back(data.size());
      ASSERT_EQ(Read(at, back, type), NFC_SUCCESS) << type;
      EXPECT_EQ(back, data) << type;
      at += 200000;
   }
}

// The server acknowledges three writes at a time, so one reply has to complete several operations.
// Six writes make two full batches, and each write must run both its completion and its release
// callback.
TEST_F(AioDisk, CallbacksAndBatchedAcknowledgements)
{
   Start(R"({"aio_ack_batch": 3})");
   Waiter done;
   // Kept apart from the completions, so that a missing release callback cannot be hidden by an
   // extra completion, or the other way round.
   Waiter released;
   std::vector<std::vector<uint8_t>> buffers;
   for (int i = 0; i < 6; i++) {
      buffers.push_back(Pattern(8192, i, false));
   }
   for (int i = 0; i < 6; i++) {
      auto release = [](uint32_t result, void *arg, void *) {
         static_cast<Waiter *>(arg)->Done(result);
      };
      EXPECT_EQ(NfcAio_AIO(mDisk.file, 0, 0, uint64_t(i) * 8192, 8192, buffers[i].data(), nullptr,
                           nullptr, DoneCb, &done, release, &released),
                NFC_ASYNC);
   }
   EXPECT_EQ(done.WaitFor(6), std::vector<uint32_t>(6, 0));
   EXPECT_EQ(released.WaitFor(6), std::vector<uint32_t>(6, 0));
   // With nothing left in flight the wait has only the state of the session to report.
   EXPECT_EQ(NfcAio_TimedWait(mDisk.file), NFC_SUCCESS);
   std::string content = mServer->ReadFile("d.img");
   for (int i = 0; i < 6; i++) {
      EXPECT_EQ(content.substr(i * 8192, 8192), std::string(buffers[i].begin(), buffers[i].end()));
   }
}

TEST_F(AioDisk, DiskDatabaseAndChunkMap)
{
   Start();
   EXPECT_EQ(NfcAio_DDBSet(mDisk.file, "ddb.a", "1", nullptr, nullptr, nullptr), NFC_SUCCESS);
   EXPECT_EQ(NfcAio_DDBSet(mDisk.file, "ddb.bc", "two", nullptr, nullptr, nullptr), NFC_SUCCESS);
   char *value = nullptr;
   ASSERT_EQ(NfcAio_DDBGet(mDisk.file, "ddb.bc", &value, nullptr, nullptr, nullptr), NFC_SUCCESS);
   ASSERT_NE(value, nullptr);
   EXPECT_STREQ(value, "two");
   // The value belongs to the caller and is released with free.
   free(value);
   // A key that does not exist is a success with a null value, not an error. The variable still
   // holds the freed pointer from before, so the next check also shows that the call overwrites
   // it.
   ASSERT_EQ(NfcAio_DDBGet(mDisk.file, "missing", &value, nullptr, nullptr, nullptr), NFC_SUCCESS);
   EXPECT_EQ(value, nullptr);
   NfcAioDdbKeys keys{};
   ASSERT_EQ(NfcAio_DDBEnum(mDisk.file, &keys, nullptr, nullptr, nullptr), NFC_SUCCESS);
   ASSERT_EQ(keys.count, 2);
   EXPECT_STREQ(keys.keys[0], "ddb.a");
   EXPECT_STREQ(keys.keys[1], "ddb.bc");
   NfcAio_FreeDdbKeys(&keys);

   // The first write covers bytes 65636 to 66147, inside chunk 1, and the second starts at 196608,
   // the beginning of chunk 3. Bits 1 and 3 give binary 1010, the 0xA expected below.
   std::vector<uint8_t> one(512, 1);
   ASSERT_EQ(Write(65536 + 100, one), NFC_SUCCESS);
   ASSERT_EQ(Write(3 * 65536, one), NFC_SUCCESS);
   BitVector *bits = BitVector_Alloc(16);
   NfcAioChunkResult chunks{0, 16, bits};
   ASSERT_EQ(NfcAio_GetAllocatedSectorChunksInRange(mDisk.file, 0, 0, 65536, 0, &chunks, nullptr,
                                                    nullptr, nullptr),
             NFC_SUCCESS);
   EXPECT_EQ(chunks.numChunks, 16u);
   EXPECT_EQ(bits->words[0], 0xAu);
   free(bits);
}

// Adds a parameter to the disk fixture: true goes through the daemon over TLS, false is direct and
// plain. Each test has to hand GetParam() to Start itself.
class AioPaths : public AioDisk, public ::testing::WithParamInterface<bool> {};

TEST_P(AioPaths, SocketOptionsReportWhatTheSocketsReadBack)
{
   Start("{}", true, GetParam());
   // The structure is both request and answer. All fields zero asks for no particular size, and
   // after the call the fields hold what the sockets report.
   NfcAioSocketOptions none{};
   ASSERT_EQ(NfcAio_SetSocketOptions(mSession, &none), NFC_SUCCESS);
   EXPECT_GT(none.clientRecvBuffer, 0);
   EXPECT_GT(none.clientSendBuffer, 0);
   EXPECT_GT(none.serverRecvBuffer, 0);
   EXPECT_GT(none.serverSendBuffer, 0);
   EXPECT_EQ(none.clientNagle, NFC_AIO_NAGLE_OFF); /* the AIO session turned it off */
   // The server's own setting is not fixed here; the check is only that a definite on or off was
   // reported.
   EXPECT_TRUE(none.serverNagle == NFC_AIO_NAGLE_OFF || none.serverNagle == NFC_AIO_NAGLE_ON);

   // Client and server get different sizes and opposite Nagle settings, so that values applied to
   // the wrong side would show.
   NfcAioSocketOptions set{65536, 65536, 98304, 98304, NFC_AIO_NAGLE_ON, NFC_AIO_NAGLE_OFF};
   ASSERT_EQ(NfcAio_SetSocketOptions(mSession, &set), NFC_SUCCESS);
   /* Linux doubles the sizes it is given. */
   EXPECT_EQ(set.clientRecvBuffer, 131072);
   EXPECT_EQ(set.clientSendBuffer, 131072);
   EXPECT_EQ(set.serverRecvBuffer, 196608);
   EXPECT_EQ(set.serverSendBuffer, 196608);
   EXPECT_EQ(set.clientNagle, NFC_AIO_NAGLE_ON);
   EXPECT_EQ(set.serverNagle, NFC_AIO_NAGLE_OFF);
   // The session keeps the size that was asked for, 98304, and not the doubled 196608 that was
   // read back.
   EXPECT_EQ(mSession->aioContext->savedSocketOptions[2], 98304);
}

/*
 * Writes and reads of 256 KiB, eight in flight, so that both directions fill their socket
 * buffers at once: on TLS the receive thread reads while the send thread writes.
 */
TEST_P(AioPaths, MixedTransfersBothWaysAtOnce)
{
   Start("{}", true, GetParam());
   constexpr uint32_t kSize = 256 * 1024;
   std::vector<std::vector<uint8_t>> written;
   for (int i = 0; i < 4; i++) {
      written.push_back(Pattern(kSize, 40 + i, false));
   }
   /* The read regions hold known bytes first. */
   for (int i = 0; i < 4; i++) {
      ASSERT_EQ(Write(uint64_t(i) * kSize, written[i]), NFC_SUCCESS);
   }
   // Shared by both rounds, hence the running total of 8 and then 16 in the wait below.
   Waiter done;
   std::vector<std::vector<uint8_t>> read(4, std::vector<uint8_t>(kSize));
   std::vector<std::vector<uint8_t>> more;
   for (int i = 0; i < 4; i++) {
      more.push_back(Pattern(kSize, 80 + i, false));
   }
   // Reads use regions 0 to 3 and writes regions 4 to 7. As the two never overlap, the expected
   // content of a read does not depend on the order in which the server handles the requests.
   for (int round = 0; round < 2; round++) {
      for (int i = 0; i < 4; i++) {
         ASSERT_EQ(NfcAio_AIO(mDisk.file, NFC_AIO_IO_READ, 0, uint64_t(i) * kSize, kSize,
                              read[i].data(), nullptr, nullptr, DoneCb, &done, nullptr, nullptr),
                   NFC_ASYNC);
         ASSERT_EQ(NfcAio_AIO(mDisk.file, 0, 0, uint64_t(4 + i) * kSize, kSize, more[i].data(),
                              nullptr, nullptr, DoneCb, &done, nullptr, nullptr),
                   NFC_ASYNC);
      }
      // All eight transfers must have ended before the read buffers are compared and then handed
      // out again in the next round.
      EXPECT_EQ(done.WaitFor(8 * (round + 1)), std::vector<uint32_t>(8 * (round + 1), 0));
      EXPECT_EQ(read, written);
   }
   std::string content = mServer->ReadFile("d.img");
   for (int i = 0; i < 4; i++) {
      EXPECT_EQ(content.substr((4 + i) * kSize, kSize), std::string(more[i].begin(), more[i].end()));
   }
}

INSTANTIATE_TEST_SUITE_P(DirectAndTls, AioPaths, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool> &info) {
                            return info.param ? std::string("DaemonTls") : std::string("Direct");
                         });

TEST_F(AioDisk, ResourcePoolAndScriptedErrors)
{
   // Code 10 comes back from the client as NFC_RUVEDOD_ERROR and code 20 as NFC_NOT_SUPPORTED; the
   // detail number is passed on unchanged.
   Start(R"({"aio_errors": {"NFC_AIO_MSG_DDB_GET": {"code": 10, "detail": 1280, "text": "no"},
             "NFC_AIO_MSG_RESOURCE_POOL": {"code": 20}}})");
   ScopedLogCapture capture;
   NfcLines lines(NFC_LOG_WARNING);
   // On a session in AIO mode the general call must give the same answer as the AIO one.
   EXPECT_EQ(Nfc_SetResourcePool(mSession, 7), NFC_NOT_SUPPORTED);
   EXPECT_EQ(NfcAio_SetResourcePool(mSession, 7), NFC_NOT_SUPPORTED);
   EXPECT_TRUE(Logged(capture, "Setting resource pool tag(7) failed."));
   char *value = nullptr;
   uint64_t detail = 0;
   EXPECT_EQ(NfcAio_DDBGet(mDisk.file, "k", &value, &detail, nullptr, nullptr), NFC_RUVEDOD_ERROR);
   EXPECT_EQ(detail, 1280u);
   EXPECT_EQ(value, nullptr);
   /* The session goes on after an operation's error. */
   EXPECT_EQ(NfcAio_DDBSet(mDisk.file, "k", "v", nullptr, nullptr, nullptr), NFC_SUCCESS);
}

// Runs through the limits of the entry points on a disk that the server opens read-only: path
// length, refused requests and their release callbacks, what a callback receives, and a file
// closed twice.
TEST_F(AioDisk, EntryPointEdgeCases)
{
   Start(R"({"aio_open_flags": 4})");
   ScopedLogCapture capture;
   NfcLines lines(NFC_LOG_ERROR);
   // 4095 characters is the longest path that is sent; the server then answers that the file is
   // missing. One more character is refused before anything goes out, so the count of open frames
   // stays at 2, the first of them being the disk opened by Start.
   std::string longest(4095, 'p');
   NfcAioDiskOpenResult other{};
   EXPECT_EQ(NfcAio_OpenFile(mSession, longest.c_str(), 0, &other, nullptr, nullptr, nullptr),
             NFC_FILE_MISSING);
   std::vector<std::string> opens = mServer->Frames("NFC_AIO_MSG_OPEN_FILE");
   ASSERT_EQ(opens.size(), 2u);
   EXPECT_EQ(FrameU32(opens[1], "trailing"), 4095u);
   std::string tooLong(4096, 'p');
   EXPECT_EQ(NfcAio_OpenFile(mSession, tooLong.c_str(), 0, &other, nullptr, nullptr, nullptr),
             NFC_INVALID_ARGUMENT);
   EXPECT_EQ(mServer->Frames("NFC_AIO_MSG_OPEN_FILE").size(), 2u);

   /* Read-only (open reply flag 0x4): sync is refused at once, the release callback told. */
   Waiter released;
   auto release = [](uint32_t result, void *arg, void *) {
      static_cast<Waiter *>(arg)->Done(result);
   };
   EXPECT_EQ(NfcAio_Sync(mDisk.file, nullptr, nullptr, nullptr), NFC_INVALID_REQUEST);
   // A refused request still runs its release callback, with the same error, so a caller can free
   // its buffer in one place.
   EXPECT_EQ(NfcAio_AIO(mDisk.file, NFC_AIO_IO_SYNC, 0, 0, 0, nullptr, nullptr, nullptr, nullptr,
                        nullptr, release, &released),
             NFC_INVALID_REQUEST);
   EXPECT_EQ(released.WaitFor(1), std::vector<uint32_t>{NFC_INVALID_REQUEST});
   std::vector<uint8_t> buffer(512);
   // The plain read helper makes this request without a release callback. Giving one with a read
   // is what gets it refused.
   EXPECT_EQ(NfcAio_AIO(mDisk.file, NFC_AIO_IO_READ, 0, 0, 512, buffer.data(), nullptr, nullptr,
                        nullptr, nullptr, release, &released),
             NFC_INVALID_REQUEST);
   EXPECT_TRUE(Logged(capture, "Invalid argument passed in for read IO"));

   /* A read with a callback answers NFC_ASYNC; the callback gets the result, arg and out. */
   struct Seen {
      Waiter waiter;
      void *out = nullptr;
   } seen;
   uint32_t inOut = 0;
   auto record = [](uint32_t result, void *arg, void *out) {
      // Stored before Done, which wakes the test thread: the lock inside the Waiter then
      // guarantees that the thread sees this pointer.
      static_cast<Seen *>(arg)->out = out;
      static_cast<Seen *>(arg)->waiter.Done(result);
   };
   EXPECT_EQ(NfcAio_AIO(mDisk.file, NFC_AIO_IO_READ, 0, 0, 512, buffer.data(), &inOut, nullptr,
                        record, &seen, nullptr, nullptr),
             NFC_ASYNC);
   EXPECT_EQ(seen.waiter.WaitFor(1), std::vector<uint32_t>{0});
   EXPECT_EQ(seen.out, &inOut);

   /*
    * A second close while the first is in flight. Only the receive thread frees a closed file,
    * so it is held in a callback of another file's operation meanwhile.
    */
   mServer->WriteFile("e.img", std::string(4096, '\0'));
   NfcAioDiskOpenResult held{};
   ASSERT_EQ(NfcAio_OpenFile(mSession, "e.img", 0, &held, nullptr, nullptr, nullptr),
             NFC_SUCCESS);
   struct Gate {
      std::mutex lock;
      std::condition_variable cond;
      bool entered = false;
      bool open = false;
   } gate;
   // Blocks the thread that runs it until the test opens the gate. The flag set on entry tells the
   // test that the receive thread is now held.
   auto hold = [](uint32_t, void *arg, void *) {
      Gate *g = static_cast<Gate *>(arg);
      std::unique_lock<std::mutex> l(g->lock);
      g->entered = true;
      g->cond.notify_all();
      g->cond.wait(l, [g] { return g->open; });
   };
   ASSERT_EQ(NfcAio_DDBSet(held.file, "k", "v", nullptr, hold, &gate), NFC_ASYNC);
   {
      std::unique_lock<std::mutex> l(gate.lock);
      // Without this wait the receive thread could finish the first close before the second is
      // tried, and the second would then be given a file already freed.
      gate.cond.wait(l, [&] { return gate.entered; });
   }
   Waiter closed;
   EXPECT_EQ(NfcAio_CloseFile(mDisk.file, nullptr, DoneCb, &closed), NFC_ASYNC);
   EXPECT_EQ(NfcAio_CloseFile(mDisk.file, nullptr, nullptr, nullptr), NFC_INVALID_REQUEST);
   EXPECT_TRUE(Logged(capture, "The file is already being closed"));
   {
      // Lets the receive thread go on, so that the first close can complete. The second close was
      // refused without disturbing it, and its callback still reports success.
      std::lock_guard<std::mutex> l(gate.lock);
      gate.open = true;
      gate.cond.notify_all();
   }
   EXPECT_EQ(closed.WaitFor(1), std::vector<uint32_t>{0});
}

// A progress callback that returns false asks for the operation to be cancelled.
bool
StopAtOnce(void *, uint64_t, uint64_t)
{
   return false;
}

TEST_F(AioDisk, RefusedProgressSendsOneCancel)
{
   Start(R"({"aio_progress": {"on": "NFC_AIO_MSG_DDB_ENUM", "value1": 5, "value2": 10}})");
   /* Progress callbacks are an operation field no entry point sets: queue one directly. */
   NfcAioLock(mSession);
   NfcErrorCode result;
   // Admitting and finishing an operation are internal steps done under the session lock, which is
   // why the test takes the lock around them. The progress callback is set between the two, before
   // the server can report any progress on it.
   NfcAioOp *op = NfcAioAdmit(mSession, "test", NFC_AIO_MSG_DDB_ENUM, mDisk.file, false, false,
                              &result);
   ASSERT_NE(op, nullptr);
   op->progressCb = StopAtOnce;
   // Read while the operation is still the test's to use; it is not touched again after
   // NfcAioFinishCall.
   uint32_t targetId = op->opId;
   EXPECT_EQ(NfcAioFinishCall(mSession, op), NFC_CANCELLED);
   NfcAioUnlock(mSession);
   // The caller gets NFC_CANCELLED without proof that the server has the cancel message yet, so
   // the test waits for it before counting.
   ASSERT_TRUE(mServer->WaitForFrames("NFC_AIO_MSG_PROGRESS"));
   std::vector<std::string> cancels = mServer->Frames("NFC_AIO_MSG_PROGRESS");
   ASSERT_EQ(cancels.size(), 1u);
   std::string body = JsonLineValue(cancels[0], "body");
   // 42 hex digits are 21 bytes. The first four bytes name the operation to cancel, and the last
   // one, digits 40 and 41, is 1 for a cancel.
   ASSERT_EQ(body.size(), 42u);
   EXPECT_EQ(body.substr(0, 8), GzaTest::ToHex(reinterpret_cast<const uint8_t *>(&targetId), 4));
   EXPECT_EQ(body.substr(40, 2), "01");
}

/* Faults: every queued operation ends with the latched error. */
class AioFaults : public AioDisk {
protected:
   /* Queues n unanswered reads with callbacks, then runs trigger, which breaks the session. */
   void ExpectQueuedEndWith(NfcErrorCode expected, const std::function<NfcErrorCode()> &trigger)
   {
      // The script given to Start must leave NFC_AIO_MSG_IO unanswered, or the reads would
      // complete before the trigger runs.
      Waiter done;
      std::vector<std::vector<uint8_t>> buffers(3, std::vector<uint8_t>(4096));
      for (auto &b : buffers) {
         ASSERT_EQ(NfcAio_AIO(mDisk.file, NFC_AIO_IO_READ, 0, 0, 4096, b.data(), nullptr, nullptr,
                              DoneCb, &done, nullptr, nullptr),
                   NFC_ASYNC);
      }
      // Once the server has all three reads they are surely in flight, and they hold ids 2 to 4,
      // which makes the trigger's first operation number 5.
      ASSERT_TRUE(mServer->WaitForFrames("NFC_AIO_MSG_IO", 3));
      /* A synchronous caller blocked in a wait is woken with the error too. */
      NfcErrorCode blocked = NFC_SUCCESS;
      // The outcome does not depend on when this thread gets going: a wait that begins after the
      // fault returns the latched error as well.
      std::thread waiter([&] { blocked = NfcAio_TimedWait(mDisk.file); });
      EXPECT_EQ(trigger(), expected);
      // The join also makes it correct to read the plain variable that the thread wrote.
      waiter.join();
      EXPECT_EQ(blocked, expected);
      EXPECT_EQ(done.WaitFor(3), std::vector<uint32_t>(3, expected));
      ScopedLogCapture capture;
      NfcLines lines(NFC_LOG_ERROR);
      // The error stays with the session: a new call is refused with the same code, and the log
      // names both the call and the error.
      EXPECT_EQ(NfcAio_DDBSet(mDisk.file, "k", "v", nullptr, nullptr, nullptr), expected);
      EXPECT_TRUE(Logged(capture, "NfcAio_DDBSet: The session is in a faulted state: " +
                                     std::string(Nfc_ErrCodeName(expected))));
   }
};

TEST_F(AioFaults, ServerShutdownAbort)
{
   // An abort frame whose four-byte body carries code 35, which the client must report as
   // NFC_SERVER_SHUTDOWN.
   std::string abort = AioFrame(NFC_AIO_MSG_ABORT_SESSION, 0, AioBody().Size(4).U32(0, 35));
   Start(R"({"aio_silent": ["NFC_AIO_MSG_IO"], "aio_inject": [{"after": "NFC_AIO_MSG_DDB_ENUM",
             "hex": ")" + Hex(abort) + R"("}]})");
   // The abort follows the reply to the enumeration, so that call still succeeds. The get after it
   // fails with the shutdown error whether the abort has already been read or arrives while the
   // get is waiting.
   ExpectQueuedEndWith(NFC_SERVER_SHUTDOWN, [&] {
      NfcAioDdbKeys keys{};
      NfcErrorCode r = NfcAio_DDBEnum(mDisk.file, &keys, nullptr, nullptr, nullptr);
      NfcAio_FreeDdbKeys(&keys);
      EXPECT_EQ(r, NFC_SUCCESS);
      return NfcAio_DDBGet(mDisk.file, "k", nullptr, nullptr, nullptr, nullptr);
   });
}

TEST_F(AioFaults, DroppedConnection)
{
   Start(R"({"aio_silent": ["NFC_AIO_MSG_IO"], "aio_drop_on": "NFC_AIO_MSG_DDB_GET"})");
   ExpectQueuedEndWith(NFC_NETWORK_ERROR, [&] {
      char *value = nullptr;
      return NfcAio_DDBGet(mDisk.file, "k", &value, nullptr, nullptr, nullptr);
   });
}

/*
 * A wait that the fault wakes returns only once the receive thread has failed the queued
 * operations: a caller that then takes a result finds it written.
 */
TEST_F(AioFaults, AWaitWokenByTheFaultReturnsAfterTheQueuedCallbacks)
{
   Start(R"({"aio_drop_on": "NFC_AIO_MSG_IO"})");
   std::vector<uint8_t> buffer(4096);
   // Starts as NFC_ASYNC, which stands for a callback that has not run yet.
   std::atomic<uint32_t> result{NFC_ASYNC};
   auto record = [](uint32_t r, void *arg, void *) {
      static_cast<std::atomic<uint32_t> *>(arg)->store(r);
   };
   ASSERT_EQ(NfcAio_AIO(mDisk.file, NFC_AIO_IO_READ, 0, 0, 4096, buffer.data(), nullptr, nullptr,
                        record, &result, nullptr, nullptr),
             NFC_ASYNC);
   EXPECT_EQ(NfcAio_TimedWait(mDisk.file), NFC_NETWORK_ERROR);
   // Read without any further wait on purpose: if the wait could return before the callbacks, this
   // would still find NFC_ASYNC.
   EXPECT_EQ(result.load(), static_cast<uint32_t>(NFC_NETWORK_ERROR));
}

TEST_F(AioFaults, RepliesThatBreakTheSession)
{
   struct Case {
      const char *what;
      std::string frame; /* sent in place of the DDB get reply (op id 2) */
   };
   // The get has id 5, and each frame breaks one rule of its reply: the type, the id (40 was not
   // issued), a known message type, the range or the magic. The read chunk goes to read number 2,
   // which asked for 4096 bytes; 200 bytes at offset 4000 would end at 4200.
   const Case cases[] = {
      {"reply of another type", AioFrame(NFC_AIO_MSG_DDB_SET, 5, AioBody().Size(16))},
      {"reply naming an operation never queued",
       AioFrame(NFC_AIO_MSG_DDB_GET, 40, AioBody().Size(16))},
      {"unknown message type", AioFrame(23, 5, AioBody().Size(0))},
      {"read chunk beyond the request",
       AioFrame(NFC_AIO_MSG_IO, 2, AioBody().Size(44).U32(8, 1).U32(28, 4000).U32(32, 200).U32(
                                      36, 200),
                std::string(200, 'x'))},
      {"wrong magic", AioFrame(NFC_AIO_MSG_DDB_GET, 5, AioBody().Size(16), "", 0x12345678)},
   };
   // Each case gets a server and a session of its own, since a broken session cannot be used again
   // and the ids have to start from 0.
   for (const Case &c : cases) {
      /* Op ids: 0 open session, 1 open file, 2..4 the reads, 5 the DDB get. */
      Start(R"({"aio_silent": ["NFC_AIO_MSG_IO"], "aio_inject": [{"after":
                "NFC_AIO_MSG_DDB_GET", "instead": true, "hex": ")" +
            Hex(c.frame) + R"("}]})");
      SCOPED_TRACE(c.what);
      ExpectQueuedEndWith(NFC_SESSION_ERROR, [&] {
         return NfcAio_DDBGet(mDisk.file, "k", nullptr, nullptr, nullptr, nullptr);
      });
      // Closed inside the loop so that a leak is reported for the case that caused it, before the
      // next Start takes a new baseline.
      Close();
      EXPECT_EQ(NfcMemGetInUse(), mMemStart);
   }
}

TEST_F(AioFaults, TimedWaitTimesOutAndCloseOfABrokenSessionFreesItsFiles)
{
   Start(R"({"aio_silent": ["NFC_AIO_MSG_IO"], "aio_drop_on": "NFC_AIO_MSG_DDB_SET"})");
   std::vector<uint8_t> buffer(512);
   Waiter done;
   ASSERT_EQ(NfcAio_AIO(mDisk.file, NFC_AIO_IO_READ, 0, 0, 512, buffer.data(), nullptr, nullptr,
                        DoneCb, &done, nullptr, nullptr),
             NFC_ASYNC);
   // The limit is given without a session, so it is set back to 0 straight after the one wait that
   // should run out.
   NfcAio_SetTimedWaitLimitMsForTest(50);
   EXPECT_EQ(NfcAio_TimedWait(mDisk.file), NFC_TIMEOUT);
   NfcAio_SetTimedWaitLimitMsForTest(0);
   NfcAioDiskOpenResult second{};
   mServer->WriteFile("e.img", std::string(4096, '\0'));
   // Opening a second file after the timeout shows that a timeout does not fault the session. The
   // file is left open so that closing the broken session has more than one file to free.
   ASSERT_EQ(NfcAio_OpenFile(mSession, "e.img", 0, &second, nullptr, nullptr, nullptr),
             NFC_SUCCESS);
   EXPECT_EQ(NfcAio_DDBSet(mDisk.file, "k", "v", nullptr, nullptr, nullptr), NFC_NETWORK_ERROR);
   EXPECT_EQ(done.WaitFor(1), std::vector<uint32_t>{NFC_NETWORK_ERROR});
   ScopedLogCapture capture;
   NfcLines lines(NFC_LOG_ERROR);
   Close();
   EXPECT_FALSE(Logged(capture, "Memory leak detected"));
}

// Does the setup by hand because Start insists that the AIO session opens. The refusal must leave
// an ordinary session that TearDown can close without a leak.
TEST_F(AioDisk, OpenSessionRefusedByTheServer)
{
   NfcServerOptions options;
   options.scriptJson = R"({"errors": {"NFC_AIO_SESSION_OPEN": {"class": 1, "code": 20}}})";
   mServer = std::make_unique<NfcServerSim>(options);
   // TearDown compares against this value, so it has to be set here as Start would have done,
   // before the client connects.
   mMemStart = NfcMemGetInUse();
   mClient = NfcTest::ConnectClient(*mServer, false);
   ASSERT_TRUE(mClient.ok);
   mSession = mClient.session;
   EXPECT_EQ(NfcAio_OpenSession(mSession, nullptr), NFC_NOT_SUPPORTED);
   EXPECT_FALSE(NfcAio_IsAioSession(mSession));
}

} // namespace
