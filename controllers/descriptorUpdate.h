/*
 * A disk's metadata changed in its descriptor file over the datastore HTTP file interface:
 * the descriptor downloaded, its "ddb." entries changed (tvdkDescriptor.h) and the new text
 * uploaded. Server calls: the transfers' (datacenter path, one GET, one PUT).
 */
#pragma once

#include <cstdint>
#include <string>

#include "controllers/diskSpec.h"
#include "kltSdkClient/rpcConnection.h"
#include "zyl/zylTypes.h"

namespace YoxRuveDodCommon::Util {

void UpdateDescriptorDDB(KltSdkClient::RpcConnection *connection, const std::string &fileName,
                         Pendrix::Ref<Zyl::Datacenter> datacenter, int32_t encodingMode,
                         const Controller::DiskDB &changes);

} // namespace YoxRuveDodCommon::Util
