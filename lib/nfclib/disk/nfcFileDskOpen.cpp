/*
 * The disk back-end's open, create-as-destination and close, and its full error mapping.
 */
#include "nfclib/disk/nfcFileDsk.h"
#include "nfclib/disk/nfcFileDskInt.h"
#include "nfclib/disk/nfcFileDskStream.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/utilMem.h"
#include "keyLocator/keySafe.h"
#include "misc/container/bitvector.h"
#include "nfclib/disk/nfcRuveDod.h"
#include "nfclib/nfcAioServer.h"
#include "nfclib/nfcLog.h"

namespace {

constexpr uint32_t kFileIOExists = 3;   /* FileIO sub-error of a name clash */
// Reported as NFC_FILE_LOCKED instead of the general NFC_RUVEDOD_ERROR.
constexpr uint32_t kFileIOLocked = 4;
constexpr uint32_t kSystemExists = 17;  /* EEXIST */
constexpr uint32_t kSystemNoSpace = 28; /* ENOSPC */
constexpr uint32_t kSystemFault = 14;   /* EFAULT */
/* Room for "_", the ten digits of a 32-bit counter and the terminating NUL. */
constexpr size_t kUniqueRoom = 12;

// The same clash can surface as a FileIO error, a system error or the library's own code.
// NfcFileDskCreateDisk tries another name for these three and gives up on other errors.
bool
IsNameClash(RuveDodError err)
{
   const uint32_t code = Nfc_RuveDod_GetErrorCode(err);
   return (code == RUVEDOD_FILEIO && Nfc_RuveDod_GetFileIOError(err) == kFileIOExists) ||
          (code == RUVEDOD_SYSTEM && Nfc_RuveDod_GetSystemError(err) == kSystemExists) ||
          code == RUVEDOD_FILEEXISTS;
}

/* Offset of the extension's "." in path, or its length when the final component has none. */
size_t
ExtensionStart(const char *path)
{
   // Looking behind the last slash keeps a dot in a directory name from counting: "/vol.1/disk"
   // gives its length, 11, while "/v/disk.vmdk" gives 7.
   const char *slash = strrchr(path, '/');
   const char *base = slash != nullptr ? slash + 1 : path;
   const char *dot = strrchr(base, '.');
   return dot != nullptr ? static_cast<size_t>(dot - path) : strlen(path);
}

bool
FileExists(const char *path)
{
   DiskHandle probe = nullptr;
   /* Opening without I/O is the disk library's own test that a disk is there. */
   const RuveDodError err = Nfc_RuveDod_Open(path, RUVEDOD_OPEN_NOIO, nullptr, &probe);
   if (Nfc_RuveDod_IsSuccess(err)) {
      Nfc_RuveDod_Close(probe);
      return true;
   }
   // A disk that is there but cannot be opened, for instance a locked one, counts as existing.
   // Only "file not found" counts as absent.
   return Nfc_RuveDod_GetErrorCode(err) != RUVEDOD_FILENOTFOUND;
}

} // namespace

// Returns "" until the open has filled in info, so the result can go straight into a log format.
// The string belongs to the handle.
const char *
NfcFileDskPath(const NfcFileDskHandle *h)
{
   return h->info != nullptr && h->info->path != nullptr ? h->info->path : "";
}

// errDetail is optional throughout the back-end; callers may pass null.
void
NfcFileDskSetDetail(uint64_t *errDetail, uint64_t value)
{
   if (errDetail != nullptr) {
      *errDetail = value;
   }
}

// The common failure exit: keeps the raw error in the handle, packs it for the caller and maps it.
// shortMapping selects Nfc_RuveDodErrToNfcErr over the full table in NfcFileDskErrToNfcErr. h may
// be null, as when NfcFileDskDeleteDisk calls it without a handle.
NfcErrorCode
NfcFileDskFailed(NfcFileDskHandle *h, RuveDodError err, uint64_t *errDetail, bool shortMapping)
{
   if (h != nullptr) {
      h->lastError = err;
   }
   NfcFileDskSetDetail(errDetail, NfcFile_PackRuveDodError(err));
   return shortMapping ? Nfc_RuveDodErrToNfcErr(err) : NfcFileDskErrToNfcErr(err);
}

NfcErrorCode
NfcFileDskDeleteDisk(const char *tag, const char *path, uint64_t *errDetail)
{
   NfcLogInfo("%s: Deleteting disk %s\n", tag, path);
   const RuveDodError err = Nfc_RuveDod_Unlink(path, nullptr);
   if (!Nfc_RuveDod_IsSuccess(err)) {
      NfcLogError("%s: Failed to delete disk '%s': %s (%d).\n", tag, path,
                  Nfc_RuveDod_Err2String(err), err);
      return NfcFileDskFailed(nullptr, err, errDetail, false);
   }
   NfcFileDskSetDetail(errDetail, 0);
   return NFC_SUCCESS;
}

extern "C" {

// Switches on the main code and looks at the sub-error for three of them. A system error 28
// becomes NFC_NO_DISKSPACE, while 17 ends as the general NFC_RUVEDOD_ERROR, as do codes without a
// case.
NfcErrorCode
NfcFileDskErrToNfcErr(RuveDodError error)
{
   switch (Nfc_RuveDod_GetErrorCode(error)) {
   case RUVEDOD_SUCCESS:
      return NFC_SUCCESS;
   case RUVEDOD_ASYNC:
      return NFC_ASYNC;
   case RUVEDOD_FILEIO:
      return Nfc_RuveDod_GetFileIOError(error) == kFileIOLocked ? NFC_FILE_LOCKED
                                                                 : NFC_RUVEDOD_ERROR;
   case RUVEDOD_SYSTEM:
      return Nfc_RuveDod_GetSystemError(error) == kSystemNoSpace ? NFC_NO_DISKSPACE
                                                                  : NFC_RUVEDOD_ERROR;
   case RUVEDOD_NOSPACE:
      return NFC_NO_DISKSPACE;
   case RUVEDOD_INVALIDDISK:
      return NFC_NOT_VDISK;
   case RUVEDOD_PERMISSIONS:
   case RUVEDOD_FILENOPERMISSION:
      return NFC_NO_PERMISSION;
   // A parent that fails to open is taken to be locked unless the system error is EFAULT.
   case RUVEDOD_OPENPARENT:
      return Nfc_RuveDod_GetSystemError(error) == kSystemFault ? NFC_DATASTORE_ERROR
                                                                : NFC_FILE_LOCKED;
   case RUVEDOD_NOTSUPPORTED:
      return NFC_NOT_SUPPORTED;
   case RUVEDOD_FILENOTFOUND:
      return NFC_FILE_MISSING;
   case RUVEDOD_CANCELLED:
      return NFC_CANCELLED;
   case RUVEDOD_FILEEXISTS:
      return NFC_PATH_EXISTS;
   case RUVEDOD_TOOMANYOPENFILES:
      return NFC_TOOMANY_FILES;
   default:
      return NFC_RUVEDOD_ERROR;
   }
}

// Creates the disk but does not open it. On success *createdPath receives a string the caller must
// free, and its name may differ from path; on failure it stays null.
NfcErrorCode
NfcFileDskCreateDisk(NfcFileDskHandle *handle, const char *path, NfcFileOpenParams *params,
                     char **createdPath, uint64_t *errDetail)
{
   static const char tag[] = "NfcFileDskCreateDisk";
   if (handle == nullptr || path == nullptr || params == nullptr) {
      NfcLogError("%s: Invalid parameter encountered handle:%p name:%p p:%p\n", tag,
                  static_cast<void *>(handle), static_cast<const void *>(path),
                  static_cast<void *>(params));
      return NFC_VALIDATION_ERROR;
   }
   if (params->sizeOnCreate == 0) {
      NfcLogError("%s: fileSize is invalid %I64u\n", tag, params->sizeOnCreate);
      return NFC_VALIDATION_ERROR;
   }
   // A non-null *createdPath is refused because overwriting it would lose the string it points to.
   if (createdPath == nullptr || *createdPath != nullptr) {
      NfcLogError("%s: createdDiskPath:%p", tag,
                  createdPath != nullptr ? static_cast<void *>(*createdPath) : nullptr);
      return NFC_VALIDATION_ERROR;
   }
   const size_t pathLen = strlen(path);
   const size_t stemLen = ExtensionStart(path);
   // Points into the caller's path, not into candidate, whose tail is overwritten with each new
   // name.
   const char *ext = path + stemLen;
   char *candidate = static_cast<char *>(Mem_MallocOrPanic(pathLen + kUniqueRoom));
   memcpy(candidate, path, pathLen + 1);

   const uint32_t conv = params->convFlags;
   // Applies to the requested name alone; the numbered names tried later are not deleted.
   if ((conv & NFC_CONV_OVERWRITE) != 0 && FileExists(path)) {
      NfcLogVerbose("Overwrite flag is set, deleting existing file %s\n", path);
      const NfcErrorCode code = NfcFileDskDeleteDisk(tag, path, errDetail);
      if (code != NFC_SUCCESS) {
         NfcLogError("%s: Failed to delete the existing file '%s': %s (%s)\n", tag, path,
                     Nfc_ErrCodeText(code), Nfc_ErrCodeName(code));
         Mem_Free(candidate);
         return code;
      }
   }

   bool renamed = false;
   RuveDodError err = RUVEDOD_SUCCESS;
   // The first attempt uses the name as given, the next ones a counter before the extension:
   // "/v/a.vmdk", "/v/a_0.vmdk", "/v/a_1.vmdk". The loop ends on success, on an error other than a
   // name clash, or on a clash when unique names were not asked for.
   for (uint32_t counter = 0;; counter++) {
      err = Nfc_RuveDod_Create(params, candidate, nullptr, nullptr);
      // Holds the result of the latest attempt, so a success clears the errors of the names before
      // it.
      handle->lastError = err;
      if (Nfc_RuveDod_IsSuccess(err)) {
         break;
      }
      NfcLogError("%s: Failed to create the file '%s': %s (%d)\n", tag, candidate,
                  Nfc_RuveDod_Err2String(err), err);
      if (!IsNameClash(err)) {
         break;
      }
      if ((conv & NFC_CONV_UNIQUE_NAME) == 0) {
         if ((conv & NFC_CONV_OVERWRITE) != 0) {
            NfcLogError("%s: Failed to create the file '%s' with overwrite flag set: %s (%d)",
                        tag, candidate, Nfc_RuveDod_Err2String(err), err);
         }
         break;
      }
      // Stops before the counter can wrap and repeat names. err still holds the clash, so the
      // failure path below takes over.
      if (counter == 0xFFFFFFFEu) {
         break;
      }
      // For "/v/a.vmdk" pathLen is 9 and stemLen 4, so 17 bytes are left: enough for "_", ten
      // digits, ".vmdk" and the NUL.
      snprintf(candidate + stemLen, pathLen - stemLen + kUniqueRoom, "_%u%s", counter, ext);
      renamed = true;
   }

   if (!Nfc_RuveDod_IsSuccess(err)) {
      NfcLogError("%s: Failed to create disk %s: %s (%d).\n", tag, candidate,
                  Nfc_RuveDod_Err2String(err), err);
      NfcFileDskSetDetail(errDetail, NfcFile_PackRuveDodError(err));
      NfcErrorCode code = NfcFileDskErrToNfcErr(err);
      // Once a numbered name has been tried, the caller gets NFC_WOULD_OVERWRITE whatever the last
      // error was; errDetail still carries that error.
      if (renamed) {
         code = NFC_WOULD_OVERWRITE;
         NfcLogError("%s: Failed to create disk file '%s' : %s (%s)\n", tag, candidate,
                     Nfc_ErrCodeText(code), Nfc_ErrCodeName(code));
      }
      Mem_Free(candidate);
      return code;
   }
   // Lets NfcFileDskClose put the received content ID on the disk; a disk that was merely opened
   // keeps its own.
   handle->created = 1;
   handle->skipZeroAllowed = (conv & (NFC_CONV_FLAT | NFC_CONV_THIN)) != 0;
   *createdPath = candidate;
   return NFC_SUCCESS;
}

// Creates the disk first if asked to, then opens it and prepares the handle for streaming. *handle
// is set before the first step that can fail, so after an error the caller still owns a handle and
// must pass it to NfcFileDskClose.
NfcErrorCode
NfcFileDskOpenDisk(const char *path, const char *passphrase, void **handle,
                   NfcFileOpenParams *params, uint32_t diskOpenFlags, char **createdPath,
                   uint64_t *errDetail)
{
   static const char tag[] = "NfcFileDskOpenDisk";
   auto *h = static_cast<NfcFileDskHandle *>(Mem_CallocOrPanic(1, sizeof(NfcFileDskHandle)));
   *handle = h;
   h->convFlags = params->convFlags;
   uint32_t flags = diskOpenFlags;
   if (params->readOnly) {
      flags |= RUVEDOD_OPEN_RDONLY;
   }
   if (params->noIO) {
      flags |= RUVEDOD_OPEN_NOIO;
   }
   if ((params->convFlags & NFC_CONV_KEEP_FILTERS) != 0) {
      flags |= 0x80000u;
   }

   char *made = nullptr;
   // A writable open with a size means create; with size 0 an existing disk is opened.
   if (!params->readOnly && params->sizeOnCreate != 0) {
      if (createdPath == nullptr || *createdPath != nullptr) {
         NfcLogError("%s: createdPath is not valid", tag);
         return NFC_VALIDATION_ERROR;
      }
      const NfcErrorCode code = NfcFileDskCreateDisk(h, path, params, &made, errDetail);
      if (code != NFC_SUCCESS) {
         NfcLogError("%s: Failed to create disk '%s': %s (%s)", tag, path,
                     Nfc_ErrCodeText(code), Nfc_ErrCodeName(code));
         return code;
      }
      if (made == nullptr) {
         NfcLogError("%s: createdDiskPath is NULL", tag);
         return NFC_VALIDATION_ERROR;
      }
      // The disk may have been made under a numbered name, so the rest of the open must use that
      // one. path now aliases made, which is why the error paths log before they free it.
      path = made;
   }

   KeySafeUserRing *ring = nullptr;
   if (passphrase != nullptr && passphrase[0] != '\0') {
      // Either failure is reported as NFC_NO_MEMORY.
      if (KeySafeUserRing_Create(&ring) != 0 ||
          KeySafeUserRing_AddPassphrase(ring, passphrase, "AES-128") != 0) {
         KeySafeUserRing_Destroy(ring);
         Mem_Free(made);
         return NFC_NO_MEMORY;
      }
   }
   // Buffered access is requested just when the caller supplies no openFlags.
   if (params->openFlags == nullptr) {
      flags |= RUVEDOD_OPEN_BUFFERED;
   }
   RuveDodError err = Nfc_RuveDod_Open(path, flags, ring, &h->disk);
   // The key ring is needed for the open call alone and is released whether or not that succeeded.
   KeySafeUserRing_Destroy(ring);
   if (!Nfc_RuveDod_IsSuccess(err)) {
      NfcLogError("%s: Failed to open '%s': %s (%d).\n", tag, path, Nfc_RuveDod_Err2String(err),
                  err);
      Mem_Free(made);
      return NfcFileDskFailed(h, err, errDetail, false);
   }
   // From here on NfcFileDskClose has a disk to close; the error returns below rely on that and
   // leave the disk open.
   h->opened = 1;
   h->session = params->session;

   if (!params->secureConnection && !params->noIO) {
      char *keySafe = nullptr;
      uint32_t keyId = 0;
      err = Nfc_RuveDod_GetEncryptionKey(h->disk, &keySafe, &keyId);
      const bool encrypted = Nfc_RuveDod_IsSuccess(err) && keySafe != nullptr;
      Mem_Free(keySafe);
      if (encrypted) {
         NfcLogError("%s: Failing illegal open of encrypted disk '%s' (probably because the "
                     "network connection is not SSL).\n", tag, path);
         // Set by hand, since no library call failed here; it maps to the same NFC_NOT_SUPPORTED
         // that is returned.
         h->lastError = RUVEDOD_NOTSUPPORTED;
         Mem_Free(made);
         return NFC_NOT_SUPPORTED;
      }
   }

   h->info = static_cast<NfcFileDskInfo *>(Mem_CallocOrPanic(1, sizeof(NfcFileDskInfo)));
   NfcFileDskInfo *info = h->info;
   // The zeroes from the allocation would pass for real ids, so unknown values need this marker.
   // Close and the metadata producer test for it.
   info->hwVersion = kNfcFileDskNone;
   info->cid = kNfcFileDskNone;
   info->parentCid = kNfcFileDskNone;
   // A separate copy, because made is either handed to the caller or freed.
   info->path = Mem_StrdupOrPanic(path);
   h->bufFill = 0;
   // Must be set before NfcFileDskAllocateBuf runs, which computes the buffer size from it.
   h->bufSectors = kNfcFileDskBufSectors;
   err = Nfc_RuveDod_GetSizeInfo(h->disk, &info->capacity, &info->spaceUsed);
   if (!Nfc_RuveDod_IsSuccess(err)) {
      NfcLogError("%s: Failed to get size info for disk '%s': %s (%d).\n", tag, path,
                  Nfc_RuveDod_Err2String(err), err);
      Mem_Free(made);
      return NfcFileDskFailed(h, err, errDetail, false);
   }
   NfcFileDskSetDetail(errDetail, 0);
   // Writable opens leave cid at kNfcFileDskNone until the stream delivers one. A failure to read
   // it does not fail the open: the result is NFC_SUCCESS with lastError and errDetail set.
   if ((flags & RUVEDOD_OPEN_RDONLY) != 0) {
      err = Nfc_RuveDod_GetContentID(h->disk, &info->cid);
      if (!Nfc_RuveDod_IsSuccess(err)) {
         NfcLogError("%s: Failed to get content ID for disk '%s': %s (%d)\n", tag, path,
                     Nfc_RuveDod_Err2String(err), err);
         info->cid = kNfcFileDskNone;
         h->lastError = err;
         NfcFileDskSetDetail(errDetail, NfcFile_PackRuveDodError(err));
      }
   }
   NfcLogVerbose("%s: Succesfully opened disk %s, capacity = %I64u\n", tag, path,
                 info->capacity);
   if (createdPath != nullptr && made != nullptr) {
      *createdPath = made;
   } else {
      Mem_Free(made);
   }
   return NFC_SUCCESS;
}

// Also cleans up after a failed open: opened guards the work on the disk, and the buffer and info
// are freed only if present. A null handle is a success.
NfcErrorCode
NfcFileDskClose(void *handle, uint64_t *errDetail)
{
   static const char tag[] = "NfcFileDskClose";
   auto *h = static_cast<NfcFileDskHandle *>(handle);
   if (h == nullptr) {
      return NFC_SUCCESS;
   }
   NfcErrorCode code = NFC_SUCCESS;
   if (h->opened) {
      NfcFileDskInfo *info = h->info;
      /* A stream that ended short of a full buffer still has sectors to write. */
      const RuveDodError flushErr = NfcFileDskFlushStream(h);
      // The id arrives with the metadata as nfcSourceCID. Failing to store it is logged and does
      // not change the result.
      if (info != nullptr && info->cid != kNfcFileDskNone && h->created) {
         const RuveDodError err = Nfc_RuveDod_SetContentID(h->disk, info->cid);
         if (!Nfc_RuveDod_IsSuccess(err)) {
            NfcLogError("%s: Failed to set disk content ID to %u: %s (%d)\n", tag, info->cid,
                        Nfc_RuveDod_Err2String(err), err);
         }
      }
      // A check for the log: a parent that differs from the one the stream named does not fail the
      // close.
      if (info != nullptr && info->parentCid != kNfcFileDskNone) {
         uint32_t actual = 0;
         const RuveDodError err = Nfc_RuveDod_GetParentContentID(h->disk, &actual);
         if (!Nfc_RuveDod_IsSuccess(err)) {
            NfcLogError("%s: Failed to get disk parent content ID: %s (%d)\n", tag,
                        Nfc_RuveDod_Err2String(err), err);
         } else if (actual != info->parentCid) {
            NfcLogError("%s: Parent CID mismatch. ParentCID by handle %u Actual parent CID "
                        "%u\n", tag, info->parentCid, actual);
         }
      }
      RuveDodError err = Nfc_RuveDod_Close(h->disk);
      // A flush error outranks the result of the close, since it means sectors did not reach the
      // disk. The disk is closed in either case.
      if (!Nfc_RuveDod_IsSuccess(flushErr)) {
         err = flushErr;
      }
      NfcFileDskSetDetail(errDetail, Nfc_RuveDod_IsSuccess(err) ? 0 : NfcFile_PackRuveDodError(err));
      code = Nfc_RuveDodErrToNfcErr(err);
   } else {
      NfcFileDskSetDetail(errDetail, 0);
   }
   if (h->streamBuf != nullptr) {
      // The size must equal the one NfcFileDskAllocateBuf asked for, so bufSectors may not change
      // while the buffer exists.
      NfcFreeStreamBuf(h->session, h->streamBuf, h->bufSectors * 512u);
   }
   if (h->info != nullptr) {
      Mem_Free(h->info->bitmap);
      Mem_Free(h->info->path);
      Mem_Free(h->info);
   }
   memset(h, 0, sizeof *h);
   Mem_Free(h);
   return code;
}

} // extern "C"
