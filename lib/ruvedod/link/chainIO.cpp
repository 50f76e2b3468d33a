/*
 * Reads and writes through the chain: a request enters at the top link, and every run an
 * extent hands back comes here to be served by the extent itself, by the parent link, by
 * zeros or by the hook that travels with the request.
 */
#include "base/utilMem.h"
#include "misc/container/iovector.h"
#include "ruvedod/link/chain.h"
#include "ruvedod/link/link.h"
#include "ruveDod.h"
#include "ruvedod/base/ruveDodState.h"

namespace {

/* The head of the caller's private area: the chain, then the handle's open flags. */
struct ChainPrivHead {
   DiskChain *chain;
   uint32_t openFlags;
};

DiskLinkNode *NodeOf(DiskLink *link)
{
   return static_cast<DiskLinkNode *>(link->node);
}

bool HasNoBuffers(const IOVector *iov)
{
   return iov->numEntries > 0 && iov->entries[0].iov_base == IOV_NO_BUFFER_ADDRESS;
}

/* Replaces the entries by pieces of the shared zero buffer, the first piece the short one. */
void PointAtZeros(IOVector *iov)
{
   const uint64_t chunk = RUVEDOD_ZERO_BUFFER_SIZE;
   const uint64_t bytes = iov->numBytes;
   const uint32_t pieces = static_cast<uint32_t>((bytes + chunk - 1) / chunk);
   if (pieces > iov->numEntries) {
      struct iovec *entries =
         static_cast<struct iovec *>(Mem_MallocOrPanic(pieces * sizeof(struct iovec)));
      Mem_Free(iov->allocEntries);
      iov->allocEntries = entries;
      iov->entries = entries;
   }
   void *zeros = const_cast<uint8_t *>(RuveDodZeroBuffer);
   iov->entries[0].iov_base = zeros;
   iov->entries[0].iov_len = static_cast<size_t>((bytes - 1) % chunk + 1);
   for (uint32_t i = 1; i < pieces; i++) {
      iov->entries[i].iov_base = zeros;
      iov->entries[i].iov_len = static_cast<size_t>(chunk);
   }
   iov->numEntries = pieces;
}

RuveDodError Serve(DiskChain *chain, DiskLink *link, Extent *extent, IOVector *iov,
                   RuveDodIOCompletion *completion, uint32_t mode, ChainIOHook *hook,
                   uint32_t rwFlags)
{
   if (mode == LINK_RUN_IN_EXTENT) {
      return link->ops->ExtentDoRWv(link, chain, extent, iov, completion, rwFlags);
   }
   DiskLinkNode *parent = NodeOf(link)->next;
   if (iov->read) {
      if (parent != nullptr && mode != LINK_RUN_ZEROS) {
         DiskLink *parentLink = parent->link;
         return parentLink->ops->RWv(parentLink, chain, iov, completion, hook,
                                     rwFlags | LINK_RW_UPDATE_CID);
      }
      if (!HasNoBuffers(iov)) {
         IOV_ZeroFill(iov);
      }
      DiskLinkIOCompletionDone(completion, iov->numBytes, RUVEDOD_SUCCESS);
      return RUVEDOD_ASYNC;
   }
   const bool zeroData = HasNoBuffers(iov) || IOV_IsAllZero(iov);
   if (zeroData) {
      if (parent == nullptr || mode == LINK_RUN_ZEROS || iov->numBytes == 0) {
         DiskLinkIOCompletionDone(completion, iov->numBytes, RUVEDOD_SUCCESS);
         return RUVEDOD_ASYNC;
      }
      /* Below lies a parent whose data would show through: store the zeros. */
      PointAtZeros(iov);
   }
   return link->ops->ExtentDoRWv(link, chain, extent, iov, completion, rwFlags);
}

} // namespace

extern "C" {

RuveDodError DiskChainRWv(DiskChain *chain, IOVector *iov, RuveDodIOCompletion *completion,
                          uint32_t rwFlags)
{
   const ChainPrivHead *handle = static_cast<const ChainPrivHead *>(chain->priv);
   if (handle == nullptr || (handle->openFlags & RUVEDOD_OPEN_NOCIDUPDATE) == 0) {
      rwFlags |= LINK_RW_UPDATE_CID;
   }
   DiskLink *top = chain->links->link;
   return top->ops->RWv(top, chain, iov, completion, nullptr, rwFlags);
}

RuveDodError DiskChainServeRun(DiskChain *chain, DiskLink *link, Extent *extent, IOVector *iov,
                               RuveDodIOCompletion *completion, uint32_t mode,
                               ChainIOHook *hook, uint32_t rwFlags)
{
   const RuveDodError result = Serve(chain, link, extent, iov, completion, mode, hook, rwFlags);
   IOV_Free(iov);
   return result;
}

/* The run's vector is freed here once it is served, unless a hook took it. */
RuveDodError DiskChainParentRWv(DiskChain *chain, DiskLink *link, Extent *extent, IOVector *iov,
                                RuveDodIOCompletion *completion, uint32_t mode,
                                ChainIOHook *hook, uint32_t rwFlags)
{
   if (hook != nullptr) {
      return hook->handler(chain, link, extent, iov, completion, mode, hook, rwFlags);
   }
   return DiskChainServeRun(chain, link, extent, iov, completion, mode, hook, rwFlags);
}

} // extern "C"
