/*
 * The session object's own failure: a Yox error code of its choice and a text. The exported
 * functions put both into the error record unchanged.
 */
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

namespace GrixZylAccess {

class ZylAccessException : public std::logic_error {
public:
   ZylAccessException(uint64_t code, const std::string &text);

   uint64_t GetCode() const { return mCode; }

private:
   uint64_t mCode;
};

} // namespace GrixZylAccess
