/*
 * The server's clean-up when a client shuts its socket with 32 writes in flight: it waits until
 * no request is in flight before it closes the back-end, closes it once, frees the buffer set,
 * leaves the session idle with its quota back at its start, and every client callback comes
 * once. The back-end's writes are slow, so that the shut finds them running. And callers on
 * many threads that race to send keep the op-id order on the wire, and a reply that comes while
 * its caller still sends is completed on the send loop.
 */
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "file/fileIO.h"
#include "nfclib/nfcAio.h"
#include "nfclib/nfcAioMsg.h"
#include "nfclib/nfcFile.h"
#include "nfclib/nfcFileRaw.h"
#include "nfclib/nfcMem.h"
#include "nfclib/nfcNetSession.h"
#include "nfclib/nfcSessionSetup.h"
#include "nfclib/nfcState.h"
#include "platform/platformSyscall.h"
#include "support/aioServerPeer.h"

namespace {

std::atomic<int> gWritesStarted{0};
std::atomic<int> gWritesRunning{0};
std::atomic<int> gCloses{0};
std::atomic<int> gWritesRunningAtClose{-1};

NfcErrorCode
SlowPwrite(void *handle, const void *buffer, uint32_t length, uint64_t offset,
           NfcFileIoDoneCb done, void *doneData)
{
   gWritesStarted++;
   gWritesRunning++;
   std::this_thread::sleep_for(std::chrono::milliseconds(20));
   gWritesRunning--;
   return NfcFileRawOps.Pwrite(handle, buffer, length, offset, done, doneData);
}

NfcErrorCode
CountedClose(void *handle, uint64_t *detail)
{
   gCloses++;
   gWritesRunningAtClose = gWritesRunning.load();
   return NfcFileRawOps.Close(handle, detail);
}

const NfcFileOps *
SlowRawOps()
{
   static NfcFileOps ops = [] {
      NfcFileOps o = NfcFileRawOps;
      o.Pwrite = SlowPwrite;
      o.Close = CountedClose;
      return o;
   }();
   return &ops;
}

class AioServerCleanup : public ::testing::TestWithParam<bool> {};

TEST_P(AioServerCleanup, ShutWithThirtyTwoWritesInFlight)
{
   constexpr int kWrites = 32;
   constexpr uint32_t kBlock = 65536;
   uint64_t memStart = NfcMemGetInUse();
   gWritesStarted = 0;
   gCloses = 0;
   gWritesRunningAtClose = -1;
   {
      HostSimTest::AioServerPeer peer(GetParam(), SlowRawOps());
      NfcSession *session = peer.Connect();
      ASSERT_NE(session, nullptr);
      ASSERT_EQ(NfcAio_OpenSession(session, nullptr), NFC_SUCCESS);
      NfcAioFile *file = HostSim::OpenRawFile(session, "w.bin", FILEIO_ACTION_OPEN_CREATE);
      ASSERT_NE(file, nullptr);

      std::vector<uint8_t> data(kBlock, 0x5a);
      static std::atomic<int> callbacks;
      callbacks = 0;
      auto done = [](uint32_t, void *, void *) { callbacks++; };
      for (int i = 0; i < kWrites; i++) {
         ASSERT_EQ(NfcAio_AIO(file, 0, 0, uint64_t{kBlock} * i, kBlock, data.data(), nullptr,
                              nullptr, done, nullptr, nullptr, nullptr),
                   NFC_ASYNC);
      }
      auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      while (gWritesStarted.load() < 2 && std::chrono::steady_clock::now() < deadline) {
         std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      ASSERT_GE(gWritesStarted.load(), 2);
      int fd = -1;
      ASSERT_EQ(NfcNet_GetSockFd(session, &fd), NFC_SUCCESS);
      ASSERT_EQ(Platform_Shutdown(fd, SHUT_RDWR), 0);

      std::vector<HostSim::AioSessionReport> reports =
         peer.Server().WaitForSessions(1, std::chrono::seconds(60));
      ASSERT_EQ(reports.size(), 1u);
      const HostSim::AioSessionReport &r = reports[0];
      EXPECT_FALSE(r.closedByClient);
      EXPECT_EQ(r.cleanupResult, NFC_SUCCESS);
      EXPECT_EQ(gCloses.load(), 1);
      EXPECT_EQ(gWritesRunningAtClose.load(), 0);
      EXPECT_GE(r.peakInFlight, 2u);
      EXPECT_LE(r.peakInFlight, r.bufferCount);
      EXPECT_EQ(r.stateAfterCleanup, static_cast<uint32_t>(NFC_IDLE));
      EXPECT_EQ(r.reservedAfterCleanup, r.reservedAtOpen);

      (void)NfcAio_CloseSession(session);
      EXPECT_EQ(callbacks.load(), kWrites);
      Nfc_CloseSession(session);
   }
   EXPECT_EQ(NfcMemGetInUse(), memStart);
}

/*
 * Callers on many threads race to send: each caller's request goes out on its own thread when
 * the send loop is idle, on the send loop's otherwise. The server must still see one whole
 * frame after the other in op-id order, and every byte must come back.
 */
TEST_P(AioServerCleanup, RacingCallersSendInOpIdOrder)
{
   constexpr int kThreads = 6;
   constexpr int kPieces = 150;
   constexpr uint32_t kPiece = 4096;
   HostSimTest::AioServerPeer peer(GetParam());
   NfcSession *session = peer.Connect();
   ASSERT_NE(session, nullptr);
   ASSERT_EQ(NfcAio_OpenSession(session, nullptr), NFC_SUCCESS);
   NfcAioFile *file = HostSim::OpenRawFile(session, "r.bin", FILEIO_ACTION_OPEN_CREATE);
   ASSERT_NE(file, nullptr);

   std::atomic<int> failed{0};
   std::atomic<int> mismatched{0};
   std::vector<std::thread> threads;
   for (int t = 0; t < kThreads; t++) {
      threads.emplace_back([&, t] {
         std::vector<uint64_t> offsets;
         for (int i = 0; i < kPieces; i++) {
            offsets.push_back((static_cast<uint64_t>(i) * kThreads + t) * kPiece);
         }
         std::vector<uint8_t> written(size_t{kPiece} * kPieces);
         for (size_t b = 0; b < written.size(); b++) {
            written[b] = static_cast<uint8_t>(b * 7 + t * 31 + b / kPiece);
         }
         std::vector<uint8_t> read(written.size());
         failed += HostSimTest::TransferPieces(file, false, written.data(), kPiece, offsets, 4);
         failed += HostSimTest::TransferPieces(file, true, read.data(), kPiece, offsets, 4);
         mismatched += read == written ? 0 : 1;
      });
   }
   for (std::thread &thread : threads) {
      thread.join();
   }
   EXPECT_EQ(failed.load(), 0);
   EXPECT_EQ(mismatched.load(), 0);
   EXPECT_EQ(NfcAio_CloseSession(session), NFC_SUCCESS);
   Nfc_CloseSession(session);
   std::vector<HostSim::AioSessionReport> reports =
      peer.Server().WaitForSessions(1, std::chrono::seconds(60));
   ASSERT_EQ(reports.size(), 1u);
   EXPECT_TRUE(reports[0].closedByClient);
   EXPECT_TRUE(reports[0].opIdsAscending);
   EXPECT_GE(reports[0].requests, uint64_t{2} * kThreads * kPieces);
}

/*
 * A caller's own send of a read that stalls, once it has left, until the receive thread has
 * taken the whole reply and gone back to wait for more.
 */
struct HeldSend {
   std::mutex lock;
   std::condition_variable cond;
   int fd = -1;            /* the client's socket */
   size_t replyBytes = 0;  /* what the receive thread must take before the send returns */
   bool armed = false;
   size_t received = 0;    /* on fd since the arming */
   bool sent = false;
   bool replyTaken = false;
   std::thread::id sender;
};
HeldSend gHeld;

ssize_t
HoldingSend(int fd, const void *buffer, size_t length, int flags)
{
   ssize_t n = Platform_SyscallStandard<PlatformSendFn>("send")(fd, buffer, length, flags);
   std::unique_lock<std::mutex> hold(gHeld.lock);
   if (fd == gHeld.fd && gHeld.armed && !gHeld.sent) {
      gHeld.sent = true;
      gHeld.sender = std::this_thread::get_id();
      (void)gHeld.cond.wait_for(hold, std::chrono::seconds(10), [] { return gHeld.replyTaken; });
   }
   return n;
}

ssize_t
CountingRecv(int fd, void *buffer, size_t length, int flags)
{
   ssize_t n = Platform_SyscallStandard<PlatformRecvFn>("recv")(fd, buffer, length, flags);
   std::lock_guard<std::mutex> hold(gHeld.lock);
   /* Counted from the arming on: the reply can be taken before the held send marks itself. */
   if (fd == gHeld.fd && gHeld.armed && n > 0) {
      gHeld.received += static_cast<size_t>(n);
   }
   return n;
}

int
WatchingPoll(struct pollfd *fds, nfds_t count, int timeoutMs)
{
   {
      std::lock_guard<std::mutex> hold(gHeld.lock);
      if (count == 1 && fds[0].fd == gHeld.fd && gHeld.armed &&
          gHeld.received >= gHeld.replyBytes) {
         gHeld.replyTaken = true;
         gHeld.cond.notify_all();
      }
   }
   return Platform_SyscallStandard<PlatformPollFn>("poll")(fds, count, timeoutMs);
}

/*
 * The reply to a request its caller is still sending is held, and completed by the send loop
 * once the send ends: the callback comes once, never inside the caller's call.
 */
TEST(AioServerInlineSend, ReplyDuringTheCallersSendCompletesOnTheSendLoop)
{
   constexpr uint32_t kLength = 4096;
   HostSimTest::AioServerPeer peer(false);
   NfcSession *session = peer.Connect();
   ASSERT_NE(session, nullptr);
   ASSERT_EQ(NfcAio_OpenSession(session, nullptr), NFC_SUCCESS);
   NfcAioFile *file = HostSim::OpenRawFile(session, "h.bin", FILEIO_ACTION_OPEN_CREATE);
   ASSERT_NE(file, nullptr);
   std::vector<uint8_t> data(kLength, 0x33);
   ASSERT_EQ(HostSimTest::TransferPieces(file, false, data.data(), kLength, {0}, 1), 0);

   ASSERT_EQ(NfcNet_GetSockFd(session, &gHeld.fd), NFC_SUCCESS);
   gHeld.replyBytes = NFC_AIO_HEADER_SIZE + NFC_AIO_BODY_IO + kLength;
   ASSERT_TRUE(Platform_SyscallReplace("send", HoldingSend));
   ASSERT_TRUE(Platform_SyscallReplace("recv", CountingRecv));
   ASSERT_TRUE(Platform_SyscallReplace("poll", WatchingPoll));
   struct Done {
      std::mutex lock;
      std::condition_variable cond;
      int calls = 0;
      uint32_t result = NFC_SUCCESS;
      std::thread::id thread;
   } done;
   auto callback = [](uint32_t result, void *arg, void *) {
      auto *d = static_cast<Done *>(arg);
      std::lock_guard<std::mutex> hold(d->lock);
      d->calls++;
      d->result = result;
      d->thread = std::this_thread::get_id();
      d->cond.notify_all();
   };
   std::vector<uint8_t> read(kLength);
   {
      std::lock_guard<std::mutex> hold(gHeld.lock);
      gHeld.armed = true;
   }
   EXPECT_EQ(NfcAio_AIO(file, NFC_AIO_IO_READ, 0, 0, kLength, read.data(), nullptr, nullptr,
                        callback, &done, nullptr, nullptr),
             NFC_ASYNC);
   {
      std::unique_lock<std::mutex> hold(done.lock);
      EXPECT_TRUE(done.cond.wait_for(hold, std::chrono::seconds(30), [&] { return done.calls > 0; }));
   }
   Platform_SyscallRestore("send");
   Platform_SyscallRestore("recv");
   Platform_SyscallRestore("poll");
   EXPECT_EQ(gHeld.sender, std::this_thread::get_id());
   EXPECT_TRUE(gHeld.replyTaken);
   EXPECT_EQ(done.calls, 1);
   EXPECT_EQ(done.result, NFC_SUCCESS);
   EXPECT_NE(done.thread, std::this_thread::get_id());
   EXPECT_TRUE(read == data);
   EXPECT_EQ(NfcAio_CloseSession(session), NFC_SUCCESS);
   Nfc_CloseSession(session);
   EXPECT_EQ(done.calls, 1);
}

INSTANTIATE_TEST_SUITE_P(PlainAndTls, AioServerCleanup, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool> &info) {
                            return info.param ? std::string("Tls") : std::string("Plain");
                         });

} // namespace
