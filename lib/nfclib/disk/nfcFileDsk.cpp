/*
 * The disk back-end's table and its slots other than open, close and the stream: positioned
 * sector I/O, queries, delete, clone, create and the disk-database entries.
 */
#include "nfclib/disk/nfcFileDsk.h"

#include <cstring>

#include "base/utilMem.h"
#include "misc/container/bitvector.h"
#include "nfclib/disk/nfcFileDskInt.h"
#include "nfclib/disk/nfcRuveDod.h"
#include "nfclib/nfcLog.h"
#include "ruvedod/base/ruveDodCreate.h"
#include "ruvedod/ops/ruveDodInfo.h"
#include "ruvedod/ops/ruveDodMisc.h"

namespace {

// Callers pass bytes while the disk library and the handle's capacity count sectors; this constant
// converts between them.
constexpr uint64_t kSector = 512;
/* The packed detail of a disk-library INVAL, which an alignment failure reports. */
constexpr uint64_t kInvalDetail = 266;

/* What a queued positioned request hands its completion. */
struct NfcFileDskPIORecord {
   // The sector count and start serve only the failure log; the completion needs just the callback
   // and its data to report the result.
   uint64_t numSectors;
   uint64_t startSector;
   NfcFileIoDoneCb done;
   void *doneData;
   uint8_t isRead;
};

// Completion for queued positioned I/O: it turns the library result into an NFC code plus packed
// detail, calls the caller's callback, then frees the record. The record holds no disk handle, so
// a failure that arrives here does not change lastError.
void
NfcFileDskPIOCB(void *clientData, RuveDodError result)
{
   auto *rec = static_cast<NfcFileDskPIORecord *>(clientData);
   const bool ok = Nfc_RuveDod_IsSuccess(result);
   if (!ok) {
      NfcLogVerbose("%s: %s failed curSector = %I64d, nSectors = %I64d :%s (%d)\n",
                    "NfcFileDskPIOCB", rec->isRead ? "Pread" : "Pwrite", rec->startSector,
                    rec->numSectors, Nfc_RuveDod_Err2String(result), result);
   }
   // Failures arrive as the general NFC_RUVEDOD_ERROR, and the packed detail carries the specific
   // library error. The synchronous path in PositionedIO returns a mapped code instead.
   rec->done(rec->doneData, ok ? NFC_SUCCESS : NFC_RUVEDOD_ERROR,
             ok ? 0 : NfcFile_PackRuveDodError(result));
   // The record is freed last because the call above still reads done and doneData from it.
   Mem_Free(rec);
}

// Common body of Pread and Pwrite. It checks alignment, converts bytes to sectors and issues the
// request; a callback makes it eligible for queued completion, and NFC_ASYNC tells the caller that
// the result will come through that callback.
NfcErrorCode
PositionedIO(const char *tag, NfcFileDskHandle *h, void *buffer, uint32_t length,
             uint64_t offset, NfcFileIoDoneCb done, void *doneData, bool isRead)
{
   // Both values must be whole sectors, since the divisions below would silently drop a remainder.
   // Offset 1024 with length 512 becomes sector 2, count 1; offset 1000 leaves a remainder of 488
   // and is refused.
   if (offset % kSector != 0 || length % kSector != 0) {
      if (offset % kSector != 0) {
         NfcLogError("%s: Offset %I64d is not sector aligned\n", tag, offset);
      } else {
         NfcLogError("%s: Size %d is not sector aligned\n", tag, length);
      }
      // A misaligned request is reported twice, through the callback and through the return value,
      // so a caller must not treat the two as separate failures.
      if (done != nullptr) {
         done(doneData, NFC_INVALID_ARGUMENT, kInvalDetail);
      }
      return NFC_INVALID_ARGUMENT;
   }
   // The record is on the heap because a queued request outlives this call. Mem_CallocOrPanic does
   // not return on failure, so no null check follows.
   NfcFileDskPIORecord *rec = nullptr;
   if (done != nullptr) {
      rec = static_cast<NfcFileDskPIORecord *>(Mem_CallocOrPanic(1, sizeof *rec));
      *rec = {length / kSector, offset / kSector, done, doneData, isRead};
   }
   // Without a caller's callback the library gets neither a completion nor a record, and the
   // outcome is taken from the return value alone.
   RuveDodCallback completion = rec != nullptr ? NfcFileDskPIOCB : nullptr;
   const RuveDodError err =
      isRead ? Nfc_RuveDod_Read(h->disk, offset / kSector, length / kSector, buffer,
                                completion, rec)
             : Nfc_RuveDod_Write(h->disk, offset / kSector, length / kSector, buffer,
                                 completion, rec);
   // From here the record belongs to NfcFileDskPIOCB, which may already have run and freed it.
   // Only the pointer's being non-null is tested, and its contents must not be touched.
   if (Nfc_RuveDod_IsAsync(err) && rec != nullptr) {
      return NFC_ASYNC;
   }
   if (!Nfc_RuveDod_IsSuccess(err)) {
      NfcLogError(isRead ? "%s: Failed to read %d bytes at offset %I64u: %s (%d)\n"
                         : "%s: Failed to write %d bytes at offset %I64u: %s (%d)\n",
                  tag, length, offset, Nfc_RuveDod_Err2String(err), err);
      // Kept so that the GetErrorText and GetLastNfcError slots can report this failure later.
      h->lastError = err;
      return NfcFileDskErrToNfcErr(err);
   }
   return NFC_SUCCESS;
}

bool
IsPowerOfTwo(uint64_t v)
{
   // Clearing the lowest set bit leaves zero only for a power of two: 4096 & 4095 is 0, but 4608 &
   // 4607 is 4096. Zero needs its own test, because 0 & (0 - 1) is also 0.
   return v != 0 && (v & (v - 1)) == 0;
}

// Shared by the allocation query and the diff slot. Chunk size and offset come in bytes; numBits
// goes in as the most chunks wanted and is handed to the library by address, so it can come back
// changed.
NfcErrorCode
AllocatedChunks(const char *tag, NfcFileDskHandle *h, uint32_t firstLink, uint32_t lastLink,
                uint64_t chunkSize, uint64_t offset, uint64_t *numBits, BitVector **bits,
                uint64_t *errDetail)
{
   // The order matters: the power-of-two test rejects a chunk size of 0 before the remainder is
   // taken, which would otherwise divide by zero. The offset must lie on a chunk boundary.
   if (*numBits == 0 || !IsPowerOfTwo(chunkSize) || offset % chunkSize != 0) {
      NfcLogError(" %s : Invalid parameter, chunkSizeBytes=%I64u, nbBits=%I64u, "
                  "offsetBytes=%I64u\n", tag, chunkSize, *numBits, offset);
      return NFC_INVALID_ARGUMENT;
   }
   // The library takes sectors: a chunk of 65536 bytes at offset 131072 is asked for as 128
   // sectors from sector 256.
   const RuveDodError err = Nfc_RuveDod_GetAllocatedSectorChunksInRange(
      h->disk, firstLink, lastLink, chunkSize / kSector, offset / kSector, nullptr, nullptr,
      numBits, bits);
   if (!Nfc_RuveDod_IsSuccess(err)) {
      NfcLogError("%s: Failed to get allocated chunks: %s (%d)\n", tag,
                  Nfc_RuveDod_Err2String(err), err);
      return NfcFileDskFailed(h, err, errDetail, true);
   }
   NfcFileDskSetDetail(errDetail, 0);
   return NFC_SUCCESS;
}

// Opens the disk through the shared helper, then adds the hardware version and grain size. Neither
// extra can fail the open: a problem with one is logged or leaves a neutral value, and the caller
// still gets a usable handle.
NfcErrorCode
NfcFileDskOpen(const char *path, uint64_t, const char *passphrase, void **handle,
               NfcFileOpenParams *params, char **createdPath, uint64_t *errDetail)
{
   static const char tag[] = "NfcFileDskOpen";
   // openFlags is an untyped pointer that must refer to a uint32_t when it is set; null selects
   // the default flags.
   const uint32_t flags = params->openFlags != nullptr
                             ? *static_cast<const uint32_t *>(params->openFlags)
                             : kNfcFileDskDefaultOpenFlags;
   const NfcErrorCode code =
      NfcFileDskOpenDisk(path, passphrase, handle, params, flags, createdPath, errDetail);
   if (code != NFC_SUCCESS) {
      return code;
   }
   NfcFileDskHandle *h = NfcFileDskOf(*handle);
   char *hw = nullptr;
   // The result is stored directly in lastError, so a failed lookup stays visible there even
   // though the open returns success.
   h->lastError = Nfc_RuveDod_DBGet(h->disk, "virtualHWVersion", &hw);
   if (!Nfc_RuveDod_IsSuccess(h->lastError)) {
      NfcLogError("%s: Failed to get hardware version for disk '%s': %s (%d)\n", tag,
                  NfcFileDskPath(h), Nfc_RuveDod_Err2String(h->lastError), h->lastError);
   } else if (hw != nullptr && !NfcFileDskParseU32(hw, 10, &h->info->hwVersion)) {
      /* A value that is no version leaves it unknown rather than reporting a made-up one. */
      h->info->hwVersion = kNfcFileDskNone;
   }
   // The string returned by the lookup is owned here and released once, after the parsed number
   // has been stored.
   Mem_Free(hw);
   NfcFileDskQueryGrainSize(tag, h, params);
   return NFC_SUCCESS;
}

} // namespace

extern "C" {

// With a callback, NFC_ASYNC means that the buffer must stay valid until the callback has run.
NfcErrorCode
NfcFileDskPread(void *handle, void *buffer, uint32_t length, uint64_t offset,
                NfcFileIoDoneCb done, void *doneData)
{
   return PositionedIO("NfcFileDskPread", NfcFileDskOf(handle), buffer, length, offset, done, doneData,
                       true);
}

NfcErrorCode
NfcFileDskPwrite(void *handle, const void *buffer, uint32_t length, uint64_t offset,
                 NfcFileIoDoneCb done, void *doneData)
{
   // The cast exists only because reads and writes share one helper; with isRead false the buffer
   // goes to the library's write call and is not filled here.
   return PositionedIO("NfcFileDskPwrite", NfcFileDskOf(handle), const_cast<void *>(buffer), length,
                       offset, done, doneData, false);
}

// Flushes with no completion callback, so the result is known on return. A null handle is refused
// before h->disk is read, and the log then prints an empty path because there is no handle to take
// one from.
NfcErrorCode
NfcFileDskSync(void *handle, uint64_t *errDetail)
{
   static const char tag[] = "NfcFileDskSync";
   NfcFileDskHandle *h = NfcFileDskOf(handle);
   if (h == nullptr) {
      NfcLogError("%s: Disk sync failed for disk %s because handle was invalid.\n", tag, "");
      return NFC_INVALID_ARGUMENT;
   }
   const RuveDodError err = Nfc_RuveDod_Sync(h->disk, nullptr, nullptr);
   if (!Nfc_RuveDod_IsSuccess(err)) {
      NfcLogError("%s: Disk sync failed for disk %s: %s (%d)\n", tag, NfcFileDskPath(h),
                  Nfc_RuveDod_Err2String(err), err);
      return NfcFileDskFailed(h, err, errDetail, true);
   }
   NfcFileDskSetDetail(errDetail, 0);
   return NFC_SUCCESS;
}

// Progress follows curSector, which the stream calls advance. Positioned reads and writes do not
// move it, so they do not show up in this percentage.
uint32_t
NfcFileDskProgress(void *handle)
{
   const NfcFileDskHandle *h = NfcFileDskOf(handle);
   return NfcFile_Percent(h->curSector, h->info->capacity);
}

// Accepts a null handle, so a caller can ask for text after a failed open: it then gets error 1
// and a fixed message.
const char *
NfcFileDskErrorText(void *handle, int64_t *lastError)
{
   const NfcFileDskHandle *h = NfcFileDskOf(handle);
   if (h == nullptr) {
      *lastError = 1;
      return "File not open";
   }
   *lastError = h->lastError;
   return Nfc_RuveDod_Err2String(h->lastError);
}

// Works from the path alone, so there is no handle whose lastError could hold the result.
NfcErrorCode
NfcFileDskDelete(const char *path, uint64_t *errDetail)
{
   return NfcFileDskDeleteDisk("NfcFileDskDelete", path, errDetail);
}

// Fills the disk part of the info union from values cached at open, plus a fresh type query. It
// returns success even if that query fails.
NfcErrorCode
NfcFileDskGetFileInfo(void *handle, NfcFileInfo *info)
{
   const NfcFileDskHandle *h = NfcFileDskOf(handle);
   uint32_t type = 0;
   uint32_t kind = NFC_FILE_DISK_OTHER;
   // A failed query and an unlisted type both leave kind at NFC_FILE_DISK_OTHER, so callers cannot
   // tell the two apart.
   if (Nfc_RuveDod_IsSuccess(Nfc_RuveDod_GetType(h->disk, &type))) {
      switch (type) {
      case 2: kind = NFC_FILE_DISK_MONO_SPARSE; break;
      case 3: kind = NFC_FILE_DISK_MONO_FLAT; break;
      case 8: kind = NFC_FILE_DISK_SPLIT_SPARSE; break;
      case 9: kind = NFC_FILE_DISK_SPLIT_FLAT; break;
      default: break;
      }
   }
   info->u.disk.kind = kind;
   // Capacity is cached in sectors and reported in bytes: 2048 sectors become 1048576. The space
   // used is passed on without conversion.
   info->u.disk.capacity = h->info->capacity * kSector;
   info->u.disk.spaceUsed = h->info->spaceUsed;
   // This is kNfcFileDskNone when the stored version string could not be parsed, so check for that
   // value before using it as a number.
   info->u.disk.hwVersion = h->info->hwVersion;
   return NFC_SUCCESS;
}

// Copies the disk to destPath at its full capacity. The progress pair is on the stack and is valid
// only until the clone call returns.
NfcErrorCode
NfcFileDskClone(void *handle, const char *destPath, NfcFileOpenParams *destParams,
                NfcProgressFunc progress, void *progressData, uint64_t *errDetail)
{
   static const char tag[] = "NfcFileDskClone";
   NfcFileDskHandle *h = NfcFileDskOf(handle);
   NfcProgressPair pair = {progress, progressData};
   RuveDodError err;
   // The RDM conversion flag selects a separate clone routine that takes the whole handle;
   // otherwise the library clones from the open disk and a capacity in sectors.
   if ((destParams->convFlags & NFC_CONV_RDM) != 0) {
      err = NfcFileDskRdmClone(h, destPath, destParams, NfcProgressCbWrapper, &pair);
   } else {
      err = Nfc_RuveDod_Clone(h->disk, h->info->capacity, destPath, destParams,
                              NfcProgressCbWrapper, &pair);
   }
   if (!Nfc_RuveDod_IsSuccess(err)) {
      NfcLogError("%s: Failed to clone disk at destination %s: %s (%d)\n", tag, destPath,
                  Nfc_RuveDod_Err2String(err), err);
      return NfcFileDskFailed(h, err, errDetail, false);
   }
   NfcFileDskSetDetail(errDetail, 0);
   return NFC_SUCCESS;
}

// Lends out the library's disk handle. The back-end goes on using it for its other slots, so the
// caller must not close it.
void *
NfcFileDskNativeHandle(void *handle)
{
   return NfcFileDskOf(handle)->disk;
}

const char *
NfcFileDskCodeText(uint64_t libError)
{
   // The value is cast straight to a library error with no unpacking, so it must be a plain
   // library code and not a packed detail.
   return Nfc_RuveDod_Err2String(static_cast<RuveDodError>(libError));
}

// Maps the stored library error at the time of the call. Successful reads and writes do not clear
// it, so it may describe an earlier operation.
NfcErrorCode
NfcFileDskLastError(void *handle)
{
   return NfcFileDskErrToNfcErr(NfcFileDskOf(handle)->lastError);
}

// Brackets a binding change with a begin hint and a complete hint on the file. If the begin hint
// fails the complete hint is not sent; otherwise the result of the complete hint decides the
// return value.
NfcErrorCode
NfcFileDskPrepareForBindingChange(const char *path, uint64_t hint, NfcProgressFunc progress,
                                  void *progressData)
{
   static const char tag[] = "NfcFileDskPrepareForBindingChange";
   /* The hint call takes no progress: the caller's callback is not called. */
   (void)progress;
   (void)progressData;
   // The 64-bit hint is narrowed to 32 bits, so higher bits are dropped.
   RuveDodError err = Nfc_RuveDod_ZindleHintBegin(path, static_cast<uint32_t>(hint), 0);
   if (!Nfc_RuveDod_IsSuccess(err)) {
      NfcLogError("%s: Failed to send begin hint on file '%s': %s (%d)", tag, path,
                  Nfc_RuveDod_Err2String(err), err);
      return NfcFileDskErrToNfcErr(err);
   }
   err = Nfc_RuveDod_ZindleHintComplete(path);
   if (!Nfc_RuveDod_IsSuccess(err)) {
      NfcLogError("%s: Failed to send complete hint on file '%s': %s (%d)", tag, path,
                  Nfc_RuveDod_Err2String(err), err);
   }
   return NfcFileDskErrToNfcErr(err);
}

// Creates a disk in three steps: fill the parameter arm for the create type, build the extension
// parameters, create the disk. No handle is opened, so errors are reported without one.
NfcErrorCode
NfcFileDskCreate(NfcFileCreateParams *params, uint64_t *errDetail)
{
   static const char tag[] = "NfcFileDskCreate";
   RuveDodCreateParam cp;
   // Zeroing first means that the union fields and options not assigned below reach the library as
   // 0.
   memset(&cp, 0, sizeof cp);
   cp.adapterType = params->paramFlags;
   cp.createType = params->createType;
   cp.fileName = const_cast<char *>(params->path);
   // Rounds down to whole sectors: 1000000 bytes give 1953 sectors, which is 999936 bytes.
   const uint64_t capacity = params->size / kSector;
   // Each create type reads its own arm of the union, so a new type must fill the arm that the
   // library expects for it. An unknown type returns before the extension parameters exist, so
   // there is nothing to release.
   switch (params->createType) {
   case 2:
   case 7:
   case 22:
      cp.u.sparse.capacity = capacity;
      cp.u.sparse.grainSize = NFC_RUVEDOD_HOSTED_GRAIN;
      break;
   case 3:
   case 11:
      cp.u.flat.capacity = capacity;
      cp.u.flat.allocateType = params->allocation;
      break;
   case 8:
      cp.u.splitFlat.capacity = capacity;
      cp.u.splitFlat.allocate = 1;
      break;
   case 12:
      cp.u.legacySparse.capacity = capacity;
      break;
   default:
      NfcLogError("%s: Unsupported disk create type %d: %s", tag, params->createType,
                  "NFC_NOT_SUPPORTED");
      return NFC_NOT_SUPPORTED;
   }
   RuveDodError err = RuveDod_CreateObjExtParams(params->path, params->createType,
                                                 static_cast<ObjLibObjType>(params->extSelector),
                                                 nullptr, nullptr, &cp.objExtParams);
   if (!Nfc_RuveDod_IsSuccess(err)) {
      NfcLogError("%s: Could not create ext params: %s (%d)", tag, Nfc_RuveDod_Err2String(err),
                  err);
      return NfcFileDskFailed(nullptr, err, errDetail, true);
   }
   err = RuveDod_Create(&cp, nullptr, nullptr);
   // Freed before the create result is examined, so the success and failure paths both release the
   // extension parameters.
   RuveDod_FreeObjExtParams(&cp.objExtParams);
   if (!Nfc_RuveDod_IsSuccess(err)) {
      NfcLogError("%s: Could not create the disk: %s (%d)", tag, Nfc_RuveDod_Err2String(err),
                  err);
      return NfcFileDskFailed(nullptr, err, errDetail, true);
   }
   NfcFileDskSetDetail(errDetail, 0);
   return NFC_SUCCESS;
}

// The two unnamed arguments are ignored; the extent of the query is bounded by *numBits, which
// must not be 0 on entry.
NfcErrorCode
NfcFileDskGetAllocatedSectorChunksInRange(void *handle, uint32_t firstLink, uint32_t lastLink,
                                          uint64_t chunkSize, uint64_t offset, uint64_t,
                                          uint64_t, uint64_t *numBits, BitVector **bits,
                                          uint64_t *errDetail)
{
   static const char tag[] = "NfcFileDskGetAllocatedSectorChunksInRange";
   NfcLogVerbose("%s: Get allocated chunks\n", tag);
   return AllocatedChunks(tag, NfcFileDskOf(handle), firstLink, lastLink, chunkSize, offset, numBits,
                          bits, errDetail);
}

// Answers a diff as a plain allocation query over links 0 to 0, so it reports the chunks allocated
// there and compares no contents. A parent path is refused because no second disk is opened.
NfcErrorCode
NfcFileDskDiffAllocatedChunks(void *handle, const char *parentPath, uint64_t offset,
                              uint64_t length, uint64_t chunkSize, BitVector **bits,
                              uint64_t *errDetail)
{
   static const char tag[] = "NfcFileDskGetAllocatedSectorChunksInRange";
   if (parentPath != nullptr) {
      NfcLogError("%s: Non-null parent path not supported\n", tag);
      return NFC_INVALID_ARGUMENT;
   }
   // Checked here as well as in AllocatedChunks, because the division below comes before that
   // call.
   if (chunkSize == 0) {
      NfcLogError(" %s : Invalid parameter, chunkSizeBytes=%I64u, nbBits=%I64u, "
                  "offsetBytes=%I64u\n", tag, chunkSize, uint64_t{0}, offset);
      return NFC_INVALID_ARGUMENT;
   }
   // Only whole chunks are counted: 1049576 bytes in 65536-byte chunks give 16 bits, and the last
   // 1000 bytes have none. A length below one chunk gives 0, which AllocatedChunks rejects. The
   // count is local, so the caller receives only the bit vector.
   uint64_t numBits = length / chunkSize;
   NfcLogVerbose("%s: Get allocated chunks\n", tag);
   return AllocatedChunks(tag, NfcFileDskOf(handle), 0, 0, chunkSize, offset, &numBits, bits,
                          errDetail);
}

NfcErrorCode
NfcFileDskDBSet(void *handle, const char *key, const char *value, uint64_t *errDetail)
{
   static const char tag[] = "NfcFileDskDBSet";
   NfcFileDskHandle *h = NfcFileDskOf(handle);
   NfcLogVerbose("%s: DB Set\n", tag);
   const RuveDodError err = Nfc_RuveDod_DBSet(h->disk, key, value);
   if (!Nfc_RuveDod_IsSuccess(err)) {
      NfcLogError("%s: Failed to set DDB key %s: %s (%d)\n", tag, key,
                  Nfc_RuveDod_Err2String(err), err);
      return NfcFileDskFailed(h, err, errDetail, true);
   }
   NfcFileDskSetDetail(errDetail, 0);
   return NFC_SUCCESS;
}

// On success the value belongs to the caller; NfcFileDskOpen releases a string from the same
// library call with Mem_Free.
NfcErrorCode
NfcFileDskDBGet(void *handle, const char *key, char **value, uint64_t *errDetail)
{
   static const char tag[] = "NfcFileDskDBGet";
   NfcFileDskHandle *h = NfcFileDskOf(handle);
   NfcLogVerbose("%s: DB Get\n", tag);
   const RuveDodError err = Nfc_RuveDod_DBGet(h->disk, key, value);
   if (!Nfc_RuveDod_IsSuccess(err)) {
      NfcLogError("%s: Failed to get DDB key %s: %s (%d)\n", tag, key,
                  Nfc_RuveDod_Err2String(err), err);
      return NfcFileDskFailed(h, err, errDetail, true);
   }
   NfcFileDskSetDetail(errDetail, 0);
   return NFC_SUCCESS;
}

// Returns success whatever the library hands back, so callers must inspect *keys themselves.
NfcErrorCode
NfcFileDskDBEnum(void *handle, char ***keys)
{
   NfcLogVerbose("%s: DB Enum\n", "NfcFileDskDBEnum");
   *keys = Nfc_RuveDod_DBEnum(NfcFileDskOf(handle)->disk);
   return NFC_SUCCESS;
}

// Used by both the plain and the delta open. It has no return value because an unknown grain size
// must not fail an open.
void
NfcFileDskQueryGrainSize(const char *tag, NfcFileDskHandle *h, NfcFileOpenParams *params)
{
   uint8_t isSparse = 0;
   uint64_t unused = 0;
   uint64_t grain = 0;
   const RuveDodError err = Nfc_RuveDod_GetSparseDiskInfo(h->disk, &isSparse, &unused, &grain);
   if (!Nfc_RuveDod_IsSuccess(err)) {
      NfcLogVerbose("%s: Failed to get grain size for disk '%s': %s (%d)\n", tag, NfcFileDskPath(h),
                    Nfc_RuveDod_Err2String(err), err);
      grain = 0;
   }
   // Zero stands for both "not sparse" and "query failed". For a sparse disk the 64-bit grain is
   // narrowed to the 32-bit field.
   params->grainSize = isSparse ? static_cast<uint32_t>(grain) : 0;
}

// Reports the values cached in the info without asking the disk: the capacity in bytes first, then
// the space used.
NfcErrorCode
NfcFileDskStat(void *handle, uint64_t *size, uint64_t *second, uint64_t *errDetail)
{
   const NfcFileDskHandle *h = NfcFileDskOf(handle);
   *size = h->info->capacity * kSector;
   *second = h->info->spaceUsed;
   NfcFileDskSetDetail(errDetail, 0);
   return NFC_SUCCESS;
}

// Entries follow the member order of NfcFileOps. Most of these functions also sit in the delta
// table, so a change to one affects both back-ends. FinalizeCopiedChild just succeeds here, and
// the snapshot slots refuse.
const NfcFileOps NfcFileDskOps = {
   .Open = NfcFileDskOpen,
   .Close = NfcFileDskClose,
   .Read = NfcFileDskRead,
   .Write = NfcFileDskWrite,
   .Pread = NfcFileDskPread,
   .Pwrite = NfcFileDskPwrite,
   .Sync = NfcFileDskSync,
   .Stat = NfcFileDskStat,
   .GetProgress = NfcFileDskProgress,
   .GetErrorText = NfcFileDskErrorText,
   .Delete = NfcFileDskDelete,
   .GetFileInfo = NfcFileDskGetFileInfo,
   .Clone = NfcFileDskClone,
   .GetNativeHandle = NfcFileDskNativeHandle,
   .ErrorCodeText = NfcFileDskCodeText,
   .GetLastNfcError = NfcFileDskLastError,
   .FinalizeCopiedChild = NfcFile_Succeed,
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
