/*
 * Loading a change-tracking file of arbitrary bytes. The load must end with one of the
 * tracker's codes, never a crash; a file it accepts is then marked end to end and flushed,
 * so that every header field it used as a size, an offset or a divisor was safe to use. The
 * file is in memory.
 */
#include <cstdint>
#include <cstring>
#include <string>

#include "fuzzMemFiles.h"
#include "fuzzQuietLog.h"
#include "ruvedod/tracking/changeTracker.h"
#include "ruvedod/tracking/changeTrackerInt.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   static const bool ready = (FuzzMemFiles::Install(), FuzzQuietLog(), true);
   (void)ready;
   const std::string path = FuzzMemFiles::Path("disk-ctk.img");
   FuzzMemFiles::Put("disk-ctk.img", data, size);
   /* The disk's capacity as the header states it, so that a sound file loads. */
   uint64_t capacity = 0;
   if (size >= 0x18) {
      memcpy(&capacity, data + 0x10, sizeof capacity);
   }
   for (bool readOnly : {true, false}) {
      for (bool strict : {true, false}) {
         ChangeTracker *tracker = ChangeTrackerAlloc(capacity, readOnly);
         const uint32_t err = ChangeTrackerLoad(tracker, path.c_str(), strict);
         if (err > CTK_INVALID) {
            __builtin_trap();
         }
         if (err == CTK_OK && !readOnly && ChangeTrackerPushEpoch(tracker) == CTK_OK) {
            (void)ChangeTracker_SetChanged(tracker, 0, capacity);
            (void)ChangeTrackerFlush(tracker, true);
         }
         ChangeTrackerFree(tracker);
      }
   }
   FuzzMemFiles::Reset();
   return 0;
}
