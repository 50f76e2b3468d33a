/*
 * Raises YOX_E_FAIL, which RunSessionCall turns into an error record.
 */
#include "access/sessionCall.h"

#include "access/zylAccessException.h"

namespace GrixZylAccess {

void ThrowOperationNotAvailable()
{
   throw ZylAccessException(YOX_E_FAIL, "Operation is not available in this build.");
}

} // namespace GrixZylAccess
