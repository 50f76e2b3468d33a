#include "controllers/datastoreSpecController.h"

#include "controllers/notSupported.h"

namespace YoxRuveDodCommon::Controller {

DatastoreSpecController::DatastoreSpecController(const YoxRuveDodSpec &, KltSdkClient::RpcConnection *, Ferun::MoRef *)
{
   ThrowNotSupportedOperation();
}

} // namespace YoxRuveDodCommon::Controller
