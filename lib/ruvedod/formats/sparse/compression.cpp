/*
 * Compressed grains: deflate and inflate over vectors through zlib, and the record of one
 * grain as it lies in the file.
 *
 * A grain is compressed as one zlib stream (header and Adler-32 trailer, default window and
 * memory level) at the level `deflateLevel`. Reading may start inside the grain: the skipped
 * bytes are inflated into a scratch sector and dropped, so that a read of the grain's tail
 * still checks the stream from its beginning. A stream that ends before the caller's vector is
 * full, or that ends while the wanted part is followed by more of the grain, is damaged.
 *
 * The deflate bound is the input/512 + 13 extra bytes that a 128-sector grain can need, so a
 * grain's record never takes more than one sector beyond the grain itself.
 */
#include "ruvedod/formats/sparse/compression.h"

#include <zlib.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <mutex>

#include "aiomgr/aioMgrError.h"
#include "base/log.h"
#include "base/utilMem.h"
#include "crypto/cryptoKeyedData.h"
#include "objlib/objLib.h"
#include "public/memaligned.h"
#include "ruvedod/base/ruveDodCrypto.h"
#include "ruvedod/base/ruveDodState.h"

namespace {

// Turns one grain into a record ready for disk and turns such a record back into grain bytes. On
// the way out Compression_BuildRecord compresses behind a header, seals the data when there is a
// crypto key, and hands over a buffer that Compression_WriteRecord queues and its completion
// frees. On the way in Compression_ReadGrain reads as much as a record could take, and
// ReadGrainDone passes it to OpenRecord, which checks the header, decrypts in place and inflates
// into the caller's vectors. Sizes come from the same helpers in both directions, so a change to
// the layout has to be made for both.
constexpr uint64_t kSectorBytes = 512;

// Rounds up to whole sectors: 0 bytes give 0, 512 give 1 and 513 give 2.
uint64_t SectorsFor(uint64_t bytes)
{
   return (bytes + kSectorBytes - 1) / kSectorBytes;
}

// Deflate and inflate both call this first, so the version is logged by whichever runs first and
// then not again.
void LogZlibVersionOnce()
{
   static std::once_flag once;
   std::call_once(once, [] { Log("Using zlib version %s\n", zlibVersion()); });
}

// Gives the extra bytes alone, so the caller adds the input itself: a grain of 65536 bytes gives
// 128 + 13 = 141.
uint64_t DeflateBound(uint64_t inputBytes)
{
   return inputBytes / 512 + 13;
}

// The zlib code survives in the log line alone, because callers get one error for every zlib
// failure.
RuveDodError DeflateFailed(int code)
{
   Log("Deflate failed (%s)\n", zError(code));
   return COMPRESSION_ERROR_ZLIB;
}

// Runs the elements through a single z_stream, so their borders leave no trace in the output.
// produced is set on success only.
RuveDodError DeflateV(const struct iovec *input, uint32_t count, uint8_t *output,
                      uint64_t capacity, uint64_t *produced)
{
   LogZlibVersionOnce();
   // avail_out is a uInt, and a larger capacity would be cut short by the cast below.
   if (capacity > UINT_MAX) {
      return DeflateFailed(Z_BUF_ERROR);
   }
   // The zeroed struct leaves the allocator hooks null, which makes zlib use its own defaults.
   z_stream stream{};
   int result = deflateInit_(&stream, RuveDodLibSettings.deflateLevel, ZLIB_VERSION,
                             static_cast<int>(sizeof(z_stream)));
   if (result != Z_OK) {
      return DeflateFailed(result);
   }
   stream.next_out = output;
   stream.avail_out = static_cast<uInt>(capacity);
   for (uint32_t i = 0; i < count && result == Z_OK; i++) {
      const bool last = i + 1 == count;
      // This leaves by break and not by return, so that deflateEnd still releases the stream's
      // state.
      if (input[i].iov_len > UINT_MAX) {
         result = Z_BUF_ERROR;
         break;
      }
      stream.next_in = static_cast<Bytef *>(input[i].iov_base);
      stream.avail_in = static_cast<uInt>(input[i].iov_len);
      // An earlier element is done once its input is used up. The last one goes on with Z_FINISH
      // after its input is gone, because zlib may still hold output and the trailer. A full output
      // buffer stops either kind, and the missing Z_STREAM_END then reports it.
      do {
         result = deflate(&stream, last ? Z_FINISH : Z_NO_FLUSH);
      } while (result == Z_OK && (stream.avail_in != 0 || last) && stream.avail_out != 0);
   }
   // With no elements the loop never asks for Z_FINISH, so the empty stream is ended here.
   if (count == 0) {
      result = deflate(&stream, Z_FINISH);
   }
   const uint64_t total = stream.total_out;
   deflateEnd(&stream);
   if (result != Z_STREAM_END) {
      /* A stream that did not end ran out of room: the buffer error. */
      return DeflateFailed(result == Z_OK ? Z_BUF_ERROR : result);
   }
   *produced = total;
   return RUVEDOD_SUCCESS;
}

// Releases the inflate state as well, so it may be called only after inflateInit_ has succeeded; a
// failed init is logged by InflateV itself.
RuveDodError InflateFailed(z_stream *stream, int code)
{
   Log("Inflate failed (%s)\n", zError(code));
   inflateEnd(stream);
   return COMPRESSION_ERROR_ZLIB;
}

// Inflates in two phases on one z_stream: first the skipped bytes, then the caller's elements. The
// stream cannot be entered in the middle, since later data refer back to earlier output.
RuveDodError InflateV(const uint8_t *input, uint64_t inputBytes, uint64_t skipBytes,
                      const struct iovec *output, uint32_t count, uint64_t bytesFollowing)
{
   LogZlibVersionOnce();
   z_stream stream{};
   if (inputBytes > UINT_MAX) {
      return COMPRESSION_ERROR_ZLIB;
   }
   int result = inflateInit_(&stream, ZLIB_VERSION, static_cast<int>(sizeof(z_stream)));
   if (result != Z_OK) {
      Log("Inflate failed (%s)\n", zError(result));
      return COMPRESSION_ERROR_ZLIB;
   }
   // zlib declares next_in without const by default, though inflate does not write through it.
   stream.next_in = const_cast<Bytef *>(input);
   stream.avail_in = static_cast<uInt>(inputBytes);

   uint8_t scratch[kSectorBytes];
   // Drops the skipped bytes in pieces no larger than the scratch sector: 1300 bytes go as 512,
   // 512 and 276. A stream that ends during the skip is a data error, even on the last skipped
   // byte.
   while (skipBytes > 0) {
      const uInt piece = static_cast<uInt>(std::min<uint64_t>(skipBytes, sizeof scratch));
      stream.next_out = scratch;
      stream.avail_out = piece;
      result = inflate(&stream, Z_SYNC_FLUSH);
      if (result != Z_OK) {
         return InflateFailed(&stream, result == Z_STREAM_END ? Z_DATA_ERROR : result);
      }
      const uInt got = piece - stream.avail_out;
      // inflate can use up input and return Z_OK without giving output. Counting that as an error
      // keeps the loop from running on without progress.
      if (got == 0) {
         return InflateFailed(&stream, Z_BUF_ERROR);
      }
      skipBytes -= got;
   }

   for (uint32_t i = 0; i < count; i++) {
      const bool last = i + 1 == count;
      uint8_t *next = static_cast<uint8_t *>(output[i].iov_base);
      uint64_t left = output[i].iov_len;
      // An element of length zero skips this loop. Larger ones are cut into pieces that fit
      // avail_out.
      while (left > 0) {
         const uInt piece = static_cast<uInt>(std::min<uint64_t>(left, UINT_MAX));
         stream.next_out = next;
         stream.avail_out = piece;
         result = inflate(&stream, Z_SYNC_FLUSH);
         // The output is counted before the result is looked at, because the call that returns
         // Z_STREAM_END may also deliver the last bytes, and the test on left needs them included.
         const uInt got = piece - stream.avail_out;
         next += got;
         left -= got;
         if (result == Z_STREAM_END) {
            /* The grain ends here: acceptable only where the caller's part ends it too. */
            if (left != 0 || !last || bytesFollowing != 0) {
               return InflateFailed(&stream, Z_DATA_ERROR);
            }
            break;
         }
         if (result != Z_OK) {
            return InflateFailed(&stream, result);
         }
         if (got == 0) {
            return InflateFailed(&stream, Z_BUF_ERROR);
         }
      }
   }
   inflateEnd(&stream);
   return RUVEDOD_SUCCESS;
}

// Callers reach deflate and inflate through this row, so another algorithm needs a row of its own
// and a case in Compression_GetAlgorithm.
const CompressionAlgorithm kDeflate = {
   .id = COMPRESSION_DEFLATE,
   .bound = DeflateBound,
   .compress = DeflateV,
   .decompress = InflateV,
};

uint64_t HeaderBytes(bool markers)
{
   return markers ? COMPRESSION_MARKER_HEADER_BYTES : COMPRESSION_PLAIN_HEADER_BYTES;
}

// The largest seal possible, for sizing buffers before the compressed length is known. The exact
// overhead is worked out later from that length.
uint64_t SealOverhead(const CryptoKeyedData *crypto)
{
   return crypto == nullptr ? 0 : CryptoKeyedData_MaxRecordOverhead(crypto);
}

// One error for a record that is too short, names another sector or claims an impossible size.
RuveDodError CorruptRecord()
{
   return RuveDod_MakeErrorFromObjLib(
      ObjLib_ErrorFromAIOMgr(AIOMgr_MakeError(AIOMGR_ERROR_CORRUPT, 0)));
}

// Lives on the heap from the queueing to WriteRecordDone and owns the record during that time.
struct WriteRequest {
   CompressionRecord *record;
   struct iovec vec;
   CompressionIOCallback callback;
   void *clientData;
};

// Reports the full grain size or 0, with nothing between, since part of a compressed record is of
// no use. The record is freed after the callback, so w->record can still be read for the count.
void WriteRecordDone(void *data, uint32_t, uint64_t bytes, ObjLibError result)
{
   WriteRequest *w = static_cast<WriteRequest *>(data);
   const uint64_t done = bytes == w->record->length ? w->record->grainBytes : 0;
   w->callback(w->clientData, done, RuveDod_MakeErrorFromObjLib(result));
   Compression_FreeRecord(w->record);
   Mem_Free(w);
}

// Holds the arguments of one read until its completion. It owns buffer, while output and
// recordSectors point to the caller's memory and must stay valid until the callback.
struct ReadRequest {
   const CompressionAlgorithm *entry;
   CryptoKeyedData *crypto;
   const struct iovec *output;
   uint32_t count;
   uint64_t grainBytes;
   uint64_t *recordSectors;
   uint64_t skipBytes;
   uint64_t wantedBytes;
   uint64_t expectedLba;
   bool markers;
   CompressionIOCallback callback;
   void *clientData;
   uint8_t *buffer;
   struct iovec vec;
};

/* Checks the record in r->buffer (bytes long) and inflates the wanted part of its grain. */
RuveDodError OpenRecord(ReadRequest *r, uint64_t bytes)
{
   const uint64_t header = HeaderBytes(r->markers);
   // Must come before the header fields are copied out, as a short read may not have filled them.
   if (bytes < header) {
      return CorruptRecord();
   }
   const uint8_t *p = r->buffer;
   if (r->markers) {
      uint64_t lba;
      std::memcpy(&lba, p, sizeof lba);
      if (lba != r->expectedLba) {
         Log("RUVEDOD-SPARSE: compressed grain at disk sector %I64u carries sector %I64u.\n",
             r->expectedLba, lba);
         return CorruptRecord();
      }
      // From here p points at the size field in both layouts. The decrypt call below passes that
      // field along with the data, so p must not move further.
      p += sizeof lba;
   }
   uint32_t size;
   std::memcpy(&size, p, sizeof size);
   const uint64_t overhead =
      r->crypto == nullptr ? 0 : CryptoKeyedData_RecordOverhead(r->crypto, size);
   // The order of the two tests matters, as the second subtraction would wrap if size were too
   // large. With 1024 bytes, a header of 12 and a size of 900, 112 bytes are left for the seal.
   if (size > bytes - header || overhead > bytes - header - size) {
      return CorruptRecord();
   }
   // Set before decryption and inflation, so the caller learns the record's length even when its
   // contents turn out damaged. A header of 12 and 1000 bytes of data make 2 sectors.
   if (r->recordSectors != nullptr) {
      *r->recordSectors = SectorsFor(header + size + overhead);
   }
   uint8_t *data = r->buffer + header;
   if (r->crypto != nullptr) {
      CryptoError sealed = CryptoKeyedData_DecryptRecord(r->crypto, r->expectedLba, data, size,
                                                         overhead, p, sizeof size);
      if (sealed != CRYPTO_ERROR_SUCCESS) {
         return RuveDod_MakeError(RUVEDOD_CRYPTO, static_cast<uint64_t>(sealed));
      }
   }
   // The last argument is what remains of the grain behind the wanted part: 65536 bytes with 512
   // skipped and 1024 wanted leave 64000. Compression_ReadGrain has checked that this cannot wrap.
   return r->entry->decompress(data, size, r->skipBytes, r->output, r->count,
                               r->grainBytes - r->wantedBytes - r->skipBytes);
}

// A short read is not an error in itself, since the record may be smaller than the range asked
// for; OpenRecord judges by its header. The callback and its data are copied out because r is
// freed before the call.
void ReadGrainDone(void *data, uint32_t, uint64_t bytes, ObjLibError result)
{
   ReadRequest *r = static_cast<ReadRequest *>(data);
   RuveDodError error = RuveDod_MakeErrorFromObjLib(result);
   if (RuveDod_IsSuccess(error)) {
      error = OpenRecord(r, bytes);
   }
   const uint64_t done = RuveDod_IsSuccess(error) ? r->wantedBytes : 0;
   CompressionIOCallback callback = r->callback;
   void *clientData = r->clientData;
   Aligned_Free(r->buffer);
   Mem_Free(r);
   callback(clientData, done, error);
}

} // namespace

const CompressionAlgorithm *Compression_GetAlgorithm(uint32_t id)
{
   return id == COMPRESSION_DEFLATE ? &kDeflate : nullptr;
}

// Counts the longer marker header whether markers are used or not. For 128 sectors without a seal,
// 65536 + 12 + 141 = 65689 bytes give 129 sectors.
uint64_t Compression_MaxRecordSectors(const CompressionAlgorithm *entry,
                                      const CryptoKeyedData *crypto, uint64_t grainSectors)
{
   const uint64_t grainBytes = grainSectors * kSectorBytes;
   return SectorsFor(grainBytes + COMPRESSION_MARKER_HEADER_BYTES + entry->bound(grainBytes) +
                     SealOverhead(crypto));
}

RuveDodError Compression_BuildRecord(const CompressionAlgorithm *entry, CryptoKeyedData *crypto,
                                     uint64_t lba, const struct iovec *input, uint32_t count,
                                     uint64_t grainSectors, bool markers,
                                     uint64_t *recordSectors, CompressionRecord **out)
{
   const uint64_t header = HeaderBytes(markers);
   const uint64_t size =
      Compression_MaxRecordSectors(entry, crypto, grainSectors) * kSectorBytes;
   // Zeroed memory supplies the padding up to the last sector's end.
   uint8_t *buffer = static_cast<uint8_t *>(Mem_AlignedCallocOrPanic(1, size));
   uint64_t compressed = 0;
   /* The seal's room stays free behind the data, so the capacity leaves it out. */
   RuveDodError error = entry->compress(input, count, buffer + header,
                                        size - header - SealOverhead(crypto), &compressed);
   if (!RuveDod_IsSuccess(error)) {
      Aligned_Free(buffer);
      return error;
   }
   // The cast loses nothing with deflate, because DeflateV refuses a capacity above UINT_MAX.
   const uint32_t size32 = static_cast<uint32_t>(compressed);
   uint8_t *p = buffer;
   if (markers) {
      std::memcpy(p, &lba, sizeof lba);
      p += sizeof lba;
   }
   std::memcpy(p, &size32, sizeof size32);
   uint64_t overhead = 0;
   if (crypto != nullptr) {
      overhead = CryptoKeyedData_RecordOverhead(crypto, size32);
      // Seals in place, after the size has been written, because the size field at p is part of
      // what is bound.
      CryptoError sealed = CryptoKeyedData_EncryptRecord(crypto, lba, buffer + header, size32,
                                                         overhead, p, sizeof size32);
      if (sealed != CRYPTO_ERROR_SUCCESS) {
         Aligned_Free(buffer);
         return RuveDod_MakeError(RUVEDOD_CRYPTO, static_cast<uint64_t>(sealed));
      }
   }
   // Only the sectors in use are written, not the whole buffer: 12 + 3000 bytes make 6 sectors, a
   // length of 3072.
   const uint64_t sectors = SectorsFor(header + overhead + compressed);
   CompressionRecord *record =
      static_cast<CompressionRecord *>(Mem_CallocOrPanic(1, sizeof *record));
   record->buffer = buffer;
   record->length = static_cast<uint32_t>(sectors * kSectorBytes);
   record->grainBytes = grainSectors * kSectorBytes;
   *recordSectors = sectors;
   *out = record;
   return RUVEDOD_SUCCESS;
}

void Compression_FreeRecord(CompressionRecord *record)
{
   if (record != nullptr) {
      Aligned_Free(record->buffer);
      Mem_Free(record);
   }
}

// Takes over the record: the caller must not free or use it after this call.
void Compression_WriteRecord(CompressionRecord *record, uint32_t handleId, uint64_t fileSector,
                             CompressionIOCallback callback, void *clientData)
{
   WriteRequest *w = static_cast<WriteRequest *>(Mem_CallocOrPanic(1, sizeof *w));
   w->record = record;
   w->vec = {record->buffer, record->length};
   w->callback = callback;
   w->clientData = clientData;
   /* Records are written as they are: an encrypted disk's are sealed already. */
   RuveDodCryptoRWv(nullptr, handleId, false, &w->vec, 1, fileSector * kSectorBytes,
                    record->length, 0, WriteRecordDone, w);
}

void Compression_ReadGrain(const CompressionAlgorithm *entry, CryptoKeyedData *crypto,
                           uint32_t handleId, const struct iovec *output, uint32_t count,
                           uint64_t recordSector, uint64_t grainSectors, uint64_t endSector,
                           uint64_t *recordSectors, uint64_t skipBytes, uint64_t wantedBytes,
                           CompressionIOCallback callback, void *clientData,
                           uint64_t expectedLba, bool markers)
{
   const uint64_t grainBytes = grainSectors * kSectorBytes;
   // This and the next check run the callback before the function returns, so a caller must be
   // ready for that.
   if (recordSector >= endSector) {
      callback(clientData, 0, RuveDod_MakeErrorFromObjLib(OBJLIB_READEOF));
      return;
   }
   // skipBytes is tested first so that the subtraction cannot wrap.
   if (skipBytes > grainBytes || wantedBytes > grainBytes - skipBytes) {
      callback(clientData, 0, RUVEDOD_INVAL);
      return;
   }
   // The record's length is unknown until its header is read, so the longest possible one is read,
   // cut at endSector: with 129 possible and 40 sectors left, 40 are read.
   const uint64_t sectors = std::min(Compression_MaxRecordSectors(entry, crypto, grainSectors),
                                     endSector - recordSector);
   ReadRequest *r = static_cast<ReadRequest *>(Mem_CallocOrPanic(1, sizeof *r));
   *r = {entry,       crypto,     output,      count,    grainBytes, recordSectors, skipBytes,
         wantedBytes, expectedLba, markers,    callback, clientData, nullptr,       {}};
   r->buffer = static_cast<uint8_t *>(Mem_AlignedMallocOrPanic(sectors * kSectorBytes));
   r->vec = {r->buffer, sectors * kSectorBytes};
   RuveDodCryptoRWv(nullptr, handleId, true, &r->vec, 1, recordSector * kSectorBytes,
                    sectors * kSectorBytes, 0, ReadGrainDone, r);
}
