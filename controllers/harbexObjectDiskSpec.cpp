/*
 * Answers for one first-class disk what a transfer has to know: its path and metadata, whether SAN
 * or hot-add can reach it, and the ticket that opens it over NFC. The parts given to the
 * constructor identify the disk, and server calls go through the inherited connection or the
 * parts' adapter. Metadata comes over an NFC session or over HTTP and is then kept in mDiskDB. A
 * ticket is handed out only after its host's thumbprint is in the in-memory store, and a kept
 * ticket is released first on destruction.
 */
#include "controllers/harbexObjectDiskSpec.h"

#include "base/utilMem.h"
#include "controllers/descriptorUpdate.h"
#include "controllers/fetchDiskDB.h"
#include "controllers/harbexObjDDBAccessAction.h"
#include "controllers/harbexObjHotAddSpec.h"
#include "controllers/nfcDiskDB.h"
#include "controllers/nfcHostConnection.h"
#include "controllers/nfcTicketRequest.h"
#include "ferun/dataObject.h"
#include "ferun/stub.h"
#include "file/file.h"
#include "kltSdkClient/diskPaths.h"
#include "kltSdkClient/kltSdkException.h"
#include "kltSdkClient/stubs.h"
#include "kltSdkClient/util/clientUtil.h"
#include "ssl/sslIdDb.h"

namespace YoxRuveDodCommon::Controller {

using Pendrix::Ref;
using Pendrix::Service::kLogInfo;
using Pendrix::Service::kLogNotice;
using Pendrix::Service::kLogVerbose;
using Pendrix::Service::kLogWarning;

namespace {

constexpr char kClass[] = "YoxRuveDodCommon::Controller::HarbexObjectDiskSpec::";
// Used both to look up the stored thumbprint and to parse the ticket's, so the two compared are of
// the same kind.
constexpr uint32_t kThumbprintDigestType = 1;
constexpr int64_t kBytesPerMegabyte = 1048576;
/* Deeper than any disk chain: a parent chain this long is a server's loop. */
constexpr int kMaxChainDepth = 1024;

std::string MethodName(const char *operation)
{
   return std::string(kClass) + operation;
}

/* Frees a thumbprint value on every way out. */
struct SSLIdHolder {
   // Stays null when a lookup or a parse gives nothing, and then nothing is freed.
   SSLId *id = nullptr;
   ~SSLIdHolder()
   {
      if (id != nullptr) {
         SSLId_Free(id);
      }
   }
};

/* Releases the thumbprint store on every way out. */
struct SSLIdDbHolder {
   const SSLIdDb *db = nullptr;
   ~SSLIdDbHolder()
   {
      if (db != nullptr) {
         SSLIdDb_Release(db);
      }
   }
};

/* 99 % of the size, truncated toward zero, without the overflow of size * 99. */
int64_t NinetyNinePercent(int64_t size)
{
   // Whole hundreds and the remainder are scaled apart. For 250: 2 * 99 = 198, and 50 * 99 / 100 =
   // 49, together 247, the same as 247.5 cut off. Even INT64_MAX stays in range.
   return size / 100 * 99 + size % 100 * 99 / 100;
}

/* The capacity in bytes is larger than the limit, computed without overflow. */
bool CapacityExceeds(int64_t capacityInMB, int64_t limit)
{
   // In 64 bits the product would overflow from 8796093022208 MB (2 to the 43rd) on. A capacity
   // equal to the limit does not exceed it.
   return static_cast<__int128>(capacityInMB) * kBytesPerMegabyte > limit;
}

std::string BaseName(const std::string &path)
{
   // The split allocates the base name, so it is copied into the string and then released. The
   // volume and directory are not wanted, hence the two null arguments.
   char *base = nullptr;
   File_SplitVolumeDirName(path.c_str(), nullptr, nullptr, &base);
   std::string text = base != nullptr ? base : "";
   Mem_Free(base);
   return text;
}

} // namespace

HarbexObjectDiskSpec::HarbexObjectDiskSpec(KltSdkClient::RpcConnection *connection,
                                           bool readOnly, HarbexObjectDiskParts parts)
   : DiskSpecImpl(connection), mReadOnly(readOnly), mParts(std::move(parts))
{
}

HarbexObjectDiskSpec::~HarbexObjectDiskSpec()
{
   // Done in the body so that the ticket goes while the connection and the disk's parts still
   // exist.
   mKeptTicket.reset();
}

std::string HarbexObjectDiskSpec::GetFileName()
{
   // The backing is used without a test here and in IsEncrypted, so a spec must be built with a
   // file backing.
   return mParts.backing->GetFilePath();
}

bool HarbexObjectDiskSpec::IsEncrypted()
{
   return static_cast<bool>(mParts.backing->GetKeyId());
}

bool HarbexObjectDiskSpec::IsReadOnly()
{
   return mReadOnly;
}

void HarbexObjectDiskSpec::CreateHotAddDiskSpec(
   std::unique_ptr<HotAddDiskSpec> &out,
   const Ref<Zyl::Vm::Device::VirtualDevice> &templateDevice, int32_t controllerKey,
   int32_t unitNumber, int32_t operation)
{
   /* Copied as its own type: Clone of the base type would keep only the base's members. */
   Ref<Zyl::Vm::Device::VirtualDevice> copy =
      templateDevice ? Ferun::DynamicCast<Zyl::Vm::Device::VirtualDevice>(
                          templateDevice->CloneObject())
                     : nullptr;
   // The new spec gets the copy, so the caller's template device is not shared with it. Without a
   // template it gets null.
   out = std::make_unique<HarbexObjHotAddSpec>(&GetConnection(), mParts.object, mParts.backing,
                                               mReadOnly, copy, controllerKey, unitNumber,
                                               operation);
}

std::string HarbexObjectDiskSpec::GetDatastorePath(DatastorePathBuilder &)
{
   std::string fileName = GetFileName();
   std::string datastore, relativePath;
   if (!KltSdkClient::Util::SplitDatastorePath(fileName, datastore, relativePath)) {
      throw KltSdkClient::KltSdkException("Malformed datastore path: " + fileName);
   }
   // For a datastore with the id datastore-12 the result begins with datastore-12-fcd- and ends
   // with the file's base name. The datastore's display name and the directory do not enter, and
   // the path builder is not used.
   return mParts.datastore->GetId() + "-fcd-" + BaseName(relativePath);
}

// The returned reference points into the spec and lives no longer than it does.
const DiskDB &HarbexObjectDiskSpec::GetDiskDB(bool useNfc)
{
   // An empty map means not read yet. Once it is filled, useNfc has no effect: a later call gets
   // the cached map whichever way it was read.
   if (!mDiskDB.empty()) {
      return mDiskDB;
   }
   const Ref<Pendrix::Service::Logger> &logger = GetLogger();
   std::string method = MethodName("GetDiskDB");
   /* Read into a map of its own: a read that fails half-way leaves the cache empty. */
   DiskDB metadata;
   if (useNfc) {
      DiskNfcSession session(GetConnection(), *this);
      logger->Log(kLogInfo, "Established NFC session for metadata access.");
      try {
         /*
          * Each file into a map of its own, merged nearest first: the disk spec's own file
          * wins over its parents, as on the HTTP road.
          */
         Ref<Zyl::Jurm::BaseConfigInfo::FileBackingInfo> element = mParts.backing;
         for (int depth = 0; element && depth < kMaxChainDepth; depth++) {
            DiskDB file;
            NfcGetDiskDB(element->GetFilePath(), session.GetSession(), true, file);
            // Insert leaves keys that are already there alone. If the disk's file has uuid A and
            // its parent has uuid B and a geometry entry, the result has uuid A and the parent's
            // geometry.
            metadata.insert(file.begin(), file.end());
            element = element->GetParent();
         }
      } catch (...) {
         logger->Log(kLogNotice, "%1: cannot read DDB of disk %2 with NFC session.", method,
                     GetFileName());
         throw;
      }
   } else {
      logger->Log(kLogVerbose, "%1: Get DDB of disk %2 without NFC session.", method,
                  GetFileName());
      HarbexObjDDBAccessAction action(&GetConnection(), mParts.backing, GetDatacenter());
      Util::FetchDiskDB(Ref<KltSdkClient::RpcConnection>(&GetConnection()), action,
                        mPathEncodingMode, metadata);
   }
   mDiskDB = std::move(metadata);
   // The subscript adds an empty uuid entry when the metadata has none. The cache is therefore
   // never empty after a successful read, and the early return above works for such a disk too.
   const std::string &uuid = mDiskDB["uuid"];
   logger->Log(kLogVerbose, "The disk %1 has uuid %2", GetFileName(), uuid);
   return mDiskDB;
}

// Both ways write to the disk's own file only; its parents are not changed.
void HarbexObjectDiskSpec::UpdateDiskDB(const DiskDB &changes, bool useNfc)
{
   const Ref<Pendrix::Service::Logger> &logger = GetLogger();
   if (useNfc) {
      DiskNfcSession session(GetConnection(), *this);
      logger->Log(kLogInfo, "Established NFC session for metadata update.");
      try {
         NfcSetDiskDB(mParts.backing->GetFilePath(), session.GetSession(), changes);
      } catch (...) {
         logger->Log(kLogNotice, "%1: cannot write DDB of disk %2 with NFC session.",
                     MethodName("UpdateDiskDB"), GetFileName());
         throw;
      }
      return;
   }
   logger->Log(kLogVerbose, "Update %1 with local metadata without NFC session", GetFileName());
   Util::UpdateDescriptorDDB(&GetConnection(), GetFileName(), GetDatacenter(), mPathEncodingMode,
                             changes);
}

void HarbexObjectDiskSpec::SetDiskSpecRecord(std::unique_ptr<DiskNfcTicket> ticket)
{
   // The spec takes the ticket over from the caller; mKeptTicket is what the destructor releases.
   KeepTicket(std::move(ticket), mKeptTicket);
}

bool HarbexObjectDiskSpec::SupportSanTransport(std::string &reason)
{
   Ref<Zyl::Datastore::Summary> summary =
      KltSdkClient::Util::MakeStub<Zyl::Datastore>(GetConnection(), mParts.datastore->GetId())
         ->GetSummary();
   // Datastores of these two types are ruled out before encryption is looked at. A missing summary
   // rules nothing out and leaves the decision to the later tests.
   if (summary && (summary->GetType() == Zyl::Host::FileSystemVolume::FILESYSTEMTYPE_NEBB ||
                   summary->GetType() == Zyl::Host::FileSystemVolume::FILESYSTEMTYPE_DREEN)) {
      return false;
   }
   std::string method = MethodName("SupportSanTransport");
   if (IsEncrypted()) {
      reason = method + ": " + GetFileName() + " is encrypted.";
      GetLogger()->Log(kLogWarning, "%1", reason);
      return false;
   }
   GetLogger()->Log(kLogVerbose, "%1: %2 is not encrypted.", method, GetFileName());
   // Passing the tests here is not enough: the base class has the last word.
   return DiskSpecImpl::SupportSanTransport(reason);
}

// Three things must hold, tested in this order: the machine's host sees a datastore with this
// disk's datastore name, each file of the chain examined lies on a datastore of that host, and the
// capacity fits the limit. The first failure ends the check.
bool HarbexObjectDiskSpec::SupportHotAddTransport(const Ref<Zyl::VirtualMachine> &vm,
                                                  std::string &reason)
{
   std::string method = MethodName("SupportHotAddTransport");
   // Sets the reason, logs it and gives false, so a refusal is a single return statement and the
   // caller's text matches the log.
   auto refuse = [&](std::string text) {
      reason = std::move(text);
      GetLogger()->Log(kLogWarning, "%1", reason);
      return false;
   };

   Ref<Zyl::Datastore::Info> info =
      KltSdkClient::Util::MakeStub<Zyl::Datastore>(GetConnection(), mParts.datastore->GetId())
         ->GetInfo();
   std::string name = info ? info->GetName() : std::string();

   std::vector<Ref<Ferun::MoRef>> hostDatastores;
   KltSdkClient::Util::GetDatastoresOfVmHost(vm, Ref<KltSdkClient::RpcConnection>(&GetConnection()),
                                             hostDatastores);
   bool found = false;
   int64_t limit = 0;
   // Matched by name, at the cost of a server read per datastore until the first match. The size
   // limit is the one stated by the matching datastore of the host.
   for (const Ref<Ferun::MoRef> &datastore : hostDatastores) {
      Ref<Zyl::Datastore::Info> hostInfo =
         KltSdkClient::Util::MakeStub<Zyl::Datastore>(GetConnection(), datastore)->GetInfo();
      if (hostInfo && hostInfo->GetName() == name) {
         found = true;
         /* A datastore that states no maximum sets no limit. */
         limit = NinetyNinePercent(hostInfo->GetMaxFileSize().value_or(INT64_MAX));
         break;
      }
   }
   if (!found) {
      return refuse("Cannot find datastore '" + name + "' for vm");
   }

   std::string fileName = GetFileName();
   Ref<Zyl::Jurm::BaseConfigInfo::FileBackingInfo> backing = mParts.backing;
   // Reading the disk may need its parents too, so one file on a datastore the host lacks is
   // enough to refuse, even when the disk's own file is reachable. Here references are compared,
   // not names.
   for (int depth = 0; backing && depth < kMaxChainDepth; depth++) {
      const Ref<Ferun::MoRef> &datastore = backing->GetDatastore();
      if (!datastore) {
         return refuse(method + ": Missing datastore MoRef for disk " + fileName);
      }
      bool seen = false;
      for (const Ref<Ferun::MoRef> &hostDatastore : hostDatastores) {
         seen = seen || Ferun::MoRef::AreEqual(datastore, hostDatastore);
      }
      if (!seen) {
         return refuse(method + ": Cannot access datastore for one of the disks of TVDK (" +
                       fileName + ")");
      }
      backing = backing->GetParent();
   }

   Ref<Zyl::Jurm::HarbexObject::ConfigInfo> config = mParts.object->GetConfig();
   // A missing configuration counts as 0 MB and so passes any limit that is not negative.
   int64_t capacityInMB = config ? config->GetCapacityInMB() : 0;
   // With a maximum file size of 1000 MB (1048576000 bytes) the limit is 1038090240 bytes: a disk
   // of 990 MB is exactly that and passes, one of 991 MB is refused.
   if (CapacityExceeds(capacityInMB, limit)) {
      return refuse(method + ": Disk " + fileName +
                    " is bigger than the maximum file size supported on datastore " + name);
   }
   return true;
}

bool HarbexObjectDiskSpec::IsSeSparse()
{
   return true;
}

void HarbexObjectDiskSpec::QueryDiskInfo(DiskInfo &out, DiskInfoProvider &provider,
                                         uint32_t *value)
{
   // Cleared first, so nothing from an earlier query remains if the provider throws or fills in
   // only some members.
   out = DiskInfo();
   provider.QueryHarbexObjectDisk(mParts.datastore, GetFileName(), mReadOnly, out);
   if (value != nullptr) {
      *value = out.count * 1000 - 1000;
   }
}

void HarbexObjectDiskSpec::QueryChangedDiskAreas(Ref<Zyl::VirtualMachine::DiskChangeInfo> &out,
                                                 int64_t startOffset,
                                                 const std::string &changeId)
{
   // Cleared before the call, so an exception leaves null and not the areas of an earlier query.
   out = nullptr;
   out = mParts.adapter->QueryChangedDiskAreas(mParts.objectId, mParts.datastore,
                                               mParts.snapshotId, startOffset, changeId);
}

std::string HarbexObjectDiskSpec::GetChangeId()
{
   Ref<Zyl::Jurm::HarbexObjectSnapshotDetails> details =
      mParts.adapter->RetrieveSnapshotDetails(mParts.objectId, mParts.datastore,
                                              mParts.snapshotId);
   // Missing details and details without a change id both give an empty string; the caller cannot
   // tell them apart.
   return details ? details->GetChangeId().value_or("") : std::string();
}

Ref<Zyl::Datastore> HarbexObjectDiskSpec::GetDatastore()
{
   return KltSdkClient::Util::MakeStub<Zyl::Datastore>(GetConnection(), mParts.datastore);
}

Ref<Zyl::NfcService::Ticket> HarbexObjectDiskSpec::GetNfcTicketForDisk()
{
   std::string method = MethodName("GetNfcTicketForDisk");
   Ref<Zyl::NfcService> service = GetNfcService(GetConnection());
   // The spec's mode picks the call, so a read-only spec does not ask for a ticket with write
   // access.
   Ref<Zyl::NfcService::Ticket> ticket =
      mReadOnly ? service->HarbexObjectOpenReadonly(mParts.objectId, mParts.datastore)
                : service->HarbexObjectOpen(mParts.objectId, mParts.datastore);

   std::string hostName = ticket ? ticket->GetHost().value_or("") : std::string();
   // A ticket may leave the host out; the host of the connection then stands in for it. This also
   // runs for a null ticket, which the next test rejects.
   if (hostName.empty()) {
      hostName = GetConnection().GetHostName();
   }
   // Everything below relies on this test: the ticket and its thumbprint are dereferenced freely
   // from here on.
   if (hostName.empty() || !ticket || !ticket->GetSslThumbprint()) {
      throw KltSdkClient::KltSdkException("failed to get thumbprint and host name from the ticket");
   }
   const std::string &thumbprint = *ticket->GetSslThumbprint();

   SSLIdDbHolder store;
   store.db = SSLIdDb_GetMemoryDb();
   if (store.db == nullptr) {
      throw KltSdkClient::KltSdkException("out of memory to create memory db");
   }
   // Declared after the store's holder, so both values are freed before the store is released,
   // also when one of the throws below is taken.
   SSLIdHolder stored, given;
   stored.id = SSLIdDb_Lookup(store.db, hostName.c_str(), kThumbprintDigestType);
   given.id = SSLId_FromString(kThumbprintDigestType, thumbprint.c_str());
   // An equal stored thumbprint needs no write. Otherwise the ticket's value must have parsed, and
   // it is added under the host's name, whether the host was absent from the store or had a
   // different thumbprint. The parse is tested before the add, which thus never gets a null value.
   if (stored.id != nullptr && given.id != nullptr && SSLId_Equal(stored.id, given.id)) {
      GetLogger()->Log(kLogVerbose, "%1: host '%2' thumbprint has already been in the memory DB.",
                       method, hostName);
   } else if (given.id == nullptr) {
      throw KltSdkClient::KltSdkException("invalid thumbprint");
   } else if (!SSLIdDb_Add(store.db, hostName.c_str(), given.id)) {
      throw KltSdkClient::KltSdkException("failed to add thumbprint to memory db");
   } else {
      GetLogger()->Log(kLogVerbose, "%1: added thumbprint '%2' of host '%3' in the memory DB.",
                       method, thumbprint, hostName);
   }
   GetLogger()->Log(kLogVerbose, "%1: get NFC ticket for disk '%2' on host '%3'", method,
                    GetFileName(), hostName);
   return ticket;
}

void HarbexObjectDiskSpec::GetVmParent(Ref<Zyl::Datacenter> &out)
{
   // The search starts at the datastore's parent and not at a virtual machine, since a first-class
   // disk need not be attached to one.
   FindDatacenterFrom(GetDatastore()->GetParent(), out);
}

} // namespace YoxRuveDodCommon::Controller
