/*
 * The AIO client under load from many threads against the test NFC server: asynchronous writes
 * whose callbacks queue the read-back of what they wrote, synchronous calls in between, a close
 * racing the last completions and a connection dropped mid-run. Every byte read is checked and
 * every callback must come exactly once.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "nfclib/nfcAio.h"
#include "nfclib/nfcAuthdSession.h"
#include "nfclib/nfcMem.h"
#include "nfclib/nfcSession.h"
#include "nfclib/nfcSessionSetup.h"
#include "support/nfcClientHelper.h"
#include "support/nfcLogLines.h"
#include "tools/testsupport/nfc_server_sim.h"
#include "tools/testsupport/bytesText.h"
#include "tools/testsupport/slots.h"

namespace {

using GzaTest::NfcServerOptions;
using GzaTest::NfcServerSim;
using GzaTest::Slots;

constexpr int kThreads = 8;
constexpr int kPerThread = 2000;
constexpr uint32_t kBlock = 512;
constexpr int kInFlightPerThread = 16;

struct LoadRun {
   NfcAioFile *file = nullptr;
   std::atomic<int> verified{0};
   std::atomic<int> failed{0};
   std::atomic<int> writes{0};   /* write callbacks */
   std::atomic<int> writesOk{0};
   std::atomic<int> reads{0};    /* read callbacks */
   std::atomic<int> mismatches{0};
};

/* One write and its read-back. */
struct Transfer {
   LoadRun *run;
   Slots *slots;
   uint64_t offset;
   uint8_t written[kBlock];
   uint8_t read[kBlock];
};

void
ReadDone(uint32_t result, void *arg, void *)
{
   Transfer *t = static_cast<Transfer *>(arg);
   t->run->reads++;
   if (result != NFC_SUCCESS) {
      t->run->failed++;
   } else if (memcmp(t->written, t->read, kBlock) != 0) {
      t->run->mismatches++;
   } else {
      t->run->verified++;
   }
   t->slots->Give();
   delete t;
}

void
WriteDone(uint32_t result, void *arg, void *)
{
   Transfer *t = static_cast<Transfer *>(arg);
   t->run->writes++;
   if (result != NFC_SUCCESS) {
      t->run->failed++;
      t->slots->Give();
      delete t;
      return;
   }
   t->run->writesOk++;
   /* Queued from the receive thread: the read-back of what was just written. */
   NfcErrorCode queued = NfcAio_AIO(t->run->file, NFC_AIO_IO_READ, 0, t->offset, kBlock, t->read,
                                    nullptr, nullptr, ReadDone, t, nullptr, nullptr);
   if (queued != NFC_ASYNC) {
      ReadDone(queued, t, nullptr);
   }
}

/* The parameter: over TLS through the daemon, else plain and direct. */
class AioLoad : public ::testing::TestWithParam<bool> {
protected:
   void Start(const std::string &script, uint32_t diskSize)
   {
      mMemStart = NfcMemGetInUse();
      NfcServerOptions options;
      options.scriptJson = script;
      options.authd = GetParam();
      mServer = std::make_unique<NfcServerSim>(options);
      mServer->WriteFile("d.img", std::string(diskSize, '\0'));
      mClient = NfcTest::ConnectClient(*mServer, GetParam());
      ASSERT_TRUE(mClient.ok) << mClient.errorText;
      mSession = mClient.session;
      ASSERT_EQ(NfcAio_OpenSession(mSession, nullptr), NFC_SUCCESS);
      ASSERT_EQ(NfcAio_OpenFile(mSession, "d.img", 0, &mDisk, nullptr, nullptr, nullptr),
                NFC_SUCCESS);
      mRun.file = mDisk.file;
   }
   void TearDown() override
   {
      Close();
      EXPECT_EQ(NfcMemGetInUse(), mMemStart);
   }
   void Close()
   {
      NfcTest::CloseClient(&mClient);
      mSession = nullptr;
   }
   /* Thread t's i-th write, each to its own block; false once the session refuses. */
   bool Issue(Slots &slots, int thread, int i)
   {
      slots.Take();
      Transfer *t = new Transfer{&mRun, &slots, (uint64_t(thread) * kPerThread + i) * kBlock, {},
                                 {}};
      for (uint32_t b = 0; b < kBlock; b++) {
         t->written[b] = static_cast<uint8_t>(thread * 31 + i * 7 + b);
      }
      NfcErrorCode queued = NfcAio_AIO(mDisk.file, 0, 0, t->offset, kBlock, t->written, nullptr,
                                       nullptr, WriteDone, t, nullptr, nullptr);
      if (queued != NFC_ASYNC) {
         mRun.failed++;
         slots.Give();
         delete t;
         return false;
      }
      return true;
   }

   std::unique_ptr<NfcServerSim> mServer;
   NfcSession *mSession = nullptr;
   NfcTest::AuthdClient mClient;
   NfcAioDiskOpenResult mDisk{};
   uint64_t mMemStart = 0;
   LoadRun mRun;
};

TEST_P(AioLoad, ManyThreadsWithCallbacksThatQueueMore)
{
   Start("{}", kThreads * kPerThread * kBlock);
   std::atomic<int> syncFailures{0};
   std::vector<std::thread> threads;
   std::vector<std::unique_ptr<Slots>> slots;
   for (int t = 0; t < kThreads; t++) {
      slots.push_back(std::make_unique<Slots>(kInFlightPerThread));
   }
   for (int t = 0; t < kThreads; t++) {
      threads.emplace_back([&, t] {
         for (int i = 0; i < kPerThread; i++) {
            ASSERT_TRUE(Issue(*slots[t], t, i));
            if (i % 250 == 0) {
               char key[16];
               snprintf(key, sizeof key, "t%d", t);
               if (NfcAio_DDBSet(mDisk.file, key, "x", nullptr, nullptr, nullptr) !=
                   NFC_SUCCESS) {
                  syncFailures++;
               }
            }
         }
         for (int n = 0; n < kInFlightPerThread; n++) {
            slots[t]->Take(); /* every transfer of this thread has ended */
         }
      });
   }
   for (std::thread &t : threads) {
      t.join();
   }
   EXPECT_EQ(syncFailures.load(), 0);
   EXPECT_EQ(mRun.failed.load(), 0);
   EXPECT_EQ(mRun.mismatches.load(), 0);
   EXPECT_EQ(mRun.verified.load(), kThreads * kPerThread);
   EXPECT_EQ(mRun.writes.load(), kThreads * kPerThread);
   EXPECT_EQ(mRun.reads.load(), kThreads * kPerThread);
   EXPECT_EQ(NfcAio_TimedWait(mDisk.file), NFC_SUCCESS);
}

TEST_P(AioLoad, CloseRacesTheLastCompletions)
{
   Start("{}", 1024 * kBlock);
   Slots slots(1024);
   for (int i = 0; i < 300; i++) {
      ASSERT_TRUE(Issue(slots, 0, i));
   }
   /* The close waits for every operation, those their callbacks queue included. */
   Close();
   EXPECT_EQ(mRun.writes.load(), 300);
   EXPECT_EQ(mRun.reads.load(), 300);
   EXPECT_EQ(mRun.verified.load(), 300);
}

TEST_P(AioLoad, ConnectionDroppedMidRun)
{
   Start(R"({"aio_drop_on": "NFC_AIO_MSG_DDB_GET"})", 4 * kPerThread * kBlock);
   std::atomic<int> issued{0};
   std::vector<std::unique_ptr<Slots>> slots;
   for (int t = 0; t < 4; t++) {
      slots.push_back(std::make_unique<Slots>(kInFlightPerThread));
   }
   std::vector<std::thread> threads;
   for (int t = 0; t < 4; t++) {
      threads.emplace_back([&, t] {
         for (int i = 0; i < kPerThread; i++) {
            if (t == 0 && i == 300) {
               char *value = nullptr;
               EXPECT_EQ(NfcAio_DDBGet(mDisk.file, "k", &value, nullptr, nullptr, nullptr),
                         NFC_NETWORK_ERROR);
            }
            if (!Issue(*slots[t], t, i)) {
               break;
            }
            issued++;
         }
         for (int n = 0; n < kInFlightPerThread; n++) {
            slots[t]->Take();
         }
      });
   }
   for (std::thread &t : threads) {
      t.join();
   }
   EXPECT_EQ(mRun.mismatches.load(), 0);
   EXPECT_GT(mRun.failed.load(), 0);
   /* Each issued write ended once, and so did the read-back of each write that succeeded. */
   EXPECT_EQ(mRun.writes.load(), issued.load());
   EXPECT_EQ(mRun.reads.load(), mRun.writesOk.load());
   EXPECT_EQ(NfcAio_TimedWait(mDisk.file), NFC_NETWORK_ERROR);
}

/* A callback of an operation that a dropped connection fails, and what it saw. */
struct FailedCallback {
   std::mutex lock;
   std::condition_variable cv;
   bool entered = false;
   uint32_t result = NFC_SUCCESS;
   std::atomic<bool> returning{false};
   NfcAioFile *closeInside = nullptr; /* closed by the callback itself */
   NfcErrorCode closeResult = NFC_SUCCESS;

   static void Done(uint32_t result, void *arg, void *)
   {
      FailedCallback *c = static_cast<FailedCallback *>(arg);
      if (c->closeInside != nullptr) {
         c->closeResult = NfcAio_CloseFile(c->closeInside, nullptr, nullptr, nullptr);
      }
      {
         std::lock_guard<std::mutex> hold(c->lock);
         c->result = result;
         c->entered = true;
      }
      c->cv.notify_all();
      /* Long enough that a close which does not wait for the completion returns first. */
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      c->returning = true;
   }
   void WaitEntered()
   {
      std::unique_lock<std::mutex> hold(lock);
      cv.wait(hold, [this] { return entered; });
   }
};

/*
 * The completion that fails an operation of a dropped connection still reads the operation's
 * file after the callback returns: a close of that file waits for it, and a close from inside
 * the callback (which cannot wait for itself) leaves the file to that completion to free.
 */
TEST_P(AioLoad, CloseOfADroppedSessionWaitsForRunningCompletions)
{
   for (bool inside : {false, true}) {
      SCOPED_TRACE(inside ? "closed inside the callback" : "closed while the callback runs");
      Start(R"({"aio_drop_on": "NFC_AIO_MSG_DDB_GET"})", 16 * kBlock);
      FailedCallback callback;
      callback.closeInside = inside ? mDisk.file : nullptr;
      char *value = nullptr;
      ASSERT_EQ(NfcAio_DDBGet(mDisk.file, "k", &value, nullptr, FailedCallback::Done, &callback),
                NFC_ASYNC);
      callback.WaitEntered();
      EXPECT_EQ(callback.result, NFC_NETWORK_ERROR);
      if (inside) {
         EXPECT_EQ(callback.closeResult, NFC_NETWORK_ERROR);
      } else {
         EXPECT_EQ(NfcAio_CloseFile(mDisk.file, nullptr, nullptr, nullptr), NFC_NETWORK_ERROR);
         EXPECT_TRUE(callback.returning.load());
      }
      free(value);
      Close(); /* waits for the completion; the file freed once, nothing left in use */
      EXPECT_EQ(NfcMemGetInUse(), mMemStart);
   }
}

/*
 * 1 GiB in 1 MiB reads and writes, 32 in flight, so that both directions fill their socket
 * buffers at once. The session's quota peak stays within its reusable buffers.
 */
TEST_P(AioLoad, GibibyteMixedWithinTheQuota)
{
   constexpr uint32_t kMiB = 1u << 20;
   constexpr int kSlots = 16;
   Start("{}", 2 * kSlots * kMiB);
   std::vector<std::vector<uint8_t>> known;
   for (int i = 0; i < kSlots; i++) {
      known.push_back(GzaTest::SeededRandomBytes(kMiB, 100 + i));
      ASSERT_EQ(NfcAio_AIO(mDisk.file, 0, 0, uint64_t(kSlots + i) * kMiB, kMiB, known[i].data(),
                           nullptr, nullptr, nullptr, nullptr, nullptr, nullptr),
                NFC_SUCCESS);
   }
   struct Slot {
      std::vector<uint8_t> buffer = std::vector<uint8_t>(kMiB);
      std::atomic<int> *mismatches;
      const std::vector<uint8_t> *expected; /* reads: what the region holds */
      Slots *slots;
   };
   Slots slots(32);
   std::atomic<int> mismatches{0};
   std::atomic<int> failures{0};
   std::vector<std::unique_ptr<Slot>> pool;
   for (int i = 0; i < 32; i++) {
      pool.push_back(std::make_unique<Slot>());
   }
   static std::atomic<int> *sFailures;
   sFailures = &failures;
   auto done = [](uint32_t result, void *arg, void *) {
      Slot *slot = static_cast<Slot *>(arg);
      if (result != NFC_SUCCESS) {
         (*sFailures)++;
      } else if (slot->expected != nullptr && slot->buffer != *slot->expected) {
         (*slot->mismatches)++;
      }
      slot->slots->Give();
   };
   std::vector<uint8_t> writeData = GzaTest::SeededRandomBytes(kMiB, 7);
   uint64_t peakBefore = mSession->peakBytes.load();
   for (int n = 0; n < 1024; n++) {
      slots.Take();
      Slot *slot = pool[n % 32].get();
      slot->mismatches = &mismatches;
      slot->slots = &slots;
      bool read = n % 2 == 0;
      int region = (n / 2) % kSlots;
      slot->expected = read ? &known[region] : nullptr;
      if (!read) {
         slot->buffer = writeData;
      }
      ASSERT_EQ(NfcAio_AIO(mDisk.file, read ? NFC_AIO_IO_READ : 0, 0,
                           uint64_t(read ? kSlots + region : region) * kMiB, kMiB,
                           slot->buffer.data(), nullptr, nullptr, done, slot, nullptr, nullptr),
                NFC_ASYNC);
   }
   for (int i = 0; i < 32; i++) {
      slots.Take();
   }
   EXPECT_EQ(failures.load(), 0);
   EXPECT_EQ(mismatches.load(), 0);
   /* The read-ahead buffer, the message buffer and the thread context, nothing per transfer. */
   EXPECT_LE(mSession->peakBytes.load(), std::max<uint64_t>(peakBefore, 3 * 65536));
   RecordProperty("quota_peak_bytes", std::to_string(mSession->peakBytes.load()));
   EXPECT_EQ(mServer->ReadFile("d.img").substr(0, kMiB),
             std::string(writeData.begin(), writeData.end()));
   Pendrix::Service::ScopedLogCapture capture;
   NfcTest::NfcLines lines(NFC_LOG_ERROR);
   Close();
   EXPECT_EQ(NfcMemGetInUse(), mMemStart);
   EXPECT_FALSE(NfcTest::Logged(capture, "Memory leak detected"));
}

INSTANTIATE_TEST_SUITE_P(PlainAndTls, AioLoad, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool> &info) {
                            return info.param ? std::string("Tls") : std::string("Plain");
                         });

} // namespace
