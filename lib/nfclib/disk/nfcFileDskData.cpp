/*
 * The data chunks of a disk stream: the sectors from curSector on, read straight into the
 * chunk a buffer's window at most at a time and encoded there as runs of data sectors and of
 * zero sectors; and their decoding into the stream buffer of the receiving disk, which is
 * written out when full, at the capacity, or before a zero run that a freshly made disk need
 * not have written.
 */
#include "nfclib/disk/nfcFileDskStream.h"
#include "nfclib/disk/nfcFileDskInt.h"

#include <algorithm>
#include <cstring>

#include <emmintrin.h>

#include "nfclib/disk/nfcRuveDod.h"
#include "nfclib/nfcLog.h"

namespace {

constexpr uint64_t kSector = 512;
constexpr uint64_t kRunHdr = sizeof(NfcFileDskRunHdr);

/* Sectors that f free bytes hold, each with the share of a run header that it may need. */
uint64_t
SectorRoom(uint64_t f)
{
   return (f - 8 * (f / kSector)) / kSector;
}

/* True when the n bytes at p (a whole number of 64-byte blocks) are zero: one pass over them,
 * a block of four vector words at a time, left at the first block that is not zero. */
bool
BlocksAreZero(const uint8_t *p, uint64_t n)
{
   for (uint64_t off = 0; off < n; off += 64) {
      const auto *v = reinterpret_cast<const __m128i *>(p + off);
      const __m128i any =
         _mm_or_si128(_mm_or_si128(_mm_loadu_si128(v), _mm_loadu_si128(v + 1)),
                      _mm_or_si128(_mm_loadu_si128(v + 2), _mm_loadu_si128(v + 3)));
      if (_mm_movemask_epi8(_mm_cmpeq_epi8(any, _mm_setzero_si128())) != 0xFFFF) {
         return false;
      }
   }
   return true;
}

/* Data sectors are told by their first word; only zero sectors are read to the end. */
bool
IsZeroSector(const uint8_t *sector)
{
   uint64_t first;
   memcpy(&first, sector, sizeof first);
   return first == 0 && BlocksAreZero(sector, kSector);
}

/* The end of the run that starts at sector i of the k. */
uint64_t
RunEnd(const uint8_t *sectors, uint64_t i, uint64_t k, bool data)
{
   if (!data) {
      /* A hole is mostly a whole zero run: one test tells. */
      const uint64_t full = std::min<uint64_t>(kNfcFileDskZeroRunMax, k - i);
      if (BlocksAreZero(sectors + i * kSector, full * kSector)) {
         return i + full;
      }
   }
   uint64_t end = i + 1;
   while (end < k && (data ? !IsZeroSector(sectors + end * kSector)
                           : end - i < kNfcFileDskZeroRunMax &&
                                IsZeroSector(sectors + end * kSector))) {
      end++;
   }
   return end;
}

void
PutRunHdr(uint8_t *at, uint32_t count, bool data)
{
   NfcFileDskRunHdr hdr = {};
   hdr.magic = NFC_FILE_DSK_RUN_MAGIC;
   hdr.countFlags = static_cast<uint16_t>(count | (data ? NFC_FILE_DSK_RUN_DATA : 0));
   memcpy(at, &hdr, sizeof hdr);
}

/*
 * Encodes in place the k sectors (k at most one buffer, so a count never reaches bit 15) that
 * were read to out + kRunHdr; answers the bytes of runs now at out. Runs end with the pass.
 * The runs never overtake the sectors still to be read: a data run starts at most where its
 * sectors lie less the header, and a zero run gives back 504 bytes or more, so a data run's
 * sectors stay where they are until a zero run has come before them, and then move down.
 */
uint64_t
EncodeRunsInPlace(uint8_t *out, uint64_t k)
{
   const uint8_t *sectors = out + kRunHdr;
   uint64_t pos = 0;
   for (uint64_t i = 0; i < k;) {
      const bool data = !IsZeroSector(sectors + i * kSector);
      const uint64_t end = RunEnd(sectors, i, k, data);
      if (data && pos != i * kSector) {
         memmove(out + pos + kRunHdr, sectors + i * kSector, (end - i) * kSector);
      }
      PutRunHdr(out + pos, static_cast<uint32_t>(end - i), data);
      pos += kRunHdr + (data ? (end - i) * kSector : 0);
      i = end;
   }
   return pos;
}

/* Writes `sectors` sectors from source (the stream buffer's, or a payload's that fill it) at
 * curSector; false with lastError. */
bool
WriteBuffered(NfcFileDskHandle *h, const char *tag, uint64_t sectors, const void *source)
{
   const RuveDodError err =
      Nfc_RuveDod_Write(h->disk, h->curSector, sectors, source, nullptr, nullptr);
   if (Nfc_RuveDod_IsSuccess(err)) {
      return true;
   }
   NfcLogError("%s: Write failed curSector = %I64d,numSectors = %lu for disk %s: %s (%d)\n",
               "NfcFileDskWriteDataHelper", h->curSector, static_cast<unsigned long>(sectors),
               NfcFileDskPath(h), Nfc_RuveDod_Err2String(err), err);
   NfcLogError("%s: Write failed curSector = %I64d, numSectors = %d :%s (%d)\n", tag,
               h->curSector, static_cast<int>(sectors), Nfc_RuveDod_Err2String(err), err);
   h->lastError = err;
   return false;
}

/*
 * Zeroes n sectors of the stream buffer from sector at. Its zero prefix (a window of zero runs
 * leaves the whole buffer zero) is not written again, so a stream of holes costs no stores.
 */
void
ZeroBuffered(NfcFileDskHandle *h, uint64_t at, uint64_t n)
{
   auto *buf = static_cast<uint8_t *>(h->streamBuf);
   const uint64_t from = std::max<uint64_t>(at, h->bufZeroTo);
   if (from < at + n) {
      memset(buf + from * kSector, 0, (at + n - from) * kSector);
   }
   if (at <= h->bufZeroTo) {
      h->bufZeroTo = static_cast<uint32_t>(std::max<uint64_t>(h->bufZeroTo, at + n));
   }
}

/* The run being decoded. */
struct RunState {
   uint64_t left; /* sectors */
   bool data;
};

/* A failed or refused Write leaves nothing buffered for Close to write. */
int64_t
Fail(NfcFileDskHandle *h)
{
   h->bufFill = 0;
   h->streamReceived = 0;
   return -1;
}

int64_t
Malformed(NfcFileDskHandle *h, const char *what, uint64_t pos, uint64_t size)
{
   NfcLogError("%s: %s at %I64u of %I64u payload bytes\n", "NfcFileDskRLDecode", what, pos,
               size);
   h->lastError = RUVEDOD_INVAL;
   return Fail(h);
}

} // namespace

extern "C" {

int64_t
NfcFileDskReadData(NfcFileDskHandle *h, uint8_t *buffer, uint64_t size)
{
   static const char tag[] = "NfcFileDskReadData";
   const uint64_t capacity = h->info->capacity;
   if (h->curSector >= capacity) {
      NfcLogVerbose("Returning %I64d bytes of data, leftover = %d for disk %s\n", uint64_t{0},
                    h->bufFill, NfcFileDskPath(h));
      return 0;
   }
   if (SectorRoom(size) == 0) {
      NfcLogError("%s: A buffer of %I64u bytes cannot hold one sector\n", tag, size);
      h->lastError = RUVEDOD_INVAL;
      return -1;
   }
   /* A streaming handle holds its stream buffer against the quota, as a receiving one does,
    * though the sectors it sends never pass through it. */
   if (!NfcFileDskAllocateBuf(h, tag)) {
      return -1;
   }
   const uint64_t deadline = NfcFileDskNowUs() + kNfcFileDskStreamDeadlineUs;
   uint64_t used = 0;
   /*
    * A pass covers the sectors that fit, up to the end of the buffer's window (the windows
    * of bufSectors from sector 0 fix where the runs end). Its sectors are read straight to
    * where the caller's buffer would hold them as one data run and encoded there, so data
    * is copied once, by the disk's read. At least one pass, so that a slow clock never ends
    * the stream before the capacity.
    */
   while (h->curSector < capacity && SectorRoom(size - used) != 0) {
      const uint64_t window =
         std::min<uint64_t>(h->bufSectors - h->bufFill, capacity - h->curSector);
      const uint64_t k = std::min(SectorRoom(size - used), window);
      const RuveDodError err = Nfc_RuveDod_Read(h->disk, h->curSector, k,
                                                buffer + used + kRunHdr, nullptr, nullptr);
      if (!Nfc_RuveDod_IsSuccess(err)) {
         NfcLogError("%s: Read failed curSector = %I64d, nSectors = %I64d from disk %s: %s "
                     "(%d)\n", tag, h->curSector, k, NfcFileDskPath(h),
                     Nfc_RuveDod_Err2String(err), err);
         h->lastError = err;
         return -1;
      }
      used += EncodeRunsInPlace(buffer + used, k);
      h->bufFill += static_cast<uint32_t>(k);
      if (h->bufFill == h->bufSectors) {
         h->bufFill = 0;
      }
      h->curSector += k;
      if (NfcFileDskNowUs() >= deadline) {
         break;
      }
   }
   NfcLogVerbose("Returning %I64d bytes of data, leftover = %d for disk %s\n", used, h->bufFill,
                 NfcFileDskPath(h));
   return static_cast<int64_t>(used);
}

RuveDodError
NfcFileDskFlushStream(NfcFileDskHandle *h)
{
   if (!h->streamReceived || h->bufFill == 0 || h->streamBuf == nullptr) {
      return RUVEDOD_SUCCESS;
   }
   const uint32_t sectors = h->bufFill;
   h->bufFill = 0;
   h->streamReceived = 0;
   if (!WriteBuffered(h, "NfcFileDskClose", sectors, h->streamBuf)) {
      return h->lastError;
   }
   h->curSector += sectors;
   return RUVEDOD_SUCCESS;
}

int64_t
NfcFileDskWriteData(NfcFileDskHandle *h, const uint8_t *payload, uint64_t size,
                    NfcProgressFunc progress, void *progressData)
{
   static const char tag[] = "NfcFileDskWriteData";
   if (!NfcFileDskAllocateBuf(h, tag)) {
      return Fail(h);
   }
   if (size < kRunHdr) {
      return static_cast<int64_t>(size);
   }
   const uint64_t capacity = h->info->capacity;
   auto *buf = static_cast<uint8_t *>(h->streamBuf);
   uint64_t deadline = NfcFileDskNowUs() + kNfcFileDskStreamDeadlineUs;
   uint64_t free = h->bufSectors - h->bufFill;
   uint64_t pos = 0;
   RunState run = {0, false};
   for (;;) {
      if (run.left == 0) {
         if (pos == size) {
            break;
         }
         if (size - pos < kRunHdr) {
            return Malformed(h, "A run header leaves the payload", pos, size);
         }
         NfcFileDskRunHdr hdr;
         memcpy(&hdr, payload + pos, sizeof hdr);
         pos += kRunHdr;
         run.left = hdr.countFlags & NFC_FILE_DSK_RUN_COUNT_MASK;
         run.data = (hdr.countFlags & NFC_FILE_DSK_RUN_DATA) != 0;
         continue;
      }
      const uint64_t buffered = h->bufSectors - free;
      const uint64_t actual = std::min(free, run.left);
      if (h->curSector + buffered + actual > capacity) {
         return Malformed(h, "A run reaches past the capacity", pos, size);
      }
      uint8_t *dst = buf + buffered * kSector;
      const void *from = buf;
      if (run.data) {
         if (actual * kSector > size - pos) {
            return Malformed(h, "A data run leaves the payload", pos, size);
         }
         /* Sectors that alone fill the buffer, or reach the capacity, go out as they are. */
         if (buffered == 0 &&
             (actual == h->bufSectors || h->curSector + actual == capacity)) {
            from = payload + pos;
         } else {
            memcpy(dst, payload + pos, actual * kSector);
            h->bufZeroTo = static_cast<uint32_t>(std::min<uint64_t>(h->bufZeroTo, buffered));
         }
         pos += actual * kSector;
      } else {
         ZeroBuffered(h, buffered, actual);
      }
      const bool skip = !run.data && h->skipZeroAllowed &&
                        (actual >= kNfcFileDskZeroRunMax || buffered == 0);
      if (!run.data) {
         NfcLogTrivia("%s: %s %I64u zero sectors\n", "NfcFileDskRLDecode",
                      skip ? "skipz" : "noskipz", actual);
      }
      free -= actual;
      run.left -= actual;
      const uint64_t nowBuffered = h->bufSectors - free;
      if (free == 0 || h->curSector + nowBuffered == capacity || skip) {
         const uint64_t toWrite = skip ? nowBuffered - actual : nowBuffered;
         if (skip) {
            NfcLogVerbose("%s: Skipping zero write of %d sectors @%I64d (%d nz remaining)\n",
                          tag, static_cast<int>(actual), h->curSector + toWrite,
                          static_cast<int>(toWrite));
         }
         if (toWrite != 0 && !WriteBuffered(h, tag, toWrite, from)) {
            return Fail(h);
         }
         h->curSector += nowBuffered;
         free = h->bufSectors;
      }
      const uint64_t now = NfcFileDskNowUs();
      if (now >= deadline) {
         if (progress != nullptr && !progress(progressData, NfcFile_Percent(h->curSector,
                                                                             capacity))) {
            NfcLogError("%s: Cancelled at sector %I64u\n", tag, h->curSector);
            h->lastError = RUVEDOD_CANCELLED;
            return Fail(h);
         }
         deadline = now + kNfcFileDskStreamDeadlineUs;
      }
   }
   h->bufFill = static_cast<uint32_t>(h->bufSectors - free);
   h->streamReceived = h->bufFill != 0;
   NfcLogVerbose("%s: Returning %I64d bytes of data, leftover = %d for disk %s\n", tag, size,
                 h->bufFill, NfcFileDskPath(h));
   return static_cast<int64_t>(size);
}

} // extern "C"
