/*
 * The NFC ticket object of one disk: where and how the disk is opened over NFC (host, the
 * backup-NFC address preferred over the host name, port, agent kind, service, the ticket's
 * session id and the host's SSL thumbprint), built by the disk spec's GetNfcTicket.
 *
 * For an encrypted disk asked with push-key, construction gives the disk's crypto key to the
 * ticket's host under a new client tag "Grix-<random UUID>" (DiskSpec::PushCryptoKeyToHost)
 * and the release removes it again with the same host, thumbprint and tag. The disk spec must
 * outlive its ticket. A removal that fails is logged at level 4 on the application's logger;
 * nothing leaves the destructor.
 */
#pragma once

#include <cstdint>
#include <string>

namespace YoxRuveDodCommon {

namespace Controller {
class DiskSpec;
}

/* Agent kinds of a ticket: the management server's agent on the host, or the host itself. */
inline constexpr uint32_t kNfcAgentQela = 0;
inline constexpr uint32_t kNfcAgentHost = 1;

class DiskNfcTicket {
public:
   DiskNfcTicket(std::string hostName, std::string backupNfcAddress, uint32_t port,
                 uint32_t agentKind, std::string serviceName, std::string ticketService,
                 std::string ticketText, std::string sessionId, std::string sslThumbprint,
                 bool pushKey, Controller::DiskSpec *diskSpec);
   ~DiskNfcTicket();
   DiskNfcTicket(const DiskNfcTicket &) = delete;
   DiskNfcTicket &operator=(const DiskNfcTicket &) = delete;

   const std::string &GetHostName() const { return mHostName; }
   /* Empty when the host has no backup-NFC interface. */
   const std::string &GetBackupNfcAddress() const { return mBackupNfcAddress; }
   uint32_t GetPort() const { return mPort; }
   uint32_t GetAgentKind() const { return mAgentKind; }
   /* "qela-nfc", "qela-nfcssl", "ha-nfc" or "ha-nfcssl". */
   const std::string &GetServiceName() const { return mServiceName; }
   /* The API ticket's service: "qela-nfc" or "nfc". */
   const std::string &GetTicketService() const { return mTicketService; }
   /* The API ticket's text before the session id. */
   const std::string &GetTicketText() const { return mTicketText; }
   const std::string &GetSessionId() const { return mSessionId; }
   /* Empty when the ticket carries none. */
   const std::string &GetSslThumbprint() const { return mSslThumbprint; }
   /* Empty unless a key was pushed. */
   const std::string &GetClientTag() const { return mClientTag; }
   bool IsKeyPushed() const { return mKeyPushed; }

private:
   std::string mHostName;
   std::string mBackupNfcAddress;
   uint32_t mPort;
   uint32_t mAgentKind;
   std::string mServiceName;
   std::string mTicketService;
   std::string mTicketText;
   std::string mSessionId;
   std::string mSslThumbprint;
   std::string mClientTag;
   bool mKeyPushed;
   Controller::DiskSpec *mDiskSpec;
};

} // namespace YoxRuveDodCommon
