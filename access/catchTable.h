/*
 * The translation of an exception that ends an exported call into the error record's code
 * and message.
 */
#pragma once

#include <cstdint>
#include <string>

namespace GrixZylAccess {

struct CallFailure {
   uint64_t code;
   std::string message;
};

/*
 * Code and message for the exception being handled; call it only inside a catch handler.
 * The code is never 0.
 *
 * Only C++ exceptions are translated. A machine fault (a signal) is not turned into an
 * error record: after memory corruption the process cannot safely go on.
 */
CallFailure TranslateCurrentException() noexcept;

} // namespace GrixZylAccess
