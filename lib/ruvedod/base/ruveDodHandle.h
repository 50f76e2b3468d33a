/* The disk handle record. */
#pragma once

#include <cstdint>

#include "misc/container/bufferPool.h"

struct DiskChain;
struct MXUserExclLock;

/*
 * The disk handle: the private area of the chain object, whose first word points back at the
 * chain; the chain reads `flags`, the field after it.
 */
struct DiskHandleRecord {
   DiskChain *chain;
   uint32_t flags;               /* the normalised open flags */
   uint32_t numIOs;
   uint32_t numSplitIOs;
   uint32_t numMergedIOs;
   BufferPool ioRecords;         /* RuveDodIORecord buffers */
   void *changeTracker;          /* a ChangeTracker, stored atomically under trackerLock */
   MXUserExclLock *trackerLock;  /* serialises every call on changeTracker */
   char *untrackedCtkPath;       /* OPEN_NOCHANGETRACK: the file the first write marks unclean */
   void *filters;
   void *digest;
   void *filtLibContext;
   void *sidecars;
   DiskHandleRecord *next;       /* the open-handle list */
};
