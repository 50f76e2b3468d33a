/*
 * The process-wide simple random generator and the random sleep of the retry loops.
 *
 * Retry back-off, lock-file numbers and temporary names need cheap values, not unpredictable
 * ones; one TT800 state, seeded with the process id, serves the whole process under the leaf
 * lock "fileSimpleRandomLock". The state and its lock are made on first use; a thread that
 * loses the race to publish the state releases its copy.
 */
#include "file/file.h"

#include <atomic>

#include <unistd.h>

#include "base/utilMem.h"
#include "base/utilSleep.h"
#include "misc/codec/random.h"
#include "pendrix/mxuser.h"
#include "platform/platformSyscall.h"

namespace {

constexpr MX_Rank kFileSimpleRandomRank = 0xff000000u;
constexpr uint32_t kSleepSliceMsec = 900;

std::atomic<MXUserExclLock *> gRandomLock{nullptr};
std::atomic<RandomTt800State *> gRandomState{nullptr};

RandomTt800State *SharedState() {
   RandomTt800State *state = gRandomState.load(std::memory_order_acquire);
   if (state == nullptr) {
      RandomTt800State *fresh = Random_Tt800Seed(static_cast<uint32_t>(Platform_Getpid()));
      if (gRandomState.compare_exchange_strong(state, fresh, std::memory_order_acq_rel)) {
         state = fresh;
      } else {
         Mem_Free(fresh);
      }
   }
   return state;
}

} // namespace

extern "C" {

uint32_t FileSimpleRandom(void) {
   MXUserExclLock *lock = MXUser_CreateSingletonExclLockInt(&gRandomLock, "fileSimpleRandomLock",
                                                           kFileSimpleRandomRank);
   RandomTt800State *state = SharedState();
   MXUser_AcquireExclLock(lock);
   uint32_t value = Random_Tt800Next(state);
   MXUser_ReleaseExclLock(lock);
   return value;
}

uint32_t FileSleepRandom(uint32_t msecMinSleepTime, uint32_t msecMaxSleepTime) {
   uint32_t msecActualSleepTime;
   if (msecMinSleepTime == msecMaxSleepTime) {
      msecActualSleepTime = msecMinSleepTime;
   } else {
      float fpRand = static_cast<float>(FileSimpleRandom()) / 4294967296.0f;
      msecActualSleepTime =
         msecMinSleepTime +
         static_cast<uint32_t>(fpRand * static_cast<float>(msecMaxSleepTime - msecMinSleepTime));
   }

   /* Long sleeps go in slices so that no single sleep runs far past its time. */
   uint32_t remaining = msecActualSleepTime;
   while (remaining > 0) {
      uint32_t slice = remaining > kSleepSliceMsec ? kSleepSliceMsec : remaining;
      Util_SleepMicroseconds(uint64_t{slice} * 1000);
      remaining -= slice;
   }
   return msecActualSleepTime;
}

}
