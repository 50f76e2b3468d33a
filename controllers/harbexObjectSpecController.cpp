#include "controllers/harbexObjectSpecController.h"

#include "controllers/notSupported.h"

namespace YoxRuveDodCommon::Controller {

HarbexObjectSpecController::HarbexObjectSpecController(const YoxRuveDodSpec &,
                                                       KltSdkClient::RpcConnection *,
                                                       Ferun::MoRef *)
{
   ThrowNotSupportedOperation();
}

} // namespace YoxRuveDodCommon::Controller
