#include "controllers/diskNfcTicket.h"

#include "controllers/diskSpec.h"
#include "controllers/randomUuid.h"
#include "pendrix/app.h"

namespace YoxRuveDodCommon {

namespace {

constexpr char kClientTagPrefix[] = "Grix-";

/* Called inside a handler: logs what the key removal raised, and never raises itself. */
void LogRemovalFailure(const std::string &clientTag, const std::string &hostName) noexcept
{
   try {
      std::string text = "unknown error";
      try {
         throw;
      } catch (const std::exception &e) {
         text = e.what();
      } catch (...) {
      }
      Pendrix::Service::GetApp()->GetLogger()->Log(
         Pendrix::Service::kLogNotice, "Fail to remove the crypto key of tag %1 from host %2: %3",
         clientTag, hostName, text);
   } catch (...) {
   }
}

} // namespace

DiskNfcTicket::DiskNfcTicket(std::string hostName, std::string backupNfcAddress, uint32_t port,
                             uint32_t agentKind, std::string serviceName,
                             std::string ticketService, std::string ticketText,
                             std::string sessionId, std::string sslThumbprint, bool pushKey,
                             Controller::DiskSpec *diskSpec)
   : mHostName(std::move(hostName)),
     mBackupNfcAddress(std::move(backupNfcAddress)),
     mPort(port),
     mAgentKind(agentKind),
     mServiceName(std::move(serviceName)),
     mTicketService(std::move(ticketService)),
     mTicketText(std::move(ticketText)),
     mSessionId(std::move(sessionId)),
     mSslThumbprint(std::move(sslThumbprint)),
     /* The disk is not asked whether it is encrypted unless a push is wanted. */
     mKeyPushed(pushKey && diskSpec != nullptr && diskSpec->IsEncrypted()),
     mDiskSpec(diskSpec)
{
   if (mKeyPushed) {
      mClientTag = kClientTagPrefix + NewRandomUuidText();
      /* A failure here ends the construction: no ticket, so nothing to remove. */
      mDiskSpec->PushCryptoKeyToHost(mHostName, mSslThumbprint, mClientTag);
   }
}

DiskNfcTicket::~DiskNfcTicket()
{
   if (!mKeyPushed) {
      return;
   }
   try {
      mDiskSpec->RemoveCryptoKeyFromHost(mHostName, mSslThumbprint, mClientTag);
   } catch (...) {
      LogRemovalFailure(mClientTag, mHostName);
   }
}

} // namespace YoxRuveDodCommon
