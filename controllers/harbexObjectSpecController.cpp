/*
 * Resolves a first-class disk once, at construction, then makes disk specs for it and permits or
 * forbids its relocation. The constructor copies the specifier's texts, builds the adapter and the
 * datastore reference, fetches the disk object and, when a snapshot is named, checks that the disk
 * has it. A failure at any of these steps throws, so a finished controller holds a resolved disk.
 * Backing lookups use the object kept from then, while snapshot details and attached machines are
 * asked of the adapter at each call.
 */
#include "controllers/harbexObjectSpecController.h"

#include <new>

#include "controllers/diskSpec.h"
#include "controllers/harbexObjectBacking.h"
#include "controllers/harbexObjectDiskSpec.h"
#include "controllers/zindleGuard.h"
#include "ferun/stub.h"
#include "kltSdkClient/kltSdkException.h"
#include "kltSdkClient/stubs.h"

namespace YoxRuveDodCommon::Controller {

using Pendrix::Ref;
using Pendrix::Service::kLogInfo;
using Pendrix::Service::kLogNotice;
using Pendrix::Service::kLogTrivia;
using Pendrix::Service::kLogWarning;

namespace {

constexpr char kAllowZindle[] =
   "YoxRuveDodCommon::Controller::HarbexObjectSpecController::AllowZindle";

Ref<Zyl::Jurm::ID> MakeId(const std::string &text)
{
   auto id = Pendrix::MakeRef<Zyl::Jurm::ID>();
   id->SetId(text);
   return id;
}

/* "(id=<id>, datastorMoRef=<datastore>)": how the failures name the specifier. */
std::string SpecText(const std::string &id, const std::string &datastore)
{
   return "(id=" + id + ", datastorMoRef=" + datastore + ")";
}

} // namespace

HarbexObjectSpecController::HarbexObjectSpecController(const YoxRuveDodSpec &spec,
                                                       KltSdkClient::RpcConnection *connection,
                                                       Ferun::MoRef *)
   : mConnection(connection)
{
   const auto &names = spec.u.harbexObject;
   // The null tests come before the copies below because a std::string cannot be assigned from a
   // null pointer. A null snapshot id passes, since it means the disk's current state.
   if (!mConnection || names.objectId == nullptr || names.datastoreId == nullptr) {
      throw KltSdkClient::KltSdkException("Invalid spec");
   }
   try {
      mObjectIdText = names.objectId;
      mDatastoreText = names.datastoreId;
      if (names.snapshotId != nullptr) {
         mSnapshotText = names.snapshotId;
      }
   } catch (const std::bad_alloc &) {
      throw KltSdkClient::KltSdkException("no enough memory");
   }
   // The kept specifier points into this object's own strings, so it does not depend on how long
   // the caller keeps its texts. Changing one of those strings later could leave a dangling
   // pointer here. A null snapshot id stays null, which keeps "no snapshot" distinct from an empty
   // id.
   mSpec.specType = YOXRUVEDOD_SPEC_HARBEX_OBJECT;
   mSpec.u.harbexObject.objectId = mObjectIdText.c_str();
   mSpec.u.harbexObject.datastoreId = mDatastoreText.c_str();
   mSpec.u.harbexObject.snapshotId = names.snapshotId ? mSnapshotText.c_str() : nullptr;

   mAdapter = MakeHarbexObjManagerAdapter(mConnection);

   if (!mDatastoreText.empty()) {
      mDatastoreRef = Ferun::MakeMoRef(Ferun::GetMoType<Zyl::Datastore>(), mDatastoreText,
                                       mConnection->GetStubAdapter()->GetVersionText());
   }
   if (!mDatastoreRef) {
      throw KltSdkClient::KltSdkException("cannot get datastore MoRef. \"" + mDatastoreText +
                                          "\" is invalid.");
   }

   mObjectId = MakeId(mObjectIdText);
   mObject = mAdapter->RetrieveObject(mObjectId, mDatastoreRef);
   if (!mObject) {
      throw KltSdkClient::KltSdkException("cannot get the HarbexObject from the spec " +
                                          SpecText(mObjectIdText, mDatastoreText));
   }
   // Returning here leaves mSnapshotId null, which CreateDiskSpec takes as the sign to use the
   // disk's current file without asking for snapshot details.
   if (names.snapshotId == nullptr) {
      return;
   }

   mSnapshotId = MakeId(mSnapshotText);
   Ref<Zyl::Jurm::HarbexObjectSnapshotInfo> info =
      mAdapter->RetrieveSnapshotInfo(mObjectId, mDatastoreRef);
   if (!info) {
      throw KltSdkClient::KltSdkException(
         "cannot get the HarbexObject snapshot info from the spec " +
         SpecText(mObjectIdText, mDatastoreText));
   }
   const auto &snapshots = info->GetSnapshots();
   if (!snapshots || snapshots->empty()) {
      throw KltSdkClient::KltSdkException("HarbexObject snapshot info has no snapshot");
   }
   // Null entries and entries without an id are passed over. With snapshots "a" and "b", the text
   // "b" returns at the second entry, while "B" runs through to the exception.
   for (const auto &snapshot : *snapshots) {
      if (snapshot && snapshot->GetId() && snapshot->GetId()->GetId() == mSnapshotText) {
         return;
      }
   }
   throw KltSdkClient::KltSdkException("snapshot id " + mSnapshotText +
                                       " is not valid for spec (" + mObjectIdText +
                                       ", datastorMoRef=" + mDatastoreText + ")");
}

HarbexObjectSpecController::~HarbexObjectSpecController() = default;

std::string HarbexObjectSpecController::GetObjectId()
{
   return mObjectIdText;
}

std::string HarbexObjectSpecController::GetSnapshotId()
{
   return GetObjectId();
}

std::string HarbexObjectSpecController::GetUniqueKey()
{
   return GetObjectId();
}

bool HarbexObjectSpecController::CanUseAdvancedTransports()
{
   return true;
}

// The search runs over the disk object fetched by the constructor, so a chain that changes on the
// server afterwards is still judged by its earlier state.
bool HarbexObjectSpecController::ContainsDisk(const std::string &diskPath)
{
   return static_cast<bool>(FindHarbexObjectFileBacking(mObject, diskPath));
}

void HarbexObjectSpecController::CreateDiskSpec(std::unique_ptr<DiskSpec> &out,
                                                const std::string &, bool readOnly,
                                                const Ref<Ferun::MoRef> &)
{
   const Ref<Pendrix::Service::Logger> &logger = mConnection->GetLogger();
   std::string path;
   if (mSnapshotId) {
      Ref<Zyl::Jurm::HarbexObjectSnapshotDetails> details =
         mAdapter->RetrieveSnapshotDetails(mObjectId, mDatastoreRef, mSnapshotId);
      if (details && details->GetPath()) {
         path = *details->GetPath();
      }
      logger->Log(kLogInfo, "Get the disk path '%1' from snapshot", path);
   }
   Ref<Zyl::Jurm::BaseConfigInfo::FileBackingInfo> backing =
      path.empty() ? GetHarbexObjectFileBacking(mObject)
                   : FindHarbexObjectFileBacking(mObject, path);
   // No exception is thrown here, so a caller has to test out before using it. A snapshot path
   // that is not in the chain of the object kept since construction also ends here.
   if (!backing) {
      logger->Log(kLogWarning, "cannot find the HarbexObject file backing for '%1'.",
                  path.empty() ? mObjectIdText : path);
      return;
   }
   out = std::make_unique<HarbexObjectDiskSpec>(
      mConnection.get(), readOnly,
      HarbexObjectDiskParts{mObjectId, mDatastoreRef, mSnapshotId, mObject, mAdapter.get(),
                            backing});
}

std::vector<std::string> HarbexObjectSpecController::GetVmUuids()
{
   std::vector<std::string> uuids;
   for (const AttachedVm &vm : mAdapter->GetAttachedVms(mObjectId, mDatastoreRef)) {
      uuids.push_back(vm.uuid);
   }
   return uuids;
}

const YoxRuveDodSpec *HarbexObjectSpecController::GetSpec()
{
   return &mSpec;
}

int32_t HarbexObjectSpecController::GetSpecType()
{
   return YOXRUVEDOD_SPEC_HARBEX_OBJECT;
}

// The list of attached machines picks the road: without any, relocation is governed by a flag on
// the disk itself; otherwise it is governed through the machines that hold the disk. The list is
// read once and both roads rely on it.
void HarbexObjectSpecController::AllowZindle(const std::string &requester, bool allow)
{
   const Ref<Pendrix::Service::Logger> &logger = mConnection->GetLogger();
   std::vector<std::string> uuids = GetVmUuids();
   if (uuids.empty()) {
      logger->Log(kLogTrivia, "%1: The HarbexObject is not attached to VM.\n", kAllowZindle);
      auto flags = Pendrix::MakeRef<Ferun::DataArray<std::string>>();
      flags->Append(Zyl::Jurm::HARBEXOBJECTCONTROLFLAG_DISABLERELOCATION);
      // The flag forbids relocation, so the sense is inverted: allow == true clears it, allow ==
      // false sets it.
      if (allow) {
         mAdapter->ClearControlFlags(mObjectId, mDatastoreRef, flags);
      } else {
         mAdapter->SetControlFlags(mObjectId, mDatastoreRef, flags);
      }
      return;
   }

   logger->Log(kLogTrivia, "%1: The HarbexObject is attached to VM.\n", kAllowZindle);
   Ref<Zyl::ServiceContent> content = mConnection->GetServiceInstance()->RetrieveServiceContent();
   // The adapter yields UUIDs but the guard takes object references, so the search index is needed
   // to translate them. Without it no machine can be reached, and the call fails rather than
   // returning as if it had worked.
   if (!content || !content->GetSearchIndex()) {
      logger->Log(kLogWarning, "%1: Cannot get content at %2.\n", kAllowZindle, __LINE__);
      throw Zyl::Fault::NotFound::Exception();
   }
   Ref<Zyl::SearchIndex> index = KltSdkClient::Util::MakeStub<Zyl::SearchIndex>(
      *mConnection, content->GetSearchIndex()->GetId());

   auto vms = Pendrix::MakeRef<Ferun::DataArray<Ferun::MoRef>>();
   // One unknown machine does not stop the rest: of three UUIDs with one not found, two references
   // reach the guard and one notice is logged.
   for (const std::string &uuid : uuids) {
      Ref<Ferun::MoRef> vm = index->FindByUuid(nullptr, uuid, true, true);
      if (vm) {
         vms->Append(vm);
      } else {
         logger->Log(kLogNotice, "%1: Cannot get VM (UUID: %2) moref at %3.\n", kAllowZindle,
                     uuid, __LINE__);
      }
   }
   // Not one UUID led to a machine although the disk is attached, so the exception tells the
   // caller that the setting was not applied.
   if (vms->empty()) {
      logger->Log(kLogWarning, "%1: Cannot get attached VM for %2 at %3.\n", kAllowZindle,
                  mObjectIdText, __LINE__);
      throw Zyl::Fault::NotFound::Exception();
   }
   AllowZindleForVMs(mConnection, vms, requester, allow);
}

} // namespace YoxRuveDodCommon::Controller
