/*
 * Throws the shared refusal text as an exception, so control does not return.
 */
#include "controllers/notSupported.h"

#include "kltSdkClient/kltSdkException.h"

namespace YoxRuveDodCommon::Controller {

void ThrowNotSupportedOperation()
{
   throw KltSdkClient::KltSdkException(kNotSupportedOperation);
}

} // namespace YoxRuveDodCommon::Controller
