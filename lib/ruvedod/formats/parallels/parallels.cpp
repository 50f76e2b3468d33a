/*
 * Parallels sparse images; opened only through their descriptor reader, never by type.
 * The recognisers tell the descriptor layer which Parallels kind a path or file is.
 */
#include "ruvedod/interface/doNothing.h"

#include <sys/stat.h>

#include <cstring>
#include <string>

#include "base/log.h"
#include "base/utilMem.h"
#include "file/fileIO.h"
#include "objlib/objLib.h"
#include "ruvedod/base/legacyDiskInfo.h"
#include "ruvedod/formats/parallels/parallelsInt.h"
#include "ruvedod/formats/parallels/parallelsSparse.h"
#include "ruvedod/base/ruveDodObjType.h"
#include "ruvedod/base/ruveDodState.h"
#include "string/str.h"
#include <strings.h>
#include "platform/platformSyscall.h"

namespace {

// Size of the header field inside the extent, read from byte 0 of the image. The block table
// follows it directly, so the same number is also the table's file offset.
const uint32_t kHeaderBytes = sizeof(ParallelsSparseExtent::header);
const uint64_t kTrackSectors = 63;

ParallelsSparseExtent *Of(Extent *extent)
{
   return ParallelsSparseOf(extent);
}

uint32_t HeaderField(const ParallelsSparseExtent *p, uint32_t offset);

// Frees the extent with what it owns, also when opening stopped half-way; a handle of 0 means
// nothing is open. p must not be used afterwards.
void Release(ParallelsSparseExtent *p)
{
   if (p->handle != 0) {
      ObjLib_Close(&p->handle);
   }
   Mem_Free(p->path);
   Mem_Free(p->descriptorDir);
   Mem_Free(p->blockTable);
   Mem_Free(p->parentFileName);
   Mem_Free(p);
}

// Closes the object here and not in Release, which drops the close result. The extent is freed
// even when closing fails, so the caller must not use the pointer again.
RuveDodError ParallelsSparseExtentClose(Extent *extent)
{
   ParallelsSparseExtent *p = Of(extent);
   RuveDodError error = RUVEDOD_SUCCESS;
   if (p->handle != 0) {
      const uint32_t handle = p->handle;
      const ObjLibError closed = ObjLib_Close(&p->handle);
      if (closed != OBJLIB_SUCCESS) {
         error = RuveDod_MakeError(RUVEDOD_OBJLIB, closed);
         Log("RUVEDOD-PARALLELSSPARSE:%s: Failed to close objhandle %d: %s (%d)\n",
             "ParallelsSparseExtentClose", handle, RuveDod_Err2String(error), error);
      }
      // Without this, Release could close the same handle a second time after a failure.
      p->handle = 0;
   }
   Release(p);
   return error;
}

// Builds a record that passes to the caller. Its sector count is the image's total from the
// header, not the length the extent was opened with.
RuveDodError ParallelsSparseExtentGetInfo(Extent *extent, ExtentInfo **out)
{
   ParallelsSparseExtent *p = Of(extent);
   ExtentInfo *info = static_cast<ExtentInfo *>(Mem_CallocOrPanic(1, sizeof *info));
   info->fileName = Mem_StrdupOrPanic(p->path);
   info->numSectors = p->totalSectors;
   info->access = p->head.params.access;
   info->extentType = EXTENT_TYPE_PARALLELSSPARSE;
   const ObjLibError made = ObjLib_NewExtParams(p->path, p->descriptorDir, &info->objParams);
   if (made != OBJLIB_SUCCESS) {
      ExtentFreeInfo(info);
      *out = nullptr;
      return RuveDod_MakeErrorFromObjLib(made);
   }
   *out = info;
   return RUVEDOD_SUCCESS;
}

// Gives one figure for all three sizes: the allocated blocks in bytes, without the header and the
// block table.
RuveDodError ParallelsSparseExtentGetSizeInfo(Extent *extent, ExtentSizeInfo *sizeInfo)
{
   ParallelsSparseExtent *p = Of(extent);
   // Widened to 64 bits before multiplying: 5000 blocks of 2048 sectors make 5242880000 bytes,
   // more than 32 bits hold.
   const uint64_t bytes = static_cast<uint64_t>(p->allocatedBlocks) * p->blockSize * 512;
   sizeInfo->bytes[0] = bytes;
   sizeInfo->bytes[1] = bytes;
   sizeInfo->bytes[2] = bytes;
   return RUVEDOD_SUCCESS;
}

RuveDodError ParallelsSparseExtentGetSpaceUsed(Extent *extent, ExtentSpaceUsed **out)
{
   ParallelsSparseExtent *p = Of(extent);
   ExtentSpaceUsed *used = static_cast<ExtentSpaceUsed *>(Mem_CallocOrPanic(1, sizeof *used));
   used->fileName = Mem_StrdupOrPanic(p->path);
   used->bytesUsed = static_cast<uint64_t>(p->allocatedBlocks) * p->blockSize * 512;
   *out = used;
   return RUVEDOD_SUCCESS;
}

/*
 * A 2.x image is one member of its own; a bundle member tells what SetLegacyInfo kept: its
 * parent's image, or the geometry.
 */
RuveDodError ParallelsSparseExtentGetLegacyInfo(Extent *extent, LegacyDiskInfo *info)
{
   ParallelsSparseExtent *p = Of(extent);
   *info = {};
   info->cid = 1;
   info->toolsVersion = 1;
   info->virtualHWVersion = 14;
   info->adapterId = 2;
   info->numMembers = p->inBundle ? p->numMembers : 1;
   info->memberIndex = p->inBundle ? p->memberIndex : 0;
   info->capacity = p->totalSectors;
   info->sectorsPerMember = info->capacity;
   // A member with a parent returns from here, so its geometry stays zero. The name is a copy and
   // does not depend on the extent's lifetime.
   if (p->inBundle && p->parentFileName != nullptr) {
      info->hasParent = 1;
      info->parent.parentFileName = Mem_StrdupOrPanic(p->parentFileName);
      return RUVEDOD_SUCCESS;
   }
   info->geometry.cylinders = HeaderField(p, 24);
   info->geometry.heads = HeaderField(p, 20);
   info->geometry.sectorsPerTrack = p->sectorsPerTrack;
   return RUVEDOD_SUCCESS;
}

// Keeps the values in memory for ParallelsSparseExtentGetLegacyInfo; the image is not written.
// Without a parent the sectors per track are kept, with one the parent's name.
RuveDodError ParallelsSparseExtentSetLegacyInfo(Extent *extent, const LegacyDiskInfo *info)
{
   ParallelsSparseExtent *p = Of(extent);
   p->numMembers = info->numMembers;
   p->memberIndex = info->memberIndex;
   if (!info->hasParent) {
      p->sectorsPerTrack = info->geometry.sectorsPerTrack;
      return RUVEDOD_SUCCESS;
   }
   // Copied before the old name is freed, so passing in the very name stored here works. A missing
   // name is kept as an empty string.
   char *parent = Mem_StrdupOrPanic(
      info->parent.parentFileName != nullptr ? info->parent.parentFileName : "");
   Mem_Free(p->parentFileName);
   p->parentFileName = parent;
   return RUVEDOD_SUCCESS;
}

constexpr ExtentInterface Table()
{
   ExtentInterface t = ExtentTableWithDefaults("parallelsSprase");
   t.Open = ExtentDefaultOpen;
   t.Close = ParallelsSparseExtentClose;
   t.RWv = ParallelsSparseExtentRWv;
   t.DoRWv = ParallelsSparseExtentDoRWv;
   t.GetInfo = ParallelsSparseExtentGetInfo;
   t.GetLegacyInfo = ParallelsSparseExtentGetLegacyInfo;
   t.SetLegacyInfo = ParallelsSparseExtentSetLegacyInfo;
   t.WaitForIO = ParallelsSparseExtentWaitForIO;
   t.GetAllocatedSectorChunks = ParallelsSparseExtentGetAllocatedSectorChunks;
   t.Sync = ParallelsSparseExtentSync;
   t.GetSizeInfo = ParallelsSparseExtentGetSizeInfo;
   t.GetSpaceUsed = ParallelsSparseExtentGetSpaceUsed;
   return t;
}

} // namespace

const ExtentInterface ParallelsSparseExtentInterface = Table();

namespace {

// Both magics fill their 16 bytes without a terminating zero, so they must be compared with memcmp
// and not as strings. They first differ at the seventh byte.
const char kMagic[16] = {'W', 'i', 't', 'h', 'o', 'u', 't', 'F',
                         'r', 'e', 'e', 'S', 'p', 'a', 'c', 'e'};
const char kExtendedMagic[16] = {'W', 'i', 't', 'h', 'o', 'u', 'F', 'r',
                                 'e', 'S', 'p', 'a', 'c', 'E', 'x', 't'};

/* Header fields, little-endian. */
constexpr uint32_t kHeadsAt = 20;
constexpr uint32_t kCylindersAt = 24;
constexpr uint32_t kBlockSizeAt = 28;   /* sectors of a block ("tracks") */
constexpr uint32_t kEntriesAt = 32;
constexpr uint32_t kTotalSectorsAt = 36; /* u32 in the classic form, u64 in the extended one */

// Decides the width of the total sector count, the unit of the block table entries and how the
// expected number of entries is worked out.
enum class Form { kNone, kClassic, kExtended };

// Works byte by byte, so neither host byte order nor alignment matters: 3F 00 00 00 gives 63. The
// casts keep the shift by 24 out of the sign bit of an int.
uint32_t Le32(const uint8_t *p)
{
   return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
          static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

Form FormOf(const uint8_t *header)
{
   if (memcmp(header, kMagic, sizeof kMagic) == 0) {
      return Form::kClassic;
   }
   return memcmp(header, kExtendedMagic, sizeof kExtendedMagic) == 0 ? Form::kExtended
                                                                     : Form::kNone;
}

// In the extended form the next four bytes are the upper half, so low 0 and high 1 mean 4294967296
// sectors; the classic form ignores them.
uint64_t TotalSectorsOf(const uint8_t *header, Form form)
{
   const uint64_t low = Le32(header + kTotalSectorsAt);
   return form == Form::kExtended ? low | uint64_t{Le32(header + kTotalSectorsAt + 4)} << 32
                                  : low;
}

/*
 * The number of table entries the header's geometry calls for: the classic form has one block
 * per track of its cylinders and heads, the extended one enough blocks for its sectors.
 */
uint64_t ExpectedEntries(const uint8_t *header, Form form)
{
   if (form == Form::kClassic) {
      // Multiplied in 64 bits, so large values cannot wrap round to a number that happens to
      // match. 16 heads and 1000 cylinders call for 16000 entries.
      return uint64_t{Le32(header + kHeadsAt)} * Le32(header + kCylindersAt);
   }
   const uint32_t blockSize = Le32(header + kBlockSizeAt);
   const uint64_t total = TotalSectorsOf(header, form);
   // A zero block size yields a value no 32-bit entry count can equal, so the header is turned
   // down without a division by zero. Otherwise the result is rounded up: 1000 sectors in blocks
   // of 300 need 4.
   return blockSize == 0 ? UINT64_MAX : total / blockSize + (total % blockSize != 0 ? 1 : 0);
}

/* Reads the 64-byte header of an object; false when it cannot be read. */
bool ReadHeader(uint32_t object, uint8_t header[64])
{
   return ObjLib_Read(object, header, 64, 0) == OBJLIB_SUCCESS;
}

bool IsRegularFile(const char *path)
{
   struct stat st = {};
   return Platform_Stat(path, &st) == 0 && S_ISREG(st.st_mode);
}

/* True when the text after the last '.' of the path is exactly the extension. */
bool HasExtension(const char *path, const char *extension)
{
   const char *dot = strrchr(path, '.');
   return dot != nullptr && strcmp(dot + 1, extension) == 0;
}

uint32_t HeaderField(const ParallelsSparseExtent *p, uint32_t offset)
{
   return Le32(p->header + offset);
}

const char *IOManager(uint32_t openFlags)
{
   const char *unbuffered = RuveDodLibSettings.unbufferedAioMgrName;
   if ((openFlags & RUVEDOD_OPEN_DIRECT) != 0 && unbuffered != nullptr && unbuffered[0] != '\0') {
      return unbuffered;
   }
   return RuveDodLibSettings.defaultAioMgrName;
}

// Tries the chosen I/O manager and, if that fails and was not the default, the default once. The
// error returned is that of the last attempt.
RuveDodError OpenObject(ParallelsSparseExtent *p, uint32_t openFlags)
{
   const char *manager = IOManager(openFlags);
   const char *defaultManager = RuveDodLibSettings.defaultAioMgrName;
   for (;;) {
      ObjLibOpenParams params = {};
      params.path = p->path;
      params.flags = (RuveDodOpenFlagsToObjLibFlags(openFlags) & ~0x20000u) | 1u;
      params.action = FILEIO_ACTION_OPEN;
      params.lockRetries = (openFlags & RUVEDOD_OPEN_NO_LOCK_RETRIES) != 0
                              ? 0
                              : static_cast<int32_t>(RuveDodLibSettings.lockRetryCount);
      params.ioMgrName = manager;
      const ObjLibError result = ObjLib_Open(&params, &p->handle);
      if (result == OBJLIB_SUCCESS) {
         return RUVEDOD_SUCCESS;
      }
      // Release closes whatever is in this field, so a failed attempt must leave 0 there.
      p->handle = 0;
      // On the second round the pointers are equal, which ends the loop after at most two
      // attempts. Comparing the names also avoids a pointless retry when both settings name the
      // same manager.
      if (manager == defaultManager || strcasecmp(manager, defaultManager) == 0) {
         return RuveDod_MakeErrorFromObjLib(result);
      }
      Warning("RUVEDOD-PARALLELSSPARSE: Opening unbuffered failed; trying Simple\n");
      manager = defaultManager;
   }
}

/* Reads and checks the block table; *reason set on failure. */
RuveDodError CacheBlockTable(ParallelsSparseExtent *p, const char **reason)
{
   *reason = "ParallelsSparseCacheBlockTable Failed.";
   // Computed in 64 bits and tested before anything is allocated, so a huge entry count in the
   // header is refused by the file size first.
   const uint64_t bytes = static_cast<uint64_t>(p->numEntries) * 4;
   if (kHeaderBytes + bytes > p->fileSectors * 512) {
      Log("RUVEDOD-PARALLELSSPARSE: blockTable pointing beyond EOF \n");
      return RuveDod_MakeError(RUVEDOD_INVALIDDISK, 0);
   }
   uint32_t *raw = static_cast<uint32_t *>(Mem_CallocOrPanic(p->numEntries + 1, 4));
   const ObjLibError read = ObjLib_Read(p->handle, raw, bytes, kHeaderBytes);
   if (read != OBJLIB_SUCCESS) {
      Mem_Free(raw);
      Log("RUVEDOD-PARALLELSSPARSE: ObjLib_Queue at offset=%I64u, size=%I64u failed with error "
          "%d.\n",
          static_cast<uint64_t>(kHeaderBytes), bytes, static_cast<int>(read));
      return RuveDod_MakeErrorFromObjLib(read);
   }
   /* The extended form counts its entries in blocks, the classic one in sectors. */
   const uint64_t unit = FormOf(p->header) == Form::kExtended ? p->blockSize : 1;
   // Entries are kept as 64-bit sector offsets: entry 3 with blocks of 2048 sectors becomes 6144
   // in the extended form, and 0 stays 0. After a later failure Release frees the table.
   p->blockTable = static_cast<uint64_t *>(Mem_CallocOrPanic(p->numEntries + 1, 8));
   for (uint32_t i = 0; i < p->numEntries; i++) {
      p->blockTable[i] = Le32(reinterpret_cast<const uint8_t *>(&raw[i])) * unit;
   }
   Mem_Free(raw);
   /* A block must end within the file: the classic 63-sector block is checked by a track. */
   const uint64_t span = p->blockSize >= kTrackSectors ? kTrackSectors : p->blockSize;
   for (uint32_t i = 0; i < p->numEntries; i++) {
      const uint64_t entry = p->blockTable[i];
      if (entry + span > p->fileSectors) {
         Log("RUVEDOD-PARALLELSSPARSE: blockTable pointing beyond EOF \n");
         return RuveDod_MakeError(RUVEDOD_INVALIDDISK, 0);
      }
      // An entry of 0 marks a block the image does not hold, so it must not add to the space used.
      if (entry != 0) {
         p->allocatedBlocks++;
      }
   }
   return RUVEDOD_SUCCESS;
}

} // namespace

// Each step needs the one before: open the object, load the header, get the file size, load the
// block table, then check that the table covers the requested range. The first failure skips the
// later steps; reason only serves the log. On success *out is the head of the new extent, which
// ParallelsSparseExtentClose frees.
extern "C" RuveDodError ParallelsSparseExtentOpen(const ExtentOpenParams *params,
                                                  const char *fileName, const char *descriptorDir,
                                                  uint32_t extraSize, uint64_t fileOffset,
                                                  Extent **out)
{
   *out = nullptr;
   ParallelsSparseExtent *p = reinterpret_cast<ParallelsSparseExtent *>(
      ExtentAllocate(sizeof(ParallelsSparseExtent), extraSize, &ParallelsSparseExtentInterface,
                     params));
   // A name that does not begin with a slash is joined to a given directory: disk.hds in /vm/a.hdd
   // becomes /vm/a.hdd/disk.hds.
   const bool relative = fileName[0] != '/' && descriptorDir != nullptr && descriptorDir[0] != '\0';
   p->path = relative ? Str_AllocPrintf(nullptr, "%s/%s", descriptorDir, fileName)
                      : Mem_StrdupOrPanic(fileName);
   p->descriptorDir = Mem_StrdupOrPanic(descriptorDir != nullptr ? descriptorDir : "");
   p->fileOffset = fileOffset;
   p->sectorsPerTrack = kTrackSectors;
   const char *reason = "ObjLib_Open failed";
   RuveDodError error = OpenObject(p, params->openFlags);
   if (error == RUVEDOD_SUCCESS) {
      p->inBundle = ParallelsSparseExtentIs3xBundle(p->path);
      const ObjLibError read = ObjLib_Read(p->handle, p->header, kHeaderBytes, 0);
      if (read != OBJLIB_SUCCESS) {
         Log("RUVEDOD-PARALLELSSPARSE: ObjLib_Queue at offset=%I64u, size=%I64u failed with "
             "error %d.\n",
             static_cast<uint64_t>(0), static_cast<uint64_t>(kHeaderBytes),
             static_cast<int>(read));
      }
      p->blockSize = HeaderField(p, kBlockSizeAt);
      p->numEntries = HeaderField(p, kEntriesAt);
      p->totalSectors = TotalSectorsOf(p->header, FormOf(p->header));
      // A block size of 0 is refused here because the coverage check below and the block I/O
      // divide by it.
      if (read != OBJLIB_SUCCESS || FormOf(p->header) == Form::kNone || p->blockSize == 0) {
         reason = "Failed to load header.";
         error = RuveDod_MakeError(RUVEDOD_INVALIDDISK, 0);
      }
   }
   const uint64_t sectors = params->numSectors != 0 ? params->numSectors : 0;
   if (error == RUVEDOD_SUCCESS) {
      uint64_t size = 0;
      const ObjLibError sized = ObjLib_GetSize(p->handle, &size);
      if (sized != OBJLIB_SUCCESS) {
         reason = "Failed to determine file size.";
         error = RuveDod_MakeErrorFromObjLib(sized);
      }
      p->fileSectors = size / 512;
   }
   if (error == RUVEDOD_SUCCESS) {
      error = CacheBlockTable(p, &reason);
   }
   if (error == RUVEDOD_SUCCESS) {
      if (p->head.params.numSectors == 0) {
         p->head.params.numSectors = p->totalSectors;
      }
      /* The table must hold a block for every sector of the extent behind its file offset. */
      const uint64_t end = p->fileOffset + (sectors != 0 ? sectors : p->head.params.numSectors);
      // Rounded up: an end at sector 1000 with blocks of 63 needs 16 entries, as 15 would stop at
      // 945.
      const uint64_t blocks = (end + p->blockSize - 1) / p->blockSize;
      if (blocks > p->numEntries) {
         reason = "ParallelsSparseCacheBlockTable Failed.";
         Log("RUVEDOD-PARALLELSSPARSE: blockTable pointing beyond EOF \n");
         error = RuveDod_MakeError(RUVEDOD_INVALIDDISK, 0);
      }
   }
   if (error != RUVEDOD_SUCCESS) {
      // Logged before Release, which frees the path printed here.
      Log("RUVEDOD-PARALLELSSPARSE: \"%s\" : failed to open (%d): %s\n", p->path, error, reason);
      Release(p);
      return error;
   }
   *out = &p->head;
   return RUVEDOD_SUCCESS;
}

extern "C" bool ParallelsSparseExtentIs3xBundle(const char *path)
{
   if (!IsRegularFile(path) || !HasExtension(path, "hds")) {
      return false;
   }
   const char *slash = strrchr(path, '/');
   const std::string directory = slash != nullptr ? std::string(path, slash - path) : "";
   // A bare name looks in the current directory, while /x.hds has an empty directory part but
   // still a slash, so it looks for /DiskDescriptor.xml.
   const std::string descriptor =
      directory.empty() && slash == nullptr ? "DiskDescriptor.xml"
                                            : directory + "/" + "DiskDescriptor.xml";
   return IsRegularFile(descriptor.c_str());
}

// Accepts an object only when its magic is known and its table has exactly the number of entries
// the header calls for; another count is taken as a sign of a split disk.
extern "C" bool ParallelsSparseExtentIs2xSparse(uint32_t object)
{
   uint8_t header[64];
   const Form form = ReadHeader(object, header) ? FormOf(header) : Form::kNone;
   if (form == Form::kNone) {
      return false;
   }
   const uint32_t entries = Le32(header + kEntriesAt);
   const uint64_t expected = ExpectedEntries(header, form);
   if (expected != entries) {
      Log("RUVEDOD-PARALLELSSPARSE: Parallels 2.x sparse disk seems to be split. Expected "
          "blocks =%u numBlocks=%u \n",
          static_cast<uint32_t>(expected), entries);
      return false;
   }
   return true;
}

// The weaker test: the entry count is not looked at, so an image that
// ParallelsSparseExtentIs2xSparse refuses as split still passes. An object whose header cannot be
// read gives false.
extern "C" bool ParallelsSparseExtentHasMagic(uint32_t object)
{
   uint8_t header[64];
   return ReadHeader(object, header) && FormOf(header) != Form::kNone;
}

// A bundle directory whose name ends in .hdd does not match, because the path must be a regular
// file.
extern "C" bool ParallelsSparseExtentIsHddName(const char *path)
{
   return IsRegularFile(path) && HasExtension(path, "hdd");
}
