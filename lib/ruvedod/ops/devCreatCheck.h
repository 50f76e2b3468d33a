/*
 * The partition check of raw-device disks made when a disk is opened for I/O.
 */
#pragma once

#include "ruveDod.h"

struct DiskChainInfo;

extern "C" {
/* PARTMISMATCH when a raw disk's partitions changed since it was created. */
RuveDodError DevCreatCheckPartitions(DiskHandle handle, DiskChainInfo *chainInfo);
}
