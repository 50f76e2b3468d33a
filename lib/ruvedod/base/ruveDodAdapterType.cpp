/* The adapter types' names as the "adapterType" key of a disk database spells them. */
#include "ruvedod/base/ruveDodAdapterType.h"

#include <cstring>

#include "base/log.h"
#include "base/utilMem.h"
#include "ruvedod/base/ruveDodCreate.h"

namespace {

struct AdapterRow {
   uint32_t id;
   const char *name;
};

const AdapterRow kAdapters[] = {
   {RUVEDOD_ADAPTER_IDE, "ide"},
   {RUVEDOD_ADAPTER_LSILOGIC, "lsilogic"},
   {RUVEDOD_ADAPTER_BUSLOGIC, "buslogic"},
   {RUVEDOD_ADAPTER_LEGACY, "legacyHyx"},
};

}  // namespace

extern "C" {

// The caller owns the returned copy. The table is searched by id, so row order does not matter.
char *RuveDodAdapterTypeName(uint32_t id)
{
   for (const AdapterRow &row : kAdapters) {
      if (row.id == id) {
         return Mem_StrdupOrPanic(row.name);
      }
   }
   NOT_REACHED();
}

// The match is exact and case-sensitive: "ide" is found, "IDE" gives 0. A null name skips strcmp
// and also gives 0.
uint32_t RuveDodAdapterTypeFromName(const char *name)
{
   for (const AdapterRow &row : kAdapters) {
      if (name != nullptr && strcmp(row.name, name) == 0) {
         return row.id;
      }
   }
   return 0;
}

}  // extern "C"
