/*
 * Connection specifications. They only describe; the user agent does the connecting and the
 * verification (http_useragent.cpp).
 */
#include "pendrix/http_spec.h"

#include "pendrix/exception.h"
#include "pendrix/url.h"

namespace Pendrix::Http {

namespace {

/* The host must be one that a URL can carry; ParseHttpURL holds the rules. */
void CheckHost(const std::string &host, int port)
{
   if (host.empty()) {
      throw Exception("Connection specification: empty host");
   }
   if (port < 1 || port > 65535) {
      throw Exception("Connection specification: port " + std::to_string(port) +
                      " out of range");
   }
   try {
      // The URL is parsed only to see whether it throws; the result is dropped. The port is known
      // to be in range by now, so a failure here is put down to the host.
      ParseHttpURL("http://" + BracketHostForURL(host) + ":" + std::to_string(port) + "/");
   } catch (const Exception &) {
      throw Exception("Connection specification: invalid host '" + host + "'");
   }
}

} // namespace

// Takes its values as given; CreateTCPConnectionSpec checks host, port and time-outs before it
// makes one.
TCPConnectionSpec::TCPConnectionSpec(std::string host, int port, bool tcpKeepAlive,
                                     SocketCallback callback, Timeouts timeouts)
   : mHost(std::move(host)), mPort(port), mTcpKeepAlive(tcpKeepAlive), mCallback(std::move(callback)),
     mTimeouts(timeouts)
{
}

// tcp must not be null, since GetHost and GetPort go straight through it; CreateSSLConnectionSpec
// checks that first.
SSLConnectionSpec::SSLConnectionSpec(Ref<TCPConnectionSpec> tcp, Ref<Ssl::SSLContext> context,
                                     std::string sslHost,
                                     std::optional<Crypto::Thumbprint> thumbprint)
   : mTcp(std::move(tcp)), mContext(std::move(context)), mSslHost(std::move(sslHost)),
     mThumbprint(std::move(thumbprint))
{
}

Ref<TCPConnectionSpec> CreateTCPConnectionSpec(const std::string &host, int port,
                                               bool tcpKeepAlive, SocketCallback callback)
{
   return CreateTCPConnectionSpec(host, port, tcpKeepAlive, std::move(callback), Timeouts{});
}

Ref<TCPConnectionSpec> CreateTCPConnectionSpec(const std::string &host, int port,
                                               bool tcpKeepAlive, SocketCallback callback,
                                               const Timeouts &timeouts)
{
   CheckHost(host, port);
   // Zero must not get through: libcurl takes a zero connect time-out as its own default and a
   // zero low-speed time as no limit at all.
   if (timeouts.connect.count() <= 0 || timeouts.stall.count() <= 0) {
      throw Exception("Connection specification: time-outs must be positive");
   }
   return MakeRef<TCPConnectionSpec>(host, port, tcpKeepAlive, std::move(callback), timeouts);
}

Ref<SSLConnectionSpec> CreateSSLConnectionSpec(Ref<TCPConnectionSpec> tcp,
                                               Ref<Ssl::SSLContext> context,
                                               const std::string &sslHost,
                                               const std::string &thumbprint)
{
   if (!tcp) {
      throw Exception("TLS connection specification: no TCP connection specification");
   }
   std::string host = sslHost.empty() ? tcp->GetHost() : sslHost;
   // The TLS host gets the same check as the TCP host because the user agent builds its URL from
   // it.
   CheckHost(host, tcp->GetPort());
   // Stays unset for an empty text rather than holding an empty thumbprint: the user agent tests
   // whether a value is present to choose between the pin and libcurl's chain and name checks.
   std::optional<Crypto::Thumbprint> pin;
   if (!thumbprint.empty()) {
      pin = Crypto::ParseThumbprint(thumbprint);
   }
   return MakeRef<SSLConnectionSpec>(std::move(tcp), std::move(context), std::move(host),
                                     std::move(pin));
}

} // namespace Pendrix::Http
