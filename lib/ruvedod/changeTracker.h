/*
 * Change tracking of a disk: the tracker's own error codes and their texts.
 */
#pragma once

#include <cstdint>

extern "C" {
/* The localisable message of a change-tracker code ("msg.changetracker.<name>"). */
const char *ChangeTracker_ErrorMessage(uint32_t code);
}

extern "C" {
/* Marks sectors as changed in an attached tracker. */
void ChangeTracker_MarkChanged(void *tracker, uint64_t startSector, uint64_t numSectors);
}
