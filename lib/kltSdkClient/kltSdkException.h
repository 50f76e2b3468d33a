/*
 * The general failure of the management-server client and of the disk access controllers:
 * a text on the core runtime's exception base, nothing more. The exported functions report
 * it as code 1 with its text unchanged.
 *
 * It adds no data and overrides neither Copy nor Rethrow, so a copy made through them is a
 * plain Pendrix::Exception with the same text.
 */
#pragma once

#include <string>

#include "pendrix/exception.h"

namespace KltSdkClient {

class KltSdkException : public Pendrix::Exception {
public:
   explicit KltSdkException(std::string message);
};

} // namespace KltSdkClient
