/*
 * The disk spec of a file on a datastore (spec type 128). Such a disk has no virtual machine
 * and no device: GetFileName, the NFC ticket (a ticket for the datastore, not for the file),
 * GetDatastore, GetDatacenter and the key host record work; IsEncrypted, SupportSanTransport
 * and SupportHotAddTransport answer false; every other slot raises "Not supported
 * operation." before any server call.
 *
 * Server calls: GetNfcTicketForDisk is RequestNfcTicket for the datastore; GetVmParent reads
 * the parent of the datastore and of each folder above it up to the datacenter.
 */
#pragma once

#include <memory>
#include <string>

#include "controllers/diskNfcTicket.h"
#include "controllers/diskSpecImpl.h"

namespace YoxRuveDodCommon::Controller {

class DatastoreDiskSpec : public DiskSpecImpl {
public:
   DatastoreDiskSpec(KltSdkClient::RpcConnection *connection, bool readOnly,
                     Pendrix::Ref<Ferun::MoRef> datastore, std::string fileName);
   /* The kept ticket goes first, while the disk spec it may call back is whole. */
   ~DatastoreDiskSpec() override;

   std::string GetFileName() override;
   bool IsEncrypted() override;
   bool IsReadOnly() override;
   void CreateHotAddDiskSpec(std::unique_ptr<HotAddDiskSpec> &out,
                             const Pendrix::Ref<Zyl::Vm::Device::VirtualDevice> &templateDevice,
                             int32_t controllerKey, int32_t unitNumber,
                             int32_t operation) override;
   std::string GetDatastorePath(DatastorePathBuilder &builder) override;
   const DiskDB &GetDiskDB(bool useNfc) override;
   void UpdateDiskDB(const DiskDB &changes, bool useNfc) override;
   void SetDiskSpecRecord(std::unique_ptr<DiskNfcTicket> ticket) override;
   bool SupportSanTransport(std::string &reason) override;
   bool SupportHotAddTransport(const Pendrix::Ref<Zyl::VirtualMachine> &vm,
                               std::string &reason) override;
   bool IsSeSparse() override;
   void QueryDiskInfo(DiskInfo &out, DiskInfoProvider &provider, uint32_t *value) override;
   void QueryChangedDiskAreas(Pendrix::Ref<Zyl::VirtualMachine::DiskChangeInfo> &out,
                              int64_t startOffset, const std::string &changeId) override;
   std::string GetChangeId() override;
   Pendrix::Ref<Zyl::Datastore> GetDatastore() override;
   Pendrix::Ref<Zyl::NfcService::Ticket> GetNfcTicketForDisk() override;
   void GetVmParent(Pendrix::Ref<Zyl::Datacenter> &out) override;

private:
   bool mReadOnly;
   Pendrix::Ref<Ferun::MoRef> mDatastoreRef;
   std::string mFileName;
   std::unique_ptr<DiskNfcTicket> mKeptTicket;
};

} // namespace YoxRuveDodCommon::Controller
