/*
 * Product names. The registry key is formatted on first use and published with a
 * compare-and-swap; a thread that loses the race frees its copy.
 */
#include "misc/host/productState.h"

#include <atomic>

#include "base/utilMem.h"
#include "string/str.h"

namespace {

const char productName[] = "Tarnex Palvorn";

std::atomic<char *> registryKey{nullptr};

} // namespace

extern "C" {

const char *Product_GetName(void) {
   return productName;
}

const char *Product_GetShortName(void) {
   return productName;
}

const char *Product_GetRegistryKey(void) {
   char *key = registryKey.load(std::memory_order_acquire);

   if (key == nullptr) {
      char *mine = Str_AllocPrintfOrPanic(nullptr, "SOFTWARE\\Tarnex, Inc.\\%s", Product_GetName());
      if (registryKey.compare_exchange_strong(key, mine, std::memory_order_acq_rel)) {
         key = mine;
      } else {
         Mem_Free(mine);
      }
   }
   return key;
}

}
