/*
 * Both constructors move the message down to the Pendrix base; only the second keeps anything
 * more, its code.
 */
#include "controllers/yoxRuveDodCommonException.h"

namespace YoxRuveDodCommon {

YoxRuveDodCommonException::YoxRuveDodCommonException(std::string message)
   : Pendrix::Exception(std::move(message))
{
}

YoxErrorException::YoxErrorException(uint64_t code, std::string message)
   : YoxRuveDodCommonException(std::move(message)), mCode(code)
{
}

} // namespace YoxRuveDodCommon
