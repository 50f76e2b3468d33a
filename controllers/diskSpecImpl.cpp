/*
 * Turns the server's raw ticket for a disk into the NFC ticket object that callers use, and
 * answers the datacenter and SAN questions the disk kinds share. In GetNfcTicket the kind's
 * GetNfcTicketForDisk supplies the raw ticket, GetDatacenter supplies the scope in which the host
 * is searched, and the helpers at the top classify the fault and settle the port. KeepTicket later
 * ties a finished ticket to the key host record of the base class.
 */
#include "controllers/diskSpecImpl.h"

#include "controllers/backupNfcAddress.h"
#include "controllers/diskNfcTicket.h"
#include "controllers/hostLookup.h"
#include "controllers/yoxRuveDodCommonException.h"
#include "ferun/ferunFaults.h"
#include "kltSdkClient/kltSdkException.h"
#include "kltSdkClient/stubs.h"

namespace YoxRuveDodCommon::Controller {

using Pendrix::Ref;
using Pendrix::Service::kLogNotice;
using Pendrix::Service::kLogWarning;

namespace {

/* Deeper than any inventory nests folders: a parent chain this long is a server's loop. */
constexpr int kMaxParentDepth = 256;

constexpr char kQelaService[] = "qela-nfc";
constexpr char kHostService[] = "nfc";

/* The fault is the host's refusal to give out tickets in its current mode. */
bool IsNoNfcTicketFault(const Ferun::MethodFault &fault)
{
   // Only the first message of the fault is looked at. The array, its length and the element
   // itself are tested in turn, so a fault without messages simply counts as another kind of
   // error.
   const Ref<Ferun::DataArray<Ferun::LocalizableMessage>> &messages = fault.GetFaultMessage();
   return messages && !messages->empty() && (*messages)[0] &&
          (*messages)[0]->GetKey() == kNoNfcTicketMessageKey;
}

/*
 * The ticket's port; 902 (with its two level-4 lines) when it names none. A port of 0 is
 * handed on as it is: the session's queries read it as "the port the session dialled".
 */
uint32_t TicketPort(const Zyl::NfcService::Ticket &ticket, const std::string &hostName,
                    const Ref<Pendrix::Service::Logger> &logger)
{
   // An absent port and a port of 0 are different cases: absent gives 902, 0 stays 0. The range is
   // tested while the value is still signed, because -1 would become 4294967295 in the cast; 70000
   // is refused too.
   if (ticket.GetPort()) {
      int32_t port = *ticket.GetPort();
      if (port < 0 || port > 65535) {
         throw KltSdkClient::KltSdkException("Cannot establish NFC connection. Invalid port: " +
                                             std::to_string(port));
      }
      return static_cast<uint32_t>(port);
   }
   logger->Log(kLogNotice,
               "NFC ticket did not specify a port to establish an NFC connection to host %1. "
               "If this ticket was granted by an Hyx host, make sure the tarnex-authd service "
               "is listed in /etc/services. Look for a line reading \"tarnex-authd 902/tcp\" in "
               "/etc/services.",
               hostName);
   logger->Log(kLogNotice, "Falling back to default port #%1", kDefaultNfcPort);
   return kDefaultNfcPort;
}

} // namespace

DiskSpecImpl::DiskSpecImpl(KltSdkClient::RpcConnection *connection) : mConnection(connection)
{
}

DiskSpecImpl::~DiskSpecImpl() = default;

void DiskSpecImpl::RemoveCryptoKeyFromHost(const std::string &, const std::string &,
                                           const std::string &)
{
}

void DiskSpecImpl::PushCryptoKeyToHost(const std::string &, const std::string &,
                                       const std::string &)
{
}

const Ref<Pendrix::Service::Logger> &DiskSpecImpl::GetLogger() const
{
   return mConnection->GetLogger();
}

void DiskSpecImpl::KeepTicket(std::unique_ptr<DiskNfcTicket> ticket,
                              std::unique_ptr<DiskNfcTicket> &kept)
{
   // The host name and thumbprint are copied out before the ticket is moved below. A null ticket,
   // or one without a thumbprint, leaves the earlier key host in place.
   if (ticket && !ticket->GetSslThumbprint().empty()) {
      SetKeyHost(ticket->GetHostName(), ticket->GetSslThumbprint());
   }
   // Two null pointers compare equal and nothing happens; a null ticket against a held one drops
   // the held one. Replacing destroys the old ticket, which takes back a key it had pushed, and by
   // then the record may already name the new host.
   if (ticket != kept) {
      kept = std::move(ticket);
   }
}

void DiskSpecImpl::FindDatacenterFrom(Ref<Ferun::MoRef> entity, Ref<Zyl::Datacenter> &out)
{
   // The entity itself is tested before its parent, so a datacenter passed in is its own answer.
   // For a machine in one folder below a datacenter the match comes on the third pass, at depth 2.
   for (int depth = 0; entity && depth < kMaxParentDepth; depth++) {
      if (entity->GetType().IsA(Ferun::GetMoType<Zyl::Datacenter>())) {
         out = KltSdkClient::Util::MakeStub<Zyl::Datacenter>(*mConnection, entity);
         return;
      }
      entity = KltSdkClient::Util::MakeStub<Zyl::ManagedEntity>(*mConnection, entity)
                  ->GetParent();
   }
}

Ref<Zyl::Datacenter> DiskSpecImpl::GetDatacenter()
{
   // Only a successful search is kept: after a failure mDatacenter is still empty and the next
   // call searches again.
   if (!mDatacenter) {
      GetVmParent(mDatacenter);
   }
   if (!mDatacenter) {
      throw KltSdkClient::KltSdkException("Fail to get datacenter");
   }
   return mDatacenter;
}

void DiskSpecImpl::GetNfcTicket(std::unique_ptr<DiskNfcTicket> &out, bool useSsl, bool pushKey)
{
   Ref<Pendrix::Service::Logger> logger = GetLogger();
   Ref<Zyl::NfcService::Ticket> ticket;
   // Only system errors are caught here; other exceptions of the request leave unlogged. The
   // warning is written before the fault is classified, so both outcomes below leave a line.
   try {
      ticket = GetNfcTicketForDisk();
   } catch (const Ferun::Fault::SystemError::Exception &e) {
      logger->Log(kLogWarning, "Can't get ticket for disk. %1", e.what());
      if (e.GetFault() != nullptr && IsNoNfcTicketFault(*e.GetFault())) {
         throw YoxErrorException(kYoxErrorHostServerNotAvailable, "No NFC ticket available");
      }
      /* Not through Rethrow: it would make a plain Pendrix::Exception of the fault. */
      throw;
   }
   if (!ticket) {
      throw KltSdkClient::KltSdkException("Cannot establish NFC connection. No ticket.");
   }

   /* A ticket that names no host (or an empty one) is for the host the connection talks to. */
   std::string hostName = ticket->GetHost().value_or("");
   if (hostName.empty()) {
      hostName = mConnection->GetHostName();
   }

   // Maintenance mode is only logged and does not stop the ticket. A host without runtime
   // information counts as not in maintenance.
   Ref<Zyl::HostSystem> host;
   FindHostByName(*mConnection, GetDatacenter(), hostName, host);
   Ref<Zyl::Host::RuntimeInfo> runtime = host->GetRuntime();
   if (runtime && runtime->GetInMaintenanceMode().value_or(false)) {
      logger->Log(kLogNotice, "The host is in maintenance mode");
   }

   std::string backupNfcAddress;
   GetBackupNfcAddress(*mConnection, GetDatacenter(), hostName, host, backupNfcAddress);

   uint32_t port = TicketPort(*ticket, hostName, logger);

   // Each branch sets both values or throws, so neither is read unset. The SSL choice changes only
   // the service name: "nfc" with useSsl gives "ha-nfcssl" and the host agent, while the ticket's
   // own "nfc" is still passed on as the ticket service.
   uint32_t agentKind;
   std::string serviceName;
   const std::string &service = ticket->GetService();
   if (service == kQelaService) {
      agentKind = kNfcAgentQela;
      serviceName = useSsl ? "qela-nfcssl" : "qela-nfc";
   } else if (service == kHostService) {
      agentKind = kNfcAgentHost;
      serviceName = useSsl ? "ha-nfcssl" : "ha-nfc";
   } else {
      throw KltSdkClient::KltSdkException(
         "Cannot establish NFC connection. Unknown service type: " + service);
   }

   // This comes last because construction with pushKey calls back into this disk spec to push the
   // key; a bad port or service has thrown by now, with no key left on a host. If construction
   // throws, out keeps its former value.
   out = std::make_unique<DiskNfcTicket>(
      hostName, backupNfcAddress, port, agentKind, serviceName, service,
      ticket->GetServiceVersion(), ticket->GetSessionId(),
      ticket->GetSslThumbprint().value_or(""), pushKey, this);
}

bool DiskSpecImpl::SupportSanTransport(std::string &reason)
{
   // The clustered-disk rule concerns writes only, so a read-only disk is answered before the
   // datastore is touched.
   if (IsReadOnly()) {
      return true;
   }
   Ref<Zyl::Datastore> datastore = GetDatastore();
   Ref<Zyl::Datastore::Capability> capability = datastore->GetCapability();
   // The order saves a call: whether clustered disks are enabled is asked only when the capability
   // says they are supported. A missing capability or an unset flag counts as unsupported, and the
   // transport is allowed.
   if (capability && capability->GetClusteredTvdkSupported().value_or(false) &&
       datastore->IsClusteredTvdkEnabled()) {
      Ref<Zyl::Datastore::Info> info = datastore->GetInfo();
      // The reason is written only on refusal; a true answer leaves the caller's string as it was.
      reason = "YoxRuveDodCommon::Controller::DiskSpecImpl::SupportSanTransport";
      reason += ": Cannot use san transport to write to the datastore (";
      reason += info ? info->GetName() : std::string();
      reason += ") which is marked \"clusteredTvdkSupported\". ";
      GetLogger()->Log(kLogWarning, "%1", reason);
      return false;
   }
   return true;
}

} // namespace YoxRuveDodCommon::Controller
