/*
 * The raw file back-end: plain files through FileIO, copied byte for byte.
 */
#include "nfclib/nfcFileRaw.h"

#include "base/utilMem.h"
#include "base/utilSleep.h"
#include "file/file.h"
#include "misc/container/bitvector.h"
#include "misc/text/err.h"
#include "nfclib/nfcLog.h"
#include "platform/platformError.h"

namespace {

/* Named in the lock retry line, so that the line says where the wait happens. */
constexpr const char *kSourcePath = "lib/nfclib/nfcFileRaw";
// This is 262144 bytes. It must stay below FILEIO_MAX_REQUEST, because NfcFileRawRead and
// NfcFileRawWrite refuse a request of that size or more and every clone would then fail on its
// first read.
constexpr uint64_t kCloneBufferSize = 0x40000;
constexpr uint32_t kAccessRead = FILEIO_OPEN_ACCESS_READ;
constexpr uint32_t kAccessReadLocked = FILEIO_OPEN_ACCESS_READ | FILEIO_OPEN_LOCKED;
constexpr uint32_t kAccessReadWrite = FILEIO_OPEN_ACCESS_READ | FILEIO_OPEN_ACCESS_WRITE;

void
RealPause(uint64_t microseconds)
{
   Util_SleepMicroseconds(microseconds);
}

// State shared by the whole process and read without a lock, so hooks should be swapped only while
// no open is running. Both members stay non-null, which lets NfcFileRawOpen call them unchecked.
NfcFileRawHooks gHooks = {FileIO_Open, RealPause};

// The cast is unchecked and passes null through, so each operation tests the result before using
// it.
NfcFileRawHandle *
Raw(void *handle)
{
   return static_cast<NfcFileRawHandle *>(handle);
}

// Turns a missing name into an empty string, so that the %s of a log line never gets a null
// pointer.
const char *
NameOf(const NfcFileRawHandle *raw)
{
   return raw->descriptor.fileName != nullptr ? raw->descriptor.fileName : "";
}

// Callers may pass null when they do not want the detail. Most operations store 0 on entry, so a
// detail left by an earlier call cannot be taken for this one's.
void
SetDetail(uint64_t *errDetail, uint64_t value)
{
   if (errDetail != nullptr) {
      *errDetail = value;
   }
}

/* Records a failed FileIO result and answers its NFC code. */
NfcErrorCode
Failed(NfcFileRawHandle *raw, FileIOResult result, uint64_t *errDetail)
{
   // Takes the result while the handle still exists. NfcFileRawOpen frees the handle right
   // afterwards, so the packed detail and the returned code are what reach its caller.
   raw->lastResult = result;
   SetDetail(errDetail, NfcFile_PackFileIOError(result));
   return NfcFileRaw_MapResult(result);
}

/* The size of an open file, or -1 after logging under tag. */
int64_t
MeasureSize(NfcFileRawHandle *raw, const char *tag)
{
   int64_t size = FileIO_GetSize(&raw->descriptor);
   if (size < 0) {
      NfcLogError("%s: Failed to get file size: %s\n", tag,
                  Err_ErrorString(Platform_GetLastError()));
   }
   return size;
}

// Clears the name while the descriptor's memory is still there, then releases the handle. It does
// not close the file, so an open descriptor has to go through FileIO_Close first.
void
FreeHandle(NfcFileRawHandle *raw)
{
   FileIO_ClearName(&raw->descriptor);
   Mem_Free(raw);
}

} // namespace

// Several results share one code, so the exact cause survives only in the packed detail or in
// lastResult. Anything not listed, FILEIO_EOF included, becomes NFC_FILE_ERROR.
extern "C" NfcErrorCode
NfcFileRaw_MapResult(uint32_t fileIOResult)
{
   switch (fileIOResult) {
   case FILEIO_SUCCESS:
      return NFC_SUCCESS;
   case FILEIO_EXISTS:
      return NFC_WOULD_OVERWRITE;
   case FILEIO_LOCK:
      return NFC_FILE_LOCKED;
   case FILEIO_NOTFOUND:
      return NFC_FILE_MISSING;
   case FILEIO_NOPERM:
      return NFC_NO_PERMISSION;
   case FILEIO_NAMELONG:
      return NFC_INVALID_ARGUMENT;
   case FILEIO_NOSPC:
   case FILEIO_DQUOT:
      return NFC_NO_DISKSPACE;
   default:
      return NFC_FILE_ERROR;
   }
}

// Answers the previous hooks so that a caller can put them back later. A null member selects the
// real function, so passing an empty struct restores the defaults.
extern "C" NfcFileRawHooks
NfcFileRaw_SetHooks(NfcFileRawHooks hooks)
{
   NfcFileRawHooks before = gHooks;
   gHooks.open = hooks.open != nullptr ? hooks.open : FileIO_Open;
   gHooks.pause = hooks.pause != nullptr ? hooks.pause : RealPause;
   return before;
}

namespace {

// Picks access and action, opens with retries while the file is locked, then fixes the size that
// progress is measured against. On success the caller owns *handle, to be released with
// NfcFileRawClose, and *createdPath if it was filled. On failure neither is written.
NfcErrorCode
NfcFileRawOpen(const char *path, uint64_t /*reserved*/, const char * /*passphrase*/,
               void **handle, NfcFileOpenParams *params, char **createdPath, uint64_t *errDetail)
{
   static const char *const tag = "NfcFileRawOpen";
   SetDetail(errDetail, 0);
   if (path == nullptr || handle == nullptr || params == nullptr) {
      NfcLogError("%s: Invalid arguments\n", tag);
      return NFC_INVALID_ARGUMENT;
   }
   // Zeroed memory starts moved, size and lastResult at 0. The descriptor is then explicitly
   // marked as not open, so that validity checks do not depend on what zero means to FileIO.
   auto *raw = static_cast<NfcFileRawHandle *>(Mem_CallocOrPanic(1, sizeof(NfcFileRawHandle)));
   FileIO_Invalidate(&raw->descriptor);

   uint32_t access;
   uint32_t action;
   // Explicit flags replace the choice made from readOnly and convFlags: the low 32 bits are the
   // access, the high 32 bits the action. For example 0x0000000200000001 gives access 1 and action
   // 2. readOnly still decides below how the size is set and whether createdPath is filled.
   if (params->openFlags != nullptr) {
      uint64_t flags = *static_cast<const uint64_t *>(params->openFlags);
      access = static_cast<uint32_t>(flags);
      action = static_cast<uint32_t>(flags >> 32);
      // The action is cast to FileIOAction later, so a value past the last accepted one is stopped
      // here. No name has been set in the descriptor yet, so freeing the struct alone is enough.
      if (action > FILEIO_ACTION_CREATE_TRUNCATE) {
         NfcLogError("%s: Invalid open action %u for '%s'\n", tag, action, path);
         Mem_Free(raw);
         return NFC_INVALID_ARGUMENT;
      }
   } else if (params->readOnly) {
      // A source is opened locked only when the conversion flags ask for it.
      access = (params->convFlags & NFC_CONV_LOCK_SOURCE) != 0 ? kAccessReadLocked : kAccessRead;
      action = FILEIO_ACTION_OPEN;
   } else {
      access = kAccessReadWrite;
      // Without NFC_CONV_OVERWRITE the file has to be new, and a FILEIO_EXISTS result reaches the
      // caller as NFC_WOULD_OVERWRITE.
      action = (params->convFlags & NFC_CONV_OVERWRITE) != 0 ? FILEIO_ACTION_CREATE_TRUNCATE
                                                              : FILEIO_ACTION_CREATE_NEW;
   }

   // Only a destination reports its path. The copy belongs to this function until the open
   // succeeds and is freed on the failure path.
   char *copy = nullptr;
   if (!params->readOnly && createdPath != nullptr) {
      copy = Mem_StrdupOrPanic(path);
   }
   NfcLogInfo("%s: Opening file '%s' accessFlag: %u action: %u convFlags: %u readOnly: %u\n",
              tag, path, access, action, params->convFlags, unsigned{params->readOnly});

   // Starts as a failure, so that an attempt count of zero could not pass for a successful open.
   FileIOResult result = FILEIO_GENERIC;
   // Only FILEIO_LOCK is retried; any other result ends the loop at once. Each locked attempt is
   // followed by a pause, so a file that stays locked blocks the caller for
   // kNfcFileRawOpenAttempts times kNfcFileRawLockPauseUs microseconds.
   for (int attempt = 0; attempt < kNfcFileRawOpenAttempts; attempt++) {
      result = gHooks.open(&raw->descriptor, path, access, static_cast<FileIOAction>(action));
      raw->lastResult = result;
      if (result != FILEIO_LOCK) {
         break;
      }
      // The number counts down and includes the attempt that just failed: with 3 attempts the
      // lines would show 3, 2 and 1.
      NfcLogInfo("%s: File is locked retrying. numOfRetries:%d at %s\n", tag,
                 kNfcFileRawOpenAttempts - attempt, kSourcePath);
      gHooks.pause(kNfcFileRawLockPauseUs);
   }
   if (result != FILEIO_SUCCESS) {
      NfcLogError("%s: Failed to open path '%s': %s\n", tag, path, FileIO_MsgError(result));
      // The result must be recorded before FreeHandle, since Failed writes into the handle.
      NfcErrorCode err = Failed(raw, result, errDetail);
      Mem_Free(copy);
      FreeHandle(raw);
      return err;
   }

   if (params->readOnly) {
      int64_t size = MeasureSize(raw, "NfcFileRawStat");
      // A size that cannot be measured does not fail the open; the source is kept with size 0.
      raw->size = size < 0 ? 0 : static_cast<uint64_t>(size);
   } else {
      // A destination has not been filled yet, so the size announced by the caller stands in as
      // the progress total.
      raw->size = params->sizeOnCreate;
      if (createdPath != nullptr) {
         *createdPath = copy;
      }
   }
   *handle = raw;
   return NFC_SUCCESS;
}

// Frees the handle even when the close fails, so the caller must not use it again or retry. A null
// handle counts as already closed.
NfcErrorCode
NfcFileRawClose(void *handle, uint64_t *errDetail)
{
   static const char *const tag = "NfcFileRawClose";
   SetDetail(errDetail, 0);
   NfcFileRawHandle *raw = Raw(handle);
   if (raw == nullptr) {
      return NFC_SUCCESS;
   }
   NfcErrorCode err = NFC_SUCCESS;
   if (FileIO_IsValid(&raw->descriptor)) {
      NfcLogInfo("%s: Closing file %s\n", tag, NameOf(raw));
      FileIOResult result = FileIO_Close(&raw->descriptor);
      if (result != FILEIO_SUCCESS) {
         NfcLogError("%s: Close error.\n", tag);
         // The caller always gets NFC_FILE_ERROR for a failed close; the specific FileIO result is
         // found only in the detail.
         SetDetail(errDetail, NfcFile_PackFileIOError(result));
         err = NFC_FILE_ERROR;
      }
   }
   FreeHandle(raw);
   return err;
}

// Reads from the current file position and answers the byte count, or -1 on failure. The reason
// for a FileIO failure stays in lastResult, while a request refused for its arguments leaves
// lastResult as it was.
int64_t
NfcFileRawRead(void *handle, void *buffer, uint64_t size)
{
   static const char *const tag = "NfcFileRawRead";
   NfcFileRawHandle *raw = Raw(handle);
   if (raw == nullptr || size >= FILEIO_MAX_REQUEST) {
      NfcLogError("%s: Failed to read %I64u bytes: invalid arguments\n", tag, size);
      return -1;
   }
   size_t actual = 0;
   FileIOResult result = FileIO_Read(&raw->descriptor, buffer, size, &actual);
   raw->lastResult = result;
   if (result == FILEIO_SUCCESS) {
      raw->moved += actual;
      return static_cast<int64_t>(actual);
   }
   // End of file is not a failure. Asking for 0x40000 bytes with 100 left can answer 100 here, and
   // 0 tells the caller, such as NfcFileRawClone, that nothing remains.
   if (result == FILEIO_EOF) {
      NfcLogVerbose("%s: Got EOF, while %I64u left to read\n", tag, uint64_t{actual});
      return static_cast<int64_t>(actual);
   }
   NfcLogError("%s: Failed to read %I64u bytes from file '%s': %s\n", tag, size, NameOf(raw),
               FileIO_MsgError(result));
   return -1;
}

// Writes at the current position and ignores the progress callback; the bytes written are added to
// moved, which NfcFileRawProgress reads.
int64_t
NfcFileRawWrite(void *handle, const void *buffer, uint64_t size, NfcProgressFunc /*progress*/,
                void * /*progressData*/)
{
   static const char *const tag = "NfcFileRawWrite";
   NfcFileRawHandle *raw = Raw(handle);
   if (raw == nullptr || size >= FILEIO_MAX_REQUEST) {
      NfcLogError("%s: Failed to write %I64u bytes: invalid arguments\n", tag, size);
      return -1;
   }
   size_t actual = 0;
   FileIOResult result = FileIO_Write(&raw->descriptor, buffer, size, &actual);
   raw->lastResult = result;
   if (result != FILEIO_SUCCESS) {
      NfcLogError("%s: Failed to write %I64u bytes in file '%s': %s\n", tag, size, NameOf(raw),
                  FileIO_MsgError(result));
      return -1;
   }
   raw->moved += actual;
   return static_cast<int64_t>(actual);
}

/* The answer of a positioned transfer, handed to done first when there is one. */
NfcErrorCode
Complete(NfcErrorCode err, uint64_t detail, NfcFileIoDoneCb done, void *doneData)
{
   // The callback runs exactly once, inside the call, and the same final code is then returned, so
   // a caller must not handle the completion twice. The detail goes to the callback alone; without
   // one, lastResult still holds the FileIO result.
   if (done != nullptr) {
      done(doneData, err, detail);
   }
   return err;
}

// Unlike the sequential read it leaves moved alone, so positioned transfers do not advance the
// progress.
NfcErrorCode
NfcFileRawPread(void *handle, void *buffer, uint32_t length, uint64_t offset,
                NfcFileIoDoneCb done, void *doneData)
{
   static const char *const tag = "NfcFileRawPread";
   NfcFileRawHandle *raw = Raw(handle);
   if (raw == nullptr || length >= FILEIO_MAX_REQUEST) {
      NfcLogError("%s: Failed to read %d bytes at offset %I64u: invalid arguments\n", tag,
                  static_cast<int>(length), offset);
      return Complete(NFC_INVALID_ARGUMENT, 0, done, doneData);
   }
   FileIOResult result = FileIO_Pread(&raw->descriptor, buffer, length, offset);
   raw->lastResult = result;
   // There is no way to report a short count here, so FILEIO_EOF is a failure too and is answered
   // as NFC_FILE_ERROR.
   if (result != FILEIO_SUCCESS) {
      NfcLogError("%s: Failed to read %d bytes at offset %I64u from file '%s': %s\n", tag,
                  static_cast<int>(length), offset, NameOf(raw), FileIO_MsgError(result));
      return Complete(NfcFileRaw_MapResult(result), NfcFile_PackFileIOError(result), done,
                      doneData);
   }
   return Complete(NFC_SUCCESS, 0, done, doneData);
}

// Mirrors NfcFileRawPread: the request must be below FILEIO_MAX_REQUEST, every outcome passes
// through Complete, and moved and size do not change.
NfcErrorCode
NfcFileRawPwrite(void *handle, const void *buffer, uint32_t length, uint64_t offset,
                 NfcFileIoDoneCb done, void *doneData)
{
   static const char *const tag = "NfcFileRawPwrite";
   NfcFileRawHandle *raw = Raw(handle);
   if (raw == nullptr || length >= FILEIO_MAX_REQUEST) {
      NfcLogError("%s: Failed to write %d bytes at offset %I64u: invalid arguments\n", tag,
                  static_cast<int>(length), offset);
      return Complete(NFC_INVALID_ARGUMENT, 0, done, doneData);
   }
   FileIOResult result = FileIO_Pwrite(&raw->descriptor, buffer, length, offset);
   raw->lastResult = result;
   if (result != FILEIO_SUCCESS) {
      NfcLogError("%s: Failed to write %d bytes at offset %I64u from file '%s': %s\n", tag,
                  static_cast<int>(length), offset, NameOf(raw), FileIO_MsgError(result));
      return Complete(NfcFileRaw_MapResult(result), NfcFile_PackFileIOError(result), done,
                      doneData);
   }
   return Complete(NFC_SUCCESS, 0, done, doneData);
}

NfcErrorCode
NfcFileRawSync(void *handle, uint64_t *errDetail)
{
   static const char *const tag = "NfcFileRawSync";
   SetDetail(errDetail, 0);
   NfcFileRawHandle *raw = Raw(handle);
   if (raw == nullptr || !FileIO_IsValid(&raw->descriptor)) {
      NfcLogError("%s: File sync failed because handle was invalid.\n", tag);
      if (raw != nullptr) {
         raw->lastResult = FILEIO_SUCCESS;
      }
      return NFC_INVALID_ARGUMENT;
   }
   FileIOResult result = FileIO_Sync(&raw->descriptor);
   if (result != FILEIO_SUCCESS) {
      NfcLogError("%s: Failed to sync raw file '%s': %s\n", tag, NameOf(raw),
                  FileIO_MsgError(result));
      SetDetail(errDetail, NfcFile_PackFileIOError(result));
      // A sync failure is reported through the return code and errDetail only. Since lastResult is
      // set back to success, NfcFileRawLastError and NfcFileRawErrorText do not describe it.
      raw->lastResult = FILEIO_SUCCESS;
      return NFC_FILE_ERROR;
   }
   return NFC_SUCCESS;
}

// Measures the file as it is now instead of answering the size kept since the open. Both outputs
// receive the same value, either may be null, and neither is written on failure.
NfcErrorCode
NfcFileRawStat(void *handle, uint64_t *size, uint64_t *second, uint64_t * /*errDetail*/)
{
   NfcFileRawHandle *raw = Raw(handle);
   if (raw == nullptr) {
      NfcLogError("%s: Failed to get file size: %s\n", "NfcFileRawStat", "File not open");
      return NFC_INVALID_ARGUMENT;
   }
   int64_t measured = MeasureSize(raw, "NfcFileRawStat");
   if (measured < 0) {
      return NFC_FILE_ERROR;
   }
   if (size != nullptr) {
      *size = static_cast<uint64_t>(measured);
   }
   if (second != nullptr) {
      *second = static_cast<uint64_t>(measured);
   }
   return NFC_SUCCESS;
}

uint32_t
NfcFileRawProgress(void *handle)
{
   NfcFileRawHandle *raw = Raw(handle);
   // A null handle counts as finished. Otherwise the share is the sequentially moved bytes against
   // the size fixed at open.
   return raw == nullptr ? 100 : NfcFile_Percent(raw->moved, raw->size);
}

// The text describes the last result recorded in the handle, which may be success. With a null
// handle *lastError is not written.
const char *
NfcFileRawErrorText(void *handle, int64_t *lastError)
{
   NfcFileRawHandle *raw = Raw(handle);
   if (raw == nullptr) {
      return "File not open";
   }
   if (lastError != nullptr) {
      *lastError = raw->lastResult;
   }
   return FileIO_MsgError(static_cast<FileIOResult>(raw->lastResult));
}

// Works on a path and needs no handle. A null path is answered like a failed removal, and the
// detail stays 0 in both cases.
NfcErrorCode
NfcFileRawDelete(const char *path, uint64_t *errDetail)
{
   static const char *const tag = "NfcFileRawDelete";
   SetDetail(errDetail, 0);
   if (path != nullptr && File_Remove(path) == 0) {
      NfcLogInfo("%s: Successfully deleted/unlinked file %s\n", tag, path);
      return NFC_SUCCESS;
   }
   NfcLogError("%s: Failed to delete binary file '%s'\n", tag, path != nullptr ? path : "");
   return NFC_FILE_ERROR;
}

NfcErrorCode
NfcFileRawGetFileInfo(void *handle, NfcFileInfo *info)
{
   NfcFileRawHandle *raw = Raw(handle);
   if (raw == nullptr || info == nullptr) {
      NfcLogError("%s: File not open\n", "NfcFileRawGetFileInfo");
      return NFC_INVALID_ARGUMENT;
   }
   // This is the size fixed at open, so a destination reports its sizeOnCreate however much has
   // been written. NfcFileRawStat gives the current size.
   info->u.size = raw->size;
   return NFC_SUCCESS;
}

NfcErrorCode
NfcFileRawLastError(void *handle)
{
   NfcFileRawHandle *raw = Raw(handle);
   return raw == nullptr ? NFC_FILE_ERROR : NfcFileRaw_MapResult(raw->lastResult);
}

// Copies from the source's current position to its end, so a source that was already read from is
// cloned only in part. A fresh file of 600000 bytes moves as 262144, 262144 and 75712 bytes, and a
// further read of 0 ends the loop. The source handle stays open and belongs to the caller.
NfcErrorCode
NfcFileRawClone(void *handle, const char *destPath, NfcFileOpenParams *destParams,
                NfcProgressFunc progress, void *progressData, uint64_t *errDetail)
{
   static const char *const tag = "NfcFileRawClone";
   SetDetail(errDetail, 0);
   NfcFileRawHandle *src = Raw(handle);
   if (src == nullptr || destPath == nullptr || destParams == nullptr) {
      NfcLogError("%s: Invalid arguments\n", tag);
      return NFC_INVALID_ARGUMENT;
   }
   auto *buffer = static_cast<uint8_t *>(Mem_CallocOrPanic(1, kCloneBufferSize));
   NfcLogInfo("%s: Cloning Raw File %s to %s\n", tag, NameOf(src), destPath);

   void *dst = nullptr;
   // No created path is requested, so there is no string to free. On failure dst stays null and
   // errDetail already holds the reason from the open.
   NfcErrorCode err =
      NfcFileRawOpen(destPath, 0, nullptr, &dst, destParams, nullptr, errDetail);
   if (err != NFC_SUCCESS) {
      NfcLogError("%s: Failed to open path '%s': %s (%s)\n", tag, destPath,
                  Nfc_ErrCodeText(err), Nfc_ErrCodeName(err));
      Mem_Free(buffer);
      return err;
   }
   for (;;) {
      int64_t got = NfcFileRawRead(src, buffer, kCloneBufferSize);
      if (got < 0) {
         NfcLogError("%s: Read failed '%s'\n", tag, NameOf(src));
         err = NFC_FILE_ERROR;
         break;
      }
      if (got == 0) {
         NfcLogInfo("%s: Got EOF with source file '%s'\n", tag, NameOf(src));
         Mem_Free(buffer);
         // The answer of the close is the answer of the clone, so a destination that fails to
         // close fails the whole copy.
         return NfcFileRawClose(dst, errDetail);
      }
      int64_t put = NfcFileRawWrite(dst, buffer, static_cast<uint64_t>(got), nullptr, nullptr);
      // Catches both a failed write, where put is -1, and a short one. A short write that FileIO
      // still called a success has no error to pack, so its detail is 0.
      if (put != got) {
         NfcLogError("%s: Failed after writing %d bytes of total %d bytes\n", tag,
                     static_cast<int>(put), static_cast<int>(got));
         uint32_t last = Raw(dst)->lastResult;
         SetDetail(errDetail, last != FILEIO_SUCCESS ? NfcFile_PackFileIOError(last) : 0);
         err = NFC_FILE_ERROR;
         break;
      }
      // Asked after each chunk has been written, with the percentage of the source. Answering
      // false cancels the copy.
      if (progress != nullptr &&
          !progress(progressData, static_cast<int>(NfcFileRawProgress(src)))) {
         err = NFC_CANCELLED;
         break;
      }
   }
   // Reached only on failure or cancellation. The null detail matters: NfcFileRawClose starts by
   // storing 0, which would wipe the write error recorded above. The partly written destination is
   // left on disk.
   NfcFileRawClose(dst, nullptr);
   Mem_Free(buffer);
   return err;
}

// Gives back the back-end handle itself, not an operating system descriptor. It is borrowed and
// becomes invalid with NfcFileRawClose.
void *
NfcFileRawGetNativeHandle(void *handle)
{
   return handle;
}

// Expects a plain FileIO result, not the packed value that errDetail carries.
const char *
NfcFileRawCodeText(uint64_t libError)
{
   return FileIO_MsgError(static_cast<FileIOResult>(libError));
}

// Like the other unsupported operations below, it ignores its arguments and leaves the detail
// unwritten, so callers should go by the return code.
NfcErrorCode
NfcFileRawCreateSnapshot(void *, const char *, uint64_t *)
{
   NfcLogWarning("%s: Snapshot is not supported\n", "NfcFileRawCreateSnapshot");
   return NFC_NOT_SUPPORTED;
}

NfcErrorCode
NfcFileRawRevertSnapshot(void *, const char *, uint64_t *)
{
   NfcLogWarning("%s: Snapshot revert not supported\n", "NfcFileRawRevertSnapshot");
   return NFC_NOT_SUPPORTED;
}

NfcErrorCode
NfcFileRawDeleteSnapshot(void *, const char *, uint64_t *)
{
   NfcLogWarning("%s: Snapshot delete not supported", "NfcFileRawDeleteSnapshot");
   return NFC_NOT_SUPPORTED;
}

NfcErrorCode
NfcFileRawGetAllocatedSectorChunksInRange(void *, uint32_t, uint32_t, uint64_t, uint64_t,
                                          uint64_t, uint64_t, uint64_t *, BitVector **,
                                          uint64_t *)
{
   NfcLogWarning("%s: Get allocated chunks not supported\n",
                 "NfcFileRawGetAllocatedSectorChunksInRange");
   return NFC_NOT_SUPPORTED;
}

// A raw file keeps no allocation map here, so the shared helper answers for the range from length
// and chunkSize; the handle and offset play no part.
NfcErrorCode
NfcFileRawDiffAllocatedChunks(void * /*handle*/, const char *parentPath, uint64_t /*offset*/,
                              uint64_t length, uint64_t chunkSize, BitVector **bits,
                              uint64_t *errDetail)
{
   static const char *const tag = "NfcFileRawDiffAllocatedChunks";
   SetDetail(errDetail, 0);
   uint64_t numBits = 0;
   NfcErrorCode err = NfcFile_AllChunksAllocated(tag, parentPath, length, chunkSize, bits,
                                                 &numBits);
   // Only the memory failure is logged here, with the bit count from the helper. Every code, this
   // one included, is passed on unchanged.
   if (err == NFC_NO_MEMORY) {
      NfcLogError("%s: Failed to allocate the bitvector of size %d\n", tag,
                  static_cast<int>(numBits));
   }
   return err;
}

} // namespace

// The functions above have internal linkage, so other code reaches them through this table.
// Designated initialisers must follow the member order of NfcFileOps, and a member left out would
// be a null pointer, which is why unsupported operations get a function that says so.
extern "C" const NfcFileOps NfcFileRawOps = {
   .Open = NfcFileRawOpen,
   .Close = NfcFileRawClose,
   .Read = NfcFileRawRead,
   .Write = NfcFileRawWrite,
   .Pread = NfcFileRawPread,
   .Pwrite = NfcFileRawPwrite,
   .Sync = NfcFileRawSync,
   .Stat = NfcFileRawStat,
   .GetProgress = NfcFileRawProgress,
   .GetErrorText = NfcFileRawErrorText,
   .Delete = NfcFileRawDelete,
   .GetFileInfo = NfcFileRawGetFileInfo,
   .Clone = NfcFileRawClone,
   .GetNativeHandle = NfcFileRawGetNativeHandle,
   .ErrorCodeText = NfcFileRawCodeText,
   .GetLastNfcError = NfcFileRawLastError,
   .FinalizeCopiedChild = NfcFile_Succeed,
   .PrepareForBindingChange = NfcFile_Succeed,
   .Create = NfcFile_NotSupported,
   .CreateSnapshot = NfcFileRawCreateSnapshot,
   .RevertSnapshot = NfcFileRawRevertSnapshot,
   .DeleteSnapshot = NfcFileRawDeleteSnapshot,
   .GetAllocatedSectorChunksInRange = NfcFileRawGetAllocatedSectorChunksInRange,
   .DBSet = NfcFile_NotSupported,
   .DBGet = NfcFile_NotSupported,
   .DBEnum = NfcFile_NotSupported,
   .DiffAllocatedChunks = NfcFileRawDiffAllocatedChunks,
};
