/*
 * The version document of a SOAP endpoint ("<path>/<namespace's document>"), read before any
 * session from a server not yet trusted for anything: arbitrary bytes must be refused with a
 * SoapException or give versions that the version choice can take.
 */
#include <cstdint>
#include <string>
#include <vector>

#include "ferun/service.h"
#include "zyl/zylTypes.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   std::string text(reinterpret_cast<const char *>(data), size);
   try {
      std::vector<std::string> announced =
         Ferun::ParseVersionDocument(text, Zyl::kestuNamespaceId.uri);
      Ferun::SelectAnnouncedVersion(Zyl::kestuNamespaceId, announced);
   } catch (const Ferun::SoapException &) {
   }
   return 0;
}
