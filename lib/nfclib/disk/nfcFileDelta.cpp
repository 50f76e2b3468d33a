/*
 * The delta-disk back-end's open, child clone and finalisation, and its table: every slot it
 * does not serve itself is the disk back-end's function.
 */
#include "nfclib/disk/nfcFileDelta.h"

#include "nfclib/disk/nfcFileDsk.h"
#include "nfclib/disk/nfcFileDskInt.h"
#include "nfclib/disk/nfcRuveDod.h"
#include "nfclib/nfcLog.h"

namespace {

// The two flag words differ only in bit 0x2: 0x208 | 0x2 gives 0x20A. NfcFileDeltaDskOpen picks
// one of them from deltaOpenFlag and does not look at params->openFlags, unlike the plain disk
// open.
constexpr uint32_t kDeltaOpenFlagsWithParent = 0x20A;
constexpr uint32_t kDeltaOpenFlags = 0x208;

/* errDetail 0 and success, or the failure kept, packed and mapped in full. */
NfcErrorCode
Finish(NfcFileDskHandle *h, RuveDodError err, uint64_t *errDetail)
{
   if (!Nfc_RuveDod_IsSuccess(err)) {
      return NfcFileDskFailed(h, err, errDetail, false);
   }
   NfcFileDskSetDetail(errDetail, 0);
   return NFC_SUCCESS;
}

} // namespace

extern "C" {

// Opens through the shared NfcFileDskOpenDisk, then fills the info fields that the delta stream
// depends on. An unreadable parent content ID fails the open, while an unreadable chunk size is
// tolerated.
NfcErrorCode
NfcFileDeltaDskOpen(const char *path, uint64_t, const char *passphrase, void **handle,
                    NfcFileOpenParams *params, char **createdPath, uint64_t *errDetail)
{
   static const char tag[] = "NfcFileDeltaDskOpen";
   const uint32_t flags = params->deltaOpenFlag ? kDeltaOpenFlagsWithParent : kDeltaOpenFlags;
   const NfcErrorCode code =
      NfcFileDskOpenDisk(path, passphrase, handle, params, flags, createdPath, errDetail);
   if (code != NFC_SUCCESS) {
      NfcLogError("%s: Failed to open delta disk '%s': %s (%s)\n", tag, path,
                  Nfc_ErrCodeText(code), Nfc_ErrCodeName(code));
      return code;
   }
   // *handle is read only after the shared open has succeeded, because that call is what fills it
   // in.
   NfcFileDskHandle *h = NfcFileDskOf(*handle);
   NfcFileDskInfo *info = h->info;
   // A NoIO open ends here, before the parent ID, chunk size and grain size queries, so parentCid,
   // chunkSize and params->grainSize keep whatever the shared open left in them.
   if (params->noIO) {
      NfcLogVerbose("%s: Delta disk '%s' opened in NoIO Mode\n", tag, path);
      return NFC_SUCCESS;
   }
   h->lastError = Nfc_RuveDod_GetParentContentID(h->disk, &info->parentCid);
   if (!Nfc_RuveDod_IsSuccess(h->lastError)) {
      NfcLogError("%s: Failed to get parent content ID for disk '%s': %s (%d)\n", tag, path,
                  Nfc_RuveDod_Err2String(h->lastError), h->lastError);
      // Reset to the "none" value so that a failed query cannot leave a partly written ID in the
      // info.
      info->parentCid = kNfcFileDskNone;
      return NfcFileDskFailed(h, h->lastError, errDetail, false);
   }
   // The result goes into a local instead of h->lastError, so a failure that the open tolerates is
   // not reported later as the handle's last error.
   const RuveDodError err = Nfc_RuveDod_GetSectorChunkSize(h->disk, 0, 1, &info->chunkSize);
   if (!Nfc_RuveDod_IsSuccess(err)) {
      /* The disk still opens for its other slots; its data Read refuses a chunk size of 0. */
      NfcLogVerbose("%s: Failed to get chunk size for disk '%s': %s (%d)\n", tag, path,
                    Nfc_RuveDod_Err2String(err), err);
      // NfcFileDeltaDskReadData tests for this zero before it produces runs; without that test
      // ReadChunk would yield 0 and ProduceRuns would divide by a chunk of 0 bytes.
      info->chunkSize = 0;
      params->grainSize = 0;
   } else {
      NfcFileDskQueryGrainSize(tag, h, params);
   }
   NfcLogVerbose("%s: ParentCID is %x, Chunk size is %I64u\n", tag, info->parentCid,
                 info->chunkSize);
   return NFC_SUCCESS;
}

// Clones the child at its full capacity in sectors. The progress pair lives in this stack frame,
// so the wrapper may use its address only while the library call is running.
NfcErrorCode
NfcFileDeltaDskCloneChild(void *handle, const char *destPath, NfcFileOpenParams *destParams,
                          NfcProgressFunc progress, void *progressData, uint64_t *errDetail)
{
   NfcFileDskHandle *h = NfcFileDskOf(handle);
   NfcProgressPair pair = {progress, progressData};
   return Finish(h,
                 Nfc_RuveDod_CloneChild(h->disk, h->info->capacity, destPath, destParams,
                                        NfcProgressCbWrapper, &pair),
                 errDetail);
}

// Completes a child whose content was copied in, with the same stack-held progress pair as the
// clone. The plain disk table has a stub that just succeeds in this slot.
NfcErrorCode
NfcFileDeltaDskFinalizeCopiedChild(void *handle, NfcProgressFunc progress, void *progressData,
                                   uint64_t *errDetail)
{
   NfcFileDskHandle *h = NfcFileDskOf(handle);
   NfcProgressPair pair = {progress, progressData};
   return Finish(h, Nfc_RuveDod_FinalizeCopiedChild(h->disk, NfcProgressCbWrapper, &pair),
                 errDetail);
}

// Designated initialisers must follow the member order of NfcFileOps, so a new slot has to be
// added at its declared position. Read and Write still reach the plain disk stream, because the
// delta versions hand metadata chunks to NfcFileDskRead and NfcFileDskWrite.
const NfcFileOps NfcFileDeltaDskOps = {
   .Open = NfcFileDeltaDskOpen,
   .Close = NfcFileDskClose,
   .Read = NfcFileDeltaDskRead,
   .Write = NfcFileDeltaDskWriteData,
   .Pread = NfcFileDskPread,
   .Pwrite = NfcFileDskPwrite,
   .Sync = NfcFileDskSync,
   .Stat = NfcFileDskStat,
   .GetProgress = NfcFileDskProgress,
   .GetErrorText = NfcFileDskErrorText,
   .Delete = NfcFileDskDelete,
   .GetFileInfo = NfcFileDskGetFileInfo,
   .Clone = NfcFileDeltaDskCloneChild,
   .GetNativeHandle = NfcFileDskNativeHandle,
   .ErrorCodeText = NfcFileDskCodeText,
   .GetLastNfcError = NfcFileDskLastError,
   .FinalizeCopiedChild = NfcFileDeltaDskFinalizeCopiedChild,
   .PrepareForBindingChange = NfcFileDskPrepareForBindingChange,
   .Create = NfcFileDskCreate,
   .CreateSnapshot = NfcFile_NotSupported,
   .RevertSnapshot = NfcFile_NotSupported,
   .DeleteSnapshot = NfcFile_NotSupported,
   .GetAllocatedSectorChunksInRange = NfcFileDskGetAllocatedSectorChunksInRange,
   .DBSet = NfcFileDskDBSet,
   .DBGet = NfcFileDskDBGet,
   .DBEnum = NfcFileDskDBEnum,
   .DiffAllocatedChunks = NfcFileDskDiffAllocatedChunks,
};

} // extern "C"
