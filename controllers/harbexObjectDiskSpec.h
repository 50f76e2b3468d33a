/*
 * The disk spec of a first-class disk: the one file of the disk's backing chain that the
 * controller's disk stands for (its current file, or the file of the controller's snapshot).
 * The controller (harbexObjectSpecController.h) makes it and outlives it; the disk spec uses
 * the controller's manager adapter through a plain pointer.
 *
 * Server calls: GetDiskDB and UpdateDiskDB those of the NFC session (ticket, key push and
 * removal) or of the transfers; GetChangeId and QueryChangedDiskAreas one manager call each; GetDatastore and
 * GetDatastorePath none; GetNfcTicketForDisk the NFC service's internal content and the
 * ticket request; SupportSanTransport the datastore's summary (and the base check);
 * SupportHotAddTransport the datastore's info, the machine's host datastores and their infos;
 * GetVmParent one parent read per level up to the datacenter.
 */
#pragma once

#include <memory>
#include <string>

#include "controllers/diskNfcTicket.h"
#include "controllers/diskSpecImpl.h"
#include "controllers/harbexObjManagerAdapter.h"
#include "zyl/zylTypes.h"

namespace YoxRuveDodCommon::Controller {

/* What a first-class disk spec is made of: the controller's references and the chosen file. */
struct HarbexObjectDiskParts {
   Pendrix::Ref<Zyl::Jurm::ID> objectId;
   Pendrix::Ref<Ferun::MoRef> datastore;
   /* Null when the specifier names no snapshot. */
   Pendrix::Ref<Zyl::Jurm::ID> snapshotId;
   Pendrix::Ref<Zyl::Jurm::HarbexObject> object;
   HarbexObjManagerAdapter *adapter = nullptr;
   Pendrix::Ref<Zyl::Jurm::BaseConfigInfo::FileBackingInfo> backing;
};

class HarbexObjectDiskSpec : public DiskSpecImpl {
public:
   HarbexObjectDiskSpec(KltSdkClient::RpcConnection *connection, bool readOnly,
                        HarbexObjectDiskParts parts);
   /* The kept ticket goes first: its release may remove the key it pushed through this spec. */
   ~HarbexObjectDiskSpec() override;

   /* The backing's file path. */
   std::string GetFileName() override;
   /* The backing has a crypto key id. */
   bool IsEncrypted() override;
   bool IsReadOnly() override;
   /*
    * The disk's key off the host (the key host when hostName is empty) under the tag. Only
    * a host or crypto manager that cannot be found raises (see hostCryptoManager.h); a
    * refusal or a fault of the removal is logged.
    */
   void RemoveCryptoKeyFromHost(const std::string &hostName, const std::string &sslThumbprint,
                                const std::string &clientTag) override;
   /*
    * The disk's key to the host under the tag. The host's refusal: KltSdkClient::KltSdkException
    * "Cannot push crypto key to host"; faults pass on, logged.
    */
   void PushCryptoKeyToHost(const std::string &hostName, const std::string &sslThumbprint,
                            const std::string &clientTag) override;
   void CreateHotAddDiskSpec(std::unique_ptr<HotAddDiskSpec> &out,
                             const Pendrix::Ref<Zyl::Vm::Device::VirtualDevice> &templateDevice,
                             int32_t controllerKey, int32_t unitNumber,
                             int32_t operation) override;
   /*
    * "<datastore id>-fcd-<base name of the file>"; the builder is not used. A file name that
    * is no datastore path: KltSdkClient::KltSdkException "Malformed datastore path: <name>".
    */
   std::string GetDatastorePath(DatastorePathBuilder &builder) override;
   /*
    * The metadata of the whole chain, read once (over an NFC session to the serving host, or
    * over HTTP, harbexObjDDBAccessAction.h) and kept; on both roads a key takes the value of
    * the file nearest the disk spec's own. The cache always holds "uuid", empty when no file
    * has one. An NFC session is closed (its pushed key removed) on every road.
    */
   const DiskDB &GetDiskDB(bool useNfc) override;
   /* Writes the changes to the disk spec's own file only; the cache is left as it is. */
   void UpdateDiskDB(const DiskDB &changes, bool useNfc) override;
   void SetDiskSpecRecord(std::unique_ptr<DiskNfcTicket> ticket) override;
   /*
    * False without a reason on a datastore of the two file-system types that have no SAN
    * path; false for an encrypted disk; else the base check.
    */
   bool SupportSanTransport(std::string &reason) override;
   /*
    * True when the machine's host sees the datastore of every file of the chain and the
    * disk's capacity is at most 99 % of that host datastore's maximum file size.
    */
   bool SupportHotAddTransport(const Pendrix::Ref<Zyl::VirtualMachine> &vm,
                               std::string &reason) override;
   bool IsSeSparse() override;
   void QueryDiskInfo(DiskInfo &out, DiskInfoProvider &provider, uint32_t *value) override;
   void QueryChangedDiskAreas(Pendrix::Ref<Zyl::VirtualMachine::DiskChangeInfo> &out,
                              int64_t startOffset, const std::string &changeId) override;
   /* The change id of the snapshot's details (the disk's own without snapshot); else empty. */
   std::string GetChangeId() override;
   Pendrix::Ref<Zyl::Datastore> GetDatastore() override;
   /*
    * The first-class disk's ticket (read-only when the spec is), its host's thumbprint filed
    * in the process's thumbprint store. KltSdkClient::KltSdkException "failed to get
    * thumbprint and host name from the ticket", "out of memory to create memory db",
    * "invalid thumbprint", "failed to add thumbprint to memory db".
    */
   Pendrix::Ref<Zyl::NfcService::Ticket> GetNfcTicketForDisk() override;
   void GetVmParent(Pendrix::Ref<Zyl::Datacenter> &out) override;

protected:
   const HarbexObjectDiskParts &GetParts() const { return mParts; }

private:
   bool mReadOnly;
   HarbexObjectDiskParts mParts;
   DiskDB mDiskDB;
   int32_t mPathEncodingMode = 0;
   std::unique_ptr<DiskNfcTicket> mKeptTicket;
};

} // namespace YoxRuveDodCommon::Controller
