/*
 * Answers for one disk of a virtual machine: its metadata, transport checks, changed areas,
 * tickets and hot-add change. The methods work from what the constructor stores: mBacking is the
 * file this spec stands for, mDevice and mRecord describe the disk it belongs to, and mVmRef with
 * mSnapshotRef say where it was found. Of this class's own fields, only the metadata cache, the
 * path encoding mode and the kept ticket change later. UpdateDiskDB writes with the encoding mode
 * that an earlier HTTP read in GetDiskDB settled.
 */
#include "controllers/wyvDiskSpec.h"

#include "controllers/datastoreFileAccess.h"
#include "controllers/descriptorUpdate.h"
#include "controllers/fetchDiskDB.h"
#include "controllers/nfcDiskDB.h"
#include "controllers/nfcTicketRequest.h"
#include "controllers/notSupported.h"
#include "controllers/tvdkDescriptor.h"
#include "controllers/virtualDiskHotAddSpec.h"
#include "controllers/wyvDDBAccessAction.h"
#include "kltSdkClient/diskPaths.h"
#include "kltSdkClient/kltSdkException.h"
#include "kltSdkClient/snapshotInfo.h"
#include "kltSdkClient/snapshotInfoChain.h"
#include "kltSdkClient/stubs.h"
#include "kltSdkClient/util/clientUtil.h"

namespace YoxRuveDodCommon::Controller {

using Pendrix::Ref;
using Pendrix::Service::kLogVerbose;
using Pendrix::Service::kLogWarning;
using Zyl::Vm::Device::VirtualDevice;
using Zyl::Vm::Device::VirtualDisk;

namespace {

constexpr char kSanMethod[] = "YoxRuveDodCommon::Controller::WyvDiskSpec::SupportSanTransport";
constexpr char kHotAddMethod[] =
   "YoxRuveDodCommon::Controller::WyvDiskSpec::SupportHotAddTransport";

/* The backing as the first of the five kinds that carry a change id and a UUID. */
template <class Getter>
std::string FromIdentifiedBacking(const Ref<VirtualDevice::BackingInfo> &backing, Getter get)
{
   // The getter is a generic lambda, compiled once for each kind below, so each kind must offer
   // the same getter with an optional result. A kind added here shows up in both BackingChangeId
   // and BackingDiskUuid.
   if (auto b = Ferun::DynamicCast<VirtualDisk::SparseVer2BackingInfo>(backing)) {
      return get(*b).value_or("");
   }
   if (auto b = Ferun::DynamicCast<VirtualDisk::FlatVer2BackingInfo>(backing)) {
      return get(*b).value_or("");
   }
   if (auto b = Ferun::DynamicCast<VirtualDisk::RawDiskVer2BackingInfo>(backing)) {
      return get(*b).value_or("");
   }
   if (auto b = Ferun::DynamicCast<VirtualDisk::RawDiskMappingVer1BackingInfo>(backing)) {
      return get(*b).value_or("");
   }
   if (auto b = Ferun::DynamicCast<VirtualDisk::SeSparseBackingInfo>(backing)) {
      return get(*b).value_or("");
   }
   return {};
}

} // namespace

// The adapter type is the index into the table, and the bound follows the table's size, so a name
// added at the end widens the accepted range. 2 gives "scsi"; -1 and 5 give an empty string, not a
// null pointer, so callers can append the result to a std::string.
const char *AdapterTypeName(int32_t adapterType)
{
   static const char *const kNames[] = {"unknown", "ide", "scsi", "sata", "nvme"};
   if (adapterType < 0 || adapterType >= static_cast<int32_t>(std::size(kNames))) {
      return "";
   }
   return kNames[adapterType];
}

std::string BackingChangeId(const Ref<VirtualDevice::BackingInfo> &backing)
{
   return FromIdentifiedBacking(backing, [](const auto &b) { return b.GetChangeId(); });
}

std::string BackingDiskUuid(const Ref<VirtualDevice::BackingInfo> &backing)
{
   return FromIdentifiedBacking(backing, [](const auto &b) { return b.GetUuid(); });
}

// With the value split as 100q + r, the result is 99q + 99r / 100, which truncates like the direct
// formula. For 250: 2 * 99 = 198 and 50 * 99 / 100 = 49, together 247, the same as 24750 / 100.
int64_t UsableFileSize(int64_t maxFileSize)
{
   /* Quotient and remainder apart: maxFileSize * 99 would overflow above INT64_MAX / 99. */
   return maxFileSize / 100 * 99 + maxFileSize % 100 * 99 / 100;
}

// Backing and device must both be set; methods such as QueryChangedDiskAreas dereference mDevice
// directly. FindDisk in the spec controller yields only pairs where both are.
WyvDiskSpec::WyvDiskSpec(KltSdkClient::RpcConnection *connection, bool readOnly,
                         Ref<Ferun::MoRef> vm, Ref<Ferun::MoRef> snapshot, std::string diskPath,
                         Ref<VirtualDevice::FileBackingInfo> backing,
                         KltSdkClient::Snapshot::DiskRecord record, Ref<VirtualDisk> device)
   : DiskSpecImpl(connection),
     mReadOnly(readOnly),
     mVmRef(std::move(vm)),
     mSnapshotRef(std::move(snapshot)),
     mDiskPath(std::move(diskPath)),
     mBacking(std::move(backing)),
     mRecord(std::move(record)),
     mDevice(std::move(device))
{
}

WyvDiskSpec::~WyvDiskSpec()
{
   mKeptTicket.reset();
}

std::string WyvDiskSpec::GetFileName()
{
   return mDiskPath;
}

// The key is looked up on the device, not on mBacking, so a spec for a parent file gives the same
// answer as one for the disk's top file.
bool WyvDiskSpec::IsEncrypted()
{
   return static_cast<bool>(KltSdkClient::Util::GetDiskCryptoKeyId(mDevice));
}

bool WyvDiskSpec::IsReadOnly()
{
   return mReadOnly;
}

void WyvDiskSpec::CreateHotAddDiskSpec(std::unique_ptr<HotAddDiskSpec> &out,
                                       const Ref<VirtualDevice> &templateDevice,
                                       int32_t controllerKey, int32_t unitNumber, int32_t operation)
{
   /*
    * A data object's copy shares its object members, so the backing is copied on its own;
    * both copies go through CloneObject, which keeps the object's own type.
    */
   const Ref<VirtualDevice> &source = templateDevice ? templateDevice : Ref<VirtualDevice>(mDevice);
   // Without a template the backing is mBacking, not the one the device carries. When this spec
   // names a parent file, the device's own backing is the top of the chain, and using it would
   // attach the wrong file.
   Ref<VirtualDevice::BackingInfo> backing =
      templateDevice ? templateDevice->GetBacking() : Ref<VirtualDevice::BackingInfo>(mBacking);
   Ref<VirtualDevice> device = Ferun::DynamicCast<VirtualDevice>(source->CloneObject());
   device->SetBacking(
      backing ? Ferun::DynamicCast<VirtualDevice::BackingInfo>(backing->CloneObject()) : nullptr);
   out = std::make_unique<VirtualDiskHotAddSpec>(&GetConnection(), device, mDiskPath, controllerKey,
                                                 unitNumber, operation, mReadOnly);
}

std::string WyvDiskSpec::GetDatastorePath(DatastorePathBuilder &builder)
{
   std::string datastore;
   std::string relativePath;
   if (!KltSdkClient::Util::SplitDatastorePath(mDiskPath, datastore, relativePath)) {
      throw KltSdkClient::KltSdkException("Malformed datastore path: " + mDiskPath);
   }
   // Only the base name goes to the builder, along with the record's numbers; the datastore and
   // directory parts are split off and dropped.
   std::string directory;
   std::string baseName;
   KltSdkClient::Util::SplitFilePath(relativePath, directory, baseName);
   return builder.Build(baseName, mRecord.busNumber, mRecord.unitNumber, mRecord.fourthKey);
}

const DiskDB &WyvDiskSpec::GetDiskDB(bool useNfc)
{
   // An empty map means "not read yet", so the road taken by the first successful read decides the
   // content: a later call with the other useNfc value gets the same map. UpdateDiskDB leaves this
   // cache alone, so values it wrote do not appear here afterwards.
   if (!mDiskDB.empty()) {
      return mDiskDB;
   }
   /* Read into a map of its own: a read that fails half-way leaves the cache empty. */
   DiskDB metadata;
   if (useNfc) {
      std::unique_ptr<DiskNfcTicket> ticket;
      GetNfcTicket(ticket, true, true);
      NfcGetDiskDBWithTicket(GetConnection(), *ticket, mDiskPath, true, metadata);
   } else {
      // The action borrows mBacking, which this object keeps alive during the fetch.
      // mPathEncodingMode is passed on so that the mode that worked is remembered for the next
      // transfer.
      WyvDDBAccessAction action(&GetConnection(), mBacking.get(), GetDatacenter());
      Util::FetchDiskDB(Ref<KltSdkClient::RpcConnection>(&GetConnection()), action,
                        mPathEncodingMode, metadata);
   }
   mDiskDB = std::move(metadata);
   auto uuid = mDiskDB.find("uuid");
   GetLogger()->Log(kLogVerbose, "The disk %1 has uuid %2", mDiskPath,
                    uuid == mDiskDB.end() ? std::string() : uuid->second);
   return mDiskDB;
}

void WyvDiskSpec::UpdateDiskDB(const DiskDB &changes, bool useNfc)
{
   const Ref<Pendrix::Service::Logger> &logger = GetLogger();
   if (useNfc) {
      logger->Log(kLogVerbose, "The disk %1 DDB won't be updated with NFC", mDiskPath);
      ThrowNotSupportedOperation();
   }
   logger->Log(kLogVerbose, "Update %1 with local metadata", mDiskPath);
   // Only the file at mDiskPath is rewritten, not its parents. If no HTTP read came before, the
   // encoding mode is still its initial 0.
   Util::UpdateDescriptorDDB(&GetConnection(), mDiskPath, GetDatacenter(), mPathEncodingMode,
                             changes);
}

void WyvDiskSpec::SetDiskSpecRecord(std::unique_ptr<DiskNfcTicket> ticket)
{
   KeepTicket(std::move(ticket), mKeptTicket);
}

bool WyvDiskSpec::SupportSanTransport(std::string &reason)
{
   const Ref<Pendrix::Service::Logger> &logger = GetLogger();
   // The object store and encryption rules come before the base class rule, so the base is asked
   // only about disks that pass both. The reason is written here only on refusal.
   if (mRecord.objectStore) {
      reason = std::string(kSanMethod) +
               ": A disk is on a datastore that is incompatible with SAN mode: " + mDiskPath;
      logger->Log(kLogWarning, "%1", reason);
      return false;
   }
   if (IsEncrypted()) {
      reason = std::string(kSanMethod) + ": disk '" + mDiskPath + "' is encrypted.";
      logger->Log(kLogWarning, "%1", reason);
      return false;
   }
   logger->Log(kLogVerbose, "%1: disk '%2' is not encrypted.", kSanMethod, mDiskPath);
   return DiskSpecImpl::SupportSanTransport(reason);
}

// Decides whether vm, the machine that would mount the disk, can attach it. The datastore of vm's
// own configuration file sets the size limit, while the datastores of vm's host decide whether the
// disk's files can be reached. The first rule that fails ends the check with its reason; reason is
// left alone on success.
bool WyvDiskSpec::SupportHotAddTransport(const Ref<Zyl::VirtualMachine> &vm, std::string &reason)
{
   const Ref<Pendrix::Service::Logger> &logger = GetLogger();
   Ref<KltSdkClient::RpcConnection> connection(&GetConnection());
   auto refuse = [&](std::string text) {
      reason = std::move(text);
      logger->Log(kLogWarning, "%1", reason);
      return false;
   };

   Ref<KltSdkClient::Snapshot::BackupInfo> info;
   if (vm) {
      KltSdkClient::Snapshot::CreateBackupInfo(connection, vm, nullptr, true, info);
   }
   std::string configPath = info ? info->configPath : std::string();
   std::string datastoreName;
   std::string relativePath;
   // No machine, no backup information and a path that cannot be split all end in this one
   // refusal; in the first two cases the path in the message is empty.
   if (!info || !KltSdkClient::Util::SplitDatastorePath(configPath, datastoreName, relativePath)) {
      return refuse(std::string(kHotAddMethod) + ": Cannot validate malformed path " + configPath);
   }

   std::vector<Ref<Ferun::MoRef>> hostDatastores;
   KltSdkClient::Util::GetDatastoresOfVmHost(vm, connection, hostDatastores);
   bool found = false;
   int64_t usableSize = 0;
   for (const Ref<Ferun::MoRef> &ref : hostDatastores) {
      Ref<Zyl::Datastore::Info> dsInfo =
         KltSdkClient::Util::MakeStub<Zyl::Datastore>(GetConnection(), ref)->GetInfo();
      // The configuration path carries only a datastore name, so the match is by name. The chain
      // check below has references and compares those instead.
      if (dsInfo && dsInfo->GetName() == datastoreName) {
         /* A datastore that reports no maximum lets no disk through. */
         usableSize = UsableFileSize(dsInfo->GetMaxFileSize().value_or(0));
         found = true;
         break;
      }
   }
   if (!found) {
      return refuse("Cannot find datastore object for: " + configPath);
   }

   if (mRecord.adapterType != KltSdkClient::Snapshot::kAdapterScsi &&
       mRecord.adapterType != KltSdkClient::Snapshot::kAdapterSata &&
       mRecord.adapterType != KltSdkClient::Snapshot::kAdapterNvme) {
      return refuse(std::string(kHotAddMethod) +
                    ": Cannot use hotadd transport to mount Virtual Machines with disks that "
                    "are not SCSI, SATA or NVME (adapter type: " +
                    AdapterTypeName(mRecord.adapterType) + ")");
   }

   // Reading a child also needs its parents, so one file on a datastore the host cannot see
   // refuses the whole disk. The walk starts at mBacking; files above it in the chain are not
   // checked.
   for (Ref<VirtualDevice::FileBackingInfo> element = mBacking; element;
        element = KltSdkClient::Snapshot::GetParentBacking(element)) {
      const Ref<Ferun::MoRef> &datastore = element->GetDatastore();
      if (!datastore) {
         return refuse(std::string(kHotAddMethod) + ": Missing datastore MoRef for disk " +
                       mDiskPath);
      }
      bool seen = false;
      for (const Ref<Ferun::MoRef> &ref : hostDatastores) {
         seen = seen || Ferun::MoRef::AreEqual(ref, datastore);
      }
      if (!seen) {
         return refuse(std::string(kHotAddMethod) +
                       ": Cannot access datastore for one of the disks of TVDK (" + mDiskPath +
                       ")");
      }
   }

   /* In 128 bits: the server's capacity times 1024 may not fit in 64. */
   __int128 capacity = static_cast<__int128>(mDevice->GetCapacityInKB().value_or(0)) * 1024;
   // A size equal to the limit passes. For a 2 KB disk (2048 bytes), a maximum file size of 2100
   // gives a limit of 2079 and passes, while 2060 gives 2039 and is refused. A device that reports
   // no capacity counts as 0.
   if (capacity > usableSize) {
      return refuse(std::string(kHotAddMethod) + ": Disk " + mDiskPath +
                    " is bigger than the maximum file size supported on datastore " +
                    datastoreName);
   }
   return true;
}

bool WyvDiskSpec::IsSeSparse()
{
   return static_cast<bool>(Ferun::DynamicCast<VirtualDisk::SeSparseBackingInfo>(mBacking));
}

void WyvDiskSpec::QueryDiskInfo(DiskInfo &out, DiskInfoProvider &provider, uint32_t *value)
{
   out = provider.QueryVmDisk(mSnapshotRef, mDiskPath, mReadOnly);
   // The value is optional and skipped for a null pointer. A count of 3 gives 2000.
   if (value) {
      *value = out.count * 1000u - 1000u;
   }
}

void WyvDiskSpec::QueryChangedDiskAreas(Ref<Zyl::VirtualMachine::DiskChangeInfo> &out,
                                        int64_t startOffset, const std::string &changeId)
{
   Ref<Zyl::VirtualMachine> vm =
      KltSdkClient::Util::MakeStub<Zyl::VirtualMachine>(GetConnection(), mVmRef);
   // The disk is named by its device key, not by a file path, so a spec for a parent file asks
   // about the same disk as one for the top file.
   out = vm->QueryChangedDiskAreas(mSnapshotRef, mDevice->GetKey(), startOffset, changeId);
}

std::string WyvDiskSpec::GetChangeId()
{
   return BackingChangeId(mBacking);
}

Ref<Zyl::Datastore> WyvDiskSpec::GetDatastore()
{
   if (!mBacking || !mBacking->GetDatastore()) {
      throw KltSdkClient::KltSdkException("Missing datastore MoRef for disk " + mDiskPath);
   }
   return KltSdkClient::Util::MakeStub<Zyl::Datastore>(GetConnection(), mBacking->GetDatastore());
}

Ref<Zyl::NfcService::Ticket> WyvDiskSpec::GetNfcTicketForDisk()
{
   Ref<Zyl::NfcService::Ticket> ticket;
   RequestNfcTicket(GetConnection(), mVmRef, mDevice->GetKey(), mReadOnly, ticket);
   return ticket;
}

void WyvDiskSpec::GetVmParent(Ref<Zyl::Datacenter> &out)
{
   Ref<Zyl::VirtualMachine> vm =
      KltSdkClient::Util::MakeStub<Zyl::VirtualMachine>(GetConnection(), mVmRef);
   Ref<Ferun::MoRef> parent = vm->GetParent();
   if (!parent) {
      // The parent application is asked only when the machine has no direct parent; either one
      // serves as the starting point for the climb to the datacenter.
      parent = vm->GetParentVApp();
   }
   if (!parent) {
      throw KltSdkClient::KltSdkException("Fail to get vm parent");
   }
   FindDatacenterFrom(parent, out);
}

} // namespace YoxRuveDodCommon::Controller
