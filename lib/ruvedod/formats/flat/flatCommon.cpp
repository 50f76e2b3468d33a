/*
 * The parts of extent lines that flat extents and the kravo family share, and the create path
 * of flat files with its zero writer.
 */
#include "ruvedod/formats/flat/flatCommon.h"

#include <algorithm>
#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "base/log.h"
#include "base/utilMem.h"
#include "file/fileIO.h"
#include "objlib/objLib.h"
#include "platform/platformDeviceControl.h"
#include "ruvedod/formats/hostdisk/hostDisk.h"
#include "ruveDod.h"
#include "ruvedod/base/ruveDodCreate.h"
#include "ruvedod/base/ruveDodCrypto.h"
#include "ruvedod/base/ruveDodProgress.h"
#include "ruvedod/base/ruveDodObjType.h"
#include "ruvedod/base/ruveDodState.h"

namespace {

// '|' is on the list because it introduces an escape: left bare, a name holding "|20" would come
// back from FlatUnescapeWord as a blank.
bool NeedsEscape(char c)
{
   return c == '|' || c == '\n' || c == '"' || c == ' ' || c == '\t';
}

// Gives 0 to 15, or -1 for a character that is no hex digit. Both cases are accepted, although
// FlatEscapeWord writes upper case only.
int HexValue(char c)
{
   if (c >= '0' && c <= '9') return c - '0';
   if (c >= 'A' && c <= 'F') return c - 'A' + 10;
   if (c >= 'a' && c <= 'f') return c - 'a' + 10;
   return -1;
}

} // namespace

/* The name without its directory when that directory is descriptorDir. */
std::string RelativeToDescriptor(const char *descriptorDir, const char *fileName)
{
   std::string name = fileName;
   size_t slash = name.rfind('/');
   // The cut is at the last slash, so only a file directly in the directory matches: with "/vm/a",
   // "/vm/a/d.flat" becomes "d.flat" while "/vm/a/sub/d.flat" stays whole. descriptorDir must come
   // without a trailing slash, because the part compared has none.
   if (descriptorDir != nullptr && slash != std::string::npos &&
       name.compare(0, slash, descriptorDir) == 0 && strlen(descriptorDir) == slash) {
      return name.substr(slash + 1);
   }
   return name;
}

std::string FlatEscapeWord(const std::string &word)
{
   std::string out;
   for (char c : word) {
      if (NeedsEscape(c)) {
         // Room for '|', two digits and the terminating NUL. "a b" becomes "a|20b".
         char hex[4];
         snprintf(hex, sizeof hex, "|%02X", static_cast<unsigned char>(c));
         out += hex;
      } else {
         out += c;
      }
   }
   return out;
}

std::string FlatUnescapeWord(const std::string &word)
{
   std::string out;
   for (size_t i = 0; i < word.size(); i++) {
      int high = 0;
      int low = 0;
      // The size test comes first so that neither digit is read past the end; a cut-off "a|2" is
      // copied as it stands. The digits are looked up only after a '|', and one bad digit leaves
      // the '|' as plain text.
      if (word[i] == '|' && i + 2 < word.size() && (high = HexValue(word[i + 1])) >= 0 &&
          (low = HexValue(word[i + 2])) >= 0) {
         out += static_cast<char>(high * 16 + low);
         // Together with the loop's own step this passes the whole escape, so a decoded byte is
         // not examined again: "|7C20" gives "|20", not a blank.
         i += 2;
      } else {
         out += word[i];
      }
   }
   return out;
}

std::string FlatLineName(const char *descriptorDir, const char *fileName)
{
   std::string name = RelativeToDescriptor(descriptorDir, fileName);
   // A newline would end the extent line even inside quotes. Escaping replaces the name's blanks
   // too, so the result remains a single word without quotes.
   if (name.find('\n') != std::string::npos) {
      return FlatEscapeWord(name);
   }
   std::string quoted;
   quoted.reserve(name.size() + 2);
   quoted.push_back('"');
   quoted.append(name);
   quoted.push_back('"');
   return quoted;
}

// No blank is put after prefix or before suffix, so both must bring their own separators. The
// returned string is allocated here and belongs to the caller.
char *FlatComposeFilePart(const char *descriptorDir, const char *fileName, uint64_t offset,
                          const char *prefix, const char *suffix)
{
   std::string line = prefix;
   line += FlatLineName(descriptorDir, fileName);
   line.push_back(' ');
   line.append(std::to_string(offset));
   /* Only a drive can have an identity; asking for a file's would only log that it has none. */
   char *id = HostDisk_IsPhysicalDrivePath(fileName) ? HostDisk_DevicePathToUniqueID(fileName)
                                                     : nullptr;
   // The identity is NULL for plain files and for drives without one, and the line then goes
   // straight from the offset to the suffix.
   if (id != nullptr) {
      line.append(" partitionUUID ");
      line.append(FlatEscapeWord(id));
      Mem_Free(id);
   }
   line += suffix;
   return Mem_StrdupOrPanic(line.c_str());
}

namespace {

constexpr int kLogCreate = 1545;

// Carries the outcome of one asynchronous write back to the loop that waits for it. It lives on
// that loop's stack, so the loop may not move on before done is set.
struct SyncWrite {
   std::atomic<bool> done{false};
   ObjLibError result = OBJLIB_SUCCESS;
};

void SyncWriteDone(void *clientData, uint32_t, uint64_t, ObjLibError result)
{
   SyncWrite *write = static_cast<SyncWrite *>(clientData);
   // The result has to be stored before done: the release store pairs with the acquire load in
   // FlatCommonZeroWrite, which reads result as soon as it sees done.
   write->result = result;
   write->done.store(true, std::memory_order_release);
}

// Without a progress record there is nobody to cancel, so the answer is false.
bool Cancelled(const RuveDodProgressRecord *progress)
{
   return progress != nullptr && progress->cancel;
}

} // namespace

// Writes one piece at a time and waits for it before starting the next. An empty range, with start
// at or above end, writes nothing and succeeds. start should be a multiple of 512, since the
// cipher's sector number comes from an integer division of the offset.
RuveDodError FlatCommonZeroWrite(uint32_t handleId, CryptoKeyedData *keyedData,
                                 uint64_t sectorBase, uint64_t start, uint64_t end,
                                 uint64_t chunk, uint32_t weight,
                                 RuveDodProgressRecord *progress)
{
   // Zero selects the size of the shared buffer; a zeroChunkSectors setting of 0 arrives here that
   // way.
   if (chunk == 0) {
      chunk = RUVEDOD_ZERO_BUFFER_SIZE;
   }
   uint8_t *own = nullptr;
   const uint8_t *zeros = RuveDodZeroBuffer;
   // The shared buffer cannot serve a piece longer than itself, nor when its pointer is NULL. own
   // stays NULL when the shared buffer is used, so the free at the end does not touch shared
   // memory.
   if (chunk > RUVEDOD_ZERO_BUFFER_SIZE || zeros == nullptr) {
      own = static_cast<uint8_t *>(Mem_CallocOrPanic(1, chunk));
      zeros = own;
   }
   RuveDodError result = RUVEDOD_SUCCESS;
   for (uint64_t offset = start; offset < end;) {
      // The last piece shrinks to what remains: 1280000 bytes in chunks of 524288 go out as
      // 524288, 524288 and 231424.
      uint64_t bytes = std::min(chunk, end - offset);
      struct iovec entry = {const_cast<uint8_t *>(zeros), bytes};
      SyncWrite write;
      // The sector number is counted from sectorBase: byte offset 1048576 with a base of 2048
      // gives 2048 + 2048 = 4096. entry and write are locals that the request points to, so they
      // must stay alive until the callback has run.
      RuveDodCryptoRWv(keyedData, handleId, false, &entry, 1, offset, bytes,
                       offset / 512 + sectorBase, SyncWriteDone, &write);
      // The flag is tested before waiting, so a write that finished inside the call above costs no
      // wait. The loop has no way out but completion, because an early exit would leave the
      // callback writing into a dead stack frame.
      while (!write.done.load(std::memory_order_acquire)) {
         ObjLib_Wait(handleId, 0, 0);
      }
      if (write.result != OBJLIB_SUCCESS) {
         result = RuveDod_MakeErrorFromObjLib(write.result);
         break;
      }
      offset += bytes;
      // The credit is rounded up to whole sectors: 1536 bytes at weight 50 make 768, which counts
      // as 1024. Weight 0 gives no credit at all.
      uint64_t credit = (uint64_t{weight} * bytes / 100 + 511) / 512 * 512;
      RuveDodProgressRecordUpdate(progress, credit);
      // Cancelling takes effect between pieces, after the finished piece has been credited. A
      // cancel seen after the last piece still returns RUVEDOD_CANCELLED although all zeros are
      // written.
      if (Cancelled(progress)) {
         result = RUVEDOD_CANCELLED;
         break;
      }
   }
   // Errors and cancelling leave the loop by break instead of returning, so that a private buffer
   // is released here in each case.
   Mem_Free(own);
   return result;
}

namespace {

constexpr uint32_t kDiskObjectClass = 1;
constexpr uint32_t kDigestObjectClass = 7;
constexpr uint64_t kDigestSizeUnit = 1 << 20;

/* Object kinds whose back-end reserves the space itself: the create request carries the size,
 * and the create alone makes the extent whole. */
bool ReservesOnCreate(int32_t kind)
{
   return kind == OBJLIB_TYPE_DREEN || kind == OBJLIB_TYPE_NEBB || kind == OBJLIB_TYPE_VESK ||
          kind == OBJLIB_TYPE_PMEM;
}

// Explicit object parameters decide before the path is looked at. Without either, the kind is a
// plain file.
int32_t ObjectKind(const ExtentCreateParam *param)
{
   if (param->objExtParams != nullptr) {
      return static_cast<int32_t>(param->objExtParams->type);
   }
   uint32_t type = OBJLIB_TYPE_FILE;
   if (param->backingFile != nullptr &&
       ObjLib_GetObjTypeByPath(param->backingFile, &type) != OBJLIB_SUCCESS) {
      // The failed lookup may have changed type, so the default is set again.
      type = OBJLIB_TYPE_FILE;
   }
   return static_cast<int32_t>(type);
}

/* The object library's byte counts, reported to a progress record as sectors. */
struct BytesProgress {
   ObjLibProgressHook hook;
   RuveDodProgressBytes bytes;
};

bool BytesProgressCB(void *clientData, uint64_t done, uint64_t total)
{
   RuveDodProgressBytes *bytes = static_cast<RuveDodProgressBytes *>(clientData);
   bytes->bytesDone = done;
   bytes->bytesTotal = total;
   // A false answer asks the object library to stop. It is also noted in the record, because
   // FlatCommonExtentCreate looks at the record at its end and turns the outcome into
   // RUVEDOD_CANCELLED.
   bool go = RuveDodProgressBytesCB(bytes);
   if (!go) {
      bytes->record->cancel = 1;
   }
   return go;
}

/* The hook of a progress record; NULL without one. */
const ObjLibProgressHook *HookOf(BytesProgress *adapter, RuveDodProgressRecord *progress)
{
   if (progress == nullptr) {
      return nullptr;
   }
   adapter->bytes = {progress, nullptr, 0, 0};
   // The hook points into the adapter itself, so the adapter must neither be copied nor go out of
   // scope while an object library call can still use the hook.
   adapter->hook = {BytesProgressCB, &adapter->bytes};
   return &adapter->hook;
}

// The size-changing calls take the hook as a 64-bit number; without a progress record this passes
// 0.
uint64_t HookArg(const ObjLibProgressHook *hook)
{
   return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(hook));
}

/* Creates the object of the parameter; a name the object library chose becomes its objectName. */
RuveDodError CreateObject(ExtentCreateParam *param, int32_t kind,
                          const ObjLibProgressHook *hook)
{
   const char *path = param->backingFile;
   ObjLibCreateParams request = {};
   ObjLibError made = OBJLIB_SUCCESS;
   if (param->objExtParams != nullptr) {
      // The request works on its own copy of the parameters, which is freed at the end; the caller
      // keeps its objExtParams.
      made = ObjLib_CopyExtParams(param->objExtParams, &request.extParams);
   } else if (path != nullptr) {
      /* Without object parameters the path's own kind makes a disk object. */
      made = ObjLib_CreateExtParams(path, kind, kDiskObjectClass, 0, nullptr, nullptr,
                                    &request.extParams);
   } else {
      return RUVEDOD_NOTSUPPORTED; /* nothing names the object or its kind */
   }
   if (made != OBJLIB_SUCCESS) {
      Log("RUVEDOD-LIB_CREATE   : Cannot create the requested object : %s (%I64u)\n",
          ObjLib_ErrorMessage(made), made);
      return RuveDod_MakeErrorFromObjLib(made);
   }
   RuveDodError result = RUVEDOD_SUCCESS;
   // For other kinds the size in the request stays 0, and FlatCommonExtentCreate opens the new
   // object afterwards to give it its length.
   if (ReservesOnCreate(kind)) {
      request.size = param->length * 512;
      result = RuveDodAllocTypeToObjLib(static_cast<int32_t>(param->allocate), &request.allocMode);
      request.progress = hook;
   }
   // An allocation type that cannot be translated skips the create, but still passes through the
   // cleanup below.
   if (result == RUVEDOD_SUCCESS) {
      // The request gets a copy of the path because objID may be replaced by the create and is
      // either freed or handed over afterwards.
      request.objID = path != nullptr ? Mem_StrdupOrPanic(path) : nullptr;
      request.access = FILEIO_OPEN_ACCESS_READ | FILEIO_OPEN_ACCESS_WRITE;
      result = RuveDodGetCreatePermissions(&request, param->hintFile, 1);
   }
   if (result == RUVEDOD_SUCCESS) {
      // The size is read back from the request, so the extent's length follows what this kind was
      // really given; 0 leaves the length alone.
      if (kind == OBJLIB_TYPE_DREEN && request.size != 0) {
         param->length = request.size / 512;
      }
      // Only a name that differs from the path is kept. Ownership moves to param, and clearing
      // objID stops the free below from releasing the same string.
      if (request.objID != nullptr && (path == nullptr || strcmp(request.objID, path) != 0)) {
         Mem_Free(param->objectName);
         param->objectName = request.objID;
         request.objID = nullptr;
      }
   }
   Mem_Free(request.objID);
   ObjLib_FreeExtParams(&request.extParams);
   return result;
}

/* Sets the size of an existing object that is no plain file: kinds 2 and 6 only. */
RuveDodError SizeObject(ExtentCreateParam *param, int32_t kind, const char *name,
                        uint32_t callerHandle, const ObjLibProgressHook *hook)
{
   static const char fn[] = "FlatCommonExtentCreate";
   if (kind != OBJLIB_TYPE_DREEN && kind != OBJLIB_TYPE_PMEM) {
      return RUVEDOD_SUCCESS;
   }
   uint64_t bytes = param->length * 512;
   uint32_t objClass = param->objExtParams != nullptr ? param->objExtParams->objClass : 0;
   // A digest object must be a whole number of units of 1 MiB. 3000 sectors are 1536000 bytes,
   // 487424 above one unit, so 561152 bytes are added and the length becomes 4096 sectors.
   if (objClass == kDigestObjectClass && bytes % kDigestSizeUnit != 0) {
      uint64_t padding = kDigestSizeUnit - bytes % kDigestSizeUnit;
      Log("RUVEDOD-FLAT  : %s: Adding %I64u bytes of padding to resize of digest Dreen\n", fn,
          padding);
      bytes += padding;
      // The padded length is written back so that the caller describes the object with its real
      // size.
      param->length = bytes / 512;
   }
   // Kind PMEM is resized by name, the other through the handle the caller passed in, not the one
   // FlatCommonExtentCreate has just opened. A caller that resizes a DREEN object therefore has to
   // hold it open.
   ObjLibError sized = kind == OBJLIB_TYPE_PMEM
                          ? ObjLib_TruncateByObjID(name, bytes, objClass, HookArg(hook))
                          : ObjLib_Truncate(callerHandle, bytes, HookArg(hook));
   if (sized != OBJLIB_SUCCESS) {
      Log("RUVEDOD-FLAT  : ObjLib_TruncateByObjID failed: %s (%I64u)\n",
          ObjLib_ErrorMessage(sized), sized);
      return RuveDod_MakeError(RUVEDOD_OBJLIB, sized);
   }
   return RUVEDOD_SUCCESS;
}

/* Gives a plain file its allocation: a sparse file of full length, or zeros written over the
 * extent's area; a failed zero-write cuts the file back to formerSize. */
RuveDodError AllocateFile(ExtentCreateParam *param, uint32_t handle, CryptoKeyedData *keyedData,
                          uint64_t sectorBase, RuveDodProgressRecord *progress,
                          uint64_t formerSize, uint64_t done)
{
   RuveDodError result = RUVEDOD_SUCCESS;
   uint64_t from = param->backingFileOffset;
   switch (param->allocate) {
   case 1: {
      if (!param->suppressSparse) {
         ObjLibIoctlRequest sparse = {};
         uint32_t returned = 0;
         sparse.code = PLATFORM_FSCTL_SET_SPARSE;
         sparse.bytesReturned = &returned;
         // Failing to mark the file sparse is only logged: the write below still gives it its
         // length.
         ObjLibError marked = ObjLib_Ioctl(handle, &sparse);
         if (marked != OBJLIB_SUCCESS) {
            Log("RUVEDOD-FLAT  : Unable to set file to sparse: %s.\n",
                ObjLib_ErrorMessage(marked));
         }
      }
      /* The last sector of the extent's own area gives the file its length; a file that
       * already reaches that far keeps its bytes (a table copy, another extent's data). */
      const uint64_t end = (from + param->length) * 512;
      // Writing just the final sector extends the file. From sector 128 with length 2048, end is
      // 2176 * 512 = 1114112 and bytes 1113600 up to there are written. A length of 0 is excluded
      // because end - 512 would then lie before the extent's own area. Weight 0 leaves the
      // progress to the single update below.
      if (param->length > 0 && formerSize < end) {
         result = FlatCommonZeroWrite(handle, keyedData, sectorBase, end - 512, end, 512, 0,
                                      nullptr);
      }
      if (result == RUVEDOD_SUCCESS) {
         RuveDodProgressRecordUpdate(progress, done);
      }
      break;
   }
   case 3:
   case 4:
   case 5:
      result = FlatCommonZeroWrite(handle, keyedData, sectorBase, from * 512, param->length * 512,
                                   RuveDodLibSettings.zeroChunkSectors * 512, 100, progress);
      // This covers cancelling as well as write errors. A failed truncate is only logged, so the
      // caller still receives the error that came first.
      if (result != RUVEDOD_SUCCESS) {
         ObjLibError cut = ObjLib_Truncate(handle, formerSize, 0);
         if (cut != OBJLIB_SUCCESS) {
            Log("RUVEDOD-FLAT  : Unable to truncate extent: %s (%I64u)\n",
                ObjLib_ErrorMessage(cut), cut);
         }
      }
      break;
   // Other allocation types leave the file as it was created and report no progress.
   default:
      break;
   }
   return result;
}

} // namespace

// Creates the object if param->create is set, then gives it its space: by the create itself, by
// AllocateFile for plain files or by SizeObject for other objects. Without create it works on an
// object that already exists. It may change length and objectName in param, so an extent line
// should be composed after this call.
RuveDodError FlatCommonExtentCreate(ExtentCreateParam *param, CryptoKeyedData *keyedData,
                                    uint64_t sectorBase, RuveDodProgressRecord *progress,
                                    uint32_t handleId)
{
   static const char fn[] = "FlatCommonExtentCreate";
   // A physical drive is used as it is: nothing is created, written or credited.
   if (param->backingFile != nullptr && HostDisk_IsPhysicalDrivePath(param->backingFile)) {
      return RUVEDOD_SUCCESS;
   }
   const int32_t kind = ObjectKind(param);
   BytesProgress adapter;
   const ObjLibProgressHook *hook = HookOf(&adapter, progress);
   if (param->create) {
      RuveDodError created = CreateObject(param, kind, hook);
      // Returning here bypasses the unlink at the end, so a create that failed, for instance
      // because the name is taken, does not delete what is already there.
      if (created != RUVEDOD_SUCCESS) {
         return created;
      }
   }
   // This has to follow CreateObject, which may have stored a new name in objectName; that name
   // then wins over the requested path.
   const char *path = param->objectName != nullptr ? param->objectName : param->backingFile;
   uint64_t from = param->backingFileOffset;
   uint64_t done = param->length > from ? (param->length - from) * 512 : 0;
   RuveDodError result = RUVEDOD_SUCCESS;
   if (param->create && ReservesOnCreate(kind)) {
      /* The back-end sized the object; kind 2 reported its progress through the hook. */
      if (kind != OBJLIB_TYPE_DREEN) {
         RuveDodProgressRecordUpdate(progress, done);
      }
   } else if (path == nullptr) {
      result = RUVEDOD_NOTSUPPORTED; /* an object without a name cannot be opened */
   } else {
      ObjLibOpenParams open = {};
      open.path = path;
      open.flags = FILEIO_OPEN_ACCESS_READ | FILEIO_OPEN_ACCESS_WRITE;
      open.action = FILEIO_ACTION_OPEN;
      open.lockRetries = static_cast<int32_t>(RuveDodLibSettings.lockRetryCount);
      open.ioMgrName = RuveDodLibSettings.defaultAioMgrName;
      uint32_t handle = 0;
      uint64_t formerSize = 0;
      ObjLibError objResult = ObjLib_Open(&open, &handle);
      if (objResult != OBJLIB_SUCCESS) {
         Log("RUVEDOD-FLAT  : Failed to open '%s'\n", path);
         result = RuveDod_MakeError(RUVEDOD_OBJLIB, objResult);
      } else if ((objResult = ObjLib_GetSize(handle, &formerSize)) != OBJLIB_SUCCESS) {
         Log("RUVEDOD-FLAT  : Unable to get extent size: %s (%I64u)\n",
             ObjLib_ErrorMessage(objResult), objResult);
         result = RuveDod_MakeError(RUVEDOD_OBJLIB, objResult);
      } else if (ObjLib_IsFileBackend(path)) {
         result = AllocateFile(param, handle, keyedData, sectorBase, progress, formerSize, done);
         if (result == RUVEDOD_SUCCESS) {
            Log_Level(kLogCreate, "RUVEDOD-FLAT  : \"%s\": creation successful.\n", path);
         }
      } else {
         result = SizeObject(param, kind, path, handleId, hook);
         if (result == RUVEDOD_SUCCESS) {
            RuveDodProgressRecordUpdate(progress, done);
         }
      }
      // handle is still 0 when the open gave none. Otherwise it is closed on success and failure
      // alike, and before the unlink below.
      if (handle != 0) {
         // ObjLib_Close receives the address of handle, so the number for the log line is saved
         // beforehand.
         uint32_t shown = handle;
         ObjLibError closed = ObjLib_Close(&handle);
         if (closed != OBJLIB_SUCCESS) {
            Log("RUVEDOD-FLAT  :%s: Failed to close objhandle %d: %s (%d)\n", fn, shown,
                ObjLib_ErrorMessage(closed), static_cast<int>(closed));
            // A failed close counts as the result only if nothing failed earlier; the first error
            // is the more useful one.
            if (result == RUVEDOD_SUCCESS) {
               result = RuveDod_MakeError(RUVEDOD_OBJLIB, closed);
            }
         }
      }
   }
   // Cancelling overrides success and other errors alike. It must be settled before the next test,
   // so that a cancelled create also removes its object.
   if (Cancelled(progress)) {
      result = RUVEDOD_CANCELLED;
   }
   // Only an object made by this call is removed. When an existing one was being filled or
   // resized, it stays in place after a failure.
   if (param->create && result != RUVEDOD_SUCCESS && path != nullptr) {
      ObjLib_Unlink(path, 0, nullptr);
   }
   return result;
}

namespace {

constexpr ObjLibError kAioMgrNotRegistered = 0x50001;

// The unbuffered manager is chosen only for direct opens and only if one is configured; a NULL or
// empty name falls back to the default.
const char *IOManager(uint32_t openFlags)
{
   const char *unbuffered = RuveDodLibSettings.unbufferedAioMgrName;
   if ((openFlags & RUVEDOD_OPEN_DIRECT) != 0 && unbuffered != nullptr && unbuffered[0] != '\0') {
      return unbuffered;
   }
   return RuveDodLibSettings.defaultAioMgrName;
}

} // namespace

RuveDodError FlatCommonOpenObject(uint32_t *handle, const char *path, uint32_t objFlags,
                                  uint32_t openFlags, const char *logPrefix,
                                  const char **message)
{
   const char *manager = IOManager(openFlags);
   const char *defaultManager = RuveDodLibSettings.defaultAioMgrName;
   // Runs at most twice: the second pass uses the default manager, and a failure with that one
   // returns.
   for (;;) {
      ObjLibOpenParams params = {};
      params.path = path;
      params.flags = objFlags;
      params.action = FILEIO_ACTION_OPEN;
      params.lockRetries = (openFlags & RUVEDOD_OPEN_NO_LOCK_RETRIES) != 0
                              ? 0
                              : static_cast<int32_t>(RuveDodLibSettings.lockRetryCount);
      params.ioMgrName = manager;
      ObjLibError result = ObjLib_Open(&params, handle);
      if (result == OBJLIB_SUCCESS) {
         return RUVEDOD_SUCCESS;
      }
      *handle = 0;
      // An unregistered manager is reported at once, without trying the default. The message is a
      // string literal that the caller must not free.
      if (result == kAioMgrNotRegistered) {
         Log("%s aiomgr '%s' not registered\n", logPrefix, manager);
         *message = "aiomgr not registered";
         return RuveDod_MakeError(RUVEDOD_OBJLIB, result);
      }
      bool noPermission = ObjLib_ErrorKind(result) == OBJLIB_FILEIO &&
                          ObjLib_ErrorDetail(result) == 7;
      // Comparing the pointers first also covers the case that both are NULL, which strcmp could
      // not take. The strcmp catches an unbuffered manager configured under the same name, where a
      // retry would repeat the same open.
      if (noPermission || manager == defaultManager ||
          strcmp(manager, defaultManager) == 0) {
         *message = "ObjLib_Open failed";
         return RuveDod_MakeErrorFromObjLib(result);
      }
      Log("%s Opening unbuffered failed; trying Simple\n", logPrefix);
      manager = defaultManager;
   }
}

RuveDodError FlatCommonComposeKravoExtentLine(ExtentCreateParam *param, const char *descriptorDir,
                                              char **line)
{
   // The order is the reverse of FlatCommonExtentCreate: the line shows the requested path if
   // there is one, and the object's own name only without it.
   const char *source = param->backingFile != nullptr ? param->backingFile : param->objectName;
   if (source == nullptr) {
      *line = nullptr;
      return RUVEDOD_INVAL;
   }
   // An objectName is written whole: passing NULL as the directory turns the shortening off.
   std::string name = RelativeToDescriptor(param->backingFile != nullptr ? descriptorDir : nullptr,
                                           source);
   std::string text = param->type == EXTENT_TYPE_KRAVO ? "KRAVO \"" : "FLAT \"";
   text.append(name);
   text.push_back('"');
   // Only the FLAT form carries an offset: FLAT "d.flat" 0 against KRAVO "d.kravo". Both end in a
   // newline, and the caller owns the string.
   if (param->type != EXTENT_TYPE_KRAVO) {
      text.push_back(' ');
      text.append(std::to_string(param->backingFileOffset));
   }
   text.push_back('\n');
   *line = Mem_StrdupOrPanic(text.c_str());
   return RUVEDOD_SUCCESS;
}
