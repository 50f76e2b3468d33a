/*
 * Out-of-line parts of the runtime's exceptions.
 */
#include "pendrix/exception.h"

namespace Pendrix {

void ThrowTypeMismatchException(const std::string &expected, const std::string &actual)
{
   throw TypeMismatchException("Type mismatch: expected " + expected + ", got " + actual);
}

} // namespace Pendrix
