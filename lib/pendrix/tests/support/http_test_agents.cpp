/*
 * Builds HTTP clients from URLs for tests and runs simple requests through them. MakeAgent turns
 * the URL into a TCP specification, wraps that in a TLS one for https, and makes the agent from
 * the result. Get sends a request through such an agent, and ReadBody drains the response.
 */
#include "pendrix/tests/support/http_test_agents.h"

namespace GzaTest {

using namespace Pendrix;

Ref<Http::UserAgent> MakeAgent(const std::string &url, const std::string &thumbprint,
                               Ref<Http::CookieStore> cookies, const std::string &sslHost,
                               const Http::Timeouts &timeouts)
{
   Http::HttpURL u = Http::ParseHttpURL(url);
   Ref<Http::TCPConnectionSpec> tcp =
      Http::CreateTCPConnectionSpec(u.host, u.port, false, nullptr, timeouts);
   if (!u.useSsl) {
      return Http::CreateHttpUserAgent(tcp, cookies);
   }
   Ref<Ssl::SSLContext> context =
      Ssl::CreateSSLContext(Crypto::CreateKeyStore(nullptr, nullptr, {}), false);
   Ref<Http::SSLConnectionSpec> ssl = Http::CreateSSLConnectionSpec(
      tcp, context, sslHost.empty() ? u.host : sslHost, thumbprint);
   return Http::CreateHttpUserAgent(ssl, cookies);
}

Ref<Http::Response> Get(const Ref<Http::UserAgent> &agent, const std::string &path)
{
   return agent->Send(Http::CreateHttpRequest(Http::Method::Get, path));
}

std::string ReadBody(const Ref<Http::Response> &response)
{
   std::string body;
   char buf[512];
   int n;
   // Only -1 ends the loop: a read of 0 bytes appends nothing and is followed by another.
   while ((n = response->GetBodyReader()->Read(buf, sizeof buf)) != -1) {
      body.append(buf, static_cast<size_t>(n));
   }
   return body;
}

} // namespace GzaTest
