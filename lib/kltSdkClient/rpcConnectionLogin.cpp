/*
 * Logging in and out through the server's session manager.
 *
 * Login keeps the user name and password (Base64, wiped when replaced or released) because
 * they are the keep-alive's only way to log in again after the server lost the session.
 * The user name "__sspi__" selects the login as the current user: up to three rounds of the
 * "Negotiate" package, each starting from fresh handles and sending a token made from the
 * server's last challenge; the server answers a round either with the session or with a new
 * challenge.
 *
 * Credentials are never sent over plain HTTP, and the TLS connection specifications
 * refuse an unverified peer before the first byte of a request, so a password or token only
 * reaches the server whose thumbprint (or trusted chain and host name) was checked.
 *
 * Server calls: Login one (SSPI up to three), LoginExtension one, ImpersonateUser one,
 * Logout one or none, IsSessionActive one.
 */
#include "kltSdkClient/rpcConnectionImpl.h"

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/utilMem.h"
#include "ferun/stub.h"
#include "kltSdkClient/kltSdkException.h"
#include "misc/codec/base64.h"
#include "zyl/zylTypes.h"

namespace KltSdkClient {

using Pendrix::Ref;
using Pendrix::Service::kLogInfo;
using Pendrix::Service::kLogTrivia;
using Pendrix::Service::kLogWarning;

namespace {

constexpr int kMaxSspiAttempts = 3;
// GenerateClientContext offers the provider a buffer of exactly this size and afterwards trims the
// token to the length the provider reports.
constexpr uint32_t kSspiTokenBufferSize = 12000;
constexpr uint32_t kSspiContextRequirements = Sspi::ISC_REQ_DELEGATE | Sspi::ISC_REQ_REPLAY_DETECT |
                                              Sspi::ISC_REQ_SEQUENCE_DETECT |
                                              Sspi::ISC_REQ_CONFIDENTIALITY |
                                              Sspi::ISC_REQ_CONNECTION;

// Failure statuses are negative, so the cast to unsigned shows their bit pattern: -1 becomes
// "0xffffffff". Those ten characters and the terminator fit in the 16 bytes.
std::string StatusText(Sspi::SecurityStatus status)
{
   char text[16];
   snprintf(text, sizeof text, "0x%08" PRIx32, static_cast<uint32_t>(status));
   return text;
}

/* The Base64 text of the bytes, in a buffer that wipes itself. */
void EncodeToken(const std::vector<uint8_t> &bytes, SecretText &out)
{
   // The encoder allocates this intermediate text. It is as sensitive as the token itself, so it
   // is wiped before it is freed once the caller's buffer has its copy.
   char *encoded = nullptr;
   if (!Base64_EncodeAlloc(bytes.data(), bytes.size(), &encoded)) {
      Mem_PanicOutOfMemory();
   }
   out.Assign(encoded, strlen(encoded));
   Util_ZeroFreeString(encoded);
}

// Text the decoder refuses gives an empty vector, not an error. The decoder's own buffer is wiped
// before it is freed, which leaves the returned vector as the one copy made here.
std::vector<uint8_t> DecodeChallenge(const std::string &text)
{
   uint8_t *decoded = nullptr;
   size_t length = 0;
   std::vector<uint8_t> bytes;
   if (Base64_DecodeAlloc(text.c_str(), &decoded, &length)) {
      bytes.assign(decoded, decoded + length);
      Util_Zero(decoded, length);
      free(decoded);
   }
   return bytes;
}

} // namespace

// Never returns. The argument is put into the message, so "credentials" gives "Refusing to send
// credentials over a connection without TLS."
void RpcConnectionImpl::RefuseCredentialsInClear(const char *what)
{
   throw KltSdkException(std::string("Refusing to send ") + what +
                         " over a connection without TLS.");
}

// The stub is built from the manager's id in the service content and the version text of the given
// adapter. Both come in as parameters, so DoLogin is not tied to the pair held in the members.
Ref<Zyl::SessionManager> RpcConnectionImpl::MakeSessionManager(const Ref<Ferun::StubAdapter> &adapter,
                                                               const Ref<Zyl::ServiceContent> &content)
{
   const Ref<Ferun::MoRef> &manager = content->GetSessionManager();
   if (!manager) {
      throw KltSdkException("The server has no session manager.");
   }
   Ref<Ferun::MoRef> ref = Ferun::MakeMoRef(Ferun::GetMoType<Zyl::SessionManager>(),
                                            manager->GetId(), adapter->GetVersionText());
   return Ferun::CreateStub<Zyl::SessionManager>(ref, adapter);
}

void RpcConnectionImpl::Login(const std::string &userName, const std::string &password)
{
   // Held for the whole login, server rounds included, so other operations that need the lock
   // wait. DoLogin relies on it and takes none itself.
   Pendrix::System::ExclusiveLockGuard guard(*mLock);
   // Both must be set before DoLogin, which reads the credentials from these members and not from
   // parameters. If it throws, mLoggedIn keeps its former value.
   mUserName.Set(userName);
   mPassword.Set(password);
   DoLogin(mStubAdapter, mServiceContent, mUserSession);
   mLoggedIn = true;
}

// The caller must hold mLock exclusively, because the SSPI path changes the handle members. The
// session is assigned only when the server grants one, and every failure leaves as an exception.
// Setting mLoggedIn is left to the caller.
void RpcConnectionImpl::DoLogin(const Ref<Ferun::StubAdapter> &adapter,
                                const Ref<Zyl::ServiceContent> &content,
                                Ref<Zyl::UserSession> &userSession)
{
   SecretText userName;
   SecretText password;
   mUserName.Reveal(userName);
   mPassword.Reveal(password);
   if (!ParseUrl().useSsl) {
      RefuseCredentialsInClear("credentials");
   }
   mLogger->Log(kLogInfo, "Authenticating user %1", userName.Get());
   Ref<Zyl::SessionManager> sessionManager = MakeSessionManager(adapter, content);
   // The name must match exactly. The kept password plays no part in this branch, since the token
   // comes from the current user's credentials.
   if (userName.Get() == kSspiUserName) {
      LoginBySspi(*sessionManager, userSession);
   } else {
      userSession = sessionManager->Login(userName.Get(), password.Get(), std::nullopt);
   }
   mLogger->Log(kLogInfo, "Logged in!");
}

void RpcConnectionImpl::LoginBySspi(Zyl::SessionManager &sessionManager,
                                    Ref<Zyl::UserSession> &userSession)
{
   const std::string locale;
   mLogger->Log(kLogTrivia, "Authenticate with SSPI.");
   // The table is loaded at the first SSPI login and reused afterwards. A failed load leaves
   // mSspiTable null, so the next login tries again.
   if (mSspiTable == nullptr) {
      mSspiEntryPoint = Sspi::LoadSecurityInterface(Sspi::kSecurityModule, Sspi::kSecurityEntryPoint);
      const Sspi::SecurityFunctionTable *table =
         mSspiEntryPoint != nullptr ? mSspiEntryPoint() : nullptr;
      if (table == nullptr) {
         throw KltSdkException("Cannot load the security interface of secur32.dll.");
      }
      mSspiTable = table;
   }

   std::vector<uint8_t> challenge;
   bool challengePending = false;
   // For example, round 0 sends a token made without a challenge. If the server answers with one,
   // round 1 opens a new context, feeds the challenge into it and sends the resulting token. A
   // challenge in answer to round 2 ends the loop and the login fails.
   for (int attempt = 0; attempt < kMaxSspiAttempts; attempt++) {
      CleanupSspi();
      std::vector<uint8_t> token;
      // The call without a challenge comes first in every round because it acquires the
      // credentials and creates the context that the second call continues. A false result is only
      // logged: the token is then empty and the round is still sent.
      if (!GenerateClientContext(nullptr, 0, token)) {
         mLogger->Log(kLogWarning, "Cannot generate client context.");
      } else if (challengePending &&
                 !GenerateClientContext(challenge.data(), static_cast<uint32_t>(challenge.size()),
                                        token)) {
         mLogger->Log(kLogWarning, "Cannot generate client context with the challenge token.");
      }
      SecretText encoded;
      EncodeToken(token, encoded);
      // The server call needs only the encoded text, so handles, token and challenge are all
      // dropped before it. Resetting the flag means the next round uses a challenge only if this
      // round's answer brings one.
      CleanupSspi();
      Util_Zero(token.data(), token.size());
      Util_Zero(challenge.data(), challenge.size());
      challenge.clear();
      challengePending = false;

      try {
         userSession = sessionManager.LoginBySSPI(encoded.Get(), locale);
         return;
      } catch (const Zyl::Fault::SSPIChallenge::Exception &e) {
         const std::string &text = e.GetFault()->GetBase64Token();
         mLogger->Log(kLogInfo, "SSPI Challenge buffer received, size %1, buffer = %2", text.size(),
                      text);
         challenge = DecodeChallenge(text);
         challengePending = true;
      }
   }
   static constexpr char kExceeded[] = "Exceeded maximum supported challenge token requests via SSPI.";
   mLogger->Log(kLogInfo, kExceeded);
   throw KltSdkException(kExceeded);
}

// A null challenge opens a context with new credentials; a non-null one continues mSspiContext, so
// it must follow an opening call with no CleanupSspi in between. On false the token is empty, and
// handles already made stay for CleanupSspi to release.
bool RpcConnectionImpl::GenerateClientContext(const uint8_t *challenge, uint32_t challengeLength,
                                              std::vector<uint8_t> &token)
{
   mLogger->Log(kLogTrivia, "Generate client.");
   int64_t expiry = 0;
   if (challenge == nullptr) {
      Sspi::SecurityStatus status = mSspiTable->AcquireCredentialsHandleA(
         nullptr, Sspi::kNegotiatePackage, Sspi::SECPKG_CRED_OUTBOUND, nullptr, nullptr, nullptr,
         nullptr, &mSspiCredentials, &expiry);
      if (status < 0) {
         /* Nothing can be made without credentials: the provider's error is the login's. */
         std::string message = "Cannot acquire credentials handle, error " + StatusText(status) + ".";
         mLogger->Log(kLogWarning, "%1", message);
         // Reset so that CleanupSspi does not try to free credentials that were never acquired.
         mSspiCredentials = Sspi::SecHandle();
         throw KltSdkException(message);
      }
   }
   const std::string target = ParseUrl().host;

   Util_Zero(token.data(), token.size());
   // The vector needs its full size before outBuffer takes its address. Resizing it before the
   // provider has written could move the storage and leave that pointer dangling.
   token.assign(kSspiTokenBufferSize, 0);
   Sspi::SecBuffer outBuffer = {kSspiTokenBufferSize, Sspi::SECBUFFER_TOKEN, token.data()};
   Sspi::SecBufferDesc outDesc = {Sspi::SECBUFFER_VERSION, 1, &outBuffer};
   // The security buffer takes a pointer to writable memory, so the const challenge is copied.
   // Without a challenge the copy is empty and inDesc is not passed on.
   std::vector<uint8_t> challengeCopy(challenge, challenge + (challenge != nullptr ? challengeLength : 0));
   Sspi::SecBuffer inBuffer = {challengeLength, Sspi::SECBUFFER_TOKEN, challengeCopy.data()};
   Sspi::SecBufferDesc inDesc = {Sspi::SECBUFFER_VERSION, 1, &inBuffer};
   uint32_t attributes = 0;

   // An opening call passes no existing context and receives the new one in mSspiContext. A
   // continuing call passes that same handle as both input and output.
   Sspi::SecurityStatus status = mSspiTable->InitializeSecurityContextA(
      &mSspiCredentials, challenge != nullptr ? &mSspiContext : nullptr, target.c_str(),
      kSspiContextRequirements, 0, Sspi::SECURITY_NATIVE_DREP,
      challenge != nullptr ? &inDesc : nullptr, 0, &mSspiContext, &outDesc, &attributes, &expiry);
   /* The provider is done with the challenge; its copy goes as the token does. */
   Util_Zero(challengeCopy.data(), challengeCopy.size());
   // Only negative values are failures. A positive status such as "continue needed" still comes
   // with a token for the server.
   if (status < 0) {
      mLogger->Log(kLogWarning, "Cannot initialize security context, challengeBytes = %1, error %2.",
                   challengeLength, StatusText(status));
      token.clear();
      return false;
   }
   // With these two statuses the token is not ready to send until CompleteAuthToken has finished
   // it in the same output buffer.
   if (status == Sspi::SEC_I_COMPLETE_NEEDED || status == Sspi::SEC_I_COMPLETE_AND_CONTINUE) {
      Sspi::SecurityStatus completed = mSspiTable->CompleteAuthToken(&mSspiContext, &outDesc);
      if (completed < 0) {
         mLogger->Log(kLogWarning, "Cannot complete auth token, error %1.", StatusText(completed));
         token.clear();
         return false;
      }
   }
   /* A provider that claims more than the buffer holds gets no more than the buffer. */
   token.resize(outBuffer.cbBuffer <= kSspiTokenBufferSize ? outBuffer.cbBuffer : 0);
   return true;
}

void RpcConnectionImpl::CleanupSspi()
{
   mLogger->Log(kLogTrivia, "Clean up SSPI.");
   // Without a table no handle can have been made. Otherwise the context goes before the
   // credentials it was built from, and each handle is reset after its release, so a repeated call
   // finds nothing left to free.
   if (mSspiTable == nullptr) {
      return;
   }
   if (!Sspi::IsNoHandle(mSspiContext)) {
      mSspiTable->DeleteSecurityContext(&mSspiContext);
      mSspiContext = Sspi::SecHandle();
   }
   if (!Sspi::IsNoHandle(mSspiCredentials)) {
      mSspiTable->FreeCredentialsHandle(&mSspiCredentials);
      mSspiCredentials = Sspi::SecHandle();
   }
}

// Unlike Login, this keeps nothing for a later login: the stored user name and password stay as
// they were. The flag is set last, so a fault from the server leaves it unchanged.
void RpcConnectionImpl::LoginExtension(const std::string &extensionKey,
                                       const std::optional<std::string> &locale)
{
   Pendrix::System::ExclusiveLockGuard guard(*mLock);
   mLogger->Log(kLogInfo, "Authenticating extension %1", extensionKey);
   Ref<Zyl::SessionManager> sessionManager = MakeSessionManager(mStubAdapter, mServiceContent);
   mUserSession = sessionManager->LoginExtensionByCertificate(extensionKey, locale);
   mLogger->Log(kLogInfo, "Logged in!");
   mLoggedIn = true;
}

void RpcConnectionImpl::ImpersonateUser(const std::string &userName, const std::string &locale)
{
   Pendrix::System::ExclusiveLockGuard guard(*mLock);
   mLogger->Log(kLogInfo, "ImpersonateUser user %1", userName);
   Ref<Zyl::SessionManager> sessionManager = MakeSessionManager(mStubAdapter, mServiceContent);
   // The assignment happens only when the call returns, so a refused impersonation leaves the
   // previous session in place.
   mUserSession = sessionManager->ImpersonateUser(userName, locale);
   mLogger->Log(kLogInfo, "Impersonated user!");
}

// The caller must hold mLock exclusively. Both flags change only after the server has answered; if
// the call throws, they keep their values.
void RpcConnectionImpl::DoLogout()
{
   Ref<Zyl::SessionManager> sessionManager = MakeSessionManager(mStubAdapter, mServiceContent);
   sessionManager->Logout();
   mLoggedIn = false;
   mLogoutOnRelease = false;
}

void RpcConnectionImpl::Logout()
{
   Pendrix::System::ExclusiveLockGuard guard(*mLock);
   // Without a login, or after a completed logout, nothing is sent to the server.
   if (mLoggedIn && mLogoutOnRelease) {
      DoLogout();
   }
}

bool RpcConnectionImpl::IsSessionActive(const std::string &sessionKey, const std::string &userName)
{
   // Shared is enough because the members are only read here, so other readers can proceed during
   // the server call.
   Pendrix::System::SharedLockGuard guard(*mLock);
   mLogger->Log(kLogInfo, "Session: %1; user %2", sessionKey, userName);
   Ref<Zyl::SessionManager> sessionManager = MakeSessionManager(mStubAdapter, mServiceContent);
   bool active = sessionManager->SessionIsActive(sessionKey, userName);
   mLogger->Log(kLogInfo, "Active? %1", active);
   return active;
}

} // namespace KltSdkClient
