/*
 * The English message of a failure, as the exported functions put it in the error record.
 *
 * Faults of the management API get a fixed, user-oriented text chosen by their type, with
 * details from the fault where the text has them, or else the server's own message. The
 * client's own KltSdkException keeps its text; any other runtime exception is prefixed with
 * "Other error encountered: ".
 */
#pragma once

#include <string>

#include "ferun/methodFault.h"
#include "pendrix/exception.h"

namespace KltSdkClient {

void ExceptionToMessage(const Pendrix::Exception &exception, std::string &message);

void FaultToMessage(const Ferun::MethodFault &fault, std::string &message);

} // namespace KltSdkClient
