/*
 * The scripted "chain" table.
 */
#include "scriptedChain.h"

#include <cstdlib>
#include <cstring>

#include "base/log.h"
#include "base/utilMem.h"
#include "keyLocator/keySafe.h"
#include "misc/container/iovector.h"
#include "ruvedod/interface/extent.h"
#include "ruvedod/base/ioCompletion.h"
#include "ruvedod/interface/linkInfo.h"
#include "ruveDod.h"
#include "ruvedod/base/ruveDodState.h"
#include "tools/testsupport/log_recorder.h"

namespace RuveDodTest {

namespace {

// Answers chain operations from one file-wide script and writes call counts and arguments back
// into it, so a test sets an outcome through Script() and later reads there what the layer above
// did. Open builds a chain whose links field carries the file name, GetInfo turns that name and
// the script into link information, and FreeInfo and Close release what those two allocated. The
// fixture resets the script and installs the table before it initialises the library, and undoes
// this in reverse. The script has no lock of its own.
ChainScript gScript;

// Gives the check results handed out by Check a real size to allocate. The field carries no
// information, and callers see just an opaque pointer.
struct ScriptedCheckResults {
   int unused;
};

// The path and flags are recorded before the outcome is chosen, so failed opens are listed too. On
// failure the out pointer is left untouched.
RuveDodError Open(const char *fileName, uint32_t openFlags, uint32_t privSize, void *,
                  DiskChain **out) {
   gScript.openPaths.push_back(fileName);
   gScript.openFlags.push_back(openFlags);
   RuveDodError result = RUVEDOD_SUCCESS;
   // One queued result is used up per open. With a queue of one error, the first open fails and
   // the second finds the queue empty and succeeds.
   if (!gScript.openResults.empty()) {
      result = gScript.openResults.front();
      gScript.openResults.pop_front();
   }
   if (!RuveDod_IsSuccess(result)) {
      return result;
   }
   // Chain and private area share one zeroed block, so a single free releases both. The private
   // area must have room for at least a pointer, because the chain's own address is stored at its
   // start.
   DiskChain *chain = static_cast<DiskChain *>(calloc(1, sizeof(DiskChain) + privSize));
   chain->ops = &ScriptedChainOps;
   chain->priv = chain + 1;
   *static_cast<DiskChain **>(chain->priv) = chain;
   // The field holds a plain string, not a node. GetInfo casts it back to text and Close frees it,
   // so nothing may follow it as a link.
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

// Builds a fresh answer from the script at each call, so a change to the script shows in the next
// one. Strings are duplicated, which lets FreeInfo release them without touching the script.
RuveDodError GetInfo(DiskChain *chain, DiskChainInfo **out) {
   if (gScript.getInfoResult != RUVEDOD_SUCCESS) {
      return gScript.getInfoResult;
   }
   DiskChainInfo *info = static_cast<DiskChainInfo *>(Mem_CallocOrPanic(1, sizeof *info));
   info->numLinks = 1;
   info->fullChain = 1;
   info->linkInfo = static_cast<DiskLinkInfo **>(Mem_CallocOrPanic(1, sizeof(DiskLinkInfo *)));
   DiskLinkInfo *link = static_cast<DiskLinkInfo *>(Mem_CallocOrPanic(1, sizeof *link));
   link->descFileName = Mem_StrdupOrPanic(reinterpret_cast<const char *>(chain->links));
   link->capacity = gScript.capacity;
   if (gScript.nativeParentHint != nullptr) {
      link->nativeParentHint = Mem_StrdupOrPanic(gScript.nativeParentHint);
   }
   link->numExtents = static_cast<int32_t>(gScript.extents.size());
   // The extra slot keeps the allocation non-empty when the script lists no extents, and leaves a
   // null entry after the last one.
   link->extentInfo =
      static_cast<ExtentInfo **>(Mem_CallocOrPanic(gScript.extents.size() + 1, sizeof(void *)));
   for (size_t i = 0; i < gScript.extents.size(); i++) {
      ExtentInfo *extent = static_cast<ExtentInfo *>(Mem_CallocOrPanic(1, sizeof *extent));
      extent->fileName = Mem_StrdupOrPanic(gScript.extents[i].c_str());
      extent->grainSize = gScript.grainSize;
      link->extentInfo[i] = extent;
   }
   link->createType = gScript.createType;
   if (gScript.parentHint != nullptr) {
      link->parentFileNameHint = Mem_StrdupOrPanic(gScript.parentHint);
   }
   link->cid = 0x1234;
   link->keyId = gScript.keyId;
   link->parentCID = RUVEDOD_NO_PARENT_CID;
   info->linkInfo[0] = link;
   *out = info;
   return RUVEDOD_SUCCESS;
}

void FreeInfo(DiskChainInfo *info) {
   if (info == nullptr) {
      return;
   }
   // Extents are reached through their link, so they and their array go before the link itself.
   for (uint32_t i = 0; i < info->numLinks; i++) {
      DiskLinkInfo *link = info->linkInfo[i];
      for (int32_t e = 0; e < link->numExtents; e++) {
         Mem_Free(link->extentInfo[e]->fileName);
         Mem_Free(link->extentInfo[e]);
      }
      Mem_Free(link->extentInfo);
      DiskLinkInfoFree(link);
   }
   Mem_Free(info->linkInfo);
   Mem_Free(info);
}

// Records the request before answering. Without rwvAsync the scripted result is returned directly
// and the callback is not run.
RuveDodError RWv(DiskChain *, IOVector *iov, RuveDodIOCompletion *completion, uint32_t rwFlags) {
   gScript.rwvCalls++;
   gScript.lastBytes = iov->numBytes;
   gScript.lastRwFlags = rwFlags;
   if (!gScript.rwvAsync) {
      return gScript.rwvResult;
   }
   // The callback runs before this function returns, so the caller must cope with a completion
   // that precedes the ASYNC answer. The completion is not touched afterwards, since its owner may
   // release it there.
   completion->bytesRemaining = 0;
   completion->callback(completion->clientData, gScript.completionResult);
   return RUVEDOD_ASYNC;
}

// Results are handed out even when the scripted answer is an error, so the caller has to free them
// in either case. Comparing checks with freedResults shows whether it did.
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

// Keeps the arguments of the latest query and reports no chunks; the progress function is not
// called.
RuveDodError GetAllocatedSectorChunks(DiskChain *, uint32_t, uint32_t numLinks, uint64_t,
                                      uint64_t startSector, uint64_t numSectors, uint32_t flags,
                                      RuveDodChainProgressFn, void *, void *) {
   gScript.allocCalls++;
   gScript.allocStart = startSector;
   gScript.allocLength = numSectors;
   gScript.allocFlags = flags;
   gScript.allocLinks = numLinks;
   return RUVEDOD_SUCCESS;
}

RuveDodError SetPerformanceHint(DiskChain *, uint32_t hint) {
   gScript.performanceHint = hint;
   return RUVEDOD_SUCCESS;
}

// A disk without a key safe is a success with a null result, not an error. Otherwise the caller
// gets a clone to own, and a failed clone is wrapped as a key safe error.
RuveDodError GetKeySafe(DiskChain *, KeySafe **out) {
   *out = nullptr;
   if (gScript.keySafe == nullptr) {
      return RUVEDOD_SUCCESS;
   }
   const KeySafeError err = KeySafe_Clone(gScript.keySafe, out);
   return err == KEYSAFE_SUCCESS ? RUVEDOD_SUCCESS : RuveDod_MakeError(RUVEDOD_KEYSAFE, err);
}

RuveDodError Sync(DiskChain *) {
   return RUVEDOD_SUCCESS;
}

// A missing key also succeeds, with a null value; a found value is a copy that the caller frees.
// For the failing key the value pointer is not written.
RuveDodError DBGet(DiskChain *, const char *key, uint8_t, char **value) {
   if (key == gScript.dbGetFailKey) {
      return gScript.dbGetResult;
   }
   const auto found = gScript.ddb.find(key);
   *value = found != gScript.ddb.end() ? Mem_StrdupOrPanic(found->second.c_str()) : nullptr;
   return RUVEDOD_SUCCESS;
}

// The attempt is recorded whatever the outcome, but the database changes only on success. Removing
// a key that is not there still counts as success.
RuveDodError DBRemove(DiskChain *, const char *key, uint8_t) {
   gScript.dbRemoves.emplace_back(key);
   if (gScript.dbRemoveResult == RUVEDOD_SUCCESS) {
      gScript.ddb.erase(key);
   }
   return gScript.dbRemoveResult;
}

} // namespace

// Designated initialisers must follow the order in which the interface declares its members. The
// extern declaration in the header gives this constant external linkage.
const DiskChainInterface ScriptedChainOps = {
   .typeName = "chain",
   .Open = Open,
   .Close = Close,
   .RWv = RWv,
   .GetInfo = GetInfo,
   .FreeInfo = FreeInfo,
   .DBGet = DBGet,
   .DBRemove = DBRemove,
   .Check = Check,
   .Repair = Repair,
   .FreeCheckResults = FreeCheckResults,
   .WaitForIO = WaitForIO,
   .SetPerformanceHint = SetPerformanceHint,
   .GetAllocatedSectorChunks = GetAllocatedSectorChunks,
   .Sync = Sync,
   .GetKeySafe = GetKeySafe,
};

void ScriptedChainTest::SetUp() {
   ResetChainScript();
   DiskChainSetInterfaceForTest(&ScriptedChainOps);
   // A failed initialisation ends SetUp here and skips the test body, but TearDown still runs.
   // Recording starts afterwards, so lines logged during initialisation are not among the recorded
   // ones.
   ASSERT_EQ(RuveDod_Init(), RUVEDOD_SUCCESS);
   GzaTest::StartLogRecording();
}

void ScriptedChainTest::TearDown() {
   GzaTest::StopLogRecording();
   // The library exits while the scripted table is still installed; the table and the settings are
   // put back after that.
   RuveDod_Exit();
   DiskChainSetInterfaceForTest(nullptr);
   RuveDodLibSettings = RuveDodDefaultSettings();
   Log_ClearChannels();
}

// Compares whole lines, so a fragment of a logged line does not match.
bool ScriptedChainTest::Logged(const std::string &line) {
   for (const std::string &l : GzaTest::LoggedLines()) {
      if (l == line) {
         return true;
      }
   }
   return false;
}

ChainScript &Script() {
   return gScript;
}

void ResetChainScript() {
   // Assigning in place keeps references obtained from Script() valid across a reset.
   gScript = ChainScript{};
}

} // namespace RuveDodTest
