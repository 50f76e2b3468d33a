/*
 * The connect sequence over the daemon's local rendezvous socket: the loopback port with and
 * without a token, the socket passed by SCM_RIGHTS, the started service, and the replies the
 * client must refuse.
 */
#include <dirent.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "connect/cnxInt.h"
#include "lib/connect/tests/support/cnxTestPeers.h"
#include "pendrix/captureSink.h"

namespace {

using CnxTest::AuthdSim;
using CnxTest::DaemonOptions;

struct ParamsDeleter {
   void operator()(CnxParams *p) const { Cnx_FreeParams(p); }
};
using Params = std::unique_ptr<CnxParams, ParamsDeleter>;

/* Open descriptors of the process. */
int
OpenDescriptors()
{
   int count = 0;
   DIR *dir = opendir("/proc/self/fd");
   while (readdir(dir) != nullptr) {
      count++;
   }
   closedir(dir);
   return count;
}

struct Outcome {
   bool ok = false;
   CnxError code = 0;
   std::string text;
   int fd = -1;
   bool serviceStarted = false;
};

class CnxPipeTest : public ::testing::Test {
protected:
   void SetUp() override { CnxTest::InitTlsOnce(); }
   void TearDown() override { Cnx_SetTimeoutsForTest(0, 0); }

   static Params Local(const std::string &path, bool token = true)
   {
      Params p(Cnx_NewParams());
      Cnx_SetLocalParams(p.get(), path.c_str());
      if (token) {
         Cnx_SetLocalTokenAuth(p.get());
      }
      Cnx_SetGlobalService(p.get(), "nfcssl");
      return p;
   }

   static Outcome Connect(CnxParams *params)
   {
      Outcome o;
      CnxConnection *c = Cnx_NewConnection();
      o.ok = Cnx_Connect(params, c);
      o.code = c->errorCode;
      o.text = c->errorText != nullptr ? c->errorText : "";
      o.fd = Cnx_GetFd(c, true);
      o.serviceStarted = c->serviceStarted != 0;
      EXPECT_EQ(c->workSocket, -1);
      Cnx_FreeConnection(c);
      return o;
   }

   Pendrix::Service::ScopedLogCapture capture;
};

TEST_F(CnxPipeTest, TokenLocalConnectLogsInWithTheToken)
{
   AuthdSim daemon(DaemonOptions{"{}", true});
   Params p = Local(daemon.PipePath());
   Outcome o = Connect(p.get());
   ASSERT_TRUE(o.ok) << o.text;
   std::vector<CnxTest::DaemonEvent> events = daemon.Events();
   ASSERT_GE(events.size(), 2u);
   EXPECT_EQ(events[0].event, "pipe");
   EXPECT_EQ(events[0].text, "tlocalconnect");
   std::vector<std::string> lines = daemon.Lines();
   ASSERT_EQ(lines.size(), 4u);
   EXPECT_EQ(lines[0].rfind("TOKENKEY ", 0), 0u);
   EXPECT_EQ(lines[1], "BANNER ");
   EXPECT_EQ(lines[3], "GLOBAL nfcssl");

   SSLSock *sock = SSLSock_New(o.fd, true);
   ASSERT_TRUE(SSL_Connect(sock));
   SSLSock_Write(sock, "local\n", 6);
   EXPECT_EQ(CnxTest::ReadLine(sock), "echo: local");
   SSLSock_Close(sock);
}

TEST_F(CnxPipeTest, PlainDialogueCarriesTheTokenButNoPassword)
{
   AuthdSim daemon(DaemonOptions{
      R"({"greeting": "220 Tarnex Authentication Daemon Version 1.10", "token": "t0"})", true});
   Params p = Local(daemon.PipePath());
   Outcome o = Connect(p.get());
   ASSERT_TRUE(o.ok) << o.text;
   close(o.fd);
   EXPECT_EQ(daemon.Lines()[0], "TOKENKEY t0");

   Params password = Local(daemon.PipePath(), false);
   password->authType = CNX_AUTH_USER_PASSWORD;
   password->user = strdup("alice");
   password->password = strdup("secret");
   o = Connect(password.get());
   EXPECT_FALSE(o.ok);
   EXPECT_EQ(o.code, CNX_ERR_VERSION);
   EXPECT_EQ(o.text, "SSL required");
   for (const std::string &line : daemon.Lines()) {
      EXPECT_EQ(line.find("secret"), std::string::npos);
   }
}

TEST_F(CnxPipeTest, RefusedTokenFailsWithATextAndTheServiceRequestIsNotSent)
{
   AuthdSim daemon(DaemonOptions{R"({"replies": {"TOKENKEY": "530 Token refused."}})", true});
   Params p = Local(daemon.PipePath());
   Outcome o = Connect(p.get());
   EXPECT_FALSE(o.ok);
   EXPECT_EQ(o.code, CNX_ERR_LOGIN);
   EXPECT_EQ(o.text, "530 Token refused.");
   EXPECT_EQ(daemon.Lines().size(), 1u);
}

TEST_F(CnxPipeTest, VmAutomationSocketArrivesBySCMRights)
{
   AuthdSim daemon(DaemonOptions{"{}", true});
   Params p = Local(daemon.PipePath(), false);
   Cnx_SetVmAutomationService(p.get(), "/vm/a b/a b.cfg", 7);
   Outcome o = Connect(p.get());
   ASSERT_TRUE(o.ok) << o.text;
   ASSERT_NE(o.fd, -1);
   SSLSock *sock = SSLSock_New(o.fd, true);
   EXPECT_EQ(CnxTest::ReadLine(sock), "VMAUTOMATION READY 7 /vm/a b/a b.cfg");
   SSLSock_Close(sock);
   std::vector<CnxTest::DaemonEvent> events = daemon.Events();
   ASSERT_EQ(events.size(), 1u) << "no greeting, login or service step";
   EXPECT_EQ(events[0].text, "openvmautomation " + std::to_string(getpid()) + " 7 /vm/a b/a b.cfg");
}

TEST_F(CnxPipeTest, StartService)
{
   AuthdSim daemon(DaemonOptions{"{}", true});
   Params p = Local(daemon.PipePath(), false);
   Cnx_SetStartService(p.get(), "svc");
   Outcome o = Connect(p.get());
   ASSERT_TRUE(o.ok) << o.text;
   EXPECT_EQ(o.fd, -1);
   EXPECT_TRUE(o.serviceStarted);

   Cnx_SetStartService(p.get(), "bad");
   o = Connect(p.get());
   EXPECT_FALSE(o.ok);
   EXPECT_EQ(o.text, "Failed to start up a service with tag bad: Unknown service tag");
   EXPECT_EQ(daemon.Lines().size(), 0u);
}

struct PipeCase {
   std::string name;
   std::string script;
   CnxServiceKind kind;
   bool token;
   std::string text;
};

class CnxPipeReplies : public CnxPipeTest, public ::testing::WithParamInterface<PipeCase> {};

TEST_P(CnxPipeReplies, RefusedWithError2AndNoDescriptorLeft)
{
   const PipeCase &c = GetParam();
   AuthdSim daemon(DaemonOptions{c.script, true});
   Params p = Local(daemon.PipePath(), c.token);
   if (c.kind == CNX_SERVICE_VMAUTOMATION) {
      Cnx_SetVmAutomationService(p.get(), "/vm/a/a.cfg", 1);
   }
   int before = OpenDescriptors();
   Outcome o = Connect(p.get());
   EXPECT_FALSE(o.ok);
   EXPECT_EQ(o.code, CNX_ERR_TRANSPORT);
   EXPECT_EQ(o.text, c.text);
   EXPECT_EQ(OpenDescriptors(), before);
   EXPECT_TRUE(daemon.Lines().empty());
}

const std::string token31(31, 't');
const std::string token32(32, 't');

INSTANTIATE_TEST_SUITE_P(
   Replies, CnxPipeReplies,
   ::testing::Values(
      PipeCase{"shortError", R"({"pipe_replies": {"localconnect": "ERROR"}})",
               CNX_SERVICE_GLOBAL, false, "Failed to read tarnex-authd port number: "},
      PipeCase{"errorText", R"({"pipe_replies": {"tlocalconnect": "ERROR No port"}})",
               CNX_SERVICE_GLOBAL, true, "Failed to read tarnex-authd port number: No port"},
      PipeCase{"unknown", R"({"pipe_replies": {"localconnect": "HELLO 1"}})", CNX_SERVICE_GLOBAL,
               false, "Unknown response \"HELLO 1\""},
      PipeCase{"noPort", R"({"pipe_replies": {"localconnect": "LOCALCONNECT x"}})",
               CNX_SERVICE_GLOBAL, false, "Malformed response \"LOCALCONNECT x\""},
      PipeCase{"portTooLarge", R"({"pipe_replies": {"localconnect": "LOCALCONNECT 70000"}})",
               CNX_SERVICE_GLOBAL, false, "Malformed response \"LOCALCONNECT 70000\""},
      PipeCase{"token32", R"({"pipe_replies": {"tlocalconnect": "TLOCALCONNECT 1 )" + token32 + "\"}}",
               CNX_SERVICE_GLOBAL, true, "Malformed response \"TLOCALCONNECT 1 " + token32 + "\""},
      PipeCase{"tokenWithLineBreak",
               R"({"pipe_replies": {"tlocalconnect": "TLOCALCONNECT 1 ab\r\nUSER x"}})",
               CNX_SERVICE_GLOBAL, true, "Malformed response \"TLOCALCONNECT 1 ab\r\nUSER x\""},
      PipeCase{"length627", R"({"pipe_replies": {"openvmautomation": {"length": 627}}})",
               CNX_SERVICE_VMAUTOMATION, false, "Received unexpected socket descriptor size: 627"},
      PipeCase{"partialRecord", R"({"pipe_replies": {"openvmautomation": {"record_bytes": 300}}})",
               CNX_SERVICE_VMAUTOMATION, false, "Received unexpected socket descriptor size: 300"},
      PipeCase{"noSocket", R"({"pipe_replies": {"openvmautomation": {"pass_fd": false}}})",
               CNX_SERVICE_VMAUTOMATION, false, "Cannot map a socket into this process. Error: 10038"},
      PipeCase{"otherFamily", R"({"pipe_replies": {"openvmautomation": {"family": 2}}})",
               CNX_SERVICE_VMAUTOMATION, false, "Cannot map a socket into this process. Error: 10041"},
      PipeCase{"vmError", R"({"pipe_replies": {"openvmautomation": {"raw": "ERROR"}}})",
               CNX_SERVICE_VMAUTOMATION, false, "Failed to read tarnex-authd port number: "}),
   [](const ::testing::TestParamInfo<PipeCase> &info) { return info.param.name; });

TEST_F(CnxPipeTest, TokenOf31CharactersIsAccepted)
{
   AuthdSim daemon(DaemonOptions{"{\"token\": \"" + token31 + "\"}", true});
   Params p = Local(daemon.PipePath());
   Outcome o = Connect(p.get());
   ASSERT_TRUE(o.ok) << o.text;
   close(o.fd);
   EXPECT_EQ(daemon.Lines()[0], "TOKENKEY " + token31);
}

TEST_F(CnxPipeTest, NobodyListening)
{
   GzaTest::TempDir dir;
   std::string path = dir.File("no-daemon");
   Params p = Local(path);
   Outcome o = Connect(p.get());
   EXPECT_FALSE(o.ok);
   EXPECT_EQ(o.code, CNX_ERR_TRANSPORT);
   EXPECT_EQ(o.text, "Could not connect to pipe " + path + " within retry period");
}

} // namespace
