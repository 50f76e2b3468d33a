/*
 * Hosted sparse extents: creating the file, the checks of create parameters, the extent line
 * and file name, and the two recognisers the descriptor opener calls.
 */
#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "base/log.h"
#include "base/utilMem.h"
#include "file/fileIO.h"
#include "objlib/objLib.h"
#include "objlib/objLibError.h"
#include "ruvedod/formats/sparse/compression.h"
#include "ruvedod/formats/flat/flatCommon.h"
#include "ruvedod/base/ruveDodCreate.h"
#include "ruvedod/base/ruveDodSize.h"
#include "ruvedod/base/ruveDodState.h"
#include "ruvedod/formats/sparse/sparse.h"

namespace {

constexpr int kLogCreate = 1546;
constexpr uint64_t kMinGrainSectors = 8;
/* The bound open applies: larger grains would size one grain buffer beyond reason. */
constexpr uint64_t kMaxGrainSectors = 0x10000;

// Tests for a single set bit: 8 & 7 is 0, so 8 passes, while 12 & 11 is 8, so 12 fails. Zero needs
// its own test because 0 & (0 - 1) is also 0.
bool IsPowerOfTwo(uint64_t value)
{
   return value != 0 && (value & (value - 1)) == 0;
}

// Carries the open descriptor and the first error through a run of writes, so WriteExtent can
// issue them one after another and read the outcome once at the end. It neither opens nor closes
// fd; SparseExtentCreate does both.
struct Writer {
   FileIODescriptor fd;
   RuveDodError result = RUVEDOD_SUCCESS;

   /* Writes bytes at a sector; the first failure is kept and later writes are skipped. */
   bool Write(const void *data, size_t bytes, uint64_t byteOffset, const char *onFailure)
   {
      if (result != RUVEDOD_SUCCESS) {
         return false;
      }
      // The offset is in bytes, so callers multiply their sector numbers by SPARSE_SECTOR_SIZE
      // first.
      FileIOResult written = FileIO_Pwrite(&fd, data, bytes, byteOffset);
      if (written != FILEIO_SUCCESS) {
         char line[96];
         // onFailure serves as the format string and receives one int, so each message passed in
         // must hold exactly one %d. A longer text is cut to the buffer.
         snprintf(line, sizeof line, onFailure, static_cast<int>(written));
         Log("%s\n", line);
         result = RuveDod_MakeError(RUVEDOD_FILEIO, written);
         return false;
      }
      return true;
   }
};

// Reads param->legacyMagic without a null test; WriteExtent makes that test before calling. The
// sector positions come from the layout, the disk's identity and geometry from legacyMagic.
void FillLegacyHeader(const ExtentCreateParam *param, const SparseLayout &layout,
                      LegacySparseHeader *legacy)
{
   const RuveDodLegacyMagic *magic = param->legacyMagic;
   memset(legacy, 0, sizeof *legacy);
   legacy->magicNumber = LEGACY_SPARSE_MAGICNUMBER;
   legacy->version = 3;
   legacy->flags = LEGACYFLAG_CHECKCAPABLE | LEGACYFLAG_BIG | LEGACYFLAG_VERSIONED;
   legacy->grainSize = static_cast<uint32_t>(param->grainSize);
   legacy->rootOffset = static_cast<uint32_t>(layout.firstBlock);
   legacy->numRootEntries = static_cast<uint32_t>(layout.numGTs);
   legacy->freeSector = static_cast<uint32_t>(layout.overhead);
   legacy->generation = magic->generation;
   legacy->savedGeneration = magic->generation;
   // The union holds either root geometry or parent data, and LEGACYFLAG_ROOT tells which. A root
   // describes this extent as length x 1 x 1, so the product equals its sector count, and the
   // geometry given in legacyMagic goes to the total fields.
   if (magic->isRoot) {
      legacy->flags |= LEGACYFLAG_ROOT;
      legacy->numSectors = static_cast<uint32_t>(param->length);
      legacy->u.root.cylinders = static_cast<uint32_t>(param->length);
      legacy->u.root.heads = 1;
      legacy->u.root.sectors = 1;
      legacy->totalCylinders = magic->root.totalCylinders;
      legacy->totalHeads = magic->root.totalHeads;
      legacy->totalSectors = magic->root.totalSectors;
   } else {
      // A child takes its sector count from the total capacity in legacyMagic, not from
      // param->length as a root does.
      legacy->numSectors = magic->totalCapacity;
      SparseUtil_CopyField(legacy->u.child.parentFileName, LEGACY_PARENT_NAME_SIZE,
                           magic->child.parentFileName);
      legacy->u.child.parentGeneration = magic->child.parentGeneration;
   }
   SparseUtil_CopyField(legacy->driveType, sizeof legacy->driveType, magic->driveType);
   legacy->diskNum = magic->diskNum;
   legacy->numDisks = magic->numDisks;
   legacy->totalCapacity = magic->totalCapacity;
   // Zero means the caller gave no value, so the default is stored; virtualHWVersion is treated
   // the same way.
   legacy->singleCOWDiskSize =
      magic->singleCOWDiskSize != 0 ? magic->singleCOWDiskSize : LEGACY_DEFAULT_SINGLE_COW_SIZE;
   legacy->virtualHWVersion = magic->virtualHWVersion != 0 ? magic->virtualHWVersion
                                                           : LEGACY_DEFAULT_VIRTUAL_HW_VERSION;
   legacy->toolsVersion = magic->toolsVersion;
}

// Fills the header in memory only. An unsupported compression algorithm is refused before any
// field is set, so the caller must not write the header unless this returns success.
RuveDodError FillHeader(const ExtentCreateParam *param, const SparseLayout &layout,
                        SparseExtentHeader *header)
{
   memset(header, 0, sizeof *header);
   if (param->compressAlgorithm != SPARSE_COMPRESSALGORITHM_NONE &&
       Compression_GetAlgorithm(param->compressAlgorithm) == nullptr) {
      Log("RUVEDOD-SPARSE: Unsupported compression algorithm %d.\n",
          static_cast<int>(param->compressAlgorithm));
      return RUVEDOD_CMPUNSUP;
   }
   uint32_t flags = SPARSEFLAG_VALID_NEWLINE_DETECTOR;
   if (param->streamOptimized) {
      flags |= SPARSEFLAG_EMBEDDED_LBA;
   }
   /* A stream-optimised header names no redundant directory, so it keeps no redundant
    * tables either: they would be located from an rgdOffset of 0, over the header. */
   if (param->compressAlgorithm != SPARSE_COMPRESSALGORITHM_NONE) {
      flags |= SPARSEFLAG_COMPRESSED;
   } else if (RuveDodLibSettings.redundantMetadata && !param->streamOptimized) {
      flags |= SPARSEFLAG_USE_REDUNDANT;
   }
   header->magicNumber = SPARSE_MAGICNUMBER;
   header->flags = flags;
   // The version is derived from the flags, so this must follow the last change to them. A new
   // flag has to be added above this line to be counted.
   header->version = SparseUtil_VersionForFlags(flags);
   header->capacity = param->length;
   header->grainSize = param->grainSize;
   header->descriptorOffset = layout.descriptorOffset;
   header->descriptorSize = layout.descriptorSize;
   header->numGTEsPerGT = layout.numGTEsPerGT;
   // The directory positions must match the blocks WriteExtent writes. A stream-optimised header
   // names the first block as its only directory; otherwise the first block is the redundant
   // directory and the second the main one. Both offsets are recorded even when
   // SPARSEFLAG_USE_REDUNDANT is off.
   if (param->streamOptimized) {
      header->rgdOffset = 0;
      header->gdOffset = layout.firstBlock;
   } else {
      header->rgdOffset = layout.firstBlock;
      header->gdOffset = layout.secondBlock;
   }
   header->overhead = layout.overhead;
   // Goes with SPARSEFLAG_VALID_NEWLINE_DETECTOR above: these bytes let a reader notice that a
   // text-mode transfer altered line endings in the file.
   memcpy(header->newlineTest, SPARSE_NEWLINE_TEST, sizeof header->newlineTest);
   header->compressionAlgorithm = static_cast<uint16_t>(param->compressAlgorithm);
   return RUVEDOD_SUCCESS;
}

/* Pieces of one write: a 2 TiB disk's GD or a large descriptor area is no one buffer. */
constexpr uint64_t kPieceSectors = 128;

/* One directory block: the GD, naming the pregenerated GTs behind it unless they are made on
 * first use. The GTs themselves read as zeros because the file is extended past them. */
void WriteBlock(Writer *w, const ExtentCreateParam *param, const SparseLayout &layout,
                uint64_t blockStart, const char *onFailure)
{
   Log_Level(kLogCreate, "Creating GD @%#I64x\n", blockStart);
   if (!param->dynamicAllocGT) {
      Log_Level(kLogCreate, "Creating GT @%#I64x\n", blockStart + layout.gdSectors);
   }
   constexpr uint64_t kSlotsPerSector = SPARSE_SECTOR_SIZE / 4;
   // One buffer is reused for each piece. Each pass refills the slots it is about to write, so
   // nothing stale from the piece before reaches the file.
   std::vector<uint32_t> piece(kPieceSectors * kSlotsPerSector);
   // Goes through the directory in pieces of at most kPieceSectors: a directory of 300 sectors is
   // written as 128, 128 and 44.
   for (uint64_t done = 0; done < layout.gdSectors;) {
      const uint64_t sectors = std::min(kPieceSectors, layout.gdSectors - done);
      for (uint64_t j = 0; j < sectors * kSlotsPerSector; j++) {
         // The slot counts from the start of the directory, not of the piece, so table positions
         // run on across pieces. With blockStart 21, gdSectors 1 and gtSectors 4, slots 0, 1 and 2
         // hold sectors 22, 26 and 30.
         const uint64_t slot = done * kSlotsPerSector + j;
         piece[j] = param->dynamicAllocGT
                       ? 0
                       : static_cast<uint32_t>(blockStart + layout.gdSectors +
                                               slot * layout.gtSectors);
      }
      if (!w->Write(piece.data(), sectors * SPARSE_SECTOR_SIZE,
                    (blockStart + done) * SPARSE_SECTOR_SIZE, onFailure)) {
         // No error is returned from here, because the Writer has kept it and WriteExtent hands it
         // on.
         return;
      }
      done += sectors;
   }
}

// Zero-fills a range of sectors in pieces, all from one shared buffer that must stay unmodified. A
// count of 0 writes nothing.
void WriteZeros(Writer *w, uint64_t firstSector, uint64_t sectors, const char *onFailure)
{
   static const std::vector<uint8_t> zeros(kPieceSectors * SPARSE_SECTOR_SIZE, 0);
   for (uint64_t done = 0; done < sectors;) {
      const uint64_t n = std::min(kPieceSectors, sectors - done);
      if (!w->Write(zeros.data(), n * SPARSE_SECTOR_SIZE,
                    (firstSector + done) * SPARSE_SECTOR_SIZE, onFailure)) {
         return;
      }
      done += n;
   }
}

// Writes all metadata of a new extent: headers, zeroed descriptor area, directory blocks, and last
// a write that fixes the file length. Write failures are collected in w, while a missing
// legacyMagic or unsupported compression returns at once. Either way the file may be partly
// written, and SparseExtentCreate removes it.
RuveDodError WriteExtent(Writer *w, const ExtentCreateParam *param)
{
   SparseLayout layout;
   // The same inputs go into the layout here as in SparseExtentCheckCreateParams, so the overhead
   // checked there matches the one written, provided the library setting has not changed in
   // between.
   SparseUtil_ComputeLayout(param, RuveDodLibSettings.newExtentGTEsPerGT, &layout);
   if (layout.legacyHeader) {
      if (param->legacyMagic == nullptr) {
         return RUVEDOD_INVAL;
      }
      LegacySparseHeader legacy;
      FillLegacyHeader(param, layout, &legacy);
      w->Write(&legacy, sizeof legacy, 0, "Failed to create legacy sparse header: %d");
   }
   // This is tested separately from legacyHeader, not as its alternative, and the layout gives the
   // header's sector, so this header need not sit at the start of the file.
   if (layout.newHeader) {
      SparseExtentHeader header;
      RuveDodError filled = FillHeader(param, layout, &header);
      if (filled != RUVEDOD_SUCCESS) {
         return filled;
      }
      w->Write(&header, sizeof header, layout.newHeaderSector * SPARSE_SECTOR_SIZE,
               "Failed to create sparse header: %d");
   }
   // Write would skip by itself after an earlier failure; testing the result here also keeps the
   // log from announcing a descriptor area that is not created.
   if (layout.descriptorSize != 0 && w->result == RUVEDOD_SUCCESS) {
      Log_Level(kLogCreate, "Creating ED @%#I64x\n", layout.descriptorOffset);
      WriteZeros(w, layout.descriptorOffset, layout.descriptorSize,
                 "Failed to create embedded descriptor: %d");
   }
   if (layout.newHeader) {
      // Each block's directory points at the tables right behind it, so the two copies share no
      // tables.
      WriteBlock(w, param, layout, layout.firstBlock, "Failed to create primary GD: %d");
      WriteBlock(w, param, layout, layout.secondBlock, "Failed to create secondary GD: %d");
   } else {
      WriteBlock(w, param, layout, layout.firstBlock, "Failed to create secondary GD: %d");
   }
   static const uint8_t zeroSector[SPARSE_SECTOR_SIZE] = {};
   if (param->streamOptimized && layout.newHeader) {
      // The zero sector goes after the metadata, at sector number overhead: with an overhead of
      // 128 the file becomes 129 sectors long. The other branch writes just the last metadata
      // byte, giving exactly 128 sectors, and skips an overhead of 0 because the offset would wrap
      // below zero.
      w->Write(zeroSector, sizeof zeroSector, layout.overhead * SPARSE_SECTOR_SIZE,
               "Failed to grow file: %d");
   } else if (layout.overhead != 0) {
      /* Also a legacy file reaches the end of its tables, else its first grain would land
       * on them. */
      w->Write(zeroSector, 1, layout.overhead * SPARSE_SECTOR_SIZE - 1,
               "Failed to grow file: %d");
   }
   return w->result;
}

} // namespace

extern "C" {

// Any type other than RUVEDOD_SPARSE_NEW yields sector 5, although SparseExtentCheckCreateParams
// accepts an embedded descriptor only for the new type.
uint64_t SparseExtentEmbeddedDescriptorSector(const ExtentCreateParam *param)
{
   return param->sparseLegacyType == RUVEDOD_SPARSE_NEW ? 1 : 5;
}

// Checks values only and touches no file. SparseExtentCreate does not repeat these checks, so
// callers must run them first.
RuveDodError SparseExtentCheckCreateParams(ExtentCreateParam *param)
{
   const bool isNew = param->sparseLegacyType == RUVEDOD_SPARSE_NEW;
   // A grain of 128 sectors passes, 96 fails as no power of two and 4 as too small. legacyMagic
   // must be present exactly when the type is legacy, and tables made on first use are for legacy
   // extents only. The last condition tests a library setting, so a bad setting rejects every
   // create. All of this comes before the layout is computed from these values.
   if (!IsPowerOfTwo(param->grainSize) || param->grainSize < kMinGrainSectors ||
       param->grainSize > kMaxGrainSectors ||
       (param->sparseLegacyType != RUVEDOD_SPARSE_NEW &&
        param->sparseLegacyType != RUVEDOD_SPARSE_LEGACY) ||
       (param->legacyMagic == nullptr) != isNew || (!isNew && param->embeddedDescSize != 0) ||
       (isNew && param->dynamicAllocGT) || param->length > SPARSE_MAX_SECTORS ||
       param->embeddedDescSize > SPARSE_MAX_SECTORS ||
       !IsPowerOfTwo(RuveDodLibSettings.newExtentGTEsPerGT)) {
      return RUVEDOD_INVAL;
   }
   SparseLayout layout;
   SparseUtil_ComputeLayout(param, RuveDodLibSettings.newExtentGTEsPerGT, &layout);
   // Counts the extent as fully allocated: metadata and data together must stay within the sector
   // limit, and reaching it exactly is accepted.
   return layout.overhead + param->length <= SPARSE_MAX_SECTORS ? RUVEDOD_SUCCESS
                                                                : RUVEDOD_INVAL;
}

// The answer is in *fits; the return value is success either way, so callers must look at both.
RuveDodError SparseExtentCheckFileSystemLimits(ExtentCreateParam *param, RuveDodFsUsage **fsList,
                                               uint8_t *fits)
{
   SparseLayout layout;
   SparseUtil_ComputeLayout(param, RuveDodLibSettings.newExtentGTEsPerGT, &layout);
   // Only the metadata is added to the file system's usage, since a new sparse file holds no
   // grains yet. The size test below instead uses the full length plus metadata, the size the file
   // may grow to.
   RuveDodAddFileSystemID(fsList, param->backingFile, layout.overhead);
   *fits = RuveDodIsSizeSupported(param->backingFile,
                                  (param->length + layout.overhead) * SPARSE_SECTOR_SIZE,
                                  param->create ? 1 : 0)
              ? 1
              : 0;
   return RUVEDOD_SUCCESS;
}

// Creates the object, opens it, has WriteExtent fill it and closes it. Any failure after the
// object exists removes it again, so no half-written extent stays behind under that name unless
// the unlink fails too. The unnamed parameters are ignored.
RuveDodError SparseExtentCreate(ExtentCreateParam *param, CryptoKeyedData *, uint64_t,
                                RuveDodProgressRecord *, uint32_t)
{
   const char *path = param->backingFile;
   if (path == nullptr) {
      return RUVEDOD_INVAL;
   }
   RuveDodError result = RuveDodCreateObjectWithPermHint(path, param->hintFile);
   if (result != RUVEDOD_SUCCESS) {
      // Returns without the unlink below, so whatever already stands at this path is left alone.
      return result;
   }
   Writer w;
   // Puts the descriptor in a defined state before the open, which may fail.
   FileIO_Invalidate(&w.fd);
   FileIOResult opened =
      FileIO_Open(&w.fd, path, FILEIO_OPEN_ACCESS_READ | FILEIO_OPEN_ACCESS_WRITE,
                  FILEIO_ACTION_OPEN);
   if (opened != FILEIO_SUCCESS) {
      Log("RUVEDOD-SPARSE: failed to open backing file \"%s\" (%d)\n", path,
          static_cast<int>(opened));
      result = RuveDod_MakeError(RUVEDOD_FILEIO, opened);
   } else {
      result = WriteExtent(&w, param);
      if (result == RUVEDOD_SUCCESS) {
         Log_Level(kLogCreate, "RUVEDOD-SPARSE: creation of sparse disk \"%s\" successful.\n",
                   path);
      }
      // Closes after success and failure alike, and before the unlink, since some platforms refuse
      // to delete an open file. A failed close counts as a failed creation, but does not replace
      // an earlier error.
      FileIOResult closed = FileIO_Close(&w.fd);
      if (closed != FILEIO_SUCCESS) {
         Log("RUVEDOD-SPARSE: Error while closing descriptor for \"%s\": %s (%d)\n", path,
             FileIO_MsgError(closed), static_cast<int>(closed));
         if (result == RUVEDOD_SUCCESS) {
            result = RuveDod_MakeError(RUVEDOD_FILEIO, closed);
         }
      }
   }
   if (result != RUVEDOD_SUCCESS) {
      // A failed unlink is only logged, so the caller still gets the error that caused the
      // cleanup.
      ObjLibError unlinked = ObjLib_Unlink(path, 0, param->basePath);
      if (unlinked != OBJLIB_SUCCESS) {
         Log("RUVEDOD-SPARSE: Failed to unlink '%s': %s\n", path,
             ObjLib_ErrorMessage(unlinked));
      }
   }
   return result;
}

// Builds this extent's part of a descriptor line, newline included. If the relative name is
// disk-s001.vmdk, the text is SPARSE "disk-s001.vmdk". The caller owns the returned string; on
// failure *line is null.
RuveDodError SparseExtentComposeExtentLine(ExtentCreateParam *param, const char *descriptorDir,
                                           char **line)
{
   if (param->backingFile == nullptr) {
      *line = nullptr;
      return RUVEDOD_INVAL;
   }
   std::string text = "SPARSE \"";
   text += RelativeToDescriptor(descriptorDir, param->backingFile);
   text += "\"\n";
   *line = Mem_StrdupOrPanic(text.c_str());
   return RUVEDOD_SUCCESS;
}

// Gives just the quoted name, without the keyword and newline that SparseExtentComposeExtentLine
// adds. The caller must free the string.
char *SparseExtentComposeFileName(Extent *extent)
{
   const SparseExtent *sparse = SparseExtentOf(extent);
   std::string text = "\"";
   text += RelativeToDescriptor(sparse->descBasePath, sparse->fileName);
   text += "\"";
   return Mem_StrdupOrPanic(text.c_str());
}

// Any failure to load the header, read errors included, gives false and leaves the outputs
// untouched. Either output pointer may be null.
bool SparseExtentIsLegacySparse(uint32_t object, uint32_t *diskNum, uint32_t *numDisks)
{
   LegacySparseHeader legacy;
   if (SparseUtil_LoadLegacyHeader(object, &legacy) != RUVEDOD_SUCCESS) {
      return false;
   }
   if (diskNum != nullptr) *diskNum = legacy.diskNum;
   if (numDisks != nullptr) *numDisks = legacy.numDisks;
   return true;
}

// Offset and size are returned in bytes, but capacity stays in sectors as the header stores it.
// Output pointers may be null, and none is written when the result is false.
bool SparseExtentGetDescriptorInfo(uint32_t object, uint64_t headerSector, uint64_t *offset,
                                   uint64_t *size, uint64_t *capacity)
{
   SparseExtentHeader header;
   uint64_t fileBytes = 0;
   // The header sector is compared with the file's whole sectors before it is multiplied, so the
   // byte offset cannot overflow.
   if (ObjLib_GetSize(object, &fileBytes) != OBJLIB_SUCCESS ||
       headerSector >= fileBytes / SPARSE_SECTOR_SIZE ||
       SparseUtil_LoadHeaderFromObject(object, headerSector * SPARSE_SECTOR_SIZE, &header) !=
          RUVEDOD_SUCCESS) {
      return false;
   }
   uint64_t areaOffset = header.descriptorOffset;
   uint64_t areaSize = header.descriptorSize;
   const uint64_t fileSectors = fileBytes / SPARSE_SECTOR_SIZE;
   /* An area outside the file is no area: its size would drive the descriptor read. */
   if (areaOffset > fileSectors || areaSize > fileSectors - areaOffset) {
      // The header is still accepted, with a size of 0 meaning no embedded descriptor. In a file
      // of 100 sectors, an area at 90 of size 10 is kept and one of size 11 is dropped. Testing
      // the offset first keeps the subtraction from wrapping, and no sum of two header values is
      // formed that could overflow.
      areaOffset = 0;
      areaSize = 0;
   }
   if (offset != nullptr) *offset = areaOffset * SPARSE_SECTOR_SIZE;
   if (size != nullptr) *size = areaSize * SPARSE_SECTOR_SIZE;
   if (capacity != nullptr) *capacity = header.capacity;
   return true;
}

} // extern "C"
