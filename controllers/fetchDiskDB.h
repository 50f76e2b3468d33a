/*
 * Reads a disk's metadata with an action over the datastore HTTP file interface: first with
 * the double encoding of the request (mode 0), and on a server of API version 6.7 or 6.7.1,
 * whose file interface decodes the query once, with the single encoding (mode 1) when that
 * failed. The mode that worked is recorded.
 *
 * A failure of the double encoding on any other server is tolerated: a level-4 line, an empty
 * map, the mode unchanged and no exception. A failure of both encodings: level 4 and level 3
 * lines, an empty map, the second KltSdkClient::KltSdkException passes on. Exceptions of other
 * kinds pass on at once.
 *
 * Server calls: the action's; after a failure the service content once for the version.
 */
#pragma once

#include <cstdint>

#include "controllers/diskSpec.h"
#include "controllers/tvdkAccessAction.h"
#include "kltSdkClient/rpcConnection.h"

namespace YoxRuveDodCommon::Util {

void FetchDiskDB(Pendrix::Ref<KltSdkClient::RpcConnection> connection, TvdkAccessAction &action,
                 int32_t &encodingMode, Controller::DiskDB &metadata);

} // namespace YoxRuveDodCommon::Util
