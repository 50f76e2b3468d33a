#include "controllers/nfcHostConnection.h"

#include <cstring>
#include <string>

#include "base/utilMem.h"
#include "controllers/diskSpec.h"
#include "kltSdkClient/kltSdkException.h"
#include "nfclib/nfcAuthdSession.h"
#include "pendrix/app.h"
#include "ssl/sslVerify.h"

namespace YoxRuveDodCommon {

namespace {

constexpr char kClientName[] = "grix";
constexpr char kOperationId[] = "hotadd";
/* The session supports abort. */
constexpr uint32_t kSessionParameters = 1;

/* Copies as much of the text as the field holds, NUL included. */
template <size_t N>
void CopyInto(char (&field)[N], const std::string &text)
{
   size_t length = text.size() < N - 1 ? text.size() : N - 1;
   memcpy(field, text.data(), length);
   field[length] = '\0';
}

} // namespace

void NfcConnectToHost(const DiskNfcTicket &ticket, bool, NfcSession *&session,
                      CnxConnection *&authdConnection)
{
   Pendrix::Ref<Pendrix::Service::Logger> logger = Pendrix::Service::GetApp()->GetLogger();
   const std::string &address = ticket.GetBackupNfcAddress().empty()
                                   ? ticket.GetHostName()
                                   : ticket.GetBackupNfcAddress();
   logger->Log(Pendrix::Service::kLogInfo,
               "Establishing NFC connection to host %1 on %2:%3, service %4",
               ticket.GetHostName(), address, ticket.GetPort(), ticket.GetTicketService());

   SSLVerifyParam verify;
   memset(&verify, 0, sizeof verify);
   CopyInto(verify.hostName, ticket.GetHostName());
   if (!ticket.GetSslThumbprint().empty()) {
      CopyInto(verify.expectedThumbprint, ticket.GetSslThumbprint());
   }

   /*
    * TLS only, whatever the caller's flag: a retry in plain text would carry the ticket and
    * the disk's data over a channel nobody verified.
    */
   session = nullptr;
   authdConnection = nullptr;
   char *errorText = nullptr;
   bool connected = Nfc_EstablishAuthdCnxWithClientInfo(
      address.c_str(), &verify, nullptr, ticket.GetSessionId().c_str(), ticket.GetAgentKind(),
      nullptr, ticket.GetPort(), true, &session, &authdConnection, nullptr, &errorText, -1, 0,
      kClientName, kOperationId, &kSessionParameters);
   if (!connected) {
      std::string text = errorText != nullptr ? errorText : "";
      Mem_Free(errorText);
      session = nullptr;
      authdConnection = nullptr;
      throw KltSdkClient::KltSdkException("Could not connect to Hyx host " + address + ": " +
                                          text);
   }
   Mem_Free(errorText);
}

void NfcCloseConnection(NfcSession *session, CnxConnection *authdConnection)
{
   Nfc_CloseSessionAndCnx(session, authdConnection);
}

DiskNfcSession::DiskNfcSession(KltSdkClient::RpcConnection &connection,
                               Controller::DiskSpec &diskSpec)
   : mConnection(connection)
{
   diskSpec.GetNfcTicket(mTicket, true, true);
   /* A throw here destroys mTicket with the half-made object: a pushed key is removed. */
   NfcConnectToHost(*mTicket, true, mSession, mAuthdConnection);
}

DiskNfcSession::~DiskNfcSession()
{
   NfcCloseConnection(mSession, mAuthdConnection);
   mTicket.reset();
}

} // namespace YoxRuveDodCommon
