/*
 * The TLS layer from several threads: one initialisation for racing first calls, and
 * handshakes whose verification records never mix.
 */
#include "ssl/ssl.h"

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
#include "ssl/sslSock.h"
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

} // namespace
