/*
 * SkipZ: the library's own format for disk data, which is mostly runs of zeros.
 *
 * Compression scans 8-byte words; a zero run is dropped only when it covers at least 16 bytes,
 * since each record costs 8 bytes of header. Decompression trusts nothing in the stream: every
 * record is checked against the bytes left in the input, the announced total and the output
 * size before a byte is copied, and records must move forward.
 */
#include <cstring>

#include "misc/codec/compress.h"

namespace {

constexpr size_t kWord = 8;
constexpr size_t kMinZeroRun = 16;
constexpr size_t kRecordHeader = 8;

/* The format's integers: n bytes, little-endian. */
void
PutLE(uint8_t *p, uint64_t v, size_t n)
{
   for (size_t i = 0; i < n; i++) {
      p[i] = static_cast<uint8_t>(v >> (8 * i));
   }
}

uint64_t
GetLE(const uint8_t *p, size_t n)
{
   uint64_t v = 0;
   for (size_t i = 0; i < n; i++) {
      v |= static_cast<uint64_t>(p[i]) << (8 * i);
   }
   return v;
}

bool
IsZeroWord(const uint8_t *p)
{
   uint64_t w;
   memcpy(&w, p, kWord);
   return w == 0;
}

/*
 * From start, finds the next zero run worth skipping. Returns the scan end; *run is the run's
 * length (0 when none was found before the end of the input), and the data before it is
 * scan end - run - start.
 */
size_t
NfcFssrvrGetZeroedRange(const uint8_t *input, size_t n, size_t start, size_t *run)
{
   size_t q = start;
   size_t zeros = 0;
   while (q < n) {
      if (n - q >= kWord && IsZeroWord(input + q)) {
         zeros += kWord;
         q += kWord;
         continue;
      }
      if (zeros >= kMinZeroRun) {
         break;
      }
      zeros = 0;
      q += n - q >= kWord ? kWord : n - q;
   }
   *run = zeros >= kMinZeroRun ? zeros : 0;
   CodecLogVerbose("%s: Zeroes %zu@%zu\n", "NfcFssrvrGetZeroedRange", *run, q - *run - start);
   return q;
}

size_t
WriteRaw(const uint8_t *input, size_t n, uint8_t *output)
{
   if (n > 0) {
      memcpy(output + NFC_SKIPZ_HEADER_SIZE, input, n);
   }
   return NFC_SKIPZ_HEADER_SIZE + n;
}

} // namespace

extern "C" bool
NfcFssrvrCompressSkipZ(const uint8_t *input, size_t n, uint8_t *output, size_t outputSize,
                       size_t *outputLength)
{
   static const char tag[] = "NfcFssrvrCompressSkipZ";
   if (n > UINT32_MAX || outputSize < n + NFC_SKIPZ_HEADER_SIZE) {
      CodecLogError("%s: Output buffer too small inSize=%I64u outMaxSize=%I64u.\n", tag,
                    static_cast<uint64_t>(n), static_cast<uint64_t>(outputSize));
      return false;
   }
   PutLE(output, n, 8);
   size_t cursor = NFC_SKIPZ_HEADER_SIZE;
   size_t p = 0;
   size_t remaining = n;

   while (remaining > 0) {
      size_t run;
      size_t end = NfcFssrvrGetZeroedRange(input, n, p, &run);
      size_t data = end - run - p;
      if (data > 0) {
         if (run == 0 && p == 0) {
            *outputLength = WriteRaw(input, n, output);
            CodecLogVerbose("%s: Returning %zu bytes of uncompressible data\n", tag, n);
            return true;
         }
         /* Records never pass the raw form's size, which the output holds; checked anyway. */
         if (outputSize - cursor < kRecordHeader + data) {
            break;
         }
         PutLE(output + cursor, p, 4);
         PutLE(output + cursor + 4, data, 4);
         memcpy(output + cursor + kRecordHeader, input + p, data);
         cursor += kRecordHeader + data;
         CodecLogVerbose("%s: Adding %zu bytes of data\n", tag, data);
         p += data;
         remaining -= data;
      }
      p += run;
      CodecLogVerbose("%s: Skipping %zu zeroes\n", tag, run);
      remaining -= run;
   }

   if (remaining > 0 || cursor - NFC_SKIPZ_HEADER_SIZE >= n) {
      CodecLogVerbose("%s: Compression did not save anything\n", tag);
      *outputLength = WriteRaw(input, n, output);
      return true;
   }
   *outputLength = cursor;
   return true;
}

extern "C" bool
NfcFssrvrDecompressSkipZ(const void *input, size_t inputLength, void *output, size_t outputSize,
                         size_t *outputLength)
{
   static const char tag[] = "NfcFssrvrDecompressSkipZ";
   const uint8_t *in = static_cast<const uint8_t *>(input);
   uint8_t *out = static_cast<uint8_t *>(output);
   if (inputLength < NFC_SKIPZ_HEADER_SIZE) {
      CodecLogError("%s: Input buffer too small inSize=%I64u.\n", tag,
                    static_cast<uint64_t>(inputLength));
      return false;
   }
   uint64_t total = GetLE(in, 8);
   if (outputLength != nullptr) {
      *outputLength = static_cast<size_t>(total);
   }
   if (total > outputSize) {
      CodecLogError("%s: Output buffer too small inSize=%I64u outMaxSize=%I64u.\n", tag,
                    static_cast<uint64_t>(inputLength), static_cast<uint64_t>(outputSize));
      return false;
   }
   uint64_t remaining = inputLength - NFC_SKIPZ_HEADER_SIZE;
   if (remaining == total) {
      if (total > 0) { /* an empty output may have no buffer at all */
         memcpy(out, in + NFC_SKIPZ_HEADER_SIZE, static_cast<size_t>(total));
      }
      CodecLogVerbose("%s: %zu bytes of uncompressed data\n", tag, static_cast<size_t>(total));
      return true;
   }

   const uint8_t *cursor = in + NFC_SKIPZ_HEADER_SIZE;
   uint64_t p = 0;
   while (remaining >= kRecordHeader) {
      uint32_t offset = static_cast<uint32_t>(GetLE(cursor, 4));
      uint32_t length = static_cast<uint32_t>(GetLE(cursor + 4, 4));
      cursor += kRecordHeader;
      remaining -= kRecordHeader;
      if (offset > p) {
         if (offset > total) {
            CodecLogError("%s: Protocol error, %u bytes going into %I64u buffer.\n", tag, offset,
                          total);
            return false;
         }
         CodecLogVerbose("%s: Zeroing %zu@%zu\n", tag, static_cast<size_t>(offset - p),
                         static_cast<size_t>(p));
         memset(out + p, 0, static_cast<size_t>(offset - p));
         p = offset;
      } else if (offset < p) {
         CodecLogError("%s: Protocol error, seeking backward from %I64u to %u.\n", tag, p, offset);
         return false;
      }
      if (length > remaining) {
         CodecLogError("%s: Protocol error, retrieving %u bytes while only %I64u left.\n", tag,
                       length, remaining);
         return false;
      }
      if (length > total - p) {
         CodecLogError("%s: Protocol error, storing %u bytes while there is space for %I64u "
                       "only.\n", tag, length, total - p);
         return false;
      }
      CodecLogVerbose("%s: Copying %u@%zu\n", tag, length, static_cast<size_t>(p));
      if (length > 0) {
         memcpy(out + p, cursor, length);
      }
      cursor += length;
      p += length;
      remaining -= length;
   }
   if (remaining > 0) {
      CodecLogError("%s: Unexpected %I64u bytes in input stream.\n", tag, remaining);
      return false;
   }
   if (p < total) {
      CodecLogVerbose("%s: Zeroing tail %I64u@%zu\n", tag, total - p, static_cast<size_t>(p));
      memset(out + p, 0, static_cast<size_t>(total - p));
   }
   return true;
}
