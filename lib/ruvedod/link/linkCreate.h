/*
 * Making links from a custom create parameter block, and growing an open link.
 */
#pragma once

#include <cstdint>

#include "ruvedod/link/link.h"
#include "ruveDod.h"
#include "ruvedod/base/ruveDodCreate.h"

struct Descriptor;

extern "C" {
/* A progress record over max sectors (at least 1), or NULL without a progress function. */
RuveDodProgressRecord *DiskLinkNewProgress(uint64_t max, DiskLinkProgressFn progressFn,
                                           void *progressData);
/* Validates a custom extent list; INVAL (logged) for a list a link cannot be made from. */
RuveDodError DiskLinkCheckExtentDescriptors(RuveDodCreateParam *param);
/* Accounts each extent to its file system in fsList; allFit is cleared when one cannot fit. */
RuveDodError DiskLinkCheckExtents(RuveDodCreateParam *param, RuveDodFsUsage **fsList,
                                  uint8_t *allFit);
/* The extents, then the descriptor, then the objects' finalisation; a failure removes what
 * the create made. */
RuveDodError DiskLinkCreate(RuveDodCreateParam *param, DiskLinkProgressFn progressFn,
                            void *progressData);
/* Finishes the creation of each object-named extent, up to the first without a name. */
RuveDodError DiskLinkFinalizeCreate(RuveDodCreateParam *param);
/*
 * Adds count extents after the link's last (or, with replaceLast, in place of it, the first
 * new extent then being the last one made longer) and rewrites the descriptor. INVAL for a
 * link holding lines other than SPARSE, FLAT, KRAVO, KRAVOSPARSE or SESPARSE, and for new
 * extents of a type without a table.
 */
RuveDodError DiskLinkGrow(DiskLink *link, void *keyRing, ExtentCreateParam *newExtents,
                          int32_t count, uint32_t adapterType, uint8_t replaceLast,
                          DiskLinkProgressFn progressFn, void *progressData);
/*
 * A custom create parameter that lists the link's extents (all, or all but the last with
 * replaceLast) followed by copies of the new ones; *totalSectors is the sum of their lengths.
 * An encrypted link's parameter carries an enabled crypto parameter over keyRing.
 * Free it with DiskLinkFreeGrowParam.
 */
RuveDodError DiskLinkMakeGrowParam(const Descriptor *desc, const DiskLinkInfo *info,
                                   const ExtentCreateParam *newExtents, CryptoKeyedData *dataKey,
                                   void *keyRing, uint32_t adapterType, uint8_t replaceLast,
                                   int32_t count, uint64_t *totalSectors,
                                   RuveDodCreateParam **out);
void DiskLinkFreeGrowParam(RuveDodCreateParam *param);
}
