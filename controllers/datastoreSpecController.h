/*
 * The spec controller of a datastore (spec type 128): the specifier's one text is the
 * datastore's managed-object reference identifier. Its disk specs (datastoreDiskSpec.h) are
 * any disk file named on that datastore; only the file name, the NFC ticket of the datastore,
 * the datastore, its datacenter and the key host record work for them.
 *
 * The identifier is not checked against the server at construction: one that names no
 * datastore fails at the first server call that uses it. The object id is a random UUID made
 * at construction, so two controllers of one datastore answer different ids.
 *
 * Server calls: ContainsDisk reads the datastore's name (one property read); nothing else
 * here calls the server. GetVmUuids and AllowZindle raise "Not supported operation.".
 */
#pragma once

#include <string>

#include "controllers/specController.h"
#include "kltSdkClient/rpcConnection.h"
#include "zyl/zylTypes.h"

namespace YoxRuveDodCommon::Controller {

class DatastoreSpecController : public SpecController {
public:
   /*
    * The snapshot is ignored. KltSdkClient::KltSdkException "Invalid spec" without a text,
    * "cannot get datastore MoRef. \"<text>\" is invalid." for an empty one.
    */
   DatastoreSpecController(const YoxRuveDodSpec &spec, KltSdkClient::RpcConnection *connection,
                           Ferun::MoRef *snapshot);
   ~DatastoreSpecController() override;

   std::string GetObjectId() override;
   /* Always empty: a datastore has no snapshot. */
   std::string GetSnapshotId() override;
   /* The datastore's identifier immediately followed by the object id. */
   std::string GetUniqueKey() override;
   bool CanUseAdvancedTransports() override;
   /* The path holds "[<datastore name>]" anywhere (case-sensitive). */
   bool ContainsDisk(const std::string &diskPath) override;
   /* Always a disk spec, whether or not the datastore holds the path. */
   void CreateDiskSpec(std::unique_ptr<DiskSpec> &out, const std::string &diskPath,
                       bool readOnly, const Pendrix::Ref<Ferun::MoRef> &snapshot) override;
   std::vector<std::string> GetVmUuids() override;
   const YoxRuveDodSpec *GetSpec() override;
   int32_t GetSpecType() override;
   void AllowZindle(const std::string &requester, bool allow) override;

private:
   Pendrix::Ref<KltSdkClient::RpcConnection> mConnection;
   Pendrix::Ref<Ferun::MoRef> mDatastoreRef;
   Pendrix::Ref<Zyl::Datastore> mDatastore;
   std::string mSpecText;
   YoxRuveDodSpec mSpec{};
   std::string mObjectId;
};

} // namespace YoxRuveDodCommon::Controller
