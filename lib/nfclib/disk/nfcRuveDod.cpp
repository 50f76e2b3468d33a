/*
 * The plain disk-library calls of the NFC file server: one table slot each, a failure logged
 * at NFC error level with the call's name first and the error text last.
 */
#include "nfclib/disk/nfcRuveDod.h"

#include "nfclib/nfcLog.h"
#include "ruvedod/base/ruveDodState.h"
#include "ruvedod/ops/ruveDodWrap.h"

namespace {

// Shared by the calls below. Null means no table is bound yet, and the next call looks for one.
// The table is referenced, not copied, so it has to outlive its use here.
const RuveDodWrapTable *gBoundTable = nullptr;

// Looked up again on each use rather than kept by the caller, so a table bound between two calls
// takes effect at the second one.
const RuveDodWrapTable *Table() {
   return NfcRuveDodTable();
}

/* A read, write or sync handed a completion that answers ASYNC is in progress, not failed. */
bool Pending(RuveDodCallback callback, RuveDodError err) {
   // Without a callback nobody would be told of the completion, so ASYNC then counts as a failure
   // and is logged. With one, ASYNC only silences the log; the callers below still return it, so
   // their own callers must tell it apart from success.
   return callback != nullptr && Nfc_RuveDod_IsAsync(err);
}

} // namespace

/* Calls slot `member` of the bound table; NOINIT before the disk library is initialised. */
#define NFC_RUVEDOD_CALL(member, ...)                                                        \
   (Table() != nullptr ? Table()->member(__VA_ARGS__) : RuveDodError(RUVEDOD_NOINIT))

extern "C" {

// Takes effect at once and replaces whatever was bound before. What the old table handed out, such
// as a RuveDodInfo, is afterwards released through the new one.
void NfcRuveDodBindTable(const RuveDodWrapTable *table) {
   gBoundTable = table;
}

// Binds late because the library's table may not be published yet. While it is still null nothing
// is remembered and the next call tries again. Once a table is bound, a later change of
// RuveDodWrapperTable goes unnoticed until NfcRuveDodBindTable(nullptr) clears the binding.
const RuveDodWrapTable *NfcRuveDodTable(void) {
   if (gBoundTable == nullptr) {
      gBoundTable = RuveDodWrapperTable;
   }
   return gBoundTable;
}

// A call before the library is initialised is logged like any other failure: NOINIT is not a
// success, and Nfc_RuveDod_Err2String can name it without a table. The path goes into the log
// line, so it must be a valid string even when the open fails.
RuveDodError Nfc_RuveDod_Open(const char *path, uint32_t flags, void *keyRing, DiskHandle *out) {
   const RuveDodError err = NFC_RUVEDOD_CALL(Open, path, flags, keyRing, out);
   if (!Nfc_RuveDod_IsSuccess(err)) {
      NfcLogError("%s: Failed to open %s : %s", "Nfc_RuveDod_Open", path,
                  Nfc_RuveDod_Err2String(err));
   }
   return err;
}

// The error is returned without a log line, so a caller that wants a failed close on record has to
// log it itself.
RuveDodError Nfc_RuveDod_Close(DiskHandle handle) {
   return NFC_RUVEDOD_CALL(Close, handle);
}

RuveDodError Nfc_RuveDod_Read(DiskHandle handle, uint64_t startSector, uint64_t numSectors,
                              void *buffer, RuveDodCallback callback, void *clientData) {
   const RuveDodError err =
      NFC_RUVEDOD_CALL(Read, handle, startSector, numSectors, buffer, callback, clientData);
   // Three outcomes reach this test: success and a pending request pass silently, anything else is
   // logged. The pending check needs the callback as well as the code, because the same ASYNC
   // answer to a caller without a callback is an error.
   if (!Nfc_RuveDod_IsSuccess(err) && !Pending(callback, err)) {
      NfcLogError("%s: Failed while handling read request : %s", __func__,
                  Nfc_RuveDod_Err2String(err));
   }
   return err;
}

RuveDodError Nfc_RuveDod_Write(DiskHandle handle, uint64_t startSector, uint64_t numSectors,
                               const void *buffer, RuveDodCallback callback, void *clientData) {
   const RuveDodError err =
      NFC_RUVEDOD_CALL(Write, handle, startSector, numSectors, buffer, callback, clientData);
   // Same rule as for reads: ASYNC with a callback means the request is still running, so buffer
   // is still in use by it when this function returns.
   if (!Nfc_RuveDod_IsSuccess(err) && !Pending(callback, err)) {
      NfcLogError("%s: Failed while handling write request : %s", __func__,
                  Nfc_RuveDod_Err2String(err));
   }
   return err;
}

RuveDodError Nfc_RuveDod_Sync(DiskHandle handle, RuveDodCallback callback, void *clientData) {
   const RuveDodError err = NFC_RUVEDOD_CALL(Sync, handle, callback, clientData);
   if (!Nfc_RuveDod_IsSuccess(err) && !Pending(callback, err)) {
      NfcLogError("%s: Failed while handling sync request : %s", __func__,
                  Nfc_RuveDod_Err2String(err));
   }
   return err;
}

/* The calls whose failure is one fixed line with the error text last. */
#define NFC_RUVEDOD_LOGGED(name, message, member, ...)                                       \
   const RuveDodError err = NFC_RUVEDOD_CALL(member, __VA_ARGS__);                           \
   if (!Nfc_RuveDod_IsSuccess(err)) {                                                        \
      NfcLogError("%s: " message " : %s", name, Nfc_RuveDod_Err2String(err));               \
   }                                                                                          \
   return err

// The macro is the whole body: it declares err, logs and returns, so nothing placed after it would
// run, and it can stand only once in a function. The same holds for the other functions built on
// it.
RuveDodError Nfc_RuveDod_FinalizeCopiedChild(DiskHandle handle, RuveDodProgressFn progressFn,
                                             void *progressData) {
   NFC_RUVEDOD_LOGGED(__func__, "Failed to finalize copied child", FinalizeCopiedChild, handle,
                      progressFn, progressData);
}

// Whatever the table answers other than success is logged at error level. A caller that merely
// probes for an optional key therefore leaves an error line if the library reports the key as
// missing.
RuveDodError Nfc_RuveDod_DBGet(DiskHandle handle, const char *key, char **value) {
   NFC_RUVEDOD_LOGGED(__func__, "Failed to pass the Get() operation to the chain layer", DBGet,
                      handle, key, value);
}

RuveDodError Nfc_RuveDod_DBSet(DiskHandle handle, const char *key, const char *value) {
   NFC_RUVEDOD_LOGGED(__func__, "Failed to pass the Set() operation to the chain layer", DBSet,
                      handle, key, value);
}

// There is no error code to return here, so null is the answer when no table is bound, and nothing
// is logged.
char **Nfc_RuveDod_DBEnum(DiskHandle handle) {
   return Table() != nullptr ? Table()->DBEnum(handle) : nullptr;
}

// The slot names cross over: this call uses the GetSparseDiskInfo slot, while
// Nfc_RuveDod_GetSparseDiskInfo below uses the IsSparse slot. Swapping them to match the function
// names would break both. Failures are returned without a log line.
RuveDodError Nfc_RuveDod_GetSizeInfo(DiskHandle handle, uint64_t *capacity, uint64_t *spaceUsed) {
   return NFC_RUVEDOD_CALL(GetSparseDiskInfo, handle, capacity, spaceUsed);
}

RuveDodError Nfc_RuveDod_GetType(DiskHandle handle, uint32_t *type) {
   NFC_RUVEDOD_LOGGED(__func__, "Unable to get disk type information", GetType, handle, type);
}

RuveDodError Nfc_RuveDod_GetContentID(DiskHandle handle, uint32_t *cid) {
   NFC_RUVEDOD_LOGGED(__func__, "Failed to get content ID", GetContentID, handle, cid);
}

RuveDodError Nfc_RuveDod_SetContentID(DiskHandle handle, uint32_t cid) {
   NFC_RUVEDOD_LOGGED(__func__, "Failed to set content ID", SetContentID, handle, cid);
}

RuveDodError Nfc_RuveDod_GetParentContentID(DiskHandle handle, uint32_t *cid) {
   NFC_RUVEDOD_LOGGED(__func__, "Failed to get parent CID of disk", GetParentContentID, handle,
                      cid);
}

RuveDodError Nfc_RuveDod_GetSectorChunkSize(DiskHandle handle, uint32_t linkOffset,
                                            uint32_t numLinks, uint64_t *chunkSectors) {
   NFC_RUVEDOD_LOGGED(__func__, "Failed to get sector chunk size", GetSectorChunkSize, handle,
                      linkOffset, numLinks, chunkSectors);
}

// Takes chunkSectors by value, where Nfc_RuveDod_GetSectorChunkSize fills it through a pointer.
RuveDodError Nfc_RuveDod_GetAllocatedSectorChunksInRange(
   DiskHandle handle, uint32_t linkOffset, uint32_t numLinks, uint64_t chunkSectors,
   uint64_t startSector, RuveDodProgressFn progressFn, void *progressData, uint64_t *nbBits,
   BitVector **bitVector) {
   NFC_RUVEDOD_LOGGED(__func__, "Failed to get allocated sector chunks in range",
                      GetAllocatedSectorChunksInRange, handle, linkOffset, numLinks,
                      chunkSectors, startSector, progressFn, progressData, nbBits, bitVector);
}

// The structure is given back with Nfc_RuveDod_FreeInfo, which goes through the table bound at
// that moment; the binding should not change in between. The log speaks of allocation whatever the
// actual error was, so read the error text at its end.
RuveDodError Nfc_RuveDod_GetInfo(DiskHandle handle, RuveDodInfo **info) {
   NFC_RUVEDOD_LOGGED(__func__, "Unable to allocate RuveDodInfo structure", GetInfo, handle,
                      info);
}

RuveDodError Nfc_RuveDod_GetSparseDiskInfo(DiskHandle handle, uint8_t *isSparse,
                                           uint64_t *unused, uint64_t *grainSectors) {
   NFC_RUVEDOD_LOGGED(__func__, "Unable to get Sparse Disk info", IsSparse, handle, isSparse,
                      unused, grainSectors);
}

// Without a table the call does nothing.
void Nfc_RuveDod_FreeInfo(RuveDodInfo *info) {
   if (Table() != nullptr) {
      Table()->FreeInfo(info);
   }
}

char *Nfc_RuveDod_BlockTrackFileName(DiskHandle handle) {
   return Table() != nullptr ? Table()->BlockTrackFileName(handle) : nullptr;
}

RuveDodError Nfc_RuveDod_BlockTrackSetFileName(DiskHandle handle) {
   NFC_RUVEDOD_LOGGED(__func__, "Failed to set the ctk-path in disk's descriptor file",
                      BlockTrackSetFileName, handle);
}

// Written out instead of using the macro because the log line carries the path, and the macro only
// takes a fixed message with the error text.
RuveDodError Nfc_RuveDod_BlockTrackRdmClone(const char *changeTrackPath, DiskHandle dst) {
   const RuveDodError err = NFC_RUVEDOD_CALL(BlockTrackRdmClone, changeTrackPath, dst);
   if (!Nfc_RuveDod_IsSuccess(err)) {
      NfcLogError("%s: Failed to Clone change tracker data for RDM disk %s : %s", __func__,
                  changeTrackPath, Nfc_RuveDod_Err2String(err));
   }
   return err;
}

RuveDodError Nfc_RuveDod_SidecarUpdateDDB(DiskHandle handle) {
   NFC_RUVEDOD_LOGGED(__func__, "Failed to update sidecars as per disk name", SidecarUpdateDDB,
                      handle);
}

RuveDodError Nfc_RuveDod_PostCloneRDM(const char *srcPath, const char *dstPath,
                                      RuveDodProgressFn progressFn, void *progressData) {
   const RuveDodError err = NFC_RUVEDOD_CALL(PostCloneRDM, srcPath, dstPath, progressFn,
                                             progressData);
   if (!Nfc_RuveDod_IsSuccess(err)) {
      NfcLogError("%s: Failed to copy required DDBs from %s to %s : %s", __func__, srcPath,
                  dstPath, Nfc_RuveDod_Err2String(err));
   }
   return err;
}

// The log line holds the error text only. Keep the key text and key id out of it if the message is
// ever changed; the setter below follows the same rule.
RuveDodError Nfc_RuveDod_GetEncryptionKey(DiskHandle handle, char **keySafeText,
                                          uint32_t *keyId) {
   NFC_RUVEDOD_LOGGED(__func__, "Failed to get Encryption Key", GetEncryptionKey, handle,
                      keySafeText, keyId);
}

RuveDodError Nfc_RuveDod_SetEncryptionKey(DiskHandle handle, const char *keySafeText,
                                          uint32_t keyId) {
   NFC_RUVEDOD_LOGGED(__func__, "Failed to set Encryption Key", SetEncryptionKey, handle,
                      keySafeText, keyId);
}

// The fallback to the library's plain function is what lets the wrappers log NOINIT: at that point
// there is no table to ask, and going through it would dereference null.
const char *Nfc_RuveDod_Err2String(RuveDodError error) {
   return Table() != nullptr ? Table()->Err2String(error) : RuveDod_Err2String(error);
}

// The wrappers judge their own NOINIT result with this, so it has to work without a table too.
bool Nfc_RuveDod_IsSuccess(RuveDodError error) {
   return Table() != nullptr ? Table()->IsSuccess(error) : RuveDod_IsSuccess(error);
}

// Falls back in the same way, which keeps Nfc_RuveDod_IsAsync and Nfc_RuveDodErrToNfcErr usable
// before the library is initialised.
uint32_t Nfc_RuveDod_GetErrorCode(RuveDodError error) {
   return Table() != nullptr ? Table()->GetErrorCode(error) : RuveDod_ErrorCode(error);
}

// Compares the extracted code and not the whole error value, which can also carry the file I/O and
// system errors read by the two functions below.
bool Nfc_RuveDod_IsAsync(RuveDodError error) {
   return Nfc_RuveDod_GetErrorCode(error) == RUVEDOD_ASYNC;
}

// Here the fallback is a plain 0, so a NOINIT error yields no file I/O detail; the system error
// below behaves alike.
uint32_t Nfc_RuveDod_GetFileIOError(RuveDodError error) {
   return Table() != nullptr ? Table()->GetFileIOError(error) : 0;
}

uint32_t Nfc_RuveDod_GetSystemError(RuveDodError error) {
   return Table() != nullptr ? Table()->GetSystemError(error) : 0;
}

RuveDodError Nfc_RuveDod_Unlink(const char *path, void *openParams) {
   const RuveDodError err = NFC_RUVEDOD_CALL(Unlink, path, openParams);
   if (!Nfc_RuveDod_IsSuccess(err)) {
      NfcLogError("%s: Failed to unlink %s : %s", __func__, path, Nfc_RuveDod_Err2String(err));
   }
   return err;
}

// A failed hint is logged and returned like any other error. Whether the file operation goes on
// without it is left to the caller.
RuveDodError Nfc_RuveDod_ZindleHintBegin(const char *path, uint32_t a, uint32_t b) {
   const RuveDodError err = NFC_RUVEDOD_CALL(ZindleHintBegin, path, a, b);
   if (!Nfc_RuveDod_IsSuccess(err)) {
      NfcLogError("%s: Failed to send Zindle Begin Hint for file %s : %s",
                  "Nfc_RuveDod_ZindleHintBegin", path, Nfc_RuveDod_Err2String(err));
   }
   return err;
}

RuveDodError Nfc_RuveDod_ZindleHintComplete(const char *path) {
   const RuveDodError err = NFC_RUVEDOD_CALL(ZindleHintComplete, path);
   if (!Nfc_RuveDod_IsSuccess(err)) {
      NfcLogError("%s: Failed to send Zindle Complete Hint for file %s : %s",
                  "Nfc_RuveDod_ZindleHintComplete", path, Nfc_RuveDod_Err2String(err));
   }
   return err;
}

} // extern "C"
