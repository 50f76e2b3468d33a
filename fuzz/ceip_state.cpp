/*
 * The CEIP state document as the endpoint's server sends it, from arbitrary bytes: reading it
 * must give true or false and log why not, never raise or exhaust the stack, however deep or
 * broken the JSON is.
 */
#include <cstdint>
#include <string>

#include "access/serverQueries.h"
#include "pendrix/app.h"
#include "pendrix/captureSink.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   static const Pendrix::Ref<Pendrix::Service::Logger> logger =
      Pendrix::Service::GetApp()->GetLogger();
   Pendrix::Service::ScopedLogCapture quiet; /* the log lines of bad input, dropped */
   std::string document(reinterpret_cast<const char *>(data), size);
   GrixZylAccess::ReadCeipState(document, logger, "fuzz");
   return 0;
}
