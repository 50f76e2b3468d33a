/*
 * Combine: the data of a range of adjacent links is folded into the range's lowest link, the
 * destination, by one read of the range through the ordinary read path per chunk, whose runs
 * the combine hook copies into the destination. Each source link keeps a resume sector below
 * which its data is already in the destination; the marks are stored in its disk database at
 * checkpoints and on cancel, so that a later combine into the same destination skips that part.
 *
 * The destination's change tracking is not the chain's business, but it must not be left
 * vouching for a disk the combine changed: the chain's combine watch, when its owner set one,
 * hears of the combine before the first write, of every run before it is written, and of the
 * end once the destination's data is flushed, before the result is reported.
 */
#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>

#include "base/log.h"
#include "base/utilMem.h"
#include "misc/container/iovector.h"
#include "ruvedod/link/chainInt.h"
#include "ruvedod/link/chainPieces.h"
#include "ruvedod/link/chainCombine.h"
#include "ruvedod/descriptor/descriptor.h"
#include "ruvedod/interface/linkInfo.h"
#include "ruveDod.h"
#include "ruvedod/base/ruveDodProgress.h"
#include "ruvedod/base/ruveDodState.h"

using namespace ChainInt;

namespace {

constexpr uint32_t kSectorSize = 512;
constexpr int kLogBogus = 1545;
constexpr int kLogCID = 1544;
constexpr char kResumeKey[] = "resumeConsolidateSector";
constexpr char kDestKey[] = "consolidateDestFileName";
constexpr char kAlternateKey[] = "alternateParentCID";

// 0x200000 sectors of 512 bytes are 1 GiB of runs between two checkpoints. Atomic because the test
// setter may change it while hook calls read it.
std::atomic<uint64_t> gCheckpointSectors{0x200000};

// Passed along with each read that the combine issues. The handler gets back to the state through
// base.context, so the other fields are reached through the state and not by casting the hook.
struct CombineHook {
   ChainIOHook base;             /* context = the state */
   uint32_t kind;                /* 0 */
   DiskLinkNode *dest;
   DiskLinkNode *rangeTop;
   char *destFileName;
   uint64_t sectorsSinceCheckpoint;   /* under owner.lock */
};

// Lives from Start to Finish, with chain->combine pointing at it; a null pointer there means no
// combine is running. Whatever can complete a chunk can also reach Finish and delete the state, so
// callers read chain->combine again after such a call before they touch a field.
struct CombineState {
   DiskChain *chain;
   DiskLinkNode *rangeTop;
   // First sector not yet handed out. It moves when a chunk is issued, not when it completes, so
   // it says nothing about how much has been written.
   uint64_t position;
   RuveDodProgressRecord *progress;
   RuveDodChainDoneFn doneFn;
   void *doneData;
   RuveDodChainDoneFn chunkDoneFn;
   void *chunkDoneData;
   uint32_t topCID;
   CombineHook hook;
   uint64_t chunkSectors;
   RuveDodIOCompletion *chunk;   /* of the chunk in flight; freed after its callback */
   // Steps asked for while the chain was waiting; DiskChainCombinePoll replays them.
   int32_t deferredSteps;
   std::atomic<uint8_t> stepActive;   /* exchanged: the step and the chunk's end race for it */
   // Set before a cancel drains the links. It ends the loop in DiskChainCombineStep and keeps
   // NextChunkDone from asking for more work.
   uint8_t cancelled;
   // owner.lock guards the progress record, the checkpoint counter and the reads of the resume
   // sectors.
   ChainPieceOwner owner;
   const ChainCombineWatch *watch;
   void *watchSession;           /* the watch's, or NULL when it wants no runs */
};

CombineState *StateOf(const DiskChain *chain)
{
   return static_cast<CombineState *>(chain->combine);
}

DiskLinkNode *NodeOf(DiskLink *link)
{
   return static_cast<DiskLinkNode *>(link->node);
}

const char *LinkName(const DiskLink *link)
{
   return link->desc != nullptr && link->desc->path != nullptr ? link->desc->path : "";
}

/* Every key of the sources, the lowest first so that newer values win, into the destination. */
RuveDodError CopyDDB(DiskLinkNode *dest, DiskLinkNode *rangeTop)
{
   static const char fn[] = "DiskChainCombineCopyDDB";
   // The first two keys record how far a source has been folded and into which disk. They describe
   // the source's own state and would be wrong as entries of the destination.
   static const char *const skipped[] = {kResumeKey, kDestKey,  "digestFilename",
                                         "digestType", "grain", "sidecars"};
   DiskLink *destLink = dest->link;
   RuveDodError err = RUVEDOD_SUCCESS;
   // Walks from the link just above the destination up to rangeTop. With top A, then B, then
   // destination C, B's keys are set first and A's afterwards, so a key held by both ends with A's
   // value.
   for (DiskLinkNode *node = dest->prev; node != nullptr && RuveDod_IsSuccess(err);
        node = node == rangeTop ? nullptr : node->prev) {
      DiskLink *link = node->link;
      char **keys = link->ops->DBEnum != nullptr ? link->ops->DBEnum(link) : nullptr;
      for (char **key = keys; key != nullptr && *key != nullptr; key++) {
         bool skip = false;
         for (const char *name : skipped) {
            skip = skip || strcmp(*key, name) == 0;
         }
         // After a failure the remaining keys are passed over, and the outer loop stops before the
         // next link.
         if (skip || !RuveDod_IsSuccess(err)) {
            continue;
         }
         char *value = nullptr;
         err = link->ops->DBGet(link, *key, &value);
         if (RuveDod_IsSuccess(err)) {
            // The 1 delays the write, so that many entries are flushed together below. A key
            // without a value is stored as an empty string.
            err = destLink->ops->DBSet(destLink, *key, value != nullptr ? value : "", 1);
            if (!RuveDod_IsSuccess(err)) {
               Log("RUVEDOD-CHAIN : %s: Failed to set DDB entry: %s (%d).\n", fn, *key, err);
            }
         }
         Mem_Free(value);
      }
      // The key array and its strings belong to the caller of DBEnum, so they are freed after a
      // failure as well.
      for (char **key = keys; key != nullptr && *key != nullptr; key++) {
         Mem_Free(*key);
      }
      Mem_Free(keys);
   }
   if (!RuveDod_IsSuccess(err)) {
      return err;
   }
   // A null key sets nothing and flushes the entries delayed above.
   err = destLink->ops->DBSet(destLink, nullptr, nullptr, 0);
   if (!RuveDod_IsSuccess(err)) {
      Log("RUVEDOD-CHAIN : %s: Failed to flush delayed DDB entries: %s (%d).\n", fn,
          RuveDod_Err2String(err), err);
   }
   return err;
}

// Changes one CID inside info and writes the whole record back, so info must have come from this
// same link. The failure text is a log format with one %s, which receives the function name.
RuveDodError SetCIDs(DiskLink *link, DiskLinkInfo *info, bool parent, uint32_t cid,
                     const char *failure)
{
   static const char fn[] = "DiskChainUpdateCIDsAfterCombine";
   (parent ? info->parentCID : info->cid) = cid;
   const RuveDodError err = link->ops->SetInfo(link, info);
   if (!RuveDod_IsSuccess(err)) {
      Log(failure, fn);
      return err;
   }
   Log_Level(kLogCID, parent ? "RUVEDOD-CHAIN : Updated parentCID of %s to %x.\n"
                             : "RUVEDOD-CHAIN : Updated CID of %s to %x.\n",
             LinkName(link), cid);
   return RUVEDOD_SUCCESS;
}

/*
 * The destination takes the range top's CID; the lowest source follows it, bridged by
 * "alternateParentCID" so that a crash between the two writes leaves a chain that opens.
 */
RuveDodError UpdateCIDs(DiskLinkNode *dest, DiskLinkNode *rangeTop, uint32_t topCID)
{
   static const char fn[] = "DiskChainUpdateCIDsAfterCombine";
   // Both callers reject ranges of fewer than two links, so the destination has a link above it
   // here.
   DiskLink *lowest = dest->prev->link;
   DiskLink *destLink = dest->link;
   DiskLinkInfo *lowInfo = nullptr;
   DiskLinkInfo *destInfo = nullptr;
   DiskLinkInfo *topInfo = nullptr;
   RuveDodError err = lowest->ops->GetInfo(lowest, &lowInfo);
   if (RuveDod_IsSuccess(err)) {
      err = destLink->ops->GetInfo(destLink, &destInfo);
   }
   if (RuveDod_IsSuccess(err)) {
      err = rangeTop->link->ops->GetInfo(rangeTop->link, &topInfo);
   }
   if (RuveDod_IsSuccess(err) && destInfo->cid == topInfo->cid) {
      Log_Level(kLogCID, "RUVEDOD-CHAIN : All relevant CIDS are already set to %x, not updating.\n",
                destInfo->cid);
   } else if (RuveDod_IsSuccess(err)) {
      char text[16];
      snprintf(text, sizeof text, "%08x", topCID);
      // Say the destination's CID and the source's parentCID are both aaaa and the top's CID is
      // bbbb. First the source gets the alternate 0000bbbb, then the destination's CID becomes
      // bbbb. Between these writes parentCID matches the old value and the alternate matches the
      // new one. Each further write happens only if the one before it succeeded.
      err = lowest->ops->DBSet(lowest, kAlternateKey, text, 0);
      if (!RuveDod_IsSuccess(err)) {
         Log("RUVEDOD-CHAIN : %s: Failed to update alternateParentCID of destinations childto "
             "DDB.\n", fn);
      }
      if (RuveDod_IsSuccess(err)) {
         err = SetCIDs(destLink, destInfo, false, topCID,
                       "RUVEDOD-CHAIN : %s: Failed to update cid of the destination.");
      }
      if (RuveDod_IsSuccess(err)) {
         err = lowest->ops->DBRemove(lowest, kAlternateKey, 1);
         if (!RuveDod_IsSuccess(err)) {
            Log("RUVEDOD-CHAIN : %s: Failed to remove alternateParentCID from DDB "
                "ofdestination's child.\n", fn);
         }
      }
      if (RuveDod_IsSuccess(err)) {
         err = SetCIDs(lowest, lowInfo, true, topCID,
                       "RUVEDOD-CHAIN : %s: Failed to update parentCID of the destination's "
                       "child.");
      }
   }
   // A null entry is a record that was not fetched because an earlier GetInfo failed; the others
   // are owned here.
   for (DiskLinkInfo *info : {lowInfo, destInfo, topInfo}) {
      if (info != nullptr) {
         DiskLinkFreeInfo(info);
      }
   }
   return err;
}

/* Makes the resume sectors durable: the destination's writes first, then each source's mark. */
void WriteConsolidateInfo(CombineState *state)
{
   static const char fn[] = "DiskChainWriteConsolidateInfo";
   DiskLink *destLink = state->hook.dest->link;
   // The wait and the Sync come before the marks because a mark ahead of the destination's data
   // would make a later combine skip sectors that still need copying.
   destLink->ops->WaitForIO(destLink);
   (void)destLink->ops->Sync(destLink);
   for (DiskLinkNode *node = state->rangeTop; node != state->hook.dest; node = node->next) {
      DiskLink *link = node->link;
      uint64_t sector = 0;
      {
         std::lock_guard<std::mutex> guard(state->owner.lock);
         sector = link->ops->GetResumeConsolidateSector(link, nullptr);
      }
      // Zero means that nothing of this link has been recorded as folded, so there is no mark to
      // store.
      if (sector == 0) {
         continue;
      }
      char text[32];
      snprintf(text, sizeof text, "%" PRIu64, sector);
      RuveDodError err = link->ops->DBSet(link, kResumeKey, text, 1);
      if (!RuveDod_IsSuccess(err)) {
         Log("RUVEDOD-CHAIN : %s: DDB_RESUME_CONSOLIDATE_SECTOR set failed:%s (%d)\n", fn,
             RuveDod_Err2String(err), err);
      }
      // The sector means something only for this destination, so its name is stored beside it. A
      // failure to store either is logged and the combine goes on.
      err = link->ops->DBSet(link, kDestKey, state->hook.destFileName, 0);
      if (!RuveDod_IsSuccess(err)) {
         Log("RUVEDOD-CHAIN : %s: DDB_CONSOLIDATE_DEST_FILENAME set failed:%s (%d)\n", fn,
             RuveDod_Err2String(err), err);
      }
   }
}

/* The range's top and destination nodes and the range top's CID; then the sources' disk
 * database goes into the destination (a failure logged with copyFailure when given). */
RuveDodError TakeRange(DiskChain *chain, uint32_t linkOffset, uint32_t numLinks, const char *fn,
                       const char *copyFailure, DiskLinkNode **rangeTop, DiskLinkNode **dest,
                       uint32_t *topCID)
{
   *rangeTop = NodeAt(chain, linkOffset);
   *dest = NodeAt(chain, linkOffset + numLinks - 1);
   DiskLinkInfo *info = nullptr;
   // The CID is read before any data moves and is kept until UpdateCIDs gives it to the
   // destination.
   const RuveDodError err = (*rangeTop)->link->ops->GetInfo((*rangeTop)->link, &info);
   if (!RuveDod_IsSuccess(err)) {
      Log("RUVEDOD-CHAIN : %s: Failed to get link info of bottommost link.\n", fn);
      return err;
   }
   *topCID = info->cid;
   DiskLinkFreeInfo(info);
   const RuveDodError copied = CopyDDB(*dest, *rangeTop);
   if (!RuveDod_IsSuccess(copied) && copyFailure != nullptr) {
      Log(copyFailure, fn);
   }
   return copied;
}

/* The watch's end: the destination's data is made durable first, so that its change
 * tracking never vouches for writes that a crash could still lose track of. */
void EndWatch(CombineState *state)
{
   // Without a session there is nobody to tell, and the extra flush is skipped.
   if (state->watchSession == nullptr) {
      return;
   }
   DiskLink *destLink = state->hook.dest->link;
   destLink->ops->WaitForIO(destLink);
   // The result of the Sync goes to the watch, which learns in this way whether the destination's
   // data is known to be on disk.
   const bool synced = RuveDod_IsSuccess(destLink->ops->Sync(destLink));
   state->watch->End(state->watchSession, synced);
   state->watchSession = nullptr;
}

// The one place where a combine ends. Cancelling stores the resume marks; success updates the
// CIDs, and a failure there becomes the result that is reported. Any other error does neither, so
// what earlier checkpoints stored stays as it is.
void Finish(DiskChain *chain, RuveDodError result)
{
   CombineState *state = StateOf(chain);
   if (RuveDod_ErrorCode(result) == RUVEDOD_CANCELLED) {
      WriteConsolidateInfo(state);
   } else if (RuveDod_IsSuccess(result)) {
      result = UpdateCIDs(state->hook.dest, state->rangeTop, state->topCID);
   }
   EndWatch(state);
   // Cleared before doneFn, so that the callback finds no combine running and may start another.
   // The old state is deleted after the callback, so a new one cannot share its address, and
   // pointer comparisons with chain->combine stay meaningful.
   chain->combine = nullptr;
   if (state->doneFn != nullptr) {
      state->doneFn(state->doneData, result);
   }
   Mem_Free(state->hook.destFileName);
   Mem_Free(state->progress);
   delete state;
}

void ReportBytes(CombineState *state, uint64_t bytes)
{
   std::lock_guard<std::mutex> guard(state->owner.lock);
   RuveDodProgressRecordUpdate(state->progress, bytes);
}

void Complete(RuveDodIOCompletion *completion, IOVector *iov, RuveDodError err)
{
   // Read before IOV_Free, which ends the use of iov.
   const uint64_t bytes = iov->numBytes;
   IOV_Free(iov);
   DiskLinkIOCompletionDone(completion, bytes, err);
}

// Called for each run the read finds. The hook takes over iov: each path either frees it or hands
// it to DiskChainServeRun. RUVEDOD_ASYNC means that the run's outcome arrives through completion,
// even when that has already happened.
RuveDodError CombineHookFn(DiskChain *chain, DiskLink *link, Extent *extent, IOVector *iov,
                           RuveDodIOCompletion *completion, uint32_t mode, ChainIOHook *base,
                           uint32_t rwFlags)
{
   CombineState *state = static_cast<CombineState *>(base->context);
   // Another run of the same chunk may record an error at any moment, hence the atomic load. Once
   // one has failed, later runs are completed with that error and not copied.
   const RuveDodError failed = __atomic_load_n(&state->chunk->error, __ATOMIC_ACQUIRE);
   if (!RuveDod_IsSuccess(failed)) {
      Complete(completion, iov, failed);
      return RUVEDOD_ASYNC;
   }
   bool checkpoint = false;
   {
      std::lock_guard<std::mutex> guard(state->owner.lock);
      // The test comes before this run is counted. With the default limit and runs of 0x80000
      // sectors, four runs bring the counter to 0x200000; the fifth triggers the checkpoint and
      // leaves the counter at 0x80000. Resetting under the lock lets a single caller take each
      // checkpoint.
      if (state->hook.sectorsSinceCheckpoint >= gCheckpointSectors.load()) {
         checkpoint = true;
         state->hook.sectorsSinceCheckpoint = 0;
      }
      state->hook.sectorsSinceCheckpoint += iov->numSectors;
   }
   // Done outside the lock above, because WriteConsolidateInfo takes owner.lock itself and
   // std::mutex is not recursive.
   if (checkpoint) {
      WriteConsolidateInfo(state);
   }
   if (mode == LINK_RUN_FROM_PARENT) {
      // The lowest source does not hold this run, so the destination already shows the right data.
      // The sectors count as progress and nothing is written. Higher sources pass the run on with
      // the same hook, so a lower source can supply it.
      if (NodeOf(link)->next == state->hook.dest) {
         ReportBytes(state, iov->numBytes);
         Complete(completion, iov, RUVEDOD_SUCCESS);
         return RUVEDOD_ASYNC;
      }
      return DiskChainServeRun(chain, link, extent, iov, completion, mode, base, rwFlags);
   }
   if (mode != LINK_RUN_IN_EXTENT && mode != LINK_RUN_ZEROS) {
      return DiskChainServeRun(chain, link, extent, iov, completion, mode, base, rwFlags);
   }
   const uint64_t start = iov->startSector;
   const uint64_t end = start + iov->numSectors;
   uint64_t resume = 0;
   {
      std::lock_guard<std::mutex> guard(state->owner.lock);
      resume = link->ops->GetResumeConsolidateSector(link, nullptr);
   }
   /* Below the resume sector this link's data is already in the destination. */
   const uint64_t from = resume > start ? (resume < end ? resume : end) : start;
   // For a run of sectors 1000 to 1200, a resume sector of 900 copies the whole run. With 1100,
   // from is 1100 and 100 sectors, 51200 bytes, are reported as done. With 5000, from is clamped
   // to 1200 and nothing is left to copy. Counting the skipped part lets a resumed combine still
   // account for the full capacity.
   if (from > start) {
      ReportBytes(state, (from - start) * kSectorSize);
   }
   if (from == end) {
      Complete(completion, iov, RUVEDOD_SUCCESS);
      return RUVEDOD_ASYNC;
   }
   // Only the part about to be written is announced, and before the pieces start.
   if (state->watchSession != nullptr) {
      state->watch->Written(state->watchSession, from, end - from);
   }
   ChainPieceRun run{};
   run.owner = &state->owner;
   // A run of zeros is written out too, because a lower link may hold other data at those sectors.
   run.source = mode == LINK_RUN_IN_EXTENT ? CHAIN_PIECE_FROM_EXTENT : CHAIN_PIECE_ZEROS;
   run.chain = chain;
   run.link = link;
   run.extent = extent;
   run.sink = CHAIN_PIECE_TO_LINK;
   run.sinkChain = chain;
   run.sinkLink = state->hook.dest->link;
   run.sinkFlags = 0;
   run.start = from;
   run.end = end;
   run.chunkSectors = RuveDodLibSettings.cloneChunkSectors;
   run.trackResume = 1;
   run.runCompletion = completion;
   // The size of the whole run, including a front part skipped by the resume sector, since the
   // chunk expects the bytes of its full range. In the run from 1000 to 1200 with resume sector
   // 1100 this is 102400, although the pieces cover 51200.
   run.runBytes = iov->numBytes;
   // Everything needed from iov has been copied into run by now.
   IOV_Free(iov);
   return ChainPiecesStart(&run);
}

void NextChunkDone(void *clientData, RuveDodError err)
{
   static const char fn[] = "DiskChainCombineNextChunkDone";
   DiskChain *chain = static_cast<DiskChain *>(clientData);
   CombineState *state = StateOf(chain);
   if (state == nullptr) {
      Log("RUVEDOD-CHAIN : %s: Combine state has already been torn apart.\n", fn);
      return;
   }
   // The completion record is freed after this callback, so the pointer must not outlive it.
   state->chunk = nullptr;
   if (!RuveDod_IsSuccess(err)) {
      Log("RUVEDOD-CHAIN : Combine failed due to %s (0x%x). Cancelling.\n",
          RuveDod_Err2String(err), err);
      Finish(chain, err);
      return;
   }
   // position reached the capacity when the last chunk was handed out, so success here ends the
   // combine.
   if (state->position >= chain->capacity) {
      Finish(chain, RUVEDOD_SUCCESS);
      return;
   }
   // A 1 means the step that issued this chunk has not looked yet; it will find 0 and issue the
   // next chunk in its own loop. A 0 means that step has already returned, so the owner is told
   // through chunkDoneFn and can ask for another. Chunks that complete inside RWv therefore loop
   // instead of nesting calls.
   if (state->stepActive.exchange(0) != 0) {
      return;
   }
   if (!state->cancelled && state->chunkDoneFn != nullptr) {
      state->chunkDoneFn(state->chunkDoneData, RUVEDOD_SUCCESS);
   }
}

RuveDodError Start(DiskChain *chain, const DiskChainCombineArgs *args)
{
   static const char fn[] = "DiskChainCombine";
   if (chain->combine != nullptr) {
      Log("RUVEDOD-CHAIN : combine is already in progress.\n");
      return RUVEDOD_INVAL;
   }
   const uint32_t n = CountLinks(chain);
   const uint32_t numLinks = args->numLinks;
   const uint32_t linkOffset = args->linkOffset;
   // The two single comparisons come first, so the sum is formed only from values no larger than
   // the chain. In a chain of 4, offset 1 with 3 links is accepted: node 1 is the top and node 3
   // the destination. Fewer than two links would leave no source.
   if (numLinks > n || linkOffset > n || linkOffset + numLinks > n || numLinks < 2) {
      Log_Level(kLogBogus, "RUVEDOD-CHAIN : bogus numLinks or linkOffset: %d %d, chainLen = %d\n",
                numLinks, linkOffset, n);
      return RUVEDOD_INVAL;
   }
   DiskLinkNode *rangeTop = nullptr;
   DiskLinkNode *dest = nullptr;
   uint32_t topCID = 0;
   RuveDodError err =
      TakeRange(chain, linkOffset, numLinks, fn, nullptr, &rangeTop, &dest, &topCID);
   if (!RuveDod_IsSuccess(err)) {
      return err;
   }
   DiskLinkInfo *info = nullptr;
   err = dest->link->ops->GetInfo(dest->link, &info);
   if (!RuveDod_IsSuccess(err)) {
      Log("RUVEDOD-CHAIN : %s: Failed to get link info of destination link.\n", fn);
      return err;
   }
   void *watchSession = nullptr;
   if (chain->combineWatch != nullptr) {
      // Runs before the state exists, so a refusal needs no more cleanup than freeing info. No
      // later path in Start returns an error, so a session that was opened reaches the state and
      // is closed by EndWatch.
      err = chain->combineWatch->Begin(chain->combineWatchContext, info, dest->link->openFlags,
                                       &watchSession);
      if (!RuveDod_IsSuccess(err)) {
         DiskLinkFreeInfo(info);
         return err;
      }
   }
   CombineState *state = new CombineState{};
   state->watch = chain->combineWatch;
   state->watchSession = watchSession;
   state->progress = DiskChainNewProgress(chain->capacity, args->progressFn, args->progressData);
   state->owner.progress = state->progress;
   state->hook.base.context = state;
   state->hook.base.handler = CombineHookFn;
   state->hook.kind = 0;
   state->hook.dest = dest;
   state->hook.rangeTop = rangeTop;
   // A copy of its own, because info is freed next while the name is needed until Finish.
   state->hook.destFileName =
      Mem_StrdupOrPanic(info->descFileName != nullptr ? info->descFileName : "");
   DiskLinkFreeInfo(info);
   // Each source is given the destination's name before its resume sector is read, and that sector
   // is the starting point for tracking its pieces.
   for (DiskLinkNode *node = rangeTop; node != dest; node = node->next) {
      DiskLink *link = node->link;
      (void)link->ops->UpdateConsolidateInfo(link, state->hook.destFileName);
      state->owner.resume[link].doneTop = link->ops->GetResumeConsolidateSector(link, nullptr);
   }
   state->chain = chain;
   state->rangeTop = rangeTop;
   state->doneFn = args->doneFn;
   state->doneData = args->doneData;
   state->chunkDoneFn = args->chunkDoneFn;
   state->chunkDoneData = args->chunkDoneData;
   state->topCID = topCID;
   const uint64_t chunk = RuveDodLibSettings.combineChunkSectors;
   // A configured size of 0 becomes 1, since a chunk of no sectors would never advance position.
   // Without useChunkSize the whole capacity goes out as one chunk.
   state->chunkSectors = args->useChunkSize ? (chunk != 0 ? chunk : 1) : chain->capacity;
   // Set once the state is complete, because the step finds it through the chain. That step may
   // already finish the combine and delete the state, so it is not used below.
   chain->combine = state;
   /* Folding inside the storage needs a host that offers it; this host does not. */
   (void)chain->ops->CombineStep(chain);
   return RUVEDOD_SUCCESS;
}

} // namespace

extern "C" {

RuveDodError DiskChainCombine(DiskChain *chain, void *args)
{
   if (args == nullptr) {
      return RUVEDOD_INVAL;
   }
   return Start(chain, static_cast<const DiskChainCombineArgs *>(args));
}

RuveDodError DiskChainCombineStep(DiskChain *chain)
{
   CombineState *state = StateOf(chain);
   if (state == nullptr) {
      Log("RUVEDOD-CHAIN : either combine is not set-up for asynchronous mode or hasbeen "
          "completed or cancelled or cancelled.\n");
      return RUVEDOD_INVAL;
   }
   // While the links are being drained no new reads may start; the request is counted for the
   // poll.
   if (chain->waiting) {
      state->deferredSteps++;
      return RUVEDOD_ASYNC;
   }
   if (state->position >= chain->capacity) {
      Log("RUVEDOD-CHAIN : either combine has already been completed or enough workhas been "
          "started to complete the operation.\n ");
      return RUVEDOD_INVAL;
   }
   for (;;) {
      const uint64_t left = chain->capacity - state->position;
      // The last chunk takes what is left: a capacity of 1000 with chunks of 400 gives 400, 400
      // and 200.
      const uint64_t count = state->chunkSectors < left ? state->chunkSectors : left;
      IOVector iov;
      struct iovec entry;
      // The read carries no memory, only a range. Its purpose is to have the range split into
      // runs, which the hook then copies.
      IOV_InitSingle(&iov, &entry, state->position, count, kSectorSize, IOV_NO_BUFFER_ADDRESS, 1);
      entry.iov_len = 0;
      // Advanced before the read, because NextChunkDone may run inside RWv and judges by position
      // whether the combine is complete.
      state->position += count;
      const bool last = state->position >= chain->capacity;
      RuveDodIOCompletion *chunk =
         static_cast<RuveDodIOCompletion *>(Mem_CallocOrPanic(1, sizeof *chunk));
      chunk->bytesRemaining = count * kSectorSize;
      chunk->callback = NextChunkDone;
      chunk->clientData = chain;
      chunk->freeWhenDone = 1;
      state->chunk = chunk;
      // Must be set before RWv for the same reason; set afterwards, it would overwrite the mark of
      // a chunk that had already ended.
      state->stepActive.store(1);
      DiskLink *top = state->rangeTop->link;
      const RuveDodError result =
         top->ops->RWv(top, chain, &iov, chunk, &state->hook.base, 1);
      /* The combine may be over and its state gone once the last chunk is handed out. */
      if (last || StateOf(chain) != state) {
         return result;
      }
      // Still 1 means the chunk is in flight, and its callback will carry on. A 0 means it ended
      // during the call, so the loop issues the next one.
      if (state->stepActive.exchange(0) != 0) {
         return result;
      }
      if (state->cancelled) {
         return result;
      }
   }
}

/* Drains every link, then ends a combine still running with CANCELLED. */
RuveDodError DiskChainCombineCancel(DiskChain *chain)
{
   CombineState *state = StateOf(chain);
   if (state == nullptr) {
      Log("RUVEDOD-CHAIN : Either combine has already completed or been cancelled or is not "
          "cancellable.\n");
      return RUVEDOD_INVAL;
   }
   // Set before the drain, so that chunks ending during it do not ask for further steps.
   state->cancelled = 1;
   chain->waiting = 1;
   bool busy = true;
   // Finishing I/O on one link can start I/O on another, such as the write that follows a piece's
   // read. The passes repeat until one finds every link idle. WaitForIO stands first in the
   // expression so that it is called even when busy is already true.
   while (busy) {
      busy = false;
      for (DiskLinkNode *node = chain->links; node != nullptr; node = node->next) {
         busy = node->link->ops->WaitForIO(node->link) != 0 || busy;
      }
   }
   chain->waiting = 0;
   // The drain may have completed the last chunk or delivered an error, and Finish has then run.
   // Only the pointer is compared, since state may already be deleted.
   if (StateOf(chain) == state) {
      Finish(chain, RUVEDOD_CANCELLED);
   }
   return RUVEDOD_SUCCESS;
}

void DiskChainCombineClose(DiskChain *chain)
{
   if (chain->combine == nullptr) {
      return;
   }
   Log("RUVEDOD-CHAIN : Closing handle while combine in progress. Cancelling combine.\n");
   (void)DiskChainCombineCancel(chain);
}

void DiskChainCombinePoll(DiskChain *chain)
{
   CombineState *state = StateOf(chain);
   // The state is looked up again after each step, because a step can end the combine and free it.
   while (state != nullptr && state->deferredSteps > 0 && !chain->waiting) {
      state->deferredSteps--;
      (void)DiskChainCombineStep(chain);
      state = StateOf(chain);
   }
}

// Does the metadata part alone, for a range whose data has been folded by other means: the
// sources' database entries go into the destination, then the CIDs are updated. No sector is
// copied, and a failed database copy leaves the CIDs untouched.
RuveDodError DiskChainFixDescriptorAfterCombine(DiskChain *chain, uint32_t linkOffset,
                                                uint32_t numLinks)
{
   static const char fn[] = "DiskChainFixDescriptorAfterCombine";
   const uint32_t n = CountLinks(chain);
   if (numLinks < 2 || linkOffset > n || linkOffset + numLinks > n) {
      Log("RUVEDOD-CHAIN : %s: Invalid numLinks(%d) or linkOffset(%d), chainLen = %d\n", fn,
          numLinks, linkOffset, n);
      return RUVEDOD_INVAL;
   }
   DiskLinkNode *rangeTop = nullptr;
   DiskLinkNode *dest = nullptr;
   uint32_t topCID = 0;
   RuveDodError err = TakeRange(chain, linkOffset, numLinks, fn,
                                "RUVEDOD-CHAIN : %s: Failed to copy DDB entries from source "
                                "link(s) todestination link.\n",
                                &rangeTop, &dest, &topCID);
   if (!RuveDod_IsSuccess(err)) {
      return err;
   }
   err = UpdateCIDs(dest, rangeTop, topCID);
   if (!RuveDod_IsSuccess(err)) {
      Log("RUVEDOD-CHAIN : %s: Failed to update content ID after combine.\n", fn);
   }
   return err;
}

void DiskChainCombineSetCheckpointForTest(uint64_t sectors)
{
   // A limit of 0 would make each run a checkpoint, as the counter is always at least 0, so it
   // selects the default instead.
   gCheckpointSectors.store(sectors != 0 ? sectors : 0x200000);
}

} // extern "C"
