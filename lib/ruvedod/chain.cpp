/*
 * The "chain" operations table. The chain layer is not built yet: a chain never opens.
 */
#include "ruvedod/chain.h"

#include <atomic>

namespace {

RuveDodError ChainOpenNotSupported(const char *, uint32_t, uint32_t, void *, DiskChain **out) {
   if (out != nullptr) {
      *out = nullptr;
   }
   return RUVEDOD_NOTSUPPORTED;
}

/* No link can be created yet, so no extent list can be checked. */
RuveDodError ChainCheckExtentsNotSupported(RuveDodCreateParam *, RuveDodFsUsage **,
                                           uint8_t *allFit) {
   if (allFit != nullptr) {
      *allFit = 0;
   }
   return RUVEDOD_NOTSUPPORTED;
}

std::atomic<const DiskChainInterface *> gInterface{nullptr};

} // namespace

extern "C" {

const DiskChainInterface DiskChainOps = {
   .typeName = "chain",
   .Open = ChainOpenNotSupported,
   .CheckExtents = ChainCheckExtentsNotSupported,
};

const DiskChainInterface *DiskChainGetInterface(void) {
   const DiskChainInterface *ops = gInterface.load(std::memory_order_acquire);
   return ops != nullptr ? ops : &DiskChainOps;
}

void DiskChainSetInterfaceForTest(const DiskChainInterface *ops) {
   gInterface.store(ops, std::memory_order_release);
}

} // extern "C"
