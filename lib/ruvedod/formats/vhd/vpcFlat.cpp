/*
 * VHD fixed extents: the virtual disk's bytes from offset 0 of the file, a 512-byte footer
 * behind them. Also the helpers that the VHD and VHDX extents share.
 */
#include "ruvedod/formats/vhd/vpcFlat.h"

#include <algorithm>
#include <cinttypes>
#include <cstring>
#include <string>

#include "base/log.h"
#include "base/utilMem.h"
#include "file/file.h"
#include "objlib/objLib.h"
#include "ruvedod/interface/doNothing.h"
#include "ruvedod/formats/flat/flatCommon.h"
#include "ruvedod/base/legacyDiskInfo.h"
#include "ruvedod/interface/linkInterface.h"
#include "ruveDod.h"
#include "ruvedod/base/ruveDodCrypto.h"
#include "ruvedod/base/ruveDodObjType.h"
#include "ruvedod/formats/vhd/vpcSparse.h"

// VHD integers are big-endian on disk. A swap is its own inverse, so the same helpers convert in
// both directions.
extern "C" uint32_t VpcSwap32(uint32_t value)
{
   return __builtin_bswap32(value);
}

extern "C" uint64_t VpcSwap64(uint64_t value)
{
   return __builtin_bswap64(value);
}

// Converts in place, so it must run exactly once per direction; a second call restores the disk
// order. Fields not listed here keep the bytes they have on disk.
extern "C" void VpcSwapFooter(VhdFooter *footer)
{
   footer->features = VpcSwap32(footer->features);
   footer->fileFormatVersion = VpcSwap32(footer->fileFormatVersion);
   footer->dataOffset = VpcSwap64(footer->dataOffset);
   footer->timeStamp = VpcSwap32(footer->timeStamp);
   footer->creatorVersion = VpcSwap32(footer->creatorVersion);
   footer->creatorHostOS = VpcSwap32(footer->creatorHostOS);
   footer->originalSize = VpcSwap64(footer->originalSize);
   footer->currentSize = VpcSwap64(footer->currentSize);
   footer->diskGeometry = VpcSwap32(footer->diskGeometry);
   footer->diskType = VpcSwap32(footer->diskType);
}

// Same in-place rule as VpcSwapFooter, applied to the dynamic header and its parent locators.
extern "C" void VpcSwapDynamicHeader(VhdDynamicHeader *header)
{
   header->dataOffset = VpcSwap64(header->dataOffset);
   header->tableOffset = VpcSwap64(header->tableOffset);
   header->headerVersion = VpcSwap32(header->headerVersion);
   header->maxTableEntries = VpcSwap32(header->maxTableEntries);
   header->blockSize = VpcSwap32(header->blockSize);
   for (VhdParentLocator &locator : header->locators) {
      locator.platformCode = VpcSwap32(locator.platformCode);
      locator.platformDataSpace = VpcSwap32(locator.platformDataSpace);
      locator.platformDataLength = VpcSwap32(locator.platformDataLength);
      locator.platformDataOffset = VpcSwap64(locator.platformDataOffset);
   }
}

// Compares exactly eight bytes, because a cookie on disk has no terminating zero. Both arguments
// must therefore have eight readable bytes, which "conectix" just fills.
extern "C" bool VpcCookieIs(const char *cookie, const char *expected)
{
   uint64_t have = 0;
   uint64_t want = 0;
   memcpy(&have, cookie, 8);
   memcpy(&want, expected, 8);
   return have == want;
}

// Blocking read that wraps an object-library failure into a RuveDodError. The unnamed argument is
// ignored.
extern "C" RuveDodError VpcSyncRead(uint32_t handle, uint64_t bytes, uint32_t, void *buffer,
                                    uint64_t offset)
{
   ObjLibError result = ObjLib_Read(handle, buffer, bytes, offset);
   return result == OBJLIB_SUCCESS ? RUVEDOD_SUCCESS : RuveDod_MakeError(RUVEDOD_OBJLIB, result);
}

// Finds the footer from the file's length alone and returns it in host byte order. It checks
// neither cookie nor disk type; that is left to callers such as VpcFlatReadFooter.
extern "C" RuveDodError VpcReadTrailingFooter(uint32_t handle, VhdFooter *footer,
                                              uint64_t *footerOffset)
{
   uint64_t size = 0;
   ObjLibError sized = ObjLib_GetSize(handle, &size);
   if (sized != OBJLIB_SUCCESS) {
      return RuveDod_MakeError(RUVEDOD_OBJLIB, sized);
   }
   // Guards the subtractions below, which would wrap for a shorter file.
   if (size < 512) {
      return RUVEDOD_INVAL;
   }
   /* Some writers leave the footer one byte short of a whole sector: its last reserved byte. */
   uint64_t offset = size % 512 != 0 ? size - 511 : size - 512;
   // Clearing first makes the missing byte of a short footer read as zero. A file of 1049088 bytes
   // gives offset 1048576 and a 512-byte read; one of 1049087 bytes gives the same offset and 511
   // bytes.
   memset(footer, 0, sizeof *footer);
   RuveDodError result = VpcSyncRead(handle, std::min<uint64_t>(512, size - offset), 0, footer,
                                     offset);
   // The offset is reported even when the read failed, so callers must look at the result first.
   if (footerOffset != nullptr) {
      *footerOffset = offset;
   }
   if (result == RUVEDOD_SUCCESS) {
      VpcSwapFooter(footer);
   }
   return result;
}

// Separates two outcomes: the result tells whether a footer could be read, *found whether it
// describes a fixed disk. A readable file of another kind yields success with *found false.
extern "C" RuveDodError VpcFlatReadFooter(uint32_t handle, VhdFooter *footer, bool *found,
                                          uint64_t *footerOffset)
{
   *found = false;
   RuveDodError result = VpcReadTrailingFooter(handle, footer, footerOffset);
   if (result == RUVEDOD_SUCCESS) {
      *found = footer->diskType == VHD_DISK_FIXED && VpcCookieIs(footer->cookie, "conectix");
   }
   return result;
}

// A probe: an unreadable or too short file counts as "not this format" and raises no error.
extern "C" bool VpcFlatExtentIsVpcFlat(uint32_t handle)
{
   VhdFooter footer;
   bool found = false;
   return VpcFlatReadFooter(handle, &footer, &found, nullptr) == RUVEDOD_SUCCESS && found;
}

// Derives a geometry by trying 17, 31 and then 63 sectors per track until the cylinder count fits.
// For 2097152 sectors, 17 would need 121 heads and 31 leaves too many cylinders, so the result is
// 2080/16/63. Divisions round down, so the geometry can cover slightly less than the capacity.
extern "C" void VpcCHS(uint64_t capacity, uint32_t *cylinders, uint32_t *heads,
                       uint32_t *sectorsPerTrack)
{
   // The cap holds the cylinder count to 65535, the most that 16 heads and 255 sectors can be
   // paired with here.
   const uint64_t total = std::min<uint64_t>(capacity, 65535ull * 16 * 255);
   uint64_t perTrack = 0;
   uint64_t headCount = 0;
   uint64_t cylinderTimesHeads = 0;
   // Past this size 63 sectors per track would need 65535 cylinders or more, so 255 is used
   // directly.
   if (total >= 65535ull * 16 * 63) {
      perTrack = 255;
      headCount = 16;
      cylinderTimesHeads = total / perTrack;
   } else {
      perTrack = 17;
      cylinderTimesHeads = total / perTrack;
      // Rounds up to enough heads for about 1024 cylinders, with at least 4: 40960 sectors give
      // 2409 tracks, 4 heads and 602 cylinders. The minimum also keeps the final division from
      // dividing by zero when the capacity is 0.
      headCount = std::max<uint64_t>((cylinderTimesHeads + 1023) / 1024, 4);
      // An exact fit is rejected too: 4096 tracks on 4 heads would be 1024 full cylinders, so the
      // next track size is tried.
      if (cylinderTimesHeads >= headCount * 1024 || headCount > 16) {
         perTrack = 31;
         headCount = 16;
         cylinderTimesHeads = total / perTrack;
      }
      if (cylinderTimesHeads >= headCount * 1024) {
         perTrack = 63;
         headCount = 16;
         cylinderTimesHeads = total / perTrack;
      }
   }
   *cylinders = static_cast<uint32_t>(cylinderTimesHeads / headCount);
   *heads = static_cast<uint32_t>(headCount);
   *sectorsPerTrack = static_cast<uint32_t>(perTrack);
}

// Describes a disk made of a single member, hence the same value for total and member capacity.
// The structure is cleared first, so anything a caller wants to add must be set after this call.
extern "C" void VpcFillLegacyInfo(LegacyDiskInfo *info, uint64_t capacity,
                                  uint32_t virtualHWVersion)
{
   memset(info, 0, sizeof *info);
   info->numMembers = 1;
   info->memberIndex = 0;
   info->capacity = capacity;
   info->sectorsPerMember = capacity;
   info->cid = 1;
   info->toolsVersion = 1;
   info->virtualHWVersion = virtualHWVersion;
   info->adapterId = 2;
   VpcCHS(capacity, &info->geometry.cylinders, &info->geometry.heads,
          &info->geometry.sectorsPerTrack);
}

// Takes the name between the first and the last quote, so quotes inside it survive and text behind
// it is ignored. A relative name is put under descBasePath: "/vm" and "disk.vhd" give
// "/vm/disk.vhd". On success the caller owns *fileName; *message is set only on failure and points
// to constant text.
extern "C" RuveDodError VpcParseExtentFileName(const char *line, const char *descBasePath,
                                               char **fileName, const char **message)
{
   *fileName = nullptr;
   const char *first = line != nullptr ? strchr(line, '"') : nullptr;
   if (first == nullptr) {
      *message = "Failed to parse first quote in extent line.";
      return RUVEDOD_INVALIDDISK;
   }
   const char *last = strrchr(line, '"');
   // With a single quote in the line both searches find the same character.
   if (last == first) {
      *message = "Failed to parse last quote in extent line.";
      return RUVEDOD_INVALIDDISK;
   }
   std::string name(first + 1, last);
   if (descBasePath != nullptr && descBasePath[0] != '\0' && !File_IsAbsolutePath(name.c_str())) {
      name = std::string(descBasePath) + "/" + name;
   }
   *fileName = Mem_StrdupOrPanic(name.c_str());
   return RUVEDOD_SUCCESS;
}

// Resolves a parent path against the child's directory: "/vm/child.vhd" and ".\parent.vhd" give
// "/vm/parent.vhd". The caller owns the returned string; null means that no path was left after
// normalising.
extern "C" char *VpcJoinLocatorPath(const char *childPath, const char *relative)
{
   std::string path = relative;
   // Tested before the separators are changed, so a path with a drive letter comes back exactly as
   // stored.
   if (path.size() >= 2 && path[1] == ':') {
      return Mem_StrdupOrPanic(relative);
   }
   std::replace(path.begin(), path.end(), '\\', '/');
   // Just one leading "./" is removed; "../" stays in the path and is left to the file system.
   if (path.compare(0, 2, "./") == 0) {
      path.erase(0, 2);
   }
   if (path.empty()) {
      return nullptr;
   }
   if (path[0] == '/') {
      return Mem_StrdupOrPanic(path.c_str());
   }
   std::string dir = childPath;
   size_t slash = dir.rfind('/');
   // A child without a directory resolves against ".", while "/child.vhd" gives an empty
   // directory, and the slash added below then makes the path absolute again.
   dir = slash == std::string::npos ? std::string(".") : dir.substr(0, slash);
   return Mem_StrdupOrPanic((dir + "/" + path).c_str());
}

// The result owns its own copy of the file name and passes to the caller. If the object parameters
// cannot be made, the partly filled structure is freed and *out is null.
extern "C" RuveDodError VpcNewExtentInfo(const VpcExtentHead *vpc, uint64_t sectors,
                                         uint32_t type, uint32_t grainSize, ExtentInfo **out)
{
   ExtentInfo *info = static_cast<ExtentInfo *>(Mem_CallocOrPanic(1, sizeof *info));
   info->fileName = Mem_StrdupOrPanic(vpc->fileName);
   info->numSectors = sectors;
   info->access = vpc->head.params.access;
   info->extentType = type;
   info->grainSize = grainSize;
   ObjLibError made = ObjLib_NewExtParams(vpc->fileName, nullptr, &info->objParams);
   if (made != OBJLIB_SUCCESS) {
      ExtentFreeInfo(info);
      *out = nullptr;
      return RuveDod_MakeErrorFromObjLib(made);
   }
   *out = info;
   return RUVEDOD_SUCCESS;
}

// A handle of 0 is reported as an invalid-object error and not passed to the library, so this also
// serves as the check for an open file.
extern "C" RuveDodError VpcGetFileSize(const VpcExtentHead *vpc, const char *logPrefix,
                                       uint64_t *size)
{
   *size = 0;
   ObjLibError result = vpc->handle != 0 ? ObjLib_GetSize(vpc->handle, size) : static_cast<ObjLibError>(OBJLIB_INVALID);
   if (result != OBJLIB_SUCCESS) {
      Log("%s Failed to calculate extent size : %s (%I64x)\n", logPrefix,
          ObjLib_ErrorMessage(result), static_cast<uint64_t>(result));
      return RuveDod_MakeErrorFromObjLib(result);
   }
   return RUVEDOD_SUCCESS;
}

// Puts the file length into all three slots before returning the result, so they are written on
// failure as well.
extern "C" RuveDodError VpcGetSizeInfo(const VpcExtentHead *vpc, const char *logPrefix,
                                       ExtentSizeInfo *sizeInfo)
{
   uint64_t size = 0;
   RuveDodError result = VpcGetFileSize(vpc, logPrefix, &size);
   sizeInfo->bytes[0] = size;
   sizeInfo->bytes[1] = size;
   sizeInfo->bytes[2] = size;
   return result;
}

// Allocates `size` bytes for a format's own structure, which must start with a VpcExtentHead,
// itself starting with the Extent; the casts depend on that. The name is parsed first, so a bad
// line returns null with *result set and no extent to free.
extern "C" Extent *VpcExtentNew(ExtentOpenParams *params, const char *line,
                                const char *descBasePath, uint32_t extraSize, size_t size,
                                const ExtentInterface *table, const char *logPrefix,
                                RuveDodError *result)
{
   const char *message = nullptr;
   char *fileName = nullptr;
   *result = VpcParseExtentFileName(line, descBasePath, &fileName, &message);
   if (*result != RUVEDOD_SUCCESS) {
      Log("%s \"%s\" : failed to %s (%d): %s\n", logPrefix, line != nullptr ? line : "", "parse",
          *result, message);
      return nullptr;
   }
   Extent *extent = ExtentAllocate(size, extraSize, table, params);
   VpcExtentHead *vpc = reinterpret_cast<VpcExtentHead *>(extent);
   // Ownership of the parsed name moves to the extent, which frees it when released.
   vpc->fileName = fileName;
   vpc->descBasePath = Mem_StrdupOrPanic(descBasePath != nullptr ? descBasePath : "");
   return extent;
}

// Reports the file's length, metadata included, in a new structure that the caller owns.
extern "C" RuveDodError VpcGetSpaceUsed(const VpcExtentHead *vpc, const char *logPrefix,
                                        ExtentSpaceUsed **out)
{
   *out = nullptr;
   uint64_t size = 0;
   RuveDodError result = VpcGetFileSize(vpc, logPrefix, &size);
   if (result != RUVEDOD_SUCCESS) {
      return result;
   }
   ExtentSpaceUsed *used = static_cast<ExtentSpaceUsed *>(Mem_CallocOrPanic(1, sizeof *used));
   used->fileName = Mem_StrdupOrPanic(vpc->fileName);
   used->bytesUsed = size;
   *out = used;
   return RUVEDOD_SUCCESS;
}

// May be called again after a close: a handle of 0 is success.
extern "C" RuveDodError VpcCloseHandle(VpcExtentHead *vpc, const char *logPrefix, const char *fn)
{
   if (vpc->handle == 0) {
      return RUVEDOD_SUCCESS;
   }
   // Kept for the log message, since the close call works on the field itself.
   uint32_t shown = vpc->handle;
   ObjLibError closed = ObjLib_Close(&vpc->handle);
   // Cleared even if closing failed, so that Release does not close the same handle a second time.
   vpc->handle = 0;
   if (closed != OBJLIB_SUCCESS) {
      Log("%s:%s: Failed to close objhandle %d: %s (%I64x)\n", logPrefix, fn, shown,
          ObjLib_ErrorMessage(closed), static_cast<uint64_t>(closed));
      return RuveDod_MakeError(RUVEDOD_OBJLIB, closed);
   }
   return RUVEDOD_SUCCESS;
}

// With no open handle there is nothing to flush, which counts as success.
extern "C" RuveDodError VpcFlatSyncHandle(uint32_t handle)
{
   return handle != 0 ? RuveDod_MakeErrorFromObjLib(ObjLib_Sync(handle)) : RUVEDOD_SUCCESS;
}

namespace {

constexpr const char kPrefix[] = "RUVEDOD-VPCFLAT:";
constexpr int kLogClose = 1547;
constexpr int kLogIO = 1551;
constexpr int kLogRWv = 1557;
constexpr uint32_t kObjOpenRead = 1;
constexpr uint32_t kObjOpenWrite = 2;
constexpr uint32_t kObjOpenNoIO = 0x20000;

// The head must stay the first member, because Of and VpcExtentNew convert between the two types
// by casting.
struct VpcFlatExtent {
   VpcExtentHead vpc;
   VhdFooter footer;             /* swapped */
   uint64_t capacity;            /* sectors */
};

VpcFlatExtent *Of(Extent *extent)
{
   return reinterpret_cast<VpcFlatExtent *>(extent);
}

// Frees the extent and everything it owns, for a failed open as well as for a close. An error from
// closing is dropped here, so VpcFlatExtentClose closes the handle beforehand to be able to report
// it.
void Release(VpcFlatExtent *flat)
{
   if (flat->vpc.handle != 0) {
      ObjLib_Close(&flat->vpc.handle);
   }
   Mem_Free(flat->vpc.fileName);
   Mem_Free(flat->vpc.descBasePath);
   Mem_Free(flat);
}

// Opens the file named in the descriptor line, then accepts it only if its footer is that of a
// fixed disk and agrees with both the file and the descriptor. Later steps run only while the
// result is success; every failure after the allocation ends in the same log and release.
RuveDodError VpcFlatExtentOpen(ExtentOpenParams *params, const char *line,
                               const char *descBasePath, uint32_t extraSize, CryptoKeyedData *,
                               Extent **out)
{
   *out = nullptr;
   RuveDodError result = RUVEDOD_SUCCESS;
   VpcFlatExtent *flat = reinterpret_cast<VpcFlatExtent *>(VpcExtentNew(
      params, line, descBasePath, extraSize, sizeof(VpcFlatExtent), &VpcFlatExtentInterface, kPrefix, &result));
   if (flat == nullptr) {
      return result;
   }
   const char *message = nullptr;
   const char *fileName = flat->vpc.fileName;
   // Read access is always requested because the footer has to be read. For the same reason the
   // no-I/O flag is cleared below, and a read-only extent loses the write flag.
   uint32_t objFlags = RuveDodOpenFlagsToObjLibFlags(params->openFlags) | kObjOpenRead;
   if (params->access == EXTENT_ACCESS_RDONLY) {
      objFlags &= ~kObjOpenWrite;
   }
   objFlags &= ~kObjOpenNoIO;
   result = FlatCommonOpenObject(&flat->vpc.handle, fileName, objFlags, params->openFlags,
                                 kPrefix, &message);
   if (result == RUVEDOD_SUCCESS) {
      bool found = false;
      uint64_t footerOffset = 0;
      // A read error and a footer of another kind both become INVALIDDISK.
      if (VpcFlatReadFooter(flat->vpc.handle, &flat->footer, &found, &footerOffset) !=
             RUVEDOD_SUCCESS ||
          !found) {
         message = "Failed to load header.";
         result = RUVEDOD_INVALIDDISK;
      } else if (flat->footer.currentSize > footerOffset) {
         /* The data must end where the footer begins, or writes would overwrite it. */
         Log("%s \"%s\" : Current Size %I64u of the footer runs past the footer at %I64u.\n",
             kPrefix, fileName, flat->footer.currentSize, footerOffset);
         message = "Current Size in the footer larger than the file.";
         result = RUVEDOD_INVALIDDISK;
      }
   }
   if (result == RUVEDOD_SUCCESS) {
      // A trailing partial sector is dropped: 1000 bytes give a capacity of 1 sector.
      flat->capacity = flat->footer.currentSize / 512;
      // Zero means that the descriptor gave no size, so the footer's is adopted. A smaller size
      // than the footer's is accepted; a larger one would reach past the data.
      if (flat->vpc.head.params.numSectors == 0) {
         flat->vpc.head.params.numSectors = flat->capacity;
      } else if (flat->vpc.head.params.numSectors > flat->capacity) {
         message = "Size of extent in descriptor file larger than real size";
         result = RUVEDOD_INVALIDDISK;
      }
   }
   if (result != RUVEDOD_SUCCESS) {
      // Must come before Release, since fileName points into the extent.
      Log("%s \"%s\" : failed to %s (%d): %s\n", kPrefix, fileName, "open", result, message);
      Release(flat);
      return result;
   }
   *out = &flat->vpc.head;
   return RUVEDOD_SUCCESS;
}

// The extent is gone afterwards even when an error is returned. The log line uses its file name
// and so precedes the release.
RuveDodError VpcFlatExtentClose(Extent *extent)
{
   VpcFlatExtent *flat = Of(extent);
   RuveDodError result = VpcCloseHandle(&flat->vpc, kPrefix, "VpcFlatExtentClose");
   Log_Level(kLogClose, "%s \"%s\" : closed.\n", kPrefix, flat->vpc.fileName);
   Release(flat);
   return result;
}

// Does no I/O itself: the request goes to the link's ParentRWv along with this extent.
RuveDodError VpcFlatExtentRWv(Extent *extent, DiskLink *link, DiskChain *chain, IOVector *iov,
                              RuveDodIOCompletion *completion, ChainIOHook *hook,
                              uint32_t rwFlags)
{
   Log_Level(kLogRWv, "%s \"%s\" : processing %I64u sectors.\n", kPrefix, Of(extent)->vpc.fileName,
             iov->numSectors);
   return link->ops->ParentRWv(link, chain, extent, iov, completion, LINK_RUN_IN_EXTENT, hook,
                               rwFlags);
}

// Starts the transfer and returns ASYNC in every case; the outcome arrives through the child
// completion, which reports to the caller's. No key is passed. As the data starts at byte 0 of the
// file, sector 8 is simply byte 4096.
RuveDodError VpcFlatExtentDoRWv(Extent *extent, DiskChain *, IOVector *iov,
                                RuveDodIOCompletion *completion, uint32_t)
{
   VpcFlatExtent *flat = Of(extent);
   Log_Level(kLogIO, "%s DoRWv Processing %I64u sectors (%s).\n", kPrefix, iov->numSectors,
             iov->read != 0 ? "read" : "write");
   DiskLinkIOChild *child = DiskLinkIOCompletionNew(completion, iov->numBytes);
   RuveDodCryptoRWv(nullptr, flat->vpc.handle, iov->read != 0, iov->entries, iov->numEntries,
                    iov->startSector * 512, iov->numBytes, iov->startSector,
                    DiskLinkIOCompletionDoneObjLib, child);
   return RUVEDOD_ASYNC;
}

RuveDodError VpcFlatExtentGetInfo(Extent *extent, ExtentInfo **out)
{
   VpcFlatExtent *flat = Of(extent);
   *out = nullptr;
   uint64_t size = 0;
   // The length is not reported; the query only makes a closed or failing object show up as an
   // error. The sector count comes from the footer.
   RuveDodError result = VpcGetFileSize(&flat->vpc, kPrefix, &size);
   if (result != RUVEDOD_SUCCESS) {
      return result;
   }
   return VpcNewExtentInfo(&flat->vpc, flat->capacity, EXTENT_TYPE_VPCFLAT, 0, out);
}

RuveDodError VpcFlatExtentGetLegacyInfo(Extent *extent, LegacyDiskInfo *info)
{
   VpcFillLegacyInfo(info, Of(extent)->capacity, 14);
   return RUVEDOD_SUCCESS;
}

RuveDodError VpcFlatExtentSync(Extent *extent)
{
   return VpcFlatSyncHandle(Of(extent)->vpc.handle);
}

// The first slot is the disk's data size, the other two the file's length with the footer: 2048
// sectors give 1048576 and 1049088. The first is filled even if the length query fails.
RuveDodError VpcFlatExtentGetSizeInfo(Extent *extent, ExtentSizeInfo *sizeInfo)
{
   VpcFlatExtent *flat = Of(extent);
   sizeInfo->bytes[0] = flat->capacity * 512;
   uint64_t size = 0;
   RuveDodError result = VpcGetFileSize(&flat->vpc, kPrefix, &size);
   if (result == RUVEDOD_SUCCESS) {
      sizeInfo->bytes[1] = size;
      sizeInfo->bytes[2] = size;
   }
   return result;
}

RuveDodError VpcFlatExtentGetSpaceUsed(Extent *extent, ExtentSpaceUsed **out)
{
   return VpcGetSpaceUsed(&Of(extent)->vpc, kPrefix, out);
}

// Starts from the defaults and replaces the operations this format implements. SetInfo and
// WaitForIO are shared with the vpcSparse module and so also receive extents of this type.
constexpr ExtentInterface Table()
{
   ExtentInterface t = ExtentTableWithDefaults("vpcFlat");
   t.Open = VpcFlatExtentOpen;
   t.Close = VpcFlatExtentClose;
   t.RWv = VpcFlatExtentRWv;
   t.DoRWv = VpcFlatExtentDoRWv;
   t.GetInfo = VpcFlatExtentGetInfo;
   t.SetInfo = VpcSparseExtentSetInfo;
   t.GetLegacyInfo = VpcFlatExtentGetLegacyInfo;
   t.WaitForIO = VpcSparseExtentWaitForIO;
   t.Sync = VpcFlatExtentSync;
   t.GetSizeInfo = VpcFlatExtentGetSizeInfo;
   t.GetSpaceUsed = VpcFlatExtentGetSpaceUsed;
   return t;
}

} // namespace

// Built at compile time, so it is ready before any code runs; VpcFlatExtentOpen attaches it to
// each extent it creates.
const ExtentInterface VpcFlatExtentInterface = Table();
