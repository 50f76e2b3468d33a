/*
 * The binding runtime's failures that are not server faults: a reply that cannot be read (not
 * XML, cut short, too large, a DTD, not a SOAP envelope, a value of the wrong type, a missing
 * required member), a request that cannot be written, an adapter used after its shutdown.
 * They are core runtime exceptions, so callers that catch Pendrix::Exception see them.
 */
#pragma once

#include <string>

#include "pendrix/exception.h"

namespace Ferun {

class SoapException : public Pendrix::Exception {
public:
   explicit SoapException(std::string message) : Pendrix::Exception(std::move(message)) {}
};

} // namespace Ferun
