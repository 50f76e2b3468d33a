/*
 * Child disks: a new link over an open parent that records only what changes, a child
 * parameter block derived from a parent, a sibling (a new child of a disk's parent), and the
 * finalisation of a copied child.
 */
#pragma once

#include <cstdint>

#include "ruvedod/ruveDod.h"

struct RuveDodCreateParam;

/* The progress pair handed to the chain's FinalizeCopiedChild. */
struct RuveDodProgressPair {
   RuveDodProgressFn progressFn;
   void *progressData;
};

extern "C" {
/* A child of parent as param describes it; the capacity is the parent's. */
RuveDodError RuveDod_CreateChild(DiskHandle parent, RuveDodCreateParam *param,
                                 RuveDodProgressFn progressFn, void *progressData);
/* A parameter block for an ordinary child of parent named childName. */
RuveDodError RuveDodChildCreateParamFromParent(DiskHandle parent, const char *childName,
                                               RuveDodCreateParam *param);
/* A new child of the disk's parent (the second link of its chain). */
RuveDodError RuveDodCreateSiblingInt(DiskHandle handle, RuveDodCreateParam *param,
                                     RuveDodProgressFn progressFn, void *progressData,
                                     uint8_t withDigest);
RuveDodError RuveDod_FinalizeCopiedChild(DiskHandle handle, RuveDodProgressFn progressFn,
                                         void *progressData);
}
