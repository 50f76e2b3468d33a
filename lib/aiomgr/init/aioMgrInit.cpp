/*
 * The counted registration of "Simple" and "SanMp".
 */
#include "aiomgr/init/aioMgrInit.h"

#include "aiomgr/aioMgr.h"
#include "aiomgr/simple.h"
#include "blockListFerun/sanMp.h"

#include <mutex>

namespace {

// Registers a fixed table of managers on the first init and releases them in the same order on the
// last exit, with one mutex guarding the count and the saved records.
const AIOMgrOps *const kManagers[] = {&aioMgrSimpleOps, &aioMgrSanMpOps};
const size_t kManagerCount = sizeof kManagers / sizeof kManagers[0];

std::mutex initLock;
uint32_t initCount;
AIOMgrManager *registered[kManagerCount];

} // namespace

extern "C" {

void AIOMgr_Init(void) {
   std::lock_guard<std::mutex> guard(initLock);
   if (initCount++ == 0) {
      for (size_t i = 0; i < kManagerCount; i++) {
         registered[i] = AIOMgr_Register(kManagers[i]);
      }
   }
}

void AIOMgr_Exit(void) {
   std::lock_guard<std::mutex> guard(initLock);
   // Testing for 0 first keeps an unmatched exit from wrapping the unsigned count.
   if (initCount == 0 || --initCount != 0) {
      return;
   }
   for (size_t i = 0; i < kManagerCount; i++) {
      AIOMgr_Release(registered[i]);
      registered[i] = nullptr;
   }
}

} // extern "C"
