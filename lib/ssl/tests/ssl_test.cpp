/*
 * The TLS layer's initialisation and configured contexts.
 */
#include "ssl/ssl.h"

#include <gtest/gtest.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <string>

#include "lib/ssl/tests/support/sslTestPeer.h"
#include "pendrix/captureSink.h"

namespace {

// Pins down how protocol lists become option bits and OpenSSL flags, how the default and later
// contexts are configured, and how the error queue and the atomic add behave. The protocol tests
// compare plain values, while those that need contexts or the error queue call InitTlsOnce first,
// so they do not depend on the order of tests. Log captures start after that call and see only
// what the test itself causes.
struct ProtocolCase {
   const char *list;
   uint64_t bits;
};

TEST(SSLProtocolOptionBits, ListsGiveTheirBits)
{
   // Each known name clears its bit in 0x1f000000: tls1.0 clears 0x04000000, tls1.1 0x10000000 and
   // tls1.2 0x08000000, so all three together leave 0x03000000. Case, blanks and empty items do
   // not matter. Unknown names, tls1.3 among them, clear nothing.
   const ProtocolCase cases[] = {
      {"tls1.2", 0x17000000},
      {"TLS1.0, tls1.2", 0x13000000},
      {"ssl3", 0x1d000000},
      {"tls1.3", 0x1f000000},
      {"", 0x1f000000},
      {"tls1.0 tls1.1,tls1.2", 0x03000000},
      {",,  Tls1.1 ,", 0x0f000000},
      {"sslv2 tls1.2x", 0x1f000000},
   };
   for (const ProtocolCase &c : cases) {
      EXPECT_EQ(SSLProtocolOptionBits(c.list), c.bits) << "'" << c.list << "'";
   }
}

TEST(SSLOpenSSLProtocolOptions, TranslatesToSymbolicFlagsWithTls13Off)
{
   // A set bit turns a protocol off: 0x17000000 lacks 0x08000000, so TLS 1.2 stays on.
   // SSL_OP_NO_TLSv1_3 is expected whatever the bits say.
   EXPECT_EQ(SSLOpenSSLProtocolOptions(0x17000000),
             SSL_OP_NO_SSLv3 | SSL_OP_NO_TLSv1 | SSL_OP_NO_TLSv1_1 | SSL_OP_NO_TLSv1_3);
   EXPECT_EQ(SSLOpenSSLProtocolOptions(0x13000000),
             SSL_OP_NO_SSLv3 | SSL_OP_NO_TLSv1_1 | SSL_OP_NO_TLSv1_3);
   EXPECT_EQ(SSLOpenSSLProtocolOptions(0x1f000000),
             SSL_OP_NO_SSLv3 | SSL_OP_NO_TLSv1 | SSL_OP_NO_TLSv1_1 | SSL_OP_NO_TLSv1_2 |
                SSL_OP_NO_TLSv1_3);
}

TEST(SSLInitLibrary, ConfiguresTheDefaultContextForTls12Only)
{
   SSLTest::InitTlsOnce();
   ASSERT_TRUE(SSL_IsInitialized());
   EXPECT_EQ(SSLConfiguredProtocolBits(), 0x17000000u);

   SSL_CTX *ctx = SSL_DefaultContext();
   ASSERT_NE(ctx, nullptr);
   uint64_t options = SSL_CTX_get_options(ctx);
   const uint64_t required = SSL_OP_NO_TLSv1 | SSL_OP_NO_TLSv1_1 | SSL_OP_NO_TLSv1_3 |
                             SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_TICKET | SSL_OP_NO_COMPRESSION |
                             SSL_OP_CIPHER_SERVER_PREFERENCE;
   // Masked, because OpenSSL may set further options of its own.
   EXPECT_EQ(options & required, required);
   EXPECT_EQ(options & SSL_OP_NO_TLSv1_2, 0u);
   EXPECT_EQ(SSL_CTX_get_session_cache_mode(ctx), SSL_SESS_CACHE_OFF);
   EXPECT_EQ(SSL_CTX_get_quiet_shutdown(ctx), 1);
   EXPECT_NE(SSL_CTX_get_mode(ctx) & SSL_MODE_AUTO_RETRY, 0u);

   EXPECT_NE(SSLVerifyExDataIndex(), -1);
   ASSERT_NE(SSLServerCertPath(), nullptr);
   EXPECT_EQ(std::string(SSLServerCertPath()), SSLTest::ServerCertDir() + "/rui.crt");
   EXPECT_EQ(std::string(SSLServerKeyPath()), SSLTest::ServerCertDir() + "/rui.key");
}

TEST(SSLInitLibrary, LaterCallsAndContextsReuseTheFirstSettings)
{
   SSLTest::InitTlsOnce();
   Pendrix::Service::ScopedLogCapture capture;
   SSL_CTX *defaultCtx = SSL_DefaultContext();

   SSL_InitLibrary(nullptr, nullptr, nullptr);
   EXPECT_EQ(SSL_DefaultContext(), defaultCtx);

   SSL_CTX *ctx = SSL_NewConfiguredCtx();
   ASSERT_NE(ctx, nullptr);
   // A separate context, yet with the same options as the default one.
   EXPECT_EQ(SSL_CTX_get_options(ctx), SSL_CTX_get_options(defaultCtx));
   SSL_FreeCtx(ctx);
   /* Nothing is read or logged again. */
   EXPECT_TRUE(capture->GetLines().empty());
}

TEST(SSLLogErrorQueue, DrainsEveryEntryAtItsLevel)
{
   SSLTest::InitTlsOnce();
   Pendrix::Service::ScopedLogCapture capture;

   // The queue gives its oldest entry first, so the SSL error becomes records[0].
   ERR_raise(ERR_LIB_SSL, SSL_R_BAD_LENGTH);
   ERR_raise(ERR_LIB_X509, X509_R_CERT_ALREADY_IN_HASH_TABLE);
   SSLLogErrorQueue(3);
   // Peeking removes nothing, so zero means the logging call itself emptied the queue.
   EXPECT_EQ(ERR_peek_error(), 0u);

   std::vector<Pendrix::Service::LogRecord> records = capture->GetRecords();
   ASSERT_EQ(records.size(), 2u);
   EXPECT_EQ(records[0].text.rfind("SSL Error: error:", 0), 0u) << records[0].text;
   EXPECT_NE(records[0].text.find("bad length"), std::string::npos);
   EXPECT_EQ(records[0].level, 3);
   EXPECT_EQ(SSLWrapper::ERR_get_error(), 0u);
}

TEST(SSLAtomicAdd, ReturnsTheNewValue)
{
   int32_t value = 40;
   // The result is the value after adding, unlike fetch_add: 40 + 2 gives 42, then 42 - 50 gives
   // -8.
   EXPECT_EQ(SSLAtomicAdd(&value, 2), 42);
   EXPECT_EQ(SSLAtomicAdd(&value, -50), -8);
   EXPECT_EQ(value, -8);
}

} // namespace
