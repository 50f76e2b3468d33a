/*
 * Performance and live-migration hints, descriptor re-encryption and the post-create hook.
 */
#include "ruvedod/ops/ruveDodMisc.h"

#include "base/log.h"
#include "ruvedod/link/chain.h"
#include "ruvedod/ops/ruveDodInt.h"
#include "ruvedod/base/ruveDodState.h"

namespace {

// Hints are unsigned, so this one bound is enough: 0 to 3 pass and 4 gives INVAL.
const uint32_t kLastPerformanceHint = 3;

} // namespace

extern "C" {

RuveDodError RuveDod_SetPerformanceHint(DiskHandle handle, uint32_t hint) {
   if (!RuveDod_IsInitialized()) {
      return RUVEDOD_NOINIT;
   }
   if (handle == nullptr || hint > kLastPerformanceHint) {
      return RUVEDOD_INVAL;
   }
   DiskChain *chain = handle->chain;
   // A chain whose table has no such operation answers NOTSUPPORTED rather than ignoring the hint.
   return chain->ops->SetPerformanceHint != nullptr ? chain->ops->SetPerformanceHint(chain, hint)
                                                    : RUVEDOD_NOTSUPPORTED;
}

// Nothing is recorded, so RuveDod_ZindleHintComplete succeeds with or without an earlier call of
// this one.
RuveDodError RuveDod_ZindleHintBegin(const char *path, uint32_t a, uint32_t b) {
   (void)path;
   (void)a;
   (void)b;
   return RUVEDOD_SUCCESS;
}

RuveDodError RuveDod_ZindleHintComplete(const char *path) {
   (void)path;
   return RUVEDOD_SUCCESS;
}

RuveDodError RuveDod_ReencryptDescriptor(DiskHandle handle, void *arg) {
   if (!RuveDod_IsInitialized()) {
      // An uninitialized library and a null handle both return INVAL here; only the log text tells
      // them apart.
      Warning("RuveDod_ReencryptDescriptor called on uninitialized RuveDod\n");
      return RUVEDOD_INVAL;
   }
   if (handle == nullptr) {
      Log("RUVEDOD-LIB   : incorrect ReencryptDescriptor operation\n");
      return RUVEDOD_INVAL;
   }
   DiskChain *chain = handle->chain;
   // arg goes to the chain unexamined, so its meaning and any null check are up to the chain's
   // operation.
   return chain->ops->ReencryptDescriptor != nullptr
             ? chain->ops->ReencryptDescriptor(chain, arg)
             : RUVEDOD_NOTSUPPORTED;
}

// Neither argument is read, so null is accepted for both.
RuveDodError RuveDodPostCreateHook(DiskHandle handle, void *createParam) {
   (void)handle;
   (void)createParam;
   return RUVEDOD_SUCCESS;
}

} // extern "C"
