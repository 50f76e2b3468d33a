/*
 * The chain of an open disk: its opening from the top descriptor down through the parents,
 * its closing, the joining of two chains, and the "chain" operations table.
 */
#include "ruvedod/link/chain.h"

#include <atomic>
#include <cstring>
#include <string>
#include <unordered_set>

#include "base/log.h"
#include "base/utilMem.h"
#include "ruvedod/link/chainCombine.h"
#include "ruvedod/link/chainCopy.h"
#include "ruvedod/link/chainInt.h"
#include "ruvedod/interface/linkInfo.h"
#include "ruveDod.h"
#include "ruvedod/base/ruveDodKeyCache.h"
#include "ruvedod/plugins/ruveDodPath.h"
#include "ruvedod/base/ruveDodState.h"

using namespace ChainInt;

/* Defined with their own modules of the chain layer. */
extern "C" {
RuveDodError DiskChainGetInfo(DiskChain *chain, DiskChainInfo **out);
RuveDodError DiskChainSetInfo(DiskChain *chain, DiskChainInfo *info);
void DiskChainFreeInfo(DiskChainInfo *info);
RuveDodError DiskChainDBGet(DiskChain *chain, const char *key, uint8_t requireFullChain,
                            char **value);
RuveDodError DiskChainDBSet(DiskChain *chain, const char *key, const char *value,
                            uint8_t requireFullChain, uint8_t delayWrite);
RuveDodError DiskChainDBSetMulti(DiskChain *chain, const DiskChainDBPair *pairs, uint32_t count,
                                 uint8_t requireFullChain);
char **DiskChainDBEnum(DiskChain *chain);
RuveDodError DiskChainGetFragmentation(DiskChain *chain, uint32_t *percent);
RuveDodError DiskChainDefragment(DiskChain *chain, RuveDodChainProgressFn progressFn,
                                 void *progressData, RuveDodChainDoneFn doneFn, void *doneData,
                                 const char *path);
RuveDodError DiskChainDeepRekey(DiskChain *chain, RuveDodKeyCache *keys, void *keyRing,
                                uint8_t deep, void *unused);
void DiskChainWaitForIO(DiskChain *chain);
void DiskChainPoll(DiskChain *chain);
RuveDodError DiskChainSync(DiskChain *chain);
RuveDodError DiskChainSetCallback(DiskChain *chain, uint32_t arg1, uint64_t arg2);
RuveDodError DiskChainGetSizeInfo(DiskChain *chain, uint32_t linkOffset, uint32_t numLinks,
                                  RuveDodSizeInfo *out);
RuveDodError DiskChainGetSpaceUsedInfo(DiskChain *chain, DiskChainSpaceUsed **out);
void DiskChainFreeSpaceUsedInfo(DiskChainSpaceUsed *list);
RuveDodError DiskChainGetAllocatedSectorChunks(DiskChain *chain, uint32_t linkOffset,
                                               uint32_t numLinks, uint64_t chunkSectors,
                                               uint64_t startSector, uint64_t numSectors,
                                               uint32_t flags, RuveDodChainProgressFn progressFn,
                                               void *progressData, void *bitVector);
RuveDodError DiskChainInvalidateGrains(DiskChain *chain, uint32_t linkOffset, uint32_t numLinks,
                                       uint64_t grainSectors, RuveDodChainProgressFn progressFn,
                                       void *progressData, BitVector *grains);
RuveDodError DiskChainCheck(DiskChain *chain, RuveDodCheckSummary *summary,
                            RuveDodCheckResults **out);
RuveDodError DiskChainRepair(DiskChain *chain, RuveDodCheckResults *results);
void DiskChainFreeCheckResults(RuveDodCheckResults *results);
RuveDodError DiskChainSetChangeTrackFileName(DiskChain *chain, uint32_t linkIndex,
                                             const char *name);
}

namespace {

// Levels handed to Log_Level: a conflict of open flags, the joining of two chains, and the opening
// or closing of a chain.
constexpr int kLogOpenConflict = 1544;
constexpr int kLogAttach = 1545;
constexpr int kLogOpenClose = 1546;

/* The head of the caller's private area, which the chain always makes room for. */
struct ChainPrivHead {
   DiskChain *chain;
   uint32_t openFlags;
};

// Compares the code alone, so an error that carries further detail still matches. OpenLinks
// returns these errors as they are even when a parent raised them; other parent errors become
// RUVEDOD_OPENPARENT.
bool PassedUnchanged(RuveDodError err)
{
   const uint32_t code = RuveDod_ErrorCode(err);
   return code == RUVEDOD_NOSPACE || code == RUVEDOD_NEEDKEY || code == RUVEDOD_TOOMANYOPENFILES;
}

/* What the open loop builds: the list of opened links, top first. */
struct OpenState {
   // The nodes lie in the spare bytes of their links, so closing a link also ends its node and the
   // list needs no freeing of its own.
   DiskLinkNode *top = nullptr;
   DiskLinkNode *bottom = nullptr;
   // Owned heap string, replaced each time the loop moves on to a parent; DiskChainOpen frees the
   // last one.
   char *current = nullptr;
};

/*
 * Opens the top link and, with OPEN_PARENT, its parents. On failure the name being opened is
 * in state.current; the links opened so far stay in the list for the caller to close.
 */
RuveDodError OpenLinks(OpenState &state, const char *printable, uint32_t openFlags,
                       void *openParams, RuveDodKeyCache *keys, bool *checkOnly)
{
   static const char fn[] = "DiskChainOpen";
   std::unordered_set<std::string> visited(16);
   // Parents are opened read-only, because writes go to the top link. With MULTIWRITER nothing is
   // added and each parent gets the caller's flags.
   const uint32_t parentFlags =
      (openFlags & RUVEDOD_OPEN_MULTIWRITER) != 0 ? 0u : static_cast<uint32_t>(RUVEDOD_OPEN_RDONLY);
   // The loop has no bound of its own. It ends at a link without a parent hint, after the top link
   // if OPEN_PARENT is not set, after a check-only open, or at the first error.
   for (uint32_t index = 0;; index++) {
      uint32_t flags = index == 0 ? openFlags : openFlags | parentFlags;
      if ((openFlags & RUVEDOD_OPEN_LOCKFORNS) != 0) {
         // Tested before anything is opened, so the conflict is found in the first round with an
         // empty list.
         if ((openFlags & (RUVEDOD_OPEN_RDONLY | RUVEDOD_OPEN_MULTIWRITER)) != 0) {
            Log_Level(kLogOpenConflict,
                      "RUVEDOD-CHAIN : OPEN_LOCKFORNS conflict with MW/RO - flags 0x%x",
                      openFlags);
            return RUVEDOD_INVAL;
         }
         // With LOCKFORNS the direct parent loses the read-only bit again. For LOCKFORNS with
         // OPEN_PARENT, link 0 gets the caller's flags, link 1 the same without RDONLY, and link 2
         // and those below it RDONLY.
         if (index == 1) {
            flags &= ~static_cast<uint32_t>(RUVEDOD_OPEN_RDONLY);
         }
      }
      /* A name that comes round again is a damaged chain, not a file that is no disk. */
      if (!visited.insert(state.current).second) {
         // For A naming B and B naming A, the third round finds A in the set. Links A and B are
         // already in the list and are closed by DiskChainOpen.
         return RuveDod_MakeError(RUVEDOD_INVALIDCHAIN, 0);
      }
      DiskLink *link = nullptr;
      // Asks for room for a DiskLinkNode behind the link. Open zero-fills that block, so next and
      // prev start out null.
      RuveDodError err = DiskLinkOps.Open(state.current, flags, sizeof(DiskLinkNode), openParams,
                                          keys, &link);
      // A check stops after the top link, which is closed here and never enters the list. The
      // result of Open is the answer, success or not, and checkOnly tells DiskChainOpen to build
      // no chain and log no failure.
      if ((openFlags & RUVEDOD_OPEN_CHECKONLY) != 0) {
         *checkOnly = true;
         if (link != nullptr) {
            (void)link->ops->Close(link);
         }
         return err;
      }
      if (!RuveDod_IsSuccess(err)) {
         // The caller gets the top link's own error. For a parent the cause goes to the log and
         // the caller learns only that a parent did not open.
         if (PassedUnchanged(err) || index == 0) {
            return err;
         }
         Log("RUVEDOD-CHAIN :\"%s\": Failed to open parent \"%s\": %s.\n", printable,
             state.current, RuveDod_Err2String(err));
         return RUVEDOD_OPENPARENT;
      }
      DiskLinkNode *node = static_cast<DiskLinkNode *>(link->node);
      node->link = link;
      // The node joins the list before the attach test below, so that a link failing the test is
      // still closed by the caller.
      if (state.top == nullptr) {
         state.top = node;
      } else {
         state.bottom->next = node;
         node->prev = state.bottom;
      }
      state.bottom = node;
      if (node->prev != nullptr) {
         // The link just opened is the parent and the one before it the child. A mismatch ends the
         // whole open, with the parent's name in state.current.
         err = link->ops->IsAttachPossible(link, node->prev->link);
         if (!RuveDod_IsSuccess(err)) {
            return err;
         }
      }
      // The bit is the same in each round, since only RDONLY is ever changed. Without it the chain
      // holds just the top link, even if that link names a parent.
      if ((flags & RUVEDOD_OPEN_PARENT) == 0) {
         return RUVEDOD_SUCCESS;
      }
      DiskLinkInfo *info = nullptr;
      err = link->ops->GetInfo(link, &info);
      if (!RuveDod_IsSuccess(err)) {
         Log("RUVEDOD-CHAIN : %s: failed to get info: %s(%d)\n", fn, RuveDod_Err2String(err),
             err);
         return err;
      }
      const char *hint = info->parentFileNameHint;
      // No hint means this is the base of the chain, the normal end of the walk.
      if (hint == nullptr) {
         link->ops->FreeInfo(info);
         return RUVEDOD_SUCCESS;
      }
      char *parentPath = nullptr;
      // The hint is resolved against the path of the child that holds it, so state.current must
      // stay valid until this call is done.
      err = RuveDod_GetParentFullPath(state.current, hint, &parentPath);
      if (!RuveDod_IsSuccess(err)) {
         Log("RUVEDOD-CHAIN : %s: Failed to get full path for '%s'.\n", fn, hint);
      } else if (strcmp(parentPath, state.current) == 0) {
         // A link that names itself is caught here with its own log line; a longer loop shows up
         // in the visited set in a later round. The path is freed because it has not yet passed to
         // state.
         Log("RUVEDOD-CHAIN : Disk '%s' points to itself as parent\n", state.current);
         err = RuveDod_MakeError(RUVEDOD_INVALIDCHAIN, 0);
         Mem_Free(parentPath);
      }
      // The hint belongs to info, so info is released only after the path has been built and the
      // hint logged.
      link->ops->FreeInfo(info);
      if (!RuveDod_IsSuccess(err)) {
         return err;
      }
      // Ownership of the new path moves to state; the child's path is no longer needed.
      Mem_Free(state.current);
      state.current = parentPath;
   }
}

/* The chain record with the caller's private area behind it. */
DiskChain *AllocateChain(uint32_t privSize, DiskLinkNode *top)
{
   // Rounds the record size up to the strictest alignment, so the private area can hold any
   // ordinary type. With an alignment of 16, a record of 100 bytes would put the area at (100 +
   // 15) & ~15 = 112.
   const size_t privOffset =
      (sizeof(DiskChain) + alignof(std::max_align_t) - 1) & ~(alignof(std::max_align_t) - 1);
   // A privSize of 0, or one smaller than the head, still gets a full ChainPrivHead, because the
   // back pointer is written below in any case.
   const size_t area = privSize > sizeof(ChainPrivHead) ? privSize : sizeof(ChainPrivHead);
   // One block holds the record and the private area, so a single Mem_Free of the chain releases
   // both. The area starts zeroed, and only the back pointer is set here.
   char *block = static_cast<char *>(Mem_CallocOrPanic(1, privOffset + area));
   DiskChain *chain = reinterpret_cast<DiskChain *>(block);
   chain->ops = &DiskChainOps;
   chain->priv = block + privOffset;
   static_cast<ChainPrivHead *>(chain->priv)->chain = chain;
   chain->links = top;
   return chain;
}

// Fills the record from the link infos, which run from top to bottom. The capacity is that of the
// top link; the chain is full when the last link has no parent. A top link opened alone that names
// a parent CID gives fullChain false. The chain must have at least one link, since the last index
// is numLinks - 1.
RuveDodError TakeChainFacts(DiskChain *chain)
{
   DiskChainInfo *info = nullptr;
   const RuveDodError err = DiskChainGetInfo(chain, &info);
   if (!RuveDod_IsSuccess(err)) {
      return err;
   }
   chain->capacity = info->linkInfo[0]->capacity;
   chain->fullChain = info->linkInfo[info->numLinks - 1]->parentCID == RUVEDOD_NO_PARENT_CID;
   DiskChainFreeInfo(info);
   return RUVEDOD_SUCCESS;
}

// Frees the chain whatever the links report, so the caller must not use it, or its private area,
// after an error either. DiskChainCombineClose runs first, while the links are still open. The
// list is null when DiskChainAttach has moved the links to another chain; then only the record
// goes.
RuveDodError ChainClose(DiskChain *chain)
{
   DiskChainCombineClose(chain);
   const RuveDodError result =
      chain->links != nullptr ? DiskChainCloseLinks(chain->links) : RUVEDOD_SUCCESS;
   Mem_Free(chain);
   Log_Level(kLogOpenClose, "RUVEDOD-CHAIN : chain closed.\n");
   return result;
}

// Tests the two links that would become neighbours: the top of the parent chain and the bottom of
// the child chain.
RuveDodError ChainIsAttachPossible(DiskChain *parent, DiskChain *child)
{
   DiskLink *top = Top(parent);
   return top->ops->IsAttachPossible(top, Bottom(child)->link);
}

// Works without a chain, so it goes straight to the link table, where an empty slot is reported as
// unsupported.
RuveDodError ChainCheckExtentDescriptors(RuveDodCreateParam *param)
{
   return DiskLinkOps.CheckExtentDescriptors != nullptr ? DiskLinkOps.CheckExtentDescriptors(param)
                                                        : RUVEDOD_NOTSUPPORTED;
}

RuveDodError ChainCheckExtents(RuveDodCreateParam *param, RuveDodFsUsage **fsList,
                               uint8_t *allFit)
{
   if (DiskLinkOps.CheckExtents == nullptr) {
      // Cleared so that a caller who looks at the flag in spite of the error does not read an old
      // yes.
      if (allFit != nullptr) {
         *allFit = 0;
      }
      return RUVEDOD_NOTSUPPORTED;
   }
   return DiskLinkOps.CheckExtents(param, fsList, allFit);
}

RuveDodError ChainCreate(RuveDodCreateParam *param, RuveDodChainProgressFn progressFn,
                         void *progressData)
{
   return DiskLinkOps.Create != nullptr ? DiskLinkOps.Create(param, progressFn, progressData)
                                        : RUVEDOD_NOTSUPPORTED;
}

RuveDodError ChainNativeCombine(DiskChain *, uint32_t, uint32_t)
{
   return RUVEDOD_NOTSUPPORTED;
}

// Nothing is left to do after an open here; the slot is filled so that it can be called and
// succeeds.
RuveDodError ChainPostOpen(DiskChain *, uint32_t, uint32_t, const char *)
{
   return RUVEDOD_SUCCESS;
}

RuveDodError ChainUpdateContentID(DiskChain *chain, uint32_t newCID)
{
   return DiskChainUpdateContentID(chain, newCID);
}

// Null stands for DiskChainOps. The release store and acquire load make a table's contents visible
// to the thread that picks up its pointer.
std::atomic<const DiskChainInterface *> gInterface{nullptr};

} // namespace

extern "C" {

// Closes from the given node downwards and goes on after a failure, so that no link stays open. If
// several fail, the last error is returned. A null node is a success.
RuveDodError DiskChainCloseLinks(DiskLinkNode *node)
{
   RuveDodError result = RUVEDOD_SUCCESS;
   while (node != nullptr) {
      // Read before Close, because the node lies in the block of the link being closed.
      DiskLinkNode *next = node->next;
      DiskLink *link = node->link;
      const RuveDodError closed = link->ops->Close(link);
      if (!RuveDod_IsSuccess(closed)) {
         result = closed;
      }
      node = next;
   }
   return result;
}

// Draws the chain from the base up, each level two spaces further in: for three links the frames
// start at columns 0, 2 and 4. Only the frame lines carry the indent; LogName writes its own. The
// early return spares this work when the trace channel is off.
void DiskChainLogTree(const DiskChain *chain)
{
   if (!Log_IsChannelOn(RUVEDOD_LOG_TRACE)) {
      return;
   }
   std::string indent;
   for (DiskLinkNode *node = Bottom(chain); node != nullptr; node = node->prev) {
      Log_Level(RUVEDOD_LOG_TRACE, "RUVEDOD-CHAIN : %s/----------------------------------------\n",
                indent.c_str());
      node->link->ops->LogName(node->link);
      Log_Level(RUVEDOD_LOG_TRACE, "RUVEDOD-CHAIN : %s\\----------------------------------------\n",
                indent.c_str());
      if (node->prev != nullptr) {
         Log_Level(RUVEDOD_LOG_TRACE, "RUVEDOD-CHAIN : |\n");
      }
      indent += "  ";
   }
}

// Opens the links, wraps them in a chain record and reads the capacity and fullChain from them.
// The out pointer is set only when all of this succeeds; it stays null after a check-only open,
// even a successful one.
RuveDodError DiskChainOpen(const char *fileName, uint32_t openFlags, uint32_t privSize,
                           void *openParams, DiskChain **out)
{
   *out = nullptr;
   char *printable = RuveDodSafeDisplayName(fileName);
   // One cache serves all links of this open and is freed before returning.
   RuveDodKeyCache *keys = RuveDodKeyCacheNew();
   OpenState state;
   state.current = Mem_StrdupOrPanic(fileName);
   bool checkOnly = false;
   RuveDodError err = OpenLinks(state, printable, openFlags, openParams, keys, &checkOnly);
   DiskChain *chain = nullptr;
   if (!checkOnly && RuveDod_IsSuccess(err)) {
      chain = AllocateChain(privSize, state.top);
      err = TakeChainFacts(chain);
   }
   if (!checkOnly && !RuveDod_IsSuccess(err)) {
      // An empty list means the top link itself did not open, so the name asked for is logged.
      // Otherwise state.current tells how far down the walk came.
      const bool topFailed = state.top == nullptr;
      Log("RUVEDOD-CHAIN : \"%s\" : failed to open (%s).\n",
          topFailed ? printable : state.current, RuveDod_Err2String(err));
      if (state.top != nullptr) {
         (void)DiskChainCloseLinks(state.top);
      }
      // The links were closed just above through the list, so only the record is freed; ChainClose
      // would close them a second time.
      Mem_Free(chain);
      chain = nullptr;
   }
   if (chain != nullptr) {
      DiskChainLogTree(chain);
      *out = chain;
      Log_Level(kLogOpenClose, "RUVEDOD-CHAIN : \"%s\" : open successful.\n", printable);
   }
   Mem_Free(state.current);
   RuveDodKeyCacheFree(keys);
   Mem_Free(printable);
   return err;
}

// Puts the parent chain's links below those of child. On success parent is used up, with its
// private area, and the caller must drop the pointer; on failure both chains are left as they
// were.
RuveDodError DiskChainAttach(DiskChain *parent, DiskChain *child)
{
   const RuveDodError err = ChainIsAttachPossible(parent, child);
   if (!RuveDod_IsSuccess(err)) {
      Log("RUVEDOD-CHAIN : %s: Failed to attach: %s (%s, 0x%x)\n", "DiskChainAttach", "",
          RuveDod_Err2String(err), err);
      return err;
   }
   // Found before the lists are joined, as afterwards the bottom of child would be the base of the
   // parent chain.
   DiskLinkNode *bottom = Bottom(child);
   bottom->next = parent->links;
   parent->links->prev = bottom;
   // The joined chain ends where the parent chain ended, so it is full exactly if that was. The
   // capacity stays that of child's top link, which is still the top.
   child->fullChain = parent->fullChain;
   // Without this, ChainClose below would close links that now belong to child.
   parent->links = nullptr;
   Log_Level(kLogAttach, "RUVEDOD-CHAIN : Successfully attached %p to %p.\n", child, parent);
   (void)ChainClose(parent);
   DiskChainLogTree(child);
   return RUVEDOD_SUCCESS;
}

// The wrapper templates take a link slot and the types of its arguments after the link itself; the
// WithOther forms also leave out the second link. When a slot's signature in DiskLinkInterface
// changes, the list here must change with it.
const DiskChainInterface DiskChainOps = {
   .typeName = "chain",
   .Open = DiskChainOpen,
   .Close = ChainClose,
   .RWv = DiskChainRWv,
   .ParentRWv = DiskChainParentRWv,
   .CheckExtentDescriptors = ChainCheckExtentDescriptors,
   .CheckExtents = ChainCheckExtents,
   .Create = ChainCreate,
   .Grow = OnTop<&DiskLinkInterface::Grow, void *, ExtentCreateParam *, int32_t, uint32_t,
                 uint8_t, RuveDodChainProgressFn, void *>,
   .IsAttachPossible = ChainIsAttachPossible,
   .Attach = DiskChainAttach,
   .Combine = DiskChainCombine,
   .CombineStep = DiskChainCombineStep,
   .CombineCancel = DiskChainCombineCancel,
   .CloneChain = DiskChainCloneChain,
   .NativeKravoClone = OnTopWithOther<&DiskLinkInterface::NativeKravoClone, void *>,
   .GetInfo = DiskChainGetInfo,
   .SetInfo = DiskChainSetInfo,
   .FreeInfo = DiskChainFreeInfo,
   .DBGet = DiskChainDBGet,
   .DBSet = DiskChainDBSet,
   .DBRemove = OnTop<&DiskLinkInterface::DBRemove, const char *, uint8_t>,
   .GetFragmentation = DiskChainGetFragmentation,
   .Defragment = DiskChainDefragment,
   .Shrink = OnTop<&DiskLinkInterface::Shrink, RuveDodChainProgressFn, void *,
                   RuveDodChainDoneFn, void *, uint32_t, const char *>,
   .DeepRekey = DiskChainDeepRekey,
   .ReencryptDescriptor = DiskChainReencryptDescriptor,
   .DBEnum = DiskChainDBEnum,
   .Check = DiskChainCheck,
   .Repair = DiskChainRepair,
   .FreeCheckResults = DiskChainFreeCheckResults,
   .WaitForIO = DiskChainWaitForIO,
   .SetPerformanceHint = OnEach<&DiskLinkInterface::SetPerformanceHint, uint32_t>,
   .Poll = DiskChainPoll,
   .UpdateContentID = ChainUpdateContentID,
   .InvalidateGrains = DiskChainInvalidateGrains,
   .GetAllocatedSectorChunks = DiskChainGetAllocatedSectorChunks,
   .SetChangeTrackFileName = DiskChainSetChangeTrackFileName,
   .RereadDescriptor = OnEach<&DiskLinkInterface::RereadDescriptor, void *>,
   .GetSizeInfo = DiskChainGetSizeInfo,
   .Sync = DiskChainSync,
   .GetSpaceUsedInfo = DiskChainGetSpaceUsedInfo,
   .FreeSpaceUsedInfo = DiskChainFreeSpaceUsedInfo,
   .CloneFileCopy = OnTopWithOther<&DiskLinkInterface::CloneFileCopy, void *>,
   .StartExtentOp = OnTop<&DiskLinkInterface::StartExtentOp, RuveDodChainDoneFn, void *>,
   .Unmap = OnTop<&DiskLinkInterface::Unmap, uint64_t, uint64_t, RuveDodChainProgressFn, void *,
                  RuveDodChainDoneFn, void *>,
   .NativeClone = OnOnlyLink<&DiskLinkInterface::NativeClone, void *>,
   .NativeSnap = OnOnlyLink<&DiskLinkInterface::NativeSnap, void *>,
   .PrepareNativeSnap = OnOnlyLink<&DiskLinkInterface::PrepareNativeSnap, void *>,
   .Revert = OnOnlyLinkWithOther<&DiskLinkInterface::Revert, void *>,
   .CopyDiffs = OnTopWithOther<&DiskLinkInterface::CopyDiffs, void *>,
   .GetExtentOpaqueInfo = OnTop<&DiskLinkInterface::GetExtentOpaqueInfo, ExtentOpaqueInfo *>,
   .NativeCombine = ChainNativeCombine,
   .FixDescriptorAfterCombine = DiskChainFixDescriptorAfterCombine,
   .FinalizeCopiedChild = OnEach<&DiskLinkInterface::FinalizeCopiedChild, void *>,
   .GetKeySafe = OnTop<&DiskLinkInterface::GetKeySafe, KeySafe **>,
   .SetKeySafe = OnTop<&DiskLinkInterface::SetKeySafe, const char *, uint32_t>,
   .ExtentPrivateOp = OnTop<&DiskLinkInterface::ExtentPrivateOp, void *>,
   .DBSetMulti = DiskChainDBSetMulti,
   .DBRemoveMulti = OnTop<&DiskLinkInterface::DBRemoveMulti, const char *const *, uint32_t>,
   .SetCallback = DiskChainSetCallback,
   .PostOpen = ChainPostOpen,
};

// Never returns null: the test table if one is set, else DiskChainOps.
const DiskChainInterface *DiskChainGetInterface(void)
{
   const DiskChainInterface *ops = gInterface.load(std::memory_order_acquire);
   return ops != nullptr ? ops : &DiskChainOps;
}

// Keeps only the pointer, so the table must live as long as it is set. Chains built by
// DiskChainOpen point to DiskChainOps whatever is set here.
void DiskChainSetInterfaceForTest(const DiskChainInterface *ops)
{
   gInterface.store(ops, std::memory_order_release);
}

} // extern "C"
