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
#include <cctype>
#include <cstring>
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

std::atomic<int> callbackCalls{0};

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
   GzaTest::UseTemporaryAppData();
   constexpr int kThreads = 8;
   std::atomic<bool> go{false};
   std::vector<SSL_CTX *> seen(kThreads);
   std::vector<std::thread> threads;

   for (int i = 0; i < kThreads; i++) {
      threads.emplace_back([&, i] {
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
   EXPECT_GE(callbackCalls.load(), 1);
   EXPECT_NE(seen[0], nullptr);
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
         if (i % 2 == 0) {
            thumbprint[0] = thumbprint[0] == '0' ? '1' : '0';
         }
         snprintf(record.expectedThumbprint, sizeof record.expectedThumbprint, "%s",
                  thumbprint.c_str());
         SSLSock *sock = SSLSock_New(fd, true);
         bool connected = SSL_ConnectAndVerify(sock, &record);
         bool asExpected = i % 2 == 1
                              ? connected && record.result == SSL_VERIFY_RESULT_THUMBPRINT_MATCHED
                              : !connected && record.result == SSL_VERIFY_RESULT_EVALUATED;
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
   EXPECT_EQ(accepted.load(), kPairs / 2);
   SSL_FreeCtx(serverCtx);
}

/* Moves all of data through a full-duplex socket, waiting as TLS asks. */
bool
DuplexMove(SSLSock *sock, uint8_t *data, size_t length, bool write)
{
   size_t done = 0;
   while (done < length) {
      uint32_t chunk = static_cast<uint32_t>(std::min<size_t>(length - done, 1 << 20));
      int64_t n = write ? SSLSock_Write(sock, data + done, chunk)
                        : SSLSock_Read(sock, data + done, chunk);
      if (n > 0) {
         done += static_cast<size_t>(n);
         continue;
      }
      short events = SSLSock_WaitEvents(sock, write);
      if (n == 0 || events == 0) {
         return false;
      }
      pollfd pfd{sock->fd, events, 0};
      (void)Platform_Poll(&pfd, 1, 100);
   }
   return true;
}

/*
 * Both ends write 16 MiB while they read what the other writes: every socket buffer fills at
 * once. A TLS call that blocked while holding the socket's lock would stop all four threads.
 */
TEST(SSLConcurrency, FullDuplexSocketsMoveBothWaysAtOnce)
{
   SSLTest::InitTlsOnce();
   GzaTest::TempDir dir;
   GzaTest::TestCertificate cert = GzaTest::MakeTestCertificate(dir.Path());
   SSL_CTX *serverCtx = SSL_NewConfiguredCtx();
   ASSERT_EQ(SSL_CTX_use_certificate_file(serverCtx, cert.certFile.c_str(), SSL_FILETYPE_PEM), 1);
   ASSERT_EQ(SSL_CTX_use_PrivateKey_file(serverCtx, cert.keyFile.c_str(), SSL_FILETYPE_PEM), 1);
   int pair[2];
   ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
   SSLSock *server = SSLSock_New(pair[0], true);
   SSLSock *client = SSLSock_New(pair[1], true);
   bool accepted = false;
   std::thread acceptor([&] { accepted = SSLSock_Accept(server, serverCtx); });
   ASSERT_TRUE(SSL_Connect(client));
   acceptor.join();
   ASSERT_TRUE(accepted);
   ASSERT_TRUE(SSLSock_SetFullDuplex(server));
   ASSERT_TRUE(SSLSock_SetFullDuplex(client));

   constexpr size_t kBytes = 16u << 20;
   std::vector<uint8_t> fromServer = GzaTest::SeededRandomBytes(kBytes, 1);
   std::vector<uint8_t> fromClient = GzaTest::SeededRandomBytes(kBytes, 2);
   std::vector<uint8_t> atClient(kBytes);
   std::vector<uint8_t> atServer(kBytes);
   std::atomic<int> ok{0};
   std::vector<std::thread> threads;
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
   SSLSock_Close(client);
   SSLSock_Close(server);
   SSL_FreeCtx(serverCtx);
}

} // namespace
