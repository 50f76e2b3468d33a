/*
 * The common base of the three disk spec kinds: it holds the session's connection and the
 * disk's datacenter (looked up once), and implements what every kind does alike: the NFC
 * ticket of a disk, the cached datacenter and the first SAN rule. The kinds supply the ticket
 * request (GetNfcTicketForDisk), the datacenter search (GetVmParent), the datastore and the
 * read-only flag.
 *
 * Lines go to the connection's logger, which the kinds reach through GetLogger.
 *
 * Server calls of GetNfcTicket: the kind's ticket request; the datacenter search on first
 * use; the host lookup (hostLookup.h) and the host's runtime property; the backup-NFC
 * address (backupNfcAddress.h). SupportSanTransport: none for a read-only disk, else the
 * datastore's capability, and for a datastore marked for clustered disks
 * IsClusteredTvdkEnabled and, when that answers true, its info.
 */
#pragma once

#include <memory>
#include <string>

#include "controllers/diskSpec.h"
#include "kltSdkClient/rpcConnection.h"
#include "pendrix/logger.h"
#include "pendrix/object.h"
#include "zyl/zylTypes.h"

namespace YoxRuveDodCommon::Controller {

/* The key of the fault message of a host that gives out no NFC ticket in its current mode. */
inline constexpr char kNoNfcTicketMessageKey[] = "com.tarnex.zyl.host.unavailableMode.noNFCTicket";

/* The port of a ticket that names none. */
inline constexpr uint32_t kDefaultNfcPort = 902;

class DiskSpecImpl : public DiskSpec {
public:
   explicit DiskSpecImpl(KltSdkClient::RpcConnection *connection);
   ~DiskSpecImpl() override;

   /* Nothing to give or take: only first-class disks keep keys on hosts. */
   void RemoveCryptoKeyFromHost(const std::string &hostName, const std::string &sslThumbprint,
                                const std::string &clientTag) override;
   void PushCryptoKeyToHost(const std::string &hostName, const std::string &sslThumbprint,
                            const std::string &clientTag) override;

   /*
    * The disk's ticket into out. A host that gives no NFC ticket in its current mode:
    * YoxErrorException 14015 "No NFC ticket available"; another system error of the request
    * is logged at level 3 and passes on; a ticket of an unknown service:
    * KltSdkClient::KltSdkException "Cannot establish NFC connection. Unknown service type: "
    * and the service.
    */
   void GetNfcTicket(std::unique_ptr<DiskNfcTicket> &out, bool useSsl, bool pushKey) override;
   /* True for a read-only disk; false for a write to a datastore with clustered disks on. */
   bool SupportSanTransport(std::string &reason) override;
   /* KltSdkClient::KltSdkException "Fail to get datacenter" when the search finds none. */
   Pendrix::Ref<Zyl::Datacenter> GetDatacenter() override;

   /* The server's NFC ticket of the disk. */
   virtual Pendrix::Ref<Zyl::NfcService::Ticket> GetNfcTicketForDisk() = 0;
   /* The datacenter that holds the disk, into out; out stays empty when there is none. */
   virtual void GetVmParent(Pendrix::Ref<Zyl::Datacenter> &out) = 0;

protected:
   const Pendrix::Ref<Pendrix::Service::Logger> &GetLogger() const;
   KltSdkClient::RpcConnection &GetConnection() const { return *mConnection; }
   /*
    * Walks up from the entity through each entity's parent: the first datacenter goes into
    * out; out stays as it was when the chain ends without one.
    */
   /*
    * SetDiskSpecRecord of the kinds: a ticket with an SSL thumbprint names the key host, then
    * the ticket replaces the kept one.
    */
   void KeepTicket(std::unique_ptr<DiskNfcTicket> ticket, std::unique_ptr<DiskNfcTicket> &kept);
   void FindDatacenterFrom(Pendrix::Ref<Ferun::MoRef> entity, Pendrix::Ref<Zyl::Datacenter> &out);

private:
   /* Declared first: the datacenter is released before the connection. */
   Pendrix::Ref<KltSdkClient::RpcConnection> mConnection;
   Pendrix::Ref<Zyl::Datacenter> mDatacenter;
};

} // namespace YoxRuveDodCommon::Controller
