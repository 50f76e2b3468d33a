/*
 * Disk UUIDs: random UUID texts under this library's fixed prefix.
 */
#include "ruvedod/base/ruveDodUuid.h"

#include <cstring>

#include "base/log.h"
#include "base/utilMem.h"
#include "misc/codec/uuid.h"

namespace {

const char kPrefix[] = "60 05 D1 7";
const size_t kTextLength = 47;

} // namespace

extern "C" char *RuveDodGenerateDiskUuid(void) {
   char *text = UUID_CreateRandom();
   if (text == nullptr) {
      Warning("RUVEDOD-LIB_MISC   : UUID generation failure\n");
      return nullptr;
   }
   VERIFY(strlen(text) == kTextLength);
   memcpy(text, kPrefix, sizeof kPrefix - 1);
   return text;
}
