/*
 * NFC compression: output bound, type dispatch, the FastLZ glue to the NFC bound, and the
 * checks of a read reply. The codecs themselves are in lib/misc/codec.
 */
#include "nfclib/nfcCompress.h"

#include "misc/codec/compress.h"
#include "nfclib/nfcLog.h"

namespace {

// The largest value of a 32-bit signed int; the FastLZ calls take int sizes, so the casts below
// depend on this limit.
constexpr uint64_t kFastLZMaxSize = 0x7fffffff;

/* The FastLZ output that a sender must offer: 5% over the input, rounded down, plus one. */
uint64_t
FastLZOverhead(uint64_t n)
{
   // For inputs over 100 bytes a partial hundred adds nothing: 250 gives 2 * 5 + 1 = 11. Smaller
   // inputs multiply first to keep precision: 60 gives 30000 / 10000 + 1 = 4.
   return (n > 100 ? n / 100 * 5 : n * 500 / 10000) + 1;
}

// Writes *outputLength only on success, and unlike DecompressFastLZ needs it to be non-null.
bool
CompressFastLZ(const uint8_t *input, size_t inputLength, uint8_t *output, size_t outputSize,
               size_t *outputLength)
{
   static const char tag[] = "NfcFssrvrCompressFastLZ";
   if (inputLength > kFastLZMaxSize || outputSize > kFastLZMaxSize) {
      NfcLogError("%s: Overly large buffer size(s) inSize=%I64u outMaxSize=%I64u.\n", tag,
                  static_cast<uint64_t>(inputLength), static_cast<uint64_t>(outputSize));
      return false;
   }
   // For 1000 bytes of input this asks for 1000 + 51 = 1051 bytes of output, even if the data
   // would compress well.
   uint64_t minOutSize = inputLength + FastLZOverhead(inputLength);
   if (outputSize < minOutSize) {
      NfcLogError("%s: Compression output buffer not large enough. inSize=%I64u "
                  "outMaxSize=%I64u minOutSize = %I64u\n", tag,
                  static_cast<uint64_t>(inputLength), static_cast<uint64_t>(outputSize),
                  minOutSize);
      return false;
   }
   int n = fastlz_compress(input, static_cast<int>(inputLength), output,
                           static_cast<int>(outputSize));
   /*
    * The 5% bound rounds down, and incompressible data costs one byte in 32: a few input sizes
    * (193 to 199 bytes) can need more room than the bound gives. The codec then stops rather
    * than overrun the buffer.
    */
   if (n == 0 && inputLength > 0) {
      NfcLogError("%s: Compressed data does not fit in the output buffer inSize=%I64u "
                  "outMaxSize=%I64u.\n", tag, static_cast<uint64_t>(inputLength),
                  static_cast<uint64_t>(outputSize));
      return false;
   }
   *outputLength = static_cast<size_t>(n);
   return true;
}

bool
DecompressFastLZ(const uint8_t *input, size_t inputLength, uint8_t *output, size_t outputSize,
                 size_t *outputLength)
{
   static const char tag[] = "NfcFssrvrDecompressFastLZ";
   if (inputLength > kFastLZMaxSize || outputSize > kFastLZMaxSize) {
      NfcLogError("%s: Overly large buffer size(s) inSize=%I64u outMaxSize=%I64u.\n", tag,
                  static_cast<uint64_t>(inputLength), static_cast<uint64_t>(outputSize));
      return false;
   }
   int n = fastlz_decompress(input, static_cast<int>(inputLength), output,
                             static_cast<int>(outputSize));
   // Zero means failure here even for empty input, while CompressFastLZ accepts zero output when
   // the input is empty.
   if (n == 0) {
      NfcLogError("%s: Corrupt data or output buffer too small inSize=%I64u outMaxSize=%I64u.\n",
                  tag, static_cast<uint64_t>(inputLength), static_cast<uint64_t>(outputSize));
      return false;
   }
   if (outputLength != nullptr) {
      *outputLength = static_cast<size_t>(n);
   }
   return true;
}

} // namespace

// Gives the buffer size to allocate before compressing. A result of 0 can also come from an empty
// input of a type without overhead, so overflow is what tells the two apart.
extern "C" uint32_t
NfcFssrvrCompressOutputMaxSize(uint32_t type, uint32_t inputLength, bool *overflow)
{
   if (overflow != nullptr) {
      *overflow = false;
   }
   uint32_t n = inputLength;
   uint32_t extra;
   switch (type) {
   case NFC_COMPRESSION_ZLIB:
      // About 15% plus 8. Small inputs multiply first for precision; larger ones divide first so
      // that the 32-bit product cannot overflow. 1000 gives 150 + 8 and a bound of 1158.
      extra = (n < 1001 ? n * 3 / 20 : n / 20 * 3) + 8;
      break;
   case NFC_COMPRESSION_FASTLZ:
      // Must stay equal to FastLZOverhead: a buffer sized here has to pass the minimum check in
      // CompressFastLZ.
      extra = (n < 101 ? n * 500 / 10000 : n / 100 * 5) + 1;
      break;
   case NFC_COMPRESSION_SKIPZ:
      extra = NFC_SKIPZ_HEADER_SIZE;
      break;
   default:
      extra = 0;
      break;
   }
   // The sum is widened to 64 bits so that it cannot wrap before the test. A zlib input of
   // 4000000000 bytes needs 600000008 more, which exceeds 4294967295 and is refused.
   if (uint64_t{n} + extra > UINT32_MAX) {
      NfcLogError("%s: Input size is too large to fit in size type, inSize=%u.\n",
                  "NfcFssrvrCompressOutputMaxSize", n);
      if (overflow != nullptr) {
         *overflow = true;
      }
      return 0;
   }
   return n + extra;
}

// Uncompressed data has no case here and is refused like an unknown type, so callers must handle
// it themselves.
extern "C" bool
NfcFssrvrCompress(uint32_t type, const void *input, size_t inputLength, void *output,
                  size_t outputSize, size_t *outputLength)
{
   const uint8_t *in = static_cast<const uint8_t *>(input);
   uint8_t *out = static_cast<uint8_t *>(output);
   switch (type) {
   case NFC_COMPRESSION_ZLIB:
      return NfcFssrvrCompressZlib(in, inputLength, out, outputSize, outputLength);
   case NFC_COMPRESSION_FASTLZ:
      return CompressFastLZ(in, inputLength, out, outputSize, outputLength);
   case NFC_COMPRESSION_SKIPZ:
      return NfcFssrvrCompressSkipZ(in, inputLength, out, outputSize, outputLength);
   default:
      NfcLogError("%s: Unknown/unsupported compression type %u\n", "NfcFssrvrCompress", type);
      return false;
   }
}

// outputSize is only a capacity; a shorter result still counts as success. Use
// NfcFssrvrDecompressRead where the exact length matters.
extern "C" bool
NfcFssrvrDecompress(uint32_t type, const void *input, size_t inputLength, void *output,
                    size_t outputSize, size_t *outputLength)
{
   const uint8_t *in = static_cast<const uint8_t *>(input);
   uint8_t *out = static_cast<uint8_t *>(output);
   switch (type) {
   case NFC_COMPRESSION_ZLIB:
      return NfcFssrvrDecompressZlib(in, inputLength, out, outputSize, outputLength);
   case NFC_COMPRESSION_FASTLZ:
      return DecompressFastLZ(in, inputLength, out, outputSize, outputLength);
   case NFC_COMPRESSION_SKIPZ:
      return NfcFssrvrDecompressSkipZ(in, inputLength, out, outputSize, outputLength);
   default:
      NfcLogError("%s: Unknown/unsupported compression type %u\n", "NfcFssrvrDecompress", type);
      return false;
   }
}

// Checks what the peer claims in the header before the data is taken in; dataLength is the size of
// the data as sent, compressed or not.
extern "C" NfcErrorCode
NfcFssrvrCheckReadHeader(const NfcIoReadHeader *header, uint32_t askedType,
                         bool callerCompressed, uint32_t lengthAsked)
{
   static const char tag[] = "NfcFssrvrCheckReadHeader";
   // The peer may always answer uncompressed, but may not pick a compression other than the one
   // asked.
   if (header->compressionType != NFC_COMPRESSION_NONE && header->compressionType != askedType) {
      NfcLogError("%s: Read reply carries compression %u, but compression %u was asked\n", tag,
                  header->compressionType, askedType);
      return NFC_SESSION_ERROR;
   }
   if (header->dataLength > lengthAsked) {
      NfcLogError("%s: Header length %u exceeds netBufferLen %I64d\n", tag, header->dataLength,
                  static_cast<int64_t>(lengthAsked));
      return NFC_INVALID_ARGUMENT;
   }
   // A raw reply has to fill the request: 4000 bytes for 4096 asked is an error. A compressed
   // reply of 4000 bytes passes here, and its unpacked length is checked in
   // NfcFssrvrDecompressRead. A caller that deals in compressed data accepts a short reply.
   if (!callerCompressed && header->compressionType == NFC_COMPRESSION_NONE &&
       header->dataLength < lengthAsked) {
      NfcLogError("%s: Read reply holds %u bytes where %u were asked\n", tag, header->dataLength,
                  lengthAsked);
      return NFC_SESSION_ERROR;
   }
   return NFC_SUCCESS;
}

extern "C" bool
NfcFssrvrDecompressRead(uint32_t type, const void *input, size_t inputLength, void *output,
                        size_t lengthAsked)
{
   size_t produced = 0;
   if (!NfcFssrvrDecompress(type, input, inputLength, output, lengthAsked, &produced)) {
      return false;
   }
   // Output shorter than the request would leave the tail of the caller's buffer unfilled, so it
   // counts as failure. The buffer may already have been written when false is returned.
   if (produced != lengthAsked) {
      NfcLogError("%s: Decompressed %I64u bytes where %I64u were asked\n",
                  "NfcFssrvrDecompressRead", static_cast<uint64_t>(produced),
                  static_cast<uint64_t>(lengthAsked));
      return false;
   }
   return true;
}
