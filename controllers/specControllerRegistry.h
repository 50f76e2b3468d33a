/*
 * The factory of spec controllers: a process-wide registry from spec type to creator, and the
 * creation of a session's controller through it.
 *
 *    std::unique_ptr<SpecController> controller = CreateSpecController(
 *       GetSpecControllerRegistry(), spec.specType, spec, connection, snapshot);
 *    if (!controller) ... the spec type names no controller
 *
 * The registry holds three entries: 0 WyvSpecController, 1 HarbexObjectSpecController, 128
 * DatastoreSpecController. They are put in once, on the first call of
 * GetSpecControllerRegistry, each only when its key is absent; a fill that throws leaves the
 * registry to be filled again by the next call (std::call_once). Concurrent first calls are
 * safe; later use of the map is read-only.
 */
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>

#include "GrixZylAccess.h"
#include "controllers/specController.h"
#include "ferun/moRef.h"
#include "kltSdkClient/rpcConnection.h"

namespace YoxRuveDodCommon::Controller {

/* Makes a controller from (specifier, connection, snapshot reference or null). */
using SpecControllerCreator = std::function<std::unique_ptr<SpecController>(
   const YoxRuveDodSpec &, KltSdkClient::RpcConnection *, Ferun::MoRef *)>;

using SpecControllerRegistry = std::map<int32_t, SpecControllerCreator>;

SpecControllerRegistry &GetSpecControllerRegistry();

/*
 * The creator of the spec type called with (spec, connection, snapshot); its exception passes
 * unchanged. A spec type without an entry gives null and raises nothing.
 */
std::unique_ptr<SpecController> CreateSpecController(const SpecControllerRegistry &registry,
                                                     int32_t specType, const YoxRuveDodSpec &spec,
                                                     KltSdkClient::RpcConnection *connection,
                                                     Ferun::MoRef *snapshot);

} // namespace YoxRuveDodCommon::Controller
