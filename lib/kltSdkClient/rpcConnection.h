/*
 * The library's connection to a management server or a single host.
 *
 * A connection is the SOAP endpoint "/sdk" over HTTPS (plain HTTP only when the URL names the
 * http scheme), a stub adapter at the API version negotiated with the server, the stub of the
 * root object "ServiceInstance" and its service content, the session cookie, the login state
 * and one read-write lock over all of it. Everything in the library that talks to the server
 * goes through one: it hands out the stubs, the stub adapter and the logger, makes further
 * adapters for the other endpoints, moves small files over the server's HTTP file interface
 * and keeps its session alive.
 *
 *    Pendrix::Ref<KltSdkClient::RpcConnection> conn;
 *    KltSdkClient::Connect(conn, "vc01.example.com:443", "zylaccess", "");
 *    conn->Login(user, password);
 *    Pendrix::Ref<KltSdkClient::ConnKeepAliveTimer> keepAlive;
 *    conn->CreateKeepAliveTimer(keepAlive);
 *
 * Server calls: Connect fetches the version document of "/sdk" (one GET; a server without it
 * is asked for its service content once more to learn its version) and retrieves the service
 * content twice. Login is one SOAP call (up to three for the integrated login), Logout one,
 * IsSessionActive one. GetZylServiceStub and GetLookupServiceStub fetch the version document
 * of their endpoint. GetFile and PutFile are one HTTP request each.
 *
 * The peer is always verified: by the thumbprint the process-wide thumbprint store holds for
 * the host, or else by a trusted certificate chain that names the host. No request, and so no
 * password, cookie or security token, reaches a TLS peer that failed the check. Credentials
 * and a session cookie are never sent over plain HTTP: Login and Connect with a cookie value
 * refuse such a connection.
 *
 * Every request gives up on a server that does not connect (TLS handshake included) within
 * the preference "soap.connectTimeoutSecs" (30 s) or that sends less than a byte a second for
 * "soap.stallTimeoutSecs" (120 s), with a Pendrix::Exception naming the server.
 *
 * Failures are the core runtime's exceptions, the binding runtime's faults (a wrong password is
 * Zyl::Fault::InvalidLogin::Exception) or KltSdkClient::KltSdkException.
 */
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "pendrix/logger.h"
#include "pendrix/object.h"
#include "pendrix/weakLink.h"

namespace Ferun {
class StubAdapter;
}

namespace Zyl {
class ServiceInstance;
class UserSession;
class VirtualMachine;
} // namespace Zyl

namespace KltSdkClient {

/* The lookup-service client record (made by the lookup-service client code). */
struct LookupClient;

/*
 * Holding it keeps the keep-alive of its connection running; releasing the last reference
 * stops it (a tick already running finishes first).
 */
class ConnKeepAliveTimer : public Pendrix::ObjectImpl {
public:
   ~ConnKeepAliveTimer() override = default;
};

/* The marker user name that selects the login with the current user's own identity. */
inline constexpr char kSspiUserName[] = "__sspi__";

class RpcConnection : public Pendrix::WeakLinkableImpl<Pendrix::ObjectImpl> {
public:
   ~RpcConnection() override = default;

   /*
    * Logs in with a user name and password; the user name "__sspi__" (exactly) logs in as the
    * current user through the "Negotiate" security package instead, without the password.
    * The credentials are kept (encoded, wiped when replaced) for the keep-alive's re-login,
    * also when the login fails.
    */
   virtual void Login(const std::string &userName, const std::string &password) = 0;
   /* Logs in as the extension with that key; the locale is handed to the server as it is. */
   virtual void LoginExtension(const std::string &extensionKey,
                               const std::optional<std::string> &locale) = 0;
   /* Ends the session this connection logged in; nothing when it did not (or did already). */
   virtual void Logout() = 0;
   virtual void ImpersonateUser(const std::string &userName, const std::string &locale) = 0;
   /* The server's answer whether that session of that user is active. */
   virtual bool IsSessionActive(const std::string &sessionKey, const std::string &userName) = 0;
   /* The host as parsed from the URL (an IPv6 literal keeps its brackets). */
   virtual std::string GetHostName() = 0;
   /*
    * Downloads the body of a GET of the request path (the text after host and port, query
    * included, sent as given). KltSdkException "Cannot conect to server" when the request
    * cannot be sent, "Got bad HTTP response during feteching file (<reason>)" for a status
    * other than 200.
    */
   virtual std::string GetFile(const std::string &requestPath) = 0;
   /*
    * Uploads the contents with a PUT of the request path. KltSdkException "Cannot conect to
    * server" when the request cannot be sent, "Got bad HTTP response during uploading file
    * (<reason>)" for a status other than 200, 201 and 204.
    */
   virtual void PutFile(const std::string &requestPath, const std::string &contents) = 0;
   /* Starts the keep-alive; the timer replaces whatever the out reference held. */
   virtual void CreateKeepAliveTimer(Pendrix::Ref<ConnKeepAliveTimer> &timer) = 0;
   virtual Pendrix::Ref<Zyl::ServiceInstance> GetServiceInstance() = 0;
   virtual const Pendrix::Ref<Pendrix::Service::Logger> &GetLogger() = 0;
   virtual Pendrix::Ref<Ferun::StubAdapter> GetStubAdapter() = 0;
   /* A new stub adapter for "/sdk/zylService" in the connection's session. */
   virtual void GetZylServiceStub(Pendrix::Ref<Ferun::StubAdapter> &adapter) = 0;
   /* The user session of the last login or impersonation; null before. */
   virtual Pendrix::Ref<Zyl::UserSession> GetUserSession() = 0;
   /* The virtual machine this process runs in as kept (Util::GetOwnVm finds it), or null. */
   virtual Pendrix::Ref<Zyl::VirtualMachine> GetKeptOwnVm() = 0;
   /* Keeps found unless a machine is kept already; the machine kept, else found. */
   virtual Pendrix::Ref<Zyl::VirtualMachine> KeepOwnVm(
      const Pendrix::Ref<Zyl::VirtualMachine> &found) = 0;
   /* A lookup-service client for "/lookupservice/sdk", or null; the caller owns it. */
   virtual void GetLookupServiceStub(LookupClient *&client) = 0;
};

/*
 * Opens a connection: serverUrl is a URL or a bare host with an optional port (which gets
 * "https://" in front); loggerName names the connection's logger; a non-empty
 * sessionCookieValue makes every request carry the session cookie "tarnex_soap_session" of an
 * existing server session, which the connection then neither logs in nor out. A cookie value
 * holding a control character or ";" is refused with KltSdkException before anything is sent.
 * The out reference is null until the connection is up.
 */
void Connect(Pendrix::Ref<RpcConnection> &connection, const std::string &serverUrl,
             const std::string &loggerName, const std::string &sessionCookieValue);

} // namespace KltSdkClient
