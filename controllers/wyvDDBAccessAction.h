/*
 * Reads a virtual machine disk's metadata over the datastore HTTP file interface: the
 * descriptor of every file of the backing chain, the disk's own first; a key takes the value
 * of the first file that has it, so the child wins over its parents.
 *
 * The merged metadata must hold "uuid" (else a level-3 line and KltSdkClient::KltSdkException
 * "No uuid detected in ddb"); a "uuid" whose hexadecimal digits differ from those of the disk
 * UUID the management server reports is logged at level 4 and used all the same.
 *
 * Server calls: per chain file the transfer's (datacenter path, one GET).
 */
#pragma once

#include "controllers/tvdkAccessAction.h"
#include "kltSdkClient/rpcConnection.h"
#include "zyl/zylTypes.h"

namespace YoxRuveDodCommon::Controller {

class WyvDDBAccessAction : public Util::TvdkAccessAction {
public:
   /* The backing is not owned: the disk spec keeps it alive while the action runs. */
   WyvDDBAccessAction(KltSdkClient::RpcConnection *connection,
                      const Zyl::Vm::Device::VirtualDevice::FileBackingInfo *backing,
                      Pendrix::Ref<Zyl::Datacenter> datacenter);

   void Run(int32_t pathEncodingMode, DiskDB &metadata) override;
   ~WyvDDBAccessAction() override;

private:
   Pendrix::Ref<KltSdkClient::RpcConnection> mConnection;
   const Zyl::Vm::Device::VirtualDevice::FileBackingInfo *mBacking;
   Pendrix::Ref<Zyl::Datacenter> mDatacenter;
};

} // namespace YoxRuveDodCommon::Controller
