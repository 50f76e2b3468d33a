/*
 * Compressed streams: one frame per write call (u64 raw length n, u64 stored length s, then s
 * bytes, FastLZ-compressed when s < n), moved through the container's block path with the
 * compressed flag cleared for the time of the call. A read that wants a whole frame
 * decompresses it straight into the caller's buffer; the rest of a partly consumed frame waits
 * in the decompression buffer, which grows to the largest such frame and is reused.
 */
#include "encFile/encFile.h"

#include <climits>
#include <cstdlib>
#include <cstring>

#include "base/log.h"
#include "crypto/cryptoError.h"
#include "misc/codec/fastlz.h"

namespace {

/* One write stays below 2 GiB: the codec counts in ints. */
const uint64_t kMaxFrameRaw = 0x80000000ull;

/*
 * What one stored byte can expand to at most: a level-2 match adds 255 bytes for each byte of
 * its length run. A frame claiming more than this cannot decode, whatever it holds.
 */
const uint64_t kMaxExpansion = 256;
const uint64_t kMaxExpansionSlack = 512;

/* Clears the compressed flag for the block path and sets it again whatever happens. */
class FramePath {
public:
   explicit FramePath(EncFile *h) : h_(h) { h_->header.flags &= ~ENCFILE_FLAG_COMPRESSED; }
   ~FramePath() { h_->header.flags |= ENCFILE_FLAG_COMPRESSED; }
   FramePath(const FramePath &) = delete;
   FramePath &operator=(const FramePath &) = delete;

private:
   EncFile *h_;
};

uint64_t FrameBufferSize(uint64_t n) {
   const uint64_t margin = n <= 100 ? n * 500 / 10000 : (n / 100) * 5;
   const uint64_t size = n + 17 + margin;
   return size < 66 ? 66 : size;
}

void PutLE64(uint8_t *at, uint64_t value) {
   for (int i = 0; i < 8; i++) {
      at[i] = static_cast<uint8_t>(value >> (8 * i));
   }
}

uint64_t GetLE64(const uint8_t *at) {
   uint64_t value = 0;
   for (int i = 7; i >= 0; i--) {
      value = value << 8 | at[i];
   }
   return value;
}

/* The frame's bytes into out (raw bytes of the frame's length); 16 when they do not decode. */
EncFileResult Expand(const uint8_t *stored, uint64_t storedLength, uint64_t raw, uint8_t *out) {
   if (storedLength == raw) {
      memcpy(out, stored, raw);
      return FILEIO_SUCCESS;
   }
   const int got = fastlz_decompress(stored, static_cast<int>(storedLength), out,
                                     static_cast<int>(raw));
   if (got < 0 || static_cast<uint64_t>(got) != raw) {
      Warning("%s: decompression error\n", "EncFileReadCompressed");
      return ENCFILE_ERROR_CORRUPT;
   }
   return FILEIO_SUCCESS;
}

/* Hands out up to `length` of what is waiting in the decompression buffer. */
size_t ServeBuffered(EncFile *h, uint8_t *out, size_t length) {
   const size_t take = length < h->decompRemaining ? length : h->decompRemaining;
   if (take == 0) {
      return 0;
   }
   memcpy(out, h->decompCursor, take);
   h->decompCursor += take;
   h->decompRemaining -= take;
   h->uncompressedPos += take;
   return take;
}

/* The next frame: its head checked before anything is allocated, its stored bytes read. */
EncFileResult ReadFrame(EncFile *h, uint64_t *raw, uint8_t **stored, uint64_t *storedLength) {
   uint8_t head[ENCFILE_FRAME_HEAD_SIZE];
   EncFileResult result = EncFile_Read(h, head, sizeof head, nullptr);
   if (result != FILEIO_SUCCESS) {
      return result;
   }
   *raw = GetLE64(head);
   *storedLength = GetLE64(head + 8);
   /* Both lengths come from the file: check them before they size anything. */
   const uint64_t left = h->pos < h->header.size ? h->header.size - h->pos : 0;
   if (*raw >= kMaxFrameRaw || *storedLength > *raw || *storedLength > left ||
       (*storedLength < *raw && *raw > *storedLength * kMaxExpansion + kMaxExpansionSlack)) {
      Warning("%s: decompression error\n", "EncFileReadCompressed");
      return ENCFILE_ERROR_CORRUPT;
   }
   *stored = static_cast<uint8_t *>(malloc(*storedLength != 0 ? *storedLength : 1));
   if (*stored == nullptr) {
      return ENCFILE_ERROR_NOMEM;
   }
   result = EncFile_Read(h, *stored, *storedLength, nullptr);
   if (result != FILEIO_SUCCESS) {
      Crypto_ZeroFree(*stored, *storedLength);
      *stored = nullptr;
   }
   return result;
}

EncFileResult GrowDecompBuffer(EncFile *h, uint64_t raw) {
   if (h->decompCapacity >= raw) {
      return FILEIO_SUCCESS;
   }
   if (h->decompBase != nullptr) {
      Crypto_ZeroFree(h->decompBase, h->decompCapacity);
   }
   h->decompBase = static_cast<uint8_t *>(malloc(raw));
   h->decompCapacity = h->decompBase != nullptr ? raw : 0;
   h->decompCursor = h->decompBase;
   h->decompRemaining = 0;
   return h->decompBase != nullptr ? FILEIO_SUCCESS : ENCFILE_ERROR_NOMEM;
}

} // namespace

extern "C" {

EncFileResult EncFileWriteCompressed(EncFile *h, const void *buffer, size_t n, size_t *done) {
   if (done != nullptr) {
      *done = 0;
   }
   if (n >= kMaxFrameRaw) {
      return FILEIO_FBIG;
   }
   const uint64_t size = FrameBufferSize(n);
   uint8_t *frame = static_cast<uint8_t *>(malloc(size));
   if (frame == nullptr) {
      return ENCFILE_ERROR_NOMEM;
   }
   uint64_t stored = n;
   if (n >= ENCFILE_FRAME_HEAD_SIZE) {
      const uint64_t room = size - ENCFILE_FRAME_HEAD_SIZE;
      const int got = fastlz_compress(buffer, static_cast<int>(n), frame + ENCFILE_FRAME_HEAD_SIZE,
                                      room > INT_MAX ? INT_MAX : static_cast<int>(room));
      if (got == 0) {
         Warning("%s: compression failure\n", "EncFileWriteCompressed");
         Crypto_ZeroFree(frame, size);
         return ENCFILE_ERROR_CORRUPT;
      }
      if (static_cast<uint64_t>(got) < n) {
         stored = static_cast<uint64_t>(got);
      }
   }
   if (stored == n && n != 0) {
      memcpy(frame + ENCFILE_FRAME_HEAD_SIZE, buffer, n);
   }
   PutLE64(frame, n);
   PutLE64(frame + 8, stored);
   EncFileResult result;
   {
      FramePath path(h);
      result = EncFile_Write(h, frame, ENCFILE_FRAME_HEAD_SIZE + stored, nullptr);
   }
   Crypto_ZeroFree(frame, size);
   if (result != FILEIO_SUCCESS) {
      return result;
   }
   h->uncompressedPos += n;
   if (h->uncompressedPos > h->header.uncompressedSize) {
      h->header.uncompressedSize = h->uncompressedPos;
      h->headerDirty = 1;
   }
   if (done != nullptr) {
      *done = n;
   }
   return FILEIO_SUCCESS;
}

EncFileResult EncFileReadCompressed(EncFile *h, void *buffer, size_t n, size_t *done) {
   uint8_t *out = static_cast<uint8_t *>(buffer);
   size_t moved = ServeBuffered(h, out, n);
   EncFileResult result = FILEIO_SUCCESS;
   FramePath path(h);
   while (moved < n) {
      uint64_t raw = 0;
      uint64_t storedLength = 0;
      uint8_t *stored = nullptr;
      result = ReadFrame(h, &raw, &stored, &storedLength);
      if (result != FILEIO_SUCCESS) {
         break;
      }
      const size_t wanted = n - moved;
      if (wanted >= raw) {
         result = Expand(stored, storedLength, raw, out + moved);
         if (result == FILEIO_SUCCESS) {
            moved += raw;
            h->uncompressedPos += raw;
         }
      } else {
         result = GrowDecompBuffer(h, raw);
         if (result == FILEIO_SUCCESS) {
            result = Expand(stored, storedLength, raw, h->decompBase);
         }
         if (result == FILEIO_SUCCESS) {
            h->decompCursor = h->decompBase;
            h->decompRemaining = raw;
            moved += ServeBuffered(h, out + moved, wanted);
         }
      }
      Crypto_ZeroFree(stored, storedLength);
      if (result != FILEIO_SUCCESS) {
         break;
      }
   }
   if (done != nullptr) {
      *done = moved;
   }
   return result;
}

} // extern "C"
