/*
 * The parameter and connection records, the proxy setting and the pure parsers of the
 * connection library: no peer needed.
 */
#include "connect/cnx.h"

#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "base/utilMem.h"
#include "connect/authdScrambleKey.h"
#include "connect/cnxInt.h"
#include "pendrix/captureSink.h"
#include "platform/platformSyscall.h"

namespace {

struct ParamsDeleter {
   void operator()(CnxParams *p) const { Cnx_FreeParams(p); }
};
using Params = std::unique_ptr<CnxParams, ParamsDeleter>;

Params
NewParams()
{
   return Params(Cnx_NewParams());
}

std::string
Str(const char *text)
{
   return text != nullptr ? text : "(null)";
}

/* Sets or removes the proxy variable for a scope. */
class ScopedProxyEnv {
public:
   explicit ScopedProxyEnv(const char *value)
   {
      if (value != nullptr) {
         setenv(CNX_PROXY_ENV, value, 1);
      } else {
         unsetenv(CNX_PROXY_ENV);
      }
   }
   ~ScopedProxyEnv() { unsetenv(CNX_PROXY_ENV); }
};

TEST(CnxParams, NewRecordHasTheDefaults)
{
   Params p = NewParams();
   EXPECT_EQ(p->connectTimeoutMs, 10000u);
   EXPECT_EQ(p->authType, CNX_AUTH_NONE);
   EXPECT_EQ(p->transport, CNX_TRANSPORT_NONE);
   EXPECT_EQ(p->serviceKind, CNX_SERVICE_NONE);
   EXPECT_EQ(p->user, nullptr);
}

TEST(CnxParams, RemoteParamsWithUserAndWithoutPassword)
{
   ScopedProxyEnv env(nullptr);
   Params p = NewParams();
   Cnx_SetRemoteParams(p.get(), "hyx.example", 902, nullptr, "root", nullptr, nullptr);
   EXPECT_EQ(p->transport, CNX_TRANSPORT_TCP);
   EXPECT_EQ(Str(p->host), "hyx.example");
   EXPECT_EQ(p->port, 902u);
   EXPECT_EQ(p->authType, CNX_AUTH_USER_PASSWORD);
   EXPECT_EQ(Str(p->password), "");
   EXPECT_EQ(p->scramblePassword, 1);
   EXPECT_EQ(p->proxyOn, 0);

   /* Setting again replaces (and releases) what was there. */
   Cnx_SetRemoteParams(p.get(), "other", 443, nullptr, "u2", "pw", nullptr);
   EXPECT_EQ(Str(p->host), "other");
   EXPECT_EQ(Str(p->password), "pw");
}

TEST(CnxParams, ProxyTextsGiveHostPortAndCredentials)
{
   ScopedProxyEnv env(nullptr);
   struct Case {
      const char *text;
      bool result;
      uint8_t on;
      std::string host;
      uint32_t port;
      std::string user;
      std::string password;
      uint32_t auth;
   };
   const Case cases[] = {
      {"proxy.lan:3128", true, 1, "proxy.lan", 3128, "(null)", "(null)", 0},
      {"proxy.lan", true, 1, "proxy.lan", 80, "(null)", "(null)", 0},
      {"proxy.lan:", true, 1, "proxy.lan", 80, "(null)", "(null)", 0},
      {"proxy.lan:abc", true, 1, "proxy.lan", 0, "(null)", "(null)", 0},
      {"http://u:p@proxy.lan:8080", true, 1, "proxy.lan", 8080, "u", "p", 1},
      {"http://u@proxy.lan:8080/ignored?q#f", true, 1, "proxy.lan", 8080, "u", "", 1},
      {"http://proxy.lan", true, 1, "proxy.lan", 0, "(null)", "(null)", 0},
      {"http://proxy.lan:8080%zz", false, 0, "(null)", 0, "(null)", "(null)", 0},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.text);
      Params p = NewParams();
      Cnx_SetRemoteParams(p.get(), "hyx", 902, nullptr, "root", "pw", nullptr);
      EXPECT_EQ(CnxSetProxyFromString(p.get(), c.text), c.result);
      EXPECT_EQ(p->proxyOn, c.on);
      EXPECT_EQ(Str(p->proxyHost), c.host);
      EXPECT_EQ(p->proxyPort, c.port);
      EXPECT_EQ(Str(p->proxyUser), c.user);
      EXPECT_EQ(Str(p->proxyPassword), c.password);
      EXPECT_EQ(p->proxyAuth, c.auth);
      if (c.on) {
         EXPECT_EQ(p->proxyKind, CNX_PROXY_KIND_HTTP_CONNECT);
      }
   }
}

TEST(CnxParams, ProxyFromTheEnvironmentOnlyWithoutASpec)
{
   {
      ScopedProxyEnv env(nullptr);
      Params p = NewParams();
      Cnx_SetRemoteParams(p.get(), "hyx", 902, nullptr, "root", "pw", "");
      EXPECT_EQ(p->proxyOn, 0);
   }
   {
      ScopedProxyEnv env("envproxy:3128");
      Params p = NewParams();
      Cnx_SetRemoteParams(p.get(), "hyx", 902, nullptr, "root", "pw", "");
      EXPECT_EQ(Str(p->proxyHost), "envproxy");
      EXPECT_EQ(p->proxyPort, 3128u);
      Cnx_SetRemoteParams(p.get(), "hyx", 902, nullptr, "root", "pw", "given:8080");
      EXPECT_EQ(Str(p->proxyHost), "given");
   }
}

TEST(CnxParams, ProxyParamsNeedTheTcpTransportAndKindZeroClears)
{
   Params p = NewParams();
   Cnx_SetProxyParams(p.get(), 1, "proxy", 3128, nullptr, nullptr, nullptr);
   EXPECT_EQ(p->proxyOn, 0);

   ScopedProxyEnv env(nullptr);
   Cnx_SetRemoteParams(p.get(), "hyx", 902, nullptr, "root", "pw", nullptr);
   Cnx_SetProxyParams(p.get(), 1, "proxy", 3128, "pu", nullptr, "lan");
   EXPECT_EQ(p->proxyOn, 1);
   EXPECT_EQ(p->proxyAuth, CNX_PROXY_AUTH_BASIC);
   EXPECT_EQ(p->proxyPassword, nullptr);
   EXPECT_EQ(Str(p->noProxy), "lan");
   Cnx_SetProxyParams(p.get(), 0, nullptr, 0, nullptr, nullptr, nullptr);
   EXPECT_EQ(p->proxyOn, 0);
   EXPECT_EQ(p->proxyHost, nullptr);
   EXPECT_EQ(p->noProxy, nullptr);
}

TEST(CnxParams, ServiceSetters)
{
   Params p = NewParams();
   Cnx_SetGlobalService(p.get(), "ha-nfcssl");
   EXPECT_EQ(p->serviceKind, CNX_SERVICE_GLOBAL);
   Cnx_SetQelaService(p.get(), "qela-nfc");
   EXPECT_EQ(p->serviceKind, CNX_SERVICE_QELA);
   EXPECT_EQ(Str(p->serviceName), "qela-nfc");
   Cnx_SetProxyService(p.get(), "nfcssl", "ticket");
   EXPECT_EQ(p->serviceKind, CNX_SERVICE_PROXY);
   EXPECT_EQ(p->authType, CNX_AUTH_TICKET);
   EXPECT_EQ(Str(p->ticket), "ticket");
   Cnx_SetConnectTimeout(p.get(), 250);
   EXPECT_EQ(p->connectTimeoutMs, 250u);
   Cnx_EnableEarlyTCPTimeout(p.get());
   EXPECT_EQ(p->earlyTcpTimeout, 1);
}

TEST(CnxParams, NonceIsGivenOutForTheTcpTransportOnly)
{
   Params p = NewParams();
   p->nonce = Mem_StrdupOrPanic("abc");
   EXPECT_EQ(Cnx_ParamsGetNonce(p.get()), nullptr);
   Cnx_SetLocalParams(p.get(), nullptr);
   EXPECT_EQ(Cnx_ParamsGetNonce(p.get()), nullptr);
   p->transport = CNX_TRANSPORT_TCP;
   EXPECT_EQ(Str(Cnx_ParamsGetNonce(p.get())), "abc");
}

TEST(CnxConnectionRecord, GettersOfAFreshConnection)
{
   CnxConnection *c = Cnx_NewConnection();
   EXPECT_EQ(c->socket, -1);
   EXPECT_EQ(c->workSocket, -1);
   char *text = reinterpret_cast<char *>(1);
   EXPECT_EQ(Cnx_GetError(c, &text), CNX_ERR_NONE);
   EXPECT_EQ(text, nullptr);
   EXPECT_FALSE(Cnx_GetVerifyParam(c, nullptr));
   EXPECT_EQ(Cnx_GetHostName(c), nullptr);
   EXPECT_STREQ(Cnx_GetNonce(c), "");
   EXPECT_TRUE(Cnx_SetNonce(c, "n1"));
   EXPECT_STREQ(Cnx_GetNonce(c), "n1");

   c->socket = 42;
   EXPECT_EQ(Cnx_GetFd(c, true), 42);
   EXPECT_EQ(Cnx_GetFd(c, true), -1);

   CnxSetError(c, CNX_ERR_TIMEOUT, "Timeout while attempting %s", "read");
   EXPECT_EQ(Cnx_GetError(c, &text), CNX_ERR_TIMEOUT);
   EXPECT_STREQ(text, "Timeout while attempting read");
   Mem_Free(text);
   EXPECT_STREQ(Cnx_GetErrorText(c), "Timeout while attempting read");
   Cnx_FreeConnection(c);
   EXPECT_STREQ(Cnx_GetErrorText(nullptr), "NULL connection handle");
}

TEST(CnxConnectionRecord, KeepAliveOnTheHandedOverSocket)
{
   CnxConnection *c = Cnx_NewConnection();
   c->socket = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
   EXPECT_EQ(Cnx_SetTCPTimeouts(c, 60, 5, 3), CNX_ERR_NONE);
   close(c->socket);

   c->socket = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
   EXPECT_EQ(Cnx_SetTCPTimeouts(c, 60, 5, 0), CNX_ERR_CREDENTIALS);
   EXPECT_EQ(Str(c->errorText).rfind("Failed to set keepalive options. Error: ", 0), 0u);
   Cnx_FreeConnection(c);
}

TEST(CnxProxyDecision, NoProxyListMatchesSuffixesCaseIgnored)
{
   ScopedProxyEnv env(nullptr);
   struct Case {
      const char *host;
      bool proxy;
   };
   const Case cases[] = {
      {"host.abc", false}, {"xabc", false}, {"ABC", false}, {"hyx.LAN", false},
      {"hyx.lan.example", true}, {"ab", true}, {"lan", true}, {"other.example", true},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.host);
      Params p = NewParams();
      Cnx_SetRemoteParams(p.get(), c.host, 902, nullptr, "root", "pw", "proxy:3128");
      p->noProxy = Mem_StrdupOrPanic("  abc , .lan,,");
      EXPECT_EQ(EnumStrings(p.get()), c.proxy);
   }
   Params p = NewParams();
   Cnx_SetRemoteParams(p.get(), "hyx", 902, nullptr, "root", "pw", nullptr);
   EXPECT_FALSE(EnumStrings(p.get()));
}

TEST(CnxHttpStatusLine, ParsesOrNamesTheProblem)
{
   struct Case {
      const char *line;
      int result;
      int code;
      std::string version;
      std::string reason;
      std::string problem;
   };
   const Case cases[] = {
      {"HTTP/1.1 200 Connection established\r\n", 0, 200, "1.1", "Connection established", ""},
      {"HTTP/1.0 407 Proxy Authentication Required", 0, 407, "1.0",
       "Proxy Authentication Required", ""},
      {"HTTP/1.1 200", 11, 0, "", "", "Premature end of status line while getting status code."},
      {"HTTP/1.1", 11, 0, "", "", "Premature end of status line while getting version number."},
      {"HTTX/1.1 200 OK", 11, 0, "", "", "Response status line did not begin with 'HTTP/'."},
      {"HTTP/1.1 2x0 OK", 11, 0, "", "", "Invalid data read while getting status code."},
      {"HTTP/1.1 2000 OK", 11, 0, "", "", "Invalid data read while getting status code."},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.line);
      char *version = nullptr;
      char *reason = nullptr;
      char *problem = nullptr;
      int code = 0;
      EXPECT_EQ(CnxParseHttpStatusLine(c.line, &version, &code, &reason, &problem), c.result);
      if (c.result == 0) {
         EXPECT_EQ(code, c.code);
         EXPECT_EQ(Str(version), c.version);
         EXPECT_EQ(Str(reason), c.reason);
         EXPECT_EQ(problem, nullptr);
      } else {
         EXPECT_EQ(Str(problem), c.problem);
      }
      Mem_Free(version);
      Mem_Free(reason);
      Mem_Free(problem);
   }
}

TEST(CnxVersionCheck, AcceptsOnlyTheDaemonPrefixWithVersion1Upto10)
{
   struct Case {
      const char *greeting;
      bool accepted;
   };
   const Case cases[] = {
      {"220 Tarnex Authentication Daemon Version 1.10", true},
      {"220 Tarnex Authentication Daemon Version 1.0 SSL", true},
      {"220 Tarnex Authentication Daemon Version 1.11", false},
      {"220 Tarnex Authentication Daemon Version 2.0", false},
      {"220 Tarnex Authentication Daemon Version 0.9", false},
      {"220 Tarnex Authentication Daemon Version ", false},
      {"220 Tarnex Authentication Daemon Version 1.4294967306", false},
      {"220 Other Authentication Daemon Version 1.0", false},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.greeting);
      CnxConnection *connection = Cnx_NewConnection();
      EXPECT_EQ(CnxAuthdCheckAuthdVersion(connection, c.greeting), c.accepted);
      if (!c.accepted) {
         EXPECT_EQ(connection->errorCode, CNX_ERR_VERSION);
         std::string expected = "tarnex-authd version (" +
                                std::string(strstr(c.greeting, "Version ") + 8) +
                                ") does not match that of client (1.10)";
         EXPECT_EQ(Str(connection->errorText), expected);
      } else {
         EXPECT_EQ(connection->errorCode, CNX_ERR_NONE);
      }
      Cnx_FreeConnection(connection);
   }
}

TEST(CnxCapabilities, PlixDisplayProtocolAndSsl)
{
   EXPECT_EQ(CnxParsePlixDisplayProtocol("220 x PlixDisplayProtocol:VNC"), 2u);
   EXPECT_EQ(CnxParsePlixDisplayProtocol("220 x PlixDisplayProtocol: IPC VNC"), 3u);
   EXPECT_EQ(CnxParsePlixDisplayProtocol("220 x PlixDisplayProtocol: none"), 1u);
   EXPECT_EQ(CnxParsePlixDisplayProtocol("220 VNC IPC but no keyword"), 1u);
   EXPECT_EQ(CnxParsePlixDisplayProtocol("220 VNC PlixDisplayProtocol: IPC"), 1u);
   EXPECT_TRUE(CnxAuthdGreetingHasSSL("220 ... SSL"));
   EXPECT_FALSE(CnxAuthdGreetingHasSSL("220 ... ssl"));
}

TEST(CnxScrambler, LengthsFollowThePaddingToThreeBytes)
{
   struct Case {
      const char *password;
      size_t length;
   };
   const Case cases[] = {{"", 0}, {"a", 4}, {"abc", 4}, {"abcd", 8}, {"abcdef", 8}, {"abcdefg", 12}};
   for (const Case &c : cases) {
      char *text = CnxAuthdScramblePassword(c.password, CNX_AUTHD_SCRAMBLE_KEY);
      ASSERT_NE(text, nullptr);
      EXPECT_EQ(strlen(text), c.length) << c.password;
      EXPECT_EQ(strchr(text, '='), nullptr);
      free(text);
   }
   /* The key changes the text. */
   char *a = CnxAuthdScramblePassword("secret", CNX_AUTHD_SCRAMBLE_KEY);
   char *b = CnxAuthdScramblePassword("secret", "another!");
   EXPECT_STRNE(a, b);
   EXPECT_STRNE(a, "c2VjcmV0");
   free(a);
   free(b);
}

TEST(CnxReplyCodes, StrippingRemovesFourCharactersOfEveryLine)
{
   char text[] = "551-Config file\n551 does not exist.";
   CnxAuthdStripReplyCodes(text);
   EXPECT_STREQ(text, "Config file\ndoes not exist.");
   char shortLines[] = "55\n    continued";
   CnxAuthdStripReplyCodes(shortLines);
   EXPECT_STREQ(shortLines, "\ncontinued");
}

TEST(CnxCheckParams, LineBreaksInWireTextsAreRefused)
{
   Pendrix::Service::ScopedLogCapture capture;
   const char *fields[] = {"user", "password", "ticket", "service", "path", "host", "proxy"};
   for (const char *field : fields) {
      for (const char *bad : {"a\r\nUSER x", "a\nb", "a\r"}) {
         SCOPED_TRACE(std::string(field) + ": " + bad);
         ScopedProxyEnv env(nullptr);
         Params p = NewParams();
         Cnx_SetRemoteParams(p.get(), "hyx", 902, nullptr, "root", "pw", nullptr);
         Cnx_SetGlobalService(p.get(), "nfcssl");
         std::string f = field;
         char **slot = f == "user" ? &p->user : f == "password" ? &p->password
                     : f == "ticket" ? &p->ticket : f == "service" ? &p->serviceName
                     : f == "path" ? &p->configPath : f == "host" ? &p->host : &p->proxyUser;
         Mem_Free(*slot);
         *slot = Mem_StrdupOrPanic(bad);
         CnxConnection *c = Cnx_NewConnection();
         Platform_SyscallLogStart();
         EXPECT_FALSE(Cnx_Connect(p.get(), c));
         Platform_SyscallLogStop();
         EXPECT_TRUE(Platform_SyscallLog().empty()) << "no socket may be opened";
         EXPECT_EQ(c->errorCode, CNX_ERR_UNEXPECTED);
         EXPECT_NE(c->errorText, nullptr);
         EXPECT_EQ(c->socket, -1);
         Cnx_FreeConnection(c);
      }
   }
}

} // namespace
