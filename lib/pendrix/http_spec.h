/*
 * Connection specifications: where an HTTP user agent connects and how it trusts the peer.
 *
 * A TCP connection specification names a host and a port. A TLS connection specification wraps a TCP one with a TLS
 * context, the host name the peer must prove, and the thumbprint its certificate must have:
 *  - a thumbprint of 20 bytes (SHA-1) or 32 bytes (SHA-256) pins the peer's leaf certificate;
 *    it is checked inside the TLS handshake, before any byte of a request leaves, and a peer
 *    whose certificate digest differs is refused. Chain and name are not looked at then.
 *  - an empty thumbprint asks for a certificate chain that ends at a trusted authority and names
 *    the host: the system trust store, or the file named by SSL_CERT_FILE when it is set.
 * A TLS connection specification made with a null TLS context is accepted as such (a caller whose context
 * failed goes on with it), but every request through it fails with Pendrix::Exception before
 * connecting. No request goes to an unverified TLS peer.
 *
 * Connection specifications are immutable and may be shared between threads.
 */
#pragma once

#include "pendrix/crypto_thumbprint.h"
#include "pendrix/exception.h"
#include "pendrix/object.h"
#include "pendrix/ssl.h"

#include <chrono>
#include <functional>
#include <optional>
#include <string>

namespace Pendrix::Http {

/* Called with every socket the user agent opens, before it connects; may set options. */
using SocketCallback = std::function<void(int socketFd)>;

/*
 * The time limits of every request: connect bounds the making of a new connection (name
 * lookup, TCP connect and TLS handshake together); stall bounds a stretch of the exchange in
 * which less than one byte a second moves, waiting for the reply included. The stall limit
 * counts in whole seconds (a part of a second is rounded up). A request that runs into
 * either fails with TimeoutException naming the limit and the time it really waited.
 */
/*
 * A request ran into its connect or stall limit. A caller that would try another request on
 * the same peer after a failure tells this one apart: the peer gave no answer at all, and
 * asking again would only wait the same limit once more.
 */
class TimeoutException : public Exception {
public:
   using Exception::Exception;
};

struct Timeouts {
   static constexpr std::chrono::milliseconds kDefaultConnect{30000};
   static constexpr std::chrono::milliseconds kDefaultStall{120000};

   std::chrono::milliseconds connect = kDefaultConnect;
   std::chrono::milliseconds stall = kDefaultStall;
};

class ConnectionSpec : public ObjectImpl {
public:
   /* Host as given (an IPv6 literal with or without brackets) and port of the TCP peer. */
   virtual const std::string &GetHost() const = 0;
   virtual int GetPort() const = 0;
   virtual bool IsSsl() const = 0;
};

class TCPConnectionSpec : public ConnectionSpec {
public:
   TCPConnectionSpec(std::string host, int port, bool tcpKeepAlive, SocketCallback callback,
                     Timeouts timeouts = {});

   const std::string &GetHost() const override { return mHost; }
   int GetPort() const override { return mPort; }
   bool IsSsl() const override { return false; }
   /* Whether TCP keep-alive probes are switched on for the socket. */
   bool GetTcpKeepAlive() const { return mTcpKeepAlive; }
   const SocketCallback &GetSocketCallback() const { return mCallback; }
   const Timeouts &GetTimeouts() const { return mTimeouts; }

private:
   std::string mHost;
   int mPort;
   bool mTcpKeepAlive;
   SocketCallback mCallback;
   Timeouts mTimeouts;
};

class SSLConnectionSpec : public ConnectionSpec {
public:
   SSLConnectionSpec(Ref<TCPConnectionSpec> tcp, Ref<Ssl::SSLContext> context,
                     std::string sslHost, std::optional<Crypto::Thumbprint> thumbprint);

   const std::string &GetHost() const override { return mTcp->GetHost(); }
   int GetPort() const override { return mTcp->GetPort(); }
   bool IsSsl() const override { return true; }

   const Ref<TCPConnectionSpec> &GetTcpSpec() const { return mTcp; }
   /* Null when the caller had none; requests then fail. */
   const Ref<Ssl::SSLContext> &GetContext() const { return mContext; }
   /* The name the peer's certificate must carry, and the TLS server name sent. */
   const std::string &GetSslHost() const { return mSslHost; }
   /* Empty: verify by trusted chain and host name. */
   const std::optional<Crypto::Thumbprint> &GetThumbprint() const { return mThumbprint; }

private:
   Ref<TCPConnectionSpec> mTcp;
   Ref<Ssl::SSLContext> mContext;
   std::string mSslHost;
   std::optional<Crypto::Thumbprint> mThumbprint;
};

/*
 * A TCP connection specification. The host must be a host name, an IPv4 address or an IPv6 literal and the
 * port 1 to 65535, and both time-outs positive; otherwise Pendrix::Exception. Without time-outs
 * the defaults of Timeouts apply.
 */
Ref<TCPConnectionSpec> CreateTCPConnectionSpec(const std::string &host, int port,
                                               bool tcpKeepAlive, SocketCallback callback);
Ref<TCPConnectionSpec> CreateTCPConnectionSpec(const std::string &host, int port,
                                               bool tcpKeepAlive, SocketCallback callback,
                                               const Timeouts &timeouts);

/*
 * A TLS connection specification over a TCP one. sslHost empty means the TCP host. The thumbprint text is
 * read as in crypto_thumbprint.h; empty means trusted-chain mode. A malformed thumbprint or a
 * null TCP connection specification raises Pendrix::Exception; a null context does not (see above).
 */
Ref<SSLConnectionSpec> CreateSSLConnectionSpec(Ref<TCPConnectionSpec> tcp,
                                               Ref<Ssl::SSLContext> context,
                                               const std::string &sslHost,
                                               const std::string &thumbprint);

} // namespace Pendrix::Http
