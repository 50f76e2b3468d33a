/*
 * The datacenter that holds a datastore: the datastore's parent, then each parent above it,
 * until one is a datacenter. Server calls: one parent read per level.
 */
#pragma once

#include "ferun/moRef.h"
#include "kltSdkClient/rpcConnection.h"
#include "pendrix/object.h"
#include "zyl/zylTypes.h"

namespace YoxRuveDodCommon::Controller {

/* The datacenter's stub into out; out keeps its value when the parents end without one. */
void FindDatastoreDatacenter(KltSdkClient::RpcConnection &connection,
                             const Pendrix::Ref<Ferun::MoRef> &datastore,
                             Pendrix::Ref<Zyl::Datacenter> &out);

} // namespace YoxRuveDodCommon::Controller
