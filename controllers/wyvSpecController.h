/*
 * The spec controller of a virtual machine, optionally at a snapshot (spec type 0). The
 * specifier is "<kind>=<value>" (moref=vm-42, uuid=..., ...): its first "=" becomes ":" for
 * the machine finder, which runs without a lookup cache. Construction reads the machine's
 * configuration, proves the snapshot (one the server does not know is logged at level 4 and
 * dropped) and lists the disks as they are now, or at the snapshot.
 *
 * A disk path names a disk when it is the file of any element of the disk's backing chain,
 * byte for byte; the first disk in the map's order wins.
 *
 * Server calls: construction the finder's search, the configuration, and for a snapshot its
 * configuration, the machine's snapshot information and the snapshot's configuration again;
 * CreateDiskSpec with a snapshot of its own the same snapshot reads; AllowZindle the guard's.
 */
#pragma once

#include <string>

#include "controllers/specController.h"
#include "kltSdkClient/rpcConnection.h"
#include "kltSdkClient/snapshotDiskMap.h"
#include "zyl/zylTypes.h"

namespace YoxRuveDodCommon::Controller {

class WyvSpecController : public SpecController {
public:
   /*
    * KltSdkClient::KltSdkException "Invalid spec" (no specifier or no connection), "Invalid
    * VM MoRef: <specifier>" (no "=") and the finder's and the listing's failures.
    */
   WyvSpecController(const YoxRuveDodSpec &spec, KltSdkClient::RpcConnection *connection,
                     Ferun::MoRef *snapshot);
   ~WyvSpecController() override;

   /* The configuration's BIOS UUID. */
   std::string GetObjectId() override;
   std::string GetSnapshotId() override;
   /* BIOS UUID, "-", the machine's reference value. */
   std::string GetUniqueKey() override;
   /* A snapshot is held. */
   bool CanUseAdvancedTransports() override;
   bool ContainsDisk(const std::string &diskPath) override;
   void CreateDiskSpec(std::unique_ptr<DiskSpec> &out, const std::string &diskPath,
                       bool readOnly, const Pendrix::Ref<Ferun::MoRef> &snapshot) override;
   std::vector<std::string> GetVmUuids() override;
   const YoxRuveDodSpec *GetSpec() override;
   int32_t GetSpecType() override;
   void AllowZindle(const std::string &requester, bool allow) override;

private:
   Pendrix::Ref<Zyl::VirtualMachine> VmStub();
   /* The disks at that snapshot, after proving that it is one of the machine's. */
   void ListSnapshotDisks(const Pendrix::Ref<Ferun::MoRef> &snapshot,
                          KltSdkClient::Snapshot::DiskMap &map);

   Pendrix::Ref<KltSdkClient::RpcConnection> mConnection;
   Pendrix::Ref<Ferun::MoRef> mVmRef;
   Pendrix::Ref<Zyl::Vm::ConfigInfo> mConfig;
   Pendrix::Ref<Ferun::MoRef> mSnapshotRef;
   KltSdkClient::Snapshot::DiskMap mDiskMap;
   std::string mSpecifier;
   YoxRuveDodSpec mSpec{};
};

} // namespace YoxRuveDodCommon::Controller
