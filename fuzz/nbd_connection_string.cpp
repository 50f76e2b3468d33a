/*
 * The NBD connection-string parser over arbitrary bytes: every part it gives lies inside its
 * own copy and within its bound, and the form shown in logs is a prefix of the input that
 * holds neither the password nor the ticket.
 */
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "nbdclient/nbdClientInt.h"

namespace {

void
CheckInside(const NbdConnectionSpec &spec, const char *part, size_t bound)
{
   if (part == nullptr || part[0] == '\0') {
      return;
   }
   if (part < spec.copy || part >= spec.copy + sizeof spec.copy ||
       strnlen(part, spec.copy + sizeof spec.copy - part) > bound) {
      abort();
   }
}

} // namespace

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   std::string text(reinterpret_cast<const char *>(data), size);
   text = text.c_str(); /* the parser takes a NUL-terminated text */

   NbdConnectionSpec spec;
   if (NbdParseConnectionString(text.c_str(), &spec) == NBD_ERR_SUCCESS) {
      if (spec.path == nullptr || spec.host == nullptr || spec.transport < 0 ||
          spec.transport > 4 || spec.compression > 3 ||
          (spec.transport != 0 && spec.secret == nullptr)) {
         abort();
      }
      CheckInside(spec, spec.path, NBD_PATH_MAX);
      CheckInside(spec, spec.host, NBD_HOST_MAX);
      CheckInside(spec, spec.nfcAddress, NBD_NFC_ADDRESS_MAX);
      CheckInside(spec, spec.user, NBD_CONNECTION_STRING_MAX);
      CheckInside(spec, spec.secret, NBD_CONNECTION_STRING_MAX);
      char shown[NBD_CONNECTION_STRING_MAX + 1];
      NbdCutConnectionString(text.c_str(), shown, sizeof shown);
      /* The shown form ends before the mark of the credentials. */
      size_t shownLength = strlen(shown);
      if (text.compare(0, shownLength, shown) != 0 ||
          (spec.secret != nullptr &&
           shownLength >= static_cast<size_t>(spec.secret - spec.copy))) {
         abort();
      }
   }
   NbdConnectionSpecWipe(&spec);
   return 0;
}
