/*
 * The chain copy: what one open chain shows, copied into another. One read without buffers
 * goes over the whole source; the clone hook sees every run an extent hands back and copies
 * only what must be copied: data runs in pieces, and zeros only where the destination would
 * otherwise show something else.
 */
#include "base/log.h"
#include "base/utilMem.h"
#include "misc/container/iovector.h"
#include "ruvedod/link/chainCopy.h"
#include "ruvedod/link/chainInt.h"
#include "ruvedod/link/chainPieces.h"
#include "ruvedod/link/link.h"
#include "ruveDod.h"
#include "ruvedod/base/ruveDodProgress.h"
#include "ruvedod/base/ruveDodState.h"

using namespace ChainInt;

namespace {

constexpr uint32_t kSectorSize = 512;

struct CloneHook {
   ChainIOHook base;             /* context = the copy */
   uint32_t kind;                /* 1 */
   DiskChain *dst;
   DiskLink *dstTop;
   uint8_t wholeDisk;
   uint8_t dstZeroed;            /* the destination reads as zeros where it was not written */
};

struct CloneCopy {
   CloneHook hook;
   ChainPieceOwner owner;        /* owner.progress: the copy's progress record */
   RuveDodChainDoneFn doneFn;
   void *doneData;
   RuveDodIOCompletion *completion;   /* of the whole copy; freed after its callback */
};

/* A run turned into a zero write on the destination. */
struct ZeroWrite {
   CloneCopy *copy;
   RuveDodIOCompletion *run;
   uint64_t bytes;
};

/* Completion records are freed after their callback, which may free what they belong to. */
RuveDodIOCompletion *NewCompletion(uint64_t bytes, RuveDodIOCallback callback, void *data)
{
   RuveDodIOCompletion *completion =
      static_cast<RuveDodIOCompletion *>(Mem_CallocOrPanic(1, sizeof *completion));
   completion->bytesRemaining = bytes;
   completion->callback = callback;
   completion->clientData = data;
   completion->freeWhenDone = 1;
   return completion;
}

void Complete(RuveDodIOCompletion *completion, IOVector *iov, RuveDodError err)
{
   const uint64_t bytes = iov->numBytes;
   IOV_Free(iov);
   DiskLinkIOCompletionDone(completion, bytes, err);
}

/* Progress for bytes the copy is done with; CANCELLED once the callback said stop. */
RuveDodError Progress(CloneCopy *copy, uint64_t bytes)
{
   std::lock_guard<std::mutex> guard(copy->owner.lock);
   RuveDodProgressRecordUpdate(copy->owner.progress, bytes);
   return copy->owner.progress != nullptr && copy->owner.progress->cancel ? RUVEDOD_CANCELLED
                                                                          : RUVEDOD_SUCCESS;
}

void CloneWriteDone(void *clientData, RuveDodError err)
{
   ZeroWrite *write = static_cast<ZeroWrite *>(clientData);
   if (RuveDod_IsSuccess(err)) {
      err = Progress(write->copy, write->bytes);
   }
   RuveDodIOCompletion *run = write->run;
   const uint64_t bytes = write->bytes;
   Mem_Free(write);
   DiskLinkIOCompletionDone(run, bytes, err);
}

void CloneFinish(void *clientData, RuveDodError err)
{
   CloneCopy *copy = static_cast<CloneCopy *>(clientData);
   if (copy->doneFn != nullptr) {
      copy->doneFn(copy->doneData, err);
   }
   Mem_Free(copy->owner.progress);
   delete copy;
}

ChainPieceRun PieceRun(CloneCopy *copy, DiskChain *chain, DiskLink *link, Extent *extent,
                       const IOVector *iov, RuveDodIOCompletion *completion)
{
   ChainPieceRun run{};
   run.owner = &copy->owner;
   run.chain = chain;
   run.link = link;
   run.extent = extent;
   run.start = iov->startSector;
   run.end = iov->startSector + iov->numSectors;
   run.chunkSectors = RuveDodLibSettings.cloneChunkSectors;
   run.runCompletion = completion;
   run.runBytes = iov->numBytes;
   return run;
}

bool NoBuffers(const IOVector *iov)
{
   return iov->numEntries > 0 && iov->entries[0].iov_base == IOV_NO_BUFFER_ADDRESS;
}

/* A run the source does not hold, or holds as zeros: the destination must read as zeros. */
RuveDodError ZeroRun(CloneCopy *copy, IOVector *iov, RuveDodIOCompletion *completion)
{
   const DiskLinkNode *dstTop = static_cast<const DiskLinkNode *>(copy->hook.dstTop->node);
   if (dstTop->next != nullptr || !copy->hook.wholeDisk || copy->hook.dstZeroed) {
      Complete(completion, iov, Progress(copy, iov->numBytes));
      return RUVEDOD_ASYNC;
   }
   ZeroWrite *write = static_cast<ZeroWrite *>(Mem_CallocOrPanic(1, sizeof *write));
   write->copy = copy;
   write->run = completion;
   write->bytes = iov->numBytes;
   RuveDodIOCompletion *done = NewCompletion(iov->numBytes, CloneWriteDone, write);
   iov->read = 0;
   DiskLink *top = copy->hook.dstTop;
   const RuveDodError result =
      top->ops->RWv(top, copy->hook.dst, iov, done, &copy->hook.base, 1);
   const uint64_t bytes = iov->numBytes;
   IOV_Free(iov);
   if (result != RUVEDOD_ASYNC) {
      DiskLinkIOCompletionDone(done, bytes, result);
   }
   return RUVEDOD_ASYNC;
}

RuveDodError CloneHookFn(DiskChain *chain, DiskLink *link, Extent *extent, IOVector *iov,
                         RuveDodIOCompletion *completion, uint32_t mode, ChainIOHook *base,
                         uint32_t rwFlags)
{
   CloneCopy *copy = static_cast<CloneCopy *>(base->context);
   const RuveDodError failed = __atomic_load_n(&copy->completion->error, __ATOMIC_ACQUIRE);
   if (!RuveDod_IsSuccess(failed)) {
      Complete(completion, iov, failed);
      return RUVEDOD_ASYNC;
   }
   const bool hasParent = static_cast<DiskLinkNode *>(link->node)->next != nullptr;
   if (iov->read) {
      if (mode == LINK_RUN_FROM_PARENT && hasParent && copy->hook.wholeDisk) {
         return DiskChainServeRun(chain, link, extent, iov, completion, mode, base, rwFlags);
      }
      if (mode == LINK_RUN_FROM_PARENT || mode == LINK_RUN_ZEROS) {
         return ZeroRun(copy, iov, completion);
      }
      if (mode == LINK_RUN_IN_EXTENT) {
         ChainPieceRun run = PieceRun(copy, chain, link, extent, iov, completion);
         run.source = CHAIN_PIECE_FROM_EXTENT;
         run.sink = CHAIN_PIECE_TO_CHAIN;
         run.sinkChain = copy->hook.dst;
         IOV_Free(iov);
         return ChainPiecesStart(&run);
      }
   } else if (mode == LINK_RUN_IN_EXTENT && NoBuffers(iov)) {
      /* The destination holds data where the source reads as zeros. */
      ChainPieceRun run = PieceRun(copy, chain, link, extent, iov, completion);
      run.source = CHAIN_PIECE_ZEROS;
      run.sink = CHAIN_PIECE_TO_EXTENT;
      run.sinkChain = chain;
      run.sinkLink = link;
      run.sinkExtent = extent;
      run.sinkFlags = rwFlags;
      run.noProgress = 1;
      IOV_Free(iov);
      return ChainPiecesStart(&run);
   }
   return DiskChainServeRun(chain, link, extent, iov, completion, mode, base, rwFlags);
}

} // namespace

extern "C" {

RuveDodError DiskChainCloneChain(DiskChain *src, DiskChain *dst,
                                 RuveDodChainProgressFn progressFn, void *progressData,
                                 RuveDodChainDoneFn doneFn, void *doneData, uint8_t wholeDisk)
{
   CloneCopy *copy = new CloneCopy{};
   copy->owner.progress = DiskChainNewProgress(src->capacity, progressFn, progressData);
   copy->hook.base.context = copy;
   copy->hook.base.handler = CloneHookFn;
   copy->hook.kind = 1;
   copy->hook.dst = dst;
   copy->hook.dstTop = Top(dst);
   copy->hook.wholeDisk = (wholeDisk & DISKCHAIN_COPY_WHOLE_DISK) != 0;
   copy->hook.dstZeroed = (wholeDisk & DISKCHAIN_COPY_DEST_ZEROED) != 0;
   copy->doneFn = doneFn;
   copy->doneData = doneData;
   copy->completion = NewCompletion(src->capacity * kSectorSize, CloneFinish, copy);
   IOVector iov;
   struct iovec entry;
   IOV_InitSingle(&iov, &entry, 0, src->capacity, kSectorSize, IOV_NO_BUFFER_ADDRESS, 1);
   entry.iov_len = 0;
   DiskLink *top = Top(src);
   return top->ops->RWv(top, src, &iov, copy->completion, &copy->hook.base, 0);
}

} // extern "C"
