/*
 * The transport of a connection: its TLS context, the SOAP stack of "/sdk" with the API version
 * the server and the type library share, stub adapters for the further endpoints, and the
 * user agents of single requests.
 *
 * Every use of the server URL normalises it first (serverUrl.h) and parses it then, so a
 * bare host name gets the https scheme wherever it is dialled.
 *
 * The expected thumbprint is read from the process-wide thumbprint store each time a TLS
 * connection specification is made, so a thumbprint registered after the connection opened counts for
 * its next request. An empty one means: verify by a trusted chain naming the host.
 *
 * Every request has the time limits of its connection specification: the preferences
 * "soap.connectTimeoutSecs" (30 unless set; TCP connect and TLS handshake) and
 * "soap.stallTimeoutSecs" (120 unless set; no progress), read when a connection specification is
 * made. A value below 1 counts as unset.
 */
#include "kltSdkClient/rpcConnectionImpl.h"

#include <chrono>
#include <mutex>

#include "ferun/service.h"
#include "ferun/stub.h"
#include "ferun/stubAdapter.h"
#include "kltSdkClient/kltSdkException.h"
#include "kltSdkClient/lookupService.h"
#include "kltSdkClient/serverThumbprint.h"
#include "kltSdkClient/serverUrl.h"
#include "pendrix/crypto.h"
#include "ssl/ssl.h"
#include "ssl/sslIdDb.h"
#include "user/preference.h"
#include "zyl/lookupTypes.h"
#include "zyl/zylTypes.h"

namespace KltSdkClient {

using Pendrix::MakeRef;
using Pendrix::Ref;
using Pendrix::Service::kLogTrivia;

namespace {

constexpr char kSessionCookieName[] = "tarnex_soap_session";
constexpr char kConnectTimeoutPref[] = "soap.connectTimeoutSecs";
constexpr char kStallTimeoutPref[] = "soap.stallTimeoutSecs";

/* One TLS context creation at a time in the process. */
std::mutex &SslContextLock()
{
   static std::mutex *const lock = new std::mutex();
   return *lock;
}

std::string &SslContextFailure()
{
   static std::string *const failure = new std::string();
   return *failure;
}

std::mutex &TimeoutsLock()
{
   static std::mutex *const lock = new std::mutex();
   return *lock;
}

std::optional<Pendrix::Http::Timeouts> &TimeoutsForTest()
{
   static std::optional<Pendrix::Http::Timeouts> *const timeouts =
      new std::optional<Pendrix::Http::Timeouts>();
   return *timeouts;
}

std::chrono::milliseconds TimeoutPreference(const char *name, std::chrono::milliseconds fallback)
{
   const auto fallbackSecs = std::chrono::duration_cast<std::chrono::seconds>(fallback);
   int32_t secs = Preference_GetInt(static_cast<int32_t>(fallbackSecs.count()), name);
   return secs > 0 ? std::chrono::milliseconds(std::chrono::seconds(secs)) : fallback;
}

Pendrix::Http::Timeouts RequestTimeouts()
{
   {
      std::lock_guard<std::mutex> guard(TimeoutsLock());
      if (TimeoutsForTest()) {
         return *TimeoutsForTest();
      }
   }
   Pendrix::Http::Timeouts timeouts;
   timeouts.connect = TimeoutPreference(kConnectTimeoutPref, timeouts.connect);
   timeouts.stall = TimeoutPreference(kStallTimeoutPref, timeouts.stall);
   return timeouts;
}

} // namespace

void SetRequestTimeoutsForTest(const std::optional<Pendrix::Http::Timeouts> &timeouts)
{
   std::lock_guard<std::mutex> guard(TimeoutsLock());
   TimeoutsForTest() = timeouts;
}

void SetSslContextFailureForTest(const std::string &failure)
{
   std::lock_guard<std::mutex> guard(SslContextLock());
   SslContextFailure() = failure;
}

void RpcConnectionImpl::MakeSslContext()
{
   std::lock_guard<std::mutex> guard(SslContextLock());
   if (!SslContextFailure().empty()) {
      throw Pendrix::Exception(SslContextFailure());
   }
   Pendrix::Ssl::InitSSL("");
   SSL_InitLibrary(nullptr, nullptr, nullptr);
   Ref<Pendrix::Crypto::KeyStore> keyStore = Pendrix::Crypto::CreateKeyStore(nullptr, nullptr, {});
   mSslContext = Pendrix::Ssl::CreateSSLContext(keyStore, false);
}

Pendrix::Http::HttpURL RpcConnectionImpl::ParseUrl() const
{
   return Pendrix::Http::ParseHttpURL(NormalizeServerUrl(mServerUrl));
}

void RpcConnectionImpl::RetrieveSslThumbprint()
{
   Pendrix::Http::HttpURL url = ParseUrl();
   mLogger->Log(kLogTrivia, "Retrieve SSL thumbprint.");
   std::string stored = StoredServerThumbprint(url.host);
   if (!stored.empty()) {
      mServerThumbprint = stored;
   }
}

Ref<Pendrix::Http::ConnectionSpec> RpcConnectionImpl::MakeConnectionSpec(const Pendrix::Http::HttpURL &url)
{
   Ref<Pendrix::Http::TCPConnectionSpec> tcp =
      Pendrix::Http::CreateTCPConnectionSpec(url.host, url.port, false, nullptr, RequestTimeouts());
   if (!url.useSsl) {
      return tcp;
   }
   RetrieveSslThumbprint();
   /* A null context is handed on as it is: the connection specification then refuses every request. */
   return Pendrix::Http::CreateSSLConnectionSpec(tcp, mSslContext, url.host, mServerThumbprint);
}

Ref<Ferun::KestuService> RpcConnectionImpl::SelectVersion(const Ref<Pendrix::Http::UserAgent> &userAgent,
                                                          const std::string &path,
                                                          const Ferun::PublicVersion &fallback)
{
   auto serviceUserAgent = MakeRef<Ferun::ServiceUserAgent>(userAgent, path);
   Ref<Ferun::KestuService> service =
      Ferun::CreateKestuService(fallback.GetNamespace(), serviceUserAgent, mLogger);
   if (!service->IsVersionSelected()) {
      service->SetSelection(Ferun::AttemptPublicVersionDiscovery(service));
   }
   if (!service->IsVersionSelected()) {
      service->SetVersion(fallback);
   }
   return service;
}

void RpcConnectionImpl::CreateSoapStub(SoapStack &stack)
{
   Pendrix::Http::HttpURL url = ParseUrl();
   if (url.host != mHostName) {
      mHostName = url.host;
   }
   stack.spec = MakeConnectionSpec(url);
   if (!mSessionCookieValue.empty()) {
      if (!url.useSsl) {
         RefuseCredentialsInClear("a session cookie");
      }
      mCookieStore = Pendrix::Http::CreateCookieStore(std::string(kSessionCookieName) + "=" +
                                                      mSessionCookieValue + ";$Path=/");
   }
   stack.userAgent = Pendrix::Http::CreateHttpUserAgent(stack.spec, mCookieStore);

   Ref<Ferun::KestuService> service = SelectVersion(stack.userAgent, "/sdk",
                                                    Zyl::kestuNsPublicVersions[2]);
   if (!service->IsVersionSelected()) {
      throw KltSdkException("Cannot get compatible version for zyl");
   }
   stack.adapter = Ferun::CreateSoapStubAdapter(service, nullptr);
   mAdapterOpen = true;

   Ref<Ferun::MoRef> ref = Ferun::MakeMoRef(Ferun::GetMoType<Zyl::ServiceInstance>(),
                                            "ServiceInstance", stack.adapter->GetVersionText());
   stack.serviceInstance = Ferun::CreateStub<Zyl::ServiceInstance>(ref, stack.adapter);
   stack.content = stack.serviceInstance->RetrieveServiceContent();
}

Ref<Pendrix::Http::UserAgent> RpcConnectionImpl::NewUserAgent()
{
   Pendrix::Http::HttpURL url = ParseUrl();
   Ref<Pendrix::Http::ConnectionSpec> spec;
   if (url.useSsl) {
      Pendrix::System::ExclusiveLockGuard guard(*mLock);
      spec = MakeConnectionSpec(url);
   } else {
      spec = MakeConnectionSpec(url);
   }
   std::string cookies;
   {
      Pendrix::System::SharedLockGuard guard(*mLock);
      cookies = mCookieStore->ToString();
   }
   /* A copy: cookies that the server sets in reply stay with this user agent. */
   return Pendrix::Http::CreateHttpUserAgent(spec, Pendrix::Http::CreateCookieStore(cookies));
}

Ref<Ferun::StubAdapter> RpcConnectionImpl::MakeEndpointAdapter(const std::string &path,
                                                               const Ferun::PublicVersion &fallback)
{
   Ref<Ferun::KestuService> service = SelectVersion(NewUserAgent(), path, fallback);
   return Ferun::CreateSoapStubAdapter(service, nullptr);
}

void RpcConnectionImpl::GetZylServiceStub(Ref<Ferun::StubAdapter> &adapter)
{
   adapter = MakeEndpointAdapter("/sdk/zylService", Zyl::kestuNsPublicVersions[2]);
}

void RpcConnectionImpl::GetLookupServiceStub(LookupClient *&client)
{
   client = nullptr;
   Ref<Ferun::StubAdapter> adapter =
      MakeEndpointAdapter("/lookupservice/sdk", Lookup::kestuNsPublicVersions[0]);
   MakeLookupClient(client, Ref<RpcConnection>(this), adapter);
}

} // namespace KltSdkClient
