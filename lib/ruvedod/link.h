/*
 * The link record and the link operations table "link", as far as the extent formats reach
 * them so far: the two hand-over slots through which an extent's share of a request goes back
 * to the chain, or on to the extent's own storage. The other slots, and the link operations
 * themselves, come with the link layer.
 */
#pragma once

#include <cstdint>

#include "misc/container/iovector.h"
#include "ruvedod/ioCompletion.h"
#include "ruvedod/ruveDodError.h"

struct ChainIOHook;
struct DiskChain;
struct DiskLink;
struct Extent;
struct ExtentListNode;

/* How ParentRWv serves a run an extent hands back. */
enum {
   LINK_RUN_IN_EXTENT = 0,       /* the data lies in this extent */
   LINK_RUN_FROM_PARENT = 1,     /* read it from the parent link */
   LINK_RUN_ZEROS = 2,           /* it reads as zeros */
};

struct DiskLinkInterface {
   const char *typeName = nullptr;
   RuveDodError (*Open)(const char *path, uint32_t openFlags, int32_t extraSize, void *openParams,
                        void *keyCache, DiskLink **out) = nullptr;
   RuveDodError (*Close)(DiskLink *link) = nullptr;
   RuveDodError (*ParentRWv)(DiskLink *link, DiskChain *chain, Extent *extent, IOVector *iov,
                             RuveDodIOCompletion *completion, uint32_t mode, ChainIOHook *hook,
                             uint32_t rwFlags) = nullptr;
   RuveDodError (*RWv)(DiskLink *link, DiskChain *chain, IOVector *iov,
                       RuveDodIOCompletion *completion, ChainIOHook *hook,
                       uint32_t rwFlags) = nullptr;
   RuveDodError (*ExtentDoRWv)(DiskLink *link, DiskChain *chain, Extent *extent, IOVector *iov,
                               RuveDodIOCompletion *completion, uint32_t rwFlags) = nullptr;
};

struct DiskLink {
   const DiskLinkInterface *ops;
   void *node;                   /* the caller's spare bytes; first word points back here */
   ExtentListNode *extents;      /* in descriptor order */
   uint64_t capacity;
};
