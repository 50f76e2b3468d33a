/*
 * Change tracking of a disk. The tracker itself is not built yet: every code reads as the
 * tracker's text for a code it does not know.
 */
#include "ruvedod/changeTracker.h"

extern "C" const char *ChangeTracker_ErrorMessage(uint32_t code) {
   (void)code;
   return "@&!*@*@(msg.changetracker.invalid)Invalid change tracker error code";
}

extern "C" void ChangeTracker_MarkChanged(void *tracker, uint64_t startSector,
                                          uint64_t numSectors) {
   (void)tracker;
   (void)startSector;
   (void)numSectors;
}
