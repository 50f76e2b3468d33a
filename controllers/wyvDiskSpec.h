/*
 * The disk spec of one virtual disk of a virtual machine, as it is now or as it was at a
 * snapshot (spec type 0). The spec controller makes it from the machine's disk map: the
 * backing is the element of the disk's chain whose file is the named path (the top file or
 * one of its parents), the device and the disk record are the disk's.
 *
 * Change id and disk UUID come from the backing kinds that carry them (sparse version 2,
 * flat version 2, raw disk version 2, raw mapping version 1, space-efficient sparse); other
 * kinds have neither.
 *
 * Server calls: QueryChangedDiskAreas is the machine's changed-areas query; the NFC ticket is
 * the machine's (read-only for the whole machine, no disk key); GetVmParent reads the
 * machine's parent (or parent application) and each entity's parent up to the datacenter;
 * GetDiskDB and UpdateDiskDB the metadata roads' (nfcDiskDB.h, datastoreFileAccess.h) and the
 * datacenter search; SupportHotAddTransport reads the mounting machine's backup information, its host's
 * datastores and each one's info; SupportSanTransport none for a read-only disk beyond the
 * base rule.
 */
#pragma once

#include <memory>
#include <string>

#include "controllers/diskNfcTicket.h"
#include "controllers/diskSpecImpl.h"
#include "kltSdkClient/snapshotDiskMap.h"

namespace YoxRuveDodCommon::Controller {

/* "unknown", "ide", "scsi", "sata", "nvme" for 0 to 4; empty for any other value. */
const char *AdapterTypeName(int32_t adapterType);

/* The change id of a backing kind that carries one; empty otherwise or when unset. */
std::string BackingChangeId(const Pendrix::Ref<Zyl::Vm::Device::VirtualDevice::BackingInfo> &b);
/* The disk UUID of a backing kind that carries one; empty otherwise or when unset. */
std::string BackingDiskUuid(const Pendrix::Ref<Zyl::Vm::Device::VirtualDevice::BackingInfo> &b);

/* Usable size of a datastore: maxFileSize * 99 / 100, truncated, for any 64-bit value. */
int64_t UsableFileSize(int64_t maxFileSize);

class WyvDiskSpec : public DiskSpecImpl {
public:
   WyvDiskSpec(KltSdkClient::RpcConnection *connection, bool readOnly,
               Pendrix::Ref<Ferun::MoRef> vm, Pendrix::Ref<Ferun::MoRef> snapshot,
               std::string diskPath,
               Pendrix::Ref<Zyl::Vm::Device::VirtualDevice::FileBackingInfo> backing,
               KltSdkClient::Snapshot::DiskRecord record,
               Pendrix::Ref<Zyl::Vm::Device::VirtualDisk> device);
   /* The kept ticket goes first, while the disk spec it may call back is whole. */
   ~WyvDiskSpec() override;

   std::string GetFileName() override;
   bool IsEncrypted() override;
   bool IsReadOnly() override;
   /*
    * The device is a copy of the template, or of this disk's device with this disk spec's
    * backing; either way with a backing of its own, so the change never edits the backing
    * this disk spec (and its controller) keep, nor the caller's template.
    */
   void CreateHotAddDiskSpec(std::unique_ptr<HotAddDiskSpec> &out,
                             const Pendrix::Ref<Zyl::Vm::Device::VirtualDevice> &templateDevice,
                             int32_t controllerKey, int32_t unitNumber,
                             int32_t operation) override;
   /* KltSdkClient::KltSdkException "Malformed datastore path: <path>". */
   std::string GetDatastorePath(DatastorePathBuilder &builder) override;
   /*
    * Read once and kept: over NFC the disk's own file (ticket with SSL and key push), else the
    * whole chain over HTTP with the encoding fallback, whose working mode is kept.
    */
   const DiskDB &GetDiskDB(bool useNfc) override;
   /*
    * Rewrites the disk's own descriptor over HTTP with the kept encoding mode; the cache is
    * not touched. Over NFC: a level-6 line and "Not supported operation.", nothing written.
    */
   void UpdateDiskDB(const DiskDB &changes, bool useNfc) override;
   void SetDiskSpecRecord(std::unique_ptr<DiskNfcTicket> ticket) override;
   /* Refused for a disk on an object store and for an encrypted disk, reads included. */
   bool SupportSanTransport(std::string &reason) override;
   bool SupportHotAddTransport(const Pendrix::Ref<Zyl::VirtualMachine> &vm,
                               std::string &reason) override;
   bool IsSeSparse() override;
   void QueryDiskInfo(DiskInfo &out, DiskInfoProvider &provider, uint32_t *value) override;
   void QueryChangedDiskAreas(Pendrix::Ref<Zyl::VirtualMachine::DiskChangeInfo> &out,
                              int64_t startOffset, const std::string &changeId) override;
   std::string GetChangeId() override;
   /* KltSdkClient::KltSdkException "Missing datastore MoRef for disk <path>". */
   Pendrix::Ref<Zyl::Datastore> GetDatastore() override;
   Pendrix::Ref<Zyl::NfcService::Ticket> GetNfcTicketForDisk() override;
   /* KltSdkClient::KltSdkException "Fail to get vm parent" for a machine with neither. */
   void GetVmParent(Pendrix::Ref<Zyl::Datacenter> &out) override;

   const Pendrix::Ref<Zyl::Vm::Device::VirtualDevice::FileBackingInfo> &GetBacking() const
   {
      return mBacking;
   }
   const Pendrix::Ref<Ferun::MoRef> &GetSnapshot() const { return mSnapshotRef; }
   const KltSdkClient::Snapshot::DiskRecord &GetDiskRecord() const { return mRecord; }
   const Pendrix::Ref<Zyl::Vm::Device::VirtualDisk> &GetDevice() const { return mDevice; }

private:
   bool mReadOnly;
   Pendrix::Ref<Ferun::MoRef> mVmRef;
   Pendrix::Ref<Ferun::MoRef> mSnapshotRef;
   std::string mDiskPath;
   Pendrix::Ref<Zyl::Vm::Device::VirtualDevice::FileBackingInfo> mBacking;
   KltSdkClient::Snapshot::DiskRecord mRecord;
   Pendrix::Ref<Zyl::Vm::Device::VirtualDisk> mDevice;
   DiskDB mDiskDB;
   int32_t mPathEncodingMode = 0;
   std::unique_ptr<DiskNfcTicket> mKeptTicket;
};

} // namespace YoxRuveDodCommon::Controller
