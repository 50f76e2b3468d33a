/*
 * The check-and-repair open: a disk that needs repair is checked, repaired when that is safe
 * or allowed, and opened again; a missing parent is checked the same way first.
 *
 * The repair open takes OPEN_LOCK, so a disk that another process holds open is never
 * rewritten under it, and a disk is repaired at most once per open: a disk that still needs
 * repair after a repair that succeeded is reported, not repaired again and again.
 */
#include "ruvedod/ops/ruveDodInt.h"

#include "base/log.h"
#include "base/utilMem.h"
#include "ruvedod/link/chain.h"
#include "ruvedod/ops/ruveDodInfo.h"
#include "ruvedod/ops/ruveDodMisc.h"
#include "ruvedod/base/ruveDodState.h"

namespace {

// Opens one disk link and, depending on the error code, takes one of two detours before trying
// again. NEEDSREPAIR leads through Check and Repair and back to the top of the loop; OPENPARENT
// leads through CheckParent, which calls the public open again for the parent's path. Check hands
// over its results together with the chain's interface table, because the results are used by
// Repair and then freed after the checking handle is closed. The caller's flags apply to the open
// it asked for, while check and repair use the fixed sets below, which differ in that the check is
// read-only.
const uint32_t kCheckFlags = RUVEDOD_OPEN_NOIO | RUVEDOD_OPEN_RDONLY | RUVEDOD_OPEN_LOCK |
                             RUVEDOD_OPEN_HOSTED_IO;
const uint32_t kRepairFlags = RUVEDOD_OPEN_NOIO | RUVEDOD_OPEN_LOCK | RUVEDOD_OPEN_HOSTED_IO;

/* The parent of a link opened alone, checked and repaired before the whole chain opens. */
RuveDodError CheckParent(const char *path, uint32_t flags, void *openParams) {
   // The child is opened without the PARENT flag, so its info can be read although the full open
   // has just asked for the parent. Link 0 of that info and its parent hint are what the parent's
   // path is built from.
   DiskHandle child = nullptr;
   RuveDodInfo *childInfo = nullptr;
   RuveDodError err = RuveDodOpenInt(path, 1, 0, flags & ~RUVEDOD_OPEN_PARENT, openParams,
                                     &child, &childInfo, nullptr);
   if (!RuveDod_IsSuccess(err)) {
      Log("RUVEDOD-LIB   : Cannot open child disk '%s' : %s.\n", path, RuveDod_Err2String(err));
      return err;
   }
   char *parentPath = nullptr;
   err = RuveDod_GetParentFullPath(childInfo->linkNames[0], childInfo->parentFileNameHint,
                                   &parentPath);
   if (!RuveDod_IsSuccess(err)) {
      Log("RUVEDOD-LIB   : Failed to get parent full path for '%s' : '%s'.\n", path,
          RuveDod_Err2String(err));
   } else {
      DiskHandle parent = nullptr;
      // This recursion walks up the chain: a parent whose own open reports OPENPARENT gets its
      // parent checked first. The added RDONLY does not stop a repair, since Repair opens with
      // kRepairFlags and not with these flags.
      err = RuveDodOpenCheckRepair(parentPath, flags | RUVEDOD_OPEN_RDONLY, openParams, &parent,
                                   nullptr, nullptr);
      if (RuveDod_IsSuccess(err)) {
         (void)RuveDod_Close(parent);
      } else {
         Log("RUVEDOD-LIB   : Cannot open parent disk '%s' : %s.\n", parentPath,
             RuveDod_Err2String(err));
      }
   }
   Mem_Free(parentPath);
   RuveDod_FreeInfo(childInfo);
   (void)RuveDod_Close(child);
   return err;
}

/* The chain's check of the disk; its results go to the caller, who frees them. */
RuveDodError Check(const char *path, void *openParams, RuveDodCheckSummary *summary,
                   RuveDodCheckResults **results, const DiskChainInterface **ops) {
   DiskHandle handle = nullptr;
   RuveDodError err =
      RuveDodOpenInt(path, 1, 0, kCheckFlags, openParams, &handle, nullptr, nullptr);
   if (RuveDod_IsSuccess(err)) {
      // The interface table is saved before the close because the caller still needs its
      // FreeCheckResults when the handle and its chain are gone.
      DiskChain *chain = handle->chain;
      *ops = chain->ops;
      err = chain->ops->Check != nullptr ? chain->ops->Check(chain, summary, results)
                                         : RUVEDOD_NOTSUPPORTED;
      // A failed close is only logged; the function's result stays that of the check.
      const RuveDodError closeErr = RuveDod_Close(handle);
      if (!RuveDod_IsSuccess(closeErr)) {
         Log("RUVEDOD-LIB   : Failed to close disk '%s' after check: %s (%d).\n", path,
             RuveDod_Err2String(closeErr), closeErr);
      }
   }
   if (!RuveDod_IsSuccess(err)) {
      Log("RUVEDOD-LIB   : Cannot check disk '%s' : %s.\n", path, RuveDod_Err2String(err));
   }
   return err;
}

// Applies the results of an earlier check through a second, writable open of the same path. The
// results stay the caller's to free, whether the repair succeeds or not.
RuveDodError Repair(const char *path, void *openParams, RuveDodCheckResults *results) {
   DiskHandle handle = nullptr;
   RuveDodError err =
      RuveDodOpenInt(path, 1, 0, kRepairFlags, openParams, &handle, nullptr, nullptr);
   if (!RuveDod_IsSuccess(err)) {
      return err;
   }
   DiskChain *chain = handle->chain;
   err = chain->ops->Repair != nullptr ? chain->ops->Repair(chain, results)
                                       : RUVEDOD_NOTSUPPORTED;
   const RuveDodError closeErr = RuveDod_Close(handle);
   if (!RuveDod_IsSuccess(closeErr)) {
      Log("RUVEDOD-LIB   : Failed to close disk '%s' after repair : %s (%d).\n", path,
          RuveDod_Err2String(closeErr), closeErr);
   }
   return err;
}

// Accepts null for both arguments, as they are still null when Check could not open the disk.
void FreeResults(const DiskChainInterface *ops, RuveDodCheckResults *results) {
   if (results != nullptr && ops != nullptr && ops->FreeCheckResults != nullptr) {
      ops->FreeCheckResults(results);
   }
}

} // namespace

extern "C" RuveDodError RuveDodOpenCheckRepair(const char *path, uint32_t flags,
                                               void *openParams, DiskHandle *out,
                                               RuveDodInfo **info, DiskChainInfo **chainInfo) {
   bool repaired = false;
   for (;;) {
      const RuveDodError err =
         RuveDodOpenInt(path, 1, 0, flags, openParams, out, info, chainInfo);
      const uint32_t code = RuveDod_ErrorCode(err);
      if (code != RUVEDOD_NEEDSREPAIR && code != RUVEDOD_OPENPARENT) {
         return err;
      }
      // The open after the parent's check returns whatever it gives and does not go round the
      // loop, so a repeated OPENPARENT cannot keep it running.
      if (code == RUVEDOD_OPENPARENT) {
         const RuveDodError parentErr = CheckParent(path, flags, openParams);
         if (!RuveDod_IsSuccess(parentErr)) {
            return parentErr;
         }
         return RuveDodOpenInt(path, 1, 0, flags, openParams, out, info, chainInfo);
      }
      // With the library not initialized no check is tried, and the caller gets the NEEDSREPAIR
      // error itself.
      if (repaired || !RuveDod_IsInitialized()) {
         return err;
      }
      RuveDodCheckSummary summary{};
      RuveDodCheckResults *results = nullptr;
      const DiskChainInterface *ops = nullptr;
      const RuveDodError checkErr = Check(path, openParams, &summary, &results, &ops);
      if (!RuveDod_IsSuccess(checkErr)) {
         FreeResults(ops, results);
         return checkErr;
      }
      // A check that finds nothing leaves nothing to repair. The disk is opened once more and that
      // result is final; looping here could repeat forever, because repaired would still be false.
      if (!summary.errorsFound) {
         FreeResults(ops, results);
         return RuveDodOpenInt(path, 1, 0, flags, openParams, out, info, chainInfo);
      }
      if (summary.unrepairable) {
         Log("RUVEDOD-LIB   : The disk %s has one or more internal errors that cannot be fixed. "
             "Restore from a backup copy of this disk. This is bug 1683.\n",
             path);
         FreeResults(ops, results);
         return RUVEDOD_NEEDSREPAIR;
      }
      // Sectors that might be lost count as much as lost ones. With sectorsLost 0 and
      // sectorsMaybeLost 8, the disk is repaired only if the caller passed FORCE_REPAIR, even when
      // repairLosesData is not set.
      const bool sectorsLost = summary.sectorsLost != 0 || summary.sectorsMaybeLost != 0;
      if (summary.repairLosesData || sectorsLost) {
         if ((flags & RUVEDOD_OPEN_FORCE_REPAIR) == 0) {
            Log("RUVEDOD-LIB   : Disk \"%s\" needs repair. Either restore from the backup copy "
                "of the disk or pass OPEN_FORCE_REAPIR flag which might cause data loss.\n",
                path);
            FreeResults(ops, results);
            return RUVEDOD_NEEDSREPAIR;
         }
         Log("RUVEDOD-LIB   : Attempting to repair the disk \"%s\"\n", path);
         if (sectorsLost) {
            Log("RUVEDOD-LIB   : %I64d sectors of data will be lost and an additional %I64d "
                "sectors might be lost in the recovery process.\n",
                summary.sectorsLost, summary.sectorsMaybeLost);
         }
      }
      // Repair works from the results of the check just made, so they are freed only after it
      // returns and before the next round declares new ones.
      const RuveDodError repairErr = Repair(path, openParams, results);
      FreeResults(ops, results);
      // The caller sees the open's NEEDSREPAIR here, not the repair's own error code.
      if (!RuveDod_IsSuccess(repairErr)) {
         return err;
      }
      repaired = true;
   }
}
