/*
 * The digest journal: a set journal bit marks a chunk of the disk whose hashes are stale. Its
 * processing clears the hash bits of every such chunk and then the journal bit.
 *
 * A run of set bits is cut at the number of journal chunks: the padding bits of the journal's
 * last sector belong to no chunk, and a damaged bitmap that sets them must not clear hash bits
 * beyond the hash bitmap, in the hash entries that follow it.
 */
#include "base/log.h"
#include "base/utilMem.h"
#include "misc/container/bitvector.h"
#include "ruvedod/ops/digestLibInt.h"
#include "ruvedod/ops/ruveDodInt.h"
#include "ruvedod/ops/ruveDodMisc.h"

namespace {

// Turns journal bits into cleared hash bits, working on the disk in bounded pieces so that memory
// use does not grow with the disk. DigestLibFileProcessJournal reads a piece of the journal, finds
// its runs of set bits, converts chunk numbers to block numbers and hands each run to
// DigestLibReconcileHashBitmap, which edits the hash bitmap's sectors in place. Both take
// positions and counts from the handle's header, which must be filled in and consistent
// beforehand. The bitmaps held in memory by the handle are not touched.
constexpr uint64_t kJournalPieceSectors = 512;
constexpr uint64_t kHashPieceSectors = 1024;
constexpr uint64_t kBitsPerSector = 512 * 8;

/* ORs in the chunks the disk's top link has allocated, from firstChunk on. */
DigestLibError OrAllocated(DigestHandle *digest, BitVector *piece, uint64_t firstChunk,
                           uint64_t numChunks) {
   const uint64_t chunkSectors = digest->header.journalChunkSize / 512;
   // Passed by address: it carries the number of chunks asked for into the call.
   uint64_t nbBits = numChunks;
   BitVector *allocated = nullptr;
   const RuveDodError err = RuveDod_GetAllocatedSectorChunksInRange(
      digest->disk, 0, 1, chunkSectors, firstChunk * chunkSectors, 0, nullptr, nullptr, &nbBits,
      &allocated);
   if (!RuveDod_IsSuccess(err)) {
      Log(DIGESTLIB_LOG_PREFIX "%s: could not retrieve allocation bitmap: %s (%d).\n",
          "DigestLibFileProcessJournal", RuveDod_Err2String(err), err);
      return DIGESTLIB_RUVEDODERROR;
   }
   // With no bitmap returned the piece stays as the journal had it. A returned one is freed here
   // after its bits are merged in from bit 0, which stands for firstChunk.
   if (allocated != nullptr) {
      BitVector_OrAt(allocated, piece, 0);
      Mem_Free(allocated);
   }
   return DIGESTLIB_SUCCESS;
}

} // namespace

extern "C" {

DigestLibError DigestLibReconcileHashBitmap(DigestHandle *digest, uint64_t firstBlock,
                                            uint64_t numBlocks) {
   static const char fn[] = "DigestLibReconcileHashBitmap";
   const DigestHeader &h = digest->header;
   uint64_t end = firstBlock + numBlocks;
   // The last chunk of a disk may hold fewer blocks than a full one, so the range is cut at the
   // real number of blocks; an empty range is a success.
   if (end > h.numHashBlocks) {
      end = h.numHashBlocks;
   }
   if (firstBlock >= end) {
      return DIGESTLIB_SUCCESS;
   }
   // The last sector is inclusive, and end is at least 1 here, so end - 1 cannot wrap.
   const uint64_t lastSector = (end - 1) / kBitsPerSector;
   uint64_t sector = firstBlock / kBitsPerSector;
   BitVector *piece = BitVector_Alloc(kHashPieceSectors * kBitsPerSector);
   if (piece == nullptr) {
      return DIGESTLIB_MEM;
   }
   DigestLibError result = DIGESTLIB_SUCCESS;
   while (sector <= lastSector) {
      const uint64_t n = lastSector - sector + 1 < kHashPieceSectors ? lastSector - sector + 1
                                                                     : kHashPieceSectors;
      const uint64_t offset = h.hashBitmapStart + sector;
      if (DigestLibFileReadBitmap(digest, offset, n, piece) != DIGESTLIB_SUCCESS) {
         Log(DIGESTLIB_LOG_PREFIX "%s: could not read hash bitmap for disk at             offset %I64x.\n",
             fn, offset);
         result = DIGESTLIB_IO;
         break;
      }
      const uint64_t pieceFirst = sector * kBitsPerSector;
      // Bit positions within this piece; neighbouring bits in the same sectors are read and
      // written back unchanged. Clearing 10 blocks from 5000 reads sector 1, whose first bit is
      // block 4096, and clears bits 904 to 913. In later pieces from is 0.
      const uint64_t from = firstBlock > pieceFirst ? firstBlock - pieceFirst : 0;
      const uint64_t to = end - pieceFirst < n * kBitsPerSector ? end - pieceFirst
                                                                : n * kBitsPerSector;
      BitVector_SetRangeCounted(piece, from, to - from, false);
      if (DigestLibFileWriteBitmap(digest, offset, n, piece) != DIGESTLIB_SUCCESS) {
         Log(DIGESTLIB_LOG_PREFIX "%s: could not write hash bitmap for disk at             offset %I64x.\n",
             fn, offset);
         result = DIGESTLIB_IO;
         break;
      }
      sector += n;
   }
   Mem_Free(piece);
   return result;
}

// Mode 0 handles just the chunks the journal has marked; mode 1 also treats every chunk allocated
// in the disk's top link as stale. A read-only digest is left alone and reports success.
DigestLibError DigestLibFileProcessJournal(DigestHandle *digest, uint32_t mode) {
   static const char fn[] = "DigestLibFileProcessJournal";
   if ((digest->openFlags & RUVEDOD_OPEN_RDONLY) != 0) {
      return DIGESTLIB_SUCCESS;
   }
   const DigestHeader &h = digest->header;
   const uint64_t numChunks = h.numJournalChunks;
   // The block size must be non-zero and divide the chunk size, the rule of
   // DigestLibParamsAreSound; otherwise the block numbers below would not match the chunks.
   const uint64_t blocksPerChunk = h.journalChunkSize / h.blockSize;
   const uint64_t totalSectors = h.journalBitmapSectors;
   const uint64_t pieceSectors = totalSectors < kJournalPieceSectors ? totalSectors
                                                                     : kJournalPieceSectors;
   if (pieceSectors == 0) {
      return DIGESTLIB_SUCCESS;
   }
   BitVector *piece = BitVector_Alloc(pieceSectors * kBitsPerSector);
   if (piece == nullptr) {
      return DIGESTLIB_MEM;
   }
   DigestLibError result = DIGESTLIB_SUCCESS;
   bool processed = false;
   bool stop = false;
   for (uint64_t sector = 0; sector < totalSectors && !stop && result == DIGESTLIB_SUCCESS;) {
      const uint64_t n = totalSectors - sector < pieceSectors ? totalSectors - sector
                                                              : pieceSectors;
      const uint64_t offset = h.journalBitmapStart + sector;
      const uint64_t firstChunk = sector * kBitsPerSector;
      const uint64_t pieceBits = n * kBitsPerSector;
      if (DigestLibFileReadBitmap(digest, offset, n, piece) != DIGESTLIB_SUCCESS) {
         Log(DIGESTLIB_LOG_PREFIX "%s: could not read journal bitmap for disk at             offset %I64x.\n",
             fn, offset);
         result = DIGESTLIB_IO;
         break;
      }
      // A short last piece leaves the previous piece's bits in the rest of the buffer; they are
      // cleared so that they cannot lengthen a run.
      if (n < pieceSectors) {
         BitVector_SetRangeCounted(piece, pieceBits, piece->numBits - pieceBits, false);
      }
      if (mode == 1 && firstChunk < numChunks) {
         /* A journal of one piece asks for every chunk to the end of the disk. */
         const uint64_t wanted = totalSectors == n ? numChunks
                                 : numChunks - firstChunk < pieceBits ? numChunks - firstChunk
                                                                      : pieceBits;
         result = OrAllocated(digest, piece, firstChunk, wanted);
         if (result != DIGESTLIB_SUCCESS) {
            break;
         }
      }
      bool changed = false;
      uint64_t first = 0;
      uint64_t length = 0;
      uint64_t at = 0;
      while (at < pieceBits && BitVector_FindNextRun(piece, at, true, &first, &length) &&
             first < pieceBits) {
         // The bit index is relative to the piece, so the chunks of all earlier pieces are added.
         const uint64_t chunk = firstChunk + first;
         // Chunk numbers rise from here on, so the first one past the end finishes the whole pass.
         if (chunk >= numChunks) {
            stop = true;
            break;
         }
         if (first + length > pieceBits) {
            length = pieceBits - first;
         }
         // With 1000 chunks, a run of 50 bits from chunk 990 is cut to 10.
         if (length > numChunks - chunk) {
            length = numChunks - chunk;
         }
         BitVector_SetRangeCounted(piece, first, length, false);
         changed = true;
         processed = true;
         if (DigestLibReconcileHashBitmap(digest, chunk * blocksPerChunk,
                                          length * blocksPerChunk) != DIGESTLIB_SUCCESS) {
            Log(DIGESTLIB_LOG_PREFIX "%s: hash bitmap reconcile error at journal                  offset %I64x.\n",
                fn, offset);
            stop = true;
            break;
         }
         at = first + length;
      }
      // The journal sectors go back once per piece, after the hash bits of its runs. A stop before
      // this write leaves the journal bits set on disk, and the next pass clears the same hash
      // bits again, which does no harm.
      if (changed && DigestLibFileWriteBitmap(digest, offset, n, piece) != DIGESTLIB_SUCCESS) {
         Log(DIGESTLIB_LOG_PREFIX "%s: could not write journal bitmap for disk at                 offset %I64x.\n",
             fn, offset);
         result = DIGESTLIB_IO;
      }
      sector += n;
   }
   Mem_Free(piece);
   // The header is rewritten as valid only if some run was handled, so an empty journal leaves it
   // unchanged on disk.
   if (result == DIGESTLIB_SUCCESS && processed) {
      result = DigestLibFileFlush(digest, 1, DIGEST_FLUSH_HEADER);
   }
   return result;
}

} // extern "C"
