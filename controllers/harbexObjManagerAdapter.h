/*
 * The first-class-disk object manager behind one interface. A management server offers
 * Zyl::Jurm::Kaltor::HarbexObjectManager, a single host Zyl::Jurm::Host::HarbexObjectManager;
 * both do the same things under different stub types, so the first-class-disk controller and
 * its disk specs reach whichever the endpoint has through HarbexObjManagerAdapter, one
 * HarbexObjManagerAdapterImpl per manager type.
 *
 * Every operation is one server call on the manager (GetAttachedVms of the server's kind: the
 * association retrieval and then, per associated machine, a read of that machine's
 * configuration); faults pass on unchanged.
 */
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "ferun/dataObject.h"
#include "ferun/moRef.h"
#include "kltSdkClient/rpcConnection.h"
#include "pendrix/object.h"
#include "zyl/zylTypes.h"

namespace YoxRuveDodCommon::Controller {

/* A virtual machine that uses the disk, and the disk's key in it (-1 when not reported). */
struct AttachedVm {
   std::string uuid;
   int32_t diskKey = -1;
};

/* The operations stand in the order of the interface's virtual table. */
class HarbexObjManagerAdapter {
public:
   virtual ~HarbexObjManagerAdapter() = default;

   virtual std::vector<AttachedVm> GetAttachedVms(const Pendrix::Ref<Zyl::Jurm::ID> &id,
                                                  const Pendrix::Ref<Ferun::MoRef> &datastore) = 0;
   /* Null when the manager does not know the disk there. */
   virtual Pendrix::Ref<Zyl::Jurm::HarbexObject> RetrieveObject(
      const Pendrix::Ref<Zyl::Jurm::ID> &id, const Pendrix::Ref<Ferun::MoRef> &datastore) = 0;
   virtual Pendrix::Ref<Zyl::Jurm::HarbexObjectSnapshotInfo> RetrieveSnapshotInfo(
      const Pendrix::Ref<Zyl::Jurm::ID> &id, const Pendrix::Ref<Ferun::MoRef> &datastore) = 0;
   /* snapshotId may be null: the disk as it is now. */
   virtual Pendrix::Ref<Zyl::Jurm::HarbexObjectSnapshotDetails> RetrieveSnapshotDetails(
      const Pendrix::Ref<Zyl::Jurm::ID> &id, const Pendrix::Ref<Ferun::MoRef> &datastore,
      const Pendrix::Ref<Zyl::Jurm::ID> &snapshotId) = 0;
   virtual Pendrix::Ref<Zyl::VirtualMachine::DiskChangeInfo> QueryChangedDiskAreas(
      const Pendrix::Ref<Zyl::Jurm::ID> &id, const Pendrix::Ref<Ferun::MoRef> &datastore,
      const Pendrix::Ref<Zyl::Jurm::ID> &snapshotId, int64_t startOffset,
      const std::string &changeId) = 0;
   virtual void SetControlFlags(const Pendrix::Ref<Zyl::Jurm::ID> &id,
                                const Pendrix::Ref<Ferun::MoRef> &datastore,
                                const Pendrix::Ref<Ferun::DataArray<std::string>> &flags) = 0;
   virtual void ClearControlFlags(const Pendrix::Ref<Zyl::Jurm::ID> &id,
                                  const Pendrix::Ref<Ferun::MoRef> &datastore,
                                  const Pendrix::Ref<Ferun::DataArray<std::string>> &flags) = 0;
};

/* Manager is Zyl::Jurm::Kaltor::HarbexObjectManager or Zyl::Jurm::Host::HarbexObjectManager. */
template <class Manager>
class HarbexObjManagerAdapterImpl : public HarbexObjManagerAdapter {
public:
   HarbexObjManagerAdapterImpl(Pendrix::Ref<KltSdkClient::RpcConnection> connection,
                               Pendrix::Ref<Manager> manager)
      : mConnection(std::move(connection)), mManager(std::move(manager))
   {
   }
   /* The stub goes before the connection. */
   ~HarbexObjManagerAdapterImpl() override { mManager = nullptr; }

   /*
    * Server kind: the manager's associations, each machine's UUID read from its
    * configuration. Host kind: the disk's consumer ids, with disk key -1.
    */
   std::vector<AttachedVm> GetAttachedVms(const Pendrix::Ref<Zyl::Jurm::ID> &id,
                                          const Pendrix::Ref<Ferun::MoRef> &datastore) override;

   Pendrix::Ref<Zyl::Jurm::HarbexObject> RetrieveObject(
      const Pendrix::Ref<Zyl::Jurm::ID> &id, const Pendrix::Ref<Ferun::MoRef> &datastore) override
   {
      return mManager->RetrieveHarbexObject(id, datastore);
   }
   Pendrix::Ref<Zyl::Jurm::HarbexObjectSnapshotInfo> RetrieveSnapshotInfo(
      const Pendrix::Ref<Zyl::Jurm::ID> &id, const Pendrix::Ref<Ferun::MoRef> &datastore) override
   {
      return mManager->RetrieveSnapshotInfo(id, datastore);
   }
   Pendrix::Ref<Zyl::Jurm::HarbexObjectSnapshotDetails> RetrieveSnapshotDetails(
      const Pendrix::Ref<Zyl::Jurm::ID> &id, const Pendrix::Ref<Ferun::MoRef> &datastore,
      const Pendrix::Ref<Zyl::Jurm::ID> &snapshotId) override
   {
      return mManager->RetrieveSnapshotDetails(id, datastore, snapshotId);
   }
   Pendrix::Ref<Zyl::VirtualMachine::DiskChangeInfo> QueryChangedDiskAreas(
      const Pendrix::Ref<Zyl::Jurm::ID> &id, const Pendrix::Ref<Ferun::MoRef> &datastore,
      const Pendrix::Ref<Zyl::Jurm::ID> &snapshotId, int64_t startOffset,
      const std::string &changeId) override
   {
      return mManager->QueryChangedDiskAreas(id, datastore, snapshotId, startOffset, changeId);
   }
   void SetControlFlags(const Pendrix::Ref<Zyl::Jurm::ID> &id,
                        const Pendrix::Ref<Ferun::MoRef> &datastore,
                        const Pendrix::Ref<Ferun::DataArray<std::string>> &flags) override
   {
      mManager->SetHarbexObjectControlFlags(id, datastore, flags);
   }
   void ClearControlFlags(const Pendrix::Ref<Zyl::Jurm::ID> &id,
                          const Pendrix::Ref<Ferun::MoRef> &datastore,
                          const Pendrix::Ref<Ferun::DataArray<std::string>> &flags) override
   {
      mManager->ClearHarbexObjectControlFlags(id, datastore, flags);
   }

private:
   Pendrix::Ref<KltSdkClient::RpcConnection> mConnection;
   Pendrix::Ref<Manager> mManager;
};

template <>
std::vector<AttachedVm>
HarbexObjManagerAdapterImpl<Zyl::Jurm::Kaltor::HarbexObjectManager>::GetAttachedVms(
   const Pendrix::Ref<Zyl::Jurm::ID> &id, const Pendrix::Ref<Ferun::MoRef> &datastore);
template <>
std::vector<AttachedVm>
HarbexObjManagerAdapterImpl<Zyl::Jurm::Host::HarbexObjectManager>::GetAttachedVms(
   const Pendrix::Ref<Zyl::Jurm::ID> &id, const Pendrix::Ref<Ferun::MoRef> &datastore);

/*
 * The adapter of the manager the endpoint's service content names, the server's kind tried
 * first. No manager: KltSdkClient::KltSdkException "HarbexObjectManager is not supported: API
 * Version of Server must be greater than 6.5!"; a manager of neither kind: "cannot downcast
 * HarbexObjectManager to known type.".
 */
std::unique_ptr<HarbexObjManagerAdapter> MakeHarbexObjManagerAdapter(
   const Pendrix::Ref<KltSdkClient::RpcConnection> &connection);

/*
 * The adapter when the reference's stub is a Manager; none (the mismatch logged at level 6)
 * when it is of another type. Other exceptions pass on.
 */
template <class Manager>
std::unique_ptr<HarbexObjManagerAdapter> TryMakeHarbexObjManagerAdapter(
   const Pendrix::Ref<Ferun::MoRef> &manager,
   const Pendrix::Ref<KltSdkClient::RpcConnection> &connection);

/* The UUID (instance UUID, else BIOS UUID) of the virtual machine with that reference id. */
std::string GetVmUuidByMoRefId(KltSdkClient::RpcConnection &connection, const std::string &id);

} // namespace YoxRuveDodCommon::Controller
