/*
 * The SOAP transport over the core runtime's user agent, against the HTTPS test peer (whose
 * POST echoes the body): a reply over the caller's limit is cut off while it arrives.
 */
#include <gtest/gtest.h>

#include <string>

#include "ferun/service.h"
#include "pendrix/crypto.h"
#include "pendrix/exception.h"
#include "pendrix/http.h"
#include "pendrix/ssl.h"
#include "tools/testsupport/https_test_server.h"

namespace {

using Pendrix::Ref;

TEST(FerunTransport, ReplyOverTheLimitIsRefusedByTheUserAgent)
{
   GzaTest::HttpsTestServer server;
   Pendrix::Ssl::InitSSL("");
   auto tcp = Pendrix::Http::CreateTCPConnectionSpec("127.0.0.1", server.Port(), false, nullptr);
   auto spec = Pendrix::Http::CreateSSLConnectionSpec(
      tcp, Pendrix::Ssl::CreateSSLContext(Pendrix::Crypto::CreateKeyStore(nullptr, nullptr, {}), false),
      "127.0.0.1", server.Certificate().sha1Thumbprint);
   Ref<Ferun::HttpTransport> transport =
      Ferun::MakeHttpTransport(Pendrix::Http::CreateHttpUserAgent(spec, nullptr));

   const std::string body(100000, 'b');
   try {
      transport->SendLimited(Pendrix::Http::Method::Post, "/sdk", {}, body, 4096);
      ADD_FAILURE() << "an oversized reply was read";
   } catch (const Pendrix::Exception &e) {
      EXPECT_NE(std::string(e.what()).find("response body larger than 4096 bytes"),
                std::string::npos)
         << e.what();
   }
   Ferun::HttpReply reply =
      transport->SendLimited(Pendrix::Http::Method::Post, "/sdk", {}, body, body.size());
   EXPECT_EQ(reply.status, 200);
   EXPECT_EQ(reply.body, body);
}

} // namespace
