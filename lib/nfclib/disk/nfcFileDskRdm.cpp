/*
 * The clone of a raw-device-mapping disk. The destination maps the same device as the
 * source, so the source is closed before the destination is made; the back-end handle then
 * records that its disk is gone, so Close does not close it a second time.
 */
#include "nfclib/disk/nfcFileDsk.h"

#include "base/utilMem.h"
#include "nfclib/disk/nfcRuveDod.h"
#include "nfclib/nfcLog.h"
#include "ruvedod/ops/ruveDodInfo.h"

namespace {

// The destination handle serves to set the content ID and clone the block tracker; no sectors are
// copied through it.
constexpr uint32_t kDestOpenFlags = RUVEDOD_OPEN_NOIO | RUVEDOD_OPEN_LOCK;

// Clearing opened makes NfcFileDskClose pass over its disk work and just free the handle's memory.
// What is needed from the source must be read before this call.
void
CloseSource(NfcFileDskHandle *src)
{
   Nfc_RuveDod_Close(src->disk);
   src->disk = nullptr;
   src->opened = 0;
}

} // namespace

extern "C" {

// Gathers the content ID, the first link name and the tracker file name from the source, closes
// it, then creates the destination and applies them. Returns the first error met.
RuveDodError
NfcFileDskRdmClone(NfcFileDskHandle *src, const char *dstPath, const NfcFileOpenParams *dstParams,
                   RuveDodProgressFn progress, void *progressData)
{
   static const char tag[] = "NfcFileDskRdmClone";
   uint32_t cid = 0;
   RuveDodError err = Nfc_RuveDod_GetContentID(src->disk, &cid);
   if (!Nfc_RuveDod_IsSuccess(err)) {
      CloseSource(src);
      NfcLogError("%s: Failed to get CID for source disk: %s (%d)\n", tag,
                  Nfc_RuveDod_Err2String(err), err);
      return err;
   }
   RuveDodInfo *info = nullptr;
   err = Nfc_RuveDod_GetInfo(src->disk, &info);
   if (!Nfc_RuveDod_IsSuccess(err)) {
      NfcLogError("%s: Could not get ruveDod info: %s (%d)\n", tag, Nfc_RuveDod_Err2String(err),
                  err);
      return err;
   }
   // Copied because Nfc_RuveDod_FreeInfo releases the original. Null when the disk reports no link
   // names; PostCloneRDM then gets an empty string.
   char *firstName = info->numLinks > 0 && info->linkNames != nullptr &&
                           info->linkNames[0] != nullptr
                        ? Mem_StrdupOrPanic(info->linkNames[0])
                        : nullptr;
   Nfc_RuveDod_FreeInfo(info);
   // Fetched while the source is still open; null means there is no tracker to clone.
   char *changeTrack = Nfc_RuveDod_BlockTrackFileName(src->disk);
   CloseSource(src);

   DiskHandle dst = nullptr;
   // From here each step runs only if the one before it succeeded. The conditions below assign err
   // with the comma operator and then test it, so err ends up with the result of the last step
   // tried.
   err = Nfc_RuveDod_Create(dstParams, dstPath, progress, progressData);
   if (!Nfc_RuveDod_IsSuccess(err)) {
      NfcLogError("%s: Failed to create Destination Disk %s: %s (%d)\n", tag, dstPath,
                  Nfc_RuveDod_Err2String(err), err);
   } else if (err = Nfc_RuveDod_Open(dstPath, kDestOpenFlags, nullptr, &dst),
              !Nfc_RuveDod_IsSuccess(err)) {
      NfcLogError("%s: Failed to open Destination Disk %s: %s (%d)\n", tag, dstPath,
                  Nfc_RuveDod_Err2String(err), err);
   } else {
      err = Nfc_RuveDod_SetContentID(dst, cid);
      if (!Nfc_RuveDod_IsSuccess(err)) {
         NfcLogError("%s: Failed to set disk content ID: %s (%d)\n", tag,
                     Nfc_RuveDod_Err2String(err), err);
      } else if (changeTrack != nullptr &&
                 (err = Nfc_RuveDod_BlockTrackRdmClone(changeTrack, dst),
                  !Nfc_RuveDod_IsSuccess(err))) {
         NfcLogError("%s: Failed to clone block tracker for disk %s: %s (%d)\n", tag, dstPath,
                     Nfc_RuveDod_Err2String(err), err);
      }
      // Closed even when setting the id or the tracker failed. The last step works on path names,
      // with both disks closed by then.
      Nfc_RuveDod_Close(dst);
      if (Nfc_RuveDod_IsSuccess(err)) {
         err = Nfc_RuveDod_PostCloneRDM(firstName != nullptr ? firstName : "", dstPath,
                                        progress, progressData);
         if (!Nfc_RuveDod_IsSuccess(err)) {
            NfcLogError("%s: Failed to clone sidecars and copy DDBs for RDM disk %s: %s (%d)\n",
                        tag, dstPath, Nfc_RuveDod_Err2String(err), err);
         }
      }
   }
   Mem_Free(changeTrack);
   Mem_Free(firstName);
   return err;
}

} // extern "C"
