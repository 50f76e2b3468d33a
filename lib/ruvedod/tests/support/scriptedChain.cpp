/*
 * The scripted "chain" table.
 */
#include "scriptedChain.h"

#include <cstdlib>
#include <cstring>

#include "base/utilMem.h"
#include "misc/container/iovector.h"
#include "ruvedod/ioCompletion.h"
#include "ruvedod/linkInfo.h"

namespace RuveDodTest {

namespace {

// Stands in for a real disk chain: each call is noted in one global script and answered with the
// result the script holds. A test resets the script, sets the wanted results through Script(),
// runs the code under test over ScriptedChainOps and then reads the counters. Because the script
// is shared by all chains, its counts are totals and not per chain.
ChainScript gScript;

struct ScriptedCheckResults {
   int unused;
};

// Notes the path and flags even for an open that fails. Queued results are used up one per call,
// and once the queue is empty each open succeeds.
RuveDodError Open(const char *fileName, uint32_t openFlags, uint32_t privSize, void *,
                  DiskChain **out) {
   gScript.openPaths.push_back(fileName);
   gScript.openFlags.push_back(openFlags);
   RuveDodError result = RUVEDOD_SUCCESS;
   if (!gScript.openResults.empty()) {
      result = gScript.openResults.front();
      gScript.openResults.pop_front();
   }
   if (!RuveDod_IsSuccess(result)) {
      return result;
   }
   // The chain and its private area are one block, so Close frees both at once.
   DiskChain *chain = static_cast<DiskChain *>(calloc(1, sizeof(DiskChain) + privSize));
   chain->ops = &ScriptedChainOps;
   chain->priv = chain + 1;
   *static_cast<DiskChain **>(chain->priv) = chain;
   // Here links carries a copy of the file name, not a link node; GetInfo casts it back and Close
   // frees it.
   chain->links = reinterpret_cast<DiskLinkNode *>(Mem_StrdupOrPanic(fileName));
   *out = chain;
   return RUVEDOD_SUCCESS;
}

RuveDodError Close(DiskChain *chain) {
   gScript.closes++;
   free(chain->links);
   free(chain);
   return RUVEDOD_SUCCESS;
}

// Builds a new description on each call, with one link of 2048 sectors; FreeInfo releases it.
RuveDodError GetInfo(DiskChain *chain, DiskChainInfo **out) {
   DiskChainInfo *info = static_cast<DiskChainInfo *>(Mem_CallocOrPanic(1, sizeof *info));
   info->numLinks = 1;
   info->fullChain = 1;
   info->linkInfo = static_cast<DiskLinkInfo **>(Mem_CallocOrPanic(1, sizeof(DiskLinkInfo *)));
   DiskLinkInfo *link = static_cast<DiskLinkInfo *>(Mem_CallocOrPanic(1, sizeof *link));
   link->descFileName = Mem_StrdupOrPanic(reinterpret_cast<const char *>(chain->links));
   link->capacity = 2048;
   link->createType = gScript.createType;
   if (gScript.parentHint != nullptr) {
      link->parentFileNameHint = Mem_StrdupOrPanic(gScript.parentHint);
   }
   link->cid = 0x1234;
   link->parentCID = RUVEDOD_NO_PARENT_CID;
   info->linkInfo[0] = link;
   *out = info;
   return RUVEDOD_SUCCESS;
}

void FreeInfo(DiskChainInfo *info) {
   if (info == nullptr) {
      return;
   }
   for (uint32_t i = 0; i < info->numLinks; i++) {
      DiskLinkInfoFree(info->linkInfo[i]);
   }
   Mem_Free(info->linkInfo);
   Mem_Free(info);
}

// Moves no data and records only the byte count and flags. In the asynchronous case the callback
// runs before RUVEDOD_ASYNC is returned, so the caller's completion state must be ready before the
// call.
RuveDodError RWv(DiskChain *, IOVector *iov, RuveDodIOCompletion *completion, uint32_t rwFlags) {
   gScript.rwvCalls++;
   gScript.lastBytes = iov->numBytes;
   gScript.lastRwFlags = rwFlags;
   if (!gScript.rwvAsync) {
      return gScript.rwvResult;
   }
   completion->bytesRemaining = 0;
   completion->callback(completion->clientData, gScript.completionResult);
   return RUVEDOD_ASYNC;
}

// Hands out a results block even when checkResult is a failure, so freedResults can show whether
// the caller released it.
RuveDodError Check(DiskChain *, RuveDodCheckSummary *summary, RuveDodCheckResults **out) {
   gScript.checks++;
   *summary = gScript.summary;
   *out = reinterpret_cast<RuveDodCheckResults *>(
      Mem_CallocOrPanic(1, sizeof(ScriptedCheckResults)));
   return gScript.checkResult;
}

RuveDodError Repair(DiskChain *, RuveDodCheckResults *) {
   gScript.repairs++;
   return gScript.repairResult;
}

void FreeCheckResults(RuveDodCheckResults *results) {
   gScript.freedResults++;
   Mem_Free(results);
}

void WaitForIO(DiskChain *) {}

RuveDodError Sync(DiskChain *) {
   return RUVEDOD_SUCCESS;
}

} // namespace

const DiskChainInterface ScriptedChainOps = {
   .typeName = "chain",
   .Open = Open,
   .Close = Close,
   .RWv = RWv,
   .GetInfo = GetInfo,
   .FreeInfo = FreeInfo,
   .Check = Check,
   .Repair = Repair,
   .FreeCheckResults = FreeCheckResults,
   .WaitForIO = WaitForIO,
   .Sync = Sync,
};

ChainScript &Script() {
   return gScript;
}

void ResetChainScript() {
   gScript = ChainScript{};
}

} // namespace RuveDodTest
