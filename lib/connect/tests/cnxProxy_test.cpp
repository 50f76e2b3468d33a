/*
 * The connect sequence through a real HTTP proxy (tinyproxy, CONNECT tunnel) to the test
 * daemon, with and without Basic authentication, and the proxy's own failures.
 *
 * The daemon's certificate names only IP:127.0.0.1 and the proxy is dialled as "localhost":
 * a connect that checked the certificate against the proxy's name would fail.
 */
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "base/utilMem.h"
#include "connect/cnxInt.h"
#include "lib/connect/tests/support/cnxTestPeers.h"
#include "pendrix/captureSink.h"

namespace {

using CnxTest::AuthdSim;
using CnxTest::Tinyproxy;

struct ParamsDeleter {
   void operator()(CnxParams *p) const { Cnx_FreeParams(p); }
};
using Params = std::unique_ptr<CnxParams, ParamsDeleter>;

struct Outcome {
   bool ok = false;
   CnxError code = 0;
   std::string text;
};

class CnxProxyTest : public ::testing::Test {
protected:
   void SetUp() override
   {
      if (CnxTest::TinyproxyPath().empty()) {
         GTEST_SKIP() << "tinyproxy is not installed (/usr/sbin/tinyproxy or /usr/bin/tinyproxy); "
                         "scripts/setup installs it";
      }
      CnxTest::InitTlsOnce();
      setenv("SSL_CERT_FILE", CnxTest::DaemonCertificate().caFile.c_str(), 1);
      unsetenv(CNX_PROXY_ENV);
   }
   void TearDown() override
   {
      unsetenv(CNX_PROXY_ENV);
      unsetenv("SSL_CERT_FILE");
   }

   static Params Through(int daemonPort, const std::string &proxySpec, const char *user = "alice")
   {
      Params p(Cnx_NewParams());
      Cnx_SetRemoteParams(p.get(), "127.0.0.1", static_cast<uint32_t>(daemonPort), nullptr, user,
                          "secret", proxySpec.empty() ? nullptr : proxySpec.c_str());
      Cnx_SetGlobalService(p.get(), "nfcssl");
      return p;
   }

   /* Connects; on success the caller's session on the handed-over socket echoes a line. */
   static Outcome Connect(CnxParams *params)
   {
      Outcome o;
      CnxConnection *c = Cnx_NewConnection();
      o.ok = Cnx_Connect(params, c);
      o.code = c->errorCode;
      o.text = c->errorText != nullptr ? c->errorText : "";
      if (o.ok) {
         SSLVerifyParam record;
         EXPECT_TRUE(Cnx_GetVerifyParam(c, &record));
         SSLSock *sock = SSLSock_New(Cnx_GetFd(c, true), true);
         EXPECT_TRUE(SSL_ConnectAndVerify(sock, &record));
         SSLSock_Write(sock, "through\n", 8);
         EXPECT_EQ(CnxTest::ReadLine(sock), "echo: through");
         SSLSock_Close(sock);
      }
      EXPECT_EQ(c->workSocket, -1);
      Cnx_FreeConnection(c);
      return o;
   }

   Pendrix::Service::ScopedLogCapture capture;
};

TEST_F(CnxProxyTest, TunnelWithoutAuthentication)
{
   AuthdSim daemon;
   Tinyproxy proxy;
   Params p = Through(daemon.Port(), "localhost:" + std::to_string(proxy.Port()));
   Outcome o = Connect(p.get());
   ASSERT_TRUE(o.ok) << o.text << "\n" << proxy.Log();
   EXPECT_NE(proxy.Log().find("CONNECT 127.0.0.1:" + std::to_string(daemon.Port())),
             std::string::npos);
   EXPECT_EQ(daemon.Lines().back(), "GLOBAL nfcssl");
}

TEST_F(CnxProxyTest, ProxyFromTheEnvironment)
{
   AuthdSim daemon;
   Tinyproxy proxy;
   setenv(CNX_PROXY_ENV, ("http://localhost:" + std::to_string(proxy.Port())).c_str(), 1);
   Params p = Through(daemon.Port(), "");
   EXPECT_EQ(p->proxyPort, static_cast<uint32_t>(proxy.Port()));
   Outcome o = Connect(p.get());
   ASSERT_TRUE(o.ok) << o.text;
   EXPECT_NE(proxy.Log().find("CONNECT 127.0.0.1:"), std::string::npos);
}

TEST_F(CnxProxyTest, BasicAuthentication)
{
   AuthdSim daemon;
   Tinyproxy proxy("u", "p");
   std::string port = std::to_string(proxy.Port());

   Params good = Through(daemon.Port(), "http://u:p@localhost:" + port);
   Outcome o = Connect(good.get());
   ASSERT_TRUE(o.ok) << o.text << "\n" << proxy.Log();

   /* tinyproxy asks for credentials with 407 and refuses wrong ones with 401. */
   struct Case {
      std::string spec;
      std::string status;
   };
   const Case cases[] = {
      {"localhost:" + port, "407: Proxy Authentication Required"},
      {"http://u:wrong@localhost:" + port, "401: Unauthorized"},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.spec);
      Params bad = Through(daemon.Port(), c.spec);
      o = Connect(bad.get());
      EXPECT_FALSE(o.ok);
      EXPECT_EQ(o.code, CNX_ERR_PROXY);
      EXPECT_EQ(o.text, "Failed to connect to proxy localhost:" + port + ".  Error " + c.status + ".");
   }
   EXPECT_EQ(daemon.Lines().size(), 5u) << "only the authorised tunnel reached the daemon";
}

TEST_F(CnxProxyTest, MissingCredentialsFailAsOnADirectConnection)
{
   AuthdSim daemon;
   Tinyproxy proxy;
   Params p = Through(daemon.Port(), "localhost:" + std::to_string(proxy.Port()), nullptr);
   Outcome o = Connect(p.get());
   EXPECT_FALSE(o.ok);
   EXPECT_EQ(o.code, CNX_ERR_CREDENTIALS);
   EXPECT_EQ(o.text, "Must specify username and password");
   EXPECT_TRUE(daemon.Lines().empty());
}

TEST_F(CnxProxyTest, ProxyFailuresAndTheNoProxyList)
{
   AuthdSim daemon;
   GzaTest::ClosedPort dead;
   int deadPort = dead.Port();
   struct Case {
      std::string spec;
      std::string text;
   };
   const Case cases[] = {
      {"http://localhost", "Proxy port not specified."},
      {"localhost:" + std::to_string(deadPort), "Could not establish a connection to the proxy."},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.spec);
      Params p = Through(daemon.Port(), c.spec);
      Outcome o = Connect(p.get());
      EXPECT_FALSE(o.ok);
      EXPECT_EQ(o.code, CNX_ERR_PROXY);
      EXPECT_EQ(o.text, c.text);
   }

   /* A host on the no-proxy list goes directly, past the dead proxy. */
   Params p = Through(daemon.Port(), "");
   Cnx_SetProxyParams(p.get(), CNX_PROXY_KIND_HTTP_CONNECT, "localhost",
                      static_cast<uint32_t>(deadPort), nullptr, nullptr, " 0.1 ");
   Outcome o = Connect(p.get());
   EXPECT_TRUE(o.ok) << o.text;
}

} // namespace
