/*
 * The disk library's process-wide state and this system's default settings.
 */
#include "ruvedod/base/ruveDodState.h"

#include <cstdlib>

namespace {

void *HeapAlloc(void *, size_t size) {
   return malloc(size);
}

void HeapFree(void *, void *block) {
   free(block);
}

} // namespace

extern "C" {

RuveDodSettings RuveDodDefaultSettings(void) {
   RuveDodSettings s{};
   s.defaultAioMgrName = "Simple";
   s.unbufferedAioMgrName = "";
   s.lockRetryCount = 10;
   s.ignoreExtentAccess = 0;
   s.cloneChunkSectors = 2048;
   s.combineChunkSectors = 2048;
   s.zeroChunkSectors = 4096;
   s.embeddedDescSectors = 32;
   s.childDefaultGrainSectors = 128;
   s.createPermissionMode = RUVEDOD_PERM_OWNER;
   s.freeSpaceReserveSectors = 0;
   /* OPEN_LOCK means "lock the disk's files": without this two processes could write one disk. */
   s.objectLockEnabled = 1;
   s.newExtentGTEsPerGT = 512;
   s.redundantMetadata = 1;
   s.alwaysFullCheck = 0;
   s.checkFileSizeLimit = 1;
   s.gtPolicy = nullptr;
   s.coalesceGrains = 1;
   s.maxCoalescedGrains = 16;
   s.maxRunSectors = 2048;
   s.parentReadSplitSectors = 2048;
   s.gtCacheSizeKB = 4096;
   /* Write through, so that an acknowledged write survives a killed process. */
   s.gtWritePolicy = 0;
   s.rgtWritePolicy = 0;
   s.gtWritePolicyHint1 = 1;
   s.rgtWritePolicyHint1 = 1;
   s.deflateLevel = 6;
   /* Defragment and shrink build the new extent file under the old name plus this. */
   s.copyTempSuffix = ".tmp";
   s.hierBitmapAllocator = {HeapAlloc, HeapFree, nullptr};
   s.ioTraceLevel = 0;
   s.logChannels = nullptr;
   s.pluginPath = nullptr;
   return s;
}

RuveDodSettings RuveDodLibSettings = RuveDodDefaultSettings();

std::atomic<uint32_t> RuveDodInitFlag{0};
MXUserRecLock *RuveDodHandleListLock = nullptr;
DiskHandleRecord *RuveDodHandleList = nullptr;
std::atomic<uint32_t> RuveDodIOsIssued{0};
std::atomic<uint32_t> RuveDodIOsDone{0};
int32_t RuveDodIOTraceLevel = 0;
RuveDodMemAccountFn RuveDodMemAccountHook = nullptr;
const uint8_t *RuveDodZeroBuffer = nullptr;
const RuveDodWrapTable *RuveDodWrapperTable = nullptr;

bool RuveDod_IsInitialized(void) {
   return RuveDodInitFlag.load(std::memory_order_acquire) != 0;
}

void RuveDodAccountMemory(int32_t delta) {
   if (RuveDodMemAccountHook != nullptr) {
      RuveDodMemAccountHook(delta);
   }
}

} // extern "C"
