/*
 * The one implementation of RpcConnection.
 *
 * Its work is split over several files, one concern each:
 *   rpcConnection.cpp       construction, Connect, the getters, release
 *   rpcConnectionSoap.cpp   the TLS context, the SOAP stack, version selection, the further
 *                           endpoints and the per-request user agent
 *   rpcConnectionLogin.cpp  the login variants and the integrated login
 *   connKeepAlive.cpp       the keep-alive timer and its tick
 *   rpcConnectionFile.cpp   file download and upload
 *
 * Locking: every member that can change is read under mLock shared and written under it
 * exclusively. Internal steps that run inside an operation already holding the lock (the
 * SOAP stack build, the thumbprint refresh, DoLogin, the keep-alive tick) take no lock.
 * The build at construction runs before the connection is shared and takes none either.
 */
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "kltSdkClient/keptSecret.h"
#include "kltSdkClient/rpcConnection.h"
#include "kltSdkClient/sspi.h"
#include "pendrix/cookie.h"
#include "pendrix/http.h"
#include "pendrix/http_spec.h"
#include "pendrix/logger.h"
#include "pendrix/rwLock.h"
#include "pendrix/ssl.h"

namespace Ferun {
struct PublicVersion;
class KestuService;
} // namespace Ferun

namespace Zyl {
class ServiceContent;
class SessionManager;
} // namespace Zyl

namespace KltSdkClient {

class ScheduledTimerItem;

class RpcConnectionImpl : public RpcConnection {
public:
   RpcConnectionImpl(const std::string &serverUrl, const std::string &loggerName,
                     const std::string &sessionCookieValue);
   ~RpcConnectionImpl() override;

   /*
    * Builds the SOAP stack into the members and retrieves the service content once more under
    * the lock; called once, right after construction, with the connection held by a reference.
    */
   void Open();

   void Login(const std::string &userName, const std::string &password) override;
   void LoginExtension(const std::string &extensionKey,
                       const std::optional<std::string> &locale) override;
   void Logout() override;
   void ImpersonateUser(const std::string &userName, const std::string &locale) override;
   bool IsSessionActive(const std::string &sessionKey, const std::string &userName) override;
   std::string GetHostName() override;
   std::string GetFile(const std::string &requestPath) override;
   void PutFile(const std::string &requestPath, const std::string &contents) override;
   void CreateKeepAliveTimer(Pendrix::Ref<ConnKeepAliveTimer> &timer) override;
   Pendrix::Ref<Zyl::ServiceInstance> GetServiceInstance() override;
   const Pendrix::Ref<Pendrix::Service::Logger> &GetLogger() override { return mLogger; }
   Pendrix::Ref<Ferun::StubAdapter> GetStubAdapter() override;
   void GetZylServiceStub(Pendrix::Ref<Ferun::StubAdapter> &adapter) override;
   Pendrix::Ref<Zyl::UserSession> GetUserSession() override;
   Pendrix::Ref<Zyl::VirtualMachine> GetKeptOwnVm() override;
   Pendrix::Ref<Zyl::VirtualMachine> KeepOwnVm(
      const Pendrix::Ref<Zyl::VirtualMachine> &found) override;
   void GetLookupServiceStub(LookupClient *&client) override;

   /* What one build of the SOAP stack makes. */
   struct SoapStack {
      Pendrix::Ref<Ferun::StubAdapter> adapter;
      Pendrix::Ref<Pendrix::Http::ConnectionSpec> spec;
      Pendrix::Ref<Pendrix::Http::UserAgent> userAgent;
      Pendrix::Ref<Zyl::ServiceInstance> serviceInstance;
      Pendrix::Ref<Zyl::ServiceContent> content;
   };

   /* The keep-alive tick; the caller (the timer's fire function) holds mLock exclusively. */
   void KeepAlive();
   /* Schedules the next tick; the caller holds mLock exclusively. */
   void ScheduleKeepAlive();
   /* The pending tick, for the timer's release; under mLock exclusively. */
   Pendrix::Ref<ScheduledTimerItem> &KeepAliveItem() { return mKeepAliveItem; }
   const Pendrix::Ref<Pendrix::System::RWLockableObject> &GetLock() const { return mLock; }

   /* For tests: the kept user name and password as held (encoded). */
   const KeptSecret &KeptUserName() const { return mUserName; }
   const KeptSecret &KeptPassword() const { return mPassword; }
   bool IsLoggedIn() const { return mLoggedIn; }

private:
   /* rpcConnectionSoap.cpp */
   void MakeSslContext();
   Pendrix::Http::HttpURL ParseUrl() const;
   void RetrieveSslThumbprint();
   Pendrix::Ref<Pendrix::Http::ConnectionSpec> MakeConnectionSpec(const Pendrix::Http::HttpURL &url);
   void CreateSoapStub(SoapStack &stack);
   Pendrix::Ref<Ferun::KestuService> SelectVersion(const Pendrix::Ref<Pendrix::Http::UserAgent> &userAgent,
                                                   const std::string &path,
                                                   const Ferun::PublicVersion &fallback);
   Pendrix::Ref<Ferun::StubAdapter> MakeEndpointAdapter(const std::string &path,
                                                        const Ferun::PublicVersion &fallback);
   Pendrix::Ref<Pendrix::Http::UserAgent> NewUserAgent();

   /* rpcConnectionLogin.cpp */
   Pendrix::Ref<Zyl::SessionManager> MakeSessionManager(const Pendrix::Ref<Ferun::StubAdapter> &adapter,
                                                        const Pendrix::Ref<Zyl::ServiceContent> &content);
   void DoLogin(const Pendrix::Ref<Ferun::StubAdapter> &adapter,
                const Pendrix::Ref<Zyl::ServiceContent> &content,
                Pendrix::Ref<Zyl::UserSession> &userSession);
   void LoginBySspi(Zyl::SessionManager &sessionManager, Pendrix::Ref<Zyl::UserSession> &userSession);
   bool GenerateClientContext(const uint8_t *challenge, uint32_t challengeLength,
                              std::vector<uint8_t> &token);
   void CleanupSspi();
   void DoLogout();
   void RefuseCredentialsInClear(const char *what);

   /* rpcConnectionFile.cpp */
   Pendrix::Ref<Pendrix::Http::Response> SendFileRequest(const Pendrix::Ref<Pendrix::Http::Request> &request);

   bool mLoggedIn = false;
   bool mLogoutOnRelease = true;
   bool mAdapterOpen = false;
   Pendrix::Ref<Pendrix::Ssl::SSLContext> mSslContext;
   Pendrix::Ref<Pendrix::Http::UserAgent> mUserAgent;
   Pendrix::Ref<Pendrix::Http::ConnectionSpec> mConnectionSpec;
   Pendrix::Ref<Pendrix::Http::CookieStore> mCookieStore;
   Pendrix::Ref<Ferun::StubAdapter> mStubAdapter;
   Pendrix::Ref<Pendrix::Service::Logger> mLogger;
   Pendrix::Ref<Zyl::ServiceInstance> mServiceInstance;
   Pendrix::Ref<Zyl::ServiceContent> mServiceContent;
   Pendrix::Ref<Zyl::UserSession> mUserSession;
   Pendrix::Ref<ScheduledTimerItem> mKeepAliveItem;
   Pendrix::Ref<Zyl::VirtualMachine> mOwnVm;
   const std::string mServerUrl;
   std::string mServerThumbprint;
   std::string mHostName;
   KeptSecret mUserName;
   KeptSecret mPassword;
   const std::string mSessionCookieValue;
   Sspi::SecHandle mSspiContext;
   Sspi::SecHandle mSspiCredentials;
   const Sspi::SecurityFunctionTable *mSspiTable = nullptr;
   Sspi::InitSecurityInterfaceFn mSspiEntryPoint = nullptr;
   Pendrix::Ref<Pendrix::System::RWLockableObject> mLock;
};

/*
 * Test hook: makes every later TLS context creation raise Pendrix::Exception with the text
 * (empty: creation works again).
 */
void SetSslContextFailureForTest(const std::string &failure);

/*
 * Test hook: every later connection specification gets these request time-outs instead of the
 * preferences' (no value: the preferences count again).
 */
void SetRequestTimeoutsForTest(const std::optional<Pendrix::Http::Timeouts> &timeouts);

} // namespace KltSdkClient
