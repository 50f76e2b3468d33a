/*
 * The information of an open disk, from the chain's per-link information. The disk database
 * entries (I/O filters, sector sizes, linked-clone flag), the partition list and the object
 * parameters are not read yet: only what the chain information holds is filled.
 */
#include "ruvedod/ruveDodInfo.h"

#include "base/log.h"
#include "base/utilMem.h"
#include "objlib/objLib.h"
#include "ruvedod/chain.h"
#include "ruvedod/linkInfo.h"
#include "ruvedod/ruveDodInt.h"
#include "ruvedod/ruveDodState.h"

namespace {

// Builds a self-contained summary of an open disk from what its chain reports about each link.
// RuveDodGetInfoInt fetches the link information, rejects an empty chain and lets InfoFromChain
// copy from it; the caller later gives the result to RuveDod_FreeInfo. Strings are copied, so the
// summary stays valid after the link information is freed.
const uint32_t kNewDiskCID = 0xFFFFFFFE;

char *CopyOrNull(const char *text) {
   return text != nullptr ? Mem_StrdupOrPanic(text) : nullptr;
}

RuveDodInfo *InfoFromChain(const DiskChainInfo *chainInfo, uint32_t openFlags) {
   RuveDodInfo *info = static_cast<RuveDodInfo *>(Mem_CallocOrPanic(1, sizeof *info));
   // Link 0 is the top and the last link the bottom, so a chain of three uses entries 0 and 2.
   // There must be at least one link, or numLinks - 1 would wrap round.
   const DiskLinkInfo *top = chainInfo->linkInfo[0];
   const DiskLinkInfo *bottom = chainInfo->linkInfo[chainInfo->numLinks - 1];
   info->capacity = top->capacity;
   info->createType = bottom->createType;
   info->encodingInHeader = top->encodingInHeader;
   info->encoding = top->encoding;
   info->parentFileNameHint = CopyOrNull(bottom->parentFileNameHint);
   info->numLinks = chainInfo->numLinks;
   info->linkNames = static_cast<char **>(Mem_CallocOrPanic(info->numLinks, sizeof(char *)));
   for (uint32_t i = 0; i < info->numLinks; i++) {
      info->linkNames[i] = CopyOrNull(chainInfo->linkInfo[i]->descFileName);
   }
   info->contentID = top->cid;
   info->parentContentID = bottom->parentCID;
   info->keyID = top->keyId;
   // True when the top link's content ID equals either parent ID, or still has the value
   // kNewDiskCID.
   info->sameAsParent = top->cid == top->parentCID || top->cid == top->nativeParentCID ||
                        top->cid == kNewDiskCID;
   info->openFlags = openFlags;
   return info;
}

} // namespace

extern "C" {

RuveDodError RuveDodGetInfoInt(DiskHandle handle, RuveDodInfo **out, uint8_t wantPartitions,
                               uint8_t noObjParams, DiskChainInfo **chainInfo) {
   (void)wantPartitions;
   (void)noObjParams;
   if (!RuveDod_IsInitialized()) {
      return RUVEDOD_NOINIT;
   }
   if (handle == nullptr || out == nullptr) {
      return RUVEDOD_INVAL;
   }
   DiskChain *chain = handle->chain;
   DiskChainInfo *links = nullptr;
   RuveDodError err = chain->ops->GetInfo(chain, &links);
   // A success without links becomes INVALIDDISK, which keeps the requirement of InfoFromChain.
   if (RuveDod_IsSuccess(err) && (links == nullptr || links->numLinks == 0)) {
      chain->ops->FreeInfo(links);
      err = RUVEDOD_INVALIDDISK;
   }
   if (!RuveDod_IsSuccess(err)) {
      Log("RUVEDOD-LIB   : Failed to get info : %s (%d).\n", RuveDod_Err2String(err), err);
      return err;
   }
   *out = InfoFromChain(links, handle->flags);
   // A caller that asks for the link information takes it over and must free it through the
   // chain's FreeInfo; otherwise it is released here.
   if (chainInfo != nullptr) {
      *chainInfo = links;
   } else {
      chain->ops->FreeInfo(links);
   }
   // Plain SUCCESS drops any detail bits from GetInfo, so callers may compare the whole value, as
   // the child code does.
   return RUVEDOD_SUCCESS;
}

void RuveDod_FreeInfo(RuveDodInfo *info) {
   if (info == nullptr) {
      return;
   }
   ObjLib_FreeExtParams(&info->objParams);
   Mem_Free(info->parentFileNameHint);
   // The array may be null while numLinks is not 0, hence the test in the loop condition.
   for (uint32_t i = 0; info->linkNames != nullptr && i < info->numLinks; i++) {
      Mem_Free(info->linkNames[i]);
   }
   Mem_Free(info->linkNames);
   Mem_Free(info->deviceName);
   Mem_Free(info->spare);
   Mem_Free(info);
}

} // extern "C"
