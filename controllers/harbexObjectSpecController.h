/*
 * The spec controller of a first-class disk (spec type 1): the specifier names the disk by
 * its object id and the reference id of its datastore, optionally at one of its snapshots. The
 * controller resolves the disk through the endpoint's first-class-disk object manager
 * (harbexObjManagerAdapter.h) once, at construction, and answers every later question through
 * the same manager; its disk specs use that manager through a plain pointer, so the
 * controller outlives them.
 *
 * Server calls at construction: the service content, the disk's retrieval and, with a
 * snapshot, its snapshot list. GetVmUuids and AllowZindle: the attached machines (see
 * the adapter); AllowZindle then the control flags, or the search index and the live-migration
 * guard (zindleGuard.h).
 */
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "controllers/harbexObjManagerAdapter.h"
#include "controllers/specController.h"
#include "kltSdkClient/rpcConnection.h"
#include "zyl/zylTypes.h"

namespace YoxRuveDodCommon::Controller {

class HarbexObjectSpecController : public SpecController {
public:
   /*
    * The snapshot reference is not used. Failures are KltSdkClient::KltSdkException, checked in
    * this order: "Invalid spec" (no object id or datastore text), "no enough memory", the
    * adapter's, "cannot get datastore MoRef. \"\" is invalid." (an empty datastore text),
    * "cannot get the HarbexObject from the spec (id=..., datastorMoRef=...)", and with a
    * snapshot "cannot get the HarbexObject snapshot info from the spec (...)", "HarbexObject
    * snapshot info has no snapshot" and "snapshot id ... is not valid for spec (...)" (ids
    * compare exactly, letter case included).
    */
   HarbexObjectSpecController(const YoxRuveDodSpec &spec, KltSdkClient::RpcConnection *connection,
                              Ferun::MoRef *snapshot);
   ~HarbexObjectSpecController() override;

   std::string GetObjectId() override;
   /* The object id, also with a snapshot: the disk is one object whatever its snapshot. */
   std::string GetSnapshotId() override;
   /* The object id. */
   std::string GetUniqueKey() override;
   bool CanUseAdvancedTransports() override;
   /* A file of the disk's backing chain has exactly that path. */
   bool ContainsDisk(const std::string &diskPath) override;
   /*
    * The disk spec of the controller's own disk at its own snapshot, whatever path and
    * snapshot are given; out stays empty (a level-3 line) when no backing stands for it.
    */
   void CreateDiskSpec(std::unique_ptr<DiskSpec> &out, const std::string &diskPath,
                       bool readOnly, const Pendrix::Ref<Ferun::MoRef> &snapshot) override;
   std::vector<std::string> GetVmUuids() override;
   const YoxRuveDodSpec *GetSpec() override;
   int32_t GetSpecType() override;
   /*
    * A disk attached to no machine: the "disableRelocation" control flag is set (refuse) or
    * cleared (allow). Otherwise the attached machines found by UUID go to AllowZindleForVMs;
    * one not found is logged at level 4; none found (or no service content):
    * Zyl::Fault::NotFound::Exception.
    */
   void AllowZindle(const std::string &requester, bool allow) override;

   HarbexObjManagerAdapter &GetAdapter() const { return *mAdapter; }

private:
   Pendrix::Ref<KltSdkClient::RpcConnection> mConnection;
   Pendrix::Ref<Zyl::Jurm::HarbexObject> mObject;
   Pendrix::Ref<Zyl::Jurm::ID> mObjectId;
   Pendrix::Ref<Ferun::MoRef> mDatastoreRef;
   Pendrix::Ref<Zyl::Jurm::ID> mSnapshotId;
   std::string mObjectIdText;
   std::string mDatastoreText;
   std::string mSnapshotText;
   YoxRuveDodSpec mSpec{};
   std::unique_ptr<HarbexObjManagerAdapter> mAdapter;
};

} // namespace YoxRuveDodCommon::Controller
