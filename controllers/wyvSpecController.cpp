#include "controllers/wyvSpecController.h"

#include "controllers/notSupported.h"

namespace YoxRuveDodCommon::Controller {

WyvSpecController::WyvSpecController(const YoxRuveDodSpec &, KltSdkClient::RpcConnection *,
                                     Ferun::MoRef *)
{
   ThrowNotSupportedOperation();
}

} // namespace YoxRuveDodCommon::Controller
