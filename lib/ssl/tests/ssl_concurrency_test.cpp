/*
 * The TLS layer from several threads: one initialisation for racing first calls, and
 * handshakes whose verification records never mix.
 */
#include "ssl/ssl.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cctype>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "lib/ssl/tests/support/sslTestPeer.h"
#include "platform/platformError.h"
#include "platform/platformSyscall.h"
#include "ssl/sslSock.h"
#include "tools/testsupport/bytesText.h"
#include "tools/testsupport/server_process.h"
#include "tools/testsupport/test_certificate.h"

namespace {

// Races threads through the TLS layer's first initialisation, through handshakes that each carry
// their own verification record, and through sockets read and written at the same time. The tests
// join their threads before checking what those threads stored. The full-duplex tests build on one
// another's helpers: ConnectDuplexPair completes a handshake into a DuplexPair, which owns the
// sockets, and DuplexMove then carries data one way per thread. The last test also swaps the
// process's "send" for one that stalls through gStall.
std::atomic<int> callbackCalls{0};

// The counter is atomic because racing threads may be in here together. Null offers no directory
// in place of defaultDir.
char *
CountingLibDir(const char *defaultDir, void *arg)
{
   (void)defaultDir;
   (void)arg;
   callbackCalls++;
   return nullptr;
}

TEST(SSLConcurrency, RacingFirstCallsInitialiseOnce)
{
   // The data directory is moved before any thread can initialise the library, the order
   // InitTlsOnce also keeps. Going through InitTlsOnce here would let its call_once serialise the
   // calls that are meant to race.
   GzaTest::UseTemporaryAppData();
   constexpr int kThreads = 8;
   std::atomic<bool> go{false};
   // Sized up front so that each thread writes its own element and no lock is needed.
   std::vector<SSL_CTX *> seen(kThreads);
   std::vector<std::thread> threads;

   for (int i = 0; i < kThreads; i++) {
      threads.emplace_back([&, i] {
         // Spinning holds the started threads back until go is set, so their first calls fall
         // close together.
         while (!go) {
         }
         SSL_InitLibrary(CountingLibDir, nullptr, nullptr);
         seen[i] = SSL_DefaultContext();
         SSL_FreeCtx(SSL_NewConfiguredCtx());
      });
   }
   go = true;
   for (std::thread &t : threads) {
      t.join();
   }
   EXPECT_TRUE(SSL_IsInitialized());
   // A lower bound: how often one initialisation asks for a directory is left open.
   EXPECT_GE(callbackCalls.load(), 1);
   EXPECT_NE(seen[0], nullptr);
   // Equal pointers show that the threads share one default context instead of each having built
   // its own.
   for (SSL_CTX *ctx : seen) {
      EXPECT_EQ(ctx, seen[0]);
   }
}

TEST(SSLConcurrency, ParallelHandshakesKeepTheirOwnRecords)
{
   SSLTest::InitTlsOnce();
   GzaTest::TempDir dir;
   GzaTest::TestCertificate cert = GzaTest::MakeTestCertificate(dir.Path());
   std::string expected = cert.sha1Thumbprint;
   // The thumbprints are later compared with a case-sensitive ==. The lambda takes unsigned char
   // because toupper is undefined for negative values.
   std::transform(expected.begin(), expected.end(), expected.begin(),
                  [](unsigned char c) { return static_cast<char>(toupper(c)); });

   SSL_CTX *serverCtx = SSL_NewConfiguredCtx();
   ASSERT_EQ(SSL_CTX_use_certificate_file(serverCtx, cert.certFile.c_str(), SSL_FILETYPE_PEM), 1);
   ASSERT_EQ(SSL_CTX_use_PrivateKey_file(serverCtx, cert.keyFile.c_str(), SSL_FILETYPE_PEM), 1);

   constexpr int kPairs = 6;
   std::vector<std::thread> threads;
   std::atomic<int> accepted{0};
   std::atomic<int> connectedAsExpected{0};
   for (int i = 0; i < kPairs; i++) {
      // The array lasts one iteration, so the threads capture the descriptors by value.
      int pair[2];
      ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
      threads.emplace_back([&, fd = pair[0]] {
         SSLSock *sock = SSLSock_New(fd, true);
         if (SSLSock_Accept(sock, serverCtx)) {
            accepted++;
         }
         SSLSock_Close(sock);
      });
      /* Odd clients expect the right thumbprint, even ones a wrong one. */
      threads.emplace_back([&, fd = pair[1], i] {
         SSLVerifyParam record;
         memset(&record, 0, sizeof record);
         std::string thumbprint = expected;
         // Changing one digit guarantees a mismatch: a leading '0' becomes '1', anything else
         // becomes '0'.
         if (i % 2 == 0) {
            thumbprint[0] = thumbprint[0] == '0' ? '1' : '0';
         }
         snprintf(record.expectedThumbprint, sizeof record.expectedThumbprint, "%s",
                  thumbprint.c_str());
         SSLSock *sock = SSLSock_New(fd, true);
         bool connected = SSL_ConnectAndVerify(sock, &record);
         // A refused client must still report that the certificate was evaluated, so a failure for
         // some other reason does not count as expected.
         bool asExpected = i % 2 == 1
                              ? connected && record.result == SSL_VERIFY_RESULT_THUMBPRINT_MATCHED
                              : !connected && record.result == SSL_VERIFY_RESULT_EVALUATED;
         // The computed thumbprint is required of refused clients too: the record is filled in
         // even when the connection fails.
         if (asExpected && std::string(record.computedThumbprint) == expected) {
            connectedAsExpected++;
         }
         SSLSock_Close(sock);
      });
   }
   for (std::thread &t : threads) {
      t.join();
   }
   EXPECT_EQ(connectedAsExpected.load(), kPairs);
   // A client's refusal makes its server's accept fail as well: of pairs 0 to 5, only 1, 3 and 5
   // are accepted.
   EXPECT_EQ(accepted.load(), kPairs / 2);
   SSL_FreeCtx(serverCtx);
}

/* Moves all of data through a full-duplex socket, waiting as TLS asks. */
bool
DuplexMove(SSLSock *sock, uint8_t *data, size_t length, bool write)
{
   size_t done = 0;
   while (done < length) {
      // At most 1 MiB is offered per call, which also keeps the size within uint32_t. A call may
      // move less, so done advances by what was really moved.
      uint32_t chunk = static_cast<uint32_t>(std::min<size_t>(length - done, 1 << 20));
      int64_t n = write ? SSLSock_Write(sock, data + done, chunk)
                        : SSLSock_Read(sock, data + done, chunk);
      if (n > 0) {
         done += static_cast<size_t>(n);
         continue;
      }
      // The events come from the socket, not from the direction alone: a TLS write can need the
      // socket readable, and a read can need it writable.
      short events = SSLSock_WaitEvents(sock, write);
      if (n == 0 || events == 0) {
         return false;
      }
      // The poll result is ignored because the TLS call is simply tried again. The time limit
      // matters: the thread of the other direction may have consumed the readiness this one waits
      // for.
      pollfd pfd{sock->fd, events, 0};
      (void)Platform_Poll(&pfd, 1, 100);
   }
   return true;
}

/* Two ends of a socket pair after the handshake, both in full-duplex mode. */
struct DuplexPair {
   GzaTest::TempDir dir;
   SSL_CTX *serverCtx = nullptr;
   SSLSock *server = nullptr;
   SSLSock *client = nullptr;

   // The null checks cover a pair whose setup stopped at a failed assertion. The sockets are
   // closed before the context they were set up with is released.
   ~DuplexPair()
   {
      if (client != nullptr) {
         SSLSock_Close(client);
      }
      if (server != nullptr) {
         SSLSock_Close(server);
      }
      if (serverCtx != nullptr) {
         SSL_FreeCtx(serverCtx);
      }
   }
};

// A failed ASSERT returns from this function only, so callers wrap the call in
// ASSERT_NO_FATAL_FAILURE to stop as well.
void
ConnectDuplexPair(DuplexPair *p)
{
   SSLTest::InitTlsOnce();
   GzaTest::TestCertificate cert = GzaTest::MakeTestCertificate(p->dir.Path());
   p->serverCtx = SSL_NewConfiguredCtx();
   ASSERT_EQ(SSL_CTX_use_certificate_file(p->serverCtx, cert.certFile.c_str(), SSL_FILETYPE_PEM),
             1);
   ASSERT_EQ(SSL_CTX_use_PrivateKey_file(p->serverCtx, cert.keyFile.c_str(), SSL_FILETYPE_PEM),
             1);
   int pair[2];
   ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
   p->server = SSLSock_New(pair[0], true);
   p->client = SSLSock_New(pair[1], true);
   bool accepted = false;
   // Each side of a handshake waits for the other's messages, so accepting needs its own thread.
   // The join makes the plain bool readable here.
   std::thread acceptor([&] { accepted = SSLSock_Accept(p->server, p->serverCtx); });
   ASSERT_TRUE(SSL_Connect(p->client));
   acceptor.join();
   ASSERT_TRUE(accepted);
   ASSERT_TRUE(SSLSock_SetFullDuplex(p->server));
   ASSERT_TRUE(SSLSock_SetFullDuplex(p->client));
}

/*
 * Both ends write 16 MiB while they read what the other writes: every socket buffer fills at
 * once. A TLS call that blocked while holding the socket's lock would stop all four threads.
 */
TEST(SSLConcurrency, FullDuplexSocketsMoveBothWaysAtOnce)
{
   DuplexPair p;
   ASSERT_NO_FATAL_FAILURE(ConnectDuplexPair(&p));
   SSLSock *server = p.server;
   SSLSock *client = p.client;

   constexpr size_t kBytes = 16u << 20;
   // Different seeds give the two directions different bytes, so data that came back to its own
   // sender would be noticed.
   std::vector<uint8_t> fromServer = GzaTest::SeededRandomBytes(kBytes, 1);
   std::vector<uint8_t> fromClient = GzaTest::SeededRandomBytes(kBytes, 2);
   std::vector<uint8_t> atClient(kBytes);
   std::vector<uint8_t> atServer(kBytes);
   std::atomic<int> ok{0};
   std::vector<std::thread> threads;
   // Each successful move adds 1, so four finished directions give 4.
   threads.emplace_back([&] { ok += DuplexMove(server, fromServer.data(), kBytes, true); });
   threads.emplace_back([&] { ok += DuplexMove(client, fromClient.data(), kBytes, true); });
   threads.emplace_back([&] { ok += DuplexMove(server, atServer.data(), kBytes, false); });
   threads.emplace_back([&] { ok += DuplexMove(client, atClient.data(), kBytes, false); });
   for (std::thread &t : threads) {
      t.join();
   }
   EXPECT_EQ(ok.load(), 4);
   EXPECT_TRUE(atClient == fromServer);
   EXPECT_TRUE(atServer == fromClient);
}

/* A send of one socket that stalls until that socket's reader has read what it waits for. */
struct StalledSend {
   std::mutex lock;
   std::condition_variable cond;
   // Matches no socket until the test names one.
   int fd = -1;
   // Stays true after the first stall, so later sends on the same socket go straight through.
   bool inSend = false;
   bool readerDone = false;
   bool readerDoneDuringSend = false;
};
// Global because the replacement has the plain signature of send and gets no context argument.
StalledSend gStall;

ssize_t
StallingSend(int fd, const void *buffer, size_t length, int flags)
{
   {
      std::unique_lock<std::mutex> hold(gStall.lock);
      if (fd == gStall.fd && !gStall.inSend) {
         gStall.inSend = true;
         gStall.cond.notify_all();
         // Waiting releases gStall.lock, so the test thread can report the reader done. If the
         // reader were blocked by this send, the wait would end after ten seconds with false, and
         // the test would fail instead of hanging.
         gStall.readerDoneDuringSend = gStall.cond.wait_for(
            hold, std::chrono::seconds(10), [] { return gStall.readerDone; });
      }
   }
   // Fetches the standard send, so the call does not come back into this replacement.
   return Platform_SyscallStandard<PlatformSendFn>("send")(fd, buffer, length, flags);
}

/*
 * The reader of a full-duplex socket goes on while its writer is inside a system call that
 * sends to the peer: the send runs without the TLS lock. The server's send waits until its
 * reader has decrypted what the client sent, which it could not if the send held the lock.
 */
TEST(SSLConcurrency, FullDuplexReaderIsNotHeldUpBySend)
{
   DuplexPair p;
   ASSERT_NO_FATAL_FAILURE(ConnectDuplexPair(&p));
   std::vector<uint8_t> toServer = GzaTest::SeededRandomBytes(4096, 3);
   std::vector<uint8_t> toClient = GzaTest::SeededRandomBytes(4096, 4);
   // Sent before the replacement is installed, and small enough to rest in the socket buffer until
   // the server reads it.
   ASSERT_TRUE(DuplexMove(p.client, toServer.data(), toServer.size(), true));
   gStall.fd = p.server->fd;
   ASSERT_TRUE(Platform_SyscallReplace("send", StallingSend));

   std::atomic<bool> wrote{false};
   std::thread writer([&] { wrote = DuplexMove(p.server, toClient.data(), toClient.size(), true); });
   {
      // Reading starts only once the writer is inside send; an earlier read could finish before
      // the stall and prove nothing.
      std::unique_lock<std::mutex> hold(gStall.lock);
      gStall.cond.wait(hold, [] { return gStall.inSend; });
   }
   std::vector<uint8_t> atServer(toServer.size());
   bool read = DuplexMove(p.server, atServer.data(), atServer.size(), false);
   {
      // Set even when the read failed, so the writer is released without sitting out its time
      // limit.
      std::lock_guard<std::mutex> hold(gStall.lock);
      gStall.readerDone = true;
      gStall.cond.notify_all();
   }
   // The writer is joined before the standard send is restored, so it has left the replacement by
   // then.
   writer.join();
   Platform_SyscallRestore("send");
   std::vector<uint8_t> atClient(toClient.size());
   EXPECT_TRUE(read);
   EXPECT_TRUE(atServer == toServer);
   EXPECT_TRUE(gStall.readerDoneDuringSend);
   EXPECT_TRUE(wrote.load());
   // The stalled message must still arrive whole once the send has gone on.
   EXPECT_TRUE(DuplexMove(p.client, atClient.data(), atClient.size(), false));
   EXPECT_TRUE(atClient == toClient);
}

} // namespace
