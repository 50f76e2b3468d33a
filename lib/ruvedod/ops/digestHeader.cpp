/*
 * The digest header: its layout for a disk, its initialisation, the bitmaps it describes and
 * how they move to and from the digest disk; the handle that holds it.
 */
#include <cstring>
#include <new>

#include "base/log.h"
#include "base/utilMem.h"
#include "crypto/hashWin32.h"
#include "misc/container/bitvector.h"
#include "pendrix/mxuser.h"
#include "public/memaligned.h"
#include "ruvedod/ops/digestLibInt.h"

namespace {

// Lays out a digest disk in sectors: the header first, then the journal bitmap, the hash bitmap
// and, on an aligned sector, the hash entries. DigestLibFileInitHeader works out that layout in
// the handle's header, zeroes both bitmaps on disk and writes the header last. The bitmap and
// flush functions take their positions from the same header, so it must be filled in before they
// run. The handle owns its strings, bitmaps, lock and buffer pool, but not the two disks it points
// to.
constexpr uint64_t kZeroJournalSectors = 512;
constexpr uint64_t kZeroHashSectors = 1024;
constexpr uint64_t kBitmapTransferSectors = 4 * 1024 * 1024 / 512;

// Division rounded up: 4097 bits by 8 give (4097 + 7) / 8 = 513 bytes. The divisor must not be 0,
// and value + by - 1 must fit in 64 bits.
uint64_t CeilDiv(uint64_t value, uint64_t by) {
   return (value + by - 1) / by;
}

uint64_t RoundUp(uint64_t value, uint64_t to) {
   return CeilDiv(value, to) * to;
}

// Bytes per hash entry. The wide flag wins over the algorithm; otherwise algorithm 1 means SHA-1
// with 20 bytes, and every other value is taken as SHA-256 with 32.
uint8_t EntrySize(const DigestHandle *digest, uint8_t algorithm, uint8_t wide) {
   if (wide != 0) {
      return kDigestWideEntrySize;
   }
   return static_cast<uint8_t>(algorithm == 1 ? digest->sha1->digestLength
                                              : digest->sha256->digestLength);
}


/* Writes numSectors zero sectors from start in writes of at most perWrite sectors. */
DigestLibError ZeroRegion(DigestHandle *digest, uint64_t start, uint64_t numSectors,
                          uint64_t perWrite, const char *allocLine, const char *writeLine) {
   if (numSectors == 0) {
      return DIGESTLIB_SUCCESS;
   }
   const uint64_t bufSectors = numSectors < perWrite ? numSectors : perWrite;
   // BitVector_Alloc counts bits, hence sectors * 512 * 8. The words are written out just as
   // allocated, so they must start out cleared.
   BitVector *zeros = BitVector_Alloc(bufSectors * 512 * 8);
   if (zeros == nullptr) {
      Log(allocLine, "DigestLibZeroBitmaps");
      return DIGESTLIB_MEM;
   }
   DigestLibError result = DIGESTLIB_SUCCESS;
   for (uint64_t done = 0; done < numSectors;) {
      // The last write is the short one: 600 sectors at 512 per write go out as 512 and then 88.
      const uint64_t n = numSectors - done < bufSectors ? numSectors - done : bufSectors;
      if (!RuveDod_IsSuccess(
             RuveDod_Write(digest->digestDisk, start + done, n, zeros->words, nullptr, nullptr))) {
         Log(writeLine, "DigestLibZeroBitmaps", start + done);
         result = DIGESTLIB_IO;
         break;
      }
      done += n;
   }
   Mem_Free(zeros);
   return result;
}

/* Bitmap sectors between the digest disk and memory, in transfers of at most 4 MiB. */
DigestLibError MoveBitmap(DigestHandle *digest, uint64_t startSector, uint64_t numSectors,
                          uint8_t *bytes, bool write) {
   // The count of sectors done moves the disk position and the memory position together, 512 bytes
   // per sector. A failure ends the loop at once, and transfers made before it stay in effect.
   for (uint64_t done = 0; done < numSectors;) {
      const uint64_t n = numSectors - done < kBitmapTransferSectors ? numSectors - done
                                                                    : kBitmapTransferSectors;
      const RuveDodError err =
         write ? RuveDod_Write(digest->digestDisk, startSector + done, n, bytes + done * 512,
                               nullptr, nullptr)
               : RuveDod_Read(digest->digestDisk, startSector + done, n, bytes + done * 512,
                              nullptr, nullptr);
      if (!RuveDod_IsSuccess(err)) {
         if (write) {
            Log(DIGESTLIB_LOG_PREFIX "%s: could not write the bitmap: %s (%d).\n",
                "DigestLibFileWriteBitmap", RuveDod_Err2String(err), err);
         } else {
            Log(DIGESTLIB_LOG_PREFIX "%s: could not read the bitmap: %s (%d).\n",
                "DigestLibFileReadBitmap", RuveDod_Err2String(err), err);
         }
         return DIGESTLIB_IO;
      }
      done += n;
   }
   return DIGESTLIB_SUCCESS;
}

} // namespace

extern "C" {

// Builds the handle by hand: a zeroed aligned block, placement new, then the hash algorithms that
// EntrySize asks for their lengths. The header inside the handle serves directly as the buffer of
// disk reads and writes.
DigestHandle *DigestLibAllocHandle(void) {
   void *block = Mem_AlignedCallocOrPanic(1, sizeof(DigestHandle));
   DigestHandle *digest = new (block) DigestHandle();
   memset(&digest->header, 0, sizeof digest->header);
   digest->sha1 = CryptoHash_SHA1();
   digest->sha256 = CryptoHash_SHA256();
   // Room for one header per buffer. A full opening sets the pool up again with larger buffers
   // once the header has been read.
   BufferPool_Init(&digest->bufferPool, kDigestHeaderSectors * 512);
   return digest;
}

// Counterpart of DigestLibAllocHandle. It does not close disk or digestDisk, so a caller that owns
// the digest disk closes it first, and one that merely borrowed it can free the handle and go on
// using the disk.
void DigestLibFreeHandle(DigestHandle *digest) {
   if (digest == nullptr) {
      return;
   }
   if (digest->ioSema != nullptr) {
      MXUser_DestroyExclLock(digest->ioSema);
   }
   BufferPool_Drain(&digest->bufferPool);
   Mem_Free(digest->hashBitmap);
   Mem_Free(digest->journalBitmap);
   Mem_Free(digest->path);
   Mem_Free(digest->parentPath);
   // The object came from placement new, so its destructor is called explicitly before the aligned
   // block is released.
   digest->~DigestHandle();
   Aligned_Free(digest);
}

// Block 4096 with chunk 1048576 passes; block 512 with chunk 768 fails, since 768 is not a
// multiple of 512. The first test also keeps a block size of 0 away from the last modulo. Code
// that divides by these sizes relies on the rule: a block is at least one sector and a chunk holds
// a whole number of blocks.
bool DigestLibParamsAreSound(uint32_t blockSize, uint32_t chunkSize) {
   return blockSize >= 512 && blockSize % 512 == 0 && chunkSize >= blockSize &&
          chunkSize % blockSize == 0;
}

bool DigestLibIsNormalOpen(uint32_t flags) {
   /* Without OPEN_MULTIWRITER no-change-track opens nothing, with it the digest is not
    * checked: either way only an opening with I/O and change tracking is a full one. */
   return (flags & (RUVEDOD_OPEN_NOIO | RUVEDOD_OPEN_NOCHANGETRACK)) == 0;
}

// The sectors land directly in the given struct, so a buffer passed here needs room for
// kDigestHeaderSectors * 512 bytes.
RuveDodError DigestLibReadHeader(DiskHandle disk, DigestHeader *header) {
   return RuveDod_Read(disk, 0, kDigestHeaderSectors, header, nullptr, nullptr);
}

DigestLibError DigestLibFileReadBitmap(DigestHandle *digest, uint64_t startSector,
                                       uint64_t numSectors, BitVector *bitmap) {
   return MoveBitmap(digest, startSector, numSectors, reinterpret_cast<uint8_t *>(bitmap->words),
                     false);
}

DigestLibError DigestLibFileWriteBitmap(DigestHandle *digest, uint64_t startSector,
                                        uint64_t numSectors, const BitVector *bitmap) {
   // MoveBitmap takes a mutable pointer because it serves both directions; with write set it just
   // passes the words to RuveDod_Write, so dropping const changes nothing.
   return MoveBitmap(digest, startSector, numSectors,
                     reinterpret_cast<uint8_t *>(const_cast<uint32_t *>(bitmap->words)), true);
}

// Writes the selected parts, and a bitmap that is not held in memory is skipped without error. A
// read-only digest reports success with nothing written.
DigestLibError DigestLibFileFlush(DigestHandle *digest, uint8_t valid, uint32_t what) {
   static const char fn[] = "DigestLibFileFlush";
   if ((digest->openFlags & RUVEDOD_OPEN_RDONLY) != 0) {
      return DIGESTLIB_SUCCESS;
   }
   DigestHeader &h = digest->header;
   if ((what & DIGEST_FLUSH_JOURNAL) != 0 && digest->journalBitmap != nullptr &&
       DigestLibFileWriteBitmap(digest, h.journalBitmapStart, h.journalBitmapSectors,
                                digest->journalBitmap) != DIGESTLIB_SUCCESS) {
      Log(DIGESTLIB_LOG_PREFIX "%s: could not write the journal bitmap.\n", fn);
      return DIGESTLIB_IO;
   }
   if ((what & DIGEST_FLUSH_HASHES) != 0 && digest->hashBitmap != nullptr &&
       DigestLibFileWriteBitmap(digest, h.hashBitmapStart, h.hashBitmapSectors,
                                digest->hashBitmap) != DIGESTLIB_SUCCESS) {
      Log(DIGESTLIB_LOG_PREFIX "%s: could not write the hash bitmap.\n", fn);
      return DIGESTLIB_IO;
   }
   // The header goes last, so a failed bitmap write returns before a header with the new valid
   // value reaches the disk.
   if ((what & DIGEST_FLUSH_HEADER) != 0) {
      h.valid = valid;
      const RuveDodError err = RuveDod_Write(digest->digestDisk, 0, kDigestHeaderSectors, &h,
                                             nullptr, nullptr);
      if (!RuveDod_IsSuccess(err)) {
         Log(DIGESTLIB_LOG_PREFIX "%s: could not write digest header: %s (%d).\n", fn,
             RuveDod_Err2String(err), err);
         return DIGESTLIB_IO;
      }
   }
   return DIGESTLIB_SUCCESS;
}

// Needs the bitmap starts and sizes already set in the header. A clear hash bit means the block
// has no usable hash, so the old hash entries can stay where they are.
DigestLibError DigestLibZeroBitmaps(DigestHandle *digest) {
   const DigestHeader &h = digest->header;
   DigestLibError err =
      ZeroRegion(digest, h.journalBitmapStart, h.journalBitmapSectors, kZeroJournalSectors,
                 DIGESTLIB_LOG_PREFIX "%s: failed to allocate memory for journal bitmap.\n",
                 DIGESTLIB_LOG_PREFIX "%s: could not write journal bitmap at             offset %I64x.\n");
   if (err == DIGESTLIB_SUCCESS) {
      err = ZeroRegion(digest, h.hashBitmapStart, h.hashBitmapSectors, kZeroHashSectors,
                       DIGESTLIB_LOG_PREFIX "%s: failed to allocate memory for hash bitmap.\n",
                       DIGESTLIB_LOG_PREFIX "%s: could not write hash bitmap at              offset %I64x.\n");
   }
   return err;
}

DigestLibError DigestLibFileInitHeader(const DigestLibCreateParams *params, uint64_t capacity,
                                       uint32_t contentID, uint8_t keepParams,
                                       uint8_t copyFirstSector, DigestHandle *digest) {
   static const char fn[] = "DigestLibFileInitHeader";
   DigestHeader &h = digest->header;
   // coveredSectors has 32 bits, so a disk of 2^32 sectors (2 TiB) or more is refused before
   // anything is changed.
   if (capacity >> 32 != 0) {
      Log(DIGESTLIB_LOG_PREFIX "%s: a disk of %I64u sectors is too large for a digest.\n", fn,
          capacity);
      return DIGESTLIB_TOOLARGE;
   }
   /* The uncovered tail is kept from a header that was one; a new header has none. */
   const uint32_t uncovered =
      h.magic == kDigestMagic && h.uncoveredSectors <= capacity ? h.uncoveredSectors : 0;
   // The order of choice is the header's own parameters when keepParams is set, then the caller's,
   // then these defaults.
   DigestLibCreateParams p = {kDigestDefaultChunkSize, kDigestDefaultBlockSize, 1, 0, 0};
   if (keepParams) {
      p = {h.journalChunkSize, h.blockSize, h.hashAlgorithm, h.wideEntries, h.extraFlag};
   } else if (params != nullptr) {
      p = *params;
   }
   if (!DigestLibParamsAreSound(p.hashBlockSize, p.journalChunkSize)) {
      Log(DIGESTLIB_LOG_PREFIX "%s: invalid block size %u or journal chunk size %u.\n", fn,
          p.hashBlockSize, p.journalChunkSize);
      return DIGESTLIB_INVALID;
   }
   // The kept parameters and the uncovered tail have been copied out by now. Both refusals come
   // earlier too, so a refused call leaves the header as it was.
   memset(&h, 0, sizeof h);
   h.journalChunkSize = p.journalChunkSize;
   h.blockSize = p.hashBlockSize;
   h.hashAlgorithm = p.hashAlgorithm;
   h.wideEntries = p.wideEntries;
   h.extraFlag = p.extraFlag;
   h.uncoveredSectors = uncovered;

   h.entrySize = EntrySize(digest, h.hashAlgorithm, h.wideEntries);
   // Cannot wrap: uncovered was accepted only when it is at most the capacity.
   h.coveredSectors = static_cast<uint32_t>(capacity) - uncovered;
   h.contentID = contentID;
   h.magic = kDigestMagic;
   h.numHashBlocks = static_cast<uint32_t>(CeilDiv(h.coveredSectors, h.blockSize / 512));
   if (copyFirstSector) {
      const RuveDodError err = RuveDod_Read(digest->disk, 0, 1, h.firstSector, nullptr, nullptr);
      if (!RuveDod_IsSuccess(err)) {
         Log(DIGESTLIB_LOG_PREFIX "%s: read failed with: %s (%d).\n", fn,
             RuveDod_Err2String(err), err);
         return DIGESTLIB_IO;
      }
      h.hasFirstSector = 1;
   }
   // Widened before the multiplication, because 2^23 covered sectors times 512 would already
   // overflow 32 bits. For example, 2097152 sectors with 1 MiB chunks and 4096-byte blocks give
   // 1024 chunks and 262144 blocks, hence bitmaps of 128 and 32768 bytes, or 1 and 64 sectors.
   h.numJournalChunks =
      static_cast<uint32_t>(CeilDiv(static_cast<uint64_t>(h.coveredSectors) * 512,
                                    h.journalChunkSize));
   h.journalBitmapBytes = static_cast<uint32_t>(CeilDiv(h.numJournalChunks, 8));
   h.hashBitmapBytes = static_cast<uint32_t>(CeilDiv(h.numHashBlocks, 8));
   h.journalBitmapSectors = CeilDiv(h.journalBitmapBytes, 512);
   h.hashBitmapSectors = CeilDiv(h.hashBitmapBytes, 512);
   h.journalBitmapStart = kDigestHeaderSectors;
   h.hashBitmapStart = kDigestHeaderSectors + h.journalBitmapSectors;
   h.hashEntriesStart = RoundUp(h.hashBitmapStart + h.hashBitmapSectors, kDigestEntryAlignSectors);
   h.bufferSectors = h.wideEntries ? kDigestWideBufferSectors : kDigestBufferSectors;
   // Sectors of entries for one chunk: 20-byte entries, 1 MiB chunks and 4096-byte blocks give 20
   // * 1048576 / (4096 * 512) = 10.
   h.entrySectorsPerChunk = static_cast<uint64_t>(h.entrySize) * h.journalChunkSize /
                            (static_cast<uint64_t>(h.blockSize) * 512);
   h.one = 1;

   // Uses the layout just computed. When it fails, the new header is not written.
   DigestLibError err = DigestLibZeroBitmaps(digest);
   if (err != DIGESTLIB_SUCCESS) {
      Log(DIGESTLIB_LOG_PREFIX "%s: could not zero bitmaps for digest\n", fn);
      return err;
   }
   return DigestLibFileFlush(digest, 1, DIGEST_FLUSH_HEADER);
}

// Estimates the sectors a digest for the given capacity needs, from the handle's header. In a
// header that is still zero the sizes fall back to the defaults, and algorithm 0 counts as
// SHA-256, the longer entry.
DigestLibError DigestLib_FileEstimateSize(DigestHandle *digest, uint64_t capacity,
                                          uint64_t *sectors) {
   if (digest == nullptr || sectors == nullptr) {
      return DIGESTLIB_INVALID;
   }
   const DigestHeader &h = digest->header;
   const uint32_t blockSize = h.blockSize != 0 ? h.blockSize : kDigestDefaultBlockSize;
   const uint32_t chunkSize = h.journalChunkSize != 0 ? h.journalChunkSize
                                                      : kDigestDefaultChunkSize;
   const uint64_t blocks = CeilDiv(capacity, blockSize / 512 != 0 ? blockSize / 512 : 1);
   const uint64_t chunks = CeilDiv(capacity, chunkSize / 512 != 0 ? chunkSize / 512 : 1);
   const uint64_t entry = EntrySize(digest, h.hashAlgorithm, h.wideEntries);
   const uint64_t entrySectors = CeilDiv(blocks * entry, 512);
   const uint64_t metadata =
      (2 * CeilDiv(chunks, 4096) + 135 + CeilDiv(blocks, 4096)) / kDigestEntryAlignSectors *
      kDigestEntryAlignSectors;
   *sectors = RoundUp((entrySectors + metadata) * 101 / 100, 2048);
   return DIGESTLIB_SUCCESS;
}

} // extern "C"
