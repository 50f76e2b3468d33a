/*
 * The object back-end: object descriptors and plain objects through the object library.
 */
#include "nfclib/nfcFileObjDesc.h"

#include "base/utilMem.h"
#include "file/fileIO.h"
#include "misc/container/bitvector.h"
#include "nfclib/nfcLog.h"
#include "objlib/objDescLib.h"
#include "objlib/objLib.h"

#include <algorithm>

namespace {

// Serves the NfcFileOps slots over the object library. Open creates the object when asked, opens
// it and returns a heap handle holding the library handle, name, size and running offset; the
// other handle slots work on it until Close frees it. Open, create and delete first test whether
// the path is a descriptor and pick the library calls accordingly. Read and Write advance the
// shared offset, while Pread and Pwrite carry their own and may finish through a callback. Library
// errors pass through Mapped or Kept, which pack the detail and translate the code. Clone falls
// back from a native clone to a copy loop.
constexpr uint32_t kModeRead = FILEIO_OPEN_ACCESS_READ;
constexpr uint32_t kModeReadWrite = FILEIO_OPEN_ACCESS_READ | FILEIO_OPEN_ACCESS_WRITE;

NfcFileObjDescHandle *
Obj(void *handle)
{
   return static_cast<NfcFileObjDescHandle *>(handle);
}

// Only the kind decides. An ObjLibError also carries a detail, so comparing the whole value with
// OBJLIB_SUCCESS would be a different test.
bool
Failed(ObjLibError error)
{
   return ObjLib_ErrorKind(error) != OBJLIB_SUCCESS;
}

void
SetDetail(uint64_t *errDetail, uint64_t value)
{
   if (errDetail != nullptr) {
      *errDetail = value;
   }
}

/* Packs the detail of an ObjLib result and answers its NFC code (0 for a success). */
NfcErrorCode
Mapped(ObjLibError error, uint64_t *errDetail)
{
   // A success writes 0, so a detail left in the caller's variable by an earlier call does not
   // survive.
   SetDetail(errDetail, Failed(error) ? NfcFile_PackObjLibError(error) : 0);
   return NfcObjLibErrToNfcErr(error);
}

/* The same, keeping the error on the handle. */
NfcErrorCode
Kept(NfcFileObjDescHandle *obj, ObjLibError error, uint64_t *errDetail)
{
   // A success is stored too: a Stat or Sync that works wipes the error of an earlier failed Read
   // or Write. Whoever wants that error asks for it before making another call on the handle.
   obj->lastError = error;
   return Mapped(error, errDetail);
}

/* The policy travels in the open parameters as a word; 0 is no policy. */
const char *
PolicyText(uint64_t policy)
{
   // The word is the address of a text, not a copy of it, so the text must stay alive until the
   // create or clone that uses it has returned.
   return reinterpret_cast<const char *>(static_cast<uintptr_t>(policy));
}

bool
IsPowerOfTwo(uint64_t value)
{
   // Subtracting 1 flips the lowest set bit and those below it, so the AND is 0 only when a single
   // bit was set: 4096 & 4095 is 0, 6 & 5 is 4. Zero is excluded by hand because it would pass the
   // AND and then serve as a divisor in the callers.
   return value != 0 && (value & (value - 1)) == 0;
}

/* A plain object: ObjLib_Open with the path, the mode and the path's class, nothing else. */
ObjLibError
NfcFileObjDescOpenFile(const char *path, uint32_t mode, uint32_t *handleId)
{
   ObjLibOpenParams params = {};
   params.path = path;
   params.flags = mode;
   params.objClass = ObjDescLib_GetPathClass(path);
   ObjLibError error = ObjLib_Open(&params, handleId);
   if (Failed(error)) {
      NfcLogError("%s: Failed to open file '%s': %s (%I64x)\n", "NfcFileObjDescOpenFile", path,
                  ObjLib_ErrorMessage(error), error);
   }
   return error;
}

ObjLibError
NfcFileObjDescOpenInt(const char *path, uint32_t mode, uint32_t *handleId)
{
   // A plain path that fails has already been logged by NfcFileObjDescOpenFile, so it gives two
   // lines here; for a descriptor this is the first. The error itself is returned unchanged for
   // the caller to map.
   ObjLibError error = ObjDescLib_IsObjectDescriptor(path)
                          ? ObjDescLib_Open(path, mode, handleId)
                          : NfcFileObjDescOpenFile(path, mode, handleId);
   if (Failed(error)) {
      NfcLogError("%s: Failed to open object '%s': %s (%I64x)\n", "NfcFileObjDescOpenInt", path,
                  ObjLib_ErrorMessage(error), error);
   }
   return error;
}

ObjLibError
NfcFileObjDescCreateObject(const char *path, uint64_t size, const char *policy,
                           uint32_t objClass, uint32_t objType, bool overwrite)
{
   ObjLibError error = ObjDescLib_Create(path, policy, objClass, objType, size);
   // Overwriting is a second attempt, made only when the first create failed because the path
   // exists; with another error the old object stays untouched. The result of the unlink is not
   // looked at: if the object is still there, the second create fails and its error is the one
   // returned.
   if (Failed(error) && overwrite && ObjLib_ErrorKind(error) == OBJLIB_FILEIO &&
       ObjLib_ErrorDetail(error) == FILEIO_EXISTS) {
      ObjDescLib_Unlink(path, 0, nullptr);
      error = ObjDescLib_Create(path, policy, objClass, objType, size);
   }
   if (Failed(error)) {
      NfcLogVerbose("%s: Failed to create descriptor '%s': %s (%I64x)\n",
                    "NfcFileObjDescCreateObject", path, ObjLib_ErrorMessage(error), error);
   }
   return error;
}

ObjLibError
NfcFileObjDescCreateFile(const char *path, uint64_t size, uint32_t objClass, bool overwrite)
{
   static const char *const tag = "NfcFileObjDescCreateFile";
   ObjLibExtParams *ext = nullptr;
   // The extended parameters are allocated by this call and released right after the create. If
   // building them fails, nothing has been created yet and the error goes straight back.
   ObjLibError error =
      ObjLib_CreateExtParams(path, OBJLIB_TYPE_FILE, objClass, 4, nullptr, nullptr, &ext);
   if (Failed(error)) {
      NfcLogVerbose("%s: Failed to set create params for '%s': %s (%I64x)\n", tag, path,
                    ObjLib_ErrorMessage(error), error);
      return error;
   }
   ObjLibCreateParams create = {};
   create.objID = const_cast<char *>(path);
   create.size = size;
   // A plain file needs no unlink and retry as in NfcFileObjDescCreateObject: the open action
   // itself either truncates an existing file or refuses it.
   create.action = overwrite ? FILEIO_ACTION_CREATE_TRUNCATE : FILEIO_ACTION_CREATE_NEW;
   create.access = 2;
   create.mode = 0600;
   create.extParams = ext;
   error = ObjLib_Create(&create);
   // Freed before the result is examined, so success and failure share one release; the create's
   // error is already held in the local variable.
   ObjLib_FreeExtParams(&ext);
   if (Failed(error)) {
      NfcLogVerbose("%s: Failed to create file '%s': %s (%I64x)\n", tag, path,
                    ObjLib_ErrorMessage(error), error);
   }
   return error;
}

ObjLibError
NfcFileObjDescCreateInt(const char *path, uint64_t size, const char *policy, uint32_t objClass,
                        uint32_t objType, bool overwrite)
{
   // The policy and the object type reach the library only on the descriptor branch. For a plain
   // path both are dropped, and only the size, the class and the overwrite choice count.
   ObjLibError error = ObjDescLib_IsObjectDescriptor(path)
                          ? NfcFileObjDescCreateObject(path, size, policy, objClass, objType,
                                                       overwrite)
                          : NfcFileObjDescCreateFile(path, size, objClass, overwrite);
   if (Failed(error)) {
      NfcLogError("%s: Failed to create object '%s': %s (%I64x)\n", "NfcFileObjDescCreateInt",
                  path, ObjLib_ErrorMessage(error), error);
   }
   return error;
}

// Releases memory only. The library handle must be closed, or never have been opened, before this
// runs, because its number is lost with the structure.
void
FreeHandle(NfcFileObjDescHandle *obj)
{
   Mem_Free(obj->name);
   Mem_Free(obj);
}

NfcErrorCode
NfcFileObjDescStat(void *handle, uint64_t *size, uint64_t *second, uint64_t *errDetail)
{
   NfcFileObjDescHandle *obj = Obj(handle);
   uint64_t value = 0;
   // The size is asked from the library each time and not taken from obj->size, which Open set
   // once and which this call leaves as it is. On failure neither output is written. Objects have
   // no separate figure for space used, so both outputs get the same value.
   ObjLibError error = ObjLib_GetSize(obj->handleId, &value);
   if (Failed(error)) {
      NfcLogError("%s: Failed to get object size '%s': %s (%I64x)", "NfcFileObjDescStat",
                  obj->name, ObjLib_ErrorMessage(error), error);
      return Kept(obj, error, errDetail);
   }
   if (size != nullptr) {
      *size = value;
   }
   if (second != nullptr) {
      *second = value;
   }
   return Kept(obj, error, errDetail);
}

NfcErrorCode
NfcFileObjDescClose(void *handle, uint64_t *errDetail)
{
   SetDetail(errDetail, 0);
   if (handle == nullptr) {
      return NFC_SUCCESS;
   }
   NfcFileObjDescHandle *obj = Obj(handle);
   ObjLibError error = ObjLib_Close(&obj->handleId);
   NfcErrorCode code = NFC_SUCCESS;
   // A close that the library answers with OBJLIB_INVALID counts as success and leaves the detail
   // at 0. Other failures are reported, yet the handle is freed below in both cases, so a caller
   // must not close again after an error. Mapped is used instead of Kept because no handle remains
   // to remember the error.
   if (Failed(error) && ObjLib_ErrorKind(error) != OBJLIB_INVALID) {
      NfcLogError("%s: Failed to close object descriptor '%s': %s (%I64x)\n",
                  "NfcFileObjDescClose", obj->name, ObjLib_ErrorMessage(error), error);
      code = Mapped(error, errDetail);
   }
   FreeHandle(obj);
   return code;
}

NfcErrorCode
NfcFileObjDescOpen(const char *path, uint64_t /*reserved*/, const char * /*passphrase*/,
                   void **handle, NfcFileOpenParams *params, char **createdPath,
                   uint64_t *errDetail)
{
   static const char *const tag = "NfcFileObjDescOpen";
   SetDetail(errDetail, 0);
   if (path == nullptr || handle == nullptr || params == nullptr) {
      NfcLogError("%s: Invalid arguments\n", tag);
      return NFC_INVALID_ARGUMENT;
   }
   bool readOnly;
   bool create;
   bool overwrite = (params->convFlags & NFC_CONV_OVERWRITE) != 0;
   // Explicit flags replace the readOnly and sizeOnCreate rule of the other branch. The pointer
   // must lead to a full 64-bit word: the low half tells whether writing is wanted, the high half
   // is the action. Action 4 both creates and overwrites; action 1 creates and leaves overwriting
   // to NFC_CONV_OVERWRITE; action 0 only opens.
   if (params->openFlags != nullptr) {
      const uint64_t flags = *static_cast<const uint64_t *>(params->openFlags);
      const uint32_t access = static_cast<uint32_t>(flags);
      const uint32_t action = static_cast<uint32_t>(flags >> 32);
      NfcLogVerbose("%s: Using RAW file open flags (access=%x action=%x).\n", tag, access,
                    action);
      readOnly = (access & FILEIO_OPEN_ACCESS_WRITE) == 0;
      create = (action & 7) != 0;
      overwrite = overwrite || (action & 4) != 0;
   } else {
      readOnly = params->readOnly != 0;
      // Without flags only a read-only open with size 0 skips the create. A destination is created
      // even when its size is 0, and a read-only open with a size is created first and then opened
      // for reading.
      create = !(readOnly && params->sizeOnCreate == 0);
   }
   const uint32_t mode = readOnly ? kModeRead : kModeReadWrite;

   auto *obj = static_cast<NfcFileObjDescHandle *>(Mem_CallocOrPanic(1, sizeof(NfcFileObjDescHandle)));
   obj->name = Mem_StrdupOrPanic(path);
   ObjLibError error = OBJLIB_SUCCESS;
   if (create) {
      // The path's class also yields the object type here, unlike in NfcFileObjDescCreate, where
      // the caller's allocation type selects it.
      const uint32_t objClass = ObjDescLib_GetPathClass(path);
      error = NfcFileObjDescCreateInt(path, params->sizeOnCreate, PolicyText(params->policy),
                                      objClass, ObjDescLib_ObjTypeForClass(objClass), overwrite);
   }
   if (!Failed(error)) {
      error = NfcFileObjDescOpenInt(path, mode, &obj->handleId);
      if (Failed(error)) {
         NfcLogError("%s: Failed to open object '%s': %s (%I64x)\n", tag, path,
                     ObjLib_ErrorMessage(error), error);
      }
   }
   // Both a failed create and a failed open arrive here with no library handle open, so freeing
   // the memory is enough. The caller's handle variable is not written.
   if (Failed(error)) {
      FreeHandle(obj);
      return Mapped(error, errDetail);
   }
   // A source is measured, since its size bounds the later reads and the clone loop.
   if (readOnly) {
      NfcErrorCode code = NfcFileObjDescStat(obj, &obj->size, nullptr, errDetail);
      if (code != NFC_SUCCESS) {
         // Closed with a null detail on purpose: Close begins by writing 0 to the detail it is
         // given, which would erase the one Stat has just packed.
         NfcFileObjDescClose(obj, nullptr);
         return code;
      }
   } else {
      // For a destination the size is the one announced by the caller. Write does not update it,
      // so it remains the base of the progress figure and the limit for Read on this handle.
      obj->size = params->sizeOnCreate;
      // The path goes out as a fresh copy that the caller must free, and only for a writable open;
      // a read-only open leaves the variable alone.
      if (createdPath != nullptr) {
         *createdPath = Mem_StrdupOrPanic(path);
      }
   }
   *handle = obj;
   return NFC_SUCCESS;
}

int64_t
NfcFileObjDescRead(void *handle, void *buffer, uint64_t size)
{
   NfcFileObjDescHandle *obj = Obj(handle);
   // The request is cut to what is left before the size known since Open. With size 100 and offset
   // 90, a request for 64 bytes reads 10, and the next one returns 0 as end of file. The
   // comparison comes before the subtraction because writes can carry the offset past the size,
   // and the unsigned difference would then wrap to a huge count.
   const uint64_t count = std::min(size, obj->size > obj->offset ? obj->size - obj->offset : 0);
   if (count == 0) {
      return 0;
   }
   ObjLibError error = ObjLib_Read(obj->handleId, buffer, count, obj->offset);
   if (Failed(error)) {
      NfcLogError("%s: Failed to read object '%s' @%I64u, %I64u bytes: %s (%I64x)\n",
                  "NfcFileObjDescRead", obj->name, obj->offset, count,
                  ObjLib_ErrorMessage(error), error);
      obj->lastError = error;
      return -1;
   }
   obj->offset += count;
   return static_cast<int64_t>(count);
}

int64_t
NfcFileObjDescWrite(void *handle, const void *buffer, uint64_t size, NfcProgressFunc /*progress*/,
                    void * /*progressData*/)
{
   NfcFileObjDescHandle *obj = Obj(handle);
   // Unlike Read, the write is not held to obj->size. The offset moves only after a success, so
   // after a failure it still names the start of the block that was not written.
   ObjLibError error = ObjLib_Write(obj->handleId, buffer, size, obj->offset);
   if (Failed(error)) {
      NfcLogError("%s: Failed to write object '%s' @%I64u, %I64u bytes: %s (%I64x)\n",
                  "NfcFileObjDescWrite", obj->name, obj->offset, size,
                  ObjLib_ErrorMessage(error), error);
      obj->lastError = error;
      return -1;
   }
   obj->offset += size;
   return static_cast<int64_t>(size);
}

/* What a queued request with a callback carries to its completion. */
struct NfcFileObjDescCompletion {
   // The callback and its argument are what the completion needs; offset, length and direction are
   // kept for its error line alone.
   NfcFileIoDoneCb done;
   void *doneData;
   uint64_t offset;
   uint64_t length;
   uint8_t isRead;
};

// Runs when a queued request ends. The record does not point back to the file handle, so a failure
// is told to the callback only and does not show up in NfcFileObjDescLastError or
// NfcFileObjDescErrorText.
void
NfcFileObjDescIOCompl(void *clientData, uint32_t /*tag*/, uint64_t /*bytes*/,
                      ObjLibError result)
{
   auto *record = static_cast<NfcFileObjDescCompletion *>(clientData);
   uint64_t detail = 0;
   NfcErrorCode code = NFC_SUCCESS;
   if (Failed(result)) {
      NfcLogError("%s: Failed to %s object @%I64u, %I64u bytes: %s (%I64x)\n",
                  "NfcFileObjDescIOCompl", record->isRead ? "read" : "write", record->offset,
                  record->length, ObjLib_ErrorMessage(result), result);
      code = Mapped(result, &detail);
   }
   // The callback gets code and detail by value and the record is freed after it returns, so the
   // callback must not free or keep the record.
   record->done(record->doneData, code, detail);
   Mem_Free(record);
}

// Has three outcomes. NFC_ASYNC means that the callback delivers the result; NFC_SUCCESS and error
// codes mean that the request is settled on return and the callback will not be called. A caller
// must therefore finish the request itself for each answer other than NFC_ASYNC.
NfcErrorCode
QueueIO(void *handle, void *buffer, uint32_t length, uint64_t offset, NfcFileIoDoneCb done,
        void *doneData, bool isRead)
{
   NfcFileObjDescHandle *obj = Obj(handle);
   ObjLibIOVec vec = {buffer, length};
   ObjLibIORequest request = {};
   request.iov = &vec;
   request.iovCount = 1;
   request.write = isRead ? 0 : 1;
   request.offset = offset;
   request.bytes = length;
   // Without a callback no record is made, and the zeroed request goes to the library with a null
   // callback.
   if (done != nullptr) {
      auto *record =
         static_cast<NfcFileObjDescCompletion *>(Mem_MallocOrPanic(sizeof(NfcFileObjDescCompletion)));
      *record = {done, doneData, offset, length, static_cast<uint8_t>(isRead)};
      request.callback = NfcFileObjDescIOCompl;
      request.clientData = record;
   }
   ObjLibError error = ObjLib_Queue(obj->handleId, &request);
   if (error == OBJLIB_QUEUED) {
      /* The completion owns the record and answers once, perhaps already. */
      return NFC_ASYNC;
   }
   // The request was not queued, so no completion will free the record and it is released here.
   if (done != nullptr) {
      Mem_Free(request.clientData);
   }
   if (Failed(error)) {
      NfcLogError(isRead ? "%s: Failed to queue read request for %d bytes at offset %I64u for "
                           "file '%s': %s (%I64x)"
                         : "%s: Failed to queue write request for %d bytes at offset %I64u for "
                           "file '%s': %s (%I64x)",
                  isRead ? "NfcFileObjDescPread" : "NfcFileObjDescPwrite", length, offset,
                  obj->name, ObjLib_ErrorMessage(error), error);
      // These slots have no detail parameter, so a failure to queue leaves its full error on the
      // handle and returns just the translated code.
      obj->lastError = error;
      return NfcObjLibErrToNfcErr(error);
   }
   return NFC_SUCCESS;
}

NfcErrorCode
NfcFileObjDescPread(void *handle, void *buffer, uint32_t length, uint64_t offset,
                    NfcFileIoDoneCb done, void *doneData)
{
   return QueueIO(handle, buffer, length, offset, done, doneData, true);
}

NfcErrorCode
NfcFileObjDescPwrite(void *handle, const void *buffer, uint32_t length, uint64_t offset,
                     NfcFileIoDoneCb done, void *doneData)
{
   // The I/O vector is shared with reads and takes a mutable pointer; the direction flag false
   // marks the request as a write.
   return QueueIO(handle, const_cast<void *>(buffer), length, offset, done, doneData, false);
}

NfcErrorCode
NfcFileObjDescSync(void *handle, uint64_t *errDetail)
{
   NfcFileObjDescHandle *obj = Obj(handle);
   ObjLibError error = ObjLib_Sync(obj->handleId);
   if (Failed(error)) {
      NfcLogError("%s: Failed to sync file '%s': %s (%I64x)", "NfcFileObjDescSync", obj->name,
                  ObjLib_ErrorMessage(error), error);
   }
   // A failed flush is returned, packed into the detail and remembered on the handle, all from
   // this one call.
   return Kept(obj, error, errDetail);
}

uint32_t
NfcFileObjDescProgress(void *handle)
{
   const NfcFileObjDescHandle *obj = Obj(handle);
   // The offset is the one that Read and Write advance, so positioned requests through Pread and
   // Pwrite do not count. Offset 30 of size 120 gives 25; a size of 0 gives 100.
   return NfcFile_Percent(obj->offset, obj->size);
}

const char *
NfcFileObjDescErrorText(void *handle, int64_t *lastError)
{
   // A null handle gets a fixed text and leaves *lastError unwritten, so a caller should set that
   // variable beforehand.
   if (handle == nullptr) {
      return "File not open";
   }
   const NfcFileObjDescHandle *obj = Obj(handle);
   if (lastError != nullptr) {
      *lastError = static_cast<int64_t>(obj->lastError);
   }
   return ObjLib_ErrorMessage(obj->lastError);
}

NfcErrorCode
NfcFileObjDescDelete(const char *path, uint64_t *errDetail)
{
   // The same descriptor test as in open and create picks the matching unlink. No handle exists
   // here, so the error is available only through the code and the detail.
   ObjLibError error = ObjDescLib_IsObjectDescriptor(path) ? ObjDescLib_Unlink(path, 0, nullptr)
                                                           : ObjLib_Unlink(path, 0, nullptr);
   if (Failed(error)) {
      NfcLogError("%s: Failed to unlink object '%s': '%s' (%I64x)\n", "NfcFileObjDescDelete",
                  path, ObjLib_ErrorMessage(error), error);
   }
   return Mapped(error, errDetail);
}

NfcErrorCode
NfcFileObjDescGetFileInfo(void *handle, NfcFileInfo *info)
{
   uint64_t size = 0;
   // Both halves of objectSize come from one Stat call and so agree. On failure info stays as the
   // caller filled it, and the error can be read from the handle.
   NfcErrorCode code = NfcFileObjDescStat(handle, &size, nullptr, nullptr);
   if (code == NFC_SUCCESS) {
      info->u.objectSize[0] = size;
      info->u.objectSize[1] = size;
   }
   return code;
}

void *
NfcFileObjDescGetNativeHandle(void *handle)
{
   // The handle number is carried in the pointer's bits. It is not an address: callers convert it
   // back to an integer and must not dereference it.
   return reinterpret_cast<void *>(static_cast<uintptr_t>(Obj(handle)->handleId));
}

const char *
NfcFileObjDescCodeText(uint64_t libError)
{
   return ObjLib_ErrorMessage(libError);
}

NfcErrorCode
NfcFileObjDescLastError(void *handle)
{
   return NfcObjLibErrToNfcErr(Obj(handle)->lastError);
}

/*
 * The data mover: the destination is cut to the source's size, then the object library would
 * copy the whole source in units of kNfcFileObjDescMoverUnit. It offers no such copy, so the
 * request is answered as unsupported and the caller falls back to the slow copy.
 */
ObjLibError
NfcFileObjDescCloneFast(NfcFileObjDescHandle *src, NfcFileObjDescHandle *dst)
{
   // The cut has taken effect by the time the unsupported answer goes back, so the slow copy
   // starts on a destination of the source's size, and a longer old object leaves no tail behind
   // the copied data.
   ObjLibError error = ObjLib_Truncate(dst->handleId, src->size, 0);
   if (Failed(error)) {
      NfcLogError("%s: Failed to truncate data destination object '%s': '%s' (%I64x)\n",
                  "NfcFileObjDescCloneFast", dst->name, ObjLib_ErrorMessage(error), error);
      return error;
   }
   return ObjLib_MakeError(OBJLIB_UNSUPP, 0);
}

NfcErrorCode
NfcFileObjDescCloneSlow(NfcFileObjDescHandle *src, NfcFileObjDescHandle *dst,
                        NfcProgressFunc progress, void *progressData, uint64_t *errDetail)
{
   static const char *const tag = "NfcFileObjDescCloneSlow";
   // One buffer of the copy unit serves the whole loop. Each exit from the loop is a break, so
   // that the single free below is reached on success, failure and cancellation alike.
   auto *buffer = static_cast<uint8_t *>(Mem_MallocOrPanic(kNfcFileObjDescCopyUnit));
   uint64_t srcOffset = 0;
   uint64_t dstOffset = 0;
   NfcErrorCode code = NFC_SUCCESS;
   for (;;) {
      // The last round takes only the rest. A source of 2.5 units is copied as 1, 1 and 0.5 units
      // with progress 40, 80 and 100. An empty source ends at once with success and no progress
      // call. The positions are local, so the source handle's running offset is not disturbed.
      const uint64_t count =
         std::min(kNfcFileObjDescCopyUnit, src->size > srcOffset ? src->size - srcOffset : 0);
      if (count == 0) {
         break;
      }
      ObjLibError error = ObjLib_Read(src->handleId, buffer, count, srcOffset);
      if (Failed(error)) {
         NfcLogError("%s: Failed to read object '%s' @%I64u, %I64u bytes: %s (%I64x)\n", tag,
                     src->name, srcOffset, count, ObjLib_ErrorMessage(error), error);
         NfcLogError("%s: Could not read %I64u bytes from source file '%s': %s (%I64x)", tag,
                     kNfcFileObjDescCopyUnit, src->name, ObjLib_ErrorMessage(error), error);
         // The error is kept on the handle of the side that failed, here the source, which
         // outlives the clone.
         code = Kept(src, error, errDetail);
         break;
      }
      error = ObjLib_Write(dst->handleId, buffer, count, dstOffset);
      if (Failed(error)) {
         NfcLogError("%s: Failed to write object '%s' @%I64u, %I64u bytes: %s (%I64x)\n", tag,
                     dst->name, dstOffset, count, ObjLib_ErrorMessage(error), error);
         NfcLogError("%s: Could not write %I64u bytes to destination file '%s': %s (%I64x)",
                     tag, kNfcFileObjDescCopyUnit, dst->name, ObjLib_ErrorMessage(error),
                     error);
         // The caller closes this destination handle soon after, so a write error outlives the
         // clone only in the returned code and the detail.
         code = Kept(dst, error, errDetail);
         break;
      }
      srcOffset += count;
      dstOffset += count;
      // Progress is asked after each written block, and an answer of false stops the copy with
      // NFC_CANCELLED. This holds after the last block too, when all the data is already in place.
      // The detail stays at 0, since no library error occurred.
      if (progress != nullptr &&
          !progress(progressData, static_cast<int>(NfcFile_Percent(srcOffset, src->size)))) {
         code = NFC_CANCELLED;
         break;
      }
   }
   Mem_Free(buffer);
   return code;
}

NfcErrorCode
NfcFileObjDescClone(void *handle, const char *destPath, NfcFileOpenParams *destParams,
                    NfcProgressFunc progress, void *progressData, uint64_t *errDetail)
{
   static const char *const tag = "NfcFileObjDescClone";
   SetDetail(errDetail, 0);
   NfcFileObjDescHandle *src = Obj(handle);
   if (src == nullptr || destPath == nullptr || destParams == nullptr) {
      NfcLogError("%s: Invalid arguments\n", tag);
      return NFC_INVALID_ARGUMENT;
   }
   const uint32_t destType = ObjDescLib_ObjTypeForClass(ObjDescLib_GetPathClass(destPath));
   // The native clone works from the source's path, not from its open handle. The destination's
   // type follows from its own path, so source and destination may be of different classes. The
   // progress callback is not used on this route.
   ObjLibError error = ObjDescLib_Clone(src->name, destPath, PolicyText(destParams->policy),
                                        destType, nullptr);
   if (!Failed(error)) {
      return NFC_SUCCESS;
   }
   NfcErrorCode code = NfcObjLibErrToNfcErr(error);
   // Each native failure leads to the fallback; this code is merely left out of the warning. The
   // native error is not passed on, and what the caller sees comes from the steps below.
   if (code != NFC_INVALID_REQUEST) {
      NfcLogWarning("%s: Failed to natively clone '%s' to destination '%s', fallback to data "
                    "mover : %s (%s)\n",
                    tag, src->name, destPath, Nfc_ErrCodeText(code), Nfc_ErrCodeName(code));
   }

   void *dstHandle = nullptr;
   // The destination goes through the ordinary Open, so destParams decides about creation, size,
   // overwriting and access just as for a transfer's destination.
   code = NfcFileObjDescOpen(destPath, 0, nullptr, &dstHandle, destParams, nullptr, errDetail);
   if (code != NFC_SUCCESS) {
      NfcLogError("%s: Failed to open destination file '%s': %s (%s)\n", tag, destPath,
                  Nfc_ErrCodeText(code), Nfc_ErrCodeName(code));
      return code;
   }
   NfcFileObjDescHandle *dst = Obj(dstHandle);
   error = NfcFileObjDescCloneFast(src, dst);
   code = Kept(dst, error, errDetail);
   // A failed truncate leads to the slow copy just as the unsupported answer does.
   if (code != NFC_SUCCESS) {
      NfcLogWarning("%s: Failed to copy data using data mover, fallback to slow copy '%s': %s "
                    "(%s)\n",
                    tag, destPath, Nfc_ErrCodeText(code), Nfc_ErrCodeName(code));
      // Kept has just packed the mover's error into the detail. It is reset so that a slow copy
      // that succeeds, or is cancelled, reports 0.
      SetDetail(errDetail, 0);
      code = NfcFileObjDescCloneSlow(src, dst, progress, progressData, errDetail);
   }
   // The null detail protects the one set by the copy, and the answer stays that of the copy.
   NfcFileObjDescClose(dst, nullptr);
   return code;
}

NfcErrorCode
NfcFileObjDescPrepareForBindingChange(const char *path, uint64_t hint,
                                      NfcProgressFunc progress, void *progressData)
{
   static const char *const tag = "NfcFileObjDescPrepareForBindingChange";
   // Only a descriptor holds a URI to send hints for; a plain path succeeds with nothing done.
   if (!ObjDescLib_IsObjectDescriptor(path)) {
      return NFC_SUCCESS;
   }
   char *uri = nullptr;
   ObjLibError error = ObjDescLib_ReadDescriptor(path, &uri);
   if (Failed(error)) {
      NfcLogError("%s: Unable to get URI from descriptor '%s': %s (%I64x)", tag, path,
                  ObjLib_ErrorMessage(error), error);
   } else {
      // The batch calls take arrays, so the single URI is wrapped in an array of one. It is
      // borrowed from uri, which must stay allocated until the hints and their log lines are
      // finished.
      const char *uris[1] = {uri};
      NfcProgressPair pair = {progress, progressData};
      NfcObjProgressRecord record = {&pair, 0, 100};
      /* The result check frees each holder with its results. */
      auto *begun = static_cast<ObjLibBatchResults *>(Mem_CallocOrPanic(1, sizeof(ObjLibBatchResults)));
      error = ObjLib_ZindleHintBegin(uris, 1, hint, &record, begun);
      // A batch call can succeed as a whole while the result for the URI is a failure, so both are
      // checked. In that case error still says success and is replaced by a general one; otherwise
      // the test at the end would take the failure for a success.
      if (!ObjLib_IsBatchResultSuccess(error, nullptr, 0, uris, 1, begun,
                                       "ObjLib_ZindleHintBegin")) {
         error = Failed(error) ? error : ObjLib_MakeError(OBJLIB_UNKNOWNERR, 0);
         NfcLogVerbose("%s: Failed to send begin hint for uri '%s': %s (%I64x)", tag, uri,
                       ObjLib_ErrorMessage(error), error);
      } else {
         // The first holder was freed by its check, so the completion needs its own. It is sent
         // only after the begin hint was accepted.
         auto *done = static_cast<ObjLibBatchResults *>(Mem_CallocOrPanic(1, sizeof(ObjLibBatchResults)));
         error = ObjLib_ZindleHintComplete(uris, 1, done);
         if (!ObjLib_IsBatchResultSuccess(error, nullptr, 0, uris, 1, done,
                                          "ObjLib_ZindleHintComplete")) {
            error = Failed(error) ? error : ObjLib_MakeError(OBJLIB_UNKNOWNERR, 0);
            NfcLogVerbose("%s: Failed to send complete hint for uri '%s': %s (%I64x)", tag, uri,
                          ObjLib_ErrorMessage(error), error);
         }
      }
   }
   Mem_Free(uri);
   if (Failed(error)) {
      NfcLogError("%s: PrepareForBindingChange failed on file '%s': %s (%I64x)", tag, path,
                  ObjLib_ErrorMessage(error), error);
   }
   return NfcObjLibErrToNfcErr(error);
}

NfcErrorCode
NfcFileObjDescCreate(NfcFileCreateParams *params, uint64_t *errDetail)
{
   static const char *const tag = "NfcFileObjDescCreate";
   SetDetail(errDetail, 0);
   uint32_t objType;
   // Translates the caller's allocation type into an object type: 1 gives 4, 3 gives 3, 4 gives 2
   // and 5 gives 1. The numbers run in opposite directions, so they must not be passed through.
   // Other values, 2 included, are refused before anything is created.
   switch (params->allocation) {
   case 1: objType = 4; break;
   case 3: objType = 3; break;
   case 4: objType = 2; break;
   case 5: objType = 1; break;
   default:
      NfcLogError("%s: Invalid allocation type specified (%d)\n", tag, params->allocation);
      // The refusal is built as a library error so that the caller gets a packed detail as well as
      // a code, as for a failure in the library.
      return Mapped(ObjLib_MakeError(OBJLIB_INVALID, 0), errDetail);
   }
   // No policy is handed on, and the object type matters only when the path is a descriptor. The
   // object is created but not opened, so the caller has no handle to close.
   ObjLibError error =
      NfcFileObjDescCreateInt(params->path, params->size, nullptr,
                              ObjDescLib_GetPathClass(params->path), objType, params->overwrite);
   if (Failed(error)) {
      NfcLogError("%s: Failed to create the file '%s': %s (%I64x)\n", tag, params->path,
                  ObjLib_ErrorMessage(error), error);
   }
   return Mapped(error, errDetail);
}

NfcErrorCode
NfcFileObjDescGetAllocatedSectorChunksInRange(void *handle, uint32_t /*firstLink*/,
                                              uint32_t /*lastLink*/, uint64_t chunkSize,
                                              uint64_t offset, uint64_t /*reserved1*/,
                                              uint64_t /*reserved2*/, uint64_t *numBits,
                                              BitVector **bits, uint64_t *errDetail)
{
   static const char *const tag = "NfcFileObjDescGetAllocatedSectorChunksInRange";
   NfcLogVerbose("%s: Get allocated chunks\n", tag);
   SetDetail(errDetail, 0);
   NfcFileObjDescHandle *obj = Obj(handle);
   // *numBits works both ways: it brings the number of chunks wanted and takes back the number
   // covered. A null pointer becomes 0 and is refused with the other bad arguments.
   uint64_t count = numBits != nullptr ? *numBits : 0;
   // The order matters: the power-of-two test rejects a chunk size of 0 before the remainder and
   // the division use it. The limit on count keeps count * chunkSize within 64 bits; with chunks
   // of 65536 bytes, 2^48 chunks are too many. An offset below the size keeps the subtraction that
   // follows from wrapping.
   if (count == 0 || bits == nullptr || !IsPowerOfTwo(chunkSize) || offset % chunkSize != 0 ||
       count > UINT64_MAX / chunkSize || offset >= obj->size) {
      NfcLogError(" %s : Invalid parameter, chunksizeBytes=%I64u, nbBits=%I64u, "
                  "offsetBytes=%I64u\n",
                  tag, chunkSize, count, offset);
      return NFC_INVALID_ARGUMENT;
   }
   /* No bit past the object's end: the peer's count alone must not size the allocation. */
   count = std::min(count, (obj->size - offset + chunkSize - 1) / chunkSize);
   *numBits = count;
   // For an object of 1000000 bytes, chunks of 65536 and offset 0, a request for 100 chunks has
   // become 16. The last one is only partly filled, so the range of 1048576 bytes passed below
   // reaches beyond the object's end.
   BitVector *vector = BitVector_Alloc(count);
   if (vector == nullptr) {
      NfcLogError("%s: Failed to allocate the bitvector of size %I64u\n", tag, count);
      return NFC_NO_MEMORY;
   }
   ObjLibError error = ObjLib_GetAllocatedBitmap(obj->handleId, offset, count * chunkSize,
                                                 chunkSize, vector, nullptr);
   if (Failed(error)) {
      NfcLogError("%s: Failed to get allocation bitmap : %s (%I64x)", tag,
                  ObjLib_ErrorMessage(error), error);
      // The vector belongs to this function until the query succeeds; on failure it is freed and
      // the caller's pointer cleared, so there is nothing for the caller to release. After a
      // success the caller owns it.
      Mem_Free(vector);
      *bits = nullptr;
      return Kept(obj, error, errDetail);
   }
   *bits = vector;
   return NFC_SUCCESS;
}

NfcErrorCode
NfcFileObjDescDiffAllocatedChunks(void *handle, const char *parentPath, uint64_t offset,
                                  uint64_t length, uint64_t chunkSize, BitVector **bits,
                                  uint64_t *errDetail)
{
   static const char *const tag = "NfcFileObjDescDiffAllocatedChunks";
   NfcLogVerbose("%s: Diff allocated chunks\n", tag);
   SetDetail(errDetail, 0);
   NfcFileObjDescHandle *obj = Obj(handle);
   // Offset and length must both be whole chunks, so a bit stands for the same chunk in both
   // objects. Testing the chunk size first keeps 0 out of the remainders, and the offset test
   // keeps the later subtraction from wrapping. On refusal *bits is not written.
   if (bits == nullptr || offset >= obj->size || length == 0 || !IsPowerOfTwo(chunkSize) ||
       offset % chunkSize != 0 || length % chunkSize != 0) {
      NfcLogError(" %s : Invalid parameter, fileSize=%I64u, offsetBytes=%I64u, "
                  "chunkSizeBytes=%I64u, lengthBytes=%I64u\n",
                  tag, obj->size, offset, chunkSize, length);
      return NFC_INVALID_ARGUMENT;
   }
   // Sized from the length asked, before that length is cut, so the caller finds one bit per
   // requested chunk. With size 1000000, offset 983040, length 131072 and chunks of 65536 there
   // are 2 bits, while the library is then asked about the remaining 16960 bytes.
   BitVector *vector = BitVector_Alloc(length / chunkSize);
   if (vector == nullptr) {
      NfcLogError("%s: Failed to allocate the bitvector of size %I64u\n", tag,
                  length / chunkSize);
      return NFC_NO_MEMORY;
   }
   length = std::min(length, obj->size - offset);
   uint32_t parentId = 0;
   bool parentOpen = false;
   ObjLibError error = OBJLIB_SUCCESS;
   // Without a parent the comparison is made with handle number 0. With one, the parent is opened
   // read-only for the length of this call, and a failed open skips the comparison.
   if (parentPath != nullptr) {
      error = NfcFileObjDescOpenFile(parentPath, kModeRead, &parentId);
      if (Failed(error)) {
         NfcLogError("%s: Failed to open object descriptor %s: %s (%I64x)\n", tag, parentPath,
                     ObjLib_ErrorMessage(error), error);
      } else {
         // A flag of its own records the open, so closing does not depend on which handle number
         // the library gave out.
         parentOpen = true;
      }
   }
   if (!Failed(error)) {
      error = ObjLib_DiffAllocatedBitmap(obj->handleId, parentId, offset, length, chunkSize,
                                         vector);
      if (Failed(error)) {
         NfcLogError("%s: Failed to get diff bitmap : %s (%I64x)", tag,
                     ObjLib_ErrorMessage(error), error);
      }
   }
   // After a failure the vector is dropped and the caller's pointer set to null below, so a
   // non-null result goes with a completed comparison.
   if (Failed(error)) {
      Mem_Free(vector);
      vector = nullptr;
   }
   // Closing the parent comes after the comparison and cannot change its outcome: a failure here
   // is logged, and the finished bitmap is still delivered.
   if (parentOpen && Failed(ObjLib_Close(&parentId))) {
      NfcLogError("%s: Failed to close file\n", tag);
   }
   *bits = vector;
   // The error kept on this handle may also come from opening the parent, not only from the object
   // itself.
   return Kept(obj, error, errDetail);
}

} // namespace

extern "C" NfcErrorCode
NfcFileObjDescFileErrToNfc(uint32_t fileIOResult)
{
   // Several file results share one NFC code, so the exact cause can be recovered only from the
   // packed detail. Results without a row answer NFC_OBJDESC_ERROR.
   switch (fileIOResult) {
   case FILEIO_SUCCESS: return NFC_SUCCESS;
   case FILEIO_CANCELLED: return NFC_CANCELLED;
   case FILEIO_EXISTS: return NFC_PATH_EXISTS;
   case FILEIO_LOCK: return NFC_FILE_LOCKED;
   case FILEIO_EOF: return NFC_INVALID_REQUEST;
   case FILEIO_NOTFOUND: return NFC_FILE_MISSING;
   case FILEIO_NOPERM: return NFC_NO_PERMISSION;
   case FILEIO_NAMELONG:
   case FILEIO_FBIG: return NFC_INVALID_ARGUMENT;
   case FILEIO_NOSPC:
   case FILEIO_DQUOT: return NFC_NO_DISKSPACE;
   default: return NFC_OBJDESC_ERROR;
   }
}

extern "C" NfcErrorCode
NfcObjLibErrToNfcErr(ObjLibError error)
{
   const uint64_t detail = ObjLib_ErrorDetail(error);
   // The error's kind picks the outer case, and the meaning of the detail depends on it. Detail
   // 112 is NFC_NO_DISKSPACE under case 4 but NFC_OBJDESC_ERROR under case 1, so a new detail must
   // be added under its own kind. Cases 2 and 3 carry a FileIO result and share its table; the
   // cases from 5 on ignore the detail.
   switch (ObjLib_GetErrorCode(ObjLib_ErrorKind(error))) {
   case 0:
      return NFC_SUCCESS;
   case 1:
      switch (detail) {
      case 0: return NFC_SUCCESS;
      case 2:
      case 3:
      case 11: return NFC_NO_PERMISSION;
      case 9: return NFC_INVALID_REQUEST;
      default: return NFC_OBJDESC_ERROR;
      }
   case 2:
   case 3:
      return NfcFileObjDescFileErrToNfc(static_cast<uint32_t>(detail));
   case 4:
      switch (detail) {
      case 2:
      case 3: return NFC_FILE_MISSING;
      case 5: return NFC_NO_PERMISSION;
      case 80: return NFC_PATH_EXISTS;
      case 112: return NFC_NO_DISKSPACE;
      case 160: return NFC_INVALID_ARGUMENT;
      default: return NFC_OBJDESC_ERROR;
      }
   case 5:
   case 6:
   case 11:
   case 13:
   case 25: return NFC_INVALID_REQUEST;
   case 7:
   case 28: return NFC_NO_PERMISSION;
   case 9: return NFC_INVALID_ARGUMENT;
   case 12: return NFC_NOT_SUPPORTED;
   case 14: return NFC_CANCELLED;
   default: return NFC_OBJDESC_ERROR;
   }
}

// The slots are named in the order of the structure, which C++ requires of such initializers.
// FinalizeCopiedChild answers success because a copied object needs no further step here, so a
// caller can run it for each file kind. The snapshot and key-value slots refuse without logging.
// Both shared templates take their argument types from the slot they fill.
extern "C" const NfcFileOps NfcFileObjDescOps = {
   .Open = NfcFileObjDescOpen,
   .Close = NfcFileObjDescClose,
   .Read = NfcFileObjDescRead,
   .Write = NfcFileObjDescWrite,
   .Pread = NfcFileObjDescPread,
   .Pwrite = NfcFileObjDescPwrite,
   .Sync = NfcFileObjDescSync,
   .Stat = NfcFileObjDescStat,
   .GetProgress = NfcFileObjDescProgress,
   .GetErrorText = NfcFileObjDescErrorText,
   .Delete = NfcFileObjDescDelete,
   .GetFileInfo = NfcFileObjDescGetFileInfo,
   .Clone = NfcFileObjDescClone,
   .GetNativeHandle = NfcFileObjDescGetNativeHandle,
   .ErrorCodeText = NfcFileObjDescCodeText,
   .GetLastNfcError = NfcFileObjDescLastError,
   .FinalizeCopiedChild = NfcFile_Succeed,
   .PrepareForBindingChange = NfcFileObjDescPrepareForBindingChange,
   .Create = NfcFileObjDescCreate,
   .CreateSnapshot = NfcFile_NotSupported,
   .RevertSnapshot = NfcFile_NotSupported,
   .DeleteSnapshot = NfcFile_NotSupported,
   .GetAllocatedSectorChunksInRange = NfcFileObjDescGetAllocatedSectorChunksInRange,
   .DBSet = NfcFile_NotSupported,
   .DBGet = NfcFile_NotSupported,
   .DBEnum = NfcFile_NotSupported,
   .DiffAllocatedChunks = NfcFileObjDescDiffAllocatedChunks,
};
