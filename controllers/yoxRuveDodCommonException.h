/*
 * The disk access controllers' own exceptions.
 *
 * YoxRuveDodCommonException is a text on the core runtime's exception base; YoxErrorException
 * adds the Yox error code that the session hands on to the caller's error record (14015 when a
 * host gives out no NFC tickets in its current mode).
 *
 * Neither overrides Copy or Rethrow: a copy made through them is a plain Pendrix::Exception and
 * loses the code. Code that catches one of them to pass it on uses `throw;`.
 */
#pragma once

#include <cstdint>
#include <string>

#include "pendrix/exception.h"

namespace YoxRuveDodCommon {

class YoxRuveDodCommonException : public Pendrix::Exception {
public:
   explicit YoxRuveDodCommonException(std::string message);
};

class YoxErrorException : public YoxRuveDodCommonException {
public:
   YoxErrorException(uint64_t code, std::string message);

   uint64_t GetCode() const { return mCode; }

private:
   uint64_t mCode;
};

/* The host serves no NFC ticket in its current mode. */
inline constexpr uint64_t kYoxErrorHostServerNotAvailable = 14015;

} // namespace YoxRuveDodCommon
