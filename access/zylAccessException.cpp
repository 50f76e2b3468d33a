/*
 * Hands the text to std::logic_error, which serves what(), and stores the code.
 */
#include "access/zylAccessException.h"

namespace GrixZylAccess {

ZylAccessException::ZylAccessException(uint64_t code, const std::string &text)
   : std::logic_error(text), mCode(code)
{
}

} // namespace GrixZylAccess
