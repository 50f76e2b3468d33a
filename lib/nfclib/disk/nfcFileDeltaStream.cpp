/*
 * The delta-disk stream: after the disk back-end's metadata chunk, each data chunk is a run
 * of NfcFileDeltaDiskHdr records, each followed by the sectors it names.
 *
 * The producer walks the allocation bitmap of the disk in chunks of a size that fits the
 * caller's buffer: the disk's chunk size, halved while one chunk and its header do not fit,
 * then while it does not divide the capacity or the current sector (the bitmap query wants a
 * start on a chunk boundary, and a later Read may choose a larger chunk than the one before).
 * The cached bitmap counts chunks of the size it was fetched with; a Read that chooses another
 * size fetches a new one from curSector instead of reading the old bits with the new size.
 *
 * Each call returns within about 15 seconds on the disk stream's clock; a call that timed out
 * before sending anything sends one empty header, so the peer still sees progress.
 */
#include "nfclib/disk/nfcFileDelta.h"

#include <bit>
#include <cstring>

#include "base/utilMem.h"
#include "misc/container/bitvector.h"
#include "nfclib/disk/nfcFileDsk.h"
#include "nfclib/disk/nfcFileDskInt.h"
#include "nfclib/disk/nfcFileDskStream.h"
#include "nfclib/disk/nfcRuveDod.h"
#include "nfclib/nfcLog.h"

namespace {

constexpr uint64_t kSector = 512;
constexpr uint64_t kRunHdr = sizeof(NfcFileDeltaDiskHdr);
constexpr uint64_t kChunkHdr = sizeof(NfcFileDskStreamHdr);
constexpr uint64_t kDeadlineUs = kNfcFileDskStreamDeadlineUs;

uint64_t
Deadline()
{
   return NfcFileDskNowUs() + kDeadlineUs;
}

bool
Passed(uint64_t deadline)
{
   return NfcFileDskNowUs() > deadline;
}

/*
 * The chunk size of this Read, in sectors (see the file comment); a power of two, as the
 * bitmap query wants.
 */
uint64_t
ReadChunk(uint64_t chunk, uint64_t size, uint64_t capacity, uint64_t curSector)
{
   chunk = std::bit_floor(chunk);
   while (chunk > 1 && chunk * kSector + kRunHdr > size) {
      chunk /= 2;
   }
   while (chunk > 1 && (capacity % chunk != 0 || curSector % chunk != 0)) {
      chunk /= 2;
   }
   return chunk;
}

void
PutRunHdr(uint8_t *at, uint64_t startSector, uint64_t numSectors)
{
   const NfcFileDeltaDiskHdr hdr = {kNfcFileDeltaMagic, startSector, numSectors};
   memcpy(at, &hdr, sizeof hdr);
}

/* A fresh bitmap of chunks of c sectors from curSector into the cache; false on failure. */
bool
FetchBitmap(const char *tag, NfcFileDskHandle *h, uint64_t c)
{
   NfcFileDskInfo *info = h->info;
   Mem_Free(info->bitmap);
   info->bitmap = nullptr;
   info->bitmapBits = kNfcFileDeltaMaxBitmapBits;
   info->bitmapCursor = 0;
   info->bitmapChunk = c;
   NfcLogVerbose("%s: Getting new allocation bitmap, sector offset 0x%I64x, max bitmap size "
                 "0x%I64x\n", tag, h->curSector, info->bitmapBits);
   const RuveDodError err = Nfc_RuveDod_GetAllocatedSectorChunksInRange(
      h->disk, 0, 0, c, h->curSector, nullptr, nullptr, &info->bitmapBits, &info->bitmap);
   if (!Nfc_RuveDod_IsSuccess(err) || info->bitmap == nullptr) {
      NfcLogError("%s: Failed to get allocated sector chunks at sector offset 0x%I64x, bvSize "
                  "0x%I64x: %s (%d)\n", tag, h->curSector, info->bitmapBits,
                  Nfc_RuveDod_Err2String(err), err);
      h->lastError = Nfc_RuveDod_IsSuccess(err) ? RUVEDOD_INVAL : err;
      Mem_Free(info->bitmap);
      info->bitmap = nullptr;
      info->bitmapBits = 0;
      return false;
   }
   /* The disk library never describes more than it was asked for; hold it to that. */
   if (info->bitmapBits > info->bitmap->numBits) {
      info->bitmapBits = info->bitmap->numBits;
   }
   return true;
}

/* What one producing call does, so that every exit logs the same line. */
int64_t
ProduceRuns(const char *tag, NfcFileDskHandle *h, uint8_t *out, uint64_t size)
{
   NfcFileDskInfo *info = h->info;
   const uint64_t capacity = info->capacity;
   const uint64_t c = ReadChunk(info->chunkSize, size, capacity, h->curSector);
   const uint64_t chunkBytes = c * kSector;
   const uint64_t deadline = Deadline();
   if (h->curSector >= capacity) {
      return 0;
   }
   uint64_t written = 0;
   bool timedOut = false;
   while (!timedOut) {
      if (Passed(deadline)) {
         NfcLogWarning("%s: (1) exceeded timeout of %I64u while reading data\n", tag,
                       kDeadlineUs);
         timedOut = true;
         break;
      }
      if (info->bitmap == nullptr || info->bitmapCursor >= info->bitmapBits ||
          info->bitmapChunk != c) {
         if (!FetchBitmap(tag, h, c)) {
            return -1;
         }
      } else {
         NfcLogVerbose("%s: Using cached allocation bitmap.\n", tag);
      }
      NfcLogVerbose("%s: Processing allocation bitmap, sector offset 0x%I64x, bitmap size "
                    "0x%I64x, bitmap offset 0x%I64x\n", tag, h->curSector, info->bitmapBits,
                    info->bitmapCursor);
      if (info->bitmapBits == 0) {
         /* Nothing described from here: the rest of the disk holds no chunk. */
         h->curSector = capacity;
      }
      while (info->bitmapCursor < info->bitmapBits) {
         if (Passed(deadline)) {
            NfcLogWarning("%s: (2) exceeded timeout of %I64u while reading data\n", tag,
                          kDeadlineUs);
            timedOut = true;
            break;
         }
         uint64_t first = 0;
         uint64_t length = 0;
         if (!BitVector_FindNextRun(info->bitmap, info->bitmapCursor, true, &first, &length) ||
             first >= info->bitmapBits) {
            h->curSector += (info->bitmapBits - info->bitmapCursor) * c;
            info->bitmapCursor = info->bitmapBits;
            break;
         }
         const uint64_t space = size - written;
         if (space < chunkBytes + kRunHdr) {
            return static_cast<int64_t>(written);
         }
         uint64_t n = length < info->bitmapBits - first ? length : info->bitmapBits - first;
         const bool shortened = n > (space - kRunHdr) / chunkBytes;
         if (shortened) {
            n = (space - kRunHdr) / chunkBytes;
         }
         h->curSector += (first - info->bitmapCursor) * c;
         info->bitmapCursor = first;
         if (h->curSector >= capacity) {
            /* A bitmap that describes chunks past the end: nothing is there to send. */
            h->curSector = capacity;
            info->bitmapCursor = info->bitmapBits;
            break;
         }
         uint64_t sectors = n * c;
         if (sectors > capacity - h->curSector) {
            sectors = capacity - h->curSector;
         }
         PutRunHdr(out + written, h->curSector, sectors);
         NfcLogVerbose("%s: Read with sector offset = 0x%I64x, length = 0x%I64x\n", tag,
                       h->curSector, sectors);
         const RuveDodError err = Nfc_RuveDod_Read(h->disk, h->curSector, sectors,
                                                   out + written + kRunHdr, nullptr, nullptr);
         if (!Nfc_RuveDod_IsSuccess(err)) {
            NfcLogError("%s: Read failed offset = 0x%I64x, length = 0x%I64x : %s (%d).\n", tag,
                        h->curSector, sectors, Nfc_RuveDod_Err2String(err), err);
            h->lastError = err;
            return -1;
         }
         h->curSector += sectors;
         info->bitmapCursor += n;
         written += kRunHdr + sectors * kSector;
         if (shortened) {
            return static_cast<int64_t>(written);
         }
      }
      if (!timedOut && h->curSector >= capacity) {
         return static_cast<int64_t>(written);
      }
   }
   if (written == 0) {
      PutRunHdr(out, h->curSector, 0);
      written = kRunHdr;
   }
   return static_cast<int64_t>(written);
}

/* Whether a stream call on h may go on; otherwise a log line and lastError INVAL. */
bool
StreamReady(NfcFileDskHandle *h, const char *tag, const void *buffer, uint64_t size)
{
   const char *what = nullptr;
   if (h == nullptr || !h->opened || h->info == nullptr) {
      what = "The disk is not open";
   } else if (buffer == nullptr || size < kChunkHdr) {
      what = "The buffer cannot hold a chunk";
   }
   if (what == nullptr) {
      return true;
   }
   NfcLogError("%s: %s (%I64u bytes)\n", tag, what, size);
   if (h != nullptr) {
      h->lastError = RUVEDOD_INVAL;
   }
   return false;
}

/* Applies the runs of one data payload: its size, or -1 with lastError. */
int64_t
ConsumeRuns(NfcFileDskHandle *h, const uint8_t *payload, uint64_t size, NfcProgressFunc progress,
            void *progressData)
{
   static const char tag[] = "NfcFileDeltaDskWriteData";
   uint64_t deadline = Deadline();
   uint64_t at = 0;
   while (at < size) {
      const uint64_t left = size - at;
      NfcLogTrivia("In NfcFileDeltaDskWriteData write loop. bytes left to go = %I64u\n", left);
      NfcFileDeltaDiskHdr hdr;
      if (left < kRunHdr) {
         NfcLogError("%s: A delta header of %d bytes is cut short by the chunk (%I64u left)\n",
                     tag, static_cast<int>(kRunHdr), left);
         h->lastError = RUVEDOD_INVAL;
         return -1;
      }
      memcpy(&hdr, payload + at, sizeof hdr);
      if (hdr.numSectors > (left - kRunHdr) / kSector) {
         NfcLogError("%s: %I64u sectors @ %I64u reach past the end of the chunk (%I64u left)\n",
                     tag, hdr.numSectors, hdr.startSector, left);
         h->lastError = RUVEDOD_INVAL;
         return -1;
      }
      const uint64_t capacity = h->info->capacity;
      if (hdr.numSectors != 0 &&
          (hdr.startSector > capacity || hdr.numSectors > capacity - hdr.startSector)) {
         NfcLogError("%s: %I64u sectors @ %I64u reach past the capacity %I64u of disk %s\n",
                     tag, hdr.numSectors, hdr.startSector, capacity, NfcFileDskPath(h));
         h->lastError = RUVEDOD_INVAL;
         return -1;
      }
      h->curSector = hdr.startSector;
      if (hdr.numSectors == 0) {
         NfcLogVerbose("%s: Getting a NfcFileDeltaDiskHdr with 0 sectors. Skipping.\n", tag);
      } else {
         NfcLogVerbose("Writing %I64u sectors, @ %I64u\n", hdr.numSectors, hdr.startSector);
         const RuveDodError err = Nfc_RuveDod_Write(h->disk, hdr.startSector, hdr.numSectors,
                                                    payload + at + kRunHdr, nullptr, nullptr);
         if (!Nfc_RuveDod_IsSuccess(err)) {
            NfcLogError("Write failed curSector = %I64u, numSectors = %I64u : %s (%d)\n",
                        hdr.startSector, hdr.numSectors, Nfc_RuveDod_Err2String(err), err);
            h->lastError = err;
            return -1;
         }
         h->curSector += hdr.numSectors;
      }
      at += kRunHdr + hdr.numSectors * kSector;
      if (Passed(deadline)) {
         if (progress != nullptr &&
             !progress(progressData,
                       static_cast<int>(NfcFile_Percent(h->curSector, h->info->capacity)))) {
            h->lastError = RUVEDOD_CANCELLED;
            return -1;
         }
         deadline = Deadline();
      }
   }
   return static_cast<int64_t>(size);
}

} // namespace

extern "C" {

int64_t
NfcFileDeltaDskReadData(void *handle, void *payload, uint64_t size)
{
   static const char tag[] = "NfcFileDeltaDskReadData";
   NfcFileDskHandle *h = NfcFileDskOf(handle);
   if (!StreamReady(h, tag, payload, kChunkHdr)) {
      return -1;
   }
   const NfcFileDskInfo *info = h->info;
   NfcLogVerbose("%s: Entered with curSector = 0x%I64x capacity = 0x%I64x chunk size = 0x%I64x "
                 "buffer size = %I64u\n", tag, h->curSector, info->capacity, info->chunkSize,
                 size);
   int64_t ret = -1;
   if (size < kNfcFileDeltaMinPayload) {
      NfcLogError("%s: Buf size of %I64u is too small\n", tag, size);
      h->lastError = RUVEDOD_INVAL;
   } else if (info->chunkSize == 0) {
      NfcLogError("%s: The chunk size of disk '%s' is not known\n", tag, NfcFileDskPath(h));
      h->lastError = RUVEDOD_NOTSUPPORTED;
   } else {
      ret = ProduceRuns(tag, h, static_cast<uint8_t *>(payload), size);
   }
   NfcLogVerbose("%s: Exiting, ret is 0x%I64x, curSector is 0x%I64x\n", tag, ret,
                 h->curSector);
   return ret;
}

int64_t
NfcFileDeltaDskRead(void *handle, void *buffer, uint64_t size)
{
   NfcFileDskHandle *h = NfcFileDskOf(handle);
   if (!StreamReady(h, "NfcFileDeltaDskRead", buffer, size)) {
      return -1;
   }
   if (!h->metadataDone) {
      return NfcFileDskRead(handle, buffer, size);
   }
   auto *out = static_cast<uint8_t *>(buffer);
   NfcFileDskPutStreamHdr(out, false);
   const int64_t ret = NfcFileDeltaDskReadData(handle, out + kChunkHdr, size - kChunkHdr);
   return ret <= 0 ? ret : ret + static_cast<int64_t>(kChunkHdr);
}

int64_t
NfcFileDeltaDskWriteData(void *handle, const void *buffer, uint64_t size,
                         NfcProgressFunc progress, void *progressData)
{
   NfcFileDskHandle *h = NfcFileDskOf(handle);
   const auto *in = static_cast<const uint8_t *>(buffer);
   if (!StreamReady(h, "NfcFileDeltaDskWriteData", buffer, size)) {
      return -1;
   }
   NfcFileDskStreamHdr hdr;
   memcpy(&hdr, in, sizeof hdr);
   if (hdr.isMetadata != 0) {
      return NfcFileDskWrite(handle, buffer, size, progress, progressData);
   }
   const int64_t ret = ConsumeRuns(h, in + kChunkHdr, size - kChunkHdr, progress, progressData);
   return ret < 0 ? ret : ret + static_cast<int64_t>(kChunkHdr);
}

} // extern "C"
