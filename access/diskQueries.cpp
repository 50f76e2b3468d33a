/*
 * Answers questions about a disk by building a disk spec for the call, asking it, and copying what
 * comes back into plain heap records and texts for the C caller. MakeDiskSpec is the common entry
 * of the methods that take a disk path: it yields a spec or raises, so they use the result without
 * a test. GetNfcTicket and CopyChangedDiskAreas check the runtime's answer before they allocate a
 * record. ParseHostAndPort serves GetNfcTicket by reading a port out of the ticket's host text.
 */
#include "access/diskQueries.h"

#include <stdexcept>

#include "access/sessionHandle.h"
#include "access/zylAccessException.h"
#include "base/utilMem.h"
#include "controllers/diskNfcTicket.h"
#include "controllers/yoxRuveDodCommonException.h"
#include "kltSdkClient/util/hexDigits.h"
#include "kltSdkClient/util/serverInfo.h"
#include "pendrix/app.h"
#include "zyl/zylTypes.h"

namespace GrixZylAccess {

using Pendrix::Ref;
using Pendrix::Service::kLogInfo;
using Pendrix::Service::kLogTrivia;
using Pendrix::Service::kLogWarning;
using YoxRuveDodCommon::Controller::DiskSpec;

namespace {

constexpr uint32_t kMaxPort = 65535;
/* The crypto key actions of the caller. */
constexpr int32_t kCryptoKeyPush = 0;
constexpr int32_t kCryptoKeyRemove = 1;

/* The call's own snapshot: none for a null or empty text. */
Ref<Ferun::MoRef> CallSnapshot(const char *snapshotRef)
{
   if (snapshotRef == nullptr || *snapshotRef == '\0') {
      return {};
   }
   return Ferun::MakeMoRef(Ferun::GetMoType<Zyl::Vm::Snapshot>(), snapshotRef);
}

/* A heap copy for the caller's record; null for an empty text when emptyIsNull. */
char *CopyText(const std::string &text, bool emptyIsNull = false)
{
   // Without the flag an empty text becomes an allocated "", so the field can be read without a
   // null test. GetNfcTicket sets the flag for the thumbprint alone, where null tells the caller
   // that there is none.
   if (emptyIsNull && text.empty()) {
      return nullptr;
   }
   return Mem_StrdupOrPanic(text.c_str());
}

} // namespace

// The method argument is the calling method's name and serves the warning line. A controller that
// returns without filling the pointer is turned into YOX_E_FAIL here, while an exception it raises
// passes through unchanged. The caller owns the spec.
std::unique_ptr<DiskSpec> SessionHandle::MakeDiskSpec(const char *method,
                                                      const std::string &diskPath, bool readOnly,
                                                      const Ref<Ferun::MoRef> &snapshot)
{
   std::unique_ptr<DiskSpec> diskSpec;
   GetSpecController().CreateDiskSpec(diskSpec, diskPath, readOnly, snapshot);
   if (!diskSpec) {
      mConnection->GetLogger()->Log(kLogWarning, "%1: Cannot create disk spec for disk %2.\n",
                                    method, diskPath);
      throw ZylAccessException(YOX_E_FAIL, "Cannot create disk spec for disk.");
   }
   return diskSpec;
}

std::string SessionHandle::GetChangeId(const char *snapshotRef, const std::string &diskPath)
{
   static const char kMethod[] = "GrixZylAccess::SessionHandle::GetChangeId";
   // The temporary spec lives until the end of the full expression, so the returned string is
   // complete before the spec is destroyed.
   return MakeDiskSpec(kMethod, diskPath, true, CallSnapshot(snapshotRef))->GetChangeId();
}

Ref<Zyl::VirtualMachine::DiskChangeInfo>
SessionHandle::QueryChangedDiskAreas(const char *snapshotRef, const std::string &diskPath,
                                     const std::string &changeId, uint64_t startOffset)
{
   static const char kMethod[] = "GrixZylAccess::SessionHandle::QueryChangedDiskAreas";
   std::unique_ptr<DiskSpec> diskSpec =
      MakeDiskSpec(kMethod, diskPath, true, CallSnapshot(snapshotRef));
   // This may still be null after the query. The method passes that on, and CopyChangedDiskAreas
   // turns it into an exception.
   Ref<Zyl::VirtualMachine::DiskChangeInfo> info;
   diskSpec->QueryChangedDiskAreas(info, static_cast<int64_t>(startOffset), changeId);
   return info;
}

char *SessionHandle::GetFileName(const std::string &diskPath)
{
   static const char kMethod[] = "GrixZylAccess::SessionHandle::GetFileName";
   std::string name = MakeDiskSpec(kMethod, diskPath, true, {})->GetFileName();
   const Ref<Pendrix::Service::Logger> &logger = mConnection->GetLogger();
   // An empty name counts as a failure, so a successful call returns a heap text with at least one
   // character, which the caller releases with GrixZylAccess_FreeFileName.
   if (name.empty()) {
      logger->Log(kLogWarning, "%1: Cannot get file name.\n", kMethod);
      throw ZylAccessException(YOX_E_FAIL, "Cannot get file name.");
   }
   logger->Log(kLogTrivia, "Get file name completed.\n");
   return Mem_StrdupOrPanic(name.c_str());
}

NfcTicket *SessionHandle::GetNfcTicket(const std::string &diskPath, bool readOnly)
{
   static const char kMethod[] = "GrixZylAccess::SessionHandle::GetNfcTicket";
   const Ref<Pendrix::Service::Logger> &logger = mConnection->GetLogger();
   /* Declared before the ticket, which must not outlive it. */
   std::unique_ptr<DiskSpec> diskSpec = MakeDiskSpec(kMethod, diskPath, readOnly, {});
   std::unique_ptr<YoxRuveDodCommon::DiskNfcTicket> ticket;
   try {
      // The catch table has no row of its own for YoxErrorException. Rethrowing it as
      // ZylAccessException lets the controller's code and message reach the error record.
      diskSpec->GetNfcTicket(ticket, diskSpec->IsEncrypted(), false);
   } catch (const YoxRuveDodCommon::YoxErrorException &e) {
      logger->Log(kLogWarning, "%1: Get error '%2' when getting nfc ticket at %3.\n", kMethod,
                  e.GetMessage(), __LINE__);
      throw ZylAccessException(e.GetCode(), e.GetMessage());
   }
   if (!ticket) {
      logger->Log(kLogWarning, "%1: Could not get ticket.\n", kMethod);
      throw ZylAccessException(YOX_E_NOT_FOUND, "Could not get ticket.");
   }
   // The service type and the session id are both required. The service type is tested first, so a
   // ticket lacking both is reported as "Invalid Service Type."
   if (ticket->GetTicketService().empty()) {
      logger->Log(kLogWarning, "%1: Failed to copy ticket data. Invalid Service Type.\n",
                  kMethod);
      throw ZylAccessException(YOX_E_INVALID_ARG, "Invalid Service Type.");
   }
   if (ticket->GetSessionId().empty()) {
      logger->Log(kLogWarning, "%1: Failed to copy ticket data. Invalid Session Id.\n", kMethod);
      throw ZylAccessException(YOX_E_INVALID_ARG, "Invalid Session Id.");
   }

   /* Everything that can raise comes before the first allocation of the record. */
   uint32_t port = ticket->GetPort();
   // The port goes in as the ticket's own and is replaced if the host text names one: ticket port
   // 902 with host "h1:8902" leaves 8902. The ":8902" is not cut off the host. If the port is
   // still 0 afterwards, the record takes mPort.
   const std::string host = ParseHostAndPort(ticket->GetHostName(), port);
   const std::string backupNfcAddress =
      YoxRuveDodCommon::BracketIpv6Address(ticket->GetBackupNfcAddress());
   const bool encrypted = diskSpec->IsEncrypted();

   // The texts are separate heap blocks because GrixZylAccess_FreeNfcTicket frees them one by one.
   // A new text field needs its own release there.
   auto *record = static_cast<NfcTicket *>(Mem_CallocOrPanic(1, sizeof(NfcTicket)));
   record->host = CopyText(host);
   record->backupNfcAddress = CopyText(backupNfcAddress);
   record->port = port != 0 ? port : mPort;
   record->sslThumbprint = CopyText(ticket->GetSslThumbprint(), true);
   record->sessionId = CopyText(ticket->GetSessionId());
   record->service = CopyText(ticket->GetTicketService());
   record->nfcServiceName = CopyText(ticket->GetServiceName());
   record->ticket = CopyText(ticket->GetTicketText());
   record->encrypted = encrypted ? 1 : 0;
   logger->Log(kLogTrivia, "Get NFC ticket completed.\n");
   return record;
}

bool SessionHandle::IsDiskEncrypted(const std::string &diskPath)
{
   static const char kMethod[] = "GrixZylAccess::SessionHandle::IsDiskEncrypted";
   return MakeDiskSpec(kMethod, diskPath, true, {})->IsEncrypted();
}

void SessionHandle::HandleDiskCryptoKey(int32_t action, const std::string &diskPath,
                                        const std::string &hostName,
                                        const std::string &hostThumbprint,
                                        const std::string &clientTag)
{
   static const char kMethod[] = "GrixZylAccess::SessionHandle::HandleDiskCryptoKey";
   const Ref<Pendrix::Service::Logger> &logger = mConnection->GetLogger();
   std::unique_ptr<DiskSpec> diskSpec = MakeDiskSpec(kMethod, diskPath, true, {});
   // This test comes before the action is looked at, so for an unencrypted disk the call succeeds
   // whatever the action is.
   if (!diskSpec->IsEncrypted()) {
      logger->Log(kLogInfo,
                  "%1: Disk '%2' is not encrypted. No need to handle disk crypto key.\n",
                  kMethod, diskPath);
      return;
   }
   switch (action) {
   case kCryptoKeyPush:
      diskSpec->PushCryptoKeyToHost(hostName, hostThumbprint, clientTag);
      break;
   case kCryptoKeyRemove:
      diskSpec->RemoveCryptoKeyFromHost(hostName, hostThumbprint, clientTag);
      break;
   default:
      logger->Log(kLogWarning, "%1: Unknown crypto key action.\n", kMethod);
      throw ZylAccessException(YOX_E_INVALID_ARG, "Unknown crypto key action.");
   }
   logger->Log(kLogTrivia, "Handle disk crypto key completed.\n");
}

void SessionHandle::AllowZindle(const std::string &requester, bool allow)
{
   static const char kMethod[] = "GrixZylAccess::SessionHandle::AllowZindle";
   const Ref<Pendrix::Service::Logger> &logger = mConnection->GetLogger();
   logger->Log(kLogInfo, "%1: %2 Zindle.\n", kMethod, allow ? "Enable" : "Disable");
   // The refusal comes before the controller is reached, so a connection to another kind of server
   // leaves the setting untouched.
   if (!YoxRuveDodCommon::IsManagementServer(*mConnection)) {
      logger->Log(kLogWarning, "%1 is not a Morhallen.\n ", kMethod);
      throw ZylAccessException(YOX_E_NOT_SUPPORTED_ON_REMOTE_OBJECT, "Not a Morhallen");
   }
   GetSpecController().AllowZindle(requester, allow);
}

ChangedDiskAreas *CopyChangedDiskAreas(SessionHandle &session, const char *snapshotRef,
                                       const std::string &diskPath, const std::string &changeId,
                                       uint64_t startOffset)
{
   Ref<Zyl::VirtualMachine::DiskChangeInfo> info =
      session.QueryChangedDiskAreas(snapshotRef, diskPath, changeId, startOffset);
   // A missing answer is an error, unlike an answer without areas, which is a valid result and
   // returns null further down.
   if (!info) {
      throw ZylAccessException(YOX_E_FAIL, "Cannot get Disk Change Info");
   }
   /*
    * The wire has no form for an empty list of areas but to leave the list out, so a list
    * that is not there is the empty one, not a failure.
    */
   const auto &list = info->GetChangedArea();
   if (!list || list->empty()) {
      Pendrix::Service::GetApp()->GetLogger()->Log(kLogInfo, "No Disk changed area.");
      return nullptr;
   }
   // The count is at least 1 from here on, so a record that is handed out has a non-empty array
   // and numAreas matches its size.
   const size_t count = list->size();
   auto *areas = static_cast<DiskArea *>(Mem_CallocOrPanic(count, sizeof(DiskArea)));
   for (size_t i = 0; i < count; ++i) {
      areas[i].start = static_cast<uint64_t>((*list)[i]->GetStart());
      areas[i].length = static_cast<uint64_t>((*list)[i]->GetLength());
   }
   auto *record = static_cast<ChangedDiskAreas *>(Mem_CallocOrPanic(1, sizeof(ChangedDiskAreas)));
   record->startOffset = static_cast<uint64_t>(info->GetStartOffset());
   // The end is exclusive: a span starting at 1048576 with length 65536 ends at 1114112, the
   // offset just after its last byte.
   record->endOffset = static_cast<uint64_t>(info->GetStartOffset() + info->GetLength());
   record->numAreas = static_cast<int64_t>(count);
   record->areas = areas;
   return record;
}

std::string ParseHostAndPort(const std::string &host, uint32_t &port)
{
   const size_t first = host.find(':');
   const size_t last = host.rfind(':');
   const size_t bracket = host.rfind(']');
   // A port is read if the text has a single colon, or if the last colon follows the closing
   // bracket. "h1:902" and "[fe80::1]:902" give 902. In "[fe80::1]" the bracket comes after the
   // last colon, and "fe80::1" has several colons and no bracket, so the final 1 is not mistaken
   // for a port.
   if (last != std::string::npos && last + 1 < host.size() &&
       (first == last || (bracket != std::string::npos && bracket < last))) {
      /* std::stoi: blanks and a sign allowed, stops at the first non-digit. */
      const int value = std::stoi(host.substr(last + 1));
      // Both "-1" and "65536" are refused here, while digits too large for an int already raise
      // std::out_of_range inside std::stoi. The port is assigned after this test, so a refusal
      // leaves the caller's value as it was.
      if (value < 0 || static_cast<uint32_t>(value) > kMaxPort) {
         throw std::out_of_range("port out of range");
      }
      port = static_cast<uint32_t>(value);
   }
   // Several colons without a bracket mark a bare IPv6 literal. In "::1" the first colon is at 0
   // and the last at 1, so the result is "[::1]", to which a port can be added without ambiguity.
   if (first != std::string::npos && first != last && bracket == std::string::npos) {
      return "[" + host + "]";
   }
   return host;
}

} // namespace GrixZylAccess
