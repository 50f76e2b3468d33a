/*
 * The spec controller of a first-class disk (spec type 1).
 *
 * Not carried by this build yet: construction raises KltSdkClient::KltSdkException "Not
 * supported operation.", so the session reports that for every disk question on such a
 * specification, on every call, and makes no server call for it.
 */
#pragma once

#include "controllers/unsupportedSpecController.h"
#include "kltSdkClient/rpcConnection.h"

namespace YoxRuveDodCommon::Controller {

class HarbexObjectSpecController : public UnsupportedSpecController {
public:
   HarbexObjectSpecController(const YoxRuveDodSpec &spec, KltSdkClient::RpcConnection *connection,
                              Ferun::MoRef *snapshot);
};

} // namespace YoxRuveDodCommon::Controller
