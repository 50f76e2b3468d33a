/*
 * Hosted sparse extents: open and close, and the "sparse" operations table.
 *
 * Open reads the header, refuses what it cannot handle safely (every field that sizes an
 * allocation or a read is range-checked against the file first, also on read-only opens that
 * skip the consistency check), runs the check, and sets up the grain metadata. Close puts the
 * pending table changes and the end-of-stream marker on disk before it marks the header clean,
 * so that a failure on the way leaves the extent marked unclean for the next open's full check.
 */
#include "ruvedod/formats/sparse/sparse.h"

#include <strings.h>

#include <cinttypes>
#include <cstring>
#include <string>

#include "base/log.h"
#include "base/utilMem.h"
#include "crypto/cryptoKeyedData.h"
#include "file/file.h"
#include "file/fileIO.h"
#include "objlib/objLib.h"
#include "objlib/objLibError.h"
#include "public/memaligned.h"
#include "ruvedod/interface/chainInterface.h"
#include "ruvedod/formats/sparse/compression.h"
#include "ruvedod/interface/doNothing.h"
#include "ruvedod/formats/sparse/gtCache.h"
#include "ruvedod/base/ruveDodCreate.h"
#include "ruvedod/base/ruveDodObjType.h"
#include "ruvedod/base/ruveDodSize.h"
#include "ruvedod/base/ruveDodState.h"

namespace {

constexpr int kLogOpen = 1545;
constexpr int kLogClose = 1548;
constexpr uint32_t kObjOpenRead = 0x1;
// Stripped from the object flags in OpenObject, because even an extent opened without I/O has its
// header read.
constexpr uint32_t kObjOpenNoIO = 0x20000;
constexpr uint32_t kFileTooBig = 9;
/* Larger grains than 32 MiB would size one grain buffer beyond reason. */
constexpr uint64_t kMaxGrainSectors = 0x10000;
// The big legacy variant is exempt from this minimum; see CheckGrainSize.
constexpr uint64_t kLegacyMinGrainSectors = 8;

// Subtracting one flips the lowest set bit and those below it, so the AND is zero only for a
// single set bit: 16 & 15 is 0, but 12 & 11 is 8. Zero would pass that test and is excluded first.
bool IsPowerOfTwo(uint64_t value)
{
   return value != 0 && (value & (value - 1)) == 0;
}

/* The text between the first and the last double quote, and what follows the last. */
RuveDodError ParseExtentLine(const char *line, std::string *name, std::string *rest,
                             const char **reason)
{
   // For a line such as `RW 100 "disk.bin"tail` the name is disk.bin and the rest is tail. The
   // rest is kept untrimmed, and quotes inside the name survive because only the outermost pair
   // counts.
   const char *first = strchr(line, '"');
   if (first == nullptr) {
      *reason = "Failed to parse first quote in extent line.";
      return RUVEDOD_INVALIDDISK;
   }
   const char *last = strrchr(line, '"');
   // Both searches finding the same character means that the line has a single quote. An empty
   // pair of quotes passes and gives an empty name.
   if (last == first) {
      *reason = "Failed to parse last quote in extent line.";
      return RUVEDOD_INVALIDDISK;
   }
   name->assign(first + 1, last);
   rest->assign(last + 1);
   return RUVEDOD_SUCCESS;
}

/* A relative name lies in the descriptor's directory. */
std::string JoinToDescriptorDir(const char *dir, const std::string &name)
{
   if (dir == nullptr || dir[0] == '\0' || File_IsAbsolutePath(name.c_str())) {
      return name;
   }
   std::string joined = dir;
   // back() needs a non-empty string, which the test above has made certain.
   if (joined.back() != '/') {
      joined.push_back('/');
   }
   return joined + name;
}

// Opens the object and stores its handle, trying at most two I/O managers: the unbuffered one if
// it is requested and configured, then the default one. On failure the handle is 0, which
// SparseExtentRelease and SparseExtentClose take as not open.
RuveDodError OpenObject(SparseExtent *sparse, const char **reason)
{
   const uint32_t openFlags = sparse->head.params.openFlags;
   // Read access is added whatever the caller asked for, since the header has to be read in all
   // modes.
   uint32_t objFlags = (RuveDodOpenFlagsToObjLibFlags(openFlags) & ~kObjOpenNoIO) | kObjOpenRead;
   const char *defaultManager = RuveDodLibSettings.defaultAioMgrName;
   const char *unbuffered = RuveDodLibSettings.unbufferedAioMgrName;
   const char *manager = defaultManager;
   if ((openFlags & SPARSE_OPEN_UNBUFFERED) != 0 && unbuffered != nullptr &&
       unbuffered[0] != '\0') {
      manager = unbuffered;
   }
   for (;;) {
      ObjLibOpenParams params = {};
      params.path = sparse->fileName;
      params.flags = objFlags;
      params.action = FILEIO_ACTION_OPEN;
      params.lockRetries = (openFlags & SPARSE_OPEN_NO_LOCK_RETRIES) != 0
                              ? 0
                              : static_cast<int32_t>(RuveDodLibSettings.lockRetryCount);
      params.ioMgrName = manager;
      ObjLibError result = ObjLib_Open(&params, &sparse->handle);
      if (result == OBJLIB_SUCCESS) {
         return RUVEDOD_SUCCESS;
      }
      sparse->handle = 0;
      // Ends the loop: once the default manager has failed there is nothing left to try. An
      // unbuffered manager configured under the same name, in any letter case, is not tried twice.
      if (strcasecmp(manager, defaultManager) == 0) {
         *reason = "ObjLib_Open failed";
         return RuveDod_MakeError(RUVEDOD_OBJLIB, result);
      }
      Log("RUVEDOD-SPARSE: Opening unbuffered failed; trying Simple.\n");
      manager = defaultManager;
   }
}

/* Whether the platform would have this extent's tables handled with the given policy; this
 * platform never would. */
bool PlatformSuggestsGTPolicy(const char *, uint32_t)
{
   // Because of this constant answer, ChooseGTPolicy returns 2 for each of its words.
   return false;
}

/* The grain-table policy word of the settings; 2 unless the platform agrees to another. */
uint32_t ChooseGTPolicy(const char *path)
{
   const char *word = RuveDodLibSettings.gtPolicy;
   if (word == nullptr) {
      return 2;
   }
   if (strcasecmp(word, "auto") == 0 && PlatformSuggestsGTPolicy(path, 1)) {
      return 1;
   }
   if (strcasecmp(word, "ondemand") == 0 && PlatformSuggestsGTPolicy(path, 0)) {
      return 1;
   }
   if (strcasecmp(word, "preempt") == 0 && PlatformSuggestsGTPolicy(path, 0)) {
      return 0;
   }
   return 2;
}

/* Whether the extent-line text after the closing quote names the 4096-entry variant. */
bool NamesBigLegacyVariant(const std::string &rest)
{
   // The match is exact and case-sensitive, and a type without a name matches nothing.
   const char *name = RuveDodCreateTypeName(RUVEDOD_CREATE_NATIVE_DELTA);
   return name != nullptr && rest == name;
}

// Tries the current header at offset 0 and then the legacy one. On success exactly one of `header`
// and `legacyHeader` is set, and the rest of the open tells the two formats apart by which one is
// null. On failure neither is set.
RuveDodError LoadHeaders(SparseExtent *sparse, const std::string &rest, const char **reason)
{
   SparseExtentHeader *header =
      static_cast<SparseExtentHeader *>(Mem_AlignedCallocOrPanic(1, sizeof *header));
   RuveDodError result = SparseUtil_LoadHeaderFromObject(sparse->handle, 0, header);
   if (result == RUVEDOD_SUCCESS) {
      // From here the extent owns the buffer, and SparseExtentRelease frees it.
      sparse->header = header;
      return RUVEDOD_SUCCESS;
   }
   // Whatever made the first load fail, a read error included, the legacy format is tried, and the
   // error reported is the one from that second attempt.
   Aligned_Free(header);
   LegacySparseHeader *legacy =
      static_cast<LegacySparseHeader *>(Mem_AlignedCallocOrPanic(1, sizeof *legacy));
   result = SparseUtil_LoadLegacyHeader(sparse->handle, legacy);
   if (result != RUVEDOD_SUCCESS) {
      Aligned_Free(legacy);
      *reason = "Failed to load header.";
      return result;
   }
   sparse->legacyHeader = legacy;
   // The variant comes from the extent line, not from the header. It decides how many entries a
   // table has, so it must be known before the bounds are checked.
   sparse->legacyBig = NamesBigLegacyVariant(rest) ? 1 : 0;
   return RUVEDOD_SUCCESS;
}

/* Version and flag rules of a new header. */
RuveDodError CheckVersion(SparseExtent *sparse, const char **reason)
{
   SparseExtentHeader *header = sparse->header;
   if (header->version >= 4) {
      *reason = "Unsupported file header version.";
      return RUVEDOD_UNSUPPORTEDDISKVERSION;
   }
   // Version 3 is refused for any flag outside the accepted mask, while older versions have the
   // incompatible ones removed below.
   if (header->version == 3 && (header->flags & ~SPARSEFLAG_VERSION3_ACCEPTED) != 0) {
      *reason = "Unsupported incompatible flags.";
      return RUVEDOD_UNSUPPORTEDFEATURE;
   }
   if (header->version < 3 && (header->flags & SPARSEFLAG_INCOMPAT_FLAGS) != 0) {
      Warning("RUVEDOD-SPARSE: Dropping incompatible flags from disk whose version pre-dates "
              "incompatible flags.\n");
      header->flags &= SPARSEFLAG_COMPAT_FLAGS;
      // The flags are changed in memory only; this mark lets the close of a writable extent put
      // them on disk.
      sparse->headerDirty = 1;
   }
   return RUVEDOD_SUCCESS;
}

// Accepts powers of two from 8 to 65536 sectors: 128 passes, 96 and 0 fail. The big legacy variant
// may go below 8, down to a single sector.
RuveDodError CheckGrainSize(const SparseExtent *sparse, const char **reason)
{
   uint64_t grainSize = SparseExtentGrainSize(sparse);
   bool smallAllowed = sparse->legacyHeader != nullptr && sparse->legacyBig;
   if (!IsPowerOfTwo(grainSize) || (!smallAllowed && grainSize < kLegacyMinGrainSectors) ||
       grainSize > kMaxGrainSectors) {
      *reason = "Failed to check header.";
      return RUVEDOD_NEEDSREPAIR;
   }
   return RUVEDOD_SUCCESS;
}

/* [start, start + count) lies inside the file's first `fileSectors` sectors. */
bool Inside(uint64_t start, uint64_t count, uint64_t fileSectors)
{
   // Comparing with the space left avoids the sum `start + count`, which could wrap. The first
   // test must come first, or the subtraction itself would wrap. With 100 sectors, start 90 and
   // count 10 fit, and count 11 does not.
   return start <= fileSectors && count <= fileSectors - start;
}

/*
 * The fields that size the grain directory, the tables and the reads of both, checked against
 * the file, so that a damaged header gives an error instead of a huge allocation, and no table
 * is ever written over a header, the descriptor area or a directory.
 */
RuveDodError CheckBounds(const SparseExtent *sparse, uint64_t fileSectors, const char **reason)
{
   *reason = "Header fields out of range.";
   // Sizes taken from header fields; nothing is allocated from them in this function.
   const uint64_t numGTs = SparseExtentNumGTs(sparse);
   const uint64_t gdSectors = SparseUtil_GDSectors(numGTs);
   const uint64_t gtSectors = SparseUtil_GTSectors(SparseExtentGTEsPerGT(sparse));
   if (sparse->legacyHeader != nullptr) {
      const LegacySparseHeader *legacy = sparse->legacyHeader;
      // The directory must start behind the header and end within the file, and the file must have
      // room for at least one table. For the big variant the next free sector may not lie before
      // the end of the directory.
      if (legacy->rootOffset < LEGACY_HEADER_SECTORS ||
          !Inside(legacy->rootOffset, gdSectors, fileSectors) || gtSectors > fileSectors ||
          (sparse->legacyBig && legacy->freeSector < legacy->rootOffset + gdSectors)) {
         return RUVEDOD_INVALIDDISK;
      }
      return RUVEDOD_SUCCESS;
   }
   const SparseExtentHeader *header = sparse->header;
   const char *saneReason = nullptr;
   if (!SparseUtil_HeaderLooksSane(header, &saneReason)) {
      *reason = saneReason;
      return RUVEDOD_INVALIDDISK;
   }
   // Sector 0 holds the header, so metadata can start at 1 at the earliest.
   uint64_t metadataStart = 1;
   // Either both fields are zero or both must describe an area inside the file; a size with offset
   // 0 is refused.
   if (header->descriptorOffset != 0 || header->descriptorSize != 0) {
      if (header->descriptorOffset == 0 ||
          !Inside(header->descriptorOffset, header->descriptorSize, fileSectors)) {
         return RUVEDOD_INVALIDDISK;
      }
      // Cannot wrap, because the area was just shown to lie inside the file. A descriptor at
      // sector 1 with 20 sectors moves the first allowed directory sector to 21.
      metadataStart = header->descriptorOffset + header->descriptorSize;
   }
   if (header->gdOffset < metadataStart || !Inside(header->gdOffset, gdSectors, fileSectors) ||
       gtSectors > fileSectors) {
      return RUVEDOD_INVALIDDISK;
   }
   if ((header->flags & SPARSEFLAG_USE_REDUNDANT) != 0) {
      // The second directory meets the same rules as the first and may not share a sector with it.
      // With the first at 21 and 4 sectors long, a second at 24 overlaps and one at 25 does not.
      if (header->rgdOffset < metadataStart ||
          !Inside(header->rgdOffset, gdSectors, fileSectors) ||
          (header->rgdOffset < header->gdOffset + gdSectors &&
           header->gdOffset < header->rgdOffset + gdSectors)) {
         *reason = "Invalid redundant grain directory offset.";
         return RUVEDOD_INVALIDDISK;
      }
   }
   return RUVEDOD_SUCCESS;
}

/* The footer of a stream-optimised file replaces a header whose directory is at the end. */
RuveDodError ReadFooter(SparseExtent *sparse, uint64_t fileBytes, const char **reason)
{
   SparseExtentHeader *header = sparse->header;
   // The footer is read from the second-to-last sector, as the last one is for the end-of-stream
   // marker. A file shorter than two sectors is refused first, since the offset would wrap below
   // zero.
   if (header->gdOffset == SPARSE_GD_AT_END) {
      SparseExtentHeader footer;
      RuveDodError result = fileBytes < 2 * SPARSE_SECTOR_SIZE
                               ? RUVEDOD_INVALIDDISK
                               : SparseUtil_LoadHeaderFromObject(
                                    sparse->handle, fileBytes - 2 * SPARSE_SECTOR_SIZE, &footer);
      // A footer that again places the directory at the end gives no usable offset, so it is
      // refused like an unreadable one.
      if (result != RUVEDOD_SUCCESS || footer.gdOffset == SPARSE_GD_AT_END) {
         *reason = "Unable to read footer.";
         return RUVEDOD_INVALIDDISK;
      }
      *header = footer;
      // Lets the close of a writable extent store the footer's values in the header at the start
      // of the file.
      sparse->headerDirty = 1;
   }
   // Also reached when no footer was needed; an offset of zero means that there is no directory to
   // use.
   if (header->gdOffset == 0) {
      *reason = "";
      return RUVEDOD_NEEDSREPAIR;
   }
   return RUVEDOD_SUCCESS;
}

// Asks whether the file system can hold the file at its largest. A read-only extent cannot grow,
// so its present size counts; a writable one is taken as fully allocated, which is its metadata
// plus its whole capacity.
RuveDodError CheckFileSizeLimit(SparseExtent *sparse, uint64_t fileBytes, const char **reason)
{
   uint64_t largest = fileBytes;
   if (!SparseExtentIsReadOnly(sparse)) {
      uint64_t metadata = 0;
      if (sparse->header != nullptr) {
         metadata = sparse->header->overhead;
      } else {
         // A legacy header stores no such total, so it is added up from the directory, all tables
         // and the header area.
         metadata = SparseUtil_GDSectors(SparseExtentNumGTs(sparse)) +
                    SparseUtil_GTSectors(SparseExtentGTEsPerGT(sparse)) *
                       SparseExtentNumGTs(sparse) + LEGACY_HEADER_SECTORS;
      }
      largest = (metadata + SparseExtentCapacity(sparse)) * SPARSE_SECTOR_SIZE;
   }
   if (!RuveDodIsSizeSupported(sparse->fileName, largest, 1)) {
      *reason = "Underlying file system does not support files that large.";
      return RuveDod_MakeError(RUVEDOD_FILEIO, kFileTooBig);
   }
   return RUVEDOD_SUCCESS;
}

/* Open steps 10b to 10d: the consistency check and the legacy marking it leads to. */
RuveDodError CheckConsistency(SparseExtent *sparse, const char **reason)
{
   // An unclean shutdown, or the setting, asks for the full check and otherwise the quick one
   // runs. Only a cleanly closed extent with a current header that is opened read-only skips both;
   // a legacy extent is checked even then.
   const bool unclean = sparse->header != nullptr && sparse->header->uncleanShutdown != 0;
   const bool full = RuveDodLibSettings.alwaysFullCheck || unclean;
   const bool skip = !full && sparse->header != nullptr && SparseExtentIsReadOnly(sparse);
   bool damaged = false;
   if (!skip) {
      RuveDodCheckSummary summary = {};
      ExtentCheckResult *report = nullptr;
      RuveDodError result = SparseExtentCheckInternal(sparse, full, &summary, &report);
      if (result != RUVEDOD_SUCCESS) {
         *reason = full ? "Failed trying to check disk for errors (regular check)."
                        : "Failed trying to check disk for errors (quick check).";
         return result;
      }
      // A successful call with a report means that damage was found; a failed call means that the
      // check could not be completed. Only the presence of the report matters here, so it is freed
      // at once.
      damaged = report != nullptr;
      SparseExtentFreeCheckResult(report);
   }
   // Done before the damage is returned, so that a damaged legacy extent is marked as well. A
   // failed write is logged and does not by itself fail the open.
   if (sparse->legacyHeader != nullptr && !SparseExtentIsReadOnly(sparse) &&
       SparseUtil_LegacyMarkConsistency(sparse->legacyHeader, damaged)) {
      sparse->headerDirty = 1;
      if (SparseUtil_WriteHeader(sparse) != RUVEDOD_SUCCESS) {
         Log("RUVEDOD-SPARSE: Failed to write header to update consistency info\n");
      }
   }
   if (damaged) {
      *reason = "Disk needs repair.";
      return RUVEDOD_NEEDSREPAIR;
   }
   return RUVEDOD_SUCCESS;
}

// A null `compression` after success means that grains are stored plain. An unknown algorithm
// fails the open, since its grains could not be decoded.
RuveDodError LookUpCompression(SparseExtent *sparse, const char **reason)
{
   const SparseExtentHeader *header = sparse->header;
   if (header == nullptr || (header->flags & SPARSEFLAG_COMPRESSED) == 0 ||
       header->compressionAlgorithm == SPARSE_COMPRESSALGORITHM_NONE) {
      return RUVEDOD_SUCCESS;
   }
   sparse->compression = Compression_GetAlgorithm(header->compressionAlgorithm);
   if (sparse->compression == nullptr) {
      Log("RUVEDOD-SPARSE: \"%s\" : unknown compression algorithm %d.\n", sparse->fileName,
          header->compressionAlgorithm);
      *reason = "Unknown compression algorithm.";
      return RUVEDOD_CMPUNSUP;
   }
   return RUVEDOD_SUCCESS;
}

/*
 * The end sector of a stream-optimised file: its last sector is the end-of-stream marker
 * when it holds one. A writer killed before its close leaves the last record's tail there
 * instead; the end then stays at the file's end with a marker due, so that the next append
 * cannot overwrite that tail.
 */
uint64_t StreamEndSector(SparseExtent *sparse, uint64_t fileBytes)
{
   uint64_t end = fileBytes / SPARSE_SECTOR_SIZE;
   if (end == 0 || fileBytes % SPARSE_SECTOR_SIZE != 0) {
      sparse->eosMarkerDue = 1;
      // Rounds up so that an append starts behind a partial sector: with 512-byte sectors, 1300
      // bytes give 3. An empty file gives 0.
      return (fileBytes + SPARSE_SECTOR_SIZE - 1) / SPARSE_SECTOR_SIZE;
   }
   uint8_t *last = static_cast<uint8_t *>(Mem_AlignedCallocOrPanic(1, SPARSE_SECTOR_SIZE));
   // A failed read counts as no marker, so the last sector is kept and not overwritten.
   bool marker = ObjLib_Read(sparse->handle, last, SPARSE_SECTOR_SIZE,
                             fileBytes - SPARSE_SECTOR_SIZE) == OBJLIB_SUCCESS;
   for (uint32_t i = 0; marker && i < SPARSE_SECTOR_SIZE; i++) {
      marker = last[i] == 0;
   }
   Aligned_Free(last);
   if (marker) {
      // The next append may replace the marker sector: 100 sectors ending in a marker give end 99,
      // and without one the end stays at 100.
      return end - 1;
   }
   Log("RUVEDOD-SPARSE: \"%s\" : no end-of-stream marker; appending behind the last record.\n",
       sparse->fileName);
   sparse->eosMarkerDue = 1;
   return end;
}

/* Steps 4 to 11 of open, over an extent whose object is open. */
RuveDodError OpenSteps(SparseExtent *sparse, const std::string &rest, const char **reason)
{
   RuveDodError result = LoadHeaders(sparse, rest, reason);
   if (result == RUVEDOD_SUCCESS && sparse->header != nullptr) {
      result = CheckVersion(sparse, reason);
   }
   if (result == RUVEDOD_SUCCESS) {
      result = CheckGrainSize(sparse, reason);
   }
   if (result != RUVEDOD_SUCCESS) {
      return result;
   }
   uint64_t fileBytes = 0;
   ObjLibError sized = ObjLib_GetSize(sparse->handle, &fileBytes);
   if (sized != OBJLIB_SUCCESS) {
      *reason = "Failed to determine file size.";
      return RuveDod_MakeError(RUVEDOD_OBJLIB, sized);
   }
   if (SparseExtentIsNoIO(sparse) || SparseExtentIsReadOnly(sparse)) {
      sparse->fileSizeBytes = fileBytes;
   }
   // Whole sectors only; for a stream-optimised file StreamEndSector replaces this value below.
   sparse->endSector = fileBytes / SPARSE_SECTOR_SIZE;
   if (sparse->header != nullptr && (sparse->header->flags & SPARSEFLAG_EMBEDDED_LBA) != 0) {
      result = ReadFooter(sparse, fileBytes, reason);
      /* A footer that replaced the header meets the header's rules too. */
      if (result == RUVEDOD_SUCCESS) {
         result = CheckVersion(sparse, reason);
      }
      if (result == RUVEDOD_SUCCESS) {
         result = CheckGrainSize(sparse, reason);
      }
      if (result != RUVEDOD_SUCCESS) {
         return result;
      }
      sparse->endSector = StreamEndSector(sparse, fileBytes);
   }
   // Has to follow the footer, because a header whose directory is marked as being at the end has
   // no real directory offset to test.
   result = CheckBounds(sparse, fileBytes / SPARSE_SECTOR_SIZE, reason);
   if (result != RUVEDOD_SUCCESS) {
      return result;
   }
   // A caller that gave no size gets the capacity from the header.
   if (sparse->head.params.numSectors == 0) {
      sparse->head.params.numSectors = SparseExtentCapacity(sparse);
   }
   // Without I/O neither the consistency check nor the grain metadata is needed, so an extent that
   // the check would refuse can still be opened this way for repair.
   if (!SparseExtentIsNoIO(sparse)) {
      if (RuveDodLibSettings.checkFileSizeLimit) {
         result = CheckFileSizeLimit(sparse, fileBytes, reason);
      }
      if (result == RUVEDOD_SUCCESS) {
         result = CheckConsistency(sparse, reason);
      }
      if (result == RUVEDOD_SUCCESS) {
         result = SparseExtentInitGrainMD(sparse);
         if (result != RUVEDOD_SUCCESS) {
            *reason = "Failed to init meta data cache.";
         }
      }
   }
   if (result == RUVEDOD_SUCCESS) {
      result = LookUpCompression(sparse, reason);
   }
   return result;
}

} // namespace

// Frees everything the extent owns and then the extent itself, without writing anything. It serves
// a failed open as well as the close, so the handle and the key reference may be unset.
extern "C" void SparseExtentRelease(SparseExtent *sparse)
{
   if (sparse->handle != 0) {
      ObjLib_Close(&sparse->handle);
   }
   SparseExtentFreeGrainMD(sparse);
   if (sparse->keyedData != nullptr) {
      CryptoKeyedData_Release(sparse->keyedData);
   }
   Aligned_Free(sparse->header);
   Aligned_Free(sparse->legacyHeader);
   Mem_Free(sparse->fileName);
   Mem_Free(sparse->descBasePath);
   Mem_Free(sparse);
}

extern "C" {

// On success the caller gets the extent through `*out` and must end it with SparseExtentClose; on
// failure `*out` is null and nothing remains to be freed.
RuveDodError SparseExtentOpen(ExtentOpenParams *params, const char *line, const char *dir,
                              uint32_t extraSize, CryptoKeyedData *keyedData, Extent **out)
{
   *out = nullptr;
   // A null line is treated as empty and so fails at the first quote.
   const char *text = line != nullptr ? line : "";
   const char *reason = "";
   std::string name;
   std::string rest;
   // Parsed before anything is allocated, so this failure can return directly.
   RuveDodError result = ParseExtentLine(text, &name, &rest, &reason);
   if (result != RUVEDOD_SUCCESS) {
      Log("RUVEDOD-SPARSE: \"%s\" : failed to %s (%d): %s\n", text, "parse",
          static_cast<int>(result), reason);
      return result;
   }
   SparseExtent *sparse = reinterpret_cast<SparseExtent *>(
      ExtentAllocate(sizeof(SparseExtent), extraSize, &SparseExtentInterface, params));
   sparse->fileName = Mem_StrdupOrPanic(JoinToDescriptorDir(dir, name).c_str());
   sparse->descBasePath = Mem_StrdupOrPanic(dir != nullptr ? dir : "");
   if (keyedData != nullptr) {
      // The extent holds its own reference, dropped in SparseExtentRelease, so the caller keeps
      // its own.
      sparse->keyedData = CryptoKeyedData_AddRef(keyedData);
   }
   sparse->gtPolicy = ChooseGTPolicy(sparse->fileName);
   result = OpenObject(sparse, &reason);
   if (result == RUVEDOD_SUCCESS) {
      result = OpenSteps(sparse, rest, &reason);
   }
   if (result != RUVEDOD_SUCCESS) {
      // Logged before the release, which frees the file name.
      Log("RUVEDOD-SPARSE: \"%s\" : failed to %s (%d): %s\n", sparse->fileName, "open",
          static_cast<int>(result), reason);
      SparseExtentRelease(sparse);
      return result;
   }
   Log_Level(kLogOpen, "RUVEDOD-SPARSE: \"%s\" : open successful (%" PRIu64 " sectors).\n",
             sparse->fileName, sparse->head.params.numSectors);
   *out = &sparse->head;
   return RUVEDOD_SUCCESS;
}

// Carries on after errors and returns the first one, and the extent is freed in either case, so
// the caller must not use it again. Disk order is table changes, end-of-stream marker, header.
RuveDodError SparseExtentClose(Extent *extent)
{
   static const char fn[] = "SparseExtentClose";
   SparseExtent *sparse = SparseExtentOf(extent);
   RuveDodError result = RUVEDOD_SUCCESS;
   auto keep = [&result](RuveDodError error) {
      if (result == RUVEDOD_SUCCESS) result = error;
   };
   // Turns false when the flush or the marker write fails, which keeps the header from being
   // marked clean.
   bool tablesOnDisk = true;
   if (!SparseExtentIsNoIO(sparse) && sparse->handle != 0) {
      RuveDodError flushed = SparseExtentFlushTableChanges(sparse, true);
      tablesOnDisk = flushed == RUVEDOD_SUCCESS;
      keep(flushed);
   }
   if (!SparseExtentIsReadOnly(sparse) && !SparseExtentIsNoIO(sparse) && sparse->handle != 0) {
      // The marker goes to the end sector, directly behind the last record, and stays due if its
      // write fails.
      if (sparse->eosMarkerDue) {
         void *zero = Mem_AlignedCallocOrPanic(1, SPARSE_SECTOR_SIZE);
         ObjLibError written = ObjLib_Write(sparse->handle, zero, SPARSE_SECTOR_SIZE,
                                            sparse->endSector * SPARSE_SECTOR_SIZE);
         Aligned_Free(zero);
         if (written != OBJLIB_SUCCESS) {
            Log("RUVEDOD-SPARSE: Failed to write EOS marker: %s (%d).\n",
                ObjLib_ErrorMessage(written), static_cast<int>(written));
            tablesOnDisk = false;
            keep(RuveDod_MakeError(RUVEDOD_OBJLIB, written));
         } else {
            sparse->eosMarkerDue = 0;
         }
      }
      /* Clean only once everything the header vouches for is on disk. */
      if (tablesOnDisk && sparse->header != nullptr && sparse->header->uncleanShutdown != 0) {
         sparse->header->uncleanShutdown = 0;
         sparse->headerDirty = 1;
      }
      // A dirty header is written even if the tables failed. It then still carries its unclean
      // mark, and CheckConsistency runs the full check at the next open.
      if (sparse->headerDirty) {
         RuveDodError written = SparseUtil_WriteHeader(sparse);
         if (written != RUVEDOD_SUCCESS) {
            Log("RUVEDOD-SPARSE: Failed to write out header: %s (%d).\n",
                RuveDod_Err2String(written), static_cast<int>(written));
            keep(written);
         }
      }
   }
   /* A NOIO open read the header only, and its close checks nothing either. */
   if (sparse->handle != 0 && !SparseExtentIsNoIO(sparse) &&
       (!SparseExtentIsReadOnly(sparse) || RuveDodLibSettings.alwaysFullCheck)) {
      RuveDodCheckSummary summary = {};
      ExtentCheckResult *report = nullptr;
      if (SparseExtentCheckInternal(sparse, RuveDodLibSettings.alwaysFullCheck, &summary,
                                    &report) != RUVEDOD_SUCCESS) {
         Log("Failed trying to check disk for errors on close.\n");
      }
      SparseExtentFreeCheckResult(report);
   }
   if (sparse->handle != 0) {
      // Saved for the message, since the close call gets the handle by address and may change it.
      uint32_t shown = sparse->handle;
      ObjLibError closed = ObjLib_Close(&sparse->handle);
      // Keeps SparseExtentRelease from closing the object a second time.
      sparse->handle = 0;
      if (closed != OBJLIB_SUCCESS) {
         Log("RUVEDOD-SPARSE:%s: Failed to close objhandle %d: %s (%" PRIu64 ")\n", fn, shown,
             ObjLib_ErrorMessage(closed), static_cast<uint64_t>(closed));
         keep(RuveDod_MakeError(RUVEDOD_OBJLIB, closed));
      }
   }
   // Has to come before the release, which frees the name printed here.
   Log_Level(kLogClose, "RUVEDOD-SPARSE: \"%s\" : closed.\n", sparse->fileName);
   SparseExtentRelease(sparse);
   return result;
}

} // extern "C"

// SparseExtentOpen passes this table to ExtentAllocate, which ties the extent to these operations.
// Operations without a sparse version use the shared ExtentDefault functions. In C++ the named
// initialisers must follow the order of the struct's declaration, so a new entry has to go in its
// declared place.
const ExtentInterface SparseExtentInterface = {
   .typeName = "sparse",
   .Open = SparseExtentOpen,
   .Close = SparseExtentClose,
   .RWv = SparseExtentRWv,
   .DoRWv = SparseExtentDoRWv,
   .CheckCreateParams = SparseExtentCheckCreateParams,
   .CheckFileSystemLimits = SparseExtentCheckFileSystemLimits,
   .Create = SparseExtentCreate,
   .ComposeExtentLine = SparseExtentComposeExtentLine,
   .ComposeFileName = SparseExtentComposeFileName,
   .EmbeddedDescriptorSector = SparseExtentEmbeddedDescriptorSector,
   .GetInfo = SparseExtentGetInfo,
   .SetInfo = SparseExtentSetInfo,
   .GetFragmentation = SparseExtentGetFragmentation,
   .Defragment = SparseExtentDefragment,
   .Shrink = SparseExtentShrink,
   .GetReclaimableSectors = SparseExtentGetReclaimableSectors,
   .Check = SparseExtentCheck,
   .Repair = SparseExtentRepair,
   .FreeCheckResult = SparseExtentFreeCheckResult,
   .GetLegacyInfo = SparseExtentGetLegacyInfo,
   .SetLegacyInfo = SparseExtentSetLegacyInfo,
   .WaitForIO = SparseExtentWaitForIO,
   .SetPerformanceHint = SparseExtentSetPerformanceHint,
   .Poll = SparseExtentPoll,
   .InvalidateGrains = SparseExtentInvalidateGrains,
   .GetAllocatedSectorChunks = SparseExtentGetAllocatedSectorChunks,
   .GetAllocatedSectorChunksNative = ExtentDefaultAllChunksNative,
   .Sync = SparseExtentSync,
   .GetSizeInfo = SparseExtentGetSizeInfo,
   .GetSpaceUsed = SparseExtentGetSpaceUsed,
   .CloneFileCopy = ExtentDefaultNotImplemented,
   .StartOp = ExtentDefaultNotSupported<Extent *, RuveDodIOCompletion *>,
   .Unmap = ExtentDefaultUnmap,
   .GetOpaqueInfo = ExtentDefaultGetOpaqueInfo,
};
