/*
 * Flat extents: a run of sectors stored contiguously in a plain file or on a host drive,
 * starting at a sector offset inside it.
 */
#include <cctype>
#include <cinttypes>
#include <cstring>
#include <string>
#include <vector>

#include "base/log.h"
#include "base/utilMem.h"
#include "crypto/cryptoKeyedData.h"
#include "file/file.h"
#include "file/fileIO.h"
#include "misc/win32/w32util.h"
#include "objlib/objLib.h"
#include "platform/platformSyscall.h"
#include "ruvedod/interface/doNothing.h"
#include "ruvedod/formats/flat/flatCommon.h"
#include "ruvedod/formats/hostdisk/hostDisk.h"
#include "ruvedod/interface/linkInterface.h"
#include "ruveDod.h"
#include "ruvedod/base/ruveDodCrypto.h"
#include "ruvedod/base/ruveDodObjType.h"
#include "ruvedod/base/ruveDodSize.h"
#include "ruvedod/base/ruveDodState.h"

namespace {

// Serves reads, writes and queries on an extent whose sectors lie in one unbroken run in a file or
// on a drive. FlatExtentOpen parses the extent line, opens the object and settles the length; the
// other calls on an open extent then work from the FlatExtent it filled. Requests are shifted by
// the file offset and handed on asynchronously, through a direct queue when there is no key and
// through the crypto path otherwise. A drive opened without I/O has no handle, which is why later
// calls test for handle 0. The extent reaches the library through the function table at the end.
constexpr int kLogOpen = 1545;
constexpr int kLogClose = 1548;
constexpr int kLogIO = 1549;
constexpr uint32_t kOpenKeepUUIDName = 0x100000;
constexpr uint32_t kObjOpenRead = 1;
constexpr uint32_t kObjOpenWrite = 2;
constexpr uint32_t kObjOpenNoIO = 0x20000;

struct FlatExtent {
   // Must stay the first member: Of and the open cast between Extent and FlatExtent pointers.
   Extent head;
   // 0 while nothing is open, as for a drive opened with RUVEDOD_OPEN_NOIO.
   uint32_t handle;
   /* The handle's queue slot, found at open, so that a plain request skips the lookup of the
    * id; empty when the back-end has none (requests then go by the id and fail there). */
   ObjLibIOTarget target;
   // A counted reference of the extent's own, or null for an extent without encryption.
   CryptoKeyedData *keyedData;
   char *fileName;
   // Kept so that FlatExtentComposeFileName can write the name relative to the descriptor again.
   char *descBasePath;
   // In sectors of 512 bytes, unlike dataBytes below.
   uint64_t fileOffset;
   uint64_t dataBytes;
   // Set for drives only and held until Release, after the device itself has been closed.
   W32UtilDismountHandle *dismountHandle;
   bool drive;
};

FlatExtent *Of(Extent *extent)
{
   return reinterpret_cast<FlatExtent *>(extent);
}

/* The words of a text separated by blanks and tabs, unescaped. */
std::vector<std::string> Words(const char *text, size_t limit)
{
   // Reading stops once the limit is reached, so further text on the line is ignored. Unescaping
   // happens after the split, so an escaped blank stays inside its word.
   std::vector<std::string> words;
   const char *p = text;
   while (*p != '\0' && words.size() < limit) {
      while (*p == ' ' || *p == '\t') p++;
      if (*p == '\0') break;
      const char *start = p;
      while (*p != '\0' && *p != ' ' && *p != '\t') p++;
      words.push_back(FlatUnescapeWord(std::string(start, p)));
   }
   return words;
}

bool ParseOffset(const std::string &word, uint64_t *offset)
{
   // The largest 64-bit number, 18446744073709551615, has 20 digits, so a longer word is refused
   // at once.
   if (word.empty() || word.size() > 20) return false;
   uint64_t value = 0;
   for (char c : word) {
      if (!isdigit(static_cast<unsigned char>(c))) return false;
      uint64_t next = value * 10 + static_cast<uint64_t>(c - '0');
      // Catches overflow: one more than the largest value wraps to 0, and 0 / 10 no longer equals
      // the digits read before.
      if (next / 10 != value) return false;
      value = next;
   }
   *offset = value;
   return true;
}

// Reads either form that FlatLineName writes, followed by the offset and perhaps partitionUUID
// with an identity. The line must begin at the name, since an unquoted line's first word is taken
// as the file. On success the caller owns *fileName; on failure it is null and *message points to
// a fixed text that must not be freed.
RuveDodError FlatExtentParseExtentLine(const char *line, const char *descBasePath,
                                       char **fileName, uint64_t *offset, uint32_t openFlags,
                                       const char **message)
{
   static const char fn[] = "FlatExtentParseExtentLine";
   *fileName = nullptr;
   *message = nullptr;
   std::string name;
   std::vector<std::string> words;
   const char *first = strchr(line, '"');
   if (first != nullptr) {
      // Searching from the end lets a quoted name contain quotes itself. An escaped name has none,
      // because a quote is written as "|22".
      const char *last = strrchr(line, '"');
      if (last == first) {
         *message = "Missing double-quote after file path";
      } else {
         name.assign(first + 1, last);
         words = Words(last + 1, 3);
      }
   } else {
      words = Words(line, 4);
      if (!words.empty()) {
         name = words.front();
         words.erase(words.begin());
      }
   }
   // The answer for every malformed line; only a failed identity lookup replaces it, with the
   // lookup's own error.
   RuveDodError result = RUVEDOD_INVALIDDISK;
   if (*message == nullptr) {
      if (name.empty()) {
         *message = "Missing file path";
      } else if (words.empty()) {
         *message = "Missing offset";
      } else if (!ParseOffset(words[0], offset)) {
         *message = "Invalid offset";
      } else if (words.size() >= 2 && words[1] == "partitionUUID") {
         if (words.size() < 3) {
            *message = "Missing partition UUID";
         } else if ((openFlags & kOpenKeepUUIDName) == 0) {
            // The identity decides which device is meant, so the path found for it replaces the
            // name on the line. With kOpenKeepUUIDName set, the name is used as written.
            char *path = nullptr;
            ObjLibError converted = HostDisk_UniqueIDToDevicePath(words[2].c_str(), &path);
            if (converted != OBJLIB_SUCCESS) {
               Log("RUVEDOD-FLAT  : Failed to convert UUID %s to device path.\n",
                   words[2].c_str());
               *message = "Failed to convert UUID to device path";
               result = RuveDod_MakeErrorFromObjLib(converted);
            } else {
               name = path;
               Mem_Free(path);
            }
         }
      }
   }
   // Only a relative file name is joined to the descriptor's directory: "a.bin" with "/vm" gives
   // "/vm/a.bin". Drive paths, absolute paths and names of other back-ends are left alone.
   if (*message == nullptr && descBasePath != nullptr && descBasePath[0] != '\0' &&
       !HostDisk_IsPhysicalDrivePath(name.c_str()) && ObjLib_IsFileBackend(name.c_str()) &&
       !File_IsAbsolutePath(name.c_str())) {
      name = std::string(descBasePath) + "/" + name;
   }
   if (*message != nullptr) {
      Log("RUVEDOD-FLAT  : %s: %s\n", fn, *message);
      return result;
   }
   *fileName = Mem_StrdupOrPanic(name.c_str());
   return RUVEDOD_SUCCESS;
}

// Frees an extent at whatever stage its open reached, so the open's failure path and
// FlatExtentClose can share it. The object is closed before the dismount handle is given up.
void Release(FlatExtent *flat)
{
   if (flat->handle != 0) {
      ObjLib_Close(&flat->handle);
   }
   if (flat->keyedData != nullptr) {
      CryptoKeyedData_Release(flat->keyedData);
   }
   W32Util_CloseDismountHandle(flat->dismountHandle);
   Mem_Free(flat->fileName);
   Mem_Free(flat->descBasePath);
   Mem_Free(flat);
}

RuveDodError FlatExtentOpen(ExtentOpenParams *params, const char *line, const char *descBasePath,
                            uint32_t extraSize, CryptoKeyedData *keyedData, Extent **out)
{
   static const char fn[] = "FlatExtentOpen";
   *out = nullptr;
   char *fileName = nullptr;
   uint64_t fileOffset = 0;
   const char *message = nullptr;
   RuveDodError result = FlatExtentParseExtentLine(line != nullptr ? line : "", descBasePath,
                                                   &fileName, &fileOffset, params->openFlags,
                                                   &message);
   if (result != RUVEDOD_SUCCESS) {
      Log("RUVEDOD-FLAT  : %s: FlatExtentParseExtentLine failed: extentLine \"%s\", "
          "descBasePath \"%s\": %s.\n",
          fn, line != nullptr ? line : "", descBasePath != nullptr ? descBasePath : "",
          RuveDod_Err2String(result));
      Log("RUVEDOD-FLAT  : \"%s\" : failed to %s (%d): %s.\n", line != nullptr ? line : "",
          "parse", result, message != nullptr ? message : "");
      return result;
   }
   FlatExtent *flat = reinterpret_cast<FlatExtent *>(
      ExtentAllocate(sizeof(FlatExtent), extraSize, &FlatExtentInterface, params));
   // The extent takes over the parsed name. From here on a failure has to go through Release,
   // which frees it.
   flat->fileName = fileName;
   flat->descBasePath = Mem_StrdupOrPanic(descBasePath != nullptr ? descBasePath : "");
   flat->fileOffset = fileOffset;
   flat->drive = HostDisk_IsPhysicalDrivePath(fileName);
   if (keyedData != nullptr) {
      flat->keyedData = CryptoKeyedData_AddRef(keyedData);
   }
   uint64_t sizeBytes = 0;
   bool haveSize = false;
   // Nothing is dismounted, opened or measured here, so the length stays as the caller gave it.
   if (flat->drive && (params->openFlags & RUVEDOD_OPEN_NOIO) != 0) {
      Log_Level(kLogOpen, "RUVEDOD-FLAT  : Open: OPEN_NOIO specified for existing block device. "
                          "Not opening extent.\n");
   } else {
      // Reading is always asked for, and a read-only extent loses the write flag even when the
      // disk is opened for writing. The no-I/O flag is cleared because a plain file is opened and
      // measured in any case.
      uint32_t objFlags = RuveDodOpenFlagsToObjLibFlags(params->openFlags) | kObjOpenRead;
      if (params->access == EXTENT_ACCESS_RDONLY) {
         objFlags &= ~kObjOpenWrite;
      }
      objFlags &= ~kObjOpenNoIO;
      std::string path = fileName;
      if (flat->drive) {
         uint32_t drive = HostDisk_DriveNumber(fileName);
         uint64_t wanted = params->numSectors != 0 ? params->numSectors * 512 : 0;
         // Runs before the device is opened, and on failure the result set below keeps the open
         // from being tried. The range is in bytes, so an extent at sector 2048 starts at 1048576.
         if (!W32Util_DismountVolumes(drive, fileOffset * 512, wanted, &flat->dismountHandle)) {
            Warning("RUVEDOD-FLAT  : Open: Failed to dismount physical drive %u. Perhaps its "
                    "volumes have open files on them?\n",
                    drive);
            flat->dismountHandle = nullptr;
            result = RUVEDOD_RAWDISKINUSE;
            message = "";
         }
         // Only the open uses the device path; flat->fileName keeps the name from the line, for
         // messages and for writing the line again.
         char *device = HostDisk_DeviceFilePath(fileName);
         path = device;
         Mem_Free(device);
         /* A device is guarded by the volume check, not by a lock file beside it. */
         objFlags &= ~static_cast<uint32_t>(FILEIO_OPEN_LOCKED);
      }
      if (result == RUVEDOD_SUCCESS) {
         result = FlatCommonOpenObject(&flat->handle, path.c_str(), objFlags, params->openFlags,
                                       "RUVEDOD-FLAT  :", &message);
      }
      if (result == RUVEDOD_SUCCESS) {
         if (flat->drive) {
            uint32_t logical = 0;
            uint32_t physical = 0;
            if (HostDisk_GetSizeFromHandle(flat->handle, &sizeBytes, &logical, &physical) !=
                OBJLIB_SUCCESS) {
               message = "Couldn't get device facts";
               result = RuveDod_MakeError(RUVEDOD_OBJLIB, 0);
            }
         } else {
            ObjLibError sized = ObjLib_GetSize(flat->handle, &sizeBytes);
            if (sized != OBJLIB_SUCCESS) {
               message = "Failed to get file size";
               result = RuveDod_MakeErrorFromObjLib(sized);
            }
         }
         haveSize = result == RUVEDOD_SUCCESS;
      }
      // An extent at offset 128 with 2048 sectors needs (128 + 2048) * 512 = 1114112 bytes. A
      // tolerant open skips the test, and an object of size 0 passes it:
      // FlatExtentSetPerformanceHint can give an empty file its length later.
      if (haveSize && (params->openFlags & RUVEDOD_OPEN_TOLERANT) == 0 && sizeBytes != 0 &&
          sizeBytes < (fileOffset + params->numSectors) * 512) {
         message = "Size of extent in descriptor file larger than real size";
         result = RUVEDOD_INVALIDDISK;
      }
   }
   if (result != RUVEDOD_SUCCESS) {
      Log("RUVEDOD-FLAT  : \"%s\" : failed to %s (%d): %s.\n", fileName, "open", result,
          message != nullptr ? message : "");
      Release(flat);
      return result;
   }
   /*
    * A line of 0 sectors covers the file from its offset to its end. The extent's data begin at
    * that offset in the file; its start in the link says nothing about the file, and taking it
    * off would hide the tail of any extent that is not the first.
    */
   if (flat->head.params.numSectors == 0 && haveSize && sizeBytes / 512 >= fileOffset) {
      flat->head.params.numSectors = sizeBytes / 512 - fileOffset;
   }
   // Has to follow the step above, or an extent with an open-ended line would report 0 bytes.
   flat->dataBytes = flat->head.params.numSectors * 512;
   if (flat->handle != 0) {
      (void)ObjLib_GetIOTarget(flat->handle, &flat->target);
   }
   *out = &flat->head;
   return RUVEDOD_SUCCESS;
}

RuveDodError FlatExtentClose(Extent *extent)
{
   static const char fn[] = "FlatExtentClose";
   FlatExtent *flat = Of(extent);
   RuveDodError result = RUVEDOD_SUCCESS;
   if (flat->handle != 0) {
      // Kept for the message, because the field is cleared before the result is looked at.
      uint32_t handle = flat->handle;
      ObjLibError closed = ObjLib_Close(&flat->handle);
      // Keeps Release from closing the same handle a second time.
      flat->handle = 0;
      // Only an operating-system error with a detail other than 9 is reported; after any other
      // outcome the close counts as a success. The extent is freed in every case, so the caller
      // must not use it again.
      if (ObjLib_ErrorKind(closed) == OBJLIB_OS && ObjLib_ErrorDetail(closed) != 9) {
         Log("RUVEDOD-FLAT  :%s: Failed to close objhandle %d: %s (%d)\n", fn, handle,
             ObjLib_ErrorMessage(closed), static_cast<int>(closed));
         result = RuveDod_MakeError(RUVEDOD_OBJLIB, closed);
      }
   }
   // Must precede Release, which frees the name.
   Log_Level(kLogClose, "RUVEDOD-FLAT  : \"%s\" : closed.\n", flat->fileName);
   Release(flat);
   return result;
}

// Always answers RUVEDOD_ASYNC; the outcome of the request arrives through the report's callback,
// so the caller must keep the buffers until then.
RuveDodError FlatExtentDoRWv(Extent *extent, DiskChain *, IOVector *iov,
                             RuveDodIOCompletion *completion, uint32_t)
{
   FlatExtent *flat = Of(extent);
   const DiskLinkIOReport report = DiskLinkIOCompletionReportFor(completion, iov->numBytes);
   // The request's start sector counts from the start of the extent. With a file offset of 128,
   // sector 8 lies at (128 + 8) * 512 = 69632.
   const uint64_t byteOffset = (flat->fileOffset + iov->startSector) * 512;
   if (flat->keyedData == nullptr && flat->target.queue != nullptr) {
      RuveDodPlainRWvOn(&flat->target, iov->read != 0, iov->entries, iov->numEntries, byteOffset,
                        iov->numBytes, report.callback, report.clientData);
   } else {
      // Also takes requests without a key when no queue was found. The crypto layer is given two
      // positions: the byte offset in the file, and the sector counted from the extent's start in
      // the link. For an extent starting at 4096, sector 8 is passed as 4104, wherever the file
      // keeps it.
      RuveDodCryptoRWv(flat->keyedData, flat->handle, iov->read != 0, iov->entries,
                       iov->numEntries, byteOffset, iov->numBytes,
                       flat->head.params.startSector + iov->startSector, report.callback,
                       report.clientData);
   }
   /* Once per request: the channel is tested before the call spends anything on arguments. */
   if (Log_IsChannelOn(kLogIO)) {
      Log_Level(kLogIO, "RUVEDOD-FLAT  : DoRWv done.\n");
   }
   return RUVEDOD_ASYNC;
}

RuveDodError FlatExtentCheckCreateParams(ExtentCreateParam *param)
{
   // Allocation kind 5 is accepted only together with creating the file.
   return param->allocate == 5 && !param->create ? RUVEDOD_INVAL : RUVEDOD_SUCCESS;
}

RuveDodError FlatExtentCheckFileSystemLimits(ExtentCreateParam *param, RuveDodFsUsage **fsList,
                                             uint8_t *fits)
{
   const char *path = param->backingFile;
   // A drive holds no file system space to count, and without a path there is nothing to measure,
   // so both are reported as fitting.
   if (path == nullptr || HostDisk_IsPhysicalDrivePath(path)) {
      *fits = 1;
      return RUVEDOD_SUCCESS;
   }
   // In sectors. Kinds other than 5 count a single sector, since the file does not take its full
   // length at once. For kind 5 an existing file needs just its growth: 4096 sectors wanted and 1
   // MiB present leave 4096 - 2048 = 2048, and a file already long enough needs 0. If the file
   // cannot be examined, the full length is counted.
   uint64_t needed = 1;
   if (param->allocate == 5) {
      needed = param->length;
      struct stat st = {};
      if (!param->create && Platform_Stat(path, &st) == 0) {
         uint64_t existing = static_cast<uint64_t>(st.st_size) / 512;
         needed = param->length > existing ? param->length - existing : 0;
      }
   }
   RuveDodAddFileSystemID(fsList, path, needed);
   *fits = RuveDodIsSizeSupported(path, param->length * 512, 1) ? 1 : 0;
   return RUVEDOD_SUCCESS;
}

RuveDodError FlatExtentComposeExtentLine(ExtentCreateParam *param, const char *descriptorDir,
                                         char **line)
{
   // The object name goes first here, with the backing file as the fallback.
   const char *name = param->objectName != nullptr ? param->objectName : param->backingFile;
   if (name == nullptr) {
      *line = nullptr;
      return RUVEDOD_INVAL;
   }
   *line = FlatComposeFilePart(descriptorDir, name, param->backingFileOffset, "FLAT ", "\n");
   return RUVEDOD_SUCCESS;
}

// Gives more than a name: the quoted or escaped file and its offset, as on the extent line but
// without "FLAT " and the line break. The caller frees it.
char *FlatExtentComposeFileName(Extent *extent)
{
   FlatExtent *flat = Of(extent);
   return FlatComposeFilePart(flat->descBasePath, flat->fileName, flat->fileOffset, "", "");
}

// The caller owns the record and releases it with ExtentFreeInfo. That also works on the partly
// filled record below, because it was allocated zeroed.
RuveDodError FlatExtentGetInfo(Extent *extent, ExtentInfo **out)
{
   FlatExtent *flat = Of(extent);
   ExtentInfo *info = static_cast<ExtentInfo *>(Mem_CallocOrPanic(1, sizeof *info));
   info->fileName = Mem_StrdupOrPanic(flat->fileName);
   info->numSectors = flat->head.params.numSectors;
   info->access = flat->head.params.access;
   info->extentType = EXTENT_TYPE_FLAT;
   ObjLibError made = ObjLib_NewExtParams(flat->fileName, nullptr, &info->objParams);
   if (made != OBJLIB_SUCCESS) {
      ExtentFreeInfo(info);
      *out = nullptr;
      return RuveDod_MakeErrorFromObjLib(made);
   }
   *out = info;
   return RUVEDOD_SUCCESS;
}

RuveDodError FlatExtentSetInfo(Extent *extent, const ExtentInfo *info)
{
   FlatExtent *flat = Of(extent);
   // Only the file name is taken over, and the open handle is not touched. The comparison also
   // protects a caller that passes the extent's own name back, which would otherwise be freed
   // before being copied.
   if (info->fileName != nullptr && strcmp(info->fileName, flat->fileName) != 0) {
      Mem_Free(flat->fileName);
      flat->fileName = Mem_StrdupOrPanic(info->fileName);
   }
   return RUVEDOD_SUCCESS;
}

uint8_t FlatExtentWaitForIO(Extent *extent)
{
   FlatExtent *flat = Of(extent);
   return flat->handle != 0 ? ObjLib_Wait(flat->handle, 0, 0) : 0;
}

RuveDodError FlatExtentSetPerformanceHint(Extent *extent, uint32_t hint)
{
   static const char fn[] = "FlatExtentSetPerformanceHint";
   FlatExtent *flat = Of(extent);
   if (flat->handle == 0) {
      return RUVEDOD_SUCCESS;
   }
   // Hint 3 turns forced synchronous mode on and hint 2 turns it off. Hints that are not handled
   // here are accepted without effect.
   if (hint == 2 || hint == 3) {
      ObjLib_ForceSyncMode(flat->handle, hint == 3 ? 1 : 0);
   } else if (hint == 5 && !flat->drive) {
      uint64_t size = 0;
      ObjLibError result = ObjLib_GetSize(flat->handle, &size);
      if (result != OBJLIB_SUCCESS) {
         Log("RUVEDOD-FLAT  : %s: failed to get size: %s (%I64u).\n", fn,
             ObjLib_ErrorMessage(result), result);
         return RuveDod_MakeError(RUVEDOD_OBJLIB, result);
      }
      // Only an empty file is given the length settled at open, so a file that already holds data
      // is never cut or extended.
      if (size == 0 && (result = ObjLib_Truncate(flat->handle, flat->dataBytes, 0)) !=
                          OBJLIB_SUCCESS) {
         Log("RUVEDOD-FLAT  : %s: failed to truncate: %s (%I64u).\n", fn,
             ObjLib_ErrorMessage(result), result);
         return RuveDod_MakeError(RUVEDOD_OBJLIB, result);
      }
   }
   return RUVEDOD_SUCCESS;
}

RuveDodError FlatExtentSync(Extent *extent)
{
   FlatExtent *flat = Of(extent);
   // An extent without a handle has written nothing, so there is nothing to flush.
   return flat->handle != 0 ? RuveDod_MakeErrorFromObjLib(ObjLib_Sync(flat->handle))
                            : RUVEDOD_SUCCESS;
}

RuveDodError FlatExtentGetSizeInfo(Extent *extent, ExtentSizeInfo *sizeInfo)
{
   FlatExtent *flat = Of(extent);
   // All sizes are the same because a flat extent has no tables or unallocated parts of its own.
   sizeInfo->bytes[0] = flat->dataBytes;
   sizeInfo->bytes[1] = flat->dataBytes;
   sizeInfo->bytes[2] = flat->dataBytes;
   return RUVEDOD_SUCCESS;
}

RuveDodError FlatExtentGetSpaceUsed(Extent *extent, ExtentSpaceUsed **out)
{
   FlatExtent *flat = Of(extent);
   ExtentSpaceUsed *used = static_cast<ExtentSpaceUsed *>(Mem_CallocOrPanic(1, sizeof *used));
   used->fileName = Mem_StrdupOrPanic(flat->fileName);
   // The extent's nominal length; the file system is not asked, so a sparse file counts in full.
   used->bytesUsed = flat->dataBytes;
   *out = used;
   return RUVEDOD_SUCCESS;
}

constexpr ExtentInterface Table()
{
   // Slots that are not set below keep the library's defaults.
   ExtentInterface t = ExtentTableWithDefaults("flat");
   t.Open = FlatExtentOpen;
   t.Close = FlatExtentClose;
   t.DoRWv = FlatExtentDoRWv;
   t.CheckCreateParams = FlatExtentCheckCreateParams;
   t.CheckFileSystemLimits = FlatExtentCheckFileSystemLimits;
   // Creation is refused, although the checks and the composing of lines around it work.
   t.Create = FlatCommonExtentCreate;
   t.ComposeExtentLine = FlatExtentComposeExtentLine;
   t.ComposeFileName = FlatExtentComposeFileName;
   t.GetInfo = FlatExtentGetInfo;
   t.SetInfo = FlatExtentSetInfo;
   t.WaitForIO = FlatExtentWaitForIO;
   t.SetPerformanceHint = FlatExtentSetPerformanceHint;
   t.Sync = FlatExtentSync;
   t.GetSizeInfo = FlatExtentGetSizeInfo;
   t.GetSpaceUsed = FlatExtentGetSpaceUsed;
   return t;
}

} // namespace

const ExtentInterface FlatExtentInterface = Table();
