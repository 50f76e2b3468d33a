/*
 * The spec controller of a virtual machine, optionally at a snapshot (spec type 0).
 *
 * Not carried by this build yet: construction raises KltSdkClient::KltSdkException "Not
 * supported operation.", so the session reports that for every disk question on such a
 * specification, on every call, and makes no server call for it.
 */
#pragma once

#include "controllers/unsupportedSpecController.h"
#include "kltSdkClient/rpcConnection.h"

namespace YoxRuveDodCommon::Controller {

class WyvSpecController : public UnsupportedSpecController {
public:
   WyvSpecController(const YoxRuveDodSpec &spec, KltSdkClient::RpcConnection *connection,
                     Ferun::MoRef *snapshot);
};

} // namespace YoxRuveDodCommon::Controller
