/*
 * Chain operations over every link: defragmenting one link after the other, the deep rekey
 * with the parents' keys, draining, polling and syncing the links, and the per-link settings.
 */
#include "base/log.h"
#include "base/utilMem.h"
#include "ruvedod/link/chainCombine.h"
#include "ruvedod/link/chainInt.h"
#include "ruvedod/interface/linkInfo.h"
#include "ruveDod.h"
#include "ruvedod/base/ruveDodKeyCache.h"

using namespace ChainInt;

namespace {

/* A defragment in progress: the link being defragmented and what the caller gets at the end. */
struct DefragState {
   // The position in the chain; DefragNext moves it down, and NULL there means the bottom link is
   // done.
   DiskLinkNode *node;
   // Shared by all the links' runs, so progress continues across links. The state owns it.
   RuveDodProgressRecord *progress;
   // An owned copy, or NULL, because the work goes on after DiskChainDefragment has returned and
   // the caller's string may be gone.
   char *path;
   RuveDodChainDoneFn doneFn;
   void *doneData;
};

void DefragFree(DefragState *state)
{
   Mem_Free(state->progress);
   Mem_Free(state->path);
   Mem_Free(state);
}

// Ends a run whose start was already reported as ASYNC, so the callback is the only way to tell
// the caller. It is called before the state is freed because its pointers are stored there.
void DefragFinish(DefragState *state, RuveDodError result)
{
   if (state->doneFn != nullptr) {
      state->doneFn(state->doneData, result);
   }
   DefragFree(state);
}

RuveDodError DefragStart(DefragState *state);

/* A link's defragment finished: the next link's starts, or the caller hears the end. */
void DefragNext(void *data, RuveDodError result)
{
   DefragState *state = static_cast<DefragState *>(data);
   // With three links this runs three times: twice it starts the next link, the third time it
   // finds NULL and reports the result. A failure reports at once and leaves the lower links
   // alone.
   state->node = state->node->next;
   if (!RuveDod_IsSuccess(result) || state->node == nullptr) {
      DefragFinish(state, result);
      return;
   }
   const RuveDodError started = DefragStart(state);
   // No callback will come for a link that did not start, so the run must end here or the state
   // would leak.
   if (started != RUVEDOD_ASYNC) {
      DefragFinish(state, started);
   }
}

RuveDodError DefragStart(DefragState *state)
{
   DiskLink *link = state->node->link;
   if (link->ops->Defragment == nullptr) {
      return RUVEDOD_NOTSUPPORTED;
   }
   // The state travels as the callback's data. After an ASYNC return it belongs to DefragNext and
   // may already be freed, so callers must not touch it.
   return link->ops->Defragment(link, state->progress, DefragNext, state, state->path);
}

/* The data keys of the parents, for a rekey that must keep them readable. */
RuveDodError ParentKeys(DiskChain *chain, RuveDodKeyCache *cache)
{
   for (DiskLinkNode *node = chain->links->next; node != nullptr; node = node->next) {
      DiskLink *link = node->link;
      DiskLinkInfo *info = nullptr;
      RuveDodError err = link->ops->GetInfo(link, &info);
      if (!RuveDod_IsSuccess(err)) {
         return err;
      }
      // An encrypted parent whose key is not at hand fails the whole collection. One that is not
      // encrypted and has no key adds nothing.
      if (info->encrypted && info->dataKey == nullptr) {
         err = RUVEDOD_NOIO;
      } else if (info->dataKey != nullptr) {
         RuveDodKeyCacheAdd(cache, info->keyId, info->dataKey);
      }
      // Released before the error is tested, so both outcomes free the record.
      link->ops->FreeInfo(info);
      if (!RuveDod_IsSuccess(err)) {
         return err;
      }
   }
   return RUVEDOD_SUCCESS;
}

} // namespace

extern "C" {

// Totals the reclaimable sectors first, as the measure for progress, then runs the links one by
// one from the top.
RuveDodError DiskChainDefragment(DiskChain *chain, RuveDodChainProgressFn progressFn,
                                 void *progressData, RuveDodChainDoneFn doneFn, void *doneData,
                                 const char *path)
{
   uint64_t total = 0;
   bool any = false;
   for (DiskLinkNode *node = chain->links; node != nullptr; node = node->next) {
      DiskLink *link = node->link;
      uint64_t reclaimable = 0;
      if (link->ops->GetReclaimableSectors != nullptr &&
          link->ops->GetReclaimableSectors(0, link, 0, link->capacity, &reclaimable)) {
         any = true;
         total += reclaimable;
      }
   }
   // When no link answers the query, the caller gets RDONLY through doneFn while the return value
   // is ASYNC, unlike a refused start below.
   if (!any) {
      if (doneFn != nullptr) {
         doneFn(doneData, RUVEDOD_RDONLY);
      }
      return RUVEDOD_ASYNC;
   }
   DefragState *state = static_cast<DefragState *>(Mem_CallocOrPanic(1, sizeof *state));
   state->node = chain->links;
   state->progress =
      static_cast<RuveDodProgressRecord *>(Mem_CallocOrPanic(1, sizeof *state->progress));
   state->progress->max = total != 0 ? total : 1;
   state->progress->step = state->progress->max / 1000 != 0 ? state->progress->max / 1000 : 1;
   state->progress->progressFn = progressFn;
   state->progress->progressData = progressData;
   state->path = path != nullptr ? Mem_StrdupOrPanic(path) : nullptr;
   state->doneFn = doneFn;
   state->doneData = doneData;
   const RuveDodError started = DefragStart(state);
   if (started != RUVEDOD_ASYNC) {
      /* Refused at once: the caller hears it from the return alone. */
      DefragFree(state);
   }
   return started;
}

RuveDodError DiskChainDeepRekey(DiskChain *chain, RuveDodKeyCache *keys, void *keyRing,
                                uint8_t deep, void *)
{
   DiskLink *top = Top(chain);
   if (top->ops->DeepRekey == nullptr) {
      return RUVEDOD_NOTSUPPORTED;
   }
   // Keys supplied by the caller are used as they are, even on a partial chain. Otherwise they are
   // read from the parents, which must then all be open.
   if (keys != nullptr) {
      return top->ops->DeepRekey(top, chain, keys, keyRing, deep);
   }
   if (!chain->fullChain) {
      return RUVEDOD_PARTIALCHAIN;
   }
   RuveDodKeyCache *cache = RuveDodKeyCacheNew();
   RuveDodError err = ParentKeys(chain, cache);
   if (RuveDod_IsSuccess(err)) {
      err = top->ops->DeepRekey(top, chain, cache, keyRing, deep);
   }
   // Only the cache made here is released, on success and failure alike; the caller's stays with
   // the caller.
   RuveDodKeyCacheFree(cache);
   return err;
}

RuveDodError DiskChainReencryptDescriptor(DiskChain *chain, void *arg)
{
   // Stops at the first failure, when the links above have already been handled.
   const RuveDodError err = OnEach<&DiskLinkInterface::ReencryptDescriptor>(chain, arg);
   if (!RuveDod_IsSuccess(err)) {
      Log("RUVEDOD-CHAIN :%s: link ReencryptDescriptor failed\n", "DiskChainReencryptDescriptor");
   }
   return err;
}

void DiskChainWaitForIO(DiskChain *chain)
{
   chain->waiting = 1;
   // Passes repeat until one finds no link that had to wait, because a request entering at the top
   // can move on to a parent already passed in this round.
   bool waited = true;
   while (waited) {
      waited = false;
      for (DiskLinkNode *node = chain->links; node != nullptr; node = node->next) {
         DiskLink *link = node->link;
         if (link->ops->WaitForIO(link)) {
            waited = true;
         }
      }
   }
   chain->waiting = 0;
}

void DiskChainPoll(DiskChain *chain)
{
   for (DiskLinkNode *node = chain->links; node != nullptr; node = node->next) {
      node->link->ops->Poll(node->link);
   }
   DiskChainCombinePoll(chain);
}

RuveDodError DiskChainSync(DiskChain *chain)
{
   RuveDodError result = RUVEDOD_SUCCESS;
   for (DiskLinkNode *node = chain->links; node != nullptr; node = node->next) {
      const RuveDodError synced = node->link->ops->Sync(node->link);
      if (!RuveDod_IsSuccess(synced)) {
         // A failure does not stop the loop, so the remaining links are still synced. If several
         // fail, the last error is returned.
         result = synced;
      }
   }
   return result;
}

// Links without the slot are skipped and the results of the others dropped, so the answer is
// always SUCCESS.
RuveDodError DiskChainSetCallback(DiskChain *chain, uint32_t arg1, uint64_t arg2)
{
   for (DiskLinkNode *node = chain->links; node != nullptr; node = node->next) {
      DiskLink *link = node->link;
      if (link->ops->SetCallback != nullptr) {
         (void)link->ops->SetCallback(link, arg1, arg2);
      }
   }
   return RUVEDOD_SUCCESS;
}

} // extern "C"
