/*
 * Moves the text into the Pendrix::Exception base; no other state exists.
 */
#include "kltSdkClient/kltSdkException.h"

namespace KltSdkClient {

KltSdkException::KltSdkException(std::string message) : Pendrix::Exception(std::move(message))
{
}

} // namespace KltSdkClient
