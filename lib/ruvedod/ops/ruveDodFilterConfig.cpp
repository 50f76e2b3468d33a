/*
 * Matching an I/O-filter configuration with an open disk, and the logical sector size check
 * of creation and clone.
 */
#include "ruvedod/ops/ruveDodMisc.h"

#include <cstring>

#include "base/log.h"
#include "base/utilMem.h"
#include "public/filtlib_error.h"
#include "ruvedod/link/chain.h"
#include "ruvedod/ops/ruveDodInt.h"

namespace {

// Compared as exact text, so the same element written with inner blanks or attributes is not
// recognised.
const char kFilterNamespace[] = "<namespace>IOFILTERS</namespace>";

/* An I/O-filter policy: after leading blanks, tabs, CR and LF, an XML text in its namespace. */
bool IsFilterPolicy(const char *config) {
   // For "\n <a>" the skip of 2 characters lands on '<'. An empty or all-blank text stops at its
   // terminator and is no policy, and neither is a text that has the namespace but begins with
   // another character.
   const char *p = config + strspn(config, " \t\r\n");
   return *p == '<' && strstr(p, kFilterNamespace) != nullptr;
}

} // namespace

extern "C" {

// Sorts config into two cases: an XML filter policy is refused with a converted filter error, and
// any other text matches and is returned as a copy that the caller frees. policy and passThrough
// play no part, so they may be null.
RuveDodError RuveDod_MatchFilterConfigWithHandle(DiskHandle handle, const char *config,
                                                 const char *policy, char **configCopy,
                                                 void *passThrough, uint8_t *matched) {
   static const char fn[] = "RuveDod_MatchFilterConfigWithHandle";
   (void)policy;
   (void)passThrough;
   if (handle == nullptr || config == nullptr || configCopy == nullptr || matched == nullptr) {
      return RUVEDOD_INVAL;
   }
   *configCopy = nullptr;
   *matched = 0;
   // Remembered so that the exit below runs only if this call did the init; a handle that came
   // with a context keeps it.
   const bool temporary = handle->filtLibContext == nullptr;
   if (temporary) {
      const RuveDodError err = RuveDodFilterAndSidecarInit(handle, nullptr, 0);
      if (!RuveDod_IsSuccess(err)) {
         Log("RUVEDOD-LIB_MISC   : %s: Failed to init sidecar and filter context: %s (0x%x)\n",
             fn, RuveDod_Err2String(err), err);
         return err;
      }
   }
   uint32_t filterCode = IOFILTER_SUCCESS;
   if (IsFilterPolicy(config)) {
      // Both outputs keep the null and 0 set above, and the code becomes the return value at the
      // end.
      filterCode = IOFILTER_SYSTEMERROR;
      Log("RUVEDOD-LIB_MISC   : %s: Failed to get IO filter config: %d\n", fn, filterCode);
   } else {
      *configCopy = Mem_StrdupOrPanic(config);
      *matched = 1;
   }
   if (temporary) {
      const RuveDodError err = RuveDodFilterAndSidecarExit(handle);
      // A failed teardown is only logged: the caller gets the result of the match, and a copy
      // already made stays valid.
      if (!RuveDod_IsSuccess(err)) {
         Log("RUVEDOD-LIB_MISC   : %s: Failed to destroy filter and sidecar context: %s "
             "(0x%x)\n",
             fn, RuveDod_Err2String(err), err);
      }
   }
   return RuveDod_MakeErrorFromFiltLib(filterCode);
}

RuveDodError RuveDodCheckLogicalSectorSize(DiskHandle handle, void *unused) {
   (void)unused;
   if (handle == nullptr) {
      return RUVEDOD_SUCCESS;
   }
   DiskChain *chain = handle->chain;
   // DBGet is optional in a chain's table, so it is tested before the call.
   if (chain->ops->DBGet != nullptr) {
      char *value = nullptr;
      (void)chain->ops->DBGet(chain, "logicalSectorSize", 1, &value);
      Mem_Free(value);
   }
   return RUVEDOD_SUCCESS;
}

} // extern "C"
