/*
 * Opening and releasing a connection, and its member getters.
 *
 * Construction only sets the connection up (logger, lock, TLS context, cookie store); the SOAP
 * stack is built by Open once the new connection is held by a reference, so a failed build
 * releases it through the destructor like any other connection: the adapter is shut down and
 * nothing is logged out, since nothing was logged in.
 */
#include "kltSdkClient/rpcConnectionImpl.h"

#include "kltSdkClient/connKeepAlive.h"
#include "kltSdkClient/kltSdkException.h"
#include "kltSdkClient/serverUrl.h"
#include "pendrix/app.h"
#include "zyl/zylTypes.h"

namespace KltSdkClient {

using Pendrix::Ref;
using Pendrix::Service::kLogInfo;
using Pendrix::Service::kLogTrivia;
using Pendrix::Service::kLogWarning;

RpcConnectionImpl::RpcConnectionImpl(const std::string &serverUrl, const std::string &loggerName,
                                     const std::string &sessionCookieValue)
   : mServerUrl(serverUrl), mSessionCookieValue(sessionCookieValue)
{
   mLogger = Pendrix::Service::GetApp()->GetLogger()->CreateLogger(loggerName);
   mLock = Pendrix::System::SystemFactory::CreateRWLock();
   mLogger->Log(kLogTrivia, "Initializing SSL context");
   try {
      MakeSslContext();
   } catch (const Pendrix::Exception &e) {
      /* Goes on without one: every TLS request then fails before it connects. */
      mLogger->Log(kLogWarning, "Failed to initialize the SSL context: %1", e.what());
      mSslContext.reset();
   }
   mCookieStore = Pendrix::Http::CreateCookieStore("");
}

void RpcConnectionImpl::Open()
{
   SoapStack stack;
   CreateSoapStub(stack);
   mStubAdapter = stack.adapter;
   mConnectionSpec = stack.spec;
   mUserAgent = stack.userAgent;
   mServiceInstance = stack.serviceInstance;
   mServiceContent = stack.content;

   /* From here on the connection is held by a reference and may be shared. */
   Pendrix::System::ExclusiveLockGuard guard(*mLock);
   mServiceContent = mServiceInstance->RetrieveServiceContent();
   mLogger->Log(kLogInfo, "Connected to ZYL Server: %1", mHostName);
}

RpcConnectionImpl::~RpcConnectionImpl()
{
   if (mLoggedIn && mLogoutOnRelease) {
      try {
         DoLogout();
      } catch (const Pendrix::Exception &e) {
         mLogger->Log(kLogInfo, "Error on logout (ignored): %1", e.what());
      } catch (...) {
         mLogger->Log(kLogInfo, "Error on logout (ignored).");
      }
   }
   if (mStubAdapter && mAdapterOpen) {
      mStubAdapter->Shutdown();
      mStubAdapter.reset();
   }
   CleanupSspi();
   mUserName.Clear();
   mPassword.Clear();
}

void Connect(Ref<RpcConnection> &connection, const std::string &serverUrl,
             const std::string &loggerName, const std::string &sessionCookieValue)
{
   connection.reset();
   if (!IsValidSessionCookieValue(sessionCookieValue)) {
      throw KltSdkException("The session cookie value holds a character that a cookie cannot carry.");
   }
   Ref<RpcConnectionImpl> conn(new RpcConnectionImpl(serverUrl, loggerName, sessionCookieValue));
   conn->Open();
   connection = conn;
}

std::string RpcConnectionImpl::GetHostName()
{
   Pendrix::System::SharedLockGuard guard(*mLock);
   return mHostName;
}

Ref<Zyl::ServiceInstance> RpcConnectionImpl::GetServiceInstance()
{
   Pendrix::System::SharedLockGuard guard(*mLock);
   return mServiceInstance;
}

Ref<Ferun::StubAdapter> RpcConnectionImpl::GetStubAdapter()
{
   Pendrix::System::SharedLockGuard guard(*mLock);
   return mStubAdapter;
}

Ref<Zyl::UserSession> RpcConnectionImpl::GetUserSession()
{
   Pendrix::System::SharedLockGuard guard(*mLock);
   return mUserSession;
}

Ref<Zyl::VirtualMachine> RpcConnectionImpl::GetKeptOwnVm()
{
   Pendrix::System::SharedLockGuard guard(*mLock);
   return mOwnVm;
}

Ref<Zyl::VirtualMachine> RpcConnectionImpl::KeepOwnVm(const Ref<Zyl::VirtualMachine> &found)
{
   Pendrix::System::ExclusiveLockGuard guard(*mLock);
   if (!mOwnVm) {
      mOwnVm = found;
   }
   return mOwnVm ? mOwnVm : found;
}

} // namespace KltSdkClient
