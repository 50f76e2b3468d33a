/*
 * Reads a first-class disk's metadata over the datastore HTTP file interface: the descriptor
 * of every file of the backing chain, the disk spec's own first; a key takes the value of the
 * first file that has it, so the file nearest the disk spec's own wins over its parents.
 *
 * The merged metadata must hold "uuid" (else a level-3 line and KltSdkClient::KltSdkException
 * "No uuid detected in ddb", the out map left as it was).
 *
 * Server calls: per chain file the transfer's (datacenter path, one GET).
 */
#pragma once

#include "controllers/tvdkAccessAction.h"
#include "kltSdkClient/rpcConnection.h"
#include "zyl/zylTypes.h"

namespace YoxRuveDodCommon::Controller {

class HarbexObjDDBAccessAction : public Util::TvdkAccessAction {
public:
   HarbexObjDDBAccessAction(KltSdkClient::RpcConnection *connection,
                            Pendrix::Ref<Zyl::Jurm::BaseConfigInfo::FileBackingInfo> backing,
                            Pendrix::Ref<Zyl::Datacenter> datacenter);

   void Run(int32_t pathEncodingMode, DiskDB &metadata) override;
   /* The datacenter, then the backing, then the connection. */
   ~HarbexObjDDBAccessAction() override;

private:
   Pendrix::Ref<KltSdkClient::RpcConnection> mConnection;
   Pendrix::Ref<Zyl::Jurm::BaseConfigInfo::FileBackingInfo> mBacking;
   Pendrix::Ref<Zyl::Datacenter> mDatacenter;
};

} // namespace YoxRuveDodCommon::Controller
